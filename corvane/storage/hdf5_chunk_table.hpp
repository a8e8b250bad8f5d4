// The table of decoded chunks the store keeps between transfers: one per
// stored dataset of the process, shared by every dataset object and every
// thread, under one lock.
//
// Strip reads and writes (hdf5_chunk_strip_reads.hpp, hdf5_chunk_strips.hpp)
// go through decoded chunks: a strip that stops inside a chunk leaves it for
// the next strip, and a write merges its values into the decoded chunk
// instead of decoding, merging and encoding the chunk once per strip. Those
// chunks belong to the stored dataset, not to the object that first touched
// it: the table is keyed by the dataset's file number and object address
// (TableKey), so two objects of one dataset (or two handles) see the same
// chunks, and whatever one writes, the other reads.
//
// The table's accounting (the bytes held, its dirty chunks, the clock of
// their last use, the spare buffers) has one owner: the members of
// ChunkTables. The strip transfers look chunks up, add clean ones, merge
// into dirty ones and make room through them alone, each reading its budget
// once and passing it in.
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
// (take_held_failure_place(), both in hdf5_chunk_held.hpp).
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
#include <tuple>
#include <utility>
#include <vector>

#include "../common/interrupt.hpp"
#include "../common/memory.hpp"
#include "../journal/journal_calls.hpp"
#include "../common/openmp.hpp"
#include "../common/test_seam.hpp"
#include "hdf5_chunk_buffers.hpp"
#include "hdf5_chunk_codec.hpp"
#include "hdf5_chunk_held.hpp"
#include "hdf5_chunk_io.hpp"
#include "hdf5_chunk_table_key.hpp"
#include "hdf5_driver.hpp"
#include "hdf5_lock.hpp"
#include "hdf5_pipeline_chunks.hpp"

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

// Whether table `tab` (null: none) holds the chunk at `o`.
inline bool holds(const DatasetTable* tab, const ChunkOrigin& o) { return tab && tab->chunks.count(o) > 0; }

namespace detail {

// The tables of the process, and their accounting. The accounting (bytes,
// every table's dirty count, the clock and the chunks' last use, the spare
// buffers) is changed by the members below alone.
struct ChunkTables {
  using Tables = std::map<TableKey, DatasetTable>;
  using Chunks = std::map<ChunkOrigin, TableChunk>;
  std::mutex mutex;
  Tables tables;
  pid_t pid = getpid();
  std::uint64_t bytes = 0;  // decoded bytes of every table
  std::uint64_t clock = 0;
  // Buffers of chunks given up, for the next chunks decoded: a pass in
  // order then faults in new pages for a few chunks, not for every one.
  // They count against the budget with the chunks held: that of the last
  // transfer (a write-back outside a transfer keeps spare buffers within it).
  std::vector<Bytes> spare;
  std::uint64_t spare_budget = 0;

  // A transfer with budget `budget` begins: the clock moves on.
  void begin_transfer(std::uint64_t budget) {
    spare_budget = budget;
    ++clock;
  }
  // The chunk at `o` of `tab` (null: none held), marked used now.
  TableChunk* look_up(DatasetTable* tab, const ChunkOrigin& o) {
    if (tab == nullptr) return nullptr;
    auto it = tab->chunks.find(o);
    if (it == tab->chunks.end()) return nullptr;
    it->second.used = clock;
    return &it->second;
  }
  // Holds the decoded chunk `data` at `o` of `tab`, clean (its stored bytes
  // decode to it), used now; `data` receives what the table gives back.
  void add_clean(DatasetTable& tab, const ChunkOrigin& o, Bytes& data) {
    TableChunk& c = tab.chunks[o];
    c.data.swap(data);
    c.dirty = false;
    c.used = clock;
    bytes += c.data.size();
  }
  // Holds `data` at `o` of `tab` dirty, merged with the block's values, used
  // now: a chunk not held yet joins the table.
  void merge_dirty(DatasetTable& tab, const ChunkOrigin& o, Bytes& data) {
    auto it = tab.chunks.find(o);
    const bool newly = it == tab.chunks.end();
    TableChunk& c = newly ? tab.chunks[o] : it->second;
    c.data.swap(data);
    if (newly) bytes += c.data.size();
    if (!c.dirty) ++tab.dirty;
    c.dirty = true;
    c.used = clock;
  }
  // Bytes that still fit in `budget`.
  std::uint64_t room(std::uint64_t budget) const { return budget > bytes ? budget - bytes : 0; }
  // A buffer for a chunk newly held: a spare one of the right size when there is one.
  void take_spare(Bytes& into, std::size_t size);
  // Gives up clean chunks, least recently used first, until `need` more
  // bytes fit in `budget`; never those of the block `block` (sorted) of the
  // table `mine`.
  void give_up_clean(std::uint64_t need, std::uint64_t budget, const DatasetTable* mine,
                     const std::vector<ChunkOrigin>& block, std::size_t spare_most);
  // The same, then writes back the dirty chunks of the tables, in order,
  // but the block's. False when a write-back failed.
  bool evict(std::uint64_t need, std::uint64_t budget, const DatasetTable* mine, const std::vector<ChunkOrigin>& block,
             std::size_t spare_most);
  // Gives up the clean chunks of `tab` that `behind` selects, in chunk order.
  template <class Behind>
  void give_up_clean_of(DatasetTable& tab, Behind behind, std::size_t spare_most) {
    for (auto it = tab.chunks.begin(); it != tab.chunks.end();) {
      if (!it->second.dirty && behind(it->first)) {
        it = remove(tab, it, spare_most);
      } else {
        ++it;
      }
    }
  }
  // Writes back the dirty chunks of `tab` that `passed` selects, once there
  // are at least `least` of them. False when a write-back failed.
  template <class Passed>
  bool write_back_passed(DatasetTable& tab, Passed passed, std::size_t least, int threads);
  // Removes chunk `it` of table `tab` (its bytes given up).
  Chunks::iterator remove(DatasetTable& tab, Chunks::iterator it, std::size_t spare_most);
  // Writes back the dirty chunks of `tab` but those in `keep` (see below).
  bool write_back(DatasetTable& tab, const std::vector<ChunkOrigin>* keep, int threads, bool interruptible);
  // Forgets table `it` (its chunks unwritten) and gives its reference to the
  // dataset back.
  void release(Tables::iterator it);
  // Writes back every dirty chunk of table `it` and forgets the table (see below).
  bool settle(Tables::iterator it, int threads, bool interruptible);
  // Drops every table unwritten, or those of file number `fileno` alone;
  // `lost` marks their dirty values as lost.
  void drop_all(bool lost) noexcept;
  void drop_file(unsigned long fileno, bool lost) noexcept;
  // Frees the spare buffers.
  void free_spare() { std::vector<Bytes>().swap(spare); }
  // Forgets what a parent process held (a forked child's table).
  void forget_inherited() {
    for (auto& e : tables) e.second.dset = -1;
    tables.clear();
    spare.clear();
    bytes = 0;
    pid = getpid();
  }

 private:
  // Gives a buffer back to the spare ones (see below).
  void give_spare(Bytes& b, std::size_t most);
};
// Never destroyed: a file closed at the process's exit may still settle.
inline ChunkTables& chunk_tables() {
  static ChunkTables* t = new ChunkTables();
  return *t;
}
inline std::atomic<bool>& tables_in_use() {
  static std::atomic<bool> used{false};
  return used;
}
}  // namespace detail

// The table's lock. A forked child forgets what its parent's table held
// when it first takes it: never written, never closed there.
class TableLock {
 public:
  TableLock() : t_(detail::chunk_tables()), guard_(t_.mutex) {
    if (t_.pid != getpid()) t_.forget_inherited();
  }
  detail::ChunkTables& tables() { return t_; }

 private:
  detail::ChunkTables& t_;
  std::lock_guard<std::mutex> guard_;
};

namespace detail {

// Gives a buffer back to the spare ones (at most `most` kept, and the
// chunks held and the spare buffers within the last transfer's budget).
inline void ChunkTables::give_spare(Bytes& b, std::size_t most) {
  std::uint64_t spare_bytes = 0;
  for (const Bytes& s : spare) spare_bytes += s.size();
  if (b.size() == 0 || spare.size() >= most || bytes + spare_bytes + b.size() > spare_budget) {
    Bytes().swap(b);
    return;
  }
  spare.emplace_back();
  spare.back().swap(b);
}
inline void ChunkTables::take_spare(Bytes& into, std::size_t size) {
  while (!spare.empty()) {
    Bytes b;
    b.swap(spare.back());
    spare.pop_back();
    if (b.size() >= size) {
      into.swap(b);
      return;
    }
  }
}

inline ChunkTables::Chunks::iterator ChunkTables::remove(DatasetTable& tab, Chunks::iterator it,
                                                         std::size_t spare_most) {
  const std::uint64_t n = it->second.data.size();
  bytes -= std::min(bytes, n);
  if (it->second.dirty && tab.dirty > 0) --tab.dirty;
  give_spare(it->second.data, spare_most);
  return tab.chunks.erase(it);
}

inline void ChunkTables::release(Tables::iterator it) {
  DatasetTable& tab = it->second;
  for (auto& c : tab.chunks) bytes -= std::min<std::uint64_t>(bytes, c.second.data.size());
  if (tab.dset >= 0) {
    HDF5LockGuard lock;
    quiet_hdf5();
    if (H5Iis_valid(tab.dset) > 0) (void)H5Idec_ref(tab.dset);
  }
  tables.erase(it);
  if (tables.empty()) tables_in_use().store(false);
}

inline void ChunkTables::give_up_clean(std::uint64_t need, std::uint64_t budget, const DatasetTable* mine,
                                       const std::vector<ChunkOrigin>& block, std::size_t spare_most) {
  if (bytes + need <= budget) return;
  using Where = std::tuple<std::uint64_t, DatasetTable*, Chunks::iterator>;
  std::vector<Where> clean;
  for (auto& e : tables) {
    DatasetTable& tab = e.second;
    for (auto it = tab.chunks.begin(); it != tab.chunks.end(); ++it) {
      if (it->second.dirty) continue;
      if (&tab == mine && std::binary_search(block.begin(), block.end(), it->first)) continue;
      clean.emplace_back(it->second.used, &tab, it);
    }
  }
  std::sort(clean.begin(), clean.end(),
            [](const Where& a, const Where& b) { return std::get<0>(a) < std::get<0>(b); });
  for (Where& w : clean) {
    if (bytes + need <= budget) return;
    remove(*std::get<1>(w), std::get<2>(w), spare_most);
  }
}

// Writes one encoded chunk (`p`, decoded values in `plain` when the chunk
// is stored with a filter skipped: then through HDF5's pipeline, which
// records its mask, see hdf5_chunk_io.hpp). This is the settling itself:
// the direct write goes through the door of the stored chunks
// (hdf5_pipeline_chunks.hpp), the pipeline's write through no Door, whose
// opening would settle again and wait for the table's lock held here.
// Call under the HDF5 lock.
inline bool store_chunk(hid_t dset, const Layout& lay, Piece& p, Buffers& scratch) {
  haddr_t addr = HADDR_UNDEF;
  hsize_t size = 0;
  unsigned mask = 0;
  if (H5Dget_chunk_info_by_coord(dset, p.origin, &mask, &addr, &size) < 0) return false;
  if (addr == HADDR_UNDEF || mask == 0) return pipeline::chunks::write_stored(dset, p.origin, p.size, p.raw.data()) >= 0;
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
// every window and between chunk writes (never inside a parallel region);
// else it is polled there (poll_interrupt(), at a file's close: nothing
// thrown), and once met the rest goes unwritten. False when a chunk could
// not be encoded or written (those not written stay in the table, dirty).
// A call sure to roll back writes nothing more (its values go unwritten);
// where nothing may throw, the user's interrupt makes it so.
inline bool ChunkTables::write_back(DatasetTable& tab, const std::vector<ChunkOrigin>* keep, int threads,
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
  const auto stopped = [interruptible] { return (!interruptible && poll_interrupt()) || call_rolls_back(); };
  for (std::size_t c0 = 0; c0 < out.size(); c0 += static_cast<std::size_t>(plan.window)) {
    if (interruptible) check_interrupt();
    if (stopped()) return false;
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
      if (i > 0 && stopped()) return false;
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
      remove(tab, out[c0 + static_cast<std::size_t>(i)], spare_most);
    }
  }
  return true;
}

// Writes back every dirty chunk of table `it` and forgets the table. False
// (the table dropped all the same, the call failing) when a chunk could not
// be written; an exception (the user's interrupt) drops it too and passes.
inline bool ChunkTables::settle(Tables::iterator it, int threads, bool interruptible) {
  bool ok = false;
  try {
    ok = write_back(it->second, nullptr, threads, interruptible);
  } catch (...) {
    note_held_failure(it->second.dset);
    release(it);
    throw;
  }
  if (!ok) note_held_failure(it->second.dset);
  release(it);
  return ok;
}

// The thread count of a write-back: the transfers' rule outside a parallel
// region (it may warn through R: never inside one), one thread inside.
inline int write_back_threads(const Layout& lay, std::size_t chunks) {
  if (omp_in_parallel()) return 1;
  return plan_of(lay, std::max<std::size_t>(1, chunks), "strip_transfer_threads").threads;
}

inline void ChunkTables::drop_all(bool lost) noexcept {
  while (!tables.empty()) {
    if (lost && tables.begin()->second.dirty > 0) note_held_failure(tables.begin()->second.dset);
    release(tables.begin());
  }
  bytes = 0;
}

inline void ChunkTables::drop_file(unsigned long fileno, bool lost) noexcept {
  for (auto it = tables.begin(); it != tables.end();) {
    auto next = std::next(it);
    if (it->first.fileno == fileno) {
      if (lost && it->second.dirty > 0) note_held_failure(it->second.dset);
      release(it);
    }
    it = next;
  }
}

inline bool ChunkTables::evict(std::uint64_t need, std::uint64_t budget, const DatasetTable* mine,
                               const std::vector<ChunkOrigin>& block, std::size_t spare_most) {
  give_up_clean(need, budget, mine, block, spare_most);
  for (auto& e : tables) {
    if (bytes + need <= budget) break;
    DatasetTable& tab = e.second;
    if (tab.dirty == 0) continue;
    const int threads = write_back_threads(tab.lay, tab.dirty);
    bool ok = false;
    try {
      ok = write_back(tab, &tab == mine ? &block : nullptr, threads, true);
    } catch (...) {
      note_held_failure(tab.dset);
      throw;
    }
    if (!ok) {
      note_held_failure(tab.dset);
      return false;
    }
  }
  return true;
}

template <class Passed>
bool ChunkTables::write_back_passed(DatasetTable& tab, Passed passed, std::size_t least, int threads) {
  std::vector<ChunkOrigin> stay;
  std::size_t n = 0;
  for (const auto& c : tab.chunks) {
    if (!c.second.dirty) continue;
    if (passed(c.first)) {
      ++n;
    } else {
      stay.push_back(c.first);
    }
  }
  return n < least || write_back(tab, &stay, threads, true);
}

}  // namespace detail

// Writes back and forgets the table of the dataset `dset`, before anything
// else touches its stored chunks (see above). Safe inside a parallel region
// (there on one thread, and without the interrupt check). False when a
// chunk could not be written (the call then fails).
inline bool settle(hid_t dset) {
  if (!detail::tables_in_use().load()) return true;
  TableKey key;
  if (!detail::table_key(dset, key)) return true;
  TableLock lock;
  detail::ChunkTables& t = lock.tables();
  auto it = t.tables.find(key);
  if (it == t.tables.end()) return true;
  const bool region = omp_in_parallel() != 0;
  const int threads = detail::write_back_threads(it->second.lay, it->second.dirty);
  return t.settle(it, threads, !region);
}

// Forgets the table of the dataset `dset` unwritten: a write of the whole
// dataset supersedes it.
inline void forget(hid_t dset) {
  if (!detail::tables_in_use().load()) return;
  TableKey key;
  if (!detail::table_key(dset, key)) return;
  TableLock lock;
  detail::ChunkTables& t = lock.tables();
  auto it = t.tables.find(key);
  if (it != t.tables.end()) t.release(it);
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
    ok = t.settle(it, threads, interruptible && !region) && ok;
  }
  t.free_spare();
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
      lock.tables().drop_all(true);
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
    lock.tables().drop_all(lost);
    lock.tables().free_spare();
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
  unsigned long fileno = 0;
  bool known = false;
  try {
    known = detail::file_number(fid, fileno);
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
      t.drop_file(fileno, false);
      return true;
    }
    bool ok = true;
    try {
      for (auto it = t.tables.begin(); it != t.tables.end();) {
        auto next = std::next(it);
        if (it->first.fileno == fileno) {
          const int threads = detail::write_back_threads(it->second.lay, it->second.dirty);
          ok = t.settle(it, threads, false) && ok;
        }
        it = next;
      }
    } catch (...) {
      t.drop_file(fileno, true);
      detail::note_held_failure(-1);
      return false;
    }
    if (t.tables.empty()) t.free_spare();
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
