// Corvane::hdf5File: the storage layer's hold on one HDF5 file.
//
// Rules every other storage class relies on:
//  1. Before the first file of the process is created or opened,
//     HDF5_USE_FILE_LOCKING is set to "FALSE" (once), and every create and
//     open switches HDF5's automatic error printing off.
//  2. Files are created and opened with the strong file-close degree, so every
//     handle on a file in this process has the same degree (HDF5 refuses to
//     open a file again with a different one).
//  3. A file the process already has open is opened again read-write, whatever
//     mode was asked, without the format check; every other open is preceded
//     by the format check.
//  4. The destructor closes the file only if this object created or opened
//     it; close_file() closes it whoever owns the handle.
//  5. The call lock (call_lock.hpp): an object that creates a file, or opens
//     one in any mode but "r", locks it exclusively, with this process's
//     claim to write it (file_writer_lock.hpp), before anything reads or
//     writes it, for the rest of the routine call (or, outside any routine
//     call, until it closes the file): it waits (bounded) for another
//     process's writing call and readers, and is refused at once when
//     another process holds the file open across calls. An object that opens
//     a file "r" holds the lock shared until it closes the file. A journal
//     left beside the file by a process that is gone is rolled back under the
//     exclusive lock before the file is read. A routine that writes nothing
//     opens its files "r".
//  6. The object also holds its own claim to write the file until it closes
//     it or ends; a file held open across calls (hold()) keeps that claim,
//     and marks the file held, until it is released.
//  7. Files are created with persisted free-space tracking; when an open
//     for writing trusts it: hdf5_file_access.hpp.
//  8. In a process forked from the one that made an object (fork.hpp) the
//     object is inherited(): its file is the parent's, never flushed, closed
//     or released there (a held file is not held by the child), and an open
//     by name in the child never shares it (rule 3 counts the child's own
//     opens only; its driver is the child's own, hdf5_driver.hpp).
// Everything here runs on R's thread, outside parallel regions.
#ifndef CORVANE_STORAGE_HDF5_FILE_HPP
#define CORVANE_STORAGE_HDF5_FILE_HPP

#include <H5Cpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <Rcpp.h>

#include "../common/call_scope.hpp"
#include "../common/error.hpp"
#include "../common/fork.hpp"
#include "../common/test_seam.hpp"
#include "../journal/call_lock.hpp"
#include "../journal/call_lock_marks.hpp"
#include "../journal/file_writer_lock.hpp"
#include "../journal/journal_calls.hpp"
#include "../journal/journal_first_page.hpp"
#include "../journal/journal_recovery.hpp"
#include "../journal/rollback_journal.hpp"
#include "hdf5_driver.hpp"
#include "hdf5_error_stack.hpp"
#include "hdf5_file_access.hpp"
#include "hdf5_file_check.hpp"
#include "hdf5_file_create.hpp"
#include "platform.hpp"

namespace Corvane {

// A path split at its last "/" or backslash.
struct ElementPath {
  std::string path;     // everything before the last separator, without it
  std::string element;  // everything after it
};

// Splits a path at its last "/" or backslash; with no separator the path is
// empty and the element is the whole input.
inline ElementPath SplitElementName(const std::string& str) {
  ElementPath out;
  std::string::size_type p = str.find_last_of("/\\");
  if (p == std::string::npos) {
    out.element = str;
  } else {
    out.path = str.substr(0, p);
    out.element = str.substr(p + 1);
  }
  return out;
}

namespace detail {

// HDF5's own advisory file locking is switched off for the whole process, once,
// before the first file is created or opened (HDF5 reads the variable at every
// open). A thread-safe one-time initialisation makes later calls free.
inline void enable_hdf5_locking_once() {
  static const bool done = [] {
    platform::set_process_env("HDF5_USE_FILE_LOCKING", "FALSE");
    return true;
  }();
  (void)done;
}

// Whether a routine call is under way (its files are committed or rolled back
// at its end, call_unit.hpp).
inline bool in_routine_call() {
  journal::Registry& r = journal::registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  return r.depth > 0;
}

// Whether a reader of the file at `path` must take it exclusively first: the
// journal of an unfinished write fits it, or a committed call's journal is
// to be removed (journal_recovery.hpp).
inline bool journal_stands(const std::string& path) { return journal::needs_recovery(path); }

}  // namespace detail

// A call left by a long jump closes the files its objects opened and gives
// their claims back (call_scope.hpp), unless a file is held open across
// calls.
class hdf5File {
 public:
  // On a full path. Touches no file.
  hdf5File(std::string path, bool overwriteExisting)
      : pfile(nullptr), ownsFile(false), fullPath(std::move(path)), overwrite(overwriteExisting) {
    ElementPath parts = SplitElementName(fullPath);
    filePath = parts.path;
    fileName = parts.element;
  }

  // On a directory, a file name and a handle owned by someone else (which must
  // outlive this object). Touches no file.
  hdf5File(std::string directory, std::string name, H5::H5File* handle, bool overwriteExisting)
      : pfile(handle), fileName(std::move(name)), ownsFile(false), overwrite(overwriteExisting) {
    if (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    filePath = directory;
    fullPath = filePath.empty() ? fileName : filePath + "/" + fileName;
  }

  hdf5File(const hdf5File&) = delete;
  hdf5File& operator=(const hdf5File&) = delete;

  // Closes the file only when this object created or opened it; never throws.
  // HDF5 releases the file of a failed close but keeps its identifier, and a
  // second close of that identifier reads freed memory: a handle whose close
  // failed is never closed again, so it is left undeleted (its destructor
  // would close it).
  ~hdf5File() {
    held_files().erase(this);
    call_scope::delist(fileTicket);
    if (pfile != nullptr && ownsFile) {
      if (!closeFailed && close_reported()) delete pfile;
      pfile = nullptr;
    }
    writer.release();
    callLock.release();
    heldMark.release();
  }

  // Creates the file at fullPath: 0 when created (this object owns the handle),
  // 2 when something exists there and overwrite is false (nothing touched). A
  // file is replaced only under overwrite; a new one is created exclusively.
  // Within a routine call a dead call's unfinished creation there is rolled
  // back, then the file created anew. Another process's creation under way is
  // waited for (bounded), the file then taken as existing (2, or replaced).
  int createFile() {
    H5::Exception::dontPrint();
    detail::enable_hdf5_locking_once();
    return detail::until_created(fullPath, [this]() { return create_once(); });
  }

  // One attempt of createFile(): 0, 2 or detail::kLookAgain.
  int create_once() {
    bool exists = ResFileExist_filestream();
    if (exists && !overwrite && !rolled_back_dead_creation()) return 2;
    exists = exists && ResFileExist_filestream();
    // A named pipe or a device is never truncated (it would block, or destroy what is not HDF5).
    if (exists && detail::is_special_file(fullPath)) {
      raise_storage_error("hdf5File (File IException) cannot create " + detail::quoted_file(fullPath) +
                          ": it is not a regular file");
    }
    // Never truncated while another process writes it or creates it (its journal held).
    if (exists) {
      call_lock::wait_for_creation(fullPath);
      if (journal::creation_under_way(fullPath)) return detail::kLookAgain;
      lockForWriting();
      writer.acquire(fullPath);
      // A dead creation rolled back to not existing: made anew, never by name.
      if (journal::recover_journal(fullPath) && detail::is_missing_file(fullPath)) {
        writer.release();
        return detail::kLookAgain;
      }
    } else {
      call_lock::wait_for_creation(fullPath);
      if (journal::creation_under_way(fullPath) || ResFileExist_filestream()) return detail::kLookAgain;
      test_seam::pause("create_check_pause_ms");  // (a creator held up here, in the test build)
    }
    // (What another creation that came first leaves of this attempt's failure text goes.)
    const std::string failure_before = journal::journal_failure();
    const auto made_elsewhere = [this, exists]() { return !exists && detail::created_elsewhere(fullPath); };
    try {
      journal::check_writable(fullPath);  // before anything is written
    } catch (StorageError&) {
      if (!made_elsewhere()) throw;
      return detail::kLookAgain;
    }
    // A new file is marked as being created until it is locked.
    call_lock::CreationMark creating;
    if (!exists) creating.mark(fullPath);
    H5::FileCreatPropList fcpl;
#if H5_VERSION_GE(1, 10, 1)
    // Free space is tracked across closes (hdf5_file_access.hpp), every section of it.
    fcpl.setFileSpaceStrategy(H5F_FSPACE_STRATEGY_FSM_AGGR, true, 1);
#endif
    H5::FileAccPropList fapl = detail::strong_close_access_list();
    try {
      pfile = new H5::H5File(fullPath, exists ? H5F_ACC_TRUNC : H5F_ACC_EXCL, fcpl, fapl);
    } catch (H5::FileIException&) {
      pfile = nullptr;
      writer.release();
      callLock.release();
      if (made_elsewhere()) {  // another process created it, or creates it, meanwhile
        journal::restore_journal_failure(failure_before);
        return detail::kLookAgain;
      }
      raise_storage_error("hdf5File (File IException) cannot create " + detail::quoted_file(fullPath) +
                          detail::with_cause(detail::path_failure_cause(fullPath, true)));
    }
    ownsFile = true;
    enlist_file();
    test_seam::pause("create_lock_pause_ms");  // (a creator held up here, in the test build)
    try {
      // The claim to write the new file is made as soon as it exists, then
      // the call lock; until both are held, the creation mark keeps other
      // processes from opening it (they would take the creation's journal
      // for a dead call's).
      try {
        writer.acquire(fullPath);
      } catch (StorageError&) {
      }
      lockForWriting();
      writer.acquire(fullPath);
    } catch (StorageError&) {
      // A reader of another process holds the new file: it is closed unused.
      close_file();
      throw;
    }
    note_writing();
    return 0;
  }

  // Rolls back, under the exclusive lock of the routine call, the file at
  // fullPath when the journal beside it is that of its creation by a call
  // that died: true when the file no longer exists. False, with nothing
  // done, outside a routine call or when no journal is to be rolled back.
  bool rolled_back_dead_creation() {
    if (!detail::in_routine_call() || !journal::needs_recovery(fullPath)) return false;
    call_lock::wait_for_creation(fullPath);
    lockForWriting();
    writer.acquire(fullPath);
    const bool deleted = journal::recover_journal(fullPath);
    writer.release();
    return deleted && detail::is_missing_file(fullPath);
  }

  // Opens the existing file at fullPath: read-only for the mode "r", read-write
  // for any other text, and read-write whatever the mode when the process
  // already has the file open (rule 3 above).
  void openFile(const std::string& mode) {
    try {
      H5::Exception::dontPrint();
      detail::enable_hdf5_locking_once();
      if (detail::is_missing_file(fullPath)) raise_storage_error("File does not exist: " + fullPath);
      // A file that another process is creating is opened once it holds it.
      call_lock::wait_for_creation(fullPath);
      // Not a regular file: never opened (a named pipe would block for ever).
      if (detail::is_special_file(fullPath)) {
        raise_storage_error("File is not in HDF5 format: " + detail::quoted_file(fullPath) + ": it is not a regular file");
      }
      // A writer locks the file, with its claim to write it, before anything
      // reads it: while another process writes, even the format check could
      // fail. A write that a killed process left unfinished is undone under
      // the exclusive hold, before anything reads the file.
      bool deleted = false;
      if (mode != "r") {
        lockForWriting();
        writer.acquire(fullPath);
        deleted = journal::recover_journal(fullPath);
        if (deleted && detail::is_missing_file(fullPath)) journal::raise_rolled_back_creation(fullPath);
        journal::check_writable(fullPath);
        note_writing();
      } else {
        const std::string& path = fullPath;
        callLock.shared_then(path, [&path]() { return detail::journal_stands(path); },
                             [&path, &deleted]() { return detail::recover_for_reader(path, deleted); });
        if (deleted && detail::is_missing_file(fullPath)) journal::raise_rolled_back_creation(fullPath);
        // A journal of this library beside the file that is not applied.
        journal::warn_of_journal(fullPath);
      }
      unsigned flags;
      const bool openHere = isOpenInCurrentProcess();
      if (openHere) {
        flags = H5F_ACC_RDWR;
      } else {
        detail::checkHDF5File(fullPath);
        flags = (mode == "r") ? H5F_ACC_RDONLY : H5F_ACC_RDWR;
      }
      H5::FileAccPropList fapl = (flags == H5F_ACC_RDWR && !openHere) ? detail::write_access_list(fullPath)
                                                                      : detail::strong_close_access_list();
      pfile = new H5::H5File(fullPath, flags, H5::FileCreatPropList::DEFAULT, fapl);
      ownsFile = true;
      enlist_file();
    } catch (StorageError&) {
      writer.release();
      callLock.release();
      throw;
    } catch (H5::Exception& e) {
      pfile = nullptr;
      writer.release();
      callLock.release();
      raise_storage_error("openFile HDF5 error: " + e.getDetailMsg() + ": " + detail::quoted_file(fullPath) +
                          " cannot be opened for " + (mode == "r" ? "reading" : "writing") +
                          detail::with_cause(detail::path_failure_cause(fullPath, mode != "r")));
    } catch (std::exception& e) {
      pfile = nullptr;
      writer.release();
      callLock.release();
      raise_storage_error(std::string("openFile error: ") + e.what() + ": " + detail::quoted_file(fullPath));
    }
  }

  // Whether the process's HDF5 library has a file open under fullPath, up to
  // letter case and the kind of separator. A failing query counts as "not
  // open".
  bool isOpenInCurrentProcess() const {
    ssize_t count = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE);
    if (count <= 0) return false;
    std::vector<hid_t> ids(static_cast<size_t>(count), 0);
    H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_FILE, static_cast<size_t>(count), ids.data());
    const std::string wanted = detail::normalise_file_name(fullPath);
    const bool forked = fork_watch::forked();
    for (hid_t id : ids) {
      if (H5Iis_valid(id) <= 0 || failed_closes().count(id)) continue;
      if (forked && !opened_by_this_process(id)) continue;
      std::string name;
      if (!detail::h5_file_name(id, name)) continue;
      if (detail::normalise_file_name(name) == wanted) return true;
    }
    return false;
  }

  // Whether the open file `id` was opened by this process, not inherited
  // from the process it was forked from: opened through its own
  // registration of the driver (rule 8).
  static bool opened_by_this_process(hid_t id) {
    const hid_t fapl = H5Fget_access_plist(id);
    if (fapl < 0) return false;
    const bool own = H5Pget_driver(fapl) == detail::guarded_driver();
    (void)H5Pclose(fapl);
    return own;
  }

  // Whether this object was made by a process this one was forked from
  // (rule 8).
  bool inherited() const { return generation_ != fork_watch::generation(); }

  // Whether something exists at fullPath; a path that cannot be looked at (a
  // folder that cannot be searched) counts, never truncated unseen.
  bool ResFileExist_filestream() const {
    if (fullPath.empty()) return false;
    struct stat st;
    if (::stat(fullPath.c_str(), &st) == 0) return true;
    return errno != ENOENT && errno != ENOTDIR;
  }

  // Closes every object still open in the file, then the file itself, whoever
  // owns the handle, and gives back this object's claim to write it. pfile
  // keeps pointing at the closed handle.
  void close_file() {
    call_scope::delist(fileTicket);
    detail::close_open_objects(pfile->getId());
    // Outside any routine call the close commits what was written
    // (rollback_journal.hpp): a commit that failed is this close's failure.
    (void)journal::take_close_failure();
    if (!closeFailed) {
      const hid_t id = pfile->getId();
      FirstHdf5Failure first;
      try {
        pfile->close();
      } catch (H5::Exception& e) {
        closeFailed = true;
        closing_failed(id, close_cause(first, e));
        writer.release();
        callLock.release();
        throw;
      } catch (...) {
        closeFailed = true;
        closing_failed(id, std::string());
        writer.release();
        callLock.release();
        throw;
      }
    }
    writer.release();
    callLock.release();
    const std::string uncommitted = journal::take_close_failure();
    if (!uncommitted.empty()) raise_storage_error(uncommitted);
  }

  // The identifiers of files whose close failed: HDF5 keeps them, but any use
  // of them reads freed memory, so nothing here touches them again.
  static std::set<hid_t>& failed_closes() {
    static std::set<hid_t>* ids = new std::set<hid_t>();  // outlives HDF5's closes at exit
    return *ids;
  }
  static void note_failed_close(hid_t id) noexcept {
    try {
      failed_closes().insert(id);
    } catch (...) {
    }
    end_without_failed_closes();
  }

  // The process's exit after a failed close. HDF5 frees everything it held
  // of a file whose close failed (its descriptor too) before it reports the
  // failure, yet keeps the file's identifier, over the freed memory, and no
  // function of its interface removes an identifier of its own kinds. Its
  // shutdown at the process's exit closes every identifier left, that one
  // again: a crash once everything else went well. So once a close has
  // failed, an exit handler that runs before HDF5's (registered after it)
  // closes every other file still open, as HDF5's shutdown would, and ends
  // the process there with its status, HDF5's shutdown left out (the file
  // whose close failed was released already, and its call rolled back). An
  // exit in the middle of a routine call is left to the journal's handler
  // (rollback_journal.hpp), which ends the process without any close. Where
  // the exit status cannot be had (no on_exit()), nothing is registered.
  static void end_without_failed_closes() noexcept {
#ifdef __GLIBC__
    static const bool registered = ::on_exit(end_after_failed_close, nullptr) == 0;
    (void)registered;
#endif
  }
  static void end_after_failed_close(int status, void*) {
    if (journal::calls_under_way() > 0) return;
    const ssize_t count = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE);
    if (count > 0) {
      std::vector<hid_t> ids(static_cast<std::size_t>(count), 0);
      const ssize_t got = H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_FILE, static_cast<std::size_t>(count), ids.data());
      for (ssize_t i = 0; i < got && i < count; ++i) {
        if (failed_closes().count(ids[i]) == 0 && H5Iis_valid(ids[i]) > 0) (void)H5Fclose(ids[i]);
      }
    }
    (void)std::fflush(nullptr);
    (void)::syscall(SYS_exit_group, status);
  }

  // HDF5's own cause of a failed close: the deepest entry of its error
  // stack (hdf5_error_stack.hpp), else the text of the exception.
  static std::string close_cause(const FirstHdf5Failure& first, const H5::Exception& e) noexcept {
    try {
      return first.found().empty() ? e.getDetailMsg() : first.found().desc;
    } catch (...) {
      return std::string();
    }
  }

  // A close of this object's file failed: what HDF5 still held of the file
  // (its metadata) may not have reached it. The call fails and rolls the
  // file back (call_unit.hpp), with the error "Closing '<file>' failed:
  // <HDF5's cause>"; the identifier is never touched again. Never throws.
  void closing_failed(hid_t id, const std::string& cause) noexcept {
    note_failed_close(id);
    try {
      {
        std::lock_guard<std::mutex> guard(detail::failed_file_mutex());
        if (!detail::write_failure_flag().load()) detail::failed_file_name() = fullPath;
        detail::write_failure_flag().store(true);
      }
      journal::Registry& r = journal::registry();
      std::lock_guard<std::mutex> guard(r.mutex);
      if (r.failure.empty()) r.failure = "Closing '" + fullPath + "' failed" + (cause.empty() ? "" : ": " + cause);
    } catch (...) {
    }
  }

  // Closes the handle this object owns; never throws. A close that HDF5
  // refuses is reported (closing_failed()) and the handle marked never to be
  // closed again: false. The decoded chunks the store holds of this file
  // (of no other) are written first, or dropped unwritten when the call is
  // sure to roll back (chunk_io::close_file_chunks()).
  bool close_reported() noexcept {
    (void)chunk_io::close_file_chunks(pfile->getId());
    const hid_t id = pfile->getId();
    FirstHdf5Failure first;
    try {
      pfile->close();
      return true;
    } catch (H5::Exception& e) {
      closing_failed(id, close_cause(first, e));
    } catch (...) {
      closing_failed(id, std::string());
    }
    closeFailed = true;
    return false;
  }

  // Files kept open across routine calls (held files) register here: a
  // routine call that rolls such a file back closes its handle first (what
  // HDF5 holds of the call's writes goes nowhere) and reopens it after. A
  // forked child forgets its parent's (rule 8).
  static std::set<hdf5File*>& held_files() {
    static std::set<hdf5File*> files;
    static unsigned long generation = fork_watch::generation();
    if (fork_watch::inherited(generation)) files.clear();
    return files;
  }
  void hold() {
    held_files().insert(this);
    // It outlives the call that opened it.
    call_scope::delist(fileTicket);
    writer.keep();
    heldMark.mark(fullPath);
    heldIn = journal::call_serial();
  }

  // The device and inode of the open file (false when there is none).
  bool file_key(journal::FileKey& key) const {
    if (pfile == nullptr || !ownsFile || closeFailed) return false;
    void* handle = nullptr;
    struct stat st;
    if (H5Fget_vfd_handle(pfile->getId(), H5P_DEFAULT, &handle) < 0 || handle == nullptr ||
        ::fstat(*static_cast<int*>(handle), &st) != 0) {
      return false;
    }
    key = journal::FileKey(st.st_dev, st.st_ino);
    return true;
  }

  // Enlists the close of the file just opened or created, for a call left
  // by a long jump (call_scope.hpp): its identifier is closed (with the
  // strong close degree, every object open in it too), and what the call
  // wrote is rolled back by the call's end.
  void enlist_file() {
    const hid_t id = pfile->getId();
    fileTicket = call_scope::enlist([id]() {
      if (H5Iis_valid(id) <= 0 || failed_closes().count(id)) return;
      if (H5Fclose(id) < 0) note_failed_close(id);
    });
  }

  // Only a held file the call opened for writing is flushed: a call that
  // does not write it never writes it (its journal may not be possible).
  // One that persists its free-space information is closed and opened again
  // instead (hdf5_file_access.hpp): HDF5 settles that information only when it closes a
  // file, and a file committed merely flushed, once its process had died,
  // would be opened again over the space its last session allocated. The
  // call commits the closed file with its reopening's open-for-writing mark
  // alone. A close that fails fails the call (closing_failed()); a file that
  // cannot be opened again leaves the object without a handle, as resume():
  // false then, with HDF5's cause in `cause`.
  bool flush_for_commit(std::string& cause) noexcept {
    if (pfile == nullptr || !ownsFile || closeFailed) return true;
    if (!call_lock::pinned_for_call(fullPath)) return true;
    journal::FileKey key;
    if (!file_key(key) || !journal::opened_for_writing(key)) return true;
    if (detail::handle_persists_free_space(pfile->getId())) {
      if (!close_reported()) return true;
      cause = resume();
      if (pfile == nullptr) return false;
    }
    try {
      (void)H5Fflush(pfile->getId(), H5F_SCOPE_LOCAL);
    } catch (...) {
    }
    return true;
  }

  // Closes the handle before a rollback; never throws. False when there was
  // nothing open to close, when the call did not lock the file for writing
  // (it wrote nothing of it, and other processes may read it), or when
  // `only` is given and does not list the file (it is not rolled back).
  bool suspend(const std::vector<journal::FileKey>* only = nullptr) noexcept {
    if (pfile == nullptr || !ownsFile || closeFailed) return false;
    if (!call_lock::pinned_for_call(fullPath)) return false;
    if (only != nullptr) {
      journal::FileKey key;
      if (!file_key(key) || std::find(only->begin(), only->end(), key) == only->end()) return false;
    }
    const hid_t id = pfile->getId();
    try {
      pfile->close();
    } catch (...) {
      closeFailed = true;
      note_failed_close(id);
    }
    return true;
  }
  // Opens the file again after the rollback (`reopen`), or leaves the object
  // without a handle, as when the file cannot be opened. A file held before
  // the call is as the last close of this object left it (every call that
  // wrote it was committed closed, flush_for_commit()): its persisted
  // free-space information is kept (hdf5_file_access.hpp), so that the open
  // writes nothing but the open-for-writing mark it already carries. A file
  // the call itself opened to hold is opened as any other. Returns HDF5's
  // cause of a reopening that failed (empty when none is known).
  std::string resume(bool reopen = true) noexcept {
    std::string cause;
    if (reopen) {
      FirstHdf5Failure first;
      try {
        const bool own_close = heldIn != 0 && heldIn != journal::call_serial();
        pfile->openFile(fullPath, H5F_ACC_RDWR,
                        own_close ? detail::strong_close_access_list() : detail::write_access_list(fullPath));
        closeFailed = false;
        return cause;
      } catch (H5::Exception& e) {
        cause = close_cause(first, e);
      } catch (...) {
      }
    }
    if (!closeFailed) delete pfile;
    pfile = nullptr;
    return cause;
  }

  // Notes, for the call, that it opens the file for writing.
  void note_writing() const {
    struct stat st;
    if (::stat(fullPath.c_str(), &st) == 0) journal::note_opened_for_writing(journal::FileKey(st.st_dev, st.st_ino));
  }

  // Locks the file exclusively for a writer, with the claim to write it:
  // for the rest of the routine call, or outside any call until this object
  // closes it.
  void lockForWriting() {
    if (detail::in_routine_call()) {
      call_lock::pin_for_call(fullPath);
    } else {
      callLock.exclusive(fullPath);
    }
  }

  H5::H5File* getFileptr() const { return pfile; }
  const std::string& getFilename() const { return fileName; }
  const std::string& getFilePath() const { return filePath; }
  const std::string& getFullPath() const { return fullPath; }
  bool getOwnsFile() const { return ownsFile; }
  bool getOverwrite() const { return overwrite; }

 protected:
  H5::H5File* pfile;      // the file handle; null until created, opened or given
  std::string fileName;   // what follows the last separator of the full path
  std::string filePath;   // the directory: what precedes that separator
  bool ownsFile;          // true once this object created or opened pfile
  std::string spareString;  // unused
  std::string fullPath;   // the path used to create, open, test and compare
  bool overwrite;         // whether createFile may replace an existing file
  FileWriterLock writer;  // the claim to write the file, while this object writes it
  call_lock::CallLock callLock;  // this object's hold on the call lock (rule 5)
  call_lock::HeldMark heldMark;  // the file is held open across calls (hold())
  bool closeFailed = false;  // HDF5 refused to close pfile: it is never closed again
  long fileTicket = 0;       // the close enlisted for a call left by a long jump
  unsigned long generation_ = fork_watch::generation();  // the process that made it (rule 8)
  std::uint64_t heldIn = 0;  // the routine call that held the file (hold()); 0 when not held
};

// Locks the file at `path` for writing for the rest of the current routine
// call, as an open for writing does (rule 5): for a routine that opens one
// file many times and must hold it from its start. False, with nothing done,
// outside a routine call.
inline bool lock_for_call(const std::string& path) {
  if (!detail::in_routine_call()) return false;
  call_lock::pin_for_call(path);
  return true;
}

}  // namespace Corvane

#endif
