// R warnings raised from C++ without skipping C++ destructors.
#ifndef CORVANE_COMMON_WARNING_HPP
#define CORVANE_COMMON_WARNING_HPP

#include <string>

#include <RcppEigen.h>

namespace Corvane {

// Raises the R warning `text` (taken literally, never as a format and never
// translated) by evaluating base R's warning(text, domain = NA) under Rcpp's
// unwind protection.
//
// WARNING: do not replace this by Rcpp::warning or Rf_warning. Both are a bare
// Rf_warning, which long-jumps straight through the C++ frames when R turns the
// warning into an error (options(warn = 2)) or a handler leaves by a restart
// (tryCatch(warning = ...)): destructors of live C++ objects would be skipped
// (leaked buffers, HDF5 handles left open, a held lock never released). Here
// such a jump is caught by the unwind protection and continues as
// Rcpp::LongjumpException: the C++ stack unwinds normally and the R-callable
// frame resumes the jump after every destructor has run. Callers therefore
// must let Rcpp::LongjumpException pass (it derives from no standard type).
//
// Calling thread only: R may not be entered from an OpenMP worker.
inline void raise_r_warning(const std::string& text) {
  Rcpp::Shield<SEXP> message(Rf_mkString(text.c_str()));
  Rcpp::Shield<SEXP> na(Rf_ScalarLogical(NA_LOGICAL));
  Rcpp::Shield<SEXP> call(Rf_lang3(Rf_install("warning"), message, na));
  SET_TAG(CDDR(call), Rf_install("domain"));
  Rcpp::Rcpp_fast_eval(call, R_BaseEnv);
}

}  // namespace Corvane

#endif
