// Corvane::hdf5Dataset: one two-dimensional matrix dataset of a group. This
// header declares the class; its operations are defined by concern in
// hdf5_dataset_lifecycle.hpp (opening, creation, extension, closing),
// hdf5_dataset_attributes.hpp, hdf5_dataset_marshal.hpp (R values to
// buffers), hdf5_dataset_io.hpp (block reads and writes),
// hdf5_dataset_names.hpp (string datasets and names) and hdf5_subset.hpp
// (subset, move, copy). Include hdf5_dataset.hpp for the whole class.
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
// createFixed() and createExtendible() are the creation bodies shared with
// the internal class, which passes its own detail::CreationRules;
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
#ifndef CORVANE_STORAGE_HDF5_DATASET_CLASS_HPP
#define CORVANE_STORAGE_HDF5_DATASET_CLASS_HPP

#include <H5Cpp.h>

#include <exception>
#include <string>
#include <vector>

#include <RcppEigen.h>

#include "../common/error.hpp"
#include "../common/openmp.hpp"
#include "call_changes.hpp"
#include "hdf5_chunk_strips.hpp"
#include "hdf5_driver.hpp"
#include "hdf5_file.hpp"
#include "hdf5_group.hpp"
#include "string_record.hpp"

namespace Corvane {

class hdf5Dims;

namespace detail {

// What differs between the creations of the plain and the internal class
// (defined in hdf5_dataset_lifecycle.hpp).
struct CreationRules;

// Whether the caller runs inside an OpenMP parallel region.
inline bool in_parallel_region() { return omp_in_parallel() != 0; }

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

// True when a block of count c at offset o fits inside an extent of d
// (a block that ends exactly at the edge fits).
inline bool block_fits(const hsize_t o[2], const hsize_t c[2], const hsize_t d[2]) {
  return c[0] <= d[0] && o[0] <= d[0] - c[0] && c[1] <= d[1] && o[1] <= d[1] - c[1];
}

// Whether the dataset at `path` of the file is stored with the extent
// {first, second} (a link that is no dataset, or any failure, counts as "no").
inline bool stored_extent_is(H5::H5File* file, const std::string& path, hsize_t first, hsize_t second) {
  try {
    H5::DataSet old = file->openDataSet(path);
    H5::DataSpace space = old.getSpace();
    if (space.getSimpleExtentNdims() != 2) return false;
    hsize_t d[2] = {0, 0};
    space.getSimpleExtentDims(d);
    return d[0] == first && d[1] == second;
  } catch (H5::Exception&) {
    return false;
  }
}

}  // namespace detail

typedef Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> RowMajorMatrixXd;

class hdf5Dataset : public hdf5Group {
  friend class hdf5Dims;

 public:
  // File name, group path, dataset name: opens the file read-write itself.
  hdf5Dataset(std::string filename, std::string group, std::string datasetname, bool overwriteExisting)
      : hdf5Group(filename, group) {
    init(datasetname, overwriteExisting);
  }

  // File name and dataset path (split at its last separator into group and
  // name): opens the file read-write itself.
  hdf5Dataset(std::string filename, std::string datasetpath, bool overwriteExisting)
      : hdf5Group(filename, SplitElementName(datasetpath).path) {
    init(SplitElementName(datasetpath).element, overwriteExisting);
  }

  // On a file object: shares its handle and creates the group's levels.
  hdf5Dataset(hdf5File* file, std::string group, std::string datasetname, bool overwriteExisting)
      : hdf5Group(file, group) {
    init(datasetname, overwriteExisting);
  }

  // On a bare handle: shares it.
  hdf5Dataset(H5::H5File* file, std::string group, std::string datasetname, bool overwriteExisting)
      : hdf5Group(file, group) {
    init(datasetname, overwriteExisting);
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
  virtual void moveDataset(std::string newPath, bool overwriteExisting);
  virtual void copyToFile(std::string file, std::string group, std::string name, hsize_t blockRows,
                          bool overwriteExisting);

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

  // String packing (hdf5_dataset_marshal.hpp), string datasets and names
  // (hdf5_dataset_names.hpp).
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
  // Writes zeros over the whole extent of the open dataset, one chunk-sized
  // tile at a time (at most zero_fill_max_elements() elements per transfer),
  // so the memory used does not grow with the dataset: through the chunk
  // writer where it applies, else under the HDF5 lock. HDF5 exceptions (a
  // failed chunk write as a DataSetIException) pass to the caller, which
  // reports them with its own texts.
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

  // "<group>/<name>" without leading or doubled "/": the dataset's path as
  // failure texts show it.
  std::string shown_path() const;

  // "dataset '<group>/<name>' of file '<file>'": the dataset as the texts of
  // failed transfers name it (takes the HDF5 lock to ask for the file name).
  std::string failure_place() const;

  // The text of a write that failed with `text` ("writeDataset (DataSet
  // IException)"): the dataset, the file and the system cause follow it.
  // Build it before the file is closed.
  std::string write_failure_text(const std::string& text) const {
    return with_system_cause(text + ": " + failure_place() + " could not be written");
  }

  // Closes the dataset and its file after a failed transfer, unless the call
  // runs inside a parallel region (the calling thread then closes after it).
  void close_after_failure() {
    if (!detail::in_parallel_region()) close_dataset_file();
  }

 public:
  // After a parallel region in which a transfer of this dataset failed
  // (ParallelFailure): the decoded chunks the store holds are dropped
  // unwritten (the call fails), then the dataset and its file are closed.
  void close_after_region_failure() {
    chunk_io::drop_all_tables(true);
    close_dataset_file();
  }

 protected:

  // The creation bodies of this class and of the internal one: a dataset of
  // the extent that `rules` makes of (a, b), fixed or extendible, with the
  // texts, level rule and failure kind of `rules` (hdf5_dataset_lifecycle.hpp).
  void createFixed(const detail::CreationRules& rules, hsize_t a, hsize_t b, const std::string& strdatatype,
                   int compression_level);
  void createExtendible(const detail::CreationRules& rules, hsize_t a, hsize_t b, const std::string& strdatatype,
                        int compression_level);
  // Closes the file when `rules` say so, then fails with `text`.
  [[noreturn]] void refuseCreation(const detail::CreationRules& rules, const std::string& text);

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
  // The writing of a dataset the call created, from its creation or first
  // write until this object is destroyed (call_changes.hpp): destroyed by an
  // exception's unwinding, the dataset counts as unfinished. Begun under the
  // HDF5 lock by the writes, which may run on several threads.
  WriteMark writing_;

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

 public:
  // Whether the dataset at `path` has the stored extent of this object (a
  // link that is no dataset, or any failure, counts as "no").
  bool same_stored_extent(const std::string& path) const {
    return detail::stored_extent_is(pfile, path, dimDataset[0], dimDataset[1]);
  }

 private:
  void init(const std::string& datasetname, bool overwriteExisting) {
    pdataset = nullptr;
    dimDataset[0] = dimDataset[1] = 0;
    dimDatasetinFile[0] = dimDatasetinFile[1] = 0;
    name = datasetname;
    overwriteDataset = overwriteExisting;
    unlimited = false;
    internal = false;
    compressionLevel = -1;
  }
};

}  // namespace Corvane

#endif
