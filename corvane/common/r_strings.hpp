// Strings from R as they are stored in a file: names of files, groups,
// datasets, tables, attributes and identifiers, and string attributes.
// HDF5 compares names byte by byte, so one name must have one spelling in
// the file whatever encoding R holds it in: every such string is stored in
// UTF-8 (a latin1 "caf\xe9" as the bytes of "café").
#ifndef CORVANE_COMMON_R_STRINGS_HPP
#define CORVANE_COMMON_R_STRINGS_HPP

#include <Rcpp.h>

#include <string>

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

}  // namespace Corvane

#endif
