// Strip reads of the matrix store, through the table of decoded chunks
// (hdf5_chunk_table.hpp): the strip reader and the helpers it shares with
// the strip writer (hdf5_chunk_strips.hpp).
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
#include "hdf5_chunk_buffers.hpp"
#include "hdf5_chunk_codec.hpp"
#include "hdf5_chunk_io.hpp"
#include "hdf5_chunk_strip_chunks.hpp"
#include "hdf5_chunk_table.hpp"
#include "hdf5_lock.hpp"

namespace Corvane {
namespace chunk_io {

namespace detail {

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
// could not be read or decoded (noted in `refused`, when given, if it was
// refused for what is stored in it); a chunk outside it that could not is
// only not kept (keep[k] set to 0): the strip that uses it fails then.
inline bool decode_chunks(hid_t dset, const Layout& lay, const Grid& g, const hsize_t off[2], const hsize_t cnt[2],
                          const std::vector<std::size_t>& missing, std::vector<HeldChunk>& now, bool for_write,
                          std::vector<char>* keep = nullptr, unsigned char* out = nullptr,
                          const char* counted = nullptr, RefusedChunk* refused = nullptr) {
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
          if (k < total || !keep) {
            if (refused) refused->note(p.origin, p.why);
            return false;
          }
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
            if (k < total || !keep) {
              if (refused) refused->note(p.origin, p.why);
              return false;
            }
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

namespace detail {

// Whether `a` and `b` describe the same stored chunks.
inline bool same_layout(const Layout& a, const Layout& b) {
  return a.chunk[0] == b.chunk[0] && a.chunk[1] == b.chunk[1] && a.extent[0] == b.extent[0] &&
         a.extent[1] == b.extent[1] && a.elem == b.elem;
}

// The table of the dataset of key `key` with layout `lay`, made when missing
// (the table takes a reference of its own to `dset`).
inline DatasetTable& table_of(ChunkTables& t, const TableKey& key, hid_t dset, const Layout& lay) {
  auto it = t.tables.find(key);
  if (it != t.tables.end()) return it->second;
  DatasetTable& tab = t.tables[key];
  tab.lay = lay;
  {
    HDF5LockGuard lock;
    quiet_hdf5();
    if (H5Iinc_ref(dset) >= 0) tab.dset = dset;
  }
  tables_in_use().store(true);
  return tab;
}

// The table of `key` ready for a transfer of layout `lay`: one left by
// another layout (the dataset was extended) is written back and forgotten
// first. Null when there is none. False when that write-back failed.
inline bool current_table(ChunkTables& t, const TableKey& key, const Layout& lay, int threads, DatasetTable*& tab) {
  tab = nullptr;
  auto it = t.tables.find(key);
  if (it == t.tables.end()) return true;
  if (same_layout(it->second.lay, lay) && it->second.dset >= 0) {
    tab = &it->second;
    return true;
  }
  return t.settle(it, threads, true);
}

}  // namespace detail

// Reads the block at `off` of `cnt` elements into `dst` (row-major in
// dataset order) through the table of decoded chunks (hdf5_chunk_table.hpp):
// the block's chunks the table holds are copied from it, the others read
// and decoded by the threads, in windows; the decoded chunks the block stops
// inside are kept in the table, while its budget allows, for the strips
// that follow. A strip across the whole extent of one dimension whose chunks
// to decode would leave threads idle also decodes chunks of the rows that
// come after it, up to whole windows of a chunk a thread, and keeps them.
// The clean chunks of the dataset that the block leaves behind are given up.
// A block of whole chunks with a chunk for every thread, or the whole
// extent, of which the table holds nothing, is a chunk transfer
// (read_block). NotApplicable where the chunk transfers do not apply (see
// hdf5_chunk_io.hpp; inside a parallel region too): the dataset's table is
// then written back and forgotten, for HDF5's pipeline to read
// (WriteBackFailed when it could not be). Failed when a stored chunk could
// not be read or does not decode (noted in `refused`, when given, if it was
// refused for what is stored in it).
inline Outcome read_strip(hid_t dset, hid_t memtype, const hsize_t off_in[2], const hsize_t cnt_in[2], void* dst,
                          RefusedChunk* refused = nullptr) {
  Layout lay;
  hsize_t off[2], cnt[2];
  if (!detail::prepare(dset, memtype, false, off_in, cnt_in, lay, off, cnt, false)) {
    return settle(dset) ? Outcome::NotApplicable : Outcome::WriteBackFailed;
  }
  const detail::Grid g = detail::grid_of(lay, off, cnt);
  const hsize_t total = g.total();
  const int threads = detail::plan_of(lay, hsize_t(1) << 20, "strip_transfer_threads").threads;
  const bool transfer = detail::chunk_transfer_fits(lay, off, cnt, threads);
  if (transfer && !detail::tables_in_use().load()) return read_block(dset, memtype, off_in, cnt_in, dst, refused);
  TableKey key;
  if (!detail::table_key(dset, key)) {
    return transfer ? read_block(dset, memtype, off_in, cnt_in, dst, refused) : Outcome::NotApplicable;
  }
  TableLock lock;
  detail::ChunkTables& t = lock.tables();
  DatasetTable* tab = nullptr;
  if (!detail::current_table(t, key, lay, threads, tab)) return Outcome::WriteBackFailed;
  if (transfer && !detail::holds_any(tab, lay, g)) return read_block(dset, memtype, off_in, cnt_in, dst, refused);
  const std::uint64_t chunk_bytes = lay.chunk_bytes();
  const std::uint64_t budget = table_budget_bytes();
  t.begin_transfer(budget);

  // The block's chunks: those the table holds (`have`), and the missing; a
  // strip across one dimension reads along the other.
  detail::StripChunks strip = detail::strip_chunks(tab, lay, g, off, cnt);
  std::vector<HeldChunk>& now = strip.now;
  std::vector<std::size_t>& have = strip.have;
  std::vector<std::size_t>& missing = strip.missing;
  std::vector<char> keep(static_cast<std::size_t>(total), 0);
  const int along = strip.along;
  const hsize_t last = strip.last;

  // The dataset's clean chunks the block leaves behind are given up (those
  // of the rows after a strip stay, for the strips that follow).
  const std::size_t spare_most = std::max<std::size_t>(2 * static_cast<std::size_t>(threads), missing.size());
  if (tab) {
    t.give_up_clean_of(
        *tab, [&](const ChunkOrigin& o) { return !strip.ahead(o) && !strip.in_block(o); }, spare_most);
  }
  {
    // Room for the chunks the block stops inside: other clean chunks go first.
    std::uint64_t want = 0;
    for (std::size_t k : missing) {
      if (detail::stops_inside(lay, now[k].origin, off, cnt)) want += chunk_bytes;
    }
    t.give_up_clean(want, budget, tab, strip.block, spare_most);
  }
  std::uint64_t room = t.room(budget);
  for (std::size_t k : missing) {
    if (detail::stops_inside(lay, now[k].origin, off, cnt) && room >= chunk_bytes) {
      keep[k] = 1;
      room -= chunk_bytes;
    }
  }

  // Read ahead: when the next row of chunks is not held whole and the
  // chunks the block decodes would leave threads idle (fewer than two a
  // thread, or a last window that is not full), chunks of the rows after it
  // are decoded with them, up to whole windows of a chunk a thread, while
  // the budget allows.
  if (along >= 0 && !missing.empty()) {
    const hsize_t rows = (lay.extent[along] + lay.chunk[along] - 1) / lay.chunk[along];
    const hsize_t across = g.n[1 - along];
    const auto origin_of = [&](hsize_t row, hsize_t c, hsize_t o[2]) {
      o[along] = row * lay.chunk[along];
      o[1 - along] = c * lay.chunk[1 - along];
    };
    hsize_t next_held = 0;
    for (hsize_t c = 0; tab && last + 1 < rows && c < across; ++c) {
      hsize_t o[2];
      origin_of(last + 1, c, o);
      if (holds(tab, ChunkOrigin(o[0], o[1]))) ++next_held;
    }
    if (last + 1 < rows && next_held < across) {
      const hsize_t th = static_cast<hsize_t>(threads), m = missing.size();
      hsize_t want = std::max(2 * th, (m + th - 1) / th * th) - m;
      for (hsize_t row = last + 1; row < rows && want > 0; ++row) {
        for (hsize_t c = 0; c < across && want > 0; ++c) {
          hsize_t o[2];
          origin_of(row, c, o);
          if (holds(tab, ChunkOrigin(o[0], o[1]))) continue;
          if (room < chunk_bytes) {
            want = 0;
            break;
          }
          now.emplace_back();
          now.back().origin[0] = o[0];
          now.back().origin[1] = o[1];
          keep.push_back(1);
          room -= chunk_bytes;
          missing.push_back(now.size() - 1);
          --want;
        }
      }
    }
  }

  // The chunks held: copied out of the table.
  unsigned char* out = static_cast<unsigned char*>(dst);
  if (!have.empty()) {
    std::vector<TableChunk*> held;
    for (std::size_t k : have) {
      held.push_back(t.look_up(tab, ChunkOrigin(now[k].origin[0], now[k].origin[1])));
      now[k].data.swap(held.back()->data);
    }
    detail::copy_chunks(lay, g, off, cnt, now, have, out, false, threads);
    for (std::size_t i = 0; i < have.size(); ++i) now[have[i]].data.swap(held[i]->data);
  }

  // The missing chunks: decoded into the buffer they are kept in, or a
  // scratch, and placed into the block (those of the rows after it only
  // kept).
  for (std::size_t k : missing) {
    if (keep[k]) t.take_spare(now[k].data, chunk_bytes);
  }
  if (!detail::decode_chunks(dset, lay, g, off, cnt, missing, now, false, &keep, out, "strip_chunk_decodes",
                             refused)) {
    return Outcome::Failed;
  }
  bool any = false;
  for (std::size_t k : missing) any = any || keep[k];
  if (any) {
    DatasetTable& into = detail::table_of(t, key, dset, lay);
    for (std::size_t k : missing) {
      if (!keep[k]) continue;
      t.add_clean(into, ChunkOrigin(now[k].origin[0], now[k].origin[1]), now[k].data);
    }
  }
  return Outcome::Done;
}

}  // namespace chunk_io
}  // namespace Corvane

#endif
