// Small conversions shared by the test-only modules.
#ifndef ZELQA_TEST_MODULE_HELPERS_H
#define ZELQA_TEST_MODULE_HELPERS_H

#include <vector>

#include <Corvane>

namespace {

// An R numeric vector as HDF5 sizes (offsets, counts, strides, blocks).
inline std::vector<hsize_t> as_hsize(SEXP x) {
  std::vector<double> v = Rcpp::as<std::vector<double>>(x);
  return std::vector<hsize_t>(v.begin(), v.end());
}

// Stride or block of one element in both dimensions.
const std::vector<hsize_t> ONES = {1, 1};

// A pair of HDF5 sizes as an R numeric vector.
inline Rcpp::NumericVector pair(const hsize_t* d) {
  return Rcpp::NumericVector::create(static_cast<double>(d[0]), static_cast<double>(d[1]));
}

}  // namespace

#endif
