// The process-wide lock that serialises every HDF5 call transferring matrix
// data. HDF5's C++ binding is not safe to enter from two threads at once, and
// the block algorithms read and write blocks from OpenMP worker threads.
#ifndef CORVANE_STORAGE_HDF5_LOCK_HPP
#define CORVANE_STORAGE_HDF5_LOCK_HPP

#include "../common/openmp.hpp"

namespace Corvane {

class HDF5ThreadSafety {
 public:
  // The single simple (non-recursive) lock of the process. It is created once
  // and never destroyed. A thread that holds it must never set it again.
  static omp_lock_t& getHDF5Lock() {
    static omp_lock_t hdf5_lock;
    return hdf5_lock;
  }

  // True once the lock exists; never reset.
  static bool& getLockInitialized() {
    static bool lock_initialized = false;
    return lock_initialized;
  }

  // Creates the lock on first use. The test, the creation and the setting of
  // the flag are one step under a named critical section, so two workers
  // that make their first transfer at the same moment create it once.
  // Do not test getLockInitialized() outside this function: an unguarded read
  // of the flag races with its first write.
  static void initLock() {
#ifdef _OPENMP
#pragma omp critical(corvane_hdf5_lock_init)
#endif
    {
      bool& done = getLockInitialized();
      if (!done) {
        omp_init_lock(&getHDF5Lock());
        done = true;
      }
    }
  }
};

// Holds the HDF5 lock for one operation's HDF5 calls and releases it on every
// way out, exceptions included. release() gives it back early, before a
// failure is reported.
class HDF5LockGuard {
 public:
  HDF5LockGuard() {
    HDF5ThreadSafety::initLock();
    omp_set_lock(&HDF5ThreadSafety::getHDF5Lock());
    held_ = true;
  }
  ~HDF5LockGuard() { release(); }
  void release() noexcept {
    if (held_) {
      omp_unset_lock(&HDF5ThreadSafety::getHDF5Lock());
      held_ = false;
    }
  }
  HDF5LockGuard(const HDF5LockGuard&) = delete;
  HDF5LockGuard& operator=(const HDF5LockGuard&) = delete;

 private:
  bool held_ = false;
};

}  // namespace Corvane

#endif
