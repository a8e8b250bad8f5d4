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

// Whether `s` is well-formed UTF-8: no stray continuation byte, no
// truncated, overlong or surrogate sequence, nothing beyond U+10FFFF.
inline bool valid_utf8(const std::string& s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace detail

// `bytes` between double quotes as R prints a string it cannot show: every
// byte outside printable ASCII as \xNN (R's "a\xff"), so that the text
// reads alike in every locale.
inline std::string quoted_bytes(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : bytes) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out.push_back(static_cast<char>(c));
        } else {
          out += "\\x";
          out.push_back(digits[c >> 4]);
          out.push_back(digits[c & 0xF]);
        }
    }
  }
  out += "\"";
  return out;
}

// The UTF-8 bytes of the R string `s` (a CHARSXP; NA gives its two
// characters "NA", for callers that refuse NA first). Strings in UTF-8 or
// ASCII are taken as they are, and so are strings marked as bytes (they
// have no encoding to convert from: their bytes must be UTF-8 already);
// latin1 and native strings are converted, natively: R's translation raises
// R errors and warnings from inside the call. A string that is not valid in
// its encoding (a locale's invalid bytes, "a\xff" in a UTF-8 session) has no
// UTF-8 form and is refused, shown as R prints it.
inline std::string utf8_string(SEXP s) {
  const cetype_t enc = Rf_getCharCE(s);
  std::string bytes = detail::char_bytes(s);
  if (s == NA_STRING) return bytes;
  if (enc == CE_LATIN1) return detail::latin1_to_utf8(bytes);
  if (enc == CE_UTF8 || enc == CE_BYTES || detail::utf8_locale()) {
    if (detail::valid_utf8(bytes)) return bytes;
    throw std::invalid_argument(quoted_bytes(bytes) + (enc == CE_BYTES ? " (marked as bytes)" : "") +
                                " is not valid UTF-8");
  }
  std::string out;
  if (detail::recode(nl_langinfo(CODESET), "UTF-8", bytes, out)) return out.empty() ? bytes : out;
  throw std::invalid_argument(quoted_bytes(bytes) + " is not valid in the native encoding (" +
                              nl_langinfo(CODESET) + ")");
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
