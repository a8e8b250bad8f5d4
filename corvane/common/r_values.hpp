// R values read as C++ values without R's coercion.
//
// R's own coercion (Rf_coerceVector, Rf_asInteger, and Rcpp's conversions
// built on them) raises R warnings ("NAs introduced by coercion to integer
// range", "imaginary parts discarded in coercion") straight from inside the
// call: a user's warning handler would run there, and options(warn = 2) would
// jump over the call's C++ frames. Rcpp's conversion to strings evaluates
// as.character() found from the user's workspace. Here every element is read
// natively, the value R's coercion gives, and what R would have warned about
// is either refused (a C++ exception, raised as an R error once the call has
// ended) or recorded as the library's warning (warning.hpp), raised once the
// call is over. The refusals keep Rcpp's wording where Rcpp refused alike.
//
// R's thread only. Nothing here evaluates R code; R is called only to
// allocate (guarded, r_alloc.hpp).
#ifndef CORVANE_COMMON_R_VALUES_HPP
#define CORVANE_COMMON_R_VALUES_HPP

#include <Rcpp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "r_alloc.hpp"
#include "warning.hpp"

namespace Corvane {
namespace r_values {

// What becomes of a double beyond R's integer range (R's coercion gives NA
// with a warning): refused, naming the value, or clamped to the range (a
// count that is bounded anyway, such as a thread count).
enum class Beyond { refuse, clamp };

// R's warning of a complex number whose imaginary part is dropped.
constexpr const char* IMAGINARY_DISCARDED = "imaginary parts discarded in coercion";

// Rcpp's refusal of a value of the wrong type for `target` ("integer",
// "double", "logical").
[[noreturn]] inline void not_compatible(SEXP x, SEXPTYPE target) {
  throw std::invalid_argument(std::string("Not compatible with requested type: [type=") + Rf_type2char(TYPEOF(x)) +
                              "; target=" + Rf_type2char(target) + "].");
}

// Rcpp's refusal of a value that is not a single element. The length is
// R's long length (Rf_length raises R's own error on a long vector).
inline void check_single(SEXP x) {
  if (Rf_xlength(x) != 1) {
    throw std::invalid_argument("Expecting a single value: [extent=" + std::to_string(Rf_xlength(x)) + "].");
  }
}

// The longest vector a routine takes where one element stands for a table,
// a variable, an identifier or an attribute: R's integer range, which
// indexes the routines' results. A longer one (a compact sequence such as
// 1:(2^31 + 5) costs nothing to make) is refused before anything of its
// size is allocated or any element read.
constexpr R_xlen_t MAX_ELEMENTS = R_LEN_T_MAX;

inline void check_not_long(SEXP x) {
  const R_xlen_t n = Rf_xlength(x);
  if (n > MAX_ELEMENTS) {
    throw std::invalid_argument("Expecting at most " + std::to_string(MAX_ELEMENTS) + " elements: [extent=" +
                                std::to_string(n) + "].");
  }
}

// The refusal of a vector whose length is not `expected`, `each` saying
// what one element stands for: "Expecting one value per table (3):
// [extent=2147483653]."
inline void check_length(SEXP x, R_xlen_t expected, const char* each) {
  const R_xlen_t n = Rf_xlength(x);
  if (n != expected) {
    throw std::invalid_argument(std::string("Expecting one value per ") + each + " (" + std::to_string(expected) +
                                "): [extent=" + std::to_string(n) + "].");
  }
}

// Whether `x` is of a type whose elements convert to numbers.
inline bool numeric_kind(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

// The refusal of a double beyond R's integer range.
[[noreturn]] inline void beyond_int(double v) {
  // As R prints it: the shorter of the fixed and the scientific forms.
  char fixed[64];
  char sci[64];
  if (std::isinf(v)) {
    std::snprintf(fixed, sizeof(fixed), "%s", v > 0 ? "Inf" : "-Inf");
  } else {
    std::snprintf(fixed, sizeof(fixed), "%.15g", v);
    for (int digits = 0; digits < 15; ++digits) {
      std::snprintf(sci, sizeof(sci), "%.*e", digits, v);
      if (std::strtod(sci, nullptr) == v) break;
    }
    if (std::strlen(sci) < std::strlen(fixed)) std::snprintf(fixed, sizeof(fixed), "%s", sci);
  }
  throw std::out_of_range(std::string(fixed) + " is out of the integer range");
}

// A double as R's integer: NA for NaN, truncated toward zero inside the
// range; beyond it refused or clamped to +-2147483647.
inline int double_to_int(double v, Beyond beyond) {
  if (std::isnan(v)) return NA_INTEGER;
  if (v < 2147483648.0 && v > -2147483648.0) return static_cast<int>(v);
  if (beyond == Beyond::refuse) beyond_int(v);
  return v > 0 ? 2147483647 : -2147483647;
}

// Element i of `x` (a numeric kind) as a double, as R's coercion gives it;
// `imaginary` is set when a complex element's imaginary part is dropped.
inline double element_double(SEXP x, R_xlen_t i, bool& imaginary) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP: {
      const int v = TYPEOF(x) == LGLSXP ? LOGICAL(x)[i] : INTEGER(x)[i];
      return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
    }
    case REALSXP:
      return REAL(x)[i];
    case CPLXSXP: {
      const Rcomplex c = COMPLEX(x)[i];
      if (std::isnan(c.r) || std::isnan(c.i)) return NA_REAL;
      if (c.i != 0) imaginary = true;
      return c.r;
    }
    case RAWSXP:
      return static_cast<double>(RAW(x)[i]);
    default:
      not_compatible(x, REALSXP);
  }
}

// Element i of `x` (a numeric kind) as R's integer.
inline int element_int(SEXP x, R_xlen_t i, Beyond beyond, bool& imaginary) {
  switch (TYPEOF(x)) {
    case LGLSXP:
      return LOGICAL(x)[i];
    case INTSXP:
      return INTEGER(x)[i];
    case RAWSXP:
      return static_cast<int>(RAW(x)[i]);
    default:
      return double_to_int(element_double(x, i, imaginary), beyond);
  }
}

// Element i of `x` (a numeric kind) as R's logical (NA_LOGICAL for NA).
inline int element_logical(SEXP x, R_xlen_t i) {
  switch (TYPEOF(x)) {
    case LGLSXP:
      return LOGICAL(x)[i];
    case INTSXP: {
      const int v = INTEGER(x)[i];
      return v == NA_INTEGER ? NA_LOGICAL : (v != 0);
    }
    case REALSXP: {
      const double v = REAL(x)[i];
      return std::isnan(v) ? NA_LOGICAL : (v != 0);
    }
    case CPLXSXP: {
      const Rcomplex c = COMPLEX(x)[i];
      return (std::isnan(c.r) || std::isnan(c.i)) ? NA_LOGICAL : (c.r != 0 || c.i != 0);
    }
    case RAWSXP:
      return RAW(x)[i] != 0;
    default:
      not_compatible(x, LGLSXP);
  }
}

inline void warn_if_imaginary(bool imaginary) {
  if (imaginary) raise_r_warning(IMAGINARY_DISCARDED);
}

// One string's bytes (NA as "NA"); anything but a single string is refused
// as Rcpp refuses it.
inline std::string scalar_string(SEXP x) {
  if (TYPEOF(x) != STRSXP || Rf_xlength(x) != 1) {
    throw std::invalid_argument(std::string("Expecting a single string value: [type=") + Rf_type2char(TYPEOF(x)) +
                                "; extent=" + std::to_string(Rf_xlength(x)) + "].");
  }
  return CHAR(STRING_ELT(x, 0));
}

// One value as an int (R's NA is NA_INTEGER).
inline int scalar_int(SEXP x, Beyond beyond = Beyond::refuse) {
  check_single(x);
  if (!numeric_kind(x)) not_compatible(x, INTSXP);
  bool imaginary = false;
  const int v = element_int(x, 0, beyond, imaginary);
  warn_if_imaginary(imaginary);
  return v;
}

// One value as a double (R's NA is NA_REAL).
inline double scalar_double(SEXP x) {
  check_single(x);
  if (!numeric_kind(x)) not_compatible(x, REALSXP);
  bool imaginary = false;
  const double v = element_double(x, 0, imaginary);
  warn_if_imaginary(imaginary);
  return v;
}

// One value as a flag; NA is refused.
inline bool scalar_bool(SEXP x) {
  check_single(x);
  if (!numeric_kind(x)) not_compatible(x, LGLSXP);
  const int v = element_logical(x, 0);
  if (v == NA_LOGICAL) throw std::invalid_argument("must be TRUE or FALSE, not NA");
  return v != 0;
}

// A character vector as it is (the library's own names, read from a file);
// anything else is refused.
inline Rcpp::CharacterVector character(SEXP x) {
  if (TYPEOF(x) != STRSXP) not_compatible(x, STRSXP);
  return Rcpp::CharacterVector(x);
}

// `x` as an R vector of `type` (REALSXP, INTSXP or LGLSXP) with its
// attributes (dimensions, names), as R's coercion makes it: `x` itself when
// it is of that type already. Not protected: wrap it in an Rcpp object at
// once.
inline SEXP coerce(SEXP x, SEXPTYPE type, Beyond beyond = Beyond::refuse) {
  if (TYPEOF(x) == type) return x;
  if (!numeric_kind(x)) not_compatible(x, type);
  const R_xlen_t n = Rf_xlength(x);
  Rcpp::Shield<SEXP> out(alloc_r_vector(type, n));
  bool imaginary = false;
  if (type == REALSXP) {
    double* to = REAL(out);
    for (R_xlen_t i = 0; i < n; ++i) to[i] = element_double(x, i, imaginary);
  } else if (type == INTSXP) {
    int* to = INTEGER(out);
    for (R_xlen_t i = 0; i < n; ++i) to[i] = element_int(x, i, beyond, imaginary);
  } else {
    int* to = LOGICAL(out);
    for (R_xlen_t i = 0; i < n; ++i) to[i] = element_logical(x, i);
  }
  SEXP target = out;
  run_r_allocations([&]() { SHALLOW_DUPLICATE_ATTRIB(target, x); });
  warn_if_imaginary(imaginary);
  return out;
}

}  // namespace r_values
}  // namespace Corvane

#endif
