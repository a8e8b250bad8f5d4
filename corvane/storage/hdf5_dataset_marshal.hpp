// R marshalling of a Corvane::hdf5Dataset: R numeric values as the double
// buffers of the transfers, the count of an R-object block write, and R
// strings packed into the 64-byte records of a string matrix dataset.
#ifndef CORVANE_STORAGE_HDF5_DATASET_MARSHAL_HPP
#define CORVANE_STORAGE_HDF5_DATASET_MARSHAL_HPP

#include <RcppEigen.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/r_strings.hpp"
#include "../common/warning.hpp"
#include "hdf5_dataset_class.hpp"
#include "string_record.hpp"

namespace Corvane {

namespace detail {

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

// Packs the strings of an R object (coerced to character) into 64-byte
// records for a matrix dataset of element type "string". Full mode gives one
// record per element of the dataset (R rows x R columns): missing strings are
// empty and strings beyond that count are dropped. Plain mode gives one record
// per string. Strings longer than 63 bytes are cut to 63 bytes, with one
// warning. The caller owns the records.
// WARNING: may raise an R warning (raise_r_warning; recorded inside a
// routine call): call it before taking the HDF5 lock.
inline std::vector<StringRecord> hdf5Dataset::convert_DataFrame_to_RangeList(Rcpp::RObject DatasetValues,
                                                                            bool bFullDataset) {
  Rcpp::StringVector values = r_character(DatasetValues);
  const std::uint64_t n = static_cast<std::uint64_t>(values.size());
  // The record count is a 64-bit product: a 32-bit one would wrap for large
  // datasets and leave the buffer shorter than the transfer.
  std::uint64_t count = n;
  if (bFullDataset) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(dimDataset[0]),
                               static_cast<std::uint64_t>(dimDataset[1]), &product) ||
        product > static_cast<std::uint64_t>(SIZE_MAX / sizeof(StringRecord))) {
      throw std::length_error("convert_DataFrame_to_RangeList: the dataset holds more strings than memory can address");
    }
    count = product;
  }
  std::vector<StringRecord> records(static_cast<std::size_t>(count), StringRecord{});
  std::uint64_t cut = 0;
  std::size_t longest = 0;
  const std::uint64_t filled = std::min(n, count);
  for (std::uint64_t j = 0; j < filled; ++j) {
    SEXP s = STRING_ELT(values, static_cast<R_xlen_t>(j));
    std::size_t len = static_cast<std::size_t>(LENGTH(s));
    if (len > detail::MAX_STORED_BYTES) {
      ++cut;
      longest = std::max(longest, len);
      len = detail::MAX_STORED_BYTES;
    }
    std::memcpy(records[static_cast<std::size_t>(j)].chr, CHAR(s), len);
  }
  if (cut > 0) {
    raise_r_warning("convert_DataFrame_to_RangeList: " + std::to_string(cut) +
                            " string(s) exceeded the maximum stored length of " +
                            std::to_string(detail::MAX_STORED_BYTES) +
                            " characters and were truncated (longest = " + std::to_string(longest) +
                            "). Increase MAXSTRING in Corvane to store them in full.");
  }
  return records;
}

// Creates the one-dimensional string dataset at the full path strPath of this
// object's file and writes the strings in one transfer. A string of 64 bytes

}  // namespace Corvane

#endif
