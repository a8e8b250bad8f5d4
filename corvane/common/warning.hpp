// R warnings of the library: recorded while a routine call runs and raised by
// the R call frame once the call has ended.
#ifndef CORVANE_COMMON_WARNING_HPP
#define CORVANE_COMMON_WARNING_HPP

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <RcppEigen.h>

#include "call_scope.hpp"

namespace Corvane {

namespace detail {

struct CallWarnings {
  std::mutex mutex;
  std::vector<std::string> texts;  // distinct, in the order first raised
};

// Never destroyed: a warning may be recorded while the process exits.
inline CallWarnings& call_warnings() {
  static CallWarnings* w = new CallWarnings();
  return *w;
}

}  // namespace detail

// Raises the R warning `text` (taken literally, never as a format and never
// translated).
//
// Inside a routine call (call_scope.hpp) it only records the text, once per
// distinct text: the R call frame raises the recorded warnings, in order,
// after the call has been committed or rolled back (take_call_warnings()).
// A handler that stops, options(warn = 2), or a handler that calls another
// routine thus meets a call that is over, and no R code runs while the
// call's files are open. Recording never calls R and may be done from any
// thread.
//
// Outside a routine call (test-only modules calling the library directly) it
// raises the warning at once by evaluating base R's warning(text, domain =
// NA) under Rcpp's unwind protection: an R error it leads to continues as
// Rcpp::LongjumpException, so the C++ stack unwinds normally (callers let
// that exception pass). Calling thread only then.
//
// WARNING: never replace this by Rcpp::warning or Rf_warning: both long-jump
// straight through the C++ frames when R turns the warning into an error.
inline void raise_r_warning(const std::string& text) {
  if (call_scope::under_way()) {
    detail::CallWarnings& w = detail::call_warnings();
    try {
      std::lock_guard<std::mutex> guard(w.mutex);
      if (std::find(w.texts.begin(), w.texts.end(), text) == w.texts.end()) w.texts.push_back(text);
    } catch (...) {
      // (a warning that cannot be recorded is lost, never the call)
    }
    return;
  }
  const char* chars = text.c_str();
  Rcpp::unwindProtect([chars]() -> SEXP {
    SEXP message = PROTECT(Rf_mkString(chars));
    SEXP na = PROTECT(Rf_ScalarLogical(NA_LOGICAL));
    SEXP call = PROTECT(Rf_lang3(Rf_install("warning"), message, na));
    SET_TAG(CDDR(call), Rf_install("domain"));
    Rf_eval(call, R_BaseEnv);
    UNPROTECT(3);
    return R_NilValue;
  });
}

// The warnings recorded in the call that just ended, taken (the record is
// emptied).
inline std::vector<std::string> take_call_warnings() noexcept {
  detail::CallWarnings& w = detail::call_warnings();
  std::vector<std::string> out;
  try {
    std::lock_guard<std::mutex> guard(w.mutex);
    out.swap(w.texts);
  } catch (...) {
  }
  return out;
}

}  // namespace Corvane

#endif
