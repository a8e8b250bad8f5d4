// The waits of a creation of a file (hdf5_file.hpp createFile()) for another
// process's creation of the same path.
#ifndef CORVANE_STORAGE_HDF5_FILE_CREATE_HPP
#define CORVANE_STORAGE_HDF5_FILE_CREATE_HPP

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "../common/error.hpp"
#include "../common/interrupt.hpp"
#include "../journal/call_lock.hpp"
#include "../journal/journal_recovery.hpp"

namespace Corvane {
namespace detail {

// An attempt of a creation found another process creating the file now, or
// rolled a dead creation back: it is looked at again.
constexpr int kLookAgain = -1;

// Whether another process created the file at `path`, or is creating it,
// since the caller saw nothing there: it stands there without a journal of
// this process's call, or a live creation holds its journal's name
// (journal_creator_lock.hpp).
inline bool created_elsewhere(const std::string& path) {
  struct stat now;
  if (::stat(path.c_str(), &now) == 0) return !journal::own_journal(now, journal::resolved_path(path) + "-journal");
  return journal::creation_under_way(path);
}

// Runs `attempt` (0, 2 or kLookAgain) until it gives 0 or 2, waiting
// between attempts while another process creates the file at `path`: as
// long as a wait for the call lock (call_lock_wait_ms), then refused.
template <class Attempt>
int until_created(const std::string& path, Attempt attempt) {
  const auto until = call_lock::detail::deadline();
  for (;;) {
    const int rc = attempt();
    if (rc != kLookAgain) return rc;
    if (std::chrono::steady_clock::now() >= until) raise_storage_error(journal::being_created_text(path));
    check_interrupt();  // the user's interrupt ends the wait
    call_lock::detail::nap();
  }
}

}  // namespace detail
}  // namespace Corvane

#endif
