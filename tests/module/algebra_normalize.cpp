// Test-only routines over the normalisation of the block algebra. Built by
// the test suite with CORVANE_TEST_SEAM.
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
