// Test-only routines over the eigendecompositions of the block algebra. Built
// by the test suite with CORVANE_TEST_SEAM.
#include <Corvane>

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

// The dense symmetric eigensolver on a copy of X: every pair (count < 0; with
// or without vectors) or the `count` largest pairs. NULL when it refuses,
// else list(values, vectors), vectors NULL when not asked for.
SEXP t_symmetric_eigen(SEXP X, SEXP count, SEXP vectors) {
  return call([&]() -> SEXP {
    Eigen::MatrixXd a = Rcpp::as<Eigen::MatrixXd>(X);
    Eigen::VectorXd values;
    Eigen::MatrixXd z;
    const bool all = as_int(count) < 0, with = as_bool(vectors);
    const bool ok = all ? Corvane::symmetric_eigen_all(a, values, with)
                        : Corvane::symmetric_eigen_largest(a, as_int(count), values, z);
    if (!ok) return R_NilValue;
    if (all && with) z.swap(a);
    return Rcpp::List::create(Rcpp::Named("values") = values,
                              Rcpp::Named("vectors") = with ? Rcpp::wrap(z) : R_NilValue);
  });
}

// Writes an R matrix as a new dataset at a compression level, creating the
// file when nothing is there yet.
SEXP t_put(SEXP file, SEXP group, SEXP name, SEXP X, SEXP level) {
  return call([&]() -> SEXP {
    Rcpp::NumericMatrix x(X);
    std::unique_ptr<Corvane::hdf5File> f(new Corvane::hdf5File(as_string(file), false));
    if (f->createFile() == 2) f->openFile("rw");
    Corvane::hdf5Dataset ds(f.get(), as_string(group), as_string(name), true);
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

// ---- used by bench/algebra_eigen.R ----

extern "C" {

// Seconds per product, over `reps` products each, of Spectra's symmetric
// operator (y = A x from the lower triangle), of a general product y = A x and
// of a plain read of A (its sum), on the matrix A.
SEXP t_product_rates(SEXP A, SEXP reps) {
  return call([&]() -> SEXP {
    Eigen::MatrixXd a = Rcpp::as<Eigen::MatrixXd>(A);
    const int r = as_int(reps);
    Eigen::VectorXd x = Eigen::VectorXd::Ones(a.cols()), y(a.rows());
    Spectra::DenseSymMatProd<double> op(a);
    double sink = 0;
    double t0 = omp_get_wtime();
    for (int i = 0; i < r; ++i) {
      op.perform_op(x.data(), y.data());
      sink += y[0];
    }
    double t1 = omp_get_wtime();
    for (int i = 0; i < r; ++i) {
      y.noalias() = a * x;
      sink += y[0];
    }
    double t2 = omp_get_wtime();
    for (int i = 0; i < r; ++i) sink += a.sum();
    double t3 = omp_get_wtime();
    return Rcpp::NumericVector::create(Rcpp::Named("symmetric") = (t1 - t0) / r,
                                       Rcpp::Named("general") = (t2 - t1) / r, Rcpp::Named("read") = (t3 - t2) / r,
                                       Rcpp::Named("sink") = sink);
  });
}

}  // extern "C"
