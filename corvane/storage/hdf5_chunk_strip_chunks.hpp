// The chunks a strip read or write covers (hdf5_chunk_strip_reads.hpp,
// hdf5_chunk_strips.hpp), in row-major chunk order, and the strip's
// direction: a strip across the whole extent of one dimension moves along
// the other, its rows of chunks numbered along that dimension; the rows
// before its first have been passed by a pass of strips in order, those
// after its last come next.
#ifndef CORVANE_STORAGE_HDF5_CHUNK_STRIP_CHUNKS_HPP
#define CORVANE_STORAGE_HDF5_CHUNK_STRIP_CHUNKS_HPP

#include <H5Cpp.h>

#include <algorithm>
#include <vector>

#include "hdf5_chunk_io.hpp"
#include "hdf5_chunk_table.hpp"

namespace Corvane {
namespace chunk_io {

namespace detail {

// The origin of chunk `k` of grid `g` (row-major chunk order).
inline void chunk_origin(const Layout& lay, const Grid& g, hsize_t k, hsize_t origin[2]) {
  origin[0] = (g.first[0] + k / g.n[1]) * lay.chunk[0];
  origin[1] = (g.first[1] + k % g.n[1]) * lay.chunk[1];
}

// Whether table `tab` holds any of the block's chunks.
inline bool holds_any(const DatasetTable* tab, const Layout& lay, const Grid& g) {
  if (tab == nullptr || tab->chunks.empty()) return false;
  for (hsize_t k = 0; k < g.total(); ++k) {
    hsize_t o[2];
    chunk_origin(lay, g, k, o);
    if (holds(tab, ChunkOrigin(o[0], o[1]))) return true;
  }
  return false;
}

// The chunks of the block at `off` of `cnt` (grid `g`), and its direction.
struct StripChunks {
  std::vector<HeldChunk> now;              // the block's chunks, their origins set
  std::vector<ChunkOrigin> block;          // their origins, sorted
  std::vector<std::size_t> have, missing;  // indices into `now`: held by the table or not
  int along = -1;  // the dimension a strip across the whole extent moves along; -1: none
  hsize_t first = 0, last = 0;  // its first and last rows of chunks along `along`
  hsize_t chunk = 1;            // a chunk's extent along `along`

  // The row of chunks, along `along`, of the chunk at `o`.
  hsize_t row(const ChunkOrigin& o) const { return (along == 0 ? o.first : o.second) / chunk; }
  // Whether the chunk at `o` lies in a row a pass in order has moved past.
  bool passed(const ChunkOrigin& o) const { return along >= 0 && row(o) < first; }
  // Whether it lies in a row that comes after the strip's.
  bool ahead(const ChunkOrigin& o) const { return along >= 0 && row(o) > last; }
  // Whether it is one of the block's chunks.
  bool in_block(const ChunkOrigin& o) const { return std::binary_search(block.begin(), block.end(), o); }
};

// The chunks of the block at `off` of `cnt` (grid `g` of layout `lay`),
// split into those table `tab` (null: none) holds and the missing.
inline StripChunks strip_chunks(const DatasetTable* tab, const Layout& lay, const Grid& g, const hsize_t off[2],
                                const hsize_t cnt[2]) {
  StripChunks s;
  const hsize_t total = g.total();
  s.now.resize(static_cast<std::size_t>(total));
  for (hsize_t k = 0; k < total; ++k) {
    HeldChunk& h = s.now[static_cast<std::size_t>(k)];
    chunk_origin(lay, g, k, h.origin);
    s.block.emplace_back(h.origin[0], h.origin[1]);
    (holds(tab, s.block.back()) ? s.have : s.missing).push_back(static_cast<std::size_t>(k));
  }
  std::sort(s.block.begin(), s.block.end());
  for (int d = 0; d < 2; ++d) {
    if (off[1 - d] == 0 && cnt[1 - d] == lay.extent[1 - d] && cnt[d] < lay.extent[d]) s.along = d;
  }
  if (s.along >= 0) {
    s.first = g.first[s.along];
    s.last = g.first[s.along] + g.n[s.along] - 1;
    s.chunk = lay.chunk[s.along];
  }
  return s;
}

}  // namespace detail

}  // namespace chunk_io
}  // namespace Corvane

#endif
