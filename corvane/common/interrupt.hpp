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
// The check is made only on R's thread (the thread that loaded the library)
// and never inside an OpenMP region; anywhere else it does nothing. It asks R
// at most once every kCheckEveryMs milliseconds, so a loop may call it after
// every block at no measurable cost.
//
// Test builds: the knob "interrupt_after_checks" (test_seam.hpp) makes the
// Nth check, counted from the seam's last clear_all(), act as an interrupt,
// wherever it runs.
#ifndef CORVANE_COMMON_INTERRUPT_HPP
#define CORVANE_COMMON_INTERRUPT_HPP

#include <Rcpp.h>
#include <R_ext/Utils.h>

#include <chrono>
#include <thread>

#include "openmp.hpp"
#include "test_seam.hpp"

namespace Corvane {

namespace detail {

// Least time between two of R's checks.
constexpr long kCheckEveryMs = 100;

// The thread that loaded the library: R's. Set while the shared object is
// loaded, which R does on its own thread (one copy per unit, all alike).
static const std::thread::id r_thread_id = std::this_thread::get_id();

inline void r_interrupt_probe(void*) { R_CheckUserInterrupt(); }

// The time of R's last check.
inline std::chrono::steady_clock::time_point& last_interrupt_check() {
  static std::chrono::steady_clock::time_point last{};
  return last;
}

}  // namespace detail

// Whether the caller runs on R's thread, outside any OpenMP region: where R
// may be asked anything.
inline bool on_r_thread() noexcept {
  return omp_in_parallel() == 0 && std::this_thread::get_id() == detail::r_thread_id;
}

// Throws Rcpp::internal::InterruptedException when the user has interrupted
// R. Call between the blocks of a long write, holding no lock.
inline void check_interrupt() {
  if (!on_r_thread()) return;
#ifdef CORVANE_TEST_SEAM
  double nth = 0;
  if (test_seam::lookup("interrupt_after_checks", nth) &&
      static_cast<double>(test_seam::read_count("interrupt_after_checks")) == nth) {
    throw Rcpp::internal::InterruptedException();
  }
#endif
  const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point& last = detail::last_interrupt_check();
  if (now - last < std::chrono::milliseconds(detail::kCheckEveryMs)) return;
  last = now;
  if (R_ToplevelExec(detail::r_interrupt_probe, nullptr) == FALSE) throw Rcpp::internal::InterruptedException();
}

}  // namespace Corvane

#endif
