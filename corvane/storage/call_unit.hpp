// One routine call is one unit of work on the files it writes: at its end
// every file it wrote is committed as a whole or rolled back as a whole
// (rollback_journal.hpp).
//
// The R call frame opens a unit when a routine starts and closes it after
// the routine's body has returned or thrown, when every file object of the
// call has been destroyed (its files flushed and closed). Files held open
// across calls are flushed first, so that the call's writes are all on disk
// before the commit. A call that failed, or one of whose writes was refused,
// rolls back: the handles of held files are closed first (HDF5's cached state
// of a file describes the rolled back writes; what it still writes at the
// close is rolled back too) and opened again after. Nested units (a routine run from inside another) belong
// to the outermost one. Nothing here calls R or throws.
#ifndef CORVANE_STORAGE_CALL_UNIT_HPP
#define CORVANE_STORAGE_CALL_UNIT_HPP

#include <H5Cpp.h>
#include <string>
#include <vector>

#include "hdf5_driver.hpp"
#include "hdf5_file.hpp"
#include "rollback_journal.hpp"

namespace Corvane {

namespace detail {

// Flushes every file the process has open for writing.
inline void flush_open_files() noexcept {
  const ssize_t count = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE);
  if (count <= 0) return;
  std::vector<hid_t> ids(static_cast<size_t>(count), 0);
  const ssize_t got = H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_FILE, static_cast<size_t>(count), ids.data());
  for (ssize_t i = 0; i < got && i < count; ++i) {
    unsigned intent = 0;
    if (H5Iis_valid(ids[i]) > 0 && H5Fget_intent(ids[i], &intent) >= 0 && (intent & H5F_ACC_RDWR) != 0) {
      (void)H5Fflush(ids[i], H5F_SCOPE_GLOBAL);
    }
  }
}

}  // namespace detail

// Opens the unit of a routine call.
inline void begin_call_unit() { journal::begin_call(); }

// Closes the unit: commits every file the call wrote when `ok` and no write
// was refused, else rolls them back. Returns the text of a commit or rollback
// that failed (its errno noted as the call's system cause), empty when all
// went well.
inline std::string end_call_unit(bool ok) noexcept {
  try {
    if (!journal::outermost_call()) {
      journal::end_call();
      return std::string();
    }
    H5::Exception::dontPrint();
    if (ok) detail::flush_open_files();
    const bool commit = ok && !write_failed() && !journal::any_refused();
    std::vector<hdf5File*> suspended;
    if (!commit) {
      journal::discard_writes();
      for (hdf5File* f : hdf5File::held_files()) {
        if (f->suspend()) suspended.push_back(f);
      }
    }
    int err = 0;
    std::string text = journal::finish_files(commit, err);
    for (hdf5File* f : suspended) f->resume();
    // Reopening writes the superblock's open-for-writing flags; kept.
    int ignored = 0;
    (void)journal::finish_files(true, ignored);
    if (!commit) detail::thaw_files();
    journal::end_call();
    if (err != 0) {
      int none = 0;
      (void)detail::noted_cause().compare_exchange_strong(none, err);
    }
    return text;
  } catch (...) {
    journal::end_call();
    return "Ending the call failed";
  }
}

}  // namespace Corvane

#endif
