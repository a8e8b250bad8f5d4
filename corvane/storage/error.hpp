// Failure types of the storage layer and the helper that carries failures out
// of OpenMP parallel regions.
#ifndef CORVANE_STORAGE_ERROR_HPP
#define CORVANE_STORAGE_ERROR_HPP

#include <exception>
#include <string>
#include <utility>

#include <Rcpp.h>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace Corvane {

// The storage layer's "R error at once". It carries the exact text the user
// sees and nothing else.
//
// WARNING: it deliberately does not derive from std::exception, so that the
// "<name> error: %s" handlers of front ends and block algorithms, which catch
// std::exception, cannot prefix it. Only the R-callable frame catches it, after
// every C++ destructor of the call has run, and raises it as an R error with
// this text. Building it makes no R call, so it may be thrown on any thread.
class StorageError {
 public:
  explicit StorageError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Throws the storage layer's error with the given text.
[[noreturn]] inline void raise_storage_error(const std::string& text) {
  throw StorageError(text);
}

// Call first inside a catch (...) block: rethrows the exceptions that must
// pass every catch-all unchanged (the storage layer's error, Rcpp's interrupt
// and an R jump that Rcpp intercepted) and returns for anything else.
inline void rethrow_if_pass_through() {
  try {
    throw;
  } catch (StorageError&) {
    throw;
  } catch (Rcpp::internal::InterruptedException&) {
    throw;
  } catch (Rcpp::LongjumpException&) {
    throw;
  } catch (...) {
  }
}

// Records the first failure met inside a parallel region so that the calling
// thread can raise it after the region. Inside a region nothing may call R or
// let an exception escape: workers call record() from their catch(...) and
// then skip the rest of their work (failed() tells them to).
class ParallelFailure {
 public:
  // Call from inside a catch block only.
  void record() noexcept {
#ifdef _OPENMP
#pragma omp critical(corvane_parallel_failure)
#endif
    {
      if (!first_) first_ = std::current_exception();
      failed_ = true;
    }
  }

  bool failed() const noexcept {
    bool value;
#ifdef _OPENMP
#pragma omp atomic read
#endif
    value = failed_;
    return value;
  }

  // Re-raises the recorded failure on the calling thread, after the region.
  void rethrow_if_failed() {
    if (first_) {
      std::exception_ptr p = first_;
      first_ = nullptr;
      failed_ = false;
      std::rethrow_exception(p);
    }
  }

 private:
  std::exception_ptr first_;
  bool failed_ = false;
};

}  // namespace Corvane

#endif
