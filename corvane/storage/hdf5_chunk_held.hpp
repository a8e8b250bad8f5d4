// What the table of decoded chunks (hdf5_chunk_table.hpp) records of the
// chunks it lost or could not write back, for the call's end to fail with
// (take_held_failure(), naming the place: take_held_failure_place()), and
// whether the call under way is sure to roll back (call_rolls_back()).
#ifndef CORVANE_STORAGE_HDF5_CHUNK_HELD_HPP
#define CORVANE_STORAGE_HDF5_CHUNK_HELD_HPP

#include <H5Cpp.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "../common/interrupt.hpp"
#include "../journal/journal_calls.hpp"
#include "hdf5_chunk_io.hpp"
#include "hdf5_driver.hpp"
#include "hdf5_lock.hpp"

namespace Corvane {
namespace chunk_io {

namespace detail {

inline std::atomic<bool>& held_failure_flag() {
  static std::atomic<bool> failed{false};
  return failed;
}
// "dataset '<path>' of file '<file>'": the first dataset whose chunks could
// not be written back since the last call (empty when none).
struct HeldFailurePlace {
  std::mutex mutex;
  std::string text;
};
inline HeldFailurePlace& held_failure_place_record() {
  static HeldFailurePlace* p = new HeldFailurePlace();
  return *p;
}

}  // namespace detail

// Whether the routine call under way is sure to roll back, whatever its
// body does from here: an interrupt (or an R error of R's check) was raised
// in it, or a write of it was refused (by the system or by its journal).
// What the store holds of the call is then dropped, never written.
inline bool call_rolls_back() noexcept {
  try {
    if (journal::registry().depth.load() <= 0) return false;
    return interrupt_raised() || write_failed() || journal::any_refused();
  } catch (...) {
    return false;
  }
}

// The dataset whose chunks could not be written back, as the call's failure
// names it ("dataset '<path>' of file '<file>'"; empty when unknown); clears
// it. Read with take_held_failure().
inline std::string take_held_failure_place() noexcept {
  try {
    detail::HeldFailurePlace& p = detail::held_failure_place_record();
    std::lock_guard<std::mutex> guard(p.mutex);
    std::string out;
    out.swap(p.text);
    return out;
  } catch (...) {
    return std::string();
  }
}

// Whether chunks held for the call were lost (dropped unwritten, or not
// written back) since the last call; clears the flag. Read at the call's
// end: true fails the call.
inline bool take_held_failure() noexcept { return detail::held_failure_flag().exchange(false); }

namespace detail {

// Notes that chunks held for the dataset `dset` (-1: not known) were lost
// or could not be written: the call fails, naming the first such dataset
// and its file. Nothing of a call sure to roll back is lost: it fails for
// its own cause, and what it held goes unwritten (the place is kept all
// the same, for a call's end interrupted while it writes them).
inline void note_held_failure(hid_t dset) noexcept {
  if (!call_rolls_back()) held_failure_flag().store(true);
  try {
    HeldFailurePlace& p = held_failure_place_record();
    {
      std::lock_guard<std::mutex> guard(p.mutex);
      if (!p.text.empty()) return;
    }
    std::string path, file;
    {
      HDF5LockGuard lock;
      quiet_hdf5();
      if (dset < 0 || H5Iis_valid(dset) <= 0) return;
      const ssize_t n = H5Iget_name(dset, nullptr, 0);
      if (n > 0) {
        std::vector<char> b(static_cast<std::size_t>(n) + 1, '\0');
        if (H5Iget_name(dset, b.data(), b.size()) >= 0) path.assign(b.data(), static_cast<std::size_t>(n));
      }
      const ssize_t f = H5Fget_name(dset, nullptr, 0);
      if (f > 0) {
        std::vector<char> b(static_cast<std::size_t>(f) + 1, '\0');
        if (H5Fget_name(dset, b.data(), b.size()) >= 0) file.assign(b.data(), static_cast<std::size_t>(f));
      }
    }
    while (!path.empty() && path[0] == '/') path.erase(0, 1);
    if (path.empty() && file.empty()) return;
    std::lock_guard<std::mutex> guard(p.mutex);
    if (p.text.empty()) p.text = "dataset '" + path + "' of file '" + file + "'";
  } catch (...) {
  }
}

}  // namespace detail

}  // namespace chunk_io
}  // namespace Corvane

#endif
