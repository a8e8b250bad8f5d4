// R results whose sizes come from a file. A file is untrusted input: its
// sizes are checked before anything is allocated, and R's allocation is made
// so that a failure unwinds C++ (destructors run, files close) instead of
// jumping over it.
#ifndef CORVANE_COMMON_R_ALLOC_HPP
#define CORVANE_COMMON_R_ALLOC_HPP

#include <Rcpp.h>

#include <exception>
#include <memory>
#include <utility>

namespace Corvane {

// An R vector of n elements of `type`. A failed allocation ("cannot allocate
// vector of size ...") leaves as Rcpp's LongjumpException, which every
// catch-all passes on and the call frame resumes as the R error once the
// call's C++ objects are gone. Calling thread only. The result is not
// protected: wrap it in an Rcpp object at once.
inline SEXP alloc_r_vector(SEXPTYPE type, R_xlen_t n) {
  return Rcpp::unwindProtect([&]() -> SEXP { return Rf_allocVector(type, n); });
}

// An R matrix of rows x cols elements of `type`, as alloc_r_vector.
inline SEXP alloc_r_matrix(SEXPTYPE type, int rows, int cols) {
  return Rcpp::unwindProtect([&]() -> SEXP { return Rf_allocMatrix(type, rows, cols); });
}

// Runs `fill`, a loop of R calls that allocate (Rf_mkCharLenCE into a
// vector's elements, say), so that an allocation failure unwinds C++ as
// alloc_r_vector does: HDF5 objects and buffers alive around the loop are
// released by their destructors. `fill` must throw no C++ exception (it would
// cross R's frames). Calling thread only.
template <class Fill>
inline void run_r_allocations(Fill&& fill) {
  Rcpp::unwindProtect([&]() -> SEXP {
    fill();
    return R_NilValue;
  });
}

// Runs `work`, which calls R's API (a conversion of an R value, an
// allocation) and may throw C++ exceptions, so that an R error it raises
// leaves as Rcpp's LongjumpException (C++ unwinds; the call frame resumes
// the error once the call's C++ objects are gone) and its C++ exceptions
// pass unchanged. Returns what `work` returns. Calling thread only.
template <class Work>
inline auto r_guarded(Work&& work) -> decltype(work()) {
  using Value = decltype(work());
  std::exception_ptr failure;
  std::unique_ptr<Value> value;
  Rcpp::unwindProtect([&]() -> SEXP {
    try {
      value.reset(new Value(work()));
    } catch (...) {
      failure = std::current_exception();  // never across R's frames
    }
    return R_NilValue;
  });
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

}  // namespace Corvane

#endif
