// The one failure translation of the front ends: what a front end's section
// throws becomes an error whose text begins with the front end's name. The
// subsystems differ only in their wording, passed as a parameter.
#ifndef ZELQA_FRAME_FRONT_END_H
#define ZELQA_FRAME_FRONT_END_H

#include <H5Cpp.h>
#include <RcppEigen.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/r_values.hpp"

namespace zelqa {
namespace frame {

// How a front end words an HDF5 library exception.
enum class Hdf5Form {
  detail,         // "<name> HDF5 error: <detail>"
  unknown_error,  // "<name>: unknown error: <detail>"
  pass            // passed unchanged, for the call frame to report
};

// How a front end words its failures.
struct Wording {
  Hdf5Form hdf5;
  const char* separator;  // "<name><separator><what>" for a standard exception
  bool unknown_others;    // anything else: "<name>: unknown error" (else passed)
};

// The file-layer routines: "<name>: <what>", nothing passes but the storage
// layer's error, Rcpp's interrupt and an intercepted R jump.
constexpr Wording kFileLayer{Hdf5Form::detail, ": ", true};
// As kFileLayer, for the routines with no HDF5 form of their own.
constexpr Wording kFileLayerPlain{Hdf5Form::unknown_error, ": ", true};
// The analysis and the diagnostics that touch a file: "<name> error: <what>".
constexpr Wording kSubsystem{Hdf5Form::detail, " error: ", false};
// The diagnostics that touch no file: an HDF5 exception passes.
constexpr Wording kInMemory{Hdf5Form::pass, " error: ", false};

// R values a front end reads itself (elements of a list argument, the
// frame's vectors and matrices), converted natively, as the frame converts
// its arguments (r_values.hpp): never through R's coercion or Rcpp's.
// Lengths are checked as the frame checks its arguments, before anything is
// allocated: a vector holds at most R's integer range of elements.
// A numeric value as an Eigen matrix (a copy): a matrix, or a vector as one
// column.
inline Eigen::MatrixXd eigen_matrix(SEXP x) {
  if (!Rf_isMatrix(x)) Corvane::r_values::check_not_long(x);
  const Rcpp::NumericVector v(Corvane::r_values::coerce(x, REALSXP));
  Eigen::Index rows = v.size(), cols = 1;
  if (Rf_isMatrix(v)) {
    SEXP dim = Rf_getAttrib(v, R_DimSymbol);
    rows = INTEGER(dim)[0];
    cols = INTEGER(dim)[1];
  }
  return Eigen::Map<const Eigen::MatrixXd>(v.begin(), rows, cols);
}
// A numeric vector as an Eigen vector (a copy).
inline Eigen::VectorXd eigen_vector(SEXP x) {
  Corvane::r_values::check_not_long(x);
  const Rcpp::NumericVector v(Corvane::r_values::coerce(x, REALSXP));
  return Eigen::Map<const Eigen::VectorXd>(v.begin(), v.size());
}
// The bytes of each element of a character vector (NA as "NA"); anything
// else is refused.
inline std::vector<std::string> string_bytes(SEXP x) {
  if (TYPEOF(x) != STRSXP) {
    throw std::invalid_argument(std::string("Expecting a character vector: [type=") + Rf_type2char(TYPEOF(x)) + "].");
  }
  Corvane::r_values::check_not_long(x);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(Rf_xlength(x)));
  for (R_xlen_t i = 0; i < Rf_xlength(x); ++i) out.emplace_back(CHAR(STRING_ELT(x, i)));
  return out;
}

// Runs the section of the front end `name`, HDF5's automatic error printing
// switched off. Every object the section made is destroyed before the front
// end's error is thrown, so files are closed first. The storage layer's
// error, Rcpp's interrupt and an intercepted R jump always pass unchanged.
template <class Section>
auto guarded(const char* name, const Wording& wording, Section&& section) -> decltype(section()) {
  H5::Exception::dontPrint();
  std::string message;
  try {
    return section();
  } catch (H5::Exception& e) {
    if (wording.hdf5 == Hdf5Form::pass) throw;
    // The unknown-error form names HDF5's detail after its fixed text.
    const std::string detail = e.getDetailMsg();
    message = (wording.hdf5 == Hdf5Form::detail)
                  ? std::string(name) + " HDF5 error: " + detail
                  : std::string(name) + ": unknown error" + (detail.empty() ? std::string() : ": " + detail);
  } catch (std::exception& e) {
    message = std::string(name) + wording.separator + e.what();
  } catch (...) {
    if (!wording.unknown_others) throw;
    Corvane::rethrow_if_pass_through();
    message = std::string(name) + ": unknown error";
  }
  throw std::runtime_error(message);
}

}  // namespace frame
}  // namespace zelqa

#endif
