// Test-only routines that run the result steps of the analysis with test-seam
// knobs set (column blocks of the correlation step, the memory rule of the
// block products), so that their block walks run on small tables.
#include <Corvane>

#include "frame/frame.h"
#include "io/file_contract.cpp"
#include "analysis/result_helpers.cpp"
#include "analysis/common.cpp"
#include "analysis/validate.cpp"
#include "analysis/align.cpp"
#include "analysis/cor_ave.cpp"
#include "analysis/scores.cpp"

using namespace zelqa::frame;

namespace {

// Runs `body` with the knobs of the named list set and clears them after.
// Returns the body's value as "result" and how often each knob was read as
// "reads", so that a test can tell that the knobs were consulted.
template <class Body>
SEXP with_knobs(SEXP knobs, Body&& body) {
  return call([&]() -> SEXP {
    Rcpp::List k(knobs);
    Rcpp::CharacterVector names = k.names();
    struct Clear {
      ~Clear() { Corvane::test_seam::clear_all(); }
    } clear;
    Corvane::test_seam::clear_all();
    for (R_xlen_t i = 0; i < k.size(); ++i) {
      Corvane::test_seam::set(Rcpp::as<std::string>(names[i]), Rcpp::as<double>(k[i]));
    }
    Rcpp::RObject result = body();
    Rcpp::NumericVector reads(k.size());
    for (R_xlen_t i = 0; i < k.size(); ++i) {
      reads[i] = static_cast<double>(Corvane::test_seam::read_count(Rcpp::as<std::string>(names[i])));
    }
    reads.names() = names;
    return Rcpp::List::create(Rcpp::Named("result") = result, Rcpp::Named("reads") = reads);
  });
}

}  // namespace

extern "C" {

SEXP t_cor_ave(SEXP knobs, SEXP file, SEXP group, SEXP tables, SEXP ncomp, SEXP out) {
  return with_knobs(knobs, [&]() -> SEXP {
    return zelqa_cor_ave_rcpp(as_string(file), as_string(group), as_strings(tables), as_int(ncomp),
                              as_string(out));
  });
}

SEXP t_scores(SEXP knobs, SEXP file, SEXP group, SEXP tables, SEXP ncomp, SEXP out) {
  return with_knobs(knobs, [&]() -> SEXP {
    return zelqa_scores_rcpp(as_string(file), as_string(group), as_strings(tables), as_int(ncomp),
                             as_string(out));
  });
}

SEXP t_scores_svd(SEXP knobs, SEXP file, SEXP group, SEXP tables, SEXP inv_method, SEXP ncomp, SEXP lambda,
                  SEXP out) {
  return with_knobs(knobs, [&]() -> SEXP {
    return zelqa_scores_svd_rcpp(as_string(file), as_string(group), as_strings(tables), as_int(inv_method),
                                 as_int(ncomp), as_optional_doubles(lambda), as_string(out));
  });
}

}  // extern "C"
