// Test-only routines over the normalisation of the block algebra. Built by
// the test suite with CORVANE_TEST_SEAM.
#include <Corvane>

#include "frame/frame.h"
#include "matrix_fixtures.h"

using namespace zelqa::frame;

extern "C" {

SEXP t_colwise(SEXP x, SEXP center, SEXP scale) {
  return call([&]() -> SEXP {
    return Rcpp::wrap(Corvane::RcppNormalizeColwise(Rcpp::as<Eigen::MatrixXd>(x), as_bool(center), as_bool(scale)));
  });
}

SEXP t_normalize_data(SEXP x, SEXP center, SEXP scale, SEXP btransp, SEXP stats) {
  return call([&]() -> SEXP {
    return Rcpp::wrap(Corvane::RcppNormalize_Data_R_hdf5(Rcpp::as<Eigen::MatrixXd>(x), as_bool(center),
                                                         as_bool(scale), as_bool(btransp),
                                                         Rcpp::as<Eigen::MatrixXd>(stats)));
  });
}

}  // extern "C"

namespace {

// An optional int from R: the string "unset" stands for one never set.
Rcpp::Nullable<int> optional_int(SEXP x) {
  if (TYPEOF(x) == STRSXP && as_string(x) == "unset") return Rcpp::Nullable<int>();
  return Rcpp::Nullable<int>(x);
}

}  // namespace

extern "C" {

// RcppNormalizeHdf5 from dataset `from` into dataset `to` of `path`; `to` is
// created with from's level and shape, or with `to_shape` (rows, cols) when
// given.
// limit_mb replaces the memory rule's limit (NULL: normal). Returns how often
// the memory rule was consulted.
SEXP t_normalize_hdf5(SEXP path, SEXP from, SEXP to, SEXP stats, SEXP wsize, SEXP flags, SEXP threads,
                      SEXP limit_mb, SEXP to_shape) {
  return call([&]() -> SEXP {
    SeamKnobs knobs;
    knobs.set("memory_limit_mb", limit_mb);
    auto in = open_matrix(as_string(path), as_string(from), false);
    Corvane::hdf5Dataset out(as_string(path), as_string(to), true);
    out.setCompressionLevel(in->getCompressionLevel());
    if (Rf_isNull(to_shape)) {
      out.createDataset(in.get(), "real", -1);
    } else {
      std::vector<double> shape = Rcpp::as<std::vector<double>>(to_shape);
      out.createDataset(static_cast<hsize_t>(shape[0]), static_cast<hsize_t>(shape[1]), "real", -1);
    }
    Rcpp::LogicalVector f(flags);  // center, scale, byrows, corr, bparal
    // Opening and creating size the chunk cache by the memory rule too: count
    // only the normalisation's own readings.
    const long before = Corvane::test_seam::read_count("memory_limit_mb");
    Corvane::RcppNormalizeHdf5(in.get(), &out, Rcpp::as<Eigen::MatrixXd>(stats), optional_int(wsize), f[0], f[1],
                               f[2], f[3], f[4], optional_int(threads));
    return Rcpp::wrap(static_cast<double>(Corvane::test_seam::read_count("memory_limit_mb") - before));
  });
}

}  // extern "C"

extern "C" {

// The peer of the normalisation benchmark: dataset `from` read whole and
// written whole into `to` (created with from's level and shape), no arithmetic.
SEXP t_copy_whole(SEXP path, SEXP from, SEXP to) {
  return call([&]() -> SEXP {
    auto in = open_matrix(as_string(path), as_string(from), false);
    Corvane::hdf5Dataset out(as_string(path), as_string(to), true);
    out.setCompressionLevel(in->getCompressionLevel());
    out.createDataset(in.get(), "real", -1);
    const hsize_t c = in->getDims()[0], r = in->getDims()[1];
    const std::vector<hsize_t> ones = {1, 1};
    Corvane::RowMajorMatrixXd all(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(r));
    in->readDatasetBlock({0, 0}, {c, r}, ones, ones, all.data());
    out.writeRowMajorDatasetBlock(Eigen::Map<Corvane::RowMajorMatrixXd>(all.data(), all.rows(), all.cols()), {0, 0},
                                  {c, r}, ones, ones);
    return R_NilValue;
  });
}

}  // extern "C"
