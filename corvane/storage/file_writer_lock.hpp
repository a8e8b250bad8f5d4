// One writer per file across processes.
//
// HDF5's own file locking is switched off (hdf5_file.hpp), so two processes
// writing one file would corrupt it. Every open or creation of a file for
// writing therefore holds an advisory exclusive lock (flock) on it, for as
// long as the object that opened it lives; a second process that wants to
// write is refused at once with "<file> is being written by another process".
// The store's readers take no such lock, but another program's HDF5 with its
// own file locking on holds a shared flock while it has the file open for
// reading: a writer refused while the holders only read (a shared lock would
// be granted) says that the file is open for reading elsewhere, to be closed
// there.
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
#ifndef CORVANE_STORAGE_FILE_WRITER_LOCK_HPP
#define CORVANE_STORAGE_FILE_WRITER_LOCK_HPP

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

namespace Corvane {

namespace detail {

struct WriterEntry {
  int fd;      // the locked descriptor; -1 when the file system gave no lock
  long count;  // claims of this process
};

typedef std::pair<dev_t, ino_t> FileKey;

inline std::map<FileKey, WriterEntry>& writer_registry() {
  static std::map<FileKey, WriterEntry> registry;
  return registry;
}

inline std::mutex& writer_registry_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace detail

// The text of a refused writer.
inline std::string written_elsewhere_text(const std::string& path) {
  return path + " is being written by another process";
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

// What an attempt at the exclusive flock found.
enum class Flock { Taken, Writer, Readers, Unlockable };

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

  // Claims the file at `path` (nothing when this object already holds a
  // claim). Raises the storage error "<path> is being written by another
  // process" when another process holds the lock, or
  // open_for_reading_elsewhere_text(path) when its holders only read.
  void acquire(const std::string& path) {
    if (held_ || path.empty()) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return;
    }
    const detail::FileKey key(st.st_dev, st.st_ino);
    std::lock_guard<std::mutex> guard(detail::writer_registry_mutex());
    auto& registry = detail::writer_registry();
    auto it = registry.find(key);
    if (it != registry.end()) {
      ::close(fd);
      ++it->second.count;
    } else {
      const detail::Flock got = detail::flock_for_writing(fd);
      if (got != detail::Flock::Taken) {
        ::close(fd);
        if (got == detail::Flock::Writer) raise_storage_error(written_elsewhere_text(path));
        if (got == detail::Flock::Readers) raise_storage_error(open_for_reading_elsewhere_text(path));
        fd = -1;  // no lock on this file system: carry on unlocked
      }
      registry.emplace(key, detail::WriterEntry{fd, 1});
    }
    key_ = key;
    held_ = true;
    ticket_ = call_scope::enlist([key]() { give_back(key); });
  }

  // Gives the claim back; the last claim of the process unlocks the file.
  void release() noexcept {
    call_scope::delist(ticket_);
    if (!held_) return;
    held_ = false;
    give_back(key_);
  }

  bool held() const { return held_; }
  // The claim outlives the call that made it (a file held open across calls).
  void keep() noexcept { call_scope::delist(ticket_); }

 private:
  // Gives one claim of the file `key` back.
  static void give_back(const detail::FileKey& key) noexcept {
    std::lock_guard<std::mutex> guard(detail::writer_registry_mutex());
    auto& registry = detail::writer_registry();
    auto it = registry.find(key);
    if (it == registry.end()) return;
    if (--it->second.count > 0) return;
    if (it->second.fd >= 0) {
      (void)::flock(it->second.fd, LOCK_UN);
      ::close(it->second.fd);
    }
    registry.erase(it);
  }

  bool held_ = false;
  long ticket_ = 0;
  detail::FileKey key_;
};

}  // namespace Corvane

#endif
