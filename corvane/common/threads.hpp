// The thread policy of the library: the one place that decides how many
// threads a parallel region uses.
//
// In a process forked from the caller (fork.hpp) the budget is 1.
// The process thread budget comes from the processor count, the OpenMP
// runtime's limits and these environment variables, read anew at every
// evaluation (in this order, so their warnings come in this order too):
//   R_DATATABLE_NUM_THREADS        explicit budget (capped by the processors)
//   R_DATATABLE_NUM_PROCS_PERCENT  otherwise this percentage of the
//                                  processors, 2 to 100, default 50
//   OMP_THREAD_LIMIT, OMP_NUM_THREADS  upper caps
//   R_DATATABLE_THROTTLE           read and validated only (default 1024)
//
// Rules for every parallel region of the library:
//   1. Its thread count is region_threads(threads, parallel) (or
//      clamp_region_threads of a count derived from thread_budget), given in a
//      num_threads() clause. Never pass get_number_threads() straight to
//      num_threads(): it returns a given count of 0 or below unchanged, and
//      such a count must not reach OpenMP (num_threads(0) is non-conforming;
//      libgomp reads a negative count as a huge unsigned one).
//   2. Do not call omp_set_num_threads() to size a region: that setting
//      persists for the calling thread and caps every later budget through
//      omp_get_max_threads(). (The parallel-flag road of the cross-products
//      does so on purpose; mark such a line with "thread-rule:".)
//   3. Evaluate the rule on the calling thread, before the region: it reads
//      the environment and raises R warnings. Never call it inside a region.
// A test scans the sources for regions without a num_threads() clause; a
// region that deliberately runs with the runtime default carries a
// "thread-rule:" comment on the pragma line or the line above.
#ifndef CORVANE_COMMON_THREADS_HPP
#define CORVANE_COMMON_THREADS_HPP

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <dlfcn.h>

#include <RcppEigen.h>

#include "openmp.hpp"
#include "call_scope.hpp"
#include "fork.hpp"
#include "r_values.hpp"
#include "warning.hpp"

namespace corvane_thread_rule_detail {
// Storage of the process thread budget: one int shared by every translation
// unit (a function-local static of an inline function).
inline int& budget_storage() {
  static int budget = 1;
  return budget;
}
}  // namespace corvane_thread_rule_detail

// The process thread budget written by the latest evaluation of the rule
// (initDTthreads or get_number_threads); at least 1. Read it right after
// calling initDTthreads; calling thread only.
static int& thread_budget __attribute__((unused)) =
    corvane_thread_rule_detail::budget_storage();

// Reads environment variable `name` as an integer of at least 1.
// Unset or empty: `deflt`, silently. Otherwise the text must be one base-10
// integer in the range of a 32-bit int, with optional white space around it
// and an optional sign, and at least 1; any other text (letters, a decimal
// point, only blanks, 0, a negative number, a number beyond 2^31 - 1) raises
// the R warning below and gives `deflt`.
//
// NOTE: `long` is 64 bits on Linux, so strtol accepts 2^31 .. 2^63 - 1
// without ERANGE; the explicit range test keeps "4294967297" from wrapping to 1.
// Calling thread only (it may raise an R warning).
static inline int read_env_int(const char* name, int deflt) {
  const char* text = std::getenv(name);
  if (text == nullptr || text[0] == '\0') return deflt;
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  bool range_error = errno != 0 || value > INT_MAX || value < INT_MIN;
  while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (!range_error && *end == '\0' && value >= 1) return static_cast<int>(value);
  Corvane::raise_r_warning(std::string("Ignoring invalid ") + name + "==\"" + text +
                           "\". Not an integer >= 1. Please remove any characters that are "
                           "not a digit [0-9].");
  return deflt;
}

// Evaluates the process thread budget from the processors, the OpenMP
// runtime's limits and the environment, stores it in thread_budget and
// returns it (at least 1). Calling thread only; may raise R warnings.
inline int initDTthreads() {
  const int procs = omp_get_num_procs();
  int budget;
  int n = read_env_int("R_DATATABLE_NUM_THREADS", INT_MIN);
  if (n >= 1) {
    budget = n < procs ? n : procs;
  } else {
    int percent = read_env_int("R_DATATABLE_NUM_PROCS_PERCENT", 50);
    if (percent < 2 || percent > 100) {
      Corvane::raise_r_warning(
          "Ignoring invalid R_DATATABLE_NUM_PROCS_PERCENT==" + std::to_string(percent) +
          ". If used it must be an integer between 2 and 100. Default is 50. See ?setDTtheads.");
      percent = 50;
    }
    budget = procs * percent / 100;  // truncating 32-bit division
    if (budget <= 0) budget = 1;
  }
  const int runtime_limit = omp_get_thread_limit();
  if (runtime_limit < budget) budget = runtime_limit;
  const int runtime_setting = omp_get_max_threads();
  if (runtime_setting < budget) budget = runtime_setting;
  const int env_limit = read_env_int("OMP_THREAD_LIMIT", INT_MAX);
  if (env_limit < budget) budget = env_limit;
  const int env_threads = read_env_int("OMP_NUM_THREADS", INT_MAX);
  if (env_threads < budget) budget = env_threads;
  if (budget <= 0) budget = 1;
  // A process forked from one whose threads ran has no workers (fork.hpp).
  if (Corvane::fork_watch::forked()) budget = 1;
  corvane_thread_rule_detail::budget_storage() = budget;
  (void)read_env_int("R_DATATABLE_THROTTLE", 1024);
  return budget;
}

// The thread count of one parallel region from a caller's optional thread
// count and optional parallel flag (R NULL = not given):
//   flag FALSE                -> 1
//   count NULL                -> the budget (evaluated a second time)
//   count c                   -> c when c <= budget, else the budget;
//                                a c of 0 or below comes back unchanged.
// The budget is evaluated first whatever the arguments are, so its warnings
// are raised even when the result is 1. An optional that was never set
// throws Rcpp's "Not initialized"; a value that is not a single number or
// logical fails in Rcpp's conversion. Calling thread only.
// For a num_threads() clause use region_threads(), which never gives < 1.
inline int get_number_threads(Rcpp::Nullable<int> threads, Rcpp::Nullable<bool> parallel) {
  const int budget = initDTthreads();
  if (parallel.isNotNull() && !Corvane::r_values::scalar_bool(parallel.get())) return 1;
  if (threads.isNull()) return initDTthreads();
  const int t = Corvane::r_values::scalar_int(threads.get());
  return t <= budget ? t : budget;
}

// A thread count raised to at least 1: the form every num_threads() clause
// takes when its count is not from region_threads().
inline int clamp_region_threads(int n) { return n < 1 ? 1 : n; }

// The thread count every parallel region of the library uses: the region
// count of get_number_threads, raised to 1 when a caller gave 0 or less.
inline int region_threads(Rcpp::Nullable<int> threads, Rcpp::Nullable<bool> parallel) {
  return clamp_region_threads(get_number_threads(threads, parallel));
}

// The thread count of everything a library call runs beside its own parallel
// regions: BLAS and LAPACK calls and Eigen's products made on the calling
// thread. Without it those follow the runtime's default (every core, or
// OMP_NUM_THREADS) while the regions follow the budget (half the cores by
// default), so a call used more threads than its budget and, on a busy
// machine, BLAS teams of all cores spin at their barriers against other
// processes.
//
// For the lifetime of the object the calling thread's OpenMP setting is the
// call's region count, and the previous setting is restored on every way out,
// so nothing outlives the call (the rule's budget, read through
// omp_get_max_threads(), is the same before and after). Inside that lifetime
// a later evaluation of the rule gives the same budget, capped by this count.
// OpenBLAS built on OpenMP and Eigen's products follow the calling thread's
// setting and run on one thread inside a region of several; OpenBLAS built on
// its own threads is set to the same count through its run-time interface,
// when it is the BLAS in use, and restored the same way. No environment
// variable is read or written here beyond the rule's own.
// Calling thread only, outside every region.
// (A call left by a long jump restores it too: call_scope.hpp.)
class ScopedCallThreads {
 public:
  explicit ScopedCallThreads(int threads) : previous_(omp_get_max_threads()) {
    const int count = clamp_region_threads(threads);
    omp_set_num_threads(count);  // thread-rule: scoped to the call, restored by the destructor
    using get_fn = int (*)();
    using set_fn = void (*)(int);
    get_fn parallel = reinterpret_cast<get_fn>(dlsym(RTLD_DEFAULT, "openblas_get_parallel"));
    get_fn get = reinterpret_cast<get_fn>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    set_ = reinterpret_cast<set_fn>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    // 1: OpenBLAS's own thread pool (0 sequential, 2 OpenMP).
    if (parallel != nullptr && get != nullptr && set_ != nullptr && parallel() == 1) {
      blas_previous_ = get();
      set_(count);
    } else {
      set_ = nullptr;
    }
    const int previous = previous_, blas_previous = blas_previous_;
    void (*set)(int) = set_;
    ticket_ = Corvane::call_scope::enlist([previous, blas_previous, set]() { restore(previous, blas_previous, set); });
  }
  ~ScopedCallThreads() {
    Corvane::call_scope::delist(ticket_);
    restore(previous_, blas_previous_, set_);
  }
  ScopedCallThreads(const ScopedCallThreads&) = delete;
  ScopedCallThreads& operator=(const ScopedCallThreads&) = delete;

 private:
  static void restore(int previous, int blas_previous, void (*set)(int)) noexcept {
    if (set != nullptr && blas_previous >= 1) set(blas_previous);
    omp_set_num_threads(previous);  // thread-rule: the caller's setting back
  }

  int previous_;
  int blas_previous_ = 0;
  void (*set_)(int) = nullptr;
  long ticket_ = 0;
};

#endif
