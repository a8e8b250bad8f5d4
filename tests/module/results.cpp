// Test-only routines that run the result steps of the analysis with test-seam
// knobs set (column blocks of the correlation step, the memory rule of the
// block products), so that their block walks run on small tables.
#include "frame/frame.h"
#include "frame/file_contract.cpp"
#include "analysis/result_helpers.cpp"
#include "analysis/pending_pipeline16.cpp"
#include "analysis/pending_algebra16.cpp"
#include "analysis/cor_ave.cpp"
#include "analysis/scores.cpp"

using namespace zelqa::frame;

namespace {

// Runs `body` with the knobs of the named list set, and clears them after.
template <class Body>
SEXP with_knobs(SEXP knobs, Body&& body) {
  return call([&]() -> SEXP {
    Rcpp::List k(knobs);
    Rcpp::CharacterVector names = k.names();
    for (R_xlen_t i = 0; i < k.size(); ++i) {
      Corvane::test_seam::set(Rcpp::as<std::string>(names[i]), Rcpp::as<double>(k[i]));
    }
    struct Clear {
      ~Clear() { Corvane::test_seam::clear_all(); }
    } clear;
    return body();
  });
}

}  // namespace

extern "C" {

SEXP t_cor_ave(SEXP knobs, SEXP file, SEXP group, SEXP tables, SEXP ncomp, SEXP out) {
  return with_knobs(knobs, [&]() -> SEXP {
    SEXP r = zelqa_cor_ave_rcpp(as_string(file), as_string(group), as_strings(tables), as_int(ncomp),
                                as_string(out));
    return Rcpp::List::create(Rcpp::Named("result") = r,
                              Rcpp::Named("reads") = Corvane::test_seam::read_count("cor_ave_block_elements"));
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
