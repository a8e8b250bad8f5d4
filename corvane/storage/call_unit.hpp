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
// held file stays without a handle. A held file left without a handle is
// named in the text of the call's end, with why ("the hold of '<file>' was
// closed: <why>"): a failure met while it is opened again is the reopening's
// own, never the call's cause. One unit is open at a time: the frame
// refuses a routine called while another call is under way. Nothing here
// calls R or throws.
#ifndef CORVANE_STORAGE_CALL_UNIT_HPP
#define CORVANE_STORAGE_CALL_UNIT_HPP

#include <H5Cpp.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "../common/interrupt.hpp"
#include "../journal/call_lock.hpp"
#include "../journal/journal_calls.hpp"
#include "../journal/rollback_journal.hpp"
#include "hdf5_chunk_table.hpp"
#include "hdf5_driver.hpp"
#include "hdf5_file.hpp"

namespace Corvane {

namespace detail {

// Flushes the held files the call holds locked and opened for writing, so
// that the call's writes are on disk before the commit. Only files the store knows to be open are
// touched: HDF5 keeps the identifier of a file whose close failed, and any
// later use of it reads freed memory. Returns, for those left without a
// handle (closed to be flushed and not opened again), "; the hold of
// '<file>' was closed: ..." as finish_files() tells them. (What failed in
// their reopening is the call's: it fails the call, which is rolled back.)
inline std::string flush_held_files() {
  std::string closed;
  for (hdf5File* f : hdf5File::held_files()) {
    std::string cause;
    if (f->flush_for_commit(cause)) continue;
    closed += "; the hold of '" + f->getFullPath() + "' was closed: it could not be opened again" +
              (cause.empty() ? std::string() : " (" + cause + ")");
  }
  return closed;
}

// The held files an ending left without a handle, in the text of the call's
// end: "; the hold of '<file>' was closed: <why>" for each. `refused`: the
// files opened again whose reopening failed to write (their reopening's
// rollback closes them), and why.
struct Closures {
  std::string text;
  std::vector<std::pair<const hdf5File*, std::string>> refused;

  void add(const hdf5File* f, const std::string& why) {
    text += "; the hold of '" + f->getFullPath() + "' was closed: " + why;
  }
  std::string refusal(const hdf5File* f) const {
    for (const auto& r : refused) {
      if (r.first == f) return r.second;
    }
    return std::string();
  }
};

// For its lifetime, a held file is being opened again after its rollback:
// what fails there (a journal that cannot be made or written, a refused
// write and its system cause) is set aside, and set back as it was when it
// ends, so that it never passes for the call's own failure. why() tells it.
class Reopening {
 public:
  Reopening()
      : journal_(journal::journal_failure()),
        cause_(noted_cause().exchange(0)),
        refused_(write_failure_flag().exchange(false)) {
    journal::restore_journal_failure(std::string());
  }
  ~Reopening() {
    journal::restore_journal_failure(journal_);
    noted_cause().store(cause_);
    write_failure_flag().store(refused_);
  }
  Reopening(const Reopening&) = delete;
  Reopening& operator=(const Reopening&) = delete;

  // Whether a write of the reopening was refused.
  bool refused() const { return write_failed() || !journal::journal_failure().empty(); }
  // What failed: the journal, else the refused write, else the open
  // (HDF5's `cause`), with the system cause.
  std::string why(const std::string& cause) const {
    std::string text = journal::journal_failure();
    if (text.empty() && write_failed()) text = write_failure_text();
    if (text.empty()) text = "it could not be opened again" + (cause.empty() ? std::string() : " (" + cause + ")");
    return journal::detail::with_errno(text, noted_cause().load());
  }

 private:
  std::string journal_;
  int cause_;
  bool refused_;
};

// Ends the files the call wrote: commits them (`commit`) one by one until a
// commit fails, and rolls back the others (journal_calls.hpp), the handles
// of the held files concerned closed before and, when `reopen`, opened again
// after (see above). True when a held file was closed. A held file left
// without a handle is added to `closed`, with why: what failed in its
// reopening; without `reopen` (the reopenings' own end), the failure that
// rolled it back, or its reopening's refused write.
inline bool finish_files(bool commit, bool reopen, journal::FilesEnd& end, Closures& closed) {
  if (commit && journal::commit_files(end)) return false;
  journal::discard_writes();
  std::vector<journal::FileKey> undone;
  if (commit) undone = journal::written_files();
  std::vector<std::pair<hdf5File*, journal::FileKey>> suspended;
  for (hdf5File* f : hdf5File::held_files()) {
    journal::FileKey key;
    (void)f->file_key(key);
    if (f->suspend(commit ? &undone : nullptr)) suspended.emplace_back(f, key);
  }
  journal::roll_back_files(end);
  for (const auto& held : suspended) {
    hdf5File* f = held.first;
    if (std::find(end.kept.begin(), end.kept.end(), held.second) != end.kept.end()) {
      // Its rollback failed: opened again, HDF5 would write over the bytes
      // the kept journal is to give back. The next open rolls it back.
      f->resume(false);
      closed.add(f, "its journal is kept, and the file is opened again only once a call has rolled it back");
      continue;
    }
    if (!reopen) {
      f->resume(false);
      const std::string refusal = closed.refusal(f);
      closed.add(f, end.text.empty() ? (refusal.empty() ? "its reopening could not be committed" : refusal)
                                     : journal::detail::with_errno(end.text, end.err));
      continue;
    }
    const Reopening reopening;
    const std::string cause = f->resume(true);
    if (f->getFileptr() == nullptr) {
      closed.add(f, reopening.why(cause));
    } else if (reopening.refused()) {
      closed.refused.emplace_back(f, reopening.why(cause));
    }
  }
  return !suspended.empty();
}

}  // namespace detail

// Opens the unit of a routine call. The call locks only the files it uses,
// when it opens them (call_lock.hpp): a held file is locked by the calls
// that open it for writing, never by the others. Never throws.
inline void begin_call_unit() {
  journal::begin_call();
  if (journal::outermost_call()) {
    clear_interrupt_raised();
    (void)chunk_io::take_held_failure_place();
  }
}

// An interrupt (or an R error of R's check) raised while the chunks held
// for the call were written back at its end (end_call_unit()).
struct EndingInterrupt {
  bool met = false;
  bool check_error = false;  // an R error of R's check (CheckError), not the user's interrupt
  std::string message;       // that error's message
};

// Closes the unit: commits every file the call wrote when `ok` and no write
// was refused, else rolls them back. Returns the text of a commit or rollback
// that failed (its errno noted as the call's system cause), then, after
// "; ", the held files left without a handle; empty when all went well. The
// journal failures of the ending are told there: the call's own journal
// failure (journal_failure()) stays as the call left it. An interrupt
// raised while the held chunks are written back (before the commit) rolls
// the call back whole and is told in `interrupted`: the call ends in it, as
// in any other interrupt of the call, never in a failure to write them.
inline std::string end_call_unit(bool ok, EndingInterrupt& interrupted) noexcept {
  try {
    if (!journal::outermost_call()) {
      journal::end_call();
      return std::string();
    }
    H5::Exception::dontPrint();
    // The decoded chunks the store holds are written before the commit, and
    // dropped unwritten when the call rolls back (or is sure to: an
    // interrupt was raised in it, a write refused); values they lost fail
    // the call. An interrupt while they are written drops the rest and rolls
    // back: the call ends in the interrupt.
    // A call in which an interrupt was raised rolls back whole, even when
    // its body caught the interrupt: what the store held of it may have been
    // dropped unwritten since (chunk_io::call_rolls_back()).
    const bool caught_interrupt = ok && interrupt_raised();
    if (caught_interrupt) ok = false;
    const bool body_ok = ok;
    if (ok && !chunk_io::call_rolls_back()) {
      try {
        ok = chunk_io::settle_all();
      } catch (CheckError& e) {
        interrupted.met = true;
        interrupted.check_error = true;
        try {
          interrupted.message = e.message();
        } catch (...) {
        }
      } catch (Rcpp::internal::InterruptedException&) {
        interrupted.met = true;
      } catch (...) {
        // (Values of a call that would have committed: the call fails on them.)
        chunk_io::drop_all_tables(true);
        chunk_io::detail::held_failure_flag().store(true);
        ok = false;
      }
      if (interrupted.met) {
        // The rest is dropped unwritten: the call rolls back.
        chunk_io::drop_all_tables();
        ok = false;
      }
    } else {
      chunk_io::drop_all_tables();
    }
    const bool held_lost = chunk_io::take_held_failure() && body_ok && !interrupted.met;
    const std::string held_place = chunk_io::take_held_failure_place();
    clear_interrupt_raised();
    if (held_lost) ok = false;
    const std::string flushed = ok ? detail::flush_held_files() : std::string();
    const std::string journal_failure = journal::journal_failure();
    const bool commit = ok && !write_failed() && !journal::any_refused();
    journal::FilesEnd end;
    detail::Closures closed;
    bool reopened = detail::finish_files(commit, true, end, closed);
    // Reopening writes the superblock's open-for-writing flags; kept.
    journal::FilesEnd marks;
    const std::size_t told = closed.text.size();
    {
      // (What HDF5 writes meanwhile of a reopened file is its reopening's.)
      const detail::Reopening reopenings;
      reopened = detail::finish_files(true, false, marks, closed) || reopened;
    }
    // (What a reopening that failed wrote, rolled back: a rollback that
    // failed is told too.)
    if (!marks.text.empty() && closed.text.size() == told) {
      closed.text += "; " + journal::detail::with_errno(marks.text, marks.err);
    }
    if (!commit || reopened) detail::thaw_files();
    journal::restore_journal_failure(journal_failure);
    // Committed or rolled back: readers of other processes may read.
    call_lock::release_call();
    journal::end_call();
    if (end.err != 0) {
      int none = 0;
      (void)detail::noted_cause().compare_exchange_strong(none, end.err);
    }
    // A hold closed to be flushed is told when the call fails. (A call
    // committed with it reports success: its handle is gone all the same.)
    const std::string holds = (!commit || !end.text.empty() ? flushed : std::string()) + closed.text;
    // Each failure with its cause.
    std::string text = end.text.empty() ? std::string() : journal::detail::with_errno(end.text, end.err);
    // "Writing the chunks held for dataset '<path>' of file '<file>' failed",
    // then the refused write, if any, with its cause.
    if (held_lost && text.empty()) {
      if (held_place.empty()) {
        text = write_failed() ? write_failure_text() : std::string("Writing the chunks held for a dataset failed");
      } else {
        text = "Writing the chunks held for " + held_place + " failed" +
               (write_failed() ? ": " + write_failure_text() : std::string());
      }
    }
    if (caught_interrupt && text.empty()) text = "The call was interrupted; its files were rolled back";
    return text.empty() && !holds.empty() ? holds.substr(2) : text + holds;
  } catch (...) {
    call_lock::release_call();
    journal::end_call();
    return "Ending the call failed";
  }
}

}  // namespace Corvane

#endif
