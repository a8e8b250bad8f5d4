// Test seam of the library.
//
// What it is for
//   The out-of-core paths (block-wise, strips, tiles) are chosen by the memory
//   rule and by size thresholds that small test matrices never reach. The seam
//   lets a test build replace such values, so that every out-of-core path can
//   run on matrices of a few rows and be compared with base R.
//
// How it works
//   Code reads a replaceable value through one accessor:
//       Corvane::test_seam::value("knob_name", normal_value)
//   or, when it must know whether a replacement is in force,
//       double v; if (Corvane::test_seam::lookup("knob_name", v)) ...
//   - Package build (CORVANE_TEST_SEAM not defined): value() returns
//     normal_value and lookup() returns false; both are trivial inline
//     functions and compile away. set()/clear() do not exist there, so package
//     code cannot change a knob. The package registers no routine and reads no
//     environment variable for the seam.
//   - Test build (test modules are compiled with -DCORVANE_TEST_SEAM): a test
//     routine calls set("knob_name", v) on R's thread; until clear() or
//     clear_all() every read of that knob gives v. read_count() tells how often
//     a knob was read, so a test can check that a path consulted its knob (a
//     misspelt name is otherwise silently ignored).
//   Each test module is a shared object of its own with its own copy of the
//   seam: knobs set through one module affect only code compiled into it.
//
// Rules for adding a knob
//   1. Read it at the one place that makes the decision, through value() or
//      lookup(); never scatter copies of the normal value.
//   2. Values are doubles; the accessor converts to the type of normal_value.
//      Keep knobs to sizes, counts and megabytes that fit a double exactly.
//   3. Prefer reading knobs on the calling thread, before a parallel region.
//      Reads are safe from workers (a mutex guards the table) but slower.
//   4. List the knob below with its unit and what it replaces.
//
// Knobs in use
//   available_memory_bytes  The operating system's reading of the available
//                           physical memory, in bytes, used by
//                           getAvailableMemoryMB (memory.hpp). A negative value
//                           stands for a failed query. The checks on the
//                           reading (fallback of 4000 MB) still apply.
//   memory_limit_mb         The limit of the memory rule, in MB (normally
//                           0.2 * max(available MB, 512)); fits_in_memory
//                           compares a matrix's size with it. Set it to 0 to
//                           send every path to its block-wise road.
//   pseudoinverse_svd_info  The status dgesvd reports to RcppPseudoinvHdf5
//                           (pseudoinverse.hpp): a positive count of
//                           superdiagonals that did not converge stands for
//                           a decomposition LAPACK could not finish.
//   cholesky_element_cap    Elements a strip of the block-wise Cholesky
//                           stages may hold (normally the memory tier:
//                           75M to 500M by available memory).
//   cholesky_strip_ceiling  The ceiling of those strips, in elements
//                           (normally 250,000,000).
//   cholesky_product_budget The element budget B of the strip rule of the
//                           block-wise inverse product (normally 25,000,000
//                           for n > 10000, else 6,250,000).
//   cholesky_tile_size      Side of the tiles of the tiled Cholesky road
//                           (normally 10000).
//   cholesky_tiled_order    Smallest order that takes the tiled road when
//                           the matrix does not fit memory (normally 50000).
//   cor_ave_block_elements  The number of values of X per column block of the
//                           correlation step (normally 4,000,000, less when
//                           the memory rule allows less; the block holds
//                           max(1, value / m) columns, rounded to whole
//                           chunks when that is at least half a chunk).
//   chunk_transfer_threads  The thread count of the store's chunk transfers
//                           (normally the thread rule's budget), read once
//                           by each whole or block transfer that moves whole
//                           chunks (storage/hdf5_chunk_io.hpp).
//   eigen_small_path_elements  Element count (n * n) below which the stored
//                           eigendecomposition takes its small path (normally
//                           53687091, eigen.hpp); set it to 1 to send every
//                           matrix to the large (held transposed) path.
//   result_block_elements   The number of values a block of the scores'
//                           streamed passes over a stored matrix holds (the
//                           table X by column blocks, XKX and U by row
//                           blocks) when the matrix does not fit the memory
//                           rule (normally a quarter of the rule's limit, at
//                           most 16,000,000). Read once per streamed pass, so
//                           its read count is the number of such passes.
//   fault_write_number      Injects a fault at operation N of the file
//                           driver and the rollback journal (every write,
//                           truncation, allocation and sync to a file or its
//                           journal counts, journal/rollback_journal.hpp).
//                           Read once per operation, so its read count is the
//                           number of operations made so far; set it beyond
//                           reach to count a call's operations.
//   fault_write_kind        The fault at that operation: 1 fails it with
//                           ENOSPC, 2 with EIO, 3 ends the process (_exit)
//                           before it, 4 prints "paused" on the standard
//                           error and waits there until a signal ends the
//                           process, 5 tears it as a crash would: a write of
//                           the journal's own I/O (journal_file.hpp's
//                           write_all: the journal, the first page, a
//                           rollback) reaches the file up to the last
//                           512-byte boundary within its first half, then
//                           the process ends (any other operation: as 3).
//   fault_write_again       A second operation N that fails too, after the
//                           first (a second fault in the same call).
//   fault_write_again_kind  Its kind (normally fault_write_kind's).
//   fault_write_onward      Non-zero: every operation after operation N
//                           fails too, as it did (kinds 1 and 2: a disk
//                           that refuses every write from then on, so that
//                           the rollback of the failed call fails as well).
//   journal_parses          Read (and counted) at every parse of a journal
//                           (journal/journal_file.hpp): its read count is the
//                           number of journals read whole.
//   journal_recovery_polls  Read (and counted) each time a reader asks
//                           whether a journal beside its file is to be rolled
//                           back (journal/journal_recovery.hpp).
//   call_lock_wait_ms       The bound of a wait for the call lock, in
//                           milliseconds (normally 20000, call_lock.hpp).
//   call_lock_no_ofd        Non-zero: the call lock takes no OFD lock, as
//                           on a kernel without them (normally 0,
//                           call_lock.hpp); writers then wait for each
//                           other through the writer's claim alone. The
//                           creator of a file then holds its creation's
//                           journal by flock alone, and judges of a
//                           creation look for that alone
//                           (journal/journal_creator_lock.hpp).
//   creator_flock_errno     Non-zero: the errno with which the creator's
//                           flock on its creation's journal is refused, as
//                           on a file system without locks (normally the
//                           flock's own, journal/journal_creator_lock.hpp).
//   reader_recovery_pause_ms  A pause, in milliseconds, of a reader that
//                           rolls back a journal left beside a file, under
//                           the call lock's exclusive hold, before the
//                           rollback (normally none, call_lock_marks.hpp).
//   recovery_open_errno     Non-zero: the errno with which the recovery of a
//                           journal left beside a file fails to open the file
//                           for writing, as on read-only media (normally the
//                           open's own, journal/journal_recovery.hpp).
//   create_lock_pause_ms    A pause, in milliseconds, of a call that creates
//                           a new file, between creating it and locking it
//                           (normally none, hdf5_file.hpp createFile()), as
//                           a stopped process or a slow network file system
//                           would make.
//   create_check_pause_ms   A pause, in milliseconds, of a call that creates
//                           a new file, after it has seen no other creation
//                           of it under way and before it looks at its
//                           journal's name (normally none, hdf5_file.hpp).
//   create_link_pause_ms    A pause, in milliseconds, of a creation between
//                           the naming of its journal and that of its file
//                           (normally none, journal/journal_creation.hpp).
//   trust_persisted_free_space  Non-zero: an open for writing keeps a file's
//                           persisted free-space information, as a library
//                           without HDF5's "null_fsm_addr" property would
//                           (normally dropped, hdf5_file.hpp).
//   eigen_partial_solver_fails  Non-zero: the eigen step's dense solve
//                           takes the k largest pairs as not found by the
//                           partial solver (dsyevr), as on a cluster of equal
//                           eigenvalues, and computes every pair instead
//                           (normally 0, analysis/eigen_step.cpp).
//   pipeline_block_elements The number of values a column block of the
//                           alignment copy and a row block of the eigen step's
//                           streamed passes hold (normally 4,000,000).
//   interrupt_after_checks  The Nth interrupt check (check_interrupt,
//                           interrupt.hpp: between the blocks of a long
//                           write), counted from the last clear_all(), acts as
//                           the user's interrupt (normally only R's own
//                           pending interrupt does). Read once per check on
//                           R's thread, so its read count is the number of
//                           checks made so far.
//   strip_chunk_encodes     Read (and counted) for every chunk of the table
//                           of decoded chunks, or of a strip beyond its
//                           budget, encoded and written (storage/
//                           hdf5_chunk_table.hpp, hdf5_chunk_strips.hpp).
//
// Moments
//   snapshot("interrupt") keeps every knob's read count when check_interrupt
//   raises an interrupt (the seam's or R's), snapshot("fault") when a
//   fault_write_number fault is injected; read_count_at() reads them, so a
//   test can tell what the store did after that moment.
#ifndef CORVANE_COMMON_TEST_SEAM_HPP
#define CORVANE_COMMON_TEST_SEAM_HPP

#include <time.h>

#include <cerrno>

#ifdef CORVANE_TEST_SEAM
#include <map>
#include <mutex>
#include <string>
#endif

namespace Corvane {
namespace test_seam {

#ifdef CORVANE_TEST_SEAM

namespace detail {
struct Table {
  std::mutex mutex;
  std::map<std::string, double> values;
  std::map<std::string, long> reads;
  std::map<std::string, std::map<std::string, long>> moments;
};
// Never destroyed: the file driver and the journal read knobs from HDF5's
// closes at the process's exit, which run after static objects are gone.
inline Table& table() {
  static Table* t = new Table();
  return *t;
}
}  // namespace detail

// Replaces knob `name` by `v` until cleared.
inline void set(const std::string& name, double v) {
  detail::Table& t = detail::table();
  std::lock_guard<std::mutex> guard(t.mutex);
  t.values[name] = v;
}

// Restores knob `name` to its normal value.
inline void clear(const std::string& name) {
  detail::Table& t = detail::table();
  std::lock_guard<std::mutex> guard(t.mutex);
  t.values.erase(name);
}

// Restores every knob and forgets the read counts.
inline void clear_all() {
  detail::Table& t = detail::table();
  std::lock_guard<std::mutex> guard(t.mutex);
  t.values.clear();
  t.reads.clear();
  t.moments.clear();
}

// Keeps the read counts of every knob as they are now, under `moment`.
inline void snapshot(const char* moment) {
  detail::Table& t = detail::table();
  std::lock_guard<std::mutex> guard(t.mutex);
  t.moments[moment] = t.reads;
}

// The read count of knob `name` at the last snapshot of `moment`; -1 when
// none was taken since the last clear_all().
inline long read_count_at(const std::string& moment, const std::string& name) {
  detail::Table& t = detail::table();
  std::lock_guard<std::mutex> guard(t.mutex);
  std::map<std::string, std::map<std::string, long>>::const_iterator m = t.moments.find(moment);
  if (m == t.moments.end()) return -1;
  std::map<std::string, long>::const_iterator it = m->second.find(name);
  return it == m->second.end() ? 0 : it->second;
}

// Number of reads of knob `name` since the last clear_all().
inline long read_count(const std::string& name) {
  detail::Table& t = detail::table();
  std::lock_guard<std::mutex> guard(t.mutex);
  std::map<std::string, long>::const_iterator it = t.reads.find(name);
  return it == t.reads.end() ? 0 : it->second;
}

// True, with the replacement in `out`, when knob `name` is set.
inline bool lookup(const char* name, double& out) {
  detail::Table& t = detail::table();
  std::lock_guard<std::mutex> guard(t.mutex);
  ++t.reads[name];
  std::map<std::string, double>::const_iterator it = t.values.find(name);
  if (it == t.values.end()) return false;
  out = it->second;
  return true;
}

#else

inline bool lookup(const char*, double&) { return false; }
inline void snapshot(const char*) {}

#endif

// The replacement of knob `name` when one is set, else `normal`.
template <class T>
inline T value(const char* name, T normal) {
  double v;
  if (lookup(name, v)) return static_cast<T>(v);
  return normal;
}

// Sleeps for the milliseconds of knob `name` when it is set and positive
// (the test build's pauses at chosen points; nothing in the package build).
inline void pause(const char* name) {
  const double ms = value(name, 0.0);
  if (!(ms > 0)) return;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>((ms - 1000.0 * static_cast<double>(ts.tv_sec)) * 1e6);
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace test_seam
}  // namespace Corvane

#endif
