// R_init_zelqa and the R-callable routines. Each routine is the frame of
// frame.h around one front end: it converts its arguments by the kinds of the
// registration table, calls the front end and hands the result to R.
// R finds the routines only through the table (dynamic lookup is off).
#include <R_ext/Rdynload.h>

#include "frame.h"
#include "front_ends.h"

using namespace zelqa::frame;

extern "C" {

SEXP _zelqa_zelqa_hold_file_rcpp(SEXP filenameSEXP) {
  return call([&]() -> SEXP { return zelqa_hold_file_rcpp(as_string(filenameSEXP)); });
}

SEXP _zelqa_zelqa_release_file_rcpp(SEXP handleSEXP) {
  return call([&]() -> SEXP {
    zelqa_release_file_rcpp(handleSEXP);
    return R_NilValue;
  });
}

SEXP _zelqa_zelqa_file_is_open_rcpp(SEXP handleSEXP) {
  return call([&]() -> SEXP { return Rcpp::wrap(zelqa_file_is_open_rcpp(handleSEXP)); });
}

static const R_CallMethodDef CallEntries[] = {
    {"_zelqa_zelqa_hold_file_rcpp", (DL_FUNC)&_zelqa_zelqa_hold_file_rcpp, 1},
    {"_zelqa_zelqa_release_file_rcpp", (DL_FUNC)&_zelqa_zelqa_release_file_rcpp, 1},
    {"_zelqa_zelqa_file_is_open_rcpp", (DL_FUNC)&_zelqa_zelqa_file_is_open_rcpp, 1},
    {NULL, NULL, 0}};

void R_init_zelqa(DllInfo* dll) {
  R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
