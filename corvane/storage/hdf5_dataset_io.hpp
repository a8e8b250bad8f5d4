// Matrix reads and writes of a Corvane::hdf5Dataset: the whole and block
// transfers under the HDF5 lock (through the chunk transfers where they
// apply), the block read, and the whole and block writes of R objects,
// vectors of doubles and Eigen matrices.
#ifndef CORVANE_STORAGE_HDF5_DATASET_IO_HPP
#define CORVANE_STORAGE_HDF5_DATASET_IO_HPP

#include <H5Cpp.h>
#include <RcppEigen.h>

#include <exception>
#include <string>
#include <vector>

#include "../common/error.hpp"
#include "call_changes.hpp"
#include "hdf5_chunk_io.hpp"
#include "hdf5_dataset_class.hpp"
#include "hdf5_dataset_marshal.hpp"
#include "hdf5_error_stack.hpp"
#include "hdf5_lock.hpp"
#include "hdf5_pipeline.hpp"
#include "string_record.hpp"

namespace Corvane {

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

// What a refused read says of stored data that is damaged.
constexpr const char* DAMAGED_DATA =
    "; its stored data is damaged, perhaps left over from an unfinished write (a copy of the file taken while a call "
    "was writing it)";

// What a block read that HDF5 refused says after "could not be read": HDF5's
// own finding (the deepest entry of its error stack) and what it means to
// the user: a filter this HDF5 does not have, or stored data that is
// damaged, as a copy of a file taken while a call was writing it is.
inline std::string read_failure_cause(const Hdf5ErrorRecord& found) {
  if (found.empty()) return std::string();
  const std::string cause = ": " + found.desc;
  if (found.plugin_missing) {
    return cause + "; the dataset was written with an HDF5 filter that this HDF5 library does not have "
                   "(make the filter's plugin available through HDF5_PLUGIN_PATH, or rewrite the dataset "
                   "without it)";
  }
  const hid_t damaged[] = {H5E_PLINE, H5E_IO, H5E_STORAGE, H5E_BTREE, H5E_OHDR, H5E_FILE,
                           H5E_CACHE, H5E_HEAP, H5E_VFL, H5E_SYM, H5E_FSPACE, H5E_EFL};
  bool is_damage = found.major == H5E_ARGS && found.minor == H5E_OVERFLOW;  // an address past the end
  for (hid_t major : damaged) is_damage = is_damage || found.major == major;
  if (!is_damage) return cause;
  return cause + DAMAGED_DATA;
}

}  // namespace detail

inline std::string hdf5Dataset::transfer_whole(const void* buf, MemType mt) {
  {
    HDF5LockGuard lock;
    note_write_to(pdataset->getId());
    writing_.begin(pdataset->getId());
  }
  // The whole dataset is written: what the store held of it is superseded.
  // HDF5's pipeline (strings) writes it only once it holds nothing.
  pipeline::Door door(pdataset->getId(), mt == MemType::StringRecord ? pipeline::Door::Held::WriteBack
                                                                     : pipeline::Door::Held::Supersede);
  if (!door.open()) return " (DataSet IException)";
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
    door.write(*pdataset, buf, memtype);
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
  {
    HDF5LockGuard lock;
    note_write_to(pdataset->getId());
    writing_.begin(pdataset->getId());
  }
  if (mt == MemType::Double && stride[0] == 1 && stride[1] == 1 && block[0] == 1 && block[1] == 1) {
    // Through the table of decoded chunks; where the chunk transfers do not
    // apply (inside a parallel region too), what the table holds of the
    // dataset is written first, and HDF5's pipeline writes the block.
    const chunk_io::Outcome held = chunk_io::write_strip(pdataset->getId(), H5T_NATIVE_DOUBLE, offset, count, buf);
    if (held == chunk_io::Outcome::Done) return written_suffix();
    if (held != chunk_io::Outcome::NotApplicable) return " (DataSet IException)";
  }
  pipeline::Door door(pdataset->getId());
  if (!door.open()) return " (DataSet IException)";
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
    door.write(*pdataset, buf, memtype, memspace, filespace);
  } catch (H5::Exception&) {
    std::string suffix = detail::h5_class_suffix();
    if (suffix.empty()) throw;
    return suffix;
  }
  return written_suffix();
}

inline std::string hdf5Dataset::shown_path() const {
  std::string path = groupname + "/" + name;
  while (!path.empty() && path[0] == '/') path.erase(0, 1);
  for (std::string::size_type at = path.find("//"); at != std::string::npos; at = path.find("//")) {
    path.erase(at, 1);
  }
  return path;
}

inline std::string hdf5Dataset::failure_place() const {
  std::string file = fullPath;
  if (file.empty() && pfile != nullptr) {
    HDF5LockGuard lock;
    try {
      file = pfile->getFileName();
    } catch (H5::Exception&) {
    }
  }
  return "dataset '" + shown_path() + "' of file '" + file + "'";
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
  Hdf5ErrorRecord found;
  chunk_io::Outcome direct = chunk_io::Outcome::NotApplicable;
  chunk_io::RefusedChunk refused;
  advise_huge_pages(rdatablock, static_cast<std::uint64_t>(count[0]) * count[1] * sizeof(double));
  if (stride[0] == 1 && stride[1] == 1 && block[0] == 1 && block[1] == 1) {
    // Through the table of decoded chunks (a block of whole chunks with a
    // chunk for every thread, of which it holds nothing, is a chunk
    // transfer); where the chunk transfers do not apply (inside a parallel
    // region too), what the table holds of the dataset is written first, and
    // HDF5's pipeline reads the block.
    direct = chunk_io::read_strip(pdataset->getId(), H5T_NATIVE_DOUBLE, offset, count, rdatablock, &refused);
  }
  pipeline::Door door(pdataset->getId());
  if (direct != chunk_io::Outcome::Done && direct != chunk_io::Outcome::WriteBackFailed && !door.open()) {
    direct = chunk_io::Outcome::WriteBackFailed;
  }
  if (direct == chunk_io::Outcome::WriteBackFailed) {
    // The chunks held for the dataset could not be written: nothing is read.
    const std::string text = write_failure_text("readDatasetBlock (DataSet IException)");
    close_after_failure();
    raise_storage_error(text);
  }
  if (direct == chunk_io::Outcome::Failed && refused.noted()) {
    // A chunk refused for what is stored in it is named here, and never
    // handed to HDF5's pipeline (see chunk_io::RefusedChunk).
    const std::string text = "readDatasetBlock (DataSet IException): " + failure_place() + " could not be read: " +
                             refused.text() + detail::DAMAGED_DATA;
    close_after_failure();
    raise_storage_error(text);
  }
  // Otherwise the chunk reader does not say why it failed (HDF5 refused to
  // read a chunk, or memory ran out): HDF5's own read of the block below
  // does. The block stays refused either way.
  const bool undecoded = direct == chunk_io::Outcome::Failed;
  if (direct != chunk_io::Outcome::Done) {
    HDF5LockGuard lock;
    // Error printing is per thread: switch it off here too, for workers.
    H5::Exception::dontPrint();
    FirstHdf5Failure first;
    try {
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
        door.read(*pdataset, rdatablock, H5::PredType::NATIVE_DOUBLE, memspace, filespace);
      }
    } catch (H5::Exception&) {
      found = first.found();
      std::string suffix = detail::h5_class_suffix();
      failure = suffix.empty() ? "readDatasetBlock (unknown reason)" : "readDatasetBlock" + suffix;
    } catch (std::exception& e) {
      failure = std::string("readDatasetBlock: ") + e.what();
    } catch (...) {
      failure = "readDatasetBlock (unknown reason)";
    }
  }
  if (undecoded && failure.empty() && !wrongType) {
    failure = "readDatasetBlock (DataSet IException)";
    found.desc = "a stored chunk could not be read";
    found.major = H5E_PLINE;
  }
  if (wrongType) {
    raise_storage_error("readDatasetBlock (Data type not allowed, maybe are trying to read string matrix?)");
  }
  if (!failure.empty()) {
    // HDF5's refusal (a damaged chunk, an unreadable file) names what could
    // not be read, and why.
    if (failure.compare(0, 18, "readDatasetBlock (") == 0) {
      failure += ": " + failure_place() + " could not be read" + detail::read_failure_cause(found);
    }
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
    const std::string text = write_failure_text("writeDataset" + suffix);
    close_after_failure();
    raise_storage_error(text);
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
    const std::string text = write_failure_text(std::string(op) + suffix);
    close_after_failure();
    raise_storage_error(text);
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
    const std::string text = write_failure_text("writeDatasetBlock std::vector" + suffix);
    close_after_failure();
    raise_storage_error(text);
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
    const std::string text = write_failure_text("writeRowMajorDatasetBlock" + suffix);
    close_after_failure();
    raise_storage_error(text);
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
    const std::string text = write_failure_text("writeColMajorDatasetBlock" + suffix);
    close_after_failure();
    raise_storage_error(text);
  }
}

}  // namespace Corvane

#endif
