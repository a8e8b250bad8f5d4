// The error type of the library (the storage layer's "R error at once") and
// the system cause of a failed write.
#ifndef CORVANE_COMMON_ERROR_HPP
#define CORVANE_COMMON_ERROR_HPP

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <Rcpp.h>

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

namespace detail {

// The operating-system errors that name why a file could not be written or
// opened (a full disk, a file-size limit, a quota, permissions, a read-only
// file system, an I/O error); any other errno names no cause worth reporting.
inline bool is_system_cause(int err) {
  switch (err) {
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
    case EACCES:
    case EPERM:
    case EROFS:
    case EIO:
      return true;
    default:
      return false;
  }
}

// The cause noted by the last storage failure of the current call, on any
// thread (0: none). A failure inside a parallel region is raised again on R's
// thread, whose errno is not the worker's, so the cause is kept here.
inline std::atomic<int>& noted_cause() {
  static std::atomic<int> cause(0);
  return cause;
}

// Whether a write of the current call was refused by the operating system
// (set by the file driver, hdf5_driver.hpp).
inline std::atomic<bool>& write_failure_flag() {
  static std::atomic<bool> failed(false);
  return failed;
}

}  // namespace detail

// Forgets every system cause and refused write met before: called when a
// routine starts, so a failure never outlives the call it belongs to.
inline void clear_system_cause() {
  detail::noted_cause().store(0);
  detail::write_failure_flag().store(false);
  errno = 0;
}

// The system cause of the current call's failure ("No space left on device",
// "File too large", ...), empty when HDF5's failure came from no such error.
// Only the file driver notes a cause, at the failing system call itself: a
// stale errno left by some harmless earlier call (a lock probe refused on a
// read-only file, say) must never be blamed for an unrelated failure.
inline std::string system_cause() {
  const int err = detail::noted_cause().load();
  return err == 0 ? std::string() : std::string(std::strerror(err));
}

// A failure text with the system cause after it, when there is one and the
// text does not carry it already.
inline std::string with_system_cause(const std::string& text) {
  const std::string cause = system_cause();
  if (cause.empty() || text.find(cause) != std::string::npos) return text;
  return text + ": " + cause;
}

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

}  // namespace Corvane

#endif
