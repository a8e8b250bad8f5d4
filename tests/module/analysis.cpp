// Test-only build of the analysis pipeline with the test seam, so that the
// whole analysis runs on small tables with every block algorithm on its
// block-wise road and the pipeline's own column and row blocks cut small.
// Built by the test suite with CORVANE_TEST_SEAM.
#include <Corvane>

#include "frame/frame.h"
#include "io/file_contract.cpp"
#include "analysis/common.cpp"
#include "analysis/validate.cpp"
#include "analysis/align.cpp"
#include "io/table_scaling.cpp"
#include "analysis/covariance.cpp"
#include "analysis/dual.cpp"
#include "analysis/eigen_step.cpp"
#include "analysis/driver.cpp"
#include "analysis/result_helpers.cpp"
#include "analysis/cor_ave.cpp"
#include "analysis/scores.cpp"

using namespace zelqa::frame;

extern "C" {

// Sets the knobs named in `knobs` (a named numeric vector) and runs the
// analysis with the driver's twelve arguments; the knobs are cleared
// afterwards whatever happens. Returns the driver's list and the number of
// reads of each knob.
SEXP t_analysis(SEXP knobs, SEXP file, SEXP group, SEXP tables, SEXP nfac, SEXP inv_method, SEXP lambda,
                SEXP scores, SEXP normalize, SEXP route, SEXP out_group, SEXP final_group, SEXP threads) {
  return call([&]() -> SEXP {
    Rcpp::NumericVector values(knobs);
    Rcpp::CharacterVector names = values.names();
    Corvane::test_seam::clear_all();
    for (R_xlen_t i = 0; i < values.size(); ++i) {
      Corvane::test_seam::set(Rcpp::as<std::string>(names[i]), values[i]);
    }
    struct Clear {
      ~Clear() { Corvane::test_seam::clear_all(); }
    };
    Rcpp::List res;
    Rcpp::IntegerVector reads(values.size());
    {
      Clear clear;
      res = zelqa_rcpp(as_string(file), as_string(group), as_strings(tables), as_int(nfac), as_int(inv_method),
                       as_optional_doubles(lambda), as_bool(scores), as_bool(normalize), as_string(route),
                       as_string(out_group), as_string(final_group), as_optional_int(threads));
      for (R_xlen_t i = 0; i < values.size(); ++i) {
        reads[i] = static_cast<int>(Corvane::test_seam::read_count(Rcpp::as<std::string>(names[i])));
      }
    }
    reads.names() = names;
    return Rcpp::List::create(Rcpp::Named("result") = res, Rcpp::Named("reads") = reads);
  });
}

// U diag(w) U' through the rank-k updates of the dual route.
SEXP t_weighted_projection(SEXP U, SEXP w) {
  return call([&]() -> SEXP {
    const Eigen::MatrixXd u = Rcpp::as<Eigen::MatrixXd>(U);
    const Eigen::VectorXd weights = Rcpp::as<Eigen::VectorXd>(w);
    Eigen::MatrixXd out;
    zelqa::analysis::weighted_projection(u, weights, out);
    return Rcpp::wrap(out);
  });
}

// The OpenMP setting and Eigen's thread count of the calling thread inside
// the scope of a call's thread count `n`.
SEXP t_call_threads(SEXP n) {
  return call([&]() -> SEXP {
    const ScopedCallThreads scope(as_int(n));
    return Rcpp::List::create(Rcpp::Named("max_threads") = omp_get_max_threads(),
                              Rcpp::Named("eigen") = Eigen::nbThreads());
  });
}

}  // extern "C"
