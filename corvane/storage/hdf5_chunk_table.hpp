// The table of decoded chunks the store keeps between transfers: one per
// stored dataset of the process, shared by every dataset object and every
// thread, under one lock.
//
// Strip reads and writes (hdf5_chunk_strip_reads.hpp, hdf5_chunk_strips.hpp)
// go through decoded chunks: a strip that stops inside a chunk leaves it for
// the next strip, and a write merges its values into the decoded chunk
// instead of decoding, merging and encoding the chunk once per strip. Those
// chunks belong to the stored dataset, not to the object that first touched
// it: the table is keyed by the dataset's file and object address, so two
// objects of one dataset (or two handles) see the same chunks, and whatever
// one writes, the other reads.
//
// A chunk of the table is clean (its stored bytes decode to it) or dirty
// (it holds values not yet written). Every read of the store that the chunk
// transfers serve consults the table first; every write merges into the
// chunks the table holds. Dirty chunks are written back, in chunk order,
// encoded by the threads:
//   - when a pass of strips across the whole extent has moved past them
//     (hdf5_chunk_strips.hpp);
//   - when the table would exceed its budget (table_budget_bytes(), for the
//     whole process): clean chunks are given up first, the least recently
//     used first; then the dirty chunks the transfer does not use are
//     written back;
//   - before anything else touches the dataset's stored chunks: HDF5's own
//     pipeline (strided, string or integer transfers, reads and writes made
//     inside a parallel region), an extension, a subset copy or move, a
//     link removal (settle(), settle_all());
//   - at the close of a file, that file's chunks alone (close_file_chunks():
//     a file opened for reading has none dirty, and never writes another's);
//   - at the call's end, before its commit (call_unit.hpp).
// A call that rolls back never writes them: the table is dropped whole,
// unwritten, at its end, and once the call is sure to roll back (an
// interrupt was raised in it, a write of it was refused: call_rolls_back())
// a file's close drops that file's chunks and a write-back under way stops,
// so that an interrupted call returns without encoding what it would only
// roll back. A failure to write a dirty chunk back, or a drop that loses
// values of a call that otherwise succeeded, makes the call fail
// (take_held_failure()); the failure names the dataset and its file
// (held_failure_place()).
//
// Threads. The transfers that add to the table run outside parallel
// regions, holding the table's lock for their whole transfer (their own
// threads decode and encode chunks, and never touch the table). Inside a
// parallel region a transfer first settles its dataset (writes back and
// drops its chunks, under the lock, so that the other threads wait until
// they are stored), then goes through HDF5's pipeline as before: nothing
// adds to the table inside a region, so no worker ever reads a chunk that
// another has not finished writing. Lock order: the table's lock, then the
// HDF5 lock; the table's lock is never taken under the HDF5 lock.
//
// A forked child forgets the table it inherited, without writing it or
// closing through it.
#ifndef CORVANE_STORAGE_HDF5_CHUNK_TABLE_HPP
#define CORVANE_STORAGE_HDF5_CHUNK_TABLE_HPP

#include <H5Cpp.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../common/interrupt.hpp"
#include "../common/memory.hpp"
#include "../journal/journal_calls.hpp"
#include "../common/openmp.hpp"
#include "../common/test_seam.hpp"
#include "hdf5_chunk_buffers.hpp"
#include "hdf5_chunk_codec.hpp"
#include "hdf5_chunk_io.hpp"
#include "hdf5_driver.hpp"
#include "hdf5_lock.hpp"

namespace Corvane {
namespace chunk_io {

// Largest table of decoded chunks of the process.
constexpr std::uint64_t TABLE_CAP_BYTES = std::uint64_t(1) << 30;

// Bytes of decoded chunks the process may keep: an eighth of the memory
// rule's limit, at most TABLE_CAP_BYTES (tests set it through the seam).
inline std::uint64_t table_budget_bytes() {
  const std::uint64_t rule = std::min(TABLE_CAP_BYTES, memory_rule_bytes() / 8);
  return static_cast<std::uint64_t>(test_seam::value("chunk_table_bytes", static_cast<double>(rule)));
}

// One decoded chunk, by its origin (the transfers' working form).
struct HeldChunk {
  hsize_t origin[2] = {0, 0};
  Bytes data;
};

using ChunkOrigin = std::pair<hsize_t, hsize_t>;

// One chunk of the table.
struct TableChunk {
  Bytes data;
  bool dirty = false;
  std::uint64_t used = 0;  // the table's clock at its last use
};

// The chunks of one stored dataset.
struct DatasetTable {
  hid_t dset = -1;  // a reference of the table's own to the dataset
  Layout lay;
  std::map<ChunkOrigin, TableChunk> chunks;
  std::size_t dirty = 0;
};

namespace detail {

struct ChunkTables {
  std::mutex mutex;
  std::map<std::string, DatasetTable> tables;
  std::uint64_t bytes = 0;  // decoded bytes of every table
  std::uint64_t clock = 0;
  pid_t pid = getpid();
  // Buffers of chunks given up, for the next chunks decoded: a pass in
  // order then faults in new pages for a few chunks, not for every one.
  // They count against the budget with the chunks held.
  std::vector<Bytes> spare;
  std::uint64_t budget = 0;  // the budget of the transfer under way
};
// Never destroyed: a file closed at the process's exit may still settle.
inline ChunkTables& chunk_tables() {
  static ChunkTables* t = new ChunkTables();
  return *t;
}
inline std::atomic<bool>& held_failure_flag() {
  static std::atomic<bool> failed{false};
  return failed;
}
inline std::atomic<bool>& tables_in_use() {
  static std::atomic<bool> used{false};
  return used;
}
// "dataset '<path>' of file '<file>'": the first dataset whose chunks could
// not be written back since the last call (empty when none).
struct HeldFailurePlace {
  std::mutex mutex;
  std::string text;
};
inline HeldFailurePlace& held_failure_place_record() {
  static HeldFailurePlace* p = new HeldFailurePlace();
  return *p;
}

}  // namespace detail

// Whether the routine call under way is sure to roll back, whatever its
// body does from here: an interrupt (or an R error of R's check) was raised
// in it, or a write of it was refused (by the system or by its journal).
// What the store holds of the call is then dropped, never written.
inline bool call_rolls_back() noexcept {
  try {
    if (journal::registry().depth.load() <= 0) return false;
    return interrupt_raised() || write_failed() || journal::any_refused();
  } catch (...) {
    return false;
  }
}

// The dataset whose chunks could not be written back, as the call's failure
// names it ("dataset '<path>' of file '<file>'"; empty when unknown); clears
// it. Read with take_held_failure().
inline std::string take_held_failure_place() noexcept {
  try {
    detail::HeldFailurePlace& p = detail::held_failure_place_record();
    std::lock_guard<std::mutex> guard(p.mutex);
    std::string out;
    out.swap(p.text);
    return out;
  } catch (...) {
    return std::string();
  }
}

// Whether chunks held for the call were lost (dropped unwritten, or not
// written back) since the last call; clears the flag. Read at the call's
// end: true fails the call.
inline bool take_held_failure() noexcept { return detail::held_failure_flag().exchange(false); }

// The table's lock. A forked child forgets what its parent's table held
// when it first takes it: never written, never closed there.
class TableLock {
 public:
  TableLock() : t_(detail::chunk_tables()), guard_(t_.mutex) {
    if (t_.pid != getpid()) {
      for (auto& e : t_.tables) e.second.dset = -1;
      t_.tables.clear();
      t_.spare.clear();
      t_.bytes = 0;
      t_.pid = getpid();
    }
  }
  detail::ChunkTables& tables() { return t_; }

 private:
  detail::ChunkTables& t_;
  std::lock_guard<std::mutex> guard_;
};

namespace detail {

// The key of the stored dataset `dset`: its file's number and its object
// address, the same for every handle of it in the process. Takes the HDF5
// lock. False when it cannot be read.
inline bool table_key(hid_t dset, std::string& key) {
  HDF5LockGuard lock;
  quiet_hdf5();
#if H5_VERSION_GE(1, 12, 0)
  H5O_info2_t info;
  if (H5Oget_info3(dset, &info, H5O_INFO_BASIC) < 0) return false;
  key.assign(reinterpret_cast<const char*>(&info.fileno), sizeof(info.fileno));
  key.append(reinterpret_cast<const char*>(&info.token), sizeof(info.token));
#else
  H5O_info_t info;
  if (H5Oget_info2(dset, &info, H5O_INFO_BASIC) < 0) return false;
  key.assign(reinterpret_cast<const char*>(&info.fileno), sizeof(info.fileno));
  key.append(reinterpret_cast<const char*>(&info.addr), sizeof(info.addr));
#endif
  return true;
}

// Notes that chunks held for the dataset `dset` (-1: not known) were lost
// or could not be written: the call fails, naming the first such dataset
// and its file. Nothing of a call sure to roll back is lost: it fails for
// its own cause, and what it held goes unwritten (the place is kept all
// the same, for a call's end interrupted while it writes them).
inline void note_held_failure(hid_t dset) noexcept {
  if (!call_rolls_back()) held_failure_flag().store(true);
  try {
    HeldFailurePlace& p = held_failure_place_record();
    {
      std::lock_guard<std::mutex> guard(p.mutex);
      if (!p.text.empty()) return;
    }
    std::string path, file;
    {
      HDF5LockGuard lock;
      quiet_hdf5();
      if (dset < 0 || H5Iis_valid(dset) <= 0) return;
      const ssize_t n = H5Iget_name(dset, nullptr, 0);
      if (n > 0) {
        std::vector<char> b(static_cast<std::size_t>(n) + 1, '\0');
        if (H5Iget_name(dset, b.data(), b.size()) >= 0) path.assign(b.data(), static_cast<std::size_t>(n));
      }
      const ssize_t f = H5Fget_name(dset, nullptr, 0);
      if (f > 0) {
        std::vector<char> b(static_cast<std::size_t>(f) + 1, '\0');
        if (H5Fget_name(dset, b.data(), b.size()) >= 0) file.assign(b.data(), static_cast<std::size_t>(f));
      }
    }
    while (!path.empty() && path[0] == '/') path.erase(0, 1);
    if (path.empty() && file.empty()) return;
    std::lock_guard<std::mutex> guard(p.mutex);
    if (p.text.empty()) p.text = "dataset '" + path + "' of file '" + file + "'";
  } catch (...) {
  }
}

// Gives a buffer back to the spare ones (at most `most` kept, and the
// chunks held and the spare buffers within the budget).
inline void give_spare(ChunkTables& t, Bytes& b, std::size_t most) {
  std::uint64_t spare_bytes = 0;
  for (const Bytes& s : t.spare) spare_bytes += s.size();
  if (b.size() == 0 || t.spare.size() >= most || t.bytes + spare_bytes + b.size() > t.budget) {
    Bytes().swap(b);
    return;
  }
  t.spare.emplace_back();
  t.spare.back().swap(b);
}
// A buffer for a chunk newly held: a spare one of the right size when there is one.
inline void take_spare(ChunkTables& t, Bytes& into, std::size_t bytes) {
  while (!t.spare.empty()) {
    Bytes b;
    b.swap(t.spare.back());
    t.spare.pop_back();
    if (b.size() >= bytes) {
      into.swap(b);
      return;
    }
  }
}

// Removes chunk `it` of table `tab` (its bytes given up).
inline std::map<ChunkOrigin, TableChunk>::iterator remove_chunk(ChunkTables& t, DatasetTable& tab,
                                                                std::map<ChunkOrigin, TableChunk>::iterator it,
                                                                std::size_t spare_most) {
  const std::uint64_t n = it->second.data.size();
  t.bytes -= std::min(t.bytes, n);
  if (it->second.dirty && tab.dirty > 0) --tab.dirty;
  give_spare(t, it->second.data, spare_most);
  return tab.chunks.erase(it);
}

// Forgets table `it` (its chunks unwritten) and gives its reference to the
// dataset back.
inline void release_table(ChunkTables& t, std::map<std::string, DatasetTable>::iterator it) {
  DatasetTable& tab = it->second;
  for (auto& c : tab.chunks) t.bytes -= std::min<std::uint64_t>(t.bytes, c.second.data.size());
  if (tab.dset >= 0) {
    HDF5LockGuard lock;
    quiet_hdf5();
    if (H5Iis_valid(tab.dset) > 0) (void)H5Idec_ref(tab.dset);
  }
  t.tables.erase(it);
  if (t.tables.empty()) tables_in_use().store(false);
}

// Writes one encoded chunk (`p`, decoded values in `plain` when the chunk
// is stored with a filter skipped: then through HDF5's pipeline, which
// records its mask, see hdf5_chunk_io.hpp). Call under the HDF5 lock.
inline bool store_chunk(hid_t dset, const Layout& lay, Piece& p, Buffers& scratch) {
  haddr_t addr = HADDR_UNDEF;
  hsize_t size = 0;
  unsigned mask = 0;
  if (H5Dget_chunk_info_by_coord(dset, p.origin, &mask, &addr, &size) < 0) return false;
  if (addr == HADDR_UNDEF || mask == 0) return H5Dwrite_chunk(dset, H5P_DEFAULT, 0, p.origin, p.size, p.raw.data()) >= 0;
  Bytes plain;
  plain.resize(lay.chunk_bytes());
  std::swap(scratch.a, p.raw);
  const bool back = decode(lay, p.size, 0, scratch, plain.data());
  std::swap(scratch.a, p.raw);
  if (!back) return false;
  hsize_t cnt[2];
  for (int d = 0; d < 2; ++d) cnt[d] = std::min(lay.chunk[d], lay.extent[d] - p.origin[d]);
  const DataspaceId file(H5Dget_space(dset));
  const DataspaceId mem(H5Screate_simple(2, lay.chunk, nullptr));
  const hsize_t zero[2] = {0, 0};
  return file.valid() && mem.valid() &&
         H5Sselect_hyperslab(file.id(), H5S_SELECT_SET, p.origin, nullptr, cnt, nullptr) >= 0 &&
         H5Sselect_hyperslab(mem.id(), H5S_SELECT_SET, zero, nullptr, cnt, nullptr) >= 0 &&
         H5Dwrite(dset, H5T_NATIVE_DOUBLE, mem.id(), file.id(), H5P_DEFAULT, plain.data()) >= 0;
}

// Writes back the dirty chunks of `tab` but those in `keep` (sorted), in
// chunk order, encoded by `threads` threads in windows, and removes them
// from the table. `interruptible`: the user's interrupt is checked before
// every window and between chunk writes (never inside a parallel region or
// a destructor). False when a chunk could not be encoded or written (those
// not written stay in the table, dirty).
inline bool write_back(ChunkTables& t, DatasetTable& tab, const std::vector<ChunkOrigin>* keep, int threads,
                       bool interruptible) {
  if (tab.dirty == 0) return true;
  std::vector<std::map<ChunkOrigin, TableChunk>::iterator> out;
  for (auto it = tab.chunks.begin(); it != tab.chunks.end(); ++it) {
    if (!it->second.dirty) continue;
    if (keep && std::binary_search(keep->begin(), keep->end(), it->first)) continue;
    out.push_back(it);
  }
  if (out.empty()) return true;
  const Layout& lay = tab.lay;
  Plan plan;
  plan.threads = std::max(1, threads);
  plan.window = static_cast<hsize_t>(std::min<std::size_t>(out.size(), 2 * static_cast<std::size_t>(plan.threads)));
  TransferBuffers buffers(plan);
  std::vector<Piece>& pieces = buffers.pieces;
  std::vector<Buffers>& bufs = buffers.bufs;
  const std::size_t spare_most = 4 * static_cast<std::size_t>(plan.threads);
  for (std::size_t c0 = 0; c0 < out.size(); c0 += static_cast<std::size_t>(plan.window)) {
    if (interruptible) check_interrupt();
    // A call sure to roll back writes nothing more (its values go unwritten).
    if (call_rolls_back()) return false;
    const long long n = static_cast<long long>(std::min<std::size_t>(plan.window, out.size() - c0));
    const bool encoded = each_chunk(n, plan.threads, [&](long long i, int th) {
      TableChunk& h = out[c0 + static_cast<std::size_t>(i)]->second;
      Piece& p = pieces[static_cast<std::size_t>(i)];
      Buffers& b = bufs[static_cast<std::size_t>(th)];
      const unsigned char* enc = nullptr;
      if (!encode(lay, h.data.data(), b, enc, p.size)) return false;
      // The piece takes the filter buffer that holds the encoded chunk; a
      // chunk stored as it is (no filter) is copied: it stays whole in the
      // table until it is written.
      Bytes* from = enc == b.a.data() ? &b.a : enc == b.b.data() ? &b.b : nullptr;
      if (from) {
        p.raw.swap(*from);
      } else {
        if (p.raw.size() < p.size) p.raw.resize(p.size);
        std::memcpy(p.raw.data(), enc, p.size);
      }
      const ChunkOrigin& o = out[c0 + static_cast<std::size_t>(i)]->first;
      p.origin[0] = o.first;
      p.origin[1] = o.second;
      return true;
    });
    if (!encoded) {
      note_held_failure(tab.dset);
      return false;
    }
    for (long long i = 0; i < n; ++i) {
      if (interruptible && i > 0) check_interrupt();
      if (i > 0 && call_rolls_back()) return false;
      (void)test_seam::value("strip_chunk_encodes", 0);
      bool stored;
      {
        HDF5LockGuard lock;
        quiet_hdf5();
        stored = store_chunk(tab.dset, lay, pieces[static_cast<std::size_t>(i)], bufs[0]);
      }
      if (!stored) {
        note_held_failure(tab.dset);
        return false;
      }
      remove_chunk(t, tab, out[c0 + static_cast<std::size_t>(i)], spare_most);
    }
  }
  return true;
}

// Writes back every dirty chunk of table `it` and forgets the table. False
// (the table dropped all the same, the call failing) when a chunk could not
// be written; an exception (the user's interrupt) drops it too and passes.
inline bool settle_table(ChunkTables& t, std::map<std::string, DatasetTable>::iterator it, int threads,
                         bool interruptible) {
  bool ok = false;
  try {
    ok = write_back(t, it->second, nullptr, threads, interruptible);
  } catch (...) {
    note_held_failure(it->second.dset);
    release_table(t, it);
    throw;
  }
  if (!ok) note_held_failure(it->second.dset);
  release_table(t, it);
  return ok;
}

// The thread count of a write-back: the transfers' rule outside a parallel
// region (it may warn through R: never inside one), one thread inside.
inline int write_back_threads(const Layout& lay, std::size_t chunks) {
  if (omp_in_parallel()) return 1;
  return plan_of(lay, std::max<std::size_t>(1, chunks), "strip_transfer_threads").threads;
}

// Drops every table unwritten; `lost` marks their dirty values as lost.
inline void drop_tables(ChunkTables& t, bool lost) noexcept {
  while (!t.tables.empty()) {
    if (lost && t.tables.begin()->second.dirty > 0) note_held_failure(t.tables.begin()->second.dset);
    release_table(t, t.tables.begin());
  }
  t.bytes = 0;
}

// The number HDF5 gives the open file `fid` in the process: the first bytes
// of the keys of its datasets' tables (table_key()). False when it cannot
// be read.
inline bool file_number(hid_t fid, std::string& prefix) {
  HDF5LockGuard lock;
  quiet_hdf5();
#if H5_VERSION_GE(1, 12, 0)
  H5O_info2_t info;
  if (H5Oget_info3(fid, &info, H5O_INFO_BASIC) < 0) return false;
#else
  H5O_info_t info;
  if (H5Oget_info2(fid, &info, H5O_INFO_BASIC) < 0) return false;
#endif
  prefix.assign(reinterpret_cast<const char*>(&info.fileno), sizeof(info.fileno));
  return true;
}

// Forgets, unwritten, the tables whose keys begin with `prefix` (one
// file's); `lost` marks their dirty values as lost.
inline void drop_file_tables(ChunkTables& t, const std::string& prefix, bool lost) noexcept {
  for (auto it = t.tables.begin(); it != t.tables.end();) {
    auto next = std::next(it);
    if (it->first.compare(0, prefix.size(), prefix) == 0) {
      if (lost && it->second.dirty > 0) note_held_failure(it->second.dset);
      release_table(t, it);
    }
    it = next;
  }
}

}  // namespace detail

// Writes back and forgets the table of the dataset `dset`, before anything
// else touches its stored chunks (see above). Safe inside a parallel region
// (there on one thread, and without the interrupt check). False when a
// chunk could not be written (the call then fails).
inline bool settle(hid_t dset) {
  if (!detail::tables_in_use().load()) return true;
  std::string key;
  if (!detail::table_key(dset, key)) return true;
  TableLock lock;
  detail::ChunkTables& t = lock.tables();
  auto it = t.tables.find(key);
  if (it == t.tables.end()) return true;
  const bool region = omp_in_parallel() != 0;
  const int threads = detail::write_back_threads(it->second.lay, it->second.dirty);
  return detail::settle_table(t, it, threads, !region);
}

// Forgets the table of the dataset `dset` unwritten: a write of the whole
// dataset supersedes it.
inline void forget(hid_t dset) {
  if (!detail::tables_in_use().load()) return;
  std::string key;
  if (!detail::table_key(dset, key)) return;
  TableLock lock;
  detail::ChunkTables& t = lock.tables();
  auto it = t.tables.find(key);
  if (it != t.tables.end()) detail::release_table(t, it);
}

// Writes back and forgets every table: before the commit, a file's close,
// a link's removal or move. `interruptible` as for write_back.
inline bool settle_all(bool interruptible = true) {
  if (!detail::tables_in_use().load()) return true;
  TableLock lock;
  detail::ChunkTables& t = lock.tables();
  bool ok = true;
  const bool region = omp_in_parallel() != 0;
  while (!t.tables.empty()) {
    auto it = t.tables.begin();
    const int threads = detail::write_back_threads(it->second.lay, it->second.dirty);
    ok = detail::settle_table(t, it, threads, interruptible && !region) && ok;
  }
  std::vector<Bytes>().swap(t.spare);
  return ok;
}

// The same, never throwing: at a file's close, from destructors too. An
// exception while writing back drops the tables (the call fails).
inline bool settle_all_quietly() noexcept {
  try {
    return settle_all(false);
  } catch (...) {
    try {
      TableLock lock;
      detail::drop_tables(lock.tables(), true);
    } catch (...) {
    }
    detail::note_held_failure(-1);
    return false;
  }
}

// Drops every table unwritten: the call they belong to is rolled back.
// `lost`: values dropped were the call's (it fails).
inline void drop_all_tables(bool lost = false) noexcept {
  if (!detail::tables_in_use().load()) return;
  try {
    TableLock lock;
    detail::drop_tables(lock.tables(), lost);
    std::vector<Bytes>().swap(lock.tables().spare);
  } catch (...) {
  }
}

// At the close of the file `fid` (its objects still open): writes back and
// forgets the tables of that file's datasets alone, or, when the call is
// sure to roll back (call_rolls_back()), forgets them unwritten. Never
// throws: at a file's close, from destructors too. An exception while
// writing back forgets that file's tables unwritten (the call fails). False
// when a chunk could not be written.
inline bool close_file_chunks(hid_t fid) noexcept {
  if (!detail::tables_in_use().load()) return true;
  std::string prefix;
  bool known = false;
  try {
    known = detail::file_number(fid, prefix);
  } catch (...) {
  }
  const bool drop = call_rolls_back();
  if (!known) {
    // (A file whose number cannot be read: every table, as before its close.)
    if (!drop) return settle_all_quietly();
    drop_all_tables();
    return true;
  }
  try {
    TableLock lock;
    detail::ChunkTables& t = lock.tables();
    if (drop) {
      detail::drop_file_tables(t, prefix, false);
      return true;
    }
    bool ok = true;
    try {
      for (auto it = t.tables.begin(); it != t.tables.end();) {
        auto next = std::next(it);
        if (it->first.compare(0, prefix.size(), prefix) == 0) {
          const int threads = detail::write_back_threads(it->second.lay, it->second.dirty);
          ok = detail::settle_table(t, it, threads, false) && ok;
        }
        it = next;
      }
    } catch (...) {
      detail::drop_file_tables(t, prefix, true);
      detail::note_held_failure(-1);
      return false;
    }
    if (t.tables.empty()) std::vector<Bytes>().swap(t.spare);
    return ok;
  } catch (...) {
    detail::note_held_failure(-1);
    return false;
  }
}

// Bytes of decoded chunks the table holds now (tests).
inline std::uint64_t table_bytes() {
  TableLock lock;
  return lock.tables().bytes;
}

}  // namespace chunk_io
}  // namespace Corvane

#endif
