// The user's interrupt (Ctrl-C) during a long write.
//
// A write of a large table runs for seconds or minutes inside one routine
// call; check_interrupt(), called between its blocks, lets R see a pending
// interrupt there. R's check runs under R_ToplevelExec, so R's jump never
// crosses a C++ frame: an interrupt becomes Rcpp's InterruptedException,
// which every catch-all of the library passes on (rethrow_if_pass_through)
// and the R call frame turns into R's own interrupt after the call's files
// have been rolled back whole.
//
// R's check also runs R's event handlers and the time limits of
// setTimeLimit(), and either may raise an R error there. Such an error is
// caught inside the check (R's own error catching, under R_ToplevelExec: no
// handler of the user's runs) and leaves as CheckError, an
// InterruptedException that carries the error's message: it passes every
// path an interrupt passes, the call is rolled back all the same, and the
// frame reports the message ("reached elapsed time limit"), never an
// interrupt. With R's interrupts suspended R's check does nothing: the
// call goes on, and the interrupt comes when they are resumed.
//
// The check is made only on R's thread (the thread that loaded the library)
// and never inside an OpenMP region; anywhere else it does nothing. It asks R
// at most once every kCheckEveryMs milliseconds, so a loop may call it after
// every block at no measurable cost.
//
// Once the check has raised an interrupt (or a CheckError), the routine call
// under way is rolled back whatever follows: interrupt_raised() tells the
// store so until the call's unit of work ends, and what the store still
// holds of the call (its decoded chunks) is then dropped, never written.
//
// Test builds: the knob "interrupt_after_checks" (test_seam.hpp) makes the
// Nth check, counted from the seam's last clear_all(), act as an interrupt,
// wherever it runs.
#ifndef CORVANE_COMMON_INTERRUPT_HPP
#define CORVANE_COMMON_INTERRUPT_HPP

#include <Rcpp.h>
#include <R_ext/Utils.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "openmp.hpp"
#include "test_seam.hpp"

namespace Corvane {

// An R error raised by R's interrupt check for another cause than the
// user's interrupt (an event handler's error, a time limit), with its
// message. It is an InterruptedException, so that it passes wherever the
// interrupt passes and rolls the call back as the interrupt does.
class CheckError : public Rcpp::internal::InterruptedException {
 public:
  explicit CheckError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

namespace detail {

// Least time between two of R's checks.
constexpr long kCheckEveryMs = 100;

// The thread that loaded the library: R's. Set while the shared object is
// loaded, which R does on its own thread (one copy per unit, all alike).
static const std::thread::id r_thread_id = std::this_thread::get_id();

// What R's check met: an R error's message (plain bytes: the handler runs
// inside R's frames, where nothing may throw).
struct CheckOutcome {
  bool errored = false;
  char message[1024] = {0};
};

inline SEXP r_check(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

// R's error handler of the check: keeps the condition's message.
inline SEXP r_check_failed(SEXP condition, void* data) {
  CheckOutcome* out = static_cast<CheckOutcome*>(data);
  out->errored = true;
  if (TYPEOF(condition) == VECSXP && Rf_xlength(condition) >= 1) {
    SEXP text = VECTOR_ELT(condition, 0);
    if (TYPEOF(text) == STRSXP && Rf_xlength(text) >= 1 && STRING_ELT(text, 0) != NA_STRING) {
      std::strncpy(out->message, CHAR(STRING_ELT(text, 0)), sizeof(out->message) - 1);
    }
  }
  return R_NilValue;
}

// R's check with its errors caught; an interrupt leaves R_ToplevelExec.
inline void r_interrupt_probe(void* data) { R_tryCatchError(r_check, nullptr, r_check_failed, data); }

// Whether an interrupt was raised since the flag was last cleared.
inline std::atomic<bool>& interrupt_raised_flag() {
  static std::atomic<bool> raised{false};
  return raised;
}

// Notes the interrupt about to be raised.
inline void note_interrupt_raised() noexcept {
  interrupt_raised_flag().store(true);
  test_seam::snapshot("interrupt");
}

// The time of R's last check.
inline std::chrono::steady_clock::time_point& last_interrupt_check() {
  static std::chrono::steady_clock::time_point last{};
  return last;
}

}  // namespace detail

// Whether check_interrupt() raised an interrupt or an R error of R's check
// since clear_interrupt_raised(): the call under way then rolls back.
inline bool interrupt_raised() noexcept { return detail::interrupt_raised_flag().load(); }

namespace detail {
// An interrupt (or an R error of R's check) met by poll_interrupt(), where
// nothing may throw, with the error's message (empty for the interrupt).
struct Polled {
  std::atomic<bool> met{false};
  std::string message;
};
inline Polled& polled() {
  static Polled p;
  return p;
}
}  // namespace detail

inline void clear_interrupt_raised() noexcept {
  detail::interrupt_raised_flag().store(false);
  detail::polled().met.store(false);
  detail::polled().message.clear();
}

// Whether the caller runs on R's thread, outside any OpenMP region: where R
// may be asked anything.
inline bool on_r_thread() noexcept {
  return omp_in_parallel() == 0 && std::this_thread::get_id() == detail::r_thread_id;
}

// Throws Rcpp::internal::InterruptedException when the user has interrupted
// R, CheckError when R's check raised an error of another cause. Call
// between the blocks of a long write, holding no lock.
inline void check_interrupt() {
  if (!on_r_thread()) return;
#ifdef CORVANE_TEST_SEAM
  double nth = 0;
  if (test_seam::lookup("interrupt_after_checks", nth) &&
      static_cast<double>(test_seam::read_count("interrupt_after_checks")) == nth) {
    detail::note_interrupt_raised();
    throw Rcpp::internal::InterruptedException();
  }
#endif
  const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point& last = detail::last_interrupt_check();
  if (now - last < std::chrono::milliseconds(detail::kCheckEveryMs)) return;
  last = now;
  detail::CheckOutcome met;
  if (R_ToplevelExec(detail::r_interrupt_probe, &met) == FALSE) {
    detail::note_interrupt_raised();
    throw Rcpp::internal::InterruptedException();
  }
  if (met.errored) {
    detail::note_interrupt_raised();
    throw CheckError(met.message[0] != '\0' ? met.message : "an R error in R's interrupt check");
  }
}

// The check where nothing may throw (a file's close, from destructors
// too): true when R's check raised an interrupt or an R error, which the
// call under way then meets as check_interrupt() would have thrown it (it
// rolls back, and the R call frame raises it when the call has ended:
// interrupt_polled()).
inline bool poll_interrupt() noexcept {
  try {
    check_interrupt();
    return false;
  } catch (CheckError& e) {
    try {
      detail::polled().message = e.message();
    } catch (...) {
    }
    detail::polled().met.store(true);
  } catch (...) {
    detail::polled().met.store(true);
  }
  return true;
}

// Whether poll_interrupt() met an interrupt or an R error since
// clear_interrupt_raised(); its message (empty for the interrupt).
inline bool interrupt_polled() noexcept { return detail::polled().met.load(); }
inline std::string polled_check_message() { return detail::polled().message; }

}  // namespace Corvane

#endif
