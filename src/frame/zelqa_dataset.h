// zelqa::zelqaDataset: the package's matrix dataset object. It is a
// Corvane::hdf5Dataset with no data of its own and the same virtual
// operations; it adds access to the open H5::DataSet, through which the
// metadata routines read and write the dataset's attributes.
//
// Both constructors leave overwriting off and the compression level at -1;
// callers open the dataset with openDataset() before anything else.
// Front ends own each object through a std::unique_ptr: destroying it closes
// the dataset, and the file too when the object opened the file itself.
#ifndef ZELQA_FRAME_ZELQA_DATASET_H
#define ZELQA_FRAME_ZELQA_DATASET_H

#include <Corvane>

#include <stdexcept>
#include <string>

namespace zelqa {

class zelqaDataset : public Corvane::hdf5Dataset {
 public:
  // Opens its own read-write handle on the file, closed when it is destroyed.
  zelqaDataset(std::string filename, std::string group, std::string datasetname)
      : Corvane::hdf5Dataset(filename, group, datasetname, false) {}

  // Shares the handle of an open file object, which must outlive it; the
  // file stays open when this object is destroyed.
  zelqaDataset(Corvane::hdf5File* file, std::string group, std::string datasetname)
      : Corvane::hdf5Dataset(file, group, datasetname, false) {}

  ~zelqaDataset() override {}

  // The open dataset, for attribute work.
  H5::DataSet& getH5Dataset() {
    if (pdataset == nullptr) {
      throw std::runtime_error("zelqaDataset: dataset not open; call openDataset() first");
    }
    return *pdataset;
  }
};

}  // namespace zelqa

#endif
