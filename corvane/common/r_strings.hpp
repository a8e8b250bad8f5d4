// Strings from R as they are stored in a file: names of files, groups,
// datasets, tables, attributes and identifiers, and string attributes.
// HDF5 compares names byte by byte, so one name must have one spelling in
// the file whatever encoding R holds it in: every such string is stored in
// UTF-8 (a latin1 "caf\xe9" as the bytes of "café").
#ifndef CORVANE_COMMON_R_STRINGS_HPP
#define CORVANE_COMMON_R_STRINGS_HPP

#include <Rcpp.h>

#include <stdexcept>
#include <string>

#include "r_alloc.hpp"

namespace Corvane {

// The UTF-8 bytes of the R string `s` (a CHARSXP; NA gives its two
// characters "NA", for callers that refuse NA first). Strings already in
// UTF-8 or ASCII are taken as they are, strings marked as bytes too (they have
// no encoding to convert from); latin1 and native strings are converted.
// Calling thread only: a failed conversion unwinds C++ as r_alloc.hpp's
// allocations do.
inline std::string utf8_string(SEXP s) {
  const cetype_t enc = Rf_getCharCE(s);
  if (s == NA_STRING || enc == CE_UTF8 || enc == CE_BYTES) {
    return std::string(CHAR(s), static_cast<std::size_t>(LENGTH(s)));
  }
  const char* converted = nullptr;
  // R_alloc'd memory of the conversion is freed when the call returns to R.
  Rcpp::unwindProtect([&]() -> SEXP {
    converted = Rf_translateCharUTF8(s);
    return R_NilValue;
  });
  return std::string(converted);
}

// `x` as an R character vector, without evaluating R code (Rcpp's own cast
// would call as.character() found from the user's workspace): a character
// vector as it is, a factor's labels, the text of a logical, integer,
// double or complex vector by R's coercion. Anything else is refused.
// Calling thread only: R's errors unwind C++ (r_alloc.hpp).
inline Rcpp::CharacterVector r_character(SEXP x) {
  if (TYPEOF(x) == STRSXP) return Rcpp::CharacterVector(x);
  const int type = TYPEOF(x);
  if (type != LGLSXP && type != INTSXP && type != REALSXP && type != CPLXSXP) {
    throw std::invalid_argument(std::string("Expecting a character vector: [type=") + Rf_type2char(TYPEOF(x)) + "].");
  }
  return r_guarded([x]() {
    return Rcpp::CharacterVector(Rf_isFactor(x) ? Rf_asCharacterFactor(x) : Rf_coerceVector(x, STRSXP));
  });
}

}  // namespace Corvane

#endif
