// Strip reads of the matrix store: blocks whose edges do not follow the chunk
// grid (strips of 1000 rows over chunks of 1024), read through the decoded
// chunks of the strip before.
//
// A block made of whole chunks goes to the chunk transfers
// (hdf5_chunk_io.hpp). Any other block touches chunks it uses only in part,
// and the next strip of a pass touches most of them again. The strip reader
// keeps, per dataset object, the decoded chunks of the last block it read
// (StripCache); a block takes the chunks it shares with the last one from
// there, and the others are read under the HDF5 lock and decoded by the
// threads as the chunk transfers decode them. A pass of strips in order so
// decodes every chunk once; strips out of order stay correct, each taking
// what the chunks kept hold and decoding the rest.
//
// What is kept is one block's chunks: at most held_budget_bytes() (a
// sixteenth of the memory rule's limit, at most 512 MiB). A block whose
// chunks need more is left to HDF5's pipeline and its chunk cache, which
// streams them.
//
// Kept chunks are only used while they are the stored values: every write
// of the process (the store's writes, its extensions) moves a write epoch on,
// and chunks kept under another epoch, another call or another dataset
// handle are dropped unused. The dataset object clears them when it writes,
// closes or takes another handle.
//
// Strip writes. A block written that uses chunks in part merges its values
// into the decoded chunks the dataset object holds (HeldWrites): a chunk is
// read and decoded (a chunk never written is the fill value 0) when a block
// first touches it, takes the values of every block that touches it after,
// and is encoded and written once, when the blocks have moved past it. The
// chunks moved past are encoded by the threads in batches of at least one
// per thread, and written in chunk order under the HDF5 lock with a check for
// the user's interrupt between them, as the chunk transfers write. So a pass
// of strips in order decodes and encodes every chunk once.
//
// Held chunks are written before anything else reads or writes the dataset:
// before another transfer of the object, before any block read of the
// process (HeldWrites registers itself while it holds chunks), at the
// object's close and destruction, and at the call's end, before its commit.
// They are never written after a failure: a failure or an interrupt while
// they are written, or while the object is destroyed by an exception, drops
// them, and a drop that loses values makes the call fail (take_held_failure(),
// read at the call's end), so that the call is rolled back whole. A forked
// child drops what it inherited without writing it.
#ifndef CORVANE_STORAGE_HDF5_CHUNK_STRIPS_HPP
#define CORVANE_STORAGE_HDF5_CHUNK_STRIPS_HPP

#include <H5Cpp.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <cstdint>
#include <vector>

#include "../common/interrupt.hpp"
#include "../common/memory.hpp"
#include "../common/openmp.hpp"
#include "../common/test_seam.hpp"
#include "../journal/journal_calls.hpp"
#include "hdf5_chunk_buffers.hpp"
#include "hdf5_chunk_codec.hpp"
#include "hdf5_chunk_io.hpp"
#include "hdf5_lock.hpp"

namespace Corvane {
namespace chunk_io {

// Largest decoded chunks kept for strip reads of one dataset object.
constexpr std::uint64_t HELD_CAP_BYTES = std::uint64_t(512) << 20;

// Bytes of decoded chunks a dataset object may keep for its strip reads, and
// as many for its strip writes: a sixteenth of the memory rule's limit, at
// most HELD_CAP_BYTES.
inline std::uint64_t held_budget_bytes() { return std::min(HELD_CAP_BYTES, memory_rule_bytes() / 16); }

// One decoded chunk, by its origin.
struct HeldChunk {
  hsize_t origin[2] = {0, 0};
  Bytes data;
};

// The decoded chunks of the last block a dataset object read in strips.
class StripCache {
 public:
  StripCache() = default;
  StripCache(const StripCache&) = delete;
  StripCache& operator=(const StripCache&) = delete;

  void clear() noexcept {
    std::vector<HeldChunk>().swap(chunks_);
    dset_ = -1;
  }
  std::size_t held() const { return chunks_.size(); }

 private:
  friend Outcome read_strip(hid_t, hid_t, const hsize_t[2], const hsize_t[2], void*, StripCache&);
  std::vector<HeldChunk> chunks_;
  hid_t dset_ = -1;
  std::uint64_t epoch_ = 0, call_ = 0;
  hsize_t chunk_[2] = {0, 0};
};

namespace detail {

// Decodes the chunks `missing` (indices into `now`, the chunks of grid `g`
// in row-major order) into their buffers, in windows: their stored bytes
// read under the HDF5 lock in chunk order, decoded by the threads (a chunk
// never written is the fill value 0). With `for_write`, a chunk the block
// covers whole is neither read nor decoded. A check for the user's
// interrupt begins every window. False when a chunk could not be read or
// decoded.
inline bool decode_chunks(hid_t dset, const Layout& lay, const Grid& g, const hsize_t off[2], const hsize_t cnt[2],
                          const std::vector<std::size_t>& missing, std::vector<HeldChunk>& now, const Plan& plan,
                          bool for_write) {
  TransferBuffers buffers(plan);
  std::vector<Piece>& pieces = buffers.pieces;
  std::vector<Buffers>& bufs = buffers.bufs;
  for (std::size_t m0 = 0; m0 < missing.size(); m0 += static_cast<std::size_t>(plan.window)) {
    check_interrupt();
    const long long n = static_cast<long long>(std::min<std::size_t>(plan.window, missing.size() - m0));
    {
      HDF5LockGuard lock;
      quiet_hdf5();
      for (long long i = 0; i < n; ++i) {
        Piece& p = pieces[static_cast<std::size_t>(i)];
        place(p, lay, g, static_cast<hsize_t>(missing[m0 + static_cast<std::size_t>(i)]), off, cnt);
        if (for_write && p.whole) continue;
        if (!fetch(dset, lay, p)) return false;
        if (!for_write) (void)test_seam::value("strip_chunk_decodes", 0);
      }
    }
    const bool ok = each_chunk(n, plan.threads, [&](long long i, int t) {
      Bytes& chunk = now[missing[m0 + static_cast<std::size_t>(i)]].data;
      chunk.resize(lay.chunk_bytes());
      Piece& p = pieces[static_cast<std::size_t>(i)];
      return (for_write && p.whole) || unpack(lay, p, bufs[t], chunk);
    });
    if (!ok) return false;
  }
  return true;
}

// Copies the block's values (row-major, cnt[1] a row) out of the chunks of
// grid `g` held in `now`, or into them (`into_chunks`), each chunk's part by
// one thread.
inline void copy_chunks(const Layout& lay, const Grid& g, const hsize_t off[2], const hsize_t cnt[2],
                        std::vector<HeldChunk>& now, unsigned char* block, bool into_chunks, int threads) {
  const long long chunks = static_cast<long long>(g.total());
#pragma omp parallel for schedule(static) num_threads(threads)
  for (long long k = 0; k < chunks; ++k) {
    Piece p;
    place(p, lay, g, static_cast<hsize_t>(k), off, cnt);
    copy_piece(lay, p, off, cnt, now[static_cast<std::size_t>(k)].data.data(), block, into_chunks);
  }
}

}  // namespace detail

// Reads the block at `off` of `cnt` elements into `dst` (row-major in
// dataset order) through the chunks `cache` keeps, and keeps the block's
// chunks there. NotApplicable where the chunk transfers do not apply (see
// hdf5_chunk_io.hpp) or the block's chunks exceed held_budget_bytes(); the
// cache is then empty. Failed when a stored chunk does not decode.
inline Outcome read_strip(hid_t dset, hid_t memtype, const hsize_t off_in[2], const hsize_t cnt_in[2], void* dst,
                          StripCache& cache) {
  // The kept chunks are taken out first: whatever way this ends, the cache
  // holds either nothing or exactly the chunks of this block.
  std::vector<HeldChunk> old;
  old.swap(cache.chunks_);
  const std::uint64_t epoch = write_epoch();
  const bool current =
      cache.dset_ == dset && cache.epoch_ == epoch && cache.call_ == journal::call_serial();
  cache.dset_ = -1;
  Layout lay;
  hsize_t off[2], cnt[2];
  if (!detail::prepare(dset, memtype, false, off_in, cnt_in, lay, off, cnt, false)) return Outcome::NotApplicable;
  const bool reuse = current && cache.chunk_[0] == lay.chunk[0] && cache.chunk_[1] == lay.chunk[1];
  const detail::Grid g = detail::grid_of(lay, off, cnt);
  const hsize_t total = g.total();
  if (static_cast<double>(total) * static_cast<double>(lay.chunk_bytes()) >
      static_cast<double>(held_budget_bytes())) {
    return Outcome::NotApplicable;
  }

  // This block's chunks: those kept from the last block, and the missing.
  std::vector<HeldChunk> now(static_cast<std::size_t>(total));
  std::vector<std::size_t> missing;
  std::vector<bool> taken(old.size(), false);
  for (hsize_t k = 0; k < total; ++k) {
    HeldChunk& h = now[static_cast<std::size_t>(k)];
    h.origin[0] = (g.first[0] + k / g.n[1]) * lay.chunk[0];
    h.origin[1] = (g.first[1] + k % g.n[1]) * lay.chunk[1];
    bool found = false;
    for (std::size_t i = 0; reuse && !found && i < old.size(); ++i) {
      if (!taken[i] && old[i].origin[0] == h.origin[0] && old[i].origin[1] == h.origin[1]) {
        h.data.swap(old[i].data);
        taken[i] = true;
        found = true;
      }
    }
    if (!found) missing.push_back(static_cast<std::size_t>(k));
  }
  // The missing chunks take the buffers of the chunks left behind.
  {
    std::size_t next = 0;
    for (std::size_t m : missing) {
      while (next < old.size() && taken[next]) ++next;
      if (next == old.size()) break;
      now[m].data.swap(old[next].data);
      taken[next] = true;
    }
    std::vector<HeldChunk>().swap(old);
  }

  const detail::Plan plan = detail::plan_of(lay, std::max<hsize_t>(1, missing.size()), "strip_transfer_threads");
  if (!detail::decode_chunks(dset, lay, g, off, cnt, missing, now, plan, false)) return Outcome::Failed;
  detail::copy_chunks(lay, g, off, cnt, now, static_cast<unsigned char*>(dst), false, plan.threads);

  cache.chunks_.swap(now);
  cache.dset_ = dset;
  cache.epoch_ = epoch;
  cache.call_ = journal::call_serial();
  cache.chunk_[0] = lay.chunk[0];
  cache.chunk_[1] = lay.chunk[1];
  return Outcome::Done;
}


// ---------------------------------------------------------------------------
// Strip writes
// ---------------------------------------------------------------------------

class HeldWrites;

namespace detail {

struct HeldRegistry {
  std::mutex mutex;
  std::vector<HeldWrites*> held;
};
inline HeldRegistry& held_registry() {
  static HeldRegistry r;
  return r;
}
inline std::atomic<bool>& held_failure_flag() {
  static std::atomic<bool> failed{false};
  return failed;
}

}  // namespace detail

// Whether held chunks were dropped unwritten (or failed to be written) since
// the last call; clears the flag. Read at the call's end: true fails the call.
inline bool take_held_failure() noexcept { return detail::held_failure_flag().exchange(false); }

// The decoded chunks a dataset object's strip writes hold (see above).
class HeldWrites {
 public:
  HeldWrites() = default;
  HeldWrites(const HeldWrites&) = delete;
  HeldWrites& operator=(const HeldWrites&) = delete;
  ~HeldWrites() { drop(false); }

  bool empty() const { return chunks_.empty(); }

  // Forgets the held chunks without writing them; `lost` marks the values
  // as lost (the call then fails). In a forked child only memory is freed.
  void drop(bool lost) noexcept {
    if (!chunks_.empty() && lost && pid_ == getpid()) detail::held_failure_flag().store(true);
    std::vector<HeldChunk>().swap(chunks_);
    grid_ = 0;
    unregister();
  }

  // Encodes and writes every held chunk. False (everything dropped, the
  // call failing) when a chunk could not be written; exceptions (the user's
  // interrupt) drop everything too and pass on. Nothing is written from a
  // forked child, or inside a parallel region by a thread other than the
  // one that holds the chunks.
  bool flush() {
    if (chunks_.empty()) return true;
    static std::mutex flushing;
    std::lock_guard<std::mutex> one_at_a_time(flushing);
    if (chunks_.empty()) return true;
    if (pid_ != getpid()) {
      std::vector<HeldChunk>().swap(chunks_);
      unregister();
      return true;
    }
    std::vector<HeldChunk> out;
    out.swap(chunks_);
    grid_ = 0;
    unregister();
    bool ok = false;
    try {
      ok = write_chunks(out);
    } catch (...) {
      detail::held_failure_flag().store(true);
      throw;
    }
    if (!ok) detail::held_failure_flag().store(true);
    return ok;
  }

 private:
  friend Outcome write_strip(hid_t, hid_t, const hsize_t[2], const hsize_t[2], const void*, HeldWrites&);
  friend bool flush_all_held(const HeldWrites*);

  void enlist() {
    if (registered_) return;
    detail::HeldRegistry& r = detail::held_registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.held.push_back(this);
    registered_ = true;
  }
  void unregister() noexcept {
    if (!registered_) return;
    try {
      detail::HeldRegistry& r = detail::held_registry();
      std::lock_guard<std::mutex> guard(r.mutex);
      r.held.erase(std::remove(r.held.begin(), r.held.end(), this), r.held.end());
    } catch (...) {
    }
    registered_ = false;
  }

  // Encodes `chunks` (the threads) and writes them in order under the lock.
  // A chunk stored meanwhile with a filter skipped is written through HDF5's
  // own pipeline, which records its mask (hdf5_chunk_io.hpp, "Filter masks").
  bool write_chunks(std::vector<HeldChunk>& chunks) {
    std::sort(chunks.begin(), chunks.end(), [](const HeldChunk& a, const HeldChunk& b) {
      return a.origin[0] != b.origin[0] ? a.origin[0] < b.origin[0] : a.origin[1] < b.origin[1];
    });
    const detail::Plan plan = detail::plan_of(lay_, std::max<std::size_t>(1, chunks.size()), "strip_transfer_threads");
    detail::TransferBuffers buffers(plan);
    std::vector<detail::Piece>& pieces = buffers.pieces;
    std::vector<Buffers>& bufs = buffers.bufs;
    for (std::size_t c0 = 0; c0 < chunks.size(); c0 += static_cast<std::size_t>(plan.window)) {
      check_interrupt();
      const long long n = static_cast<long long>(std::min<std::size_t>(plan.window, chunks.size() - c0));
      const bool encoded = detail::each_chunk(n, plan.threads, [&](long long i, int t) {
        HeldChunk& h = chunks[c0 + static_cast<std::size_t>(i)];
        detail::Piece& p = pieces[static_cast<std::size_t>(i)];
        Buffers& b = bufs[t];
        const unsigned char* out = nullptr;
        if (!encode(lay_, h.data.data(), b, out, p.size)) return false;
        // The piece takes the buffer that holds the encoded chunk.
        Bytes& held_bytes = out == b.a.data() ? b.a : out == b.b.data() ? b.b : h.data;
        p.raw.swap(held_bytes);
        p.origin[0] = h.origin[0];
        p.origin[1] = h.origin[1];
        return true;
      });
      if (!encoded) return false;
      for (long long i = 0; i < n; ++i) {
        if (i > 0) check_interrupt();
        (void)test_seam::value("strip_chunk_encodes", 0);
        HDF5LockGuard lock;
        detail::quiet_hdf5();
        detail::Piece& p = pieces[static_cast<std::size_t>(i)];
        haddr_t addr = HADDR_UNDEF;
        hsize_t size = 0;
        unsigned mask = 0;
        if (H5Dget_chunk_info_by_coord(dset_, p.origin, &mask, &addr, &size) < 0) return false;
        if (addr == HADDR_UNDEF || mask == 0) {
          if (H5Dwrite_chunk(dset_, H5P_DEFAULT, 0, p.origin, p.size, p.raw.data()) < 0) return false;
          continue;
        }
        // The decoded values again, written through the pipeline.
        HeldChunk& h = chunks[c0 + static_cast<std::size_t>(i)];
        Bytes plain;
        plain.resize(lay_.chunk_bytes());
        std::swap(bufs[0].a, p.raw);
        const bool back = decode(lay_, p.size, 0, bufs[0], plain.data());
        std::swap(bufs[0].a, p.raw);
        if (!back) return false;
        hsize_t cnt[2];
        for (int d = 0; d < 2; ++d) cnt[d] = std::min(lay_.chunk[d], lay_.extent[d] - h.origin[d]);
        const DataspaceId file(H5Dget_space(dset_));
        const DataspaceId mem(H5Screate_simple(2, lay_.chunk, nullptr));
        const hsize_t zero[2] = {0, 0};
        if (!file.valid() || !mem.valid() ||
            H5Sselect_hyperslab(file.id(), H5S_SELECT_SET, h.origin, nullptr, cnt, nullptr) < 0 ||
            H5Sselect_hyperslab(mem.id(), H5S_SELECT_SET, zero, nullptr, cnt, nullptr) < 0 ||
            H5Dwrite(dset_, H5T_NATIVE_DOUBLE, mem.id(), file.id(), H5P_DEFAULT, plain.data()) < 0) {
          return false;
        }
      }
    }
    return true;
  }

  std::vector<HeldChunk> chunks_;  // the current block's chunks first (grid_ of them), then those moved past
  std::size_t grid_ = 0;
  hid_t dset_ = -1;
  Layout lay_;
  pid_t pid_ = 0;
  bool registered_ = false;
};

// Writes the held chunks of every dataset object of the process but
// `except`, before a read (see above). False when one could not be written
// (the call fails at its end). Outside parallel regions only.
inline bool flush_all_held(const HeldWrites* except) {
  std::vector<HeldWrites*> all;
  {
    detail::HeldRegistry& r = detail::held_registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    if (r.held.empty()) return true;
    all = r.held;
  }
  bool ok = true;
  for (HeldWrites* h : all) {
    if (h != except) ok = h->flush() && ok;
  }
  return ok;
}

// Drops the held chunks of every dataset object of the process unwritten:
// the call they belong to is failing.
inline void drop_all_held() noexcept {
  std::vector<HeldWrites*> all;
  try {
    detail::HeldRegistry& r = detail::held_registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    all = r.held;
  } catch (...) {
    return;
  }
  for (HeldWrites* h : all) h->drop(false);
}

// Merges the block at `off` of `cnt` elements from `src` (row-major in
// dataset order) into the chunks `held` holds (see above); the chunks the
// blocks have moved past are written once there are enough of them.
// NotApplicable, with every held chunk written first, where the chunk
// transfers do not apply, the block is made of whole chunks, a chunk of the
// block is stored with a filter skipped, or the block's chunks exceed
// held_budget_bytes(). Failed (nothing held any more) when a chunk could not
// be read, decoded or written.
inline Outcome write_strip(hid_t dset, hid_t memtype, const hsize_t off_in[2], const hsize_t cnt_in[2],
                           const void* src, HeldWrites& held) {
  Layout lay;
  hsize_t off[2], cnt[2];
  const auto streamed = [&]() { return held.flush() ? Outcome::NotApplicable : Outcome::Failed; };
  if (omp_in_parallel()) return streamed();
  if (!detail::prepare(dset, memtype, true, off_in, cnt_in, lay, off, cnt, false)) return streamed();
  bool whole = true;
  for (int d = 0; d < 2; ++d) {
    const hsize_t end = off[d] + cnt[d];
    if (off[d] % lay.chunk[d] != 0 || (end % lay.chunk[d] != 0 && end != lay.extent[d])) whole = false;
  }
  if (whole) return streamed();
  const detail::Grid g = detail::grid_of(lay, off, cnt);
  const double chunk_bytes = static_cast<double>(lay.chunk_bytes());
  const double budget = static_cast<double>(held_budget_bytes());
  if (static_cast<double>(g.total()) * chunk_bytes > budget) return streamed();
  {
    HDF5LockGuard lock;
    detail::quiet_hdf5();
    if (!detail::masks_clear(dset, lay, g)) return streamed();
  }
  if (!held.chunks_.empty() &&
      (held.dset_ != dset || held.pid_ != getpid() || held.lay_.chunk[0] != lay.chunk[0] ||
       held.lay_.chunk[1] != lay.chunk[1] || held.lay_.extent[0] != lay.extent[0] ||
       held.lay_.extent[1] != lay.extent[1])) {
    if (!held.flush()) return Outcome::Failed;
  }
  note_dataset_written();
  held.dset_ = dset;
  held.lay_ = lay;
  held.pid_ = getpid();

  // The block's chunks first, those held before moved past after them.
  std::vector<HeldChunk> now(static_cast<std::size_t>(g.total()));
  std::vector<bool> taken(held.chunks_.size(), false);
  std::vector<std::size_t> missing;
  for (hsize_t k = 0; k < g.total(); ++k) {
    HeldChunk& h = now[static_cast<std::size_t>(k)];
    h.origin[0] = (g.first[0] + k / g.n[1]) * lay.chunk[0];
    h.origin[1] = (g.first[1] + k % g.n[1]) * lay.chunk[1];
    bool found = false;
    for (std::size_t i = 0; !found && i < held.chunks_.size(); ++i) {
      if (!taken[i] && held.chunks_[i].origin[0] == h.origin[0] && held.chunks_[i].origin[1] == h.origin[1]) {
        h.data.swap(held.chunks_[i].data);
        taken[i] = true;
        found = true;
      }
    }
    if (!found) missing.push_back(static_cast<std::size_t>(k));
  }
  std::vector<HeldChunk> past;
  for (std::size_t i = 0; i < held.chunks_.size(); ++i) {
    if (!taken[i]) past.push_back(std::move(held.chunks_[i]));
  }
  // From here the held set is `now` and `past`: an exception drops both.
  held.chunks_.clear();
  held.grid_ = 0;
  held.enlist();
  struct Restore {
    HeldWrites& held;
    std::vector<HeldChunk>& now;
    std::vector<HeldChunk>& past;
    bool done = false;
    // Drops what is held, the values of this block and those held before
    // lost: the call fails.
    void lose() noexcept {
      if (held.pid_ == getpid()) detail::held_failure_flag().store(true);
      held.drop(true);
      done = true;
    }
    ~Restore() {
      if (!done) lose();
    }
  } restore{held, now, past};

  // The chunks moved past are written once there are at least as many as
  // threads, or when keeping them would exceed the budget.
  const detail::Plan plan = detail::plan_of(lay, std::max<std::size_t>(1, missing.size()), "strip_transfer_threads");
  const double kept = static_cast<double>(now.size() + past.size()) * chunk_bytes;
  if (!past.empty() && (past.size() >= static_cast<std::size_t>(std::max(plan.threads, 2)) || kept > budget)) {
    if (!held.write_chunks(past)) {
      restore.lose();
      return Outcome::Failed;
    }
    std::vector<HeldChunk>().swap(past);
  }

  // The missing chunks: decoded from their stored bytes, unless the block
  // covers them whole; then the block's values go into the chunks.
  if (!detail::decode_chunks(dset, lay, g, off, cnt, missing, now, plan, true)) {
    restore.lose();
    return Outcome::Failed;
  }
  detail::copy_chunks(lay, g, off, cnt, now, static_cast<unsigned char*>(const_cast<void*>(src)), true, plan.threads);

  held.grid_ = now.size();
  held.chunks_.swap(now);
  for (HeldChunk& h : past) held.chunks_.push_back(std::move(h));
  restore.done = true;
  return Outcome::Done;
}

}  // namespace chunk_io
}  // namespace Corvane

#endif
