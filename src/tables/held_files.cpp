// Held file handles: an R external pointer that keeps one HDF5 file open
// across calls. While a handle lives, every open of the same file by name in
// this process shares the held file (read-write, no format check). The file
// is locked (call_lock.hpp) only by the calls that open it for writing, and
// by its release; between them other processes read it, and a writer of
// another process is refused at once, told that it is held.
//
// A process forked from the holder (parallel::mclapply) inherits the
// handle, not the hold: there the file is held by another process, the
// handle counts as not open, and its release or collection only forgets it,
// leaving the parent's file, locks and HDF5 state as they are (the object
// is never deleted there: its destructor would close the parent's file and
// give back claims of the child's own registries).
#include <memory>
#include <unordered_set>

#include "common/call_scope.hpp"
#include "common/r_alloc.hpp"
#include "storage/hdf5_file.hpp"

#include "tables/front_ends.h"

namespace {

// The file objects this library made for handles and has not yet deleted.
// A handle is recognised by its address being in this set, so an external
// pointer made by any other code (another package's object, a routine
// address) is never dereferenced or deleted: it simply counts as not open.
std::unordered_set<Corvane::hdf5File*>& live_handles() {
  static std::unordered_set<Corvane::hdf5File*> handles;
  return handles;
}

Corvane::hdf5File* own_file(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP) return nullptr;
  auto* addr = static_cast<Corvane::hdf5File*>(R_ExternalPtrAddr(handle));
  if (addr == nullptr) return nullptr;
  return live_handles().count(addr) ? addr : nullptr;
}

// Deletes a held file object (closing its file). The file's content was
// committed by the calls that wrote it: what HDF5 writes at the close (its
// open-for-writing mark) is dropped when no journal can be made for it
// (something stands at the journal's name, a full disk), so that the
// release itself never fails. The close writes the file, so a release locks
// it for writing first, as a call that writes it does (`lock`; not after a
// collection by the garbage collector, which must not wait); when that is
// refused, it is closed all the same: the mark is all it writes.
void close_held(Corvane::hdf5File* file, bool lock) {
  if (live_handles().erase(file) == 0) return;
  if (file->inherited()) return;  // the parent's: forgotten, never closed here
  if (lock) {
    try {
      file->lockForWriting();
    } catch (...) {
    }
  }
  Corvane::journal::FileKey key;
  if (!file->file_key(key)) {
    delete file;  // the destructor closes the file and ignores a failing close
    return;
  }
  const Corvane::journal::ClosingHeldFile closing(key);
  delete file;
}

// Clears the pointer first and then closes the file, so a second release or
// a later finalizer does nothing.
void release(SEXP handle, bool lock) {
  Corvane::hdf5File* file = own_file(handle);
  if (file == nullptr) return;
  R_ClearExternalPtr(handle);
  close_held(file, lock);
}

// Run by R's garbage collector (not at R's exit). A collection during a
// routine call (an allocation of the call) leaves the file to the call,
// which may be using it, and closes it once the call has ended.
void finalize_handle(SEXP handle) {
  Corvane::hdf5File* file = own_file(handle);
  if (file == nullptr) return;
  R_ClearExternalPtr(handle);
  Corvane::call_scope::defer([file]() { close_held(file, false); });
}

}  // namespace

SEXP zelqa_hold_file_rcpp(std::string filename) {
  H5::Exception::dontPrint();
  // The R allocations come first, before the file is open, and guarded
  // (r_alloc.hpp): a refused allocation unwinds C++.
  Rcpp::Shield<SEXP> handle(Corvane::r_guarded([]() -> SEXP {
    SEXP h = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(h, finalize_handle, FALSE);
    UNPROTECT(1);
    return h;
  }));
  std::unique_ptr<Corvane::hdf5File> file(new Corvane::hdf5File(filename, false));
  file->openFile("rw");  // failures leave as the storage layer's own texts
  if (file->getFileptr() == nullptr) {
    Rcpp::stop("zelqa_hold_file_rcpp: '%s' could not be opened", filename);
  }
  file->hold();  // a rolled back call reopens it (call_unit.hpp)
  live_handles().insert(file.get());
  R_SetExternalPtrAddr(handle, file.release());
  // A routine that ends in an error never gives the handle to the user: the
  // hold is released then.
  SEXP made = handle;
  Corvane::call_scope::on_failed_ending([made]() { release(made, true); });
  return handle;
}

void zelqa_release_file_rcpp(SEXP handle) { release(handle, true); }

bool zelqa_file_is_open_rcpp(SEXP handle) {
  Corvane::hdf5File* file = own_file(handle);
  return file != nullptr && !file->inherited() && file->getFileptr() != nullptr;
}
