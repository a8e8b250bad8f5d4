// The one door to HDF5's pipeline for the store's datasets.
//
// The table of decoded chunks (hdf5_chunk_table.hpp) holds chunks of a
// dataset between transfers, some of them not yet written. HDF5 knows
// nothing of it: a read through HDF5's pipeline would miss the values the
// table holds, a write would be overwritten when the table writes back, and
// an extension, a link's removal or move would leave the table holding
// chunks of a dataset that changed under it. So every such call on a stored
// dataset (a read or a write of its values through the pipeline, a change of
// its extent, the removal or move of a link) goes through a Door, which first
// settles what the table holds: writes it back, or forgets it when the
// transfer replaces the whole dataset. The layer check of the test suite
// refuses those HDF5 calls anywhere else (in HDF5's C API and its C++ API
// alike, and a copy of an object, H5Ocopy, with them); the table's own
// write-back is the only other place that writes through the pipeline.
//
// The second door is that of the stored chunks themselves
// (hdf5_pipeline_chunks.hpp: H5Dread_chunk, H5Dwrite_chunk, nowhere else):
// the store's own chunk reader and writer and the table's write-back, which
// settle nothing because the table is made of them (that header says why
// each of their uses is sound).
//
// A Door is opened before the HDF5 lock is taken (the table's lock comes
// first, see hdf5_chunk_table.hpp); its calls are then made under the HDF5
// lock by the caller, as before. A door that could not settle stays shut:
// its calls throw, and the caller reports that the chunks held could not be
// written.
#ifndef CORVANE_STORAGE_HDF5_PIPELINE_HPP
#define CORVANE_STORAGE_HDF5_PIPELINE_HPP

#include <H5Cpp.h>

#include <stdexcept>

#include "hdf5_chunk_table.hpp"
#include "hdf5_pipeline_chunks.hpp"

namespace Corvane {
namespace pipeline {

class Door {
 public:
  // What the table holds when the door opens.
  enum class Held {
    WriteBack,  // of the dataset: written back, then forgotten
    Supersede,  // of the dataset: forgotten unwritten (a write of its whole extent)
    Every,      // of every dataset: written back (links, copies across datasets)
  };

  // A door to the dataset `dset` (any of the process's datasets for Every).
  explicit Door(hid_t dset, Held held = Held::WriteBack) : dset_(dset), held_(held) {}
  // A door for links only: opening it settles every dataset.
  static Door for_links() { return Door(-1, Held::Every); }

  // Settles the table as `held` says. False when a chunk could not be
  // written back (the call fails; the door stays shut). Never under the HDF5
  // lock.
  bool open() {
    switch (held_) {
      case Held::WriteBack:
        open_ = chunk_io::settle(dset_);
        break;
      case Held::Supersede:
        chunk_io::forget(dset_);
        open_ = true;
        break;
      case Held::Every:
        open_ = chunk_io::settle_all();
        break;
    }
    return open_;
  }
  bool is_open() const { return open_; }

  // The calls through the door; the caller holds the HDF5 lock.
  void read(const H5::DataSet& ds, void* buf, const H5::DataType& type,
            const H5::DataSpace& mem = H5::DataSpace::ALL, const H5::DataSpace& file = H5::DataSpace::ALL) const {
    check(ds.getId());
    ds.read(buf, type, mem, file);
  }
  void write(const H5::DataSet& ds, const void* buf, const H5::DataType& type,
             const H5::DataSpace& mem = H5::DataSpace::ALL, const H5::DataSpace& file = H5::DataSpace::ALL) const {
    check(ds.getId());
    ds.write(buf, type, mem, file);
  }
  void extend(H5::DataSet& ds, const hsize_t* size) const {
    check(ds.getId());
    ds.extend(size);
  }
  herr_t delete_link(hid_t loc, const char* name) const {
    check(-1);
    return H5Ldelete(loc, name, H5P_DEFAULT);
  }
  herr_t move_link(hid_t from_loc, const char* from, hid_t to_loc, const char* to) const {
    check(-1);
    return H5Lmove(from_loc, from, to_loc, to, H5P_DEFAULT, H5P_DEFAULT);
  }

 private:
  // The door must be open, and a dataset's door used for that dataset only
  // (a link's removal or move needs every dataset settled).
  void check(hid_t dset) const {
    if (!open_) throw std::logic_error("HDF5's pipeline reached through a shut door");
    if (held_ != Held::Every && (dset < 0 || dset != dset_)) {
      throw std::logic_error("HDF5's pipeline reached through another dataset's door");
    }
  }

  hid_t dset_;
  Held held_;
  bool open_ = false;
};

}  // namespace pipeline
}  // namespace Corvane

#endif
