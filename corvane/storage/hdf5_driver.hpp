// The file driver of every file the store opens or creates: HDF5's POSIX
// driver (sec2), with two differences: every write goes through the rollback
// journal (rollback_journal.hpp), and a refused write freezes the file.
//
// Journal: before a write lands on bytes that existed when the routine call
// began, their pages are copied into the file's journal and synced; the call
// then commits or rolls the file back as a whole (call_unit.hpp). Such writes
// are deferred in memory (at most kDeferredBytes) while their copies gather in
// the journal, so that one sync covers many of them: a rerun of the analysis
// overwrites hundreds of megabytes of old work data a chunk at a time. They
// go to the file, in the order they came, after the journal's sync: before
// any read or write that meets them, before a flush, truncation or close, and
// when they reach the bound. What a call writes in the file's first page (the
// superblock) is kept by the journal until the call's commit, and read from
// there (journal::keep_first_page()): a journal is applied only to a file
// whose first page it knows (rollback_journal.hpp).
//
// When the process exits in the middle of a routine call, HDF5 closes its
// files from an exit handler while the interrupted call may hold the
// journal's lock or be inside this driver: from then on every write,
// truncation and release is dropped, and the file and its journal stay for
// the next call's recovery.
//
// When the operating system refuses a write (a full disk, a file-size limit,
// a quota, an I/O error), HDF5 releases the file of a failed close but keeps
// its identifier: every later touch of that identifier, including the
// library's own shutdown when the process exits, reads freed memory. A write
// that fails while a dataset or the file is flushed at close is therefore a
// crash waiting for the next open or for the exit.
//
// This driver never lets HDF5 see a failed write. The first failure notes its
// cause (errno) for the call that runs, and from then on the file is frozen:
// every write to it is dropped and reported as done, so that flushing and
// closing complete and HDF5 releases everything cleanly. The call then rolls
// the file back from its journal to what it was before the call. The store's
// transfers and the R call frame report the noted failure as the call's error
// (write_failed(), below).
//
// A process forked from the one that opened a file (fork.hpp) inherits the
// file's HDF5 state: that copy is never written, flushed, truncated or
// journaled in the child (if HDF5 closes it, at the child's exit, its writes
// are dropped), and the child's own opens use a driver class registered in
// the child, so that HDF5 never takes one of them for an inherited file and
// shares its state with it.
//
// A file is never cut back. HDF5 truncates a file it closes to the end of
// what it has allocated, before it writes the superblock that records that
// end; a process killed in between would leave a superblock whose end lies
// beyond the file, which HDF5 then refuses to open ("truncated file"). Here
// the truncation only ever extends a file to its allocated end
// (guarded_truncate()), so a file the store wrote may stay a few kilobytes
// longer than its superblock's end of allocation (the space HDF5 gave back
// at the file's end). That is harmless: HDF5 reads such a file whole, and
// allocates over those bytes when it writes the file again.
//
// Everything else (reads, addresses, the end of file, comparisons for
// "already open") is the POSIX driver's own, except HDF5's file locking,
// which this driver never takes.
#ifndef CORVANE_STORAGE_HDF5_DRIVER_HPP
#define CORVANE_STORAGE_HDF5_DRIVER_HPP

#include <H5Cpp.h>
#include <H5FDsec2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "../common/error.hpp"
#include "../common/fork.hpp"
#include "../journal/journal_commit.hpp"
#include "../journal/journal_creation.hpp"
#include "../journal/journal_first_page.hpp"
#include "../journal/rollback_journal.hpp"
#include "hdf5_driver_file.hpp"
#include "hdf5_error_stack.hpp"
#include "hdf5_heap_check.hpp"
#include "hdf5_id.hpp"

namespace Corvane {

namespace detail {

// The path of the first file of the current call whose write was refused.
inline std::string& failed_file_name() {
  static std::string* name = new std::string();  // outlives HDF5's closes at exit
  return *name;
}
inline std::mutex& failed_file_mutex() {
  static std::mutex* m = new std::mutex();  // outlives HDF5's closes at exit
  return *m;
}
// What HDF5 found wrong with that write when no system call refused it (its
// POSIX driver checks addresses and sizes before it calls the system); empty
// when the system refused it, whose cause the call notes instead.
inline std::string& failed_write_finding() {
  static std::string* finding = new std::string();  // outlives HDF5's closes at exit
  return *finding;
}

// The files the driver has open.
// (Never destroyed: HDF5 closes the files still open when the process exits,
// after static objects are gone.)
inline std::set<GuardedFile*>& live_files() {
  static std::set<GuardedFile*>* files = new std::set<GuardedFile*>();
  return *files;
}

// Lets writes reach every open file again. Called when a routine call has
// ended and rolled its files back: a file still open then is a held file,
// opened afresh after the rollback, and a write refused since (while it was
// opened again) must not refuse every later call.
inline void thaw_files() {
  journal::Guard guard(failed_file_mutex());
  if (!guard.owns()) return;
  for (GuardedFile* f : live_files()) {
    f->frozen_errno = 0;
    f->finding.clear();
  }
}

inline H5FD_t* inner_of(const H5FD_t* f) { return reinterpret_cast<const GuardedFile*>(f)->inner; }

// Whether `f` was opened by a process this one was forked from.
inline bool inherited(const GuardedFile* f) { return f->generation != fork_watch::generation(); }

// The POSIX descriptor of an inner file, or -1.
inline int descriptor_of(H5FD_t* inner) {
  void* handle = nullptr;
  if (H5FDget_vfd_handle(inner, H5P_FILE_ACCESS_DEFAULT, &handle) < 0 || handle == nullptr) return -1;
  return *static_cast<int*>(handle);
}

// Notes a refused write for the call that runs: the flag, the file and the
// cause.
inline void note_write_failure(const GuardedFile* f) {
  {
    journal::Guard guard(failed_file_mutex());
    if (guard.owns() && !write_failure_flag().load()) {
      failed_file_name() = f->name;
      failed_write_finding() = f->finding;
    }
    write_failure_flag().store(true);
  }
  // (A write the library refused itself carries its own text: no cause.)
  int none = 0;
  if (is_system_cause(f->frozen_errno)) (void)noted_cause().compare_exchange_strong(none, f->frozen_errno);
}

// The errno of a refused operation: a system cause, else EIO.
inline int refusal(int err) { return is_system_cause(err) ? err : EIO; }

// The code that freezes `f` after an operation of HDF5's POSIX driver failed
// with errno `err` (0 when it was never set): the system's cause; else,
// when HDF5 refused the operation without a system call failing, or the
// system gave no cause worth reporting, journal::kRefused (no made-up cause),
// with what HDF5 found kept as the failure's text. Call right after the
// failed operation, before anything else asks HDF5.
// (`hdf5` false: the failed operation was a system call of the driver's own.)
inline int operation_refusal(GuardedFile* f, int err, bool hdf5 = true) {
  if (is_system_cause(err)) return err;
  if (f->finding.empty()) {
    try {
      if (hdf5) f->finding = innermost_hdf5_error();
      if (f->finding.empty() && err != 0) f->finding = std::strerror(err);
    } catch (...) {
    }
  }
  return journal::kRefused;
}

inline H5FD_t* guarded_open(const char* name, unsigned flags, hid_t, haddr_t maxaddr) {
  H5FD_t* inner = nullptr;
  int open_errno = 0;
  // A new file is made with the journal of its creation named before it
  // (journal::create_new_file()), then opened as it stands; where it cannot
  // be made so, it is created by name, its journal made at its first write.
  unsigned inner_flags = flags;
  FileKey made;
  bool premade = false;
  if ((flags & H5F_ACC_EXCL) != 0) {
    const int err = journal::create_new_file(name, made);
    if (err == 0) {
      premade = true;
      inner_flags &= ~static_cast<unsigned>(H5F_ACC_EXCL | H5F_ACC_TRUNC | H5F_ACC_CREAT);
    } else if (err != journal::kNoUnnamedFile) {
      int none = 0;
      if (err != journal::kRefused && err != EEXIST) (void)noted_cause().compare_exchange_strong(none, refusal(err));
      return nullptr;
    }
  }
  // A file created over an existing one is journaled whole before the open
  // truncates it.
  if ((flags & H5F_ACC_TRUNC) != 0) {
    const int err = journal::before_truncating_open(name);
    if (err != 0) {
      int none = 0;
      if (err != journal::kRefused) (void)noted_cause().compare_exchange_strong(none, refusal(err));
      return nullptr;
    }
  }
  {
    const PropertyListId fapl(H5Pcreate(H5P_FILE_ACCESS));
    if (!fapl.valid()) return nullptr;
    if (H5Pset_fapl_sec2(fapl.id()) >= 0) inner = H5FDopen(name, inner_flags, fapl.id(), maxaddr);
    open_errno = errno;
  }
  if (inner == nullptr) {
    // The cause of a refused open (a read-only file or file system, a full
    // disk on creation), for the call's error.
    if (is_system_cause(open_errno)) {
      int none = 0;
      (void)noted_cause().compare_exchange_strong(none, open_errno);
    }
    return nullptr;
  }
  GuardedFile* f = new (std::nothrow) GuardedFile();
  if (f == nullptr) {
    H5FDclose(inner);
    return nullptr;
  }
  f->inner = inner;
  f->frozen_errno = 0;
  f->writable = (flags & H5F_ACC_RDWR) != 0;
  f->created = (flags & H5F_ACC_EXCL) != 0;
  f->keyed = false;
  f->fd = -1;
  f->deferred_bytes = 0;
  f->deferred_longest = f->deferred_to = 0;
  f->unstarted = 0;
  f->generation = fork_watch::generation();
  try {
    f->name = name;
  } catch (...) {
    H5FDclose(inner);
    delete f;
    return nullptr;
  }
  const int fd = descriptor_of(inner);
  f->fd = fd;
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    f->key = FileKey(st.st_dev, st.st_ino);
    f->keyed = true;
  }
  if (premade && (!f->keyed || f->key != made)) {
    // The name was taken over between the file's link and its open: what
    // stands there now is not written (the call rolls its new file back).
    H5FDclose(inner);
    delete f;
    return nullptr;
  }
  if (f->writable && f->keyed) journal::handle_opened(f->key);
  {
    journal::Guard guard(failed_file_mutex());
    if (guard.owns()) live_files().insert(f);
  }
  return &f->pub;
}

// HDF5 clears the calling thread's error stack at the start of every call
// of its interface, and the callbacks below reach the POSIX driver through
// that interface: so that what HDF5 found wrong before it called the driver
// (within a close that fails, say) stays on the stack for the failure's text
// (hdf5_error_stack.hpp), a callback that meets errors on the stack keeps
// them across its work.
class KeptErrorStack {
 public:
  KeptErrorStack() : saved_(H5Eget_num(H5E_DEFAULT) > 0 ? H5Eget_current_stack() : -1) {}
  ~KeptErrorStack() {
    if (saved_ >= 0) (void)H5Eset_current_stack(saved_);
  }
  KeptErrorStack(const KeptErrorStack&) = delete;
  KeptErrorStack& operator=(const KeptErrorStack&) = delete;

 private:
  hid_t saved_;
};

// Lets the deferred writes of the file through (below).
inline void release_deferred(GuardedFile* f);

inline herr_t guarded_close(H5FD_t* file) {
  const KeptErrorStack kept;
  GuardedFile* f = reinterpret_cast<GuardedFile*>(file);
  {
    journal::Guard guard(failed_file_mutex());
    if (guard.owns()) live_files().erase(f);
  }
  release_deferred(f);
  herr_t rc = H5FDclose(f->inner);
  const bool frozen = f->frozen_errno != 0;
  // (A commit that fails here is kept for the store's close: journal::take_close_failure().)
  if (f->writable && f->keyed && !inherited(f)) (void)journal::handle_closed(f->key);
  delete f;
  return frozen ? 0 : rc;
}

inline int guarded_cmp(const H5FD_t* a, const H5FD_t* b) { return H5FDcmp(inner_of(a), inner_of(b)); }

inline herr_t guarded_query(const H5FD_t* file, unsigned long* flags) {
  if (file == nullptr) {
    // Asked of the driver class: the POSIX driver's features.
    return H5FDdriver_query(H5FD_SEC2, flags);
  }
  return H5FDquery(inner_of(file), flags) < 0 ? -1 : 0;
}

inline haddr_t guarded_get_eoa(const H5FD_t* file, H5FD_mem_t type) {
  const KeptErrorStack kept;
  return H5FDget_eoa(inner_of(file), type);
}

// Freezes the file after a refused operation (errno `err`) and notes the
// failure for the call, which rolls the file back.
inline void freeze(GuardedFile* f, int err) {
  f->frozen_errno = err;
  if (f->keyed) journal::note_refused(f->key, err);
  note_write_failure(f);
}

// What the journal says before an operation on [from, to) of the file: 0 to
// go on, -1 to drop it, else the errno that refuses it; with `defer`, whether
// a write must be deferred (journal::before_write()).
inline int journalled(GuardedFile* f, haddr_t from, haddr_t to, bool* defer = nullptr) {
  if (defer != nullptr) *defer = false;
  if (journal::exiting_in_call() || inherited(f)) return -1;
  if (!f->keyed) return 0;
  return journal::before_write(f->key, f->name, f->created, from, to, defer, f->fd);
}

// Every call that writes a file ends with its sync (the commit), which would
// wait for everything the call wrote. So once some megabytes have been
// written the file's write-out is started, in the background of the call.
inline void written(GuardedFile* f, size_t size) {
#ifdef SYNC_FILE_RANGE_WRITE
  f->unstarted += size;
  if (f->unstarted < (static_cast<std::size_t>(8) << 20)) return;
  f->unstarted = 0;
  const int fd = descriptor_of(f->inner);
  if (fd >= 0) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)f;
  (void)size;
#endif
}

// Lets the deferred writes of `f` through: syncs the journal, then writes them
// in order. A failure freezes the file; a file being rolled back drops them.
inline void release_deferred(GuardedFile* f) {
  if (f->deferred.empty()) return;
  int rc = f->frozen_errno != 0 || journal::exiting_in_call() || inherited(f)
               ? -1
               : (f->keyed ? journal::make_durable(f->key) : 0);
  for (std::size_t i = 0; rc == 0 && i < f->deferred.size(); ++i) {
    const GuardedFile::DeferredWrite& w = f->deferred[i];
    errno = 0;
    if (H5FDwrite(f->inner, w.type, H5P_DATASET_XFER_DEFAULT, w.addr, w.size, f->deferred_buffer.data() + w.at) < 0) {
      rc = operation_refusal(f, errno);
    } else {
      written(f, w.size);
    }
  }
  f->deferred.clear();
  f->deferred_spans.clear();
  f->deferred_bytes = 0;
  f->deferred_longest = f->deferred_to = 0;
  if (rc > 0) freeze(f, rc);
}

// The file on disk reaches every address HDF5 has allocated, before HDF5 can
// record that address as the file's end in the superblock. Otherwise a
// superblock written while the last allocated bytes are still unwritten (in
// the chunk cache, say) records an end beyond the real one, and HDF5 refuses
// to open a file killed at that moment ("truncated file"). A file longer
// than its recorded end is harmless, and stays so: HDF5 opens it and
// allocates over the bytes past that end, and this driver never cuts it
// back (guarded_truncate()). Extending allocates no blocks, so a full disk is
// still met by the writes; a file-size limit is met here and freezes the
// file like a refused write.
inline void reach_on_disk(GuardedFile* f, haddr_t addr) {
  const int fd = descriptor_of(f->inner);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<haddr_t>(st.st_size) >= addr) return;
  int rc = journalled(f, 0, 0);
  if (rc < 0) return;
  if (rc == 0) {
    errno = 0;
    if (::ftruncate(fd, static_cast<off_t>(addr)) == 0) return;
    rc = operation_refusal(f, errno, false);
  }
  freeze(f, rc);
}

inline herr_t guarded_set_eoa(H5FD_t* file, H5FD_mem_t type, haddr_t addr) {
  const KeptErrorStack kept;
  GuardedFile* f = reinterpret_cast<GuardedFile*>(file);
  if (H5FDset_eoa(f->inner, type, addr) < 0) return -1;
  if (addr != HADDR_UNDEF) drop_deferred_past(f, addr);
  const haddr_t most = (static_cast<haddr_t>(1) << (8 * sizeof(off_t) - 1)) - 1;
  if (journal::exiting_in_call() || inherited(f)) return 0;
  if (f->writable && f->frozen_errno == 0 && addr != HADDR_UNDEF && addr <= most) reach_on_disk(f, addr);
  return 0;
}

inline haddr_t guarded_get_eof(const H5FD_t* file, H5FD_mem_t type) {
  const KeptErrorStack kept;
  const GuardedFile* f = reinterpret_cast<const GuardedFile*>(file);
  const haddr_t eof = H5FDget_eof(f->inner, type);
  return f->deferred.empty() || eof == HADDR_UNDEF ? eof : std::max(eof, f->deferred_to);
}

inline herr_t guarded_get_handle(H5FD_t* file, hid_t fapl, void** handle) {
  return H5FDget_vfd_handle(inner_of(file), fapl, handle);
}

// A group's heap whose free list HDF5 would follow without end is refused
// (hdf5_heap_check.hpp).
inline herr_t guarded_read(H5FD_t* file, H5FD_mem_t type, hid_t dxpl, haddr_t addr, size_t size, void* buf) {
  const KeptErrorStack kept;
  GuardedFile* f = reinterpret_cast<GuardedFile*>(file);
  // (The heap check reads the superblock and the heap's block as well.)
  if (!journal::exiting_in_call() && (meets_deferred(f, addr, size) || (type == H5FD_MEM_LHEAP && !f->deferred.empty()))) {
    release_deferred(f);
  }
  if (H5FDread(inner_of(file), type, dxpl, addr, size, buf) < 0) return -1;
  if (f->keyed && addr < journal::kPage) journal::read_first_page(f->key, addr, size, buf);
  if (type == H5FD_MEM_LHEAP && !local_heap_read_is_sound(inner_of(file), file->base_addr, addr, size, buf)) {
    return -1;
  }
  return 0;
}

inline herr_t guarded_write(H5FD_t* file, H5FD_mem_t type, hid_t dxpl, haddr_t addr, size_t size,
                            const void* buf) {
  const KeptErrorStack kept;
  GuardedFile* f = reinterpret_cast<GuardedFile*>(file);
  // Dropped: the journal stays for the next call; an inherited file is the parent's.
  if (journal::exiting_in_call() || inherited(f)) return 0;
  if (f->frozen_errno != 0) {
    note_write_failure(f);
    return 0;
  }
  // A write that leaves the first page as it is goes nowhere.
  if (f->keyed && addr + size <= journal::kPage &&
      journal::unchanged_first_page(f->key, f->fd, addr, size, buf)) {
    return 0;
  }
  bool defer = false;
  int rc = journalled(f, addr, addr + size, &defer);
  if (rc < 0) return 0;
  // What lands in the first page is kept by the journal until the commit.
  if (rc == 0 && f->keyed && addr < journal::kPage) {
    const haddr_t in_first = std::min<haddr_t>(size, journal::kPage - addr);
    rc = journal::keep_first_page(f->key, addr, in_first, buf);
    if (rc == journal::kNoJournal) {
      rc = 0;  // no journal (a file deleted meanwhile): written as it comes
    } else if (rc < 0) {
      return 0;
    } else if (rc == 0) {
      if (in_first == size) return 0;
      addr += in_first;
      size -= in_first;
      buf = static_cast<const unsigned char*>(buf) + in_first;
    }
  }
  if (rc == 0 && (defer || meets_deferred(f, addr, size))) {
    const std::size_t most = test_seam::value("journal_held_bytes", kDeferredBytes);
    if (f->deferred_bytes + size > most) release_deferred(f);
    if (f->frozen_errno != 0) return 0;
    if (size <= most && defer_write(f, type, addr, size, buf)) return 0;
    // Too large to defer (or no memory to): it goes now, after the deferred ones
    // and the journal's sync.
    release_deferred(f);
    if (f->frozen_errno != 0) return 0;
    if (defer && (rc = journal::make_durable(f->key)) < 0) return 0;
  }
  if (rc == 0) {
    errno = 0;
    if (H5FDwrite(f->inner, type, dxpl, addr, size, buf) >= 0) {
      written(f, size);
      return 0;
    }
    rc = operation_refusal(f, errno);
  }
  freeze(f, rc);
  return 0;
}

inline herr_t guarded_flush(H5FD_t* file, hid_t dxpl, hbool_t closing) {
  const KeptErrorStack kept;
  GuardedFile* f = reinterpret_cast<GuardedFile*>(file);
  if (journal::exiting_in_call() || inherited(f)) return 0;
  release_deferred(f);
  if (f->frozen_errno != 0) return 0;
  return H5FDflush(f->inner, dxpl, closing);
}

// The physical size of the file, or -1 when it cannot be read.
inline off_t size_on_disk(GuardedFile* f) {
  const int fd = descriptor_of(f->inner);
  struct stat st;
  return fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Extends the file to its allocated end; never shrinks it. When a file is
// closed, HDF5 gives back the space its aggregators held at the end and cuts
// the file to the shorter end before it writes the superblock that records
// that end: a process killed in between leaves a superblock whose end lies
// beyond the file, and HDF5 then refuses to open it ("truncated file"). The
// few bytes left behind the recorded end are harmless (HDF5 opens such a
// file and allocates over them).
inline herr_t guarded_truncate(H5FD_t* file, hid_t dxpl, hbool_t closing) {
  const KeptErrorStack kept;
  GuardedFile* f = reinterpret_cast<GuardedFile*>(file);
  if (journal::exiting_in_call() || inherited(f)) return 0;
  release_deferred(f);
  if (f->frozen_errno != 0) return 0;  // a frozen file keeps its size
  int rc = 0;
  if (f->writable) {
    const haddr_t eoa = H5FDget_eoa(f->inner, H5FD_MEM_DEFAULT);
    const off_t size = size_on_disk(f);
    if (eoa != HADDR_UNDEF && size >= 0 && eoa <= static_cast<haddr_t>(size)) return 0;  // nothing to extend
    rc = journalled(f, 0, 0);
    if (rc < 0) return 0;
  }
  if (rc == 0) {
    errno = 0;
    if (H5FDtruncate(f->inner, dxpl, closing) >= 0) return 0;
    rc = operation_refusal(f, errno);
  }
  freeze(f, rc);
  return 0;
}

// HDF5's own file locking stays off for the store's files, even when another
// package started HDF5 before the store switched it off: the store takes its
// own writer lock (file_writer_lock.hpp), which HDF5's lock on a second
// descriptor of the same file would refuse.
inline herr_t guarded_lock(H5FD_t*, hbool_t) { return 0; }
inline herr_t guarded_unlock(H5FD_t*) { return 0; }

// The driver's class.
inline const H5FD_class_t* guarded_class() {
  static const H5FD_class_t cls = [] {
    H5FD_class_t c;
    std::memset(&c, 0, sizeof(c));
#if H5_VERSION_GE(1, 13, 2)
    c.version = H5FD_CLASS_VERSION;
    c.value = static_cast<H5FD_class_value_t>(311);  // the range HDF5 leaves to unregistered drivers
#endif
    c.name = "corvane_sec2";
    c.maxaddr = (static_cast<haddr_t>(1) << (8 * sizeof(off_t) - 1)) - 1;
    c.fc_degree = H5F_CLOSE_WEAK;
    c.open = guarded_open;
    c.close = guarded_close;
    c.cmp = guarded_cmp;
    c.query = guarded_query;
    c.get_eoa = guarded_get_eoa;
    c.set_eoa = guarded_set_eoa;
    c.get_eof = guarded_get_eof;
    c.get_handle = guarded_get_handle;
    c.read = guarded_read;
    c.write = guarded_write;
    c.flush = guarded_flush;
    c.truncate = guarded_truncate;
    c.lock = guarded_lock;
    c.unlock = guarded_unlock;
    const H5FD_mem_t map[] = H5FD_FLMAP_DICHOTOMY;
    std::memcpy(c.fl_map, map, sizeof(map));
    return c;
  }();
  return &cls;
}

// The driver's identifier, registered with HDF5 once per process: again in
// a process forked from one that registered it (see above; HDF5 tells files
// of two registrations apart, as files of two drivers). R's thread only.
inline hid_t guarded_driver() {
  static hid_t id = -1;
  static unsigned long generation = fork_watch::generation();
  if (id >= 0 && !fork_watch::inherited(generation)) return id;
  id = H5FDregister(guarded_class());
  static const bool exit_handler = [] {
    // HDF5 registers its exit handler when it starts (the C library) or
    // when its first C++ object is made (the C++ library, whose handler
    // closes HDF5): both happened by now (the driver is first set on a file
    // access list, an object of the C++ library). Handlers run in the reverse
    // order of their registration, so this one runs before HDF5's closes at
    // exit (journal::on_process_exit()).
#ifdef __GLIBC__
    (void)::on_exit(journal::on_process_exit, nullptr);
#else
    (void)std::atexit(journal::on_process_exit_plain);
#endif
    return true;
  }();
  (void)exit_handler;
  return id;
}

}  // namespace detail

// Whether a write was refused since the current call began (the file it
// went to is frozen; see above). Cleared with the system cause.
inline bool write_failed() { return detail::write_failure_flag().load(); }

// The failure of a call whose refused write no step reported:
// "Writing '<file>' failed".
inline std::string write_failure_text() {
  std::lock_guard<std::mutex> guard(detail::failed_file_mutex());
  const std::string& finding = detail::failed_write_finding();
  return "Writing '" + detail::failed_file_name() + "' failed" + (finding.empty() ? std::string() : ": " + finding);
}

// Sets the driver on a file-access list; a list on which it cannot be set
// keeps HDF5's default driver.
inline void use_guarded_driver(hid_t fapl) {
  const hid_t driver = detail::guarded_driver();
  if (driver >= 0) (void)H5Pset_driver(fapl, driver, nullptr);
}

}  // namespace Corvane

#endif
