// The second door to a stored dataset: its chunks read and written whole, as
// the file stores them (H5Dread_chunk, H5Dwrite_chunk), past HDF5's filters.
//
// The first door (pipeline::Door, hdf5_pipeline.hpp) settles the table of
// decoded chunks (hdf5_chunk_table.hpp) before HDF5's pipeline touches the
// dataset. These two calls settle nothing: they are what the table itself is
// made of. Their only callers are the store's chunk reader and writer
// (hdf5_chunk_io.hpp, and the strip transfers built on it) and the table's
// write-back, and each of them touches a chunk only where its stored bytes
// are what the table says they are:
//   - the strip reader and writer (hdf5_chunk_strip_reads.hpp,
//     hdf5_chunk_strips.hpp) hold the table's lock, take from the table or
//     merge into it every chunk it holds, and read or write stored only the
//     chunks it does not hold (any chunk when no table is in use);
//   - a whole or block write of the chunk writer (write_block) runs after a
//     Door of its dataset has opened: the table holds nothing of it;
//   - the write-back writes the very chunks the table holds, under its lock:
//     it is the settling, and a settling there would wait for the lock it
//     holds.
// Anything else that reads or writes a stored dataset's values goes through
// the first door. The layer check of the test suite refuses these calls
// anywhere but here and hdf5_pipeline.hpp.
//
// Both calls are made under the HDF5 lock by the caller.
#ifndef CORVANE_STORAGE_HDF5_PIPELINE_CHUNKS_HPP
#define CORVANE_STORAGE_HDF5_PIPELINE_CHUNKS_HPP

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>

namespace Corvane {
namespace pipeline {
namespace chunks {

// Reads the stored bytes of the chunk at `origin` of `dset` into `buf`,
// which has room for its stored size; `filters` receives the mask HDF5
// reports for it (see "Filter masks" in hdf5_chunk_io.hpp: the chunk index's
// own mask is the one to trust). Negative on failure.
inline herr_t read_stored(hid_t dset, const hsize_t origin[2], std::uint32_t* filters, void* buf) {
  return H5Dread_chunk(dset, H5P_DEFAULT, origin, filters, buf);
}

// Stores `size` bytes of `buf` as the chunk at `origin` of `dset`, encoded by
// every filter of the dataset: the mask written is always 0, so a direct
// write never changes a chunk's mask (see "Filter masks" in
// hdf5_chunk_io.hpp). Negative on failure.
inline herr_t write_stored(hid_t dset, const hsize_t origin[2], std::size_t size, const void* buf) {
  return H5Dwrite_chunk(dset, H5P_DEFAULT, 0, origin, size, buf);
}

}  // namespace chunks
}  // namespace pipeline
}  // namespace Corvane

#endif
