// One writer per file across processes.
//
// HDF5's own file locking is switched off (hdf5_file.hpp), so two processes
// writing one file would corrupt it. Every open or creation of a file for
// writing therefore holds an advisory exclusive lock (flock) on it: a routine
// call holds it from its first open for writing until its files are committed
// or rolled back (call_lock.hpp), an object outside any routine call for as
// long as it lives, a file held open across calls for as long as it is held.
// A writer of this library takes it once it holds the call lock exclusively
// (call_lock.hpp): it waits for a writer of another process there, in turn
// with the other waiting writers, and meets this lock taken only by a file
// held open for writing by another process (refused at once), by another
// program's HDF5 writing the file (waited for like a writer), or, where the
// kernel gives no call lock, by a writing call of another process (waited
// for). The store's readers take no such lock, but another program's HDF5
// with its own file locking on holds a shared flock while it has the file
// open for reading: a writer refused while the holders only read (a shared
// lock would be granted) says that the file is open for reading elsewhere, to
// be closed there.
//
// flock locks belong to an open file description, so two open() calls of the
// same file conflict even inside one process, while the library opens one
// file many times in a single call. The lock is therefore held once per
// process and file: a registry keyed by device and inode counts the claims of
// this process; the first claim opens a descriptor and locks it, later claims
// only count, and the last release unlocks and closes the descriptor.
//
// Where the file system refuses locks (ENOLCK, EOPNOTSUPP, ...) the claim is
// still counted but nothing is locked: the file is written as before. A path
// that cannot be opened for reading (missing, unreadable) gives no claim; the
// HDF5 open that follows reports the failure.
//
// Claims are made and released on R's thread, outside parallel regions; a
// mutex keeps the registry consistent regardless.
#ifndef CORVANE_JOURNAL_FILE_WRITER_LOCK_HPP
#define CORVANE_JOURNAL_FILE_WRITER_LOCK_HPP

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "../common/call_scope.hpp"
#include "../common/error.hpp"
#include "../common/fork.hpp"

namespace Corvane {

namespace detail {

struct WriterEntry {
  int fd;      // the locked descriptor; -1 when the file system gave no lock
  long count;  // claims of this process
};

typedef std::pair<dev_t, ino_t> FileKey;

// In a process forked from this one's owner, the claims inherited are
// forgotten at its first use: their descriptors share the parent's open file
// descriptions, so they are closed without unlocking (the parent's claims
// stay, another process's to the child).
// (Never destroyed, as the journal's registry: what the process does at its
// exit, after static objects are gone, may still reach them.)
inline std::map<FileKey, WriterEntry>& writer_registry() {
  static std::map<FileKey, WriterEntry>* registry = new std::map<FileKey, WriterEntry>();
  static unsigned long generation = fork_watch::generation();
  if (fork_watch::inherited(generation)) {
    for (auto& kv : *registry) {
      if (kv.second.fd >= 0) ::close(kv.second.fd);
    }
    registry->clear();
  }
  return *registry;
}

inline std::mutex& writer_registry_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

}  // namespace detail

// The text of a writer or reader refused after its bounded wait for a
// writing call of another process.
inline std::string written_elsewhere_text(const std::string& path) {
  return "'" + path + "' is being written by another process; try again when that call has ended";
}

// The text of a writer refused because another process holds the file open
// for writing across its calls.
inline std::string held_elsewhere_text(const std::string& path) {
  return "'" + path + "' is held open for writing by another process (zelqa_hold_file_rcpp); "
         "try again when it has been released";
}

// The text of a writer refused while another program has the file open for
// reading with its own (shared) lock on it.
inline std::string open_for_reading_elsewhere_text(const std::string& path) {
  return "'" + path + "' is open for reading in another program, which locks it against writing; "
         "close it there, then try again";
}

namespace detail {

// flock() on `fd`, again when a signal interrupts it: 0 or the errno.
inline int flock_retrying(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// What an attempt at the exclusive flock found. None: the path names no
// regular file that can be opened (nothing to claim; its open reports it).
enum class Flock { Taken, Writer, Readers, Unlockable, None };

// Takes the exclusive flock on `fd` at once. When another descriptor holds a
// lock, a shared lock tells whether its holders only read (it is granted;
// the exclusive lock is asked once more then, in case the holder has just
// gone). Unlockable: the file system gives no lock (carry on unlocked).
inline Flock flock_for_writing(int fd) {
  const int err = flock_retrying(fd, LOCK_EX | LOCK_NB);
  if (err == 0) return Flock::Taken;
  if (err != EWOULDBLOCK && err != EAGAIN) return Flock::Unlockable;
  if (flock_retrying(fd, LOCK_SH | LOCK_NB) != 0) return Flock::Writer;
  if (flock_retrying(fd, LOCK_EX | LOCK_NB) == 0) return Flock::Taken;
  (void)flock_retrying(fd, LOCK_UN);
  return Flock::Readers;
}

// Makes one more claim of this process to write the file at `path`, at once:
// Taken or Unlockable when the claim is made (`key` then names it, to be
// given back by give_back_flock()), Writer or Readers when another process
// holds the lock (no claim), None when there is nothing to claim.
inline Flock claim_flock(const std::string& path, FileKey& key) {
  if (path.empty()) return Flock::None;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Flock::None;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Flock::None;
  }
  key = FileKey(st.st_dev, st.st_ino);
  std::lock_guard<std::mutex> guard(writer_registry_mutex());
  auto& registry = writer_registry();
  auto it = registry.find(key);
  if (it != registry.end()) {
    ::close(fd);
    ++it->second.count;
    return Flock::Taken;
  }
  const Flock got = flock_for_writing(fd);
  if (got == Flock::Writer || got == Flock::Readers) {
    ::close(fd);
    return got;
  }
  if (got == Flock::Unlockable) {
    ::close(fd);
    fd = -1;  // no lock on this file system: carry on unlocked
  }
  registry.emplace(key, WriterEntry{fd, 1});
  return got;
}

// Gives one claim of the file `key` back; the last claim of the process
// unlocks the file. Never throws.
inline void give_back_flock(const FileKey& key) noexcept {
  std::lock_guard<std::mutex> guard(writer_registry_mutex());
  auto& registry = writer_registry();
  auto it = registry.find(key);
  if (it == registry.end()) return;
  if (--it->second.count > 0) return;
  if (it->second.fd >= 0) {
    (void)::flock(it->second.fd, LOCK_UN);
    ::close(it->second.fd);
  }
  registry.erase(it);
}

}  // namespace detail

// This process's claim to write one file; released by the destructor (or
// when the call that made it is left by a long jump: call_scope.hpp).
class FileWriterLock {
 public:
  FileWriterLock() = default;
  explicit FileWriterLock(const std::string& path) { acquire(path); }
  ~FileWriterLock() { release(); }
  FileWriterLock(const FileWriterLock&) = delete;
  FileWriterLock& operator=(const FileWriterLock&) = delete;

  // Claims the file at `path` at once (nothing when this object already
  // holds a claim). Raises the storage error written_elsewhere_text(path)
  // when another process holds the lock, or
  // open_for_reading_elsewhere_text(path) when its holders only read. (The
  // open paths of hdf5_file.hpp wait for another process's writer under the
  // call lock first: there, this claim only counts.)
  void acquire(const std::string& path) {
    if (taken_) return;
    detail::FileKey key;
    const detail::Flock got = detail::claim_flock(path, key);
    if (got == detail::Flock::None) return;
    if (got == detail::Flock::Writer) raise_storage_error(written_elsewhere_text(path));
    if (got == detail::Flock::Readers) raise_storage_error(open_for_reading_elsewhere_text(path));
    key_ = key;
    taken_ = true;
    ticket_ = call_scope::enlist([key]() { detail::give_back_flock(key); });
  }

  // Gives the claim back; the last claim of the process unlocks the file.
  void release() noexcept {
    call_scope::delist(ticket_);
    if (!taken_) return;
    taken_ = false;
    detail::give_back_flock(key_);
  }

  bool taken() const { return taken_; }
  // The claim outlives the call that made it (a file held open across calls).
  void keep() noexcept { call_scope::delist(ticket_); }

 private:
  bool taken_ = false;
  long ticket_ = 0;
  detail::FileKey key_;
};

}  // namespace Corvane

#endif
