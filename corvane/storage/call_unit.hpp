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
// it never fails on it (its journal may not be possible).
//
// No HDF5 handle of a file is open while that file's bytes are rolled back:
// HDF5's cached state of the file describes the writes rolled back, and a
// handle kept across the rollback would read, and at its close write, a mix
// of both (a file that no longer opens). So the files are committed one by
// one until a commit fails; then, before anything is rolled back, the
// handles of the held files to be rolled back are closed (what HDF5 still
// writes at the close goes nowhere), and they are opened again after: those
// of every held file the call locked for writing when the call failed or a
// write was refused (HDF5 may hold writes of the call not flushed yet), only
// those of the files not committed when a commit failed (the others were
// flushed, and their handles agree with what was committed). Reopening
// writes HDF5's open-for-writing mark, committed in turn; should that commit
// fail, the file is rolled back once more, its handle closed first, and the
// held file stays without a handle. One unit is open at a time: the frame
// refuses a routine called while another call is under way. Nothing here
// calls R or throws.
#ifndef CORVANE_STORAGE_CALL_UNIT_HPP
#define CORVANE_STORAGE_CALL_UNIT_HPP

#include <H5Cpp.h>
#include <string>
#include <vector>

#include "../journal/call_lock.hpp"
#include "../journal/journal_calls.hpp"
#include "../journal/rollback_journal.hpp"
#include "hdf5_chunk_strips.hpp"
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

// Ends the files the call wrote: commits them (`commit`) one by one until a
// commit fails, and rolls back the others (journal_calls.hpp), the handles
// of the held files concerned closed before and, when `reopen`, opened again
// after (see above). True when a held file was closed.
inline bool finish_files(bool commit, bool reopen, journal::FilesEnd& end) {
  if (commit && journal::commit_files(end)) return false;
  journal::discard_writes();
  std::vector<journal::FileKey> undone;
  if (commit) undone = journal::written_files();
  std::vector<hdf5File*> suspended;
  for (hdf5File* f : hdf5File::held_files()) {
    if (f->suspend(commit ? &undone : nullptr)) suspended.push_back(f);
  }
  journal::roll_back_files(end);
  for (hdf5File* f : suspended) f->resume(reopen);
  return !suspended.empty();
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
    // Chunks strip writes still hold are written before the commit, and
    // never after a failure; values they lost fail the call.
    const bool body_ok = ok;
    if (ok) {
      ok = chunk_io::flush_all_held(nullptr);
    } else {
      chunk_io::drop_all_held();
    }
    const bool held_lost = chunk_io::take_held_failure() && body_ok;
    if (held_lost) ok = false;
    if (ok) detail::flush_held_files();
    const bool commit = ok && !write_failed() && !journal::any_refused();
    journal::FilesEnd end;
    bool reopened = detail::finish_files(commit, true, end);
    // Reopening writes the superblock's open-for-writing flags; kept.
    journal::FilesEnd marks;
    reopened = detail::finish_files(true, false, marks) || reopened;
    if (!commit || reopened) detail::thaw_files();
    // Committed or rolled back: readers of other processes may read.
    call_lock::release_call();
    journal::end_call();
    if (end.err != 0) {
      int none = 0;
      (void)detail::noted_cause().compare_exchange_strong(none, end.err);
    }
    if (held_lost && end.text.empty()) {
      return write_failed() ? write_failure_text() : std::string("Writing the chunks held for a dataset failed");
    }
    return end.text;
  } catch (...) {
    call_lock::release_call();
    journal::end_call();
    return "Ending the call failed";
  }
}

}  // namespace Corvane

#endif
