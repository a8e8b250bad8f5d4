// Processes forked from a caller (R's parallel::mclapply): what such a child
// inherits of its parent is never its own.
//
// A child starts with a copy of its parent's memory and descriptors: the
// registries of the call lock and of the writer's claims (whose descriptors
// share the parent's open file descriptions, and so the parent's OFD locks
// and flock claims), the held files, HDF5's own tables of the files the
// parent has open, and an OpenMP runtime whose worker threads did not come
// along. Used as they are, a child would take the parent's locks for its own,
// write through HDF5 state that the parent goes on changing, and hang in the
// first parallel region that waits for the missing workers.
//
// So a fork handler (registered once per loaded copy of the library, before
// any fork) counts the forks this process descends through (generation())
// and gives the child one thread (OpenMP's setting; the thread rule answers
// 1 in a child, threads.hpp). Every process-wide state notes the generation
// it was made in; a state met in a later generation was inherited: the
// registries then forget it on their first use in the child (never unlocking
// or closing through it: an inherited descriptor is at most closed, which
// leaves the parent's locks on the shared open file description in place),
// and the child opens its own descriptors, so that its parent's locks and
// held marks are another process's to it. HDF5 objects inherited (a held
// file, the files the driver has open) are never flushed, closed or written
// in the child (hdf5_file.hpp, hdf5_driver.hpp).
//
// Nothing here calls R; the handler only counts and sets OpenMP's setting.
#ifndef CORVANE_COMMON_FORK_HPP
#define CORVANE_COMMON_FORK_HPP

#include <pthread.h>

#include <atomic>

#include "openmp.hpp"

namespace Corvane {
namespace fork_watch {

namespace detail {

inline std::atomic<unsigned long>& generation_storage() {
  static std::atomic<unsigned long> generation{0};
  return generation;
}

// Run in the child of every fork, on its only thread.
inline void on_child() {
  generation_storage().fetch_add(1, std::memory_order_relaxed);
  omp_set_num_threads(1);  // thread-rule: the child's runtime has no workers
}

}  // namespace detail

// The number of forks between the process that loaded the library and this
// one: 0 in that process.
inline unsigned long generation() { return detail::generation_storage().load(std::memory_order_relaxed); }

// Whether this process was forked from one that had the library loaded.
inline bool forked() { return generation() != 0; }

// Whether a state noted in generation `noted` was inherited from a parent
// process; notes the current generation, so that it says so once.
inline bool inherited(unsigned long& noted) {
  const unsigned long now = generation();
  if (noted == now) return false;
  noted = now;
  return true;
}

// Registers the fork handler, once.
inline bool install() {
  static const bool installed = ::pthread_atfork(nullptr, nullptr, detail::on_child) == 0;
  return installed;
}

}  // namespace fork_watch
}  // namespace Corvane

// Registered when the library is loaded, before any fork.
static const bool corvane_fork_watch_installed __attribute__((unused)) = Corvane::fork_watch::install();

#endif
