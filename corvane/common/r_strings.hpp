// Strings from R as they are stored in a file: names of files, groups,
// datasets, tables, attributes and identifiers, and string attributes.
// HDF5 compares names byte by byte, so one name must have one spelling in
// the file whatever encoding R holds it in: every such string is stored in
// UTF-8 (a latin1 "caf\xe9" as the bytes of "café").
#ifndef CORVANE_COMMON_R_STRINGS_HPP
#define CORVANE_COMMON_R_STRINGS_HPP

#include <Rcpp.h>
#include <iconv.h>
#include <langinfo.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "r_alloc.hpp"

namespace Corvane {

namespace detail {

// Whether the process's locale encodes its characters in UTF-8.
inline bool utf8_locale() {
  const char* set = nl_langinfo(CODESET);
  return set != nullptr && (std::strcmp(set, "UTF-8") == 0 || std::strcmp(set, "utf8") == 0);
}

// The bytes of `s` in the encoding `to`, from the encoding `from` (iconv's
// names); false when some character has no form there.
inline bool recode(const char* from, const char* to, const std::string& s, std::string& out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string buffer(s.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(s.data());
  std::size_t in_left = s.size();
  char* at = &buffer[0];
  std::size_t out_left = buffer.size();
  const bool ok = iconv(cd, &in, &in_left, &at, &out_left) != static_cast<std::size_t>(-1) &&
                  iconv(cd, nullptr, nullptr, &at, &out_left) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  if (ok) out.assign(buffer.data(), buffer.size() - out_left);
  return ok;
}

// The bytes of a latin1 string in UTF-8 (each byte is its code point).
inline std::string latin1_to_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

inline std::string char_bytes(SEXP s) { return std::string(CHAR(s), static_cast<std::size_t>(LENGTH(s))); }

}  // namespace detail

// The UTF-8 bytes of the R string `s` (a CHARSXP; NA gives its two
// characters "NA", for callers that refuse NA first). Strings already in
// UTF-8 or ASCII are taken as they are, strings marked as bytes too (they have
// no encoding to convert from); latin1 and native strings are converted,
// natively: R's translation raises R errors and warnings from inside the
// call. A native string that has no UTF-8 form (a locale's invalid bytes) is
// refused.
inline std::string utf8_string(SEXP s) {
  const cetype_t enc = Rf_getCharCE(s);
  const std::string bytes = detail::char_bytes(s);
  if (s == NA_STRING || enc == CE_UTF8 || enc == CE_BYTES) return bytes;
  if (enc == CE_LATIN1) return detail::latin1_to_utf8(bytes);
  std::string out;
  if (detail::utf8_locale() || detail::recode(nl_langinfo(CODESET), "UTF-8", bytes, out)) {
    return out.empty() ? bytes : out;
  }
  throw std::invalid_argument("'" + bytes + "' cannot be converted from the native encoding to UTF-8");
}

// The bytes of the R string `s` (a CHARSXP, not NA) in the native encoding,
// as the file system takes a path: strings in the native encoding and
// strings marked as bytes as they are, UTF-8 and latin1 strings converted,
// natively. A string with no native form is refused.
inline std::string native_string(SEXP s) {
  const cetype_t enc = Rf_getCharCE(s);
  const std::string bytes = detail::char_bytes(s);
  if (enc == CE_NATIVE || enc == CE_BYTES || enc == CE_SYMBOL) return bytes;
  const bool utf8 = detail::utf8_locale();
  if (utf8 && enc == CE_UTF8) return bytes;
  if (utf8 && enc == CE_LATIN1) return detail::latin1_to_utf8(bytes);
  std::string out;
  if (detail::recode(enc == CE_UTF8 ? "UTF-8" : "ISO-8859-1", nl_langinfo(CODESET), bytes, out)) return out;
  throw std::invalid_argument("'" + bytes + "' cannot be converted to the native encoding");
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
