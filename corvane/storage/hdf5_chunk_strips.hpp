// Strip writes of the matrix store: blocks whose edges do not follow the
// chunk grid (strips of 1000 rows over chunks of 1024), or too thin to give
// every thread a chunk, merged into the table of decoded chunks
// (hdf5_chunk_table.hpp).
//
// A block made of whole chunks with a chunk for every thread, of which the
// table holds nothing, goes to the chunk transfers (hdf5_chunk_io.hpp). Any
// other block merges its values into the table: the chunks it touches that
// the table holds take its values; the others are read and decoded (a chunk
// the block covers whole is not read, a chunk never written is the fill
// value 0), take its values and join the table, dirty, while its budget
// allows. The chunks beyond the budget are merged into their stored bytes,
// encoded and written at once, in windows, as a chunk transfer writes them.
// A pass of strips across the whole extent writes back the rows of chunks it
// has moved past once there are as many as threads, encoded together.
// When the table is full, the clean chunks the block does not use are given
// up first (least recently used first), then the dirty ones are written
// back, in chunk order, encoded by the threads. So a pass of strips, or of
// tiles that read and write back their chunks, decodes and encodes every
// chunk once.
#ifndef CORVANE_STORAGE_HDF5_CHUNK_STRIPS_HPP
#define CORVANE_STORAGE_HDF5_CHUNK_STRIPS_HPP

#include <H5Cpp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "../common/interrupt.hpp"
#include "../common/openmp.hpp"
#include "hdf5_chunk_buffers.hpp"
#include "hdf5_chunk_codec.hpp"
#include "hdf5_chunk_io.hpp"
#include "hdf5_chunk_strip_chunks.hpp"
#include "hdf5_chunk_strip_reads.hpp"
#include "hdf5_chunk_table.hpp"
#include "hdf5_lock.hpp"

namespace Corvane {
namespace chunk_io {

// Writes the block at `off` of `cnt` elements from `src` (row-major in
// dataset order) through the table of decoded chunks (see above).
// NotApplicable where the chunk transfers do not apply (inside a parallel
// region too) or a chunk of the block is stored with a filter skipped: the
// dataset's table is then written back and forgotten, for HDF5's pipeline
// to write (WriteBackFailed when it could not be). Failed when a chunk
// could not be read, decoded or written: every table is then dropped, and
// the call fails.
inline Outcome write_strip(hid_t dset, hid_t memtype, const hsize_t off_in[2], const hsize_t cnt_in[2],
                           const void* src) {
  Layout lay;
  hsize_t off[2], cnt[2];
  const auto pipeline = [&]() { return settle(dset) ? Outcome::NotApplicable : Outcome::WriteBackFailed; };
  if (!detail::prepare(dset, memtype, true, off_in, cnt_in, lay, off, cnt, false)) return pipeline();
  const detail::Grid g = detail::grid_of(lay, off, cnt);
  {
    HDF5LockGuard lock;
    detail::quiet_hdf5();
    if (!detail::masks_clear(dset, lay, g)) {
      lock.release();
      return pipeline();
    }
  }
  const int threads = detail::plan_of(lay, hsize_t(1) << 20, "strip_transfer_threads").threads;
  const bool transfer = detail::chunk_transfer_fits(lay, off, cnt, threads);
  const auto direct_all = [&]() {
    return detail::write_chunks_of(dset, lay, off, cnt, src) ? Outcome::Done : Outcome::Failed;
  };
  if (transfer && !detail::tables_in_use().load()) return direct_all();
  TableKey key;
  if (!detail::table_key(dset, key)) return transfer ? direct_all() : pipeline();
  TableLock lock;
  detail::ChunkTables& t = lock.tables();
  DatasetTable* tab = nullptr;
  if (!detail::current_table(t, key, lay, threads, tab)) return Outcome::WriteBackFailed;
  if (transfer && !detail::holds_any(tab, lay, g)) return direct_all();
  const std::uint64_t chunk_bytes = lay.chunk_bytes();
  const std::uint64_t budget = table_budget_bytes();
  t.begin_transfer(budget);

  // From here a failure loses what the table held: every table is dropped
  // and the call fails.
  struct Lose {
    detail::ChunkTables& t;
    hid_t dset;
    bool done = false;
    ~Lose() {
      if (!done) {
        detail::note_held_failure(dset);
        t.drop_all(true);
      }
    }
  } lose{t, dset};

  // The block's chunks the table holds (`have`), and the missing.
  detail::StripChunks strip = detail::strip_chunks(tab, lay, g, off, cnt);
  std::vector<HeldChunk>& now = strip.now;
  const std::vector<std::size_t>& have = strip.have;
  const std::vector<std::size_t>& missing = strip.missing;

  // Room for the missing chunks: clean chunks the block does not use are
  // given up, least recently used first, then dirty ones but the block's
  // written back. Those beyond the budget are written now.
  const std::size_t spare_most = 2 * static_cast<std::size_t>(std::max(threads, 2));
  if (!t.evict(missing.size() * chunk_bytes, budget, tab, strip.block, spare_most)) return Outcome::Failed;
  std::uint64_t room = t.room(budget);
  std::vector<std::size_t> held_now, merged = have;
  std::vector<hsize_t> direct;
  for (std::size_t k : missing) {
    if (room >= chunk_bytes) {
      room -= chunk_bytes;
      held_now.push_back(k);
      merged.push_back(k);
      t.take_spare(now[k].data, chunk_bytes);
    } else {
      direct.push_back(static_cast<hsize_t>(k));
    }
  }

  // The chunks newly held: decoded from their stored bytes, unless the
  // block covers them whole; then the block's values go into every chunk
  // held.
  if (!detail::decode_chunks(dset, lay, g, off, cnt, held_now, now, true)) return Outcome::Failed;
  DatasetTable& into = detail::table_of(t, key, dset, lay);
  for (std::size_t k : have) now[k].data.swap(t.look_up(&into, ChunkOrigin(now[k].origin[0], now[k].origin[1]))->data);
  unsigned char* in = static_cast<unsigned char*>(const_cast<void*>(src));  // only read
  detail::copy_chunks(lay, g, off, cnt, now, merged, in, true, threads);
  for (std::size_t k : merged) t.merge_dirty(into, ChunkOrigin(now[k].origin[0], now[k].origin[1]), now[k].data);
  // A strip across the whole extent of one dimension: the rows of chunks
  // before it are written back once there are as many of them as threads (a
  // pass of strips in order does not come back to them), so that the pass
  // holds a few rows of chunks, in buffers used again.
  if (strip.along >= 0 &&
      !t.write_back_passed(
          into, [&](const ChunkOrigin& o) { return strip.passed(o); }, static_cast<std::size_t>(std::max(threads, 2)),
          threads)) {
    return Outcome::Failed;
  }
  // The block's other chunks: merged into their stored bytes, encoded and
  // written now, in windows.
  if (!direct.empty() &&
      !detail::write_chunks_of(dset, lay, off, cnt, src, &direct, "strip_transfer_threads", "strip_chunk_encodes")) {
    return Outcome::Failed;
  }
  lose.done = true;
  return Outcome::Done;
}

}  // namespace chunk_io
}  // namespace Corvane

#endif
