// Corvane::hdf5Dataset: one two-dimensional matrix dataset of a group.
//
// Layout. A matrix of rows x cols is stored with HDF5 extent {cols, rows}, so
// R's column-major buffer is the dataset's row-major buffer. Offsets, counts,
// strides and blocks of the block operations are given in this HDF5 order.
//
// Dimension pairs. dimDataset (stored) is always the HDF5 extent {cols, rows}.
// dimDatasetinFile (working) is {rows, cols} after this object created the
// dataset, and the HDF5 extent {cols, rows} after it opened an existing one.
// Readers of an opened dataset take rows from nrows() and columns from
// ncols(), which read the stored pair and so are right in both cases.
//
// Accessors (public):
//   getDatasetptr()      the open H5::DataSet* (null before open/create)
//   getDatasetName()     dataset name inside the group
//   getGroup()           group path (from hdf5Group)
//   getDatasetPath()     group path + "/" + name
//   getType()            element type name ("real", "int", "string", "unknown", ...)
//   nrows(), ncols()     R rows (stored[1]) and R columns (stored[0])
//   getDims()            the stored pair {cols, rows} (pointer to 2 hsize_t)
//   getWorkingDims()     the working pair (pointer to 2 hsize_t)
//   getRownamesPath(), getColnamesPath() and their setters
//   getDatasetOverwrite(), isUnlimited(), isInternal()
//   getCompressionLevel(), setCompressionLevel(int)
//   plus the file accessors of hdf5File (getFileptr(), getFullPath(), ...).
// Fields are protected; hdf5Dims (names group writer) is a friend.
// For subclasses (protected): transfer_whole() and transfer_block() (one
// transfer under the HDF5 lock, returning the failed HDF5 class's text
// suffix), writeZerosByTiles() (bounded-memory zero fill of a replaced
// dataset), close_after_failure(), adoptDataset() (takes a new handle);
// detail::block_fits() is the bounds test.
//
// Failures. The methods raise the storage layer's error (StorageError, an R
// error with exactly the text) once they have released the HDF5 lock. The
// block read, the writes and the extension refuse an object that holds no
// dataset handle with "<operation>: the dataset is not open". The
// block read and the block writes never close shared handles while they run
// inside an OpenMP parallel region: other threads may be inside HDF5 then.
// A failure there is thrown as StorageError (no R call) for the caller's
// ParallelFailure; the calling thread closes what it must after the region.
#ifndef CORVANE_STORAGE_HDF5_DATASET_HPP
#define CORVANE_STORAGE_HDF5_DATASET_HPP

#include <H5Cpp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <RcppEigen.h>

#include "../common/error.hpp"
#include "hdf5_chunk_io.hpp"
#include "hdf5_file.hpp"
#include "hdf5_group.hpp"
#include "hdf5_lock.hpp"
#include "../common/openmp.hpp"
#include "string_record.hpp"

namespace Corvane {

class hdf5Dims;

namespace detail {

// Whether the caller runs inside an OpenMP parallel region.
inline bool in_parallel_region() {
#ifdef _OPENMP
  return omp_in_parallel() != 0;
#else
  return false;
#endif
}

// Largest number of elements the zero fill of a replaced dataset writes in
// one transfer (8 MiB of doubles). Test builds may lower it.
#ifdef CORVANE_TEST_SEAM
inline hsize_t& zero_fill_max_elements() {
  static hsize_t max_elements = hsize_t(1) << 20;
  return max_elements;
}
#else
inline hsize_t zero_fill_max_elements() { return hsize_t(1) << 20; }
#endif

// The text suffix of each HDF5 exception class of the reads and writes.
// Called from inside a catch block; returns an empty string for any other
// exception.
inline std::string h5_class_suffix() {
  try {
    throw;
  } catch (H5::FileIException&) {
    return " (File IException)";
  } catch (H5::DataSetIException&) {
    return " (DataSet IException)";
  } catch (H5::GroupIException&) {
    return " (Group IException)";
  } catch (H5::DataSpaceIException&) {
    return " (DataSpace IException)";
  } catch (H5::DataTypeIException&) {
    return " (Data TypeIException)";
  } catch (...) {
    return std::string();
  }
}

// Holds a dataset that a creation with overwrite replaces, under a free
// hidden link name beside it, until the new dataset stands: a creation that
// fails (a refused extent, a full disk) puts the old link back, so a refused
// creation loses nothing. A link that cannot be set aside stays where it is
// (held() is false) and the creation then fails on the existing link.
class ReplacedLink {
 public:
  ReplacedLink(H5::H5File* file, const std::string& group, const std::string& name)
      : file_(file), path_(group + "/" + name) {
    // Beside the dataset in its own group, also when its name holds a path.
    const ElementPath parts = SplitElementName(path_);
    aside_ = parts.path + "/." + parts.element + ".zelqa-replaced";
    const std::string base = aside_;
    for (unsigned long k = 1; exists_HDF5_element(file_, aside_); ++k) aside_ = base + "." + std::to_string(k);
    held_ = H5Lmove(file_->getId(), path_.c_str(), file_->getId(), aside_.c_str(), H5P_DEFAULT, H5P_DEFAULT) >= 0;
  }
  ~ReplacedLink() {
    if (held_) (void)H5Lmove(file_->getId(), aside_.c_str(), file_->getId(), path_.c_str(), H5P_DEFAULT, H5P_DEFAULT);
  }
  ReplacedLink(const ReplacedLink&) = delete;
  ReplacedLink& operator=(const ReplacedLink&) = delete;

  // Deletes the old link once the new dataset stands. Returns "" or the
  // removal note's text when the old link could not be deleted.
  std::string discard() {
    if (!held_) return std::string();
    held_ = false;
    return remove_link_reported(file_, aside_);
  }

 private:
  H5::H5File* file_;
  std::string path_;
  std::string aside_;
  bool held_ = false;
};

// True when a block of count c at offset o fits inside an extent of d
// (a block that ends exactly at the edge fits).
inline bool block_fits(const hsize_t o[2], const hsize_t c[2], const hsize_t d[2]) {
  return c[0] <= d[0] && o[0] <= d[0] - c[0] && c[1] <= d[1] && o[1] <= d[1] - c[1];
}

}  // namespace detail

typedef Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> RowMajorMatrixXd;

class hdf5Dataset : public hdf5Group {
  friend class hdf5Dims;

 public:
  // File name, group path, dataset name: opens the file read-write itself.
  hdf5Dataset(std::string filename, std::string group, std::string datasetname, bool overwrite)
      : hdf5Group(filename, group) {
    init(datasetname, overwrite);
  }

  // File name and dataset path (split at its last separator into group and
  // name): opens the file read-write itself.
  hdf5Dataset(std::string filename, std::string datasetpath, bool overwrite)
      : hdf5Group(filename, SplitElementName(datasetpath).path) {
    init(SplitElementName(datasetpath).element, overwrite);
  }

  // On a file object: shares its handle and creates the group's levels.
  hdf5Dataset(hdf5File* file, std::string group, std::string datasetname, bool overwrite)
      : hdf5Group(file, group) {
    init(datasetname, overwrite);
  }

  // On a bare handle: shares it.
  hdf5Dataset(H5::H5File* file, std::string group, std::string datasetname, bool overwrite)
      : hdf5Group(file, group) {
    init(datasetname, overwrite);
  }

  hdf5Dataset(const hdf5Dataset&) = delete;
  hdf5Dataset& operator=(const hdf5Dataset&) = delete;

  // ---- virtual operations, in slot order ----

  // Deletes the dataset's link; the open handle stays until closed.
  virtual void remove() {
    check_dataset_name("remove", name);
    remove_HDF5_multiple_elements_ptr(pfile, groupname, Rcpp::StringVector::create(name));
  }

  virtual void createDataset(hsize_t rows, hsize_t cols, std::string strdatatype, int compression_level);

  // A dataset of the same matrix shape as `like`.
  virtual void createDataset(hdf5Dataset* like, std::string strdatatype, int compression_level) {
    this->createDataset(like->dimDataset[1], like->dimDataset[0], strdatatype, compression_level);
  }

  virtual void createUnlimitedDataset(hsize_t rows, hsize_t cols, std::string strdatatype,
                                      int compression_level);
  virtual void extendUnlimitedDataset(hsize_t rows, hsize_t cols);
  virtual void writeDataset(Rcpp::RObject DatasetValues);
  virtual void writeRowMajorDatasetBlock(Eigen::Map<RowMajorMatrixXd> DatasetValues,
                                         std::vector<hsize_t> vOffset, std::vector<hsize_t> vCount,
                                         std::vector<hsize_t> vStride, std::vector<hsize_t> vBlock);
  virtual void writeColMajorDatasetBlock(Eigen::MatrixXd DatasetValues, std::vector<hsize_t> vOffset,
                                         std::vector<hsize_t> vStride, std::vector<hsize_t> vBlock);
  virtual void writeDatasetBlock(Rcpp::RObject DatasetValues, std::vector<hsize_t> vOffset,
                                 std::vector<hsize_t> vCount, std::vector<hsize_t> vStride,
                                 std::vector<hsize_t> vBlock, bool bTranspose);
  virtual void writeDatasetBlock(std::vector<double> DatasetValues, std::vector<hsize_t> vOffset,
                                 std::vector<hsize_t> vCount, std::vector<hsize_t> vStride,
                                 std::vector<hsize_t> vBlock);
  // Subset, move and copy (createSubsetDataset, moveDataset, copyToFile) take
  // the next slots, before the destructor.
  virtual void createSubsetDataset(std::vector<int> indices, bool byRows, std::string group, std::string name);
  virtual void moveDataset(std::string newPath, bool overwrite);
  virtual void copyToFile(std::string file, std::string group, std::string name, hsize_t blockRows,
                          bool overwrite);

  virtual ~hdf5Dataset() {
    releaseDataset(pdataset);
    pdataset = nullptr;
  }

  // ---- non-virtual operations ----

  void openDataset();
  void getDimensExistingDataset();
  void close_dataset_file();
  void addAttribute(std::string strAttributeName, Rcpp::RObject attr_data);
  void readDatasetBlock(std::vector<hsize_t> ivoffset, std::vector<hsize_t> ivcount,
                        std::vector<hsize_t> ivstride, std::vector<hsize_t> ivblock, double* rdatablock);

  // String datasets and names (defined in hdf5_names.hpp).
  std::vector<Corvane::StringRecord> convert_DataFrame_to_RangeList(Rcpp::RObject DatasetValues,
                                                                    bool bFullDataset);
  void writeStringDataset(std::string strPath, Rcpp::StringVector DatasetValues);
  Rcpp::StringVector readStringDataset(std::string strPath);
  void writeDimnames(Rcpp::StringVector rownames, Rcpp::StringVector colnames);
  Rcpp::List readDimnames();

  // ---- accessors ----

  H5::DataSet* getDatasetptr() const { return pdataset; }
  const std::string& getDatasetName() const { return name; }
  std::string getDatasetPath() const { return groupname + "/" + name; }
  const std::string& getType() const { return type; }
  hsize_t nrows() const { return dimDataset[1]; }
  hsize_t ncols() const { return dimDataset[0]; }
  const hsize_t* getDims() const { return dimDataset; }
  const hsize_t* getWorkingDims() const { return dimDatasetinFile; }
  const std::string& getRownamesPath() const { return rownamesDataset; }
  const std::string& getColnamesPath() const { return colnamesDataset; }
  void setRownamesPath(const std::string& p) { rownamesDataset = p; }
  void setColnamesPath(const std::string& p) { colnamesDataset = p; }
  bool getDatasetOverwrite() const { return overwriteDataset; }
  bool isUnlimited() const { return unlimited; }
  bool isInternal() const { return internal; }
  int getCompressionLevel() const { return compressionLevel; }
  void setCompressionLevel(int level) { compressionLevel = level; }

 protected:
  // Writes zeros over the whole extent of the open dataset under the HDF5
  // lock, one chunk-sized tile at a time (at most zero_fill_max_elements()
  // elements per transfer), so the memory used does not grow with the
  // dataset. HDF5 exceptions pass to the caller, which reports them with its
  // own texts.
  void writeZerosByTiles();

  // Memory element type of a transfer; the HDF5 type object is made under
  // the lock.
  enum class MemType { Double, Int, StringRecord };

  // Writes `buf` over the whole dataset (whole dataspace on both sides) under
  // the HDF5 lock. Returns "" on success, or the text suffix of the HDF5
  // exception class that failed (" (File IException)", ...); the lock is
  // released when it returns. Other exceptions pass unchanged.
  std::string transfer_whole(const void* buf, MemType mt);

  // Writes `buf` (count[0] x count[1] values, row-major over the dataset
  // order) into the hyperslab of offset, stride, count and block, under the
  // HDF5 lock. Returns as transfer_whole does.
  std::string transfer_block(const void* buf, MemType mt, const hsize_t offset[2], const hsize_t count[2],
                             const hsize_t stride[2], const hsize_t block[2]);

  // After a transfer HDF5 reported done: "" when its bytes reached the file,
  // else the dataset class's text (the operating system refused a write of
  // this call, and the file driver froze the file).
  static std::string written_suffix() { return write_failed() ? " (DataSet IException)" : std::string(); }

  // Closes the dataset and its file after a failed transfer, unless the call
  // runs inside a parallel region (the calling thread then closes after it).
  void close_after_failure() {
    if (!detail::in_parallel_region()) close_dataset_file();
  }

  // Makes `ds` the object's dataset handle, releasing one it held before.
  void adoptDataset(const H5::DataSet& ds) {
    H5::DataSet* fresh = new H5::DataSet(ds);
    releaseDataset(pdataset);
    pdataset = fresh;
  }

  H5::DataSet* pdataset;         // the open dataset; owned
  hsize_t dimDataset[2];         // stored dimensions: HDF5 extent {cols, rows}
  hsize_t dimDatasetinFile[2];   // working dimensions (see top of file)
  std::string name;              // dataset name inside the group
  std::string type;              // element type name
  std::string colnamesDataset;   // full path of the stored column names
  std::string rownamesDataset;   // full path of the stored row names
  bool overwriteDataset;         // whether a creation may replace a dataset
  bool unlimited;                // whether the dataset may be extended
  bool internal;                 // true for internal datasets; read by nothing
  int compressionLevel;          // deflate level held by the object

 private:
  // Closes (when still valid) and deletes a dataset handle. A handle whose
  // close failed is left undeleted: HDF5 may have released the dataset behind
  // its identifier, and the handle's destructor would close it again.
  static void releaseDataset(H5::DataSet* ds) {
    if (ds == nullptr) return;
    try {
      if (H5Iis_valid(ds->getId()) > 0) ds->close();
    } catch (...) {
      return;
    }
    delete ds;
  }

  // Deflate level of a creation: the given one, else the object's, else 6.
  int creationLevel(int compression_level) const {
    int level = compression_level;
    if (level < 0) level = compressionLevel;
    if (level < 0) level = 6;
    return level;
  }

  // Whether the dataset at `path` has the stored extent of this object (a
  // link that is no dataset, or any failure, counts as "no").
  bool same_stored_extent(const std::string& path) const {
    try {
      H5::DataSet old = pfile->openDataSet(path);
      H5::DataSpace space = old.getSpace();
      if (space.getSimpleExtentNdims() != 2) return false;
      hsize_t d[2] = {0, 0};
      space.getSimpleExtentDims(d);
      return d[0] == dimDataset[0] && d[1] == dimDataset[1];
    } catch (H5::Exception&) {
      return false;
    }
  }

  // Sets the stored pair {cols, rows} and the working pair {rows, cols} of a created matrix.
  void setCreatedDims(hsize_t rows, hsize_t cols) {
    dimDataset[0] = cols;
    dimDataset[1] = rows;
    dimDatasetinFile[0] = rows;
    dimDatasetinFile[1] = cols;
  }

  // From a creation's catch block: closes the file and raises `op` plus the HDF5 class's text.
  [[noreturn]] void raise_creation_failure(const char* op) {
    close_file();
    raise_storage_error(op + detail::h5_class_suffix());
  }

  void init(const std::string& datasetname, bool overwrite) {
    pdataset = nullptr;
    dimDataset[0] = dimDataset[1] = 0;
    dimDatasetinFile[0] = dimDatasetinFile[1] = 0;
    name = datasetname;
    overwriteDataset = overwrite;
    unlimited = false;
    internal = false;
    compressionLevel = -1;
  }
};

// ---------------------------------------------------------------------------
// Opening, creation, extension, closing, attributes
// ---------------------------------------------------------------------------

inline void hdf5Dataset::openDataset() {
  std::string path = groupname + "/" + name;
  if (pfile == nullptr) raise_storage_error("Please create file before proceed");
  try {
    H5::Exception::dontPrint();
    if (!exists_HDF5_element(pfile, path)) {
      close_file();
      raise_storage_error("please create Dataset before proceed");
    }
    if (pdataset == nullptr) {
      pdataset = new H5::DataSet(chunk_io::open_with_cache(pfile, path));
    }
    try {
      H5T_class_t cls = pdataset->getTypeClass();
      if (cls == H5T_INTEGER || cls == H5T_FLOAT) {
        type = "real";
      } else if (cls == H5T_STRING) {
        type = "string";
      } else {
        type = "unknown";
      }
    } catch (H5::Exception&) {
      type = "unknown";
    }
    getDimensExistingDataset();

    hid_t dcpl = H5Dget_create_plist(pdataset->getId());
    if (dcpl >= 0) {
      compressionLevel = 0;
      int nfilters = H5Pget_nfilters(dcpl);
      for (int i = 0; i < nfilters; ++i) {
        unsigned flags = 0;
        size_t nelmts = 1;
        unsigned values[1] = {0};
        char fname[64];
        unsigned config = 0;
        H5Z_filter_t id = H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &nelmts, values,
                                         sizeof(fname), fname, &config);
        if (id == H5Z_FILTER_DEFLATE && nelmts >= 1) {
          compressionLevel = static_cast<int>(values[0]);
          break;
        }
      }
      H5Pclose(dcpl);
    }
  } catch (H5::FileIException&) {
    close_file();
    raise_storage_error("openDataset (File IException)");
  } catch (H5::GroupIException&) {
    close_file();
    raise_storage_error("openDataset (File GroupIException)");
  } catch (H5::DataSetIException&) {
    close_file();
    raise_storage_error("openDataset (File DataSetIException)");
  }
}

inline void hdf5Dataset::getDimensExistingDataset() {
  try {
    H5::Exception::dontPrint();
    H5::DataSpace space = pdataset->getSpace();
    int rank = space.getSimpleExtentNdims();
    // A numeric dataset is a matrix only with one or two dimensions: a scalar
    // would read as a 0 x 0 matrix, and a block read of a higher rank would
    // pass two-element offsets to a selection that expects more.
    H5T_class_t cls = pdataset->getTypeClass();
    if ((cls == H5T_INTEGER || cls == H5T_FLOAT) && (rank < 1 || rank > 2)) {
      raise_storage_error("getDimensExistingDataset: '" + groupname + "/" + name + "' has " +
                          std::to_string(rank) + " dimensions; a matrix dataset has two");
    }
    if (rank <= 0) return;
    std::vector<hsize_t> dims(static_cast<size_t>(rank)), maxdims(static_cast<size_t>(rank));
    int got = space.getSimpleExtentDims(dims.data(), maxdims.data());
    if (got <= 0) return;
    if (maxdims[0] == H5S_UNLIMITED) unlimited = true;
    if (got == 1) {
      dimDataset[0] = dims[0];
      dimDataset[1] = 1;
    } else {
      dimDataset[0] = dims[0];
      dimDataset[1] = dims[1];
    }
    dimDatasetinFile[0] = dimDataset[0];
    dimDatasetinFile[1] = dimDataset[1];
  } catch (H5::FileIException&) {
    raise_storage_error("getDimensExistingDataset (File IException)");
  } catch (H5::DataSetIException&) {
    raise_storage_error("getDimensExistingDataset (DataSet IException)");
  } catch (H5::GroupIException&) {
    raise_storage_error("getDimensExistingDataset (Group IException)");
  } catch (H5::DataSpaceIException&) {
    raise_storage_error("getDimensExistingDataset (DataSpace IException)");
  }
}

inline void hdf5Dataset::createDataset(hsize_t rows, hsize_t cols, std::string strdatatype,
                                       int compression_level) {
  check_dataset_name("createDataset", name);
  try {
    H5::Exception::dontPrint();
    std::string path = groupname + "/" + name;
    const int level = creationLevel(compression_level);
    setCreatedDims(rows, cols);

    // Every argument is checked before the file changes: a refused creation
    // leaves an existing dataset, its names and the groups as they were.
    const bool replacing = exists_HDF5_element(pfile, path);
    if (replacing && !overwriteDataset) {
      raise_storage_error(
          "Dataset already exits, please set overwrite = true to overwrite the existing dataset "
          "(DataSet IException)");
    }

    type = strdatatype;

    H5::DataType datatype;
    bool numeric = true;
    if (type == "int" || type == "logic" || type == "factor") {
      datatype = H5::PredType::NATIVE_INT;
    } else if (type == "numeric" || type == "real" || type == "dataframe") {
      datatype = H5::PredType::NATIVE_DOUBLE;
    } else if (type == "string") {
      datatype = string_record_type();
      numeric = false;
    } else {
      close_file();
      raise_storage_error("Dataset data type not allowed or no matrix defined (createDataset)");
    }

    if (!exists_HDF5_element(pfile, groupname)) create_HDF5_groups(groupname);

    H5::DataSpace dataspace(2, dimDataset, dimDataset);

    H5::DSetCreatPropList plist = chunk_io::zero_fill_creation_list();
    if (level != 0) {
      // The C setters: their refusals (a zero chunk dimension, a level above
      // 9) are ignored; HDF5 then refuses what cannot be created.
      hsize_t chunk[2] = {std::min<hsize_t>(cols, 1024), std::min<hsize_t>(rows, 1024)};
      (void)H5Pset_chunk(plist.getId(), 2, chunk);
      (void)H5Pset_deflate(plist.getId(), static_cast<unsigned>(level));
      (void)H5Pset_shuffle(plist.getId());
    }

    // The names of a replaced dataset of another shape are not the new
    // dataset's: they go with it once the new one stands (names of the same
    // shape stay).
    const bool dropNames = replacing && !same_stored_extent(path);
    std::unique_ptr<detail::ReplacedLink> old;
    if (replacing) old.reset(new detail::ReplacedLink(pfile, groupname, name));

    adoptDataset(pfile->createDataSet(path, datatype, dataspace, plist,
                                      chunk_io::creation_access_list(plist, dimDataset, datatype)));

    if (replacing) {
      const std::string failure = old->discard();
      if (!failure.empty()) raise_storage_error("createDataset: " + failure);
      const std::string namesGroup = groupname + "/." + name + "_dimnames";
      if (dropNames && exists_HDF5_element(pfile, namesGroup)) {
        const std::string kept = remove_link_reported(pfile, namesGroup);
        if (!kept.empty()) raise_storage_error("createDataset: " + kept);
      }
    }

    if (replacing && numeric) {
      try {
        writeZerosByTiles();
      } catch (H5::Exception&) {
        std::string suffix = detail::h5_class_suffix();
        if (suffix.empty()) throw;
        close_dataset_file();
        raise_storage_error("writeDataset" + suffix);
      }
    }
    plist.close();
  } catch (H5::FileIException&) {
    raise_creation_failure("createDataset");
  } catch (H5::GroupIException&) {
    raise_creation_failure("createDataset");
  } catch (H5::DataSetIException&) {
    raise_creation_failure("createDataset");
  }
  addAttribute("internal", Rcpp::CharacterVector::create("0"));
}

inline void hdf5Dataset::writeZerosByTiles() {
  const hsize_t d0 = dimDataset[0], d1 = dimDataset[1];
  if (d0 == 0 || d1 == 0) return;

  // Preferred tile: one chunk for a chunked dataset, the whole extent
  // otherwise; then bounded in elements.
  hsize_t t0 = d0, t1 = d1;
  hid_t dcpl = H5Dget_create_plist(pdataset->getId());
  if (dcpl >= 0) {
    if (H5Pget_layout(dcpl) == H5D_CHUNKED) {
      hsize_t chunk[2] = {0, 0};
      if (H5Pget_chunk(dcpl, 2, chunk) == 2 && chunk[0] > 0 && chunk[1] > 0) {
        t0 = std::min(chunk[0], d0);
        t1 = std::min(chunk[1], d1);
      }
    }
    H5Pclose(dcpl);
  }
  const hsize_t maxel = std::max<hsize_t>(1, detail::zero_fill_max_elements());
  if (t1 > maxel) t1 = maxel;
  if (t0 > maxel / t1) t0 = std::max<hsize_t>(1, maxel / t1);

  std::vector<double> zeros(static_cast<size_t>(t0 * t1), 0.0);
  HDF5LockGuard lock;
  H5::DataSpace filespace = pdataset->getSpace();
  for (hsize_t o0 = 0; o0 < d0; o0 += t0) {
    for (hsize_t o1 = 0; o1 < d1; o1 += t1) {
      hsize_t offset[2] = {o0, o1};
      hsize_t count[2] = {std::min(t0, d0 - o0), std::min(t1, d1 - o1)};
      H5::DataSpace memspace(2, count);
      filespace.selectHyperslab(H5S_SELECT_SET, count, offset);
      pdataset->write(zeros.data(), H5::PredType::NATIVE_DOUBLE, memspace, filespace);
    }
  }
}

inline void hdf5Dataset::createUnlimitedDataset(hsize_t rows, hsize_t cols, std::string strdatatype,
                                                int compression_level) {
  check_dataset_name("createUnlimitedDataset", name);
  try {
    H5::Exception::dontPrint();
    std::string path = groupname + "/" + name;
    const int level = creationLevel(compression_level);

    unlimited = true;
    setCreatedDims(rows, cols);

    hsize_t maxdims[2] = {H5S_UNLIMITED, H5S_UNLIMITED};
    H5::DataSpace dataspace(2, dimDataset, maxdims);

    H5::DSetCreatPropList plist = chunk_io::zero_fill_creation_list();
    hsize_t chunk[2] = {rows, cols};
    if (H5Pset_chunk(plist.getId(), 2, chunk) < 0) {
      raise_storage_error("createUnlimitedDataset (setting chunk IException)");
    }
    if (level != 0) {
      (void)H5Pset_deflate(plist.getId(), static_cast<unsigned>(level));
      (void)H5Pset_shuffle(plist.getId());
    }

    if (!exists_HDF5_element(pfile, groupname)) create_HDF5_groups(groupname);

    std::unique_ptr<detail::ReplacedLink> old;
    if (exists_HDF5_element(pfile, path)) {
      if (!overwriteDataset) {
        plist.close();
        close_file();
        raise_storage_error(
            "Dataset exits, please set overwrite = true to overwrite the existing dataset "
            "(createUnlimitedDataset)");
      }
      // The old dataset stays, set aside, until the new one stands.
      old.reset(new detail::ReplacedLink(pfile, groupname, name));
    }

    H5::DataType datatype =
        (strdatatype == "int") ? H5::PredType::NATIVE_INT : H5::PredType::NATIVE_DOUBLE;
    adoptDataset(pfile->createDataSet(path, datatype, dataspace, plist,
                                      chunk_io::creation_access_list(plist, dimDataset, datatype)));
    if (old) {
      const std::string failure = old->discard();
      if (!failure.empty()) raise_storage_error("createUnlimitedDataset: " + failure);
    }
    plist.close();
  } catch (H5::FileIException&) {
    raise_creation_failure("createUnlimitedDataset");
  } catch (H5::GroupIException&) {
    raise_creation_failure("createUnlimitedDataset");
  } catch (H5::DataSetIException&) {
    raise_creation_failure("createUnlimitedDataset");
  }
  addAttribute("internal", Rcpp::CharacterVector::create("0"));
}

inline void hdf5Dataset::extendUnlimitedDataset(hsize_t rows, hsize_t cols) {
  if (!unlimited) raise_storage_error(" Dataset is not an unlimited dataset, fixed datasets can't be extended");
  // A refused extendible creation sets the flag and leaves no handle.
  if (pdataset == nullptr) raise_storage_error("extendUnlimitedDataset: the dataset is not open");
  std::string failure;
  {
    HDF5LockGuard lock;
    try {
      H5::Exception::dontPrint();
      dimDataset[0] = dimDataset[0] + cols;
      dimDataset[1] = dimDataset[1] + rows;
      pdataset->extend(dimDataset);
    } catch (H5::FileIException&) {
      failure = "extendUnlimitedDataset (File IException)";
    } catch (H5::DataSetIException&) {
      failure = "extendUnlimitedDataset (DataSet IException)";
    }
  }
  if (!failure.empty()) {
    close_dataset_file();
    raise_storage_error(failure);
  }
}

inline void hdf5Dataset::close_dataset_file() {
  if (pdataset != nullptr) {
    try {
      pdataset->close();
    } catch (...) {
      pdataset = nullptr;  // never closed again (see releaseDataset)
    }
  }
  if (pfile != nullptr && !closeFailed) {
    try {
      pfile->close();
    } catch (...) {
      closeFailed = true;
    }
  }
}

inline void hdf5Dataset::addAttribute(std::string strAttributeName, Rcpp::RObject attr_data) {
  try {
    H5::Exception::dontPrint();
    hsize_t dims[1] = {1};
    H5::DataSpace attr_dataspace(1, dims);
    if (Rf_isString(attr_data)) {
      std::string value = Rcpp::as<std::string>(attr_data);
      H5::StrType strtype(H5::PredType::C_S1, value.size());
      H5::Attribute attr = pdataset->createAttribute(strAttributeName, strtype, attr_dataspace);
      attr.write(strtype, value.data());
      attr.close();
    } else if (Rf_isInteger(attr_data) && !Rf_isFactor(attr_data)) {
      int value = Rcpp::as<int>(attr_data);
      H5::Attribute attr = pdataset->createAttribute(strAttributeName, H5::PredType::NATIVE_INT, attr_dataspace);
      attr.write(H5::PredType::NATIVE_INT, &value);
      attr.close();
    } else if (Rf_isNumeric(attr_data) || Rf_isLogical(attr_data)) {
      double value = Rcpp::as<double>(attr_data);
      H5::Attribute attr =
          pdataset->createAttribute(strAttributeName, H5::PredType::NATIVE_DOUBLE, attr_dataspace);
      attr.write(H5::PredType::NATIVE_DOUBLE, &value);
      attr.close();
    }
  } catch (H5::DataSpaceIException&) {
    raise_storage_error("addAttribute (DataSpace IException)");
  } catch (H5::AttributeIException&) {
    raise_storage_error("addAttribute (Attribute IException)");
  } catch (H5::DataSetIException&) {
    raise_storage_error("addAttribute (DataSet IException)");
  } catch (H5::FileIException&) {
    raise_storage_error("addAttribute (File IException)");
  }
}

// ---------------------------------------------------------------------------
// Reads and writes of matrix data
// ---------------------------------------------------------------------------

namespace detail {

inline H5::DataType memory_type(int which) {
  if (which == 1) return H5::PredType::NATIVE_INT;
  if (which == 2) return string_record_type();
  return H5::PredType::NATIVE_DOUBLE;
}

// Whole-write refusals (shape and size of the source).
constexpr const char* WHOLE_DIFFERS =
    "Data you are trying to write (a complete dataset) differs from existing hdf5 dataset size";
constexpr const char* WHOLE_BIGGER = "Data you are trying to write is bigger than existing hdf5 dataset size";
constexpr const char* WHOLE_SMALLER = "Data you are trying to write is smaller than existing hdf5 dataset size";

inline std::string block_refused(const char* op) {
  return std::string("It is not possible to write block in current position (") + op + ")";
}
inline std::string block_short(const char* op) {
  return std::string("Data you are trying to write has fewer values than the block (") + op + ")";
}

// R numeric values as doubles (an integer NA becomes NA_real_).
inline std::vector<double> as_double_values(SEXP x) {
  R_xlen_t n = Rf_xlength(x);
  std::vector<double> out(static_cast<size_t>(n));
  if (TYPEOF(x) == REALSXP) {
    const double* p = REAL(x);
    std::copy(p, p + n, out.begin());
  } else {
    const int* p = INTEGER(x);
    for (R_xlen_t i = 0; i < n; ++i) out[i] = (p[i] == NA_INTEGER) ? NA_REAL : static_cast<double>(p[i]);
  }
  return out;
}

// An R numeric matrix's values as doubles in row-major order (its transpose's buffer).
inline std::vector<double> row_major_values(SEXP x) {
  std::vector<double> values = as_double_values(x);
  Eigen::Map<Eigen::MatrixXd> m(values.data(), Rf_nrows(x), Rf_ncols(x));
  Eigen::MatrixXd t = m.transpose();
  std::copy(t.data(), t.data() + t.size(), values.begin());
  return values;
}

// Dataset-order count of a numeric R-object block write and how many values
// the source holds.
struct NumericBlock {
  hsize_t count[2];
  hsize_t held;
};

// A matrix takes the given count (swapped when `swap`), a vector {1, count[0]}.
inline NumericBlock numeric_block(SEXP x, const std::vector<hsize_t>& vCount, bool swap) {
  NumericBlock nb;
  if (Rf_isMatrix(x)) {
    nb.count[0] = swap ? vCount[1] : vCount[0];
    nb.count[1] = swap ? vCount[0] : vCount[1];
    nb.held = static_cast<hsize_t>(Rf_nrows(x)) * static_cast<hsize_t>(Rf_ncols(x));
  } else {
    nb.count[0] = 1;
    nb.count[1] = vCount[0];
    nb.held = static_cast<hsize_t>(Rf_xlength(x));
  }
  return nb;
}

}  // namespace detail

inline std::string hdf5Dataset::transfer_whole(const void* buf, MemType mt) {
  if (mt != MemType::StringRecord) {
    const hsize_t origin[2] = {0, 0};
    const chunk_io::Outcome done = chunk_io::write_block(
        pdataset->getId(), mt == MemType::Int ? H5T_NATIVE_INT : H5T_NATIVE_DOUBLE, origin, nullptr, buf);
    if (done == chunk_io::Outcome::Done) return written_suffix();
    if (done == chunk_io::Outcome::Failed) return " (DataSet IException)";
  }
  HDF5LockGuard lock;
  try {
    H5::Exception::dontPrint();
    H5::DataType memtype = detail::memory_type(static_cast<int>(mt));
    pdataset->write(buf, memtype);
  } catch (H5::Exception&) {
    std::string suffix = detail::h5_class_suffix();
    if (suffix.empty()) throw;
    return suffix;
  }
  return written_suffix();
}

inline std::string hdf5Dataset::transfer_block(const void* buf, MemType mt, const hsize_t offset[2],
                                               const hsize_t count[2], const hsize_t stride[2],
                                               const hsize_t block[2]) {
  if (mt != MemType::StringRecord && stride[0] == 1 && stride[1] == 1 && block[0] == 1 && block[1] == 1) {
    const chunk_io::Outcome done = chunk_io::write_block(
        pdataset->getId(), mt == MemType::Int ? H5T_NATIVE_INT : H5T_NATIVE_DOUBLE, offset, count, buf);
    if (done == chunk_io::Outcome::Done) return written_suffix();
    if (done == chunk_io::Outcome::Failed) return " (DataSet IException)";
  }
  HDF5LockGuard lock;
  try {
    H5::Exception::dontPrint();
    H5::DataSpace memspace(2, count);
    H5::DataSpace filespace = pdataset->getSpace();
    filespace.selectHyperslab(H5S_SELECT_SET, count, offset, stride, block);
    H5::DataType memtype = detail::memory_type(static_cast<int>(mt));
    pdataset->write(buf, memtype, memspace, filespace);
  } catch (H5::Exception&) {
    std::string suffix = detail::h5_class_suffix();
    if (suffix.empty()) throw;
    return suffix;
  }
  return written_suffix();
}

inline void hdf5Dataset::readDatasetBlock(std::vector<hsize_t> ivoffset, std::vector<hsize_t> ivcount,
                                          std::vector<hsize_t> ivstride, std::vector<hsize_t> ivblock,
                                          double* rdatablock) {
  if (pdataset == nullptr) raise_storage_error("readDatasetBlock: the dataset is not open");
  const hsize_t offset[2] = {ivoffset[0], ivoffset[1]};
  const hsize_t count[2] = {ivcount[0], ivcount[1]};
  const hsize_t stride[2] = {ivstride[0], ivstride[1]};
  const hsize_t block[2] = {ivblock[0], ivblock[1]};

  bool wrongType = false;
  std::string failure;
  chunk_io::Outcome direct = chunk_io::Outcome::NotApplicable;
  if (stride[0] == 1 && stride[1] == 1 && block[0] == 1 && block[1] == 1) {
    direct = chunk_io::read_block(pdataset->getId(), H5T_NATIVE_DOUBLE, offset, count, rdatablock);
  }
  if (direct == chunk_io::Outcome::Failed) failure = "readDatasetBlock (DataSet IException)";
  if (direct == chunk_io::Outcome::NotApplicable) {
    HDF5LockGuard lock;
    try {
      // Error printing is per thread: switch it off here too, for workers.
      H5::Exception::dontPrint();
      H5::DataSpace memspace(2, count);
      H5::DataSpace filespace = pdataset->getSpace();
      const int rank = filespace.getSimpleExtentNdims();
      H5T_class_t cls = pdataset->getTypeClass();
      if (cls != H5T_INTEGER && cls != H5T_FLOAT) {
        wrongType = true;
      } else if (rank < 1 || rank > 2) {
        // The selection below takes as many entries as the rank.
        failure = "readDatasetBlock: the dataset has " + std::to_string(rank) + " dimensions; a matrix dataset has two";
      } else {
        filespace.selectHyperslab(H5S_SELECT_SET, count, offset, stride, block);
        pdataset->read(rdatablock, H5::PredType::NATIVE_DOUBLE, memspace, filespace);
      }
    } catch (H5::Exception&) {
      std::string suffix = detail::h5_class_suffix();
      failure = suffix.empty() ? "readDatasetBlock (unknown reason)" : "readDatasetBlock" + suffix;
    } catch (std::exception& e) {
      failure = std::string("readDatasetBlock: ") + e.what();
    } catch (...) {
      failure = "readDatasetBlock (unknown reason)";
    }
  }
  if (wrongType) {
    raise_storage_error("readDatasetBlock (Data type not allowed, maybe are trying to read string matrix?)");
  }
  if (!failure.empty()) {
    close_after_failure();
    raise_storage_error(failure);
  }
}

inline void hdf5Dataset::writeDataset(Rcpp::RObject DatasetValues) {
  if (pdataset == nullptr) raise_storage_error("writeDataset: the dataset is not open");
  SEXP x = DatasetValues;
  const int kind = TYPEOF(x);
  const hsize_t total = dimDataset[0] * dimDataset[1];
  std::string suffix;

  if ((kind == REALSXP || kind == INTSXP) && Rf_isMatrix(x)) {
    const hsize_t rows = static_cast<hsize_t>(Rf_nrows(x));
    const hsize_t cols = static_cast<hsize_t>(Rf_ncols(x));
    if (!(rows == dimDataset[1] && cols == dimDataset[0])) {
      if (rows != 1 && cols != 1) raise_storage_error(detail::WHOLE_DIFFERS);
      if (rows * cols > total) raise_storage_error(detail::WHOLE_BIGGER);
      if (rows * cols < total) raise_storage_error(detail::WHOLE_SMALLER);
    }
    if (kind == REALSXP) {
      const double* values = REAL(x);
      suffix = transfer_whole(values, MemType::Double);
    } else {
      std::vector<double> values = detail::as_double_values(x);
      suffix = transfer_whole(values.data(), MemType::Double);
    }
  } else if (kind == REALSXP || kind == INTSXP) {
    if (static_cast<hsize_t>(Rf_xlength(x)) < total) raise_storage_error(detail::WHOLE_SMALLER);
    if (kind == REALSXP) {
      const double* values = REAL(x);
      suffix = transfer_whole(values, MemType::Double);
    } else {
      const int* values = INTEGER(x);
      suffix = transfer_whole(values, MemType::Int);
    }
  } else if (kind == STRSXP) {
    std::vector<StringRecord> records = convert_DataFrame_to_RangeList(DatasetValues, true);
    if (static_cast<hsize_t>(records.size()) < total) raise_storage_error(detail::WHOLE_SMALLER);
    suffix = transfer_whole(records.data(), MemType::StringRecord);
  } else {
    raise_storage_error("Matrix data type not allowed (writeDataset)");
  }

  if (!suffix.empty()) {
    close_after_failure();
    raise_storage_error("writeDataset" + suffix);
  }
}

inline void hdf5Dataset::writeDatasetBlock(Rcpp::RObject DatasetValues, std::vector<hsize_t> vOffset,
                                           std::vector<hsize_t> vCount, std::vector<hsize_t> vStride,
                                           std::vector<hsize_t> vBlock, bool bTranspose) {
  static const char* op = "writeDatasetBlock";
  if (pdataset == nullptr) raise_storage_error(std::string(op) + ": the dataset is not open");
  SEXP x = DatasetValues;
  const int kind = TYPEOF(x);
  const hsize_t offset[2] = {vOffset[0], vOffset[1]};
  const hsize_t stride[2] = {vStride[0], vStride[1]};
  const hsize_t block[2] = {vBlock[0], vBlock[1]};
  std::string suffix;

  if (kind == REALSXP || kind == INTSXP) {
    const detail::NumericBlock nb = detail::numeric_block(x, vCount, bTranspose);
    const hsize_t* c = nb.count;
    if (!detail::block_fits(offset, c, dimDataset)) raise_storage_error(detail::block_refused(op));
    if (nb.held < c[0] * c[1]) raise_storage_error(detail::block_short(op));
    // A transposed matrix is written in its row-major order.
    const std::vector<double> values =
        (bTranspose && Rf_isMatrix(x)) ? detail::row_major_values(x) : detail::as_double_values(x);
    suffix = transfer_block(values.data(), MemType::Double, offset, c, stride, block);
  } else if (kind == STRSXP) {
    hsize_t c[2];
    if (Rf_isMatrix(x)) {
      // The strings travel in R's column-major order, so the block takes the
      // matrix's own shape in dataset order: {columns, rows}.
      c[0] = static_cast<hsize_t>(Rf_ncols(x));
      c[1] = static_cast<hsize_t>(Rf_nrows(x));
    } else {
      c[0] = 1;
      c[1] = static_cast<hsize_t>(Rf_xlength(x));
    }
    if (!detail::block_fits(offset, c, dimDataset)) raise_storage_error(detail::block_refused(op));
    std::vector<StringRecord> records = convert_DataFrame_to_RangeList(DatasetValues, false);
    if (static_cast<hsize_t>(records.size()) < c[0] * c[1]) raise_storage_error(detail::block_short(op));
    suffix = transfer_block(records.data(), MemType::StringRecord, offset, c, stride, block);
  } else {
    raise_storage_error("Matrix data type not allowed (writeDatasetBlock)");
  }

  if (!suffix.empty()) {
    close_after_failure();
    raise_storage_error(std::string(op) + suffix);
  }
}

inline void hdf5Dataset::writeDatasetBlock(std::vector<double> DatasetValues, std::vector<hsize_t> vOffset,
                                           std::vector<hsize_t> vCount, std::vector<hsize_t> vStride,
                                           std::vector<hsize_t> vBlock) {
  if (pdataset == nullptr) raise_storage_error("writeDatasetBlock std::vector: the dataset is not open");
  const hsize_t offset[2] = {vOffset[0], vOffset[1]};
  const hsize_t c[2] = {vCount[0], vCount[1]};
  const hsize_t stride[2] = {vStride[0], vStride[1]};
  const hsize_t block[2] = {vBlock[0], vBlock[1]};
  if (!detail::block_fits(offset, c, dimDataset) ||
      static_cast<hsize_t>(DatasetValues.size()) > dimDatasetinFile[0] * dimDatasetinFile[1]) {
    raise_storage_error(detail::block_refused("writeDatasetBlock"));
  }
  if (static_cast<hsize_t>(DatasetValues.size()) < c[0] * c[1]) {
    raise_storage_error(detail::block_short("writeDatasetBlock"));
  }
  std::string suffix = transfer_block(DatasetValues.data(), MemType::Double, offset, c, stride, block);
  if (!suffix.empty()) {
    close_after_failure();
    raise_storage_error("writeDatasetBlock std::vector" + suffix);
  }
}

inline void hdf5Dataset::writeRowMajorDatasetBlock(Eigen::Map<RowMajorMatrixXd> DatasetValues,
                                                   std::vector<hsize_t> vOffset, std::vector<hsize_t> vCount,
                                                   std::vector<hsize_t> vStride, std::vector<hsize_t> vBlock) {
  if (pdataset == nullptr) raise_storage_error("writeRowMajorDatasetBlock: the dataset is not open");
  const hsize_t offset[2] = {vOffset[0], vOffset[1]};
  const hsize_t c[2] = {vCount[0], vCount[1]};
  const hsize_t stride[2] = {vStride[0], vStride[1]};
  const hsize_t block[2] = {vBlock[0], vBlock[1]};
  if (!detail::block_fits(offset, c, dimDataset)) {
    close_after_failure();
    raise_storage_error(detail::block_refused("writeRowMajorDatasetBlock"));
  }
  if (static_cast<hsize_t>(DatasetValues.size()) < c[0] * c[1]) {
    raise_storage_error(detail::block_short("writeRowMajorDatasetBlock"));
  }
  std::string suffix = transfer_block(DatasetValues.data(), MemType::Double, offset, c, stride, block);
  if (!suffix.empty()) {
    close_after_failure();
    raise_storage_error("writeRowMajorDatasetBlock" + suffix);
  }
}

// The matrix's rows run along dataset dimension 0 (as in the row-major
// write): element (i, j) lands at {offset[0] + i, offset[1] + j}.
inline void hdf5Dataset::writeColMajorDatasetBlock(Eigen::MatrixXd DatasetValues, std::vector<hsize_t> vOffset,
                                                   std::vector<hsize_t> vStride, std::vector<hsize_t> vBlock) {
  if (pdataset == nullptr) raise_storage_error("writeColMajorDatasetBlock: the dataset is not open");
  const hsize_t offset[2] = {vOffset[0], vOffset[1]};
  const hsize_t c[2] = {static_cast<hsize_t>(DatasetValues.rows()), static_cast<hsize_t>(DatasetValues.cols())};
  const hsize_t stride[2] = {vStride[0], vStride[1]};
  const hsize_t block[2] = {vBlock[0], vBlock[1]};
  if (!detail::block_fits(offset, c, dimDataset)) {
    raise_storage_error(detail::block_refused("writeColMajorDatasetBlock"));
  }
  RowMajorMatrixXd rowMajor = DatasetValues;
  std::string suffix = transfer_block(rowMajor.data(), MemType::Double, offset, c, stride, block);
  if (!suffix.empty()) {
    close_after_failure();
    raise_storage_error("writeColMajorDatasetBlock" + suffix);
  }
}

}  // namespace Corvane

#include "hdf5_names.hpp"
#include "hdf5_subset.hpp"

#endif
