// One routine call is one unit of work on the files it writes: at its end
// every file it wrote is committed as a whole or rolled back as a whole
// (rollback_journal.hpp).
//
// The R call frame opens a unit when a routine starts and closes it after
// the routine's body has returned or thrown, when every file object of the
// call has been destroyed (its files flushed and closed). The call holds the
// files it writes locked (call_lock.hpp) until they are committed or rolled
// back. Held files the call opened for writing are flushed first, so that
// the call's writes are all on disk before the commit; a held file the call
// did not open for writing is never flushed, so a call that does not write
// it never fails on it (its journal may not be possible). A call that
// failed, or one of whose writes was refused, rolls back: the handles of the
// held files it locked for writing are closed first (HDF5's cached state of
// a file describes the rolled back writes; what it still writes at the close
// is rolled back too) and opened again after. One unit is open at a time:
// the frame refuses a routine called while another call is under way.
// Nothing here calls R or throws.
#ifndef CORVANE_STORAGE_CALL_UNIT_HPP
#define CORVANE_STORAGE_CALL_UNIT_HPP

#include <H5Cpp.h>
#include <string>
#include <vector>

#include "../journal/call_lock.hpp"
#include "../journal/journal_calls.hpp"
#include "../journal/rollback_journal.hpp"
#include "hdf5_driver.hpp"
#include "hdf5_file.hpp"

namespace Corvane {

namespace detail {

// Flushes the held files the call holds locked and opened for writing, so
// that the call's writes are on disk before the commit. Only files the store knows to be open are
// touched: HDF5 keeps the identifier of a file whose close failed, and any
// later use of it reads freed memory.
inline void flush_held_files() noexcept {
  for (hdf5File* f : hdf5File::held_files()) f->flush_for_commit();
}

}  // namespace detail

// Opens the unit of a routine call. The call locks only the files it uses,
// when it opens them (call_lock.hpp): a held file is locked by the calls
// that open it for writing, never by the others. Never throws.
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
    if (ok) detail::flush_held_files();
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
    // Committed or rolled back: readers of other processes may read.
    call_lock::release_call();
    journal::end_call();
    if (err != 0) {
      int none = 0;
      (void)detail::noted_cause().compare_exchange_strong(none, err);
    }
    return text;
  } catch (...) {
    call_lock::release_call();
    journal::end_call();
    return "Ending the call failed";
  }
}

}  // namespace Corvane

#endif
