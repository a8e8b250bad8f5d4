// Test-only routines over the pseudo-inverse of the block algebra. Built by
// the test suite with CORVANE_TEST_SEAM.
#include <Corvane>

#include "frame/frame.h"
#include "matrix_fixtures.h"
#include "module_helpers.h"

using namespace zelqa::frame;

extern "C" {

// RcppPseudoinvHdf5 of dataset `from` of `path` into `to` (a plain or an
// internal object whose own level is `level`). Returns the output's stored
// extent and deflate level as the storage layer reads them back.
// `svd_info` (NULL: LAPACK's own) replaces the status of the decomposition.
SEXP t_pinv(SEXP path, SEXP from, SEXP to, SEXP threads, SEXP internal, SEXP level, SEXP svd_info) {
  return call([&]() -> SEXP {
    SeamKnobs knobs;
    knobs.set("pseudoinverse_svd_info", svd_info);
    auto in = open_matrix(as_string(path), as_string(from), false);
    std::unique_ptr<Corvane::hdf5Dataset> out;
    if (as_bool(internal)) {
      out.reset(new Corvane::hdf5DatasetInternal(as_string(path), as_string(to), true));
    } else {
      out.reset(new Corvane::hdf5Dataset(as_string(path), as_string(to), true));
    }
    out->setCompressionLevel(as_int(level));
    Corvane::RcppPseudoinvHdf5(in.get(), out.get(), Rcpp::Nullable<int>(threads));
    out.reset();
    auto back = open_matrix(as_string(path), as_string(to), false);
    return Rcpp::List::create(Rcpp::Named("extent") = pair(back->getDims()),
                              Rcpp::Named("level") = back->getCompressionLevel());
  });
}

SEXP t_svd_workspace(SEXP m, SEXP n, SEXP queried) {
  return call([&]() -> SEXP {
    return Rcpp::wrap(static_cast<double>(Corvane::detail::svd_workspace_size(
        static_cast<std::int64_t>(as_double(m)), static_cast<std::int64_t>(as_double(n)), as_double(queried))));
  });
}

}  // extern "C"
