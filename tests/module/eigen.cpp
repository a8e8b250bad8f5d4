// Test-only routines over the eigendecompositions of the block algebra. Built
// by the test suite with CORVANE_TEST_SEAM.
#include "frame/frame.h"
#include "module_helpers.h"

#include <memory>

using namespace zelqa::frame;

namespace {

Rcpp::List as_list(const Corvane::eigdecomp& e) {
  return Rcpp::List::create(
      Rcpp::Named("values_real") = e.values_real, Rcpp::Named("values_imag") = e.values_imag,
      Rcpp::Named("vectors_real") = e.vectors_real, Rcpp::Named("vectors_imag") = e.vectors_imag,
      Rcpp::Named("vectors_computed") = e.vectors_computed, Rcpp::Named("converged") = e.converged,
      Rcpp::Named("symmetric") = e.symmetric);
}

}  // namespace

extern "C" {

SEXP t_eigen_spectra(SEXP X, SEXP k, SEXP which, SEXP ncv, SEXP center, SEXP scale, SEXP tol, SEXP maxit) {
  return call([&]() -> SEXP {
    Eigen::MatrixXd x = Rcpp::as<Eigen::MatrixXd>(X);
    return as_list(Corvane::RcppzqvEigen_spectra(x, as_int(k), as_string(which), as_int(ncv), as_bool(center),
                                                 as_bool(scale), as_double(tol), as_int(maxit)));
  });
}

// The symmetry test, `times` times; returns how often it answered TRUE.
SEXP t_is_symmetric(SEXP A, SEXP samples, SEXP times) {
  return call([&]() -> SEXP {
    Eigen::MatrixXd a = Rcpp::as<Eigen::MatrixXd>(A);
    int yes = 0;
    for (int t = 0; t < as_int(times); ++t) yes += Corvane::isMatrixSymmetric(a, as_int(samples)) ? 1 : 0;
    return Rcpp::wrap(yes);
  });
}

// The size rules: c(k, ncv) of the in-memory solver, and the stored
// routine's ncv.
SEXP t_eigen_sizes(SEXP n, SEXP k, SEXP ncv) {
  return call([&]() -> SEXP {
    Corvane::eigen_detail::SpectraSizes s = Corvane::eigen_detail::spectra_sizes(as_int(n), as_int(k), as_int(ncv));
    double stored = static_cast<double>(Corvane::eigen_detail::stored_ncv(as_int(n), as_int(k), as_int(ncv)));
    return Rcpp::NumericVector::create(s.k, s.ncv, stored);
  });
}

// Writes an R matrix as a new dataset at a compression level.
SEXP t_put(SEXP file, SEXP group, SEXP name, SEXP X, SEXP level) {
  return call([&]() -> SEXP {
    Rcpp::NumericMatrix x(X);
    Corvane::hdf5Dataset ds(as_string(file), as_string(group), as_string(name), true);
    ds.createDataset(x.nrow(), x.ncol(), "real", as_int(level));
    ds.writeDataset(x);
    return R_NilValue;
  });
}

// The stored-matrix eigendecomposition; `small_max` (NULL or a number)
// replaces the element count below which the small path is taken. Returns how
// often the knob was read.
SEXP t_eigen_hdf5(SEXP file, SEXP group, SEXP dataset, SEXP k, SEXP which, SEXP ncv, SEXP center, SEXP scale,
                  SEXP tol, SEXP maxit, SEXP vectors, SEXP overwrite, SEXP small_max) {
  return call([&]() -> SEXP {
    Corvane::test_seam::clear_all();
    if (!Rf_isNull(small_max)) Corvane::test_seam::set("eigen_small_path_elements", as_double(small_max));
    struct Restore {
      ~Restore() { Corvane::test_seam::clear_all(); }
    } restore;
    Corvane::RcppzqvEigen_hdf5(as_string(file), as_string(group), as_string(dataset), as_int(k), as_string(which),
                               as_int(ncv), as_bool(center), as_bool(scale), as_double(tol), as_int(maxit),
                               as_bool(vectors), as_bool(overwrite));
    return Rcpp::wrap(static_cast<int>(Corvane::test_seam::read_count("eigen_small_path_elements")));
  });
}

}  // extern "C"
