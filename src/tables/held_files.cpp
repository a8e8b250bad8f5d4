// Held file handles: an R external pointer that keeps one HDF5 file open
// across calls. While a handle lives, every open of the same file by name in
// this process shares the held file (read-write, no format check). The file
// is locked (call_lock.hpp) only by the calls that open it for writing, and
// by its release; between them other processes read it, and a writer of
// another process is refused at once, told that it is held.
#include <memory>
#include <unordered_set>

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

// Clears the pointer first and then deletes the file object (closing its
// file), so a second release or a later finalizer does nothing. The file's
// content was committed by the calls that wrote it: what HDF5 writes at the
// close (its open-for-writing mark) is dropped when no journal can be made
// for it (something stands at the journal's name, a full disk), so that the
// release itself never fails. The close writes the file, so the release
// locks it for writing first, as a call that writes it does (`lock`; not by
// the garbage collector, which must not wait); when that is refused, it is
// closed all the same: the mark is all it writes.
void release(SEXP handle, bool lock) {
  Corvane::hdf5File* file = own_file(handle);
  if (file == nullptr) return;
  R_ClearExternalPtr(handle);
  live_handles().erase(file);
  if (lock) {
    try {
      file->lockForWriting();
    } catch (...) {
    }
  }
  Corvane::journal::FileKey key;
  const bool keyed = file->file_key(key);
  if (keyed) Corvane::journal::drop_unjournaled(key, true);
  delete file;  // the destructor closes the file and ignores a failing close
  if (keyed) Corvane::journal::drop_unjournaled(key, false);
}

// Run by R's garbage collector (not at R's exit).
void finalize_handle(SEXP handle) { release(handle, false); }

}  // namespace

SEXP zelqa_hold_file_rcpp(std::string filename) {
  H5::Exception::dontPrint();
  // The R allocations come first, while nothing of ours is alive: an
  // allocation failure jumps out of C++ without running destructors, and would
  // otherwise leave the file open with no handle to release it.
  Rcpp::Shield<SEXP> handle(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(handle, finalize_handle, FALSE);
  std::unique_ptr<Corvane::hdf5File> file(new Corvane::hdf5File(filename, false));
  file->openFile("rw");  // failures leave as the storage layer's own texts
  if (file->getFileptr() == nullptr) {
    Rcpp::stop("zelqa_hold_file_rcpp: '%s' could not be opened", filename);
  }
  file->hold();  // a rolled back call reopens it (call_unit.hpp)
  live_handles().insert(file.get());
  R_SetExternalPtrAddr(handle, file.release());
  return handle;
}

void zelqa_release_file_rcpp(SEXP handle) { release(handle, true); }

bool zelqa_file_is_open_rcpp(SEXP handle) {
  Corvane::hdf5File* file = own_file(handle);
  return file != nullptr && file->getFileptr() != nullptr;
}
