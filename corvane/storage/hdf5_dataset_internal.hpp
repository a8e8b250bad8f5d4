// Corvane::hdf5DatasetInternal: the dataset class for intermediate and
// temporary matrices (work datasets of the block algorithms, temporaries of the
// out-of-core inverse).
//
// It is an hdf5Dataset with four differences in its own operations:
//  1. What it creates carries the attribute "internal" = "1".
//  2. Sizes given to creation and extension are in the dataset's own HDF5
//     order: createDataset(m, n, ...) makes the extent {m, n} (the base class
//     makes {n, m} for a matrix of m rows and n columns). After a creation or
//     extension both dimension pairs hold {m, n}; after opening they are the
//     base's.
//  3. Its creation, extension and writes report failures by throwing
//     std::runtime_error with their fixed texts. Building it makes no R call.
//     Only the block write of a vector of doubles may run on OpenMP worker
//     threads: the calling loop catches, records (ParallelFailure) and raises
//     after the region. Inside a region a failed write closes nothing (other
//     threads may be inside HDF5); the calling thread closes after the region.
//     The whole write and the R-object block write call R (they protect R
//     objects, transpose R string matrices, may raise R warnings while packing
//     strings), so they run on R's thread only, outside parallel regions.
//  4. A negative level means the object's own level, with no fallback to 6;
//     only a level above 0 gives chunks and filters.
// Everything else (opening, block reads, row- and column-major block writes,
// subset, move, copy, removal, names, attributes) is the base's.
//
// An object that holds no dataset handle (never opened or created, or left
// without one by an extendible creation that met an existing dataset) refuses
// extension and writes with "<operation>: the dataset is not open".
//
// Orientation of the R-object block write: a plain write stores element (i, j)
// of an m x n matrix at {offset[0] + i, offset[1] + j} (rows along the first
// HDF5 dimension), a transposed one at {offset[0] + j, offset[1] + i}. This is
// the other way round from the base class.
#ifndef CORVANE_STORAGE_HDF5_DATASET_INTERNAL_HPP
#define CORVANE_STORAGE_HDF5_DATASET_INTERNAL_HPP

#include <H5Cpp.h>
#include <Rcpp.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "hdf5_dataset.hpp"
#include "hdf5_lock.hpp"
#include "hdf5_pipeline.hpp"

namespace Corvane {

namespace detail {

// Texts of the internal writes' refusals of a source that holds fewer values
// than the transfer needs (the transfer would read past the end of it).
constexpr const char* INTERNAL_WHOLE_DIFFERS =
    "Data you are trying to write (a complete dataset - Internal) differs from existing hdf5 dataset size";
constexpr const char* INTERNAL_WHOLE_SHORT =
    "Data you are trying to write (a complete dataset - Internal) is smaller than existing hdf5 dataset size";
inline std::string internal_block_short(const char* op) {
  return std::string("\nData you are trying to write has fewer values than the block (") + op + ")";
}
inline std::string internal_block_refused(const char* op) {
  return std::string("\nIt is not possible to write block in current position (") + op + ")";
}

// The creations of hdf5DatasetInternal (see detail::CreationRules).
inline const CreationRules& internal_creation() {
  static const CreationRules rules = {
      true,   // extent {m, n} as given
      false,  // a negative level is the object's, with no default of 6
      false,  // failures thrown as std::runtime_error
      false,  // the file stays open after a failure
      false,  // "dataframe" refused
      false,  // names of a replaced dataset stay
      false,  // the extendible creation settles once the dataset stands
      "1",
      "Dataset exits, please set overwrite = true to overwrite the existing dataset (DataSet IException)",
      nullptr,
      "writeDataset_Internal",
      {"createDataset_int (File IException)", "createDataset_int (Group IException)",
       "createDataset_int (DataSet IException)"},
      {"createUnlimitedDataset_internal (File IException)", "createUnlimitedDataset_internal (Group IException)",
       "createUnlimitedDataset_internal (Dataset IException)"}};
  return rules;
}

}  // namespace detail

class hdf5DatasetInternal : public hdf5Dataset {
 public:
  // File name and full dataset path (split at its last separator into group
  // and name); the object opens the file read-write itself.
  hdf5DatasetInternal(std::string filename, std::string datasetpath, bool overwriteExisting)
      : hdf5Dataset(filename, datasetpath, overwriteExisting) {
    internal = true;
  }

  hdf5DatasetInternal(const hdf5DatasetInternal&) = delete;
  hdf5DatasetInternal& operator=(const hdf5DatasetInternal&) = delete;

  // The form on a template dataset stays the base's; it calls the sized form
  // below through the virtual table.
  using hdf5Dataset::createDataset;

  // Fixed-size dataset of extent {m, n}.
  void createDataset(hsize_t m, hsize_t n, std::string strdatatype, int compression_level) override;

  // Extendible dataset of extent {m, n}, maximum {unlimited, unlimited},
  // chunks {m, n}.
  void createUnlimitedDataset(hsize_t m, hsize_t n, std::string strdatatype, int compression_level) override;

  // Grows the extent by {a, b}, both dimension pairs included.
  void extendUnlimitedDataset(hsize_t a, hsize_t b) override;

  // Whole write of an R numeric matrix or vector, or of strings.
  void writeDataset(Rcpp::RObject DatasetValues) override;

  // Block write of an R matrix or vector (orientation: see top of file).
  void writeDatasetBlock(Rcpp::RObject DatasetValues, std::vector<hsize_t> vOffset, std::vector<hsize_t> vCount,
                         std::vector<hsize_t> vStride, std::vector<hsize_t> vBlock, bool bTranspose) override;

  // Block write of count[0] x count[1] doubles in dataset row-major order.
  // The write called by the block loops, also on worker threads.
  void writeDatasetBlock(std::vector<double> DatasetValues, std::vector<hsize_t> vOffset,
                         std::vector<hsize_t> vCount, std::vector<hsize_t> vStride,
                         std::vector<hsize_t> vBlock) override;

  ~hdf5DatasetInternal() override {}

  // Closes the dataset handle, then the file handle (as the base's).
  void close_dataset_file() { hdf5Dataset::close_dataset_file(); }

  // The string packing of the names layer (as the base's).
  std::vector<StringRecord> convert_DataFrame_to_RangeList(Rcpp::RObject DatasetValues, bool bFullDataset) {
    return hdf5Dataset::convert_DataFrame_to_RangeList(DatasetValues, bFullDataset);
  }
};

// ---------------------------------------------------------------------------
// Creation and extension
// ---------------------------------------------------------------------------

// Fixed: no default level of 6, and only a level above 0 gives chunks
// {min(m, 1024), min(n, 1024)} and filters; "dataframe" is refused and a
// failure leaves the file open. A replaced dataset reads as zeros, written
// tile by tile (a temporary of the out-of-core inverse may not fit in memory).
inline void hdf5DatasetInternal::createDataset(hsize_t m, hsize_t n, std::string strdatatype,
                                               int compression_level) {
  createFixed(detail::internal_creation(), m, n, strdatatype, compression_level);
}

// Extendible: chunks of the whole initial extent, in the extent's order,
// uncapped. An existing dataset without overwrite gives a console note, and
// nothing is created.
inline void hdf5DatasetInternal::createUnlimitedDataset(hsize_t m, hsize_t n, std::string strdatatype,
                                                        int compression_level) {
  createExtendible(detail::internal_creation(), m, n, strdatatype, compression_level);
}

inline void hdf5DatasetInternal::extendUnlimitedDataset(hsize_t a, hsize_t b) {
  if (!unlimited) throw std::runtime_error("Dataset is not an unlimited dataset, fixed datasets can't be extended");
  if (pdataset == nullptr) throw std::runtime_error("extendUnlimitedDataset: the dataset is not open");
  // What the store holds of the dataset is written before its extent changes.
  pipeline::Door door(pdataset->getId());
  if (!door.open()) {
    throw std::runtime_error("extend_HDF5_matrix_subset_ptr (DataSet IException): the chunks held for the dataset "
                             "could not be written");
  }
  std::string failure;
  {
    HDF5LockGuard lock;
    try {
      H5::Exception::dontPrint();
      dimDataset[0] += a;
      dimDataset[1] += b;
      dimDatasetinFile[0] += a;
      dimDatasetinFile[1] += b;
      door.extend(*pdataset, dimDataset);
    } catch (H5::FileIException&) {
      failure = "extend_HDF5_matrix_subset_ptr (File IException)";
    } catch (H5::DataSetIException&) {
      failure = "extend_HDF5_matrix_subset_ptr (DataSet IException)";
    }
  }
  if (!failure.empty()) throw std::runtime_error(failure);
}

// ---------------------------------------------------------------------------
// Writes
// ---------------------------------------------------------------------------

// The matrix's rows are compared with the first stored dimension and its
// columns with the second. Another shape whose rows and columns both differ
// from 1 is not written (a console note). A matrix of one row or one column
// fills the dataset in its element order from its first values; one holding
// fewer values than the dataset is refused, as is a shorter vector.
inline void hdf5DatasetInternal::writeDataset(Rcpp::RObject DatasetValues) {
  if (pdataset == nullptr) throw std::runtime_error("writeDataset: the dataset is not open");
  SEXP x = DatasetValues;
  const int kind = TYPEOF(x);
  const hsize_t total = dimDataset[0] * dimDataset[1];
  std::string suffix;

  if ((kind == REALSXP || kind == INTSXP) && Rf_isMatrix(x)) {
    const hsize_t rows = static_cast<hsize_t>(Rf_nrows(x));
    const hsize_t cols = static_cast<hsize_t>(Rf_ncols(x));
    if (!(rows == dimDataset[0] && cols == dimDataset[1])) {
      // A matrix of another shape is refused: writing nothing and going on
      // would leave the caller computing with a dataset it never filled.
      if (rows != 1 && cols != 1) throw std::runtime_error(detail::INTERNAL_WHOLE_DIFFERS);
      if (rows * cols < total) throw std::runtime_error(detail::INTERNAL_WHOLE_SHORT);
    }
    if (kind == REALSXP) {
      suffix = transfer_whole(REAL(x), MemType::Double);
    } else {
      std::vector<double> values = detail::as_double_values(x);
      suffix = transfer_whole(values.data(), MemType::Double);
    }
  } else if (kind == REALSXP || kind == INTSXP) {
    if (static_cast<hsize_t>(Rf_xlength(x)) < total) throw std::runtime_error(detail::INTERNAL_WHOLE_SHORT);
    if (kind == REALSXP) {
      suffix = transfer_whole(REAL(x), MemType::Double);
    } else {
      suffix = transfer_whole(INTEGER(x), MemType::Int);
    }
  } else if (kind == STRSXP) {
    // Full packing always yields one record per element of the dataset.
    std::vector<StringRecord> records = convert_DataFrame_to_RangeList(DatasetValues, true);
    suffix = transfer_whole(records.data(), MemType::StringRecord);
  } else {
    throw std::runtime_error("Matrix data type not allowed (writeDataset)");
  }

  if (!suffix.empty()) {
    const std::string text = write_failure_text("writeDataset_Internal" + suffix);
    close_after_failure();
    throw std::runtime_error(text);
  }
}

inline void hdf5DatasetInternal::writeDatasetBlock(Rcpp::RObject DatasetValues, std::vector<hsize_t> vOffset,
                                                   std::vector<hsize_t> vCount, std::vector<hsize_t> vStride,
                                                   std::vector<hsize_t> vBlock, bool bTranspose) {
  if (pdataset == nullptr) throw std::runtime_error("writeDatasetBlock: the dataset is not open");
  SEXP x = DatasetValues;
  const int kind = TYPEOF(x);
  const hsize_t offset[2] = {vOffset[0], vOffset[1]};
  const hsize_t stride[2] = {vStride[0], vStride[1]};
  const hsize_t block[2] = {vBlock[0], vBlock[1]};
  std::string suffix;

  if (kind == REALSXP || kind == INTSXP) {
    const detail::NumericBlock nb = detail::numeric_block(x, vCount, bTranspose);
    const hsize_t* c = nb.count;
    if (!detail::block_fits(offset, c, dimDataset)) {
      throw std::runtime_error(detail::internal_block_refused("writeDatasetBlock"));
    }
    if (nb.held < c[0] * c[1]) throw std::runtime_error(detail::internal_block_short("writeDatasetBlock"));
    // M(i, j) -> {offset[0] + i, offset[1] + j}: M's rows run along the first
    // dimension, so a plain matrix is written in its row-major order.
    const std::vector<double> values =
        (!bTranspose && Rf_isMatrix(x)) ? detail::row_major_values(x) : detail::as_double_values(x);
    suffix = transfer_block(values.data(), MemType::Double, offset, c, stride, block);
  } else if (kind == STRSXP) {
    hsize_t c[2];
    Rcpp::RObject strings = DatasetValues;
    if (Rf_isMatrix(x)) {
      // Strings follow the numeric orientation of this class: element (i, j)
      // at {offset[0] + i, offset[1] + j}; count and the flag are not used.
      Rcpp::CharacterMatrix cm(x);
      c[0] = static_cast<hsize_t>(cm.nrow());
      c[1] = static_cast<hsize_t>(cm.ncol());
      strings = Rcpp::transpose(cm);
    } else {
      c[0] = 1;
      c[1] = static_cast<hsize_t>(Rf_xlength(x));
    }
    if (!detail::block_fits(offset, c, dimDataset)) {
      throw std::runtime_error(detail::internal_block_refused("writeDatasetBlock_internal"));
    }
    std::vector<StringRecord> records = convert_DataFrame_to_RangeList(strings, false);
    suffix = transfer_block(records.data(), MemType::StringRecord, offset, c, stride, block);
  } else {
    throw std::runtime_error("\nMatrix data type not allowed (writeDatasetBlock_internal)");
  }

  if (!suffix.empty()) {
    const std::string text = write_failure_text("\nwriteDatasetBlock_Internal" + suffix);
    close_after_failure();
    throw std::runtime_error(text);
  }
}

inline void hdf5DatasetInternal::writeDatasetBlock(std::vector<double> DatasetValues, std::vector<hsize_t> vOffset,
                                                   std::vector<hsize_t> vCount, std::vector<hsize_t> vStride,
                                                   std::vector<hsize_t> vBlock) {
  if (pdataset == nullptr) throw std::runtime_error("writeDatasetBlock std::vector: the dataset is not open");
  const hsize_t offset[2] = {vOffset[0], vOffset[1]};
  const hsize_t c[2] = {vCount[0], vCount[1]};
  const hsize_t stride[2] = {vStride[0], vStride[1]};
  const hsize_t block[2] = {vBlock[0], vBlock[1]};
  if (!detail::block_fits(offset, c, dimDataset) ||
      static_cast<hsize_t>(DatasetValues.size()) > dimDatasetinFile[0] * dimDatasetinFile[1]) {
    throw std::runtime_error(detail::internal_block_refused("writeDatasetBlock_int"));
  }
  if (static_cast<hsize_t>(DatasetValues.size()) < c[0] * c[1]) {
    throw std::runtime_error(detail::internal_block_short("writeDatasetBlock_int"));
  }
  const std::string suffix = transfer_block(DatasetValues.data(), MemType::Double, offset, c, stride, block);
  if (!suffix.empty()) {
    const std::string text = write_failure_text("\nwriteDatasetBlock_internal std::vector" + suffix);
    close_after_failure();
    throw std::runtime_error(text);
  }
}

}  // namespace Corvane

#endif
