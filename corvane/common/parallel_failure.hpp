// The failure holder of one OpenMP parallel region: the one way every parallel
// loop of the library carries a failure out of its region.
//
// Inside a region nothing may call R, build an Rcpp::exception, raise an R
// error, let an exception escape or close shared HDF5 handles (other threads
// may be inside HDF5). The storage layer's block reads and writes follow this
// there: they throw their error (StorageError, or std::runtime_error for the
// internal dataset class) without closing anything. ParallelFailure keeps the
// first failure of the region, tells the workers to skip the rest of their
// work, and after the region, on the calling thread, drops what the store
// held for the call unwritten and closes the dataset whose transfer failed
// (as the storage layer does outside a region) and raises the
// failure as it was thrown, so a storage failure reaches R in the storage
// layer's own words and the routine's own handlers treat any other failure
// (an allocation failure, say) as they would on the calling thread.
//
// Usage:
//   Corvane::ParallelFailure failure;
//   #pragma omp parallel for num_threads(nthreads) schedule(dynamic, 1)
//   for (std::uint64_t t = 0; t < tasks; ++t) {
//     failure.run([&] {                       // skipped once a task failed
//       std::vector<double> buf(size);        // bad_alloc is recorded too
//       bool ok = Corvane::run_under_access_file(failure, [&] {
//         failure.storage(A, [&] { A->readDatasetBlock(off, cnt, one, one, buf.data()); });
//       });
//       if (!ok) return;                      // failed: leave the task
//       ... compute, then write the same way through failure.storage(C, ...) ...
//     });
//   }
//   failure.raise_if_failed();                 // calling thread, after the region
//
// Wrap every storage call in storage(dataset, ...) so that a failed transfer
// leads to the close of that dataset after the region; anything else only
// needs run(). run() never throws, so it may also be the whole body of an
// OpenMP critical section or ordered block, which no exception may leave
// (run_under_access_file does this for accessFile). A long task may call
// failed() to stop early. Regions whose workers touch no file use run() and
// raise_if_failed() alone; a worker with a catch block of its own may call
// record() from it instead of run().
//
// The holder knows no dataset class: storage() takes any dataset type with a
// close_after_region_failure() method, so these process services stand below
// the store.
#ifndef CORVANE_COMMON_PARALLEL_FAILURE_HPP
#define CORVANE_COMMON_PARALLEL_FAILURE_HPP

#include <exception>

namespace Corvane {

class ParallelFailure {
 public:
  ParallelFailure() = default;
  ParallelFailure(const ParallelFailure&) = delete;
  ParallelFailure& operator=(const ParallelFailure&) = delete;

  // Worker side: runs `work()` unless a task of the region has already
  // failed; a failure of it is recorded (only the first one of the region is
  // kept). Returns whether `work()` ran to its end.
  template <class Work>
  bool run(Work&& work) noexcept {
    if (failed()) return false;
    try {
      work();
      return true;
    } catch (...) {
      record();
      return false;
    }
  }

  // Worker side, inside run(): one storage call on `dataset`. When it fails
  // and its failure is the first of the region, the dataset is remembered so
  // that raise_if_failed() closes it; the failure then goes on to run().
  template <class Dataset, class Op>
  void storage(Dataset* dataset, Op&& op) {
    try {
      op();
    } catch (...) {
      record_with(dataset, &close_file_of<Dataset>);
      throw;
    }
  }

  // Worker side, from inside a catch block only: records the exception in
  // flight.
  void record() noexcept { record_with(nullptr, nullptr); }

  // Whether a task of the region has failed.
  bool failed() const noexcept {
    bool value;
#ifdef _OPENMP
#pragma omp atomic read
#endif
    value = failed_;
    return value;
  }

  // Calling thread, after the region: when a task failed, closes the dataset
  // (and its file) of the failed storage call, then raises the first failure
  // unchanged and leaves the holder empty. Returns when nothing failed.
  void raise_if_failed() {
    if (!first_) return;
    void* dataset = culprit_;
    void (*close)(void*) = close_;
    std::exception_ptr p = first_;
    culprit_ = nullptr;
    close_ = nullptr;
    first_ = nullptr;
    failed_ = false;
    if (dataset != nullptr) close(dataset);
    std::rethrow_exception(p);
  }

 private:
  template <class Dataset>
  static void close_file_of(void* dataset) {
    static_cast<Dataset*>(dataset)->close_after_region_failure();
  }

  // Records the exception in flight; the first record of the region keeps
  // its dataset. A second record of the same exception (storage() then run())
  // changes nothing, since the first one is kept.
  void record_with(void* dataset, void (*close)(void*)) noexcept {
#ifdef _OPENMP
#pragma omp critical(corvane_parallel_failure)
#endif
    {
      if (!first_) {
        first_ = std::current_exception();
        culprit_ = dataset;
        close_ = close;
      }
#ifdef _OPENMP
#pragma omp atomic write
#endif
      failed_ = true;
    }
  }

  std::exception_ptr first_;
  bool failed_ = false;
  void* culprit_ = nullptr;
  void (*close_)(void*) = nullptr;
};

// Worker side: runs `op` through failure.run() inside the named critical
// section accessFile, which the block loops of the products, cross-products,
// Gram builders and normalisation hold around each of their block reads and
// writes (the storage layer takes the HDF5 lock inside it). No exception
// leaves the section. Returns whether `op` ran to its end.
template <class Op>
inline bool run_under_access_file(ParallelFailure& failure, Op&& op) noexcept {
  bool ok = false;
#ifdef _OPENMP
#pragma omp critical(accessFile)
#endif
  ok = failure.run(op);
  return ok;
}

}  // namespace Corvane

#endif
