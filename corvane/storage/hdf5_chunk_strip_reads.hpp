// Strip reads of the matrix store: the decoded chunks a dataset object keeps
// from one strip to the next, and the strip reader. See
// hdf5_chunk_strips.hpp for what is kept, for how long, and why.
#ifndef CORVANE_STORAGE_HDF5_CHUNK_STRIP_READS_HPP
#define CORVANE_STORAGE_HDF5_CHUNK_STRIP_READS_HPP

#include <H5Cpp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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
    std::vector<Bytes>().swap(spare_);
    dset_ = -1;
  }
  std::size_t held() const { return chunks_.size(); }

 private:
  friend Outcome read_strip(hid_t, hid_t, const hsize_t[2], const hsize_t[2], void*, StripCache&);
  std::vector<HeldChunk> chunks_;
  // Buffers of chunks no longer kept, for the chunks the next strips decode:
  // a pass in order then faults in new pages for about two windows of
  // chunks, not for every chunk it decodes.
  std::vector<Bytes> spare_;
  hid_t dset_ = -1;
  std::uint64_t epoch_ = 0, call_ = 0;
  hsize_t chunk_[2] = {0, 0};
};

namespace detail {

// The origin of chunk `k` of grid `g` (row-major chunk order).
inline void chunk_origin(const Layout& lay, const Grid& g, hsize_t k, hsize_t origin[2]) {
  origin[0] = (g.first[0] + k / g.n[1]) * lay.chunk[0];
  origin[1] = (g.first[1] + k % g.n[1]) * lay.chunk[1];
}

// Whether the block at `off` of `cnt` stops inside the chunk at `origin`
// along a dimension: the chunk reaches beyond the block's end, so the next
// strip of a pass in order comes back to it.
inline bool stops_inside(const Layout& lay, const hsize_t origin[2], const hsize_t off[2], const hsize_t cnt[2]) {
  for (int d = 0; d < 2; ++d) {
    const hsize_t end = std::min(origin[d] + lay.chunk[d], lay.extent[d]);
    if (end > off[d] + cnt[d]) return true;
  }
  return false;
}

// Index in `held` of the chunk at `origin` not yet taken, or held.size().
inline std::size_t find_held(const std::vector<HeldChunk>& held, const std::vector<char>& taken,
                             const hsize_t origin[2]) {
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (!taken[i] && held[i].origin[0] == origin[0] && held[i].origin[1] == origin[1]) return i;
  }
  return held.size();
}

// Decodes the chunks `missing` (indices into `now`: those below g.total()
// are the block's chunks of grid `g` in row-major order, the others chunks
// outside the block at their own origins) in windows: their stored bytes
// read under the HDF5 lock in chunk order, each decoded by the threads as
// soon as it is read (a chunk never written is the fill value 0).
// Chunk k goes into now[k].data, or, where `keep` is given and keep[k] is 0,
// into a scratch of the thread's; `out`, when given, then receives the
// block's values of it (row-major, cnt[1] a row). With `for_write`, a chunk
// the block covers whole is neither read nor decoded. `counted`, when given,
// is a test seam counter moved on by each chunk read. A check for the
// user's interrupt begins every window. False when a chunk of the block
// could not be read or decoded; a chunk outside it that could not is only
// not kept (keep[k] set to 0): the strip that uses it fails then.
inline bool decode_chunks(hid_t dset, const Layout& lay, const Grid& g, const hsize_t off[2], const hsize_t cnt[2],
                          const std::vector<std::size_t>& missing, std::vector<HeldChunk>& now, bool for_write,
                          std::vector<char>* keep = nullptr, unsigned char* out = nullptr,
                          const char* counted = nullptr) {
  if (missing.empty()) return true;
  const Plan plan = plan_of(lay, missing.size(), "strip_transfer_threads", true);
  TransferBuffers buffers(plan);
  const std::size_t window = static_cast<std::size_t>(plan.window);
  const hsize_t total = g.total();
  for (std::size_t m0 = 0; m0 < missing.size(); m0 += window) {
    check_interrupt();
    const long long n = static_cast<long long>(std::min(window, missing.size() - m0));
    const bool ok = each_chunk_fetching(
        n, plan.threads,
        [&](long long i) {
          Piece& p = buffers.pieces[static_cast<std::size_t>(i)];
          const std::size_t k = missing[m0 + static_cast<std::size_t>(i)];
          if (k < total) {
            place(p, lay, g, static_cast<hsize_t>(k), off, cnt);
          } else {
            place_outside(p, now[k].origin);
          }
          if (for_write && p.whole) return true;
          if (counted) (void)test_seam::value(counted, 0);
          HDF5LockGuard lock;
          quiet_hdf5();
          if (fetch(dset, lay, p)) return true;
          if (k < total || !keep) return false;
          (*keep)[k] = 0;
          p.stored = false;  // decoded as zeros into a scratch, and dropped
          return true;
        },
        [&](long long i, int t) {
          const std::size_t k = missing[m0 + static_cast<std::size_t>(i)];
          Piece& p = buffers.pieces[static_cast<std::size_t>(i)];
          Bytes& chunk = !keep || (*keep)[k] ? now[k].data : buffers.chunks[static_cast<std::size_t>(t)];
          chunk.resize(lay.chunk_bytes());
          if (for_write && p.whole) return true;  // the block fills it
          if (!unpack(lay, p, buffers.bufs[static_cast<std::size_t>(t)], chunk)) {
            if (k < total || !keep) return false;
            (*keep)[k] = 0;
            return true;
          }
          if (out && k < total) copy_piece(lay, p, off, cnt, chunk.data(), out, false);
          return true;
        });
    if (!ok) return false;
  }
  return true;
}

// Copies the block's values (row-major, cnt[1] a row) out of the chunks
// `which` of grid `g` held in `now`, or into them (`into_chunks`), in bands
// of a chunk's rows shared among the threads: a strip has few chunks.
inline void copy_chunks(const Layout& lay, const Grid& g, const hsize_t off[2], const hsize_t cnt[2],
                        std::vector<HeldChunk>& now, const std::vector<std::size_t>& which, unsigned char* block,
                        bool into_chunks, int threads) {
  constexpr hsize_t band = 64;
  const hsize_t bands = (lay.chunk[0] + band - 1) / band;
  const long long n = static_cast<long long>(which.size() * bands);
  const std::size_t elem = lay.elem;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
  for (long long i = 0; i < n; ++i) {
    const std::size_t k = which[static_cast<std::size_t>(i) / bands];
    Piece p;
    place(p, lay, g, static_cast<hsize_t>(k), off, cnt);
    const hsize_t r0 = (static_cast<hsize_t>(i) % bands) * band;
    const hsize_t r1 = std::min(r0 + band, p.len[0]);
    const std::size_t run = static_cast<std::size_t>(p.len[1]) * elem;
    unsigned char* chunk = now[k].data.data();
    for (hsize_t r = r0; r < r1; ++r) {
      unsigned char* c = chunk + ((p.lo[0] + r) * lay.chunk[1] + p.lo[1]) * elem;
      unsigned char* b =
          block + ((p.origin[0] + p.lo[0] + r - off[0]) * cnt[1] + p.origin[1] + p.lo[1] - off[1]) * elem;
      if (into_chunks) {
        std::memcpy(c, b, run);
      } else {
        std::memcpy(b, c, run);
      }
    }
  }
}

}  // namespace detail

// Reads the block at `off` of `cnt` elements into `dst` (row-major in
// dataset order) through the chunks `cache` keeps, and keeps there the
// block's chunks that stretch beyond its end (see above). A strip across the
// whole extent of one dimension whose chunks to decode would leave threads
// idle also decodes chunks of the rows that come after it, up to whole
// windows of a chunk a thread, and keeps them for the strips that follow. A block of
// whole chunks with a chunk for every thread, or the whole extent, is a
// chunk transfer (read_block). NotApplicable where the chunk transfers do not apply (see
// hdf5_chunk_io.hpp); the cache is then empty. Failed when a stored chunk
// does not decode.
inline Outcome read_strip(hid_t dset, hid_t memtype, const hsize_t off_in[2], const hsize_t cnt_in[2], void* dst,
                          StripCache& cache) {
  // The kept chunks are taken out first: whatever way this ends, the cache
  // holds either nothing or chunks of this read.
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
  const int threads = detail::plan_of(lay, hsize_t(1) << 20, "strip_transfer_threads").threads;
  if (detail::chunk_transfer_fits(lay, off, cnt, threads)) return read_block(dset, memtype, off_in, cnt_in, dst);
  const double chunk_bytes = static_cast<double>(lay.chunk_bytes());
  const double budget = static_cast<double>(held_budget_bytes());

  // This block's chunks: those kept from the last read (`have`), and the
  // missing; the chunks the block stops inside are kept while the budget
  // allows.
  std::vector<HeldChunk> now(static_cast<std::size_t>(total));
  std::vector<char> taken(old.size(), 0), keep(static_cast<std::size_t>(total), 0);
  std::vector<std::size_t> have, missing;
  double kept = 0;
  for (hsize_t k = 0; k < total; ++k) {
    HeldChunk& h = now[static_cast<std::size_t>(k)];
    detail::chunk_origin(lay, g, k, h.origin);
    const std::size_t i = reuse ? detail::find_held(old, taken, h.origin) : old.size();
    if (i < old.size()) {
      h.data.swap(old[i].data);
      taken[i] = 1;
      have.push_back(static_cast<std::size_t>(k));
    } else {
      missing.push_back(static_cast<std::size_t>(k));
    }
    if (detail::stops_inside(lay, h.origin, off, cnt) && kept + chunk_bytes <= budget) {
      keep[static_cast<std::size_t>(k)] = 1;
      kept += chunk_bytes;
    }
  }

  // A strip across one dimension: the rows of chunks after it (along the
  // other) that the reads before kept stay kept; when the next row is not
  // kept whole and the chunks the block decodes would leave threads idle
  // (fewer than two a thread, or a last window that is not full), chunks of
  // the rows after it are decoded with them, up to whole windows of a chunk
  // a thread, while the budget allows.
  int along = -1;
  for (int d = 0; d < 2; ++d) {
    if (off[1 - d] == 0 && cnt[1 - d] == lay.extent[1 - d] && cnt[d] < lay.extent[d]) along = d;
  }
  if (along >= 0) {
    const hsize_t rows = (lay.extent[along] + lay.chunk[along] - 1) / lay.chunk[along];
    const hsize_t last = g.first[along] + g.n[along] - 1;
    const hsize_t across = g.n[1 - along];
    hsize_t next_kept = 0;
    for (std::size_t i = 0; reuse && i < old.size(); ++i) {
      const hsize_t row = old[i].origin[along] / lay.chunk[along];
      if (taken[i] || row <= last || kept + chunk_bytes > budget) continue;
      now.emplace_back();
      now.back().origin[0] = old[i].origin[0];
      now.back().origin[1] = old[i].origin[1];
      now.back().data.swap(old[i].data);
      taken[i] = 1;
      keep.push_back(1);
      kept += chunk_bytes;
      if (row == last + 1) ++next_kept;
    }
    if (last + 1 < rows && next_kept < across && !missing.empty()) {
      // Whole windows of a chunk a thread, two at least, the block's
      // missing chunks included.
      const hsize_t t = static_cast<hsize_t>(threads), m = missing.size();
      hsize_t want = std::max(2 * t, (m + t - 1) / t * t) - m;
      for (hsize_t row = last + 1; row < rows && want > 0; ++row) {
        for (hsize_t c = 0; c < across && want > 0; ++c) {
          hsize_t origin[2];
          origin[along] = row * lay.chunk[along];
          origin[1 - along] = c * lay.chunk[1 - along];
          bool there = false;
          for (std::size_t k = static_cast<std::size_t>(total); k < now.size() && !there; ++k) {
            there = now[k].origin[0] == origin[0] && now[k].origin[1] == origin[1];
          }
          if (there) continue;
          if (kept + chunk_bytes > budget) {
            want = 0;
            break;
          }
          now.emplace_back();
          now.back().origin[0] = origin[0];
          now.back().origin[1] = origin[1];
          keep.push_back(1);
          kept += chunk_bytes;
          missing.push_back(now.size() - 1);
          --want;
        }
      }
    }
  }

  unsigned char* out = static_cast<unsigned char*>(dst);
  detail::copy_chunks(lay, g, off, cnt, now, have, out, false, threads);

  // The missing chunks to keep take the buffers no longer kept; those left
  // stay spare for the next strips, as many as two windows of chunks (or
  // this read's missing chunks) and the chunks kept within the budget.
  {
    std::vector<Bytes>& spare = cache.spare_;
    const auto give = [&](Bytes& b) {
      if (b.size() < lay.chunk_bytes()) return;
      spare.emplace_back();
      spare.back().swap(b);
    };
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (!taken[i]) give(old[i].data);
    }
    for (std::size_t k : have) {
      if (!keep[k]) give(now[k].data);
    }
    for (std::size_t k : missing) {
      if (spare.empty()) break;
      if (!keep[k]) continue;
      now[k].data.swap(spare.back());
      spare.pop_back();
    }
    std::vector<HeldChunk>().swap(old);
    const std::size_t most = std::max<std::size_t>(2 * static_cast<std::size_t>(threads), missing.size());
    while (!spare.empty() &&
           (spare.size() > most || kept + static_cast<double>(spare.size()) * chunk_bytes > budget)) {
      spare.pop_back();
    }
  }

  // The missing chunks: decoded into the buffer they are kept in or a
  // scratch, and placed into the block (those of the rows after it only
  // kept).
  if (!detail::decode_chunks(dset, lay, g, off, cnt, missing, now, false, &keep, out, "strip_chunk_decodes")) {
    return Outcome::Failed;
  }

  std::vector<HeldChunk> kept_chunks;
  for (std::size_t k = 0; k < now.size(); ++k) {
    if (keep[k]) kept_chunks.push_back(std::move(now[k]));
  }
  cache.chunks_.swap(kept_chunks);
  cache.dset_ = dset;
  cache.epoch_ = epoch;
  cache.call_ = journal::call_serial();
  cache.chunk_[0] = lay.chunk[0];
  cache.chunk_[1] = lay.chunk[1];
  return Outcome::Done;
}

}  // namespace chunk_io
}  // namespace Corvane

#endif
