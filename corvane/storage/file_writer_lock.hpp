// One writer per file across processes.
//
// HDF5's own file locking is switched off (hdf5_file.hpp), so two processes
// writing one file would corrupt it. Every open or creation of a file for
// writing therefore holds an advisory exclusive lock (flock) on it, for as
// long as the object that opened it lives; a second process that wants to
// write is refused at once with "<file> is being written by another process".
// Readers take no lock.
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
  // process" when another process holds the lock.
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
      int rc;
      do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK || err == EAGAIN) raise_storage_error(written_elsewhere_text(path));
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
