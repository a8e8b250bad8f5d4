// Strip reads and writes of the matrix store: blocks whose edges do not
// follow the chunk grid (strips of 1000 rows over chunks of 1024), read and
// written through decoded chunks that the strips before left.
//
// A block made of whole chunks goes to the chunk transfers
// (hdf5_chunk_io.hpp). Any other block uses some chunks in part, and a pass
// of strips in order comes back to the chunks in which a strip stopped: the
// next strip takes the rest of them. The strip reader keeps, per dataset
// object, the decoded chunks that stretch beyond the end of the last block
// it read (StripCache); a block takes from there the chunks it shares with
// the last one, and the others are read under the HDF5 lock and decoded by
// the threads, in windows, as the chunk transfers decode them, each placed
// straight into the block unless it is to be kept. A pass of strips in order
// so decodes every chunk once; strips out of order stay correct, each taking
// what the chunks kept hold and decoding the rest.
//
// What is kept stays within held_budget_bytes() (a sixteenth of the memory
// rule's limit, at most 512 MiB); chunks beyond it are decoded and placed
// like the others and not kept, so any block is read in windows of chunks,
// whatever its size.
//
// Kept chunks are only used while they are the stored values: every write
// of the process (the store's writes, its extensions) moves a write epoch on,
// and chunks kept under another epoch, another call or another dataset
// handle are dropped unused. The dataset object clears them when it writes,
// closes or takes another handle.
//
// Strip writes. A block written that uses chunks in part merges its values
// into decoded chunks the dataset object holds (HeldWrites): a chunk in which
// the block stops is read and decoded (a chunk never written is the fill
// value 0) when a block first touches it, takes the values of every block
// that touches it after, and is encoded and written once, when the blocks
// have moved past it. The chunks moved past are encoded by the threads in
// batches of at least one per thread, and written in chunk order under the
// HDF5 lock with a check for the user's interrupt between them, as the chunk
// transfers write. The block's other chunks, and those beyond the budget,
// are merged, encoded and written at once, in windows, as a chunk transfer
// writes them. So a pass of strips in order decodes and encodes every chunk
// once.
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
#include "hdf5_chunk_strip_reads.hpp"
#include "hdf5_lock.hpp"

namespace Corvane {
namespace chunk_io {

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
    std::vector<Bytes>().swap(spare_);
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
      std::vector<Bytes>().swap(spare_);
      unregister();
      return true;
    }
    std::vector<HeldChunk> out;
    out.swap(chunks_);
    std::vector<Bytes>().swap(spare_);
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

  // Recycles the buffers of chunks written, up to `room` of them: the
  // chunks the next blocks hold take them, not new memory whose pages the
  // first touch faults in.
  void recycle(std::vector<HeldChunk>& written, std::size_t room) {
    for (HeldChunk& h : written) {
      if (spare_.size() >= room) break;
      spare_.emplace_back();
      spare_.back().swap(h.data);
    }
    std::vector<HeldChunk>().swap(written);
  }
  // A buffer for a chunk newly held: a recycled one when there is one.
  void take_spare(Bytes& into) {
    if (spare_.empty()) return;
    into.swap(spare_.back());
    spare_.pop_back();
  }

  std::vector<HeldChunk> chunks_;  // the chunks the last block stopped inside, and those moved past
  std::vector<Bytes> spare_;       // buffers of chunks written, for the next ones held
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
// dataset order) into the chunks `held` holds, and the chunks the block
// stops inside into new ones held while the budget allows (see above); the
// block's other chunks are merged and written at once, and the chunks the
// blocks have moved past are written once there are enough of them.
// NotApplicable, with every held chunk written first, where the chunk
// transfers do not apply, the block is made of whole chunks, or a chunk of
// the block is stored with a filter skipped. Failed (nothing held any more)
// when a chunk could not be read, decoded or written.
inline Outcome write_strip(hid_t dset, hid_t memtype, const hsize_t off_in[2], const hsize_t cnt_in[2],
                           const void* src, HeldWrites& held) {
  Layout lay;
  hsize_t off[2], cnt[2];
  const auto streamed = [&]() { return held.flush() ? Outcome::NotApplicable : Outcome::Failed; };
  if (omp_in_parallel()) return streamed();
  if (!detail::prepare(dset, memtype, true, off_in, cnt_in, lay, off, cnt, false)) return streamed();
  const detail::Grid g = detail::grid_of(lay, off, cnt);
  // A block of whole chunks with a chunk for every thread (or the whole
  // extent) is a chunk transfer; a thinner one joins the chunks held, to be
  // encoded with them.
  const int threads = detail::plan_of(lay, hsize_t(1) << 20, "strip_transfer_threads").threads;
  if (detail::chunk_transfer_fits(lay, off, cnt, threads)) return streamed();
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
  const hsize_t total = g.total();
  const double chunk_bytes = static_cast<double>(lay.chunk_bytes());
  const double budget = static_cast<double>(held_budget_bytes());

  // The block's chunks held before (`have`); those held before that the
  // block does not touch are moved past.
  std::vector<HeldChunk> now(static_cast<std::size_t>(total));
  std::vector<char> taken(held.chunks_.size(), 0);
  std::vector<std::size_t> have;
  for (hsize_t k = 0; k < total; ++k) {
    HeldChunk& h = now[static_cast<std::size_t>(k)];
    detail::chunk_origin(lay, g, k, h.origin);
    const std::size_t i = detail::find_held(held.chunks_, taken, h.origin);
    if (i < held.chunks_.size()) {
      h.data.swap(held.chunks_[i].data);
      taken[i] = 1;
      have.push_back(static_cast<std::size_t>(k));
    }
  }
  std::vector<HeldChunk> past;
  for (std::size_t i = 0; i < held.chunks_.size(); ++i) {
    if (!taken[i]) past.push_back(std::move(held.chunks_[i]));
  }
  // From here the held set is `now` and `past`: an exception drops both.
  held.chunks_.clear();
  held.enlist();
  struct Restore {
    HeldWrites& held;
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
  } restore{held};

  // The chunks the block stops inside are held while the budget allows;
  // its other chunks, once merged, are moved past (to be encoded with the
  // next batch) while the budget allows, and written now beyond it.
  std::vector<char> hold(static_cast<std::size_t>(total), 0), had(static_cast<std::size_t>(total), 0);
  for (std::size_t k : have) had[k] = 1;
  double used = static_cast<double>(past.size() + have.size()) * chunk_bytes;
  std::vector<std::size_t> missing, merged;
  std::vector<hsize_t> direct;
  for (std::size_t k = 0; k < now.size(); ++k) {
    if (detail::stops_inside(lay, now[k].origin, off, cnt) && (had[k] || used + chunk_bytes <= budget)) {
      hold[k] = 1;
    }
    if (!had[k] && (hold[k] || used + chunk_bytes <= budget)) {
      used += chunk_bytes;
      missing.push_back(k);
      held.take_spare(now[k].data);
    }
    if (had[k] || (!missing.empty() && missing.back() == k)) {
      merged.push_back(k);
    } else {
      direct.push_back(static_cast<hsize_t>(k));
    }
  }

  // The chunks newly held: decoded from their stored bytes, unless the
  // block covers them whole; then the block's values go into the chunks
  // held.
  if (!detail::decode_chunks(dset, lay, g, off, cnt, missing, now, true)) {
    restore.lose();
    return Outcome::Failed;
  }
  unsigned char* in = static_cast<unsigned char*>(const_cast<void*>(src));  // only read
  detail::copy_chunks(lay, g, off, cnt, now, merged, in, true, threads);
  for (std::size_t k : merged) {
    if (!hold[k]) past.push_back(std::move(now[k]));
  }

  // The chunks moved past are written once there are at least as many as
  // threads, or when keeping them would exceed the budget.
  if (!past.empty() && (past.size() >= static_cast<std::size_t>(std::max(threads, 2)) || used > budget)) {
    if (!held.write_chunks(past)) {
      restore.lose();
      return Outcome::Failed;
    }
    used -= static_cast<double>(past.size()) * chunk_bytes;
    const double room = std::max(0.0, (budget - used) / chunk_bytes);
    held.recycle(past, static_cast<std::size_t>(std::min(room, static_cast<double>(2 * std::max(threads, 2)))));
  }
  // The block's other chunks: merged into their stored bytes, encoded and
  // written now, in windows.
  if (!direct.empty() &&
      !detail::write_chunks_of(dset, lay, off, cnt, src, &direct, "strip_transfer_threads", "strip_chunk_encodes")) {
    restore.lose();
    return Outcome::Failed;
  }

  for (std::size_t k = 0; k < now.size(); ++k) {
    if (hold[k]) held.chunks_.push_back(std::move(now[k]));
  }
  for (HeldChunk& h : past) held.chunks_.push_back(std::move(h));
  restore.done = true;
  return Outcome::Done;
}

}  // namespace chunk_io
}  // namespace Corvane

#endif
