// Shared pieces of the Cholesky inverse of a stored matrix (cholesky.hpp):
// the failure wrapping of its routines, the memory tiers and the sizes that
// test builds may replace, and the parallel loop over chunks that the
// block-wise and tiled roads run their Eigen kernels in.
//
// Coordinates. A stored square matrix is addressed in the dataset's own
// order: element [p][q] has p along the first HDF5 dimension. A block read
// at offset {p0, q0} with count {h, w} fills a buffer that is the row-major
// h x w matrix E(a, c) = [p0 + a][q0 + c]; the routines work on that buffer
// through a row-major Eigen map (no reordering copy) and write it back with
// the block write of a vector of doubles, so [p0 + a][q0 + c] receives
// E(a, c) again. Factors and inverse factors are lower triangular in these
// coordinates (p >= q), so an R reader sees their transposes.
#ifndef CORVANE_ALGEBRA_CHOLESKY_COMMON_HPP
#define CORVANE_ALGEBRA_CHOLESKY_COMMON_HPP

#include <H5Cpp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <RcppEigen.h>

#include "../common/error.hpp"
#include "../common/memory.hpp"
#include "../common/openmp.hpp"
#include "../common/parallel_failure.hpp"
#include "../common/test_seam.hpp"
#include "../common/threads.hpp"
#include "../storage/hdf5_dataset.hpp"

namespace Corvane {
namespace cholesky_detail {

typedef Eigen::Map<RowMajorMatrixXd> RowMap;

// Stride and block of one element, the only ones these routines use.
inline const std::vector<hsize_t>& ones() {
  static const std::vector<hsize_t> v = {1, 1};
  return v;
}

// How a routine reports what escapes its body.
enum class Forms {
  // HDF5 file, group and dataset exceptions become "<name> (File IException)",
  // "(Group IException)", "(DataSet IException)"; a standard exception
  // "<name>: <message>"; anything else "<name> (unknown reason)".
  All,
  // Only standard exceptions are rewritten ("<name>: <message>"); HDF5 and
  // other exceptions reach the caller's own handler unchanged.
  StandardOnly
};

// Runs `body` and rethrows its failures in the routine's own words. The
// storage layer's error, Rcpp's interrupt and an intercepted R jump pass
// unchanged. Nested routines stack their prefixes.
template <class Body>
inline void run_reporting(const char* name, Forms forms, Body&& body) {
  const std::string routine(name);
  try {
    body();
  } catch (H5::FileIException&) {
    if (forms == Forms::StandardOnly) throw;
    throw std::runtime_error(routine + " (File IException)");
  } catch (H5::GroupIException&) {
    if (forms == Forms::StandardOnly) throw;
    throw std::runtime_error(routine + " (Group IException)");
  } catch (H5::DataSetIException&) {
    if (forms == Forms::StandardOnly) throw;
    throw std::runtime_error(routine + " (DataSet IException)");
  } catch (std::exception& e) {
    throw std::runtime_error(routine + ": " + e.what());
  } catch (...) {
    rethrow_if_pass_through();
    if (forms == Forms::StandardOnly) throw;
    throw std::runtime_error(routine + " (unknown reason)");
  }
}

// Elements a strip of the block-wise road may hold: the memory tier of the
// available memory, read now (> 64000 MB: 500M; > 16000: 200M; > 8000: 125M;
// else 75M), never more than the strip ceiling (250M elements), so a small
// machine is never asked for more than its tier. Test builds replace the tier
// (knob "cholesky_element_cap") and the ceiling ("cholesky_strip_ceiling").
inline std::uint64_t strip_element_limit() {
  const std::uint64_t mb = getAvailableMemoryMB();
  std::uint64_t tier = mb > 64000 ? 500000000u : mb > 16000 ? 200000000u : mb > 8000 ? 125000000u : 75000000u;
  tier = test_seam::value<std::uint64_t>("cholesky_element_cap", tier);
  const std::uint64_t ceiling = test_seam::value<std::uint64_t>("cholesky_strip_ceiling", 250000000u);
  return std::max<std::uint64_t>(1, std::min(tier, ceiling));
}

// Side of a tile of the tiled road (10000; knob "cholesky_tile_size").
inline std::int64_t tile_size() {
  return std::max<std::int64_t>(1, test_seam::value<std::int64_t>("cholesky_tile_size", 10000));
}

// Smallest order that takes the tiled road when the matrix does not fit the
// memory rule (50000; knob "cholesky_tiled_order").
inline std::int64_t tiled_min_order() {
  return test_seam::value<std::int64_t>("cholesky_tiled_order", 50000);
}

// Threads of a region whose tasks each hold `tiles_per_task` tiles of
// side t: the region count, lowered so that the tasks running at once stay
// within the memory rule's limit (at least one thread).
inline int tile_threads(int region, std::int64_t t, int tiles_per_task) {
  const double limit_bytes = memory_limit_mb(getAvailableMemoryMB()) * 1048576.0;
  const double per_task = static_cast<double>(tiles_per_task) * static_cast<double>(t) *
                          static_cast<double>(t) * 8.0;
  const double fit = std::floor(limit_bytes / per_task);
  if (!(fit >= 1)) return 1;
  return fit < region ? static_cast<int>(fit) : region;
}

// Cuts [begin, end) into chunks of at most `width` (the unit of work that a
// parallel loop hands out).
struct Range {
  std::int64_t start, size;
};
inline std::vector<Range> chunks(std::int64_t begin, std::int64_t end, std::int64_t width) {
  std::vector<Range> out;
  for (std::int64_t s = begin; s < end; s += width) out.push_back(Range{s, std::min(width, end - s)});
  return out;
}

// Sets the number of threads Eigen's own parallel products may use to the
// region count for the lifetime of the object, and restores Eigen's previous
// setting on every way out. Inside a region of several threads Eigen runs
// single-threaded anyway; this keeps a call asked to run on one thread (a
// region of one thread, or the calling thread) on one thread. Calling thread
// only.
class EigenThreads {
 public:
  explicit EigenThreads(int threads) : previous_(Eigen::nbThreads()) { Eigen::setNbThreads(threads); }
  // A previous count equal to OpenMP's default is restored as "unset" (-1),
  // so Eigen keeps following the OpenMP default afterwards.
  ~EigenThreads() { Eigen::setNbThreads(previous_ == omp_get_max_threads() ? -1 : previous_); }
  EigenThreads(const EigenThreads&) = delete;
  EigenThreads& operator=(const EigenThreads&) = delete;

 private:
  int previous_;
};

// Width of the row or column chunks the in-memory kernels are split into.
const std::int64_t CHUNK = 256;

// Runs task(k) for every k in [0, count) in one parallel region of `threads`
// threads, one task at a time (dynamic schedule, chunk 1). A task's failure
// is recorded in `failure`, the remaining tasks are skipped, and the first
// failure is raised on the calling thread after the region (the dataset of a
// failed storage call closed first). Tasks must not call R; they pass
// `&failure` to the block reads and writes they make.
template <class Task>
inline void parallel_tasks(ParallelFailure& failure, std::int64_t count, int threads, Task&& task) {
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
  for (std::int64_t k = 0; k < count; ++k) {
    failure.run([&]() { task(k); });
  }
  failure.raise_if_failed();
}

// The same for tasks that touch no dataset.
template <class Task>
inline void parallel_tasks(std::int64_t count, int threads, Task&& task) {
  ParallelFailure failure;
  parallel_tasks(failure, count, threads, std::forward<Task>(task));
}

// True when every diagonal element of a computed factor is finite and
// positive. Eigen's LLT reports success on a NaN pivot, so its status alone
// is not enough.
template <class M>
inline bool pivots_sound(const M& factor) {
  for (Eigen::Index k = 0; k < factor.rows(); ++k) {
    const double d = factor(k, k);
    if (!(std::isfinite(d) && d > 0)) return false;
  }
  return true;
}

// Factorises the lower triangle of `m` in place (m = L L^T; the strictly
// upper part is left as it was). False when a pivot is not finite and
// positive.
inline bool factor_in_place(Eigen::MatrixXd& m) {
  Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> llt(m);
  return llt.info() == Eigen::Success && pivots_sound(m);
}

// Reads the block at offset {p0, q0} of count {h, w} into a new row-major
// buffer of h * w doubles. Inside a parallel region pass the region's
// failure holder.
inline std::vector<double> read_block(hdf5Dataset* ds, std::int64_t p0, std::int64_t q0, std::int64_t h,
                                      std::int64_t w, ParallelFailure* failure = nullptr) {
  std::vector<double> buf(static_cast<std::size_t>(h) * static_cast<std::size_t>(w));
  auto read = [&]() {
    ds->readDatasetBlock({hsize_t(p0), hsize_t(q0)}, {hsize_t(h), hsize_t(w)}, ones(), ones(), buf.data());
  };
  if (failure != nullptr) {
    failure->storage(ds, read);
  } else {
    read();
  }
  return buf;
}

// Writes a row-major buffer of h * w doubles at offset {p0, q0}.
inline void write_block(hdf5Dataset* ds, std::vector<double>&& buf, std::int64_t p0, std::int64_t q0,
                        std::int64_t h, std::int64_t w, ParallelFailure* failure = nullptr) {
  auto write = [&]() {
    ds->writeDatasetBlock(std::move(buf), {hsize_t(p0), hsize_t(q0)}, {hsize_t(h), hsize_t(w)}, ones(), ones());
  };
  if (failure != nullptr) {
    failure->storage(ds, write);
  } else {
    write();
  }
}

}  // namespace cholesky_detail
}  // namespace Corvane

#endif
