// The marks that go with the call lock (call_lock.hpp), and the reader's
// rollback of a journal under its exclusive hold:
//  - a file held open for writing across routine calls is marked so (a shared
//    OFD lock on a byte next to the call lock's): a writer of another process
//    is refused at once, told that it is held;
//  - a file being created is marked on its folder until its creator holds it
//    locked: a process that opens it meanwhile waits (where no mark can be
//    taken or seen, for want of OFD locks, it waits while its creator holds
//    the creation's journal: journal_creator_lock.hpp).
// Nothing here calls R but a wait's check for the user's interrupt
// (interrupt.hpp).
#ifndef CORVANE_JOURNAL_CALL_LOCK_MARKS_HPP
#define CORVANE_JOURNAL_CALL_LOCK_MARKS_HPP

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <string>

#include "../common/error.hpp"
#include "../common/test_seam.hpp"
#include "call_lock.hpp"
#include "file_writer_lock.hpp"
#include "journal_recovery.hpp"

namespace Corvane {
namespace call_lock {

// A process's mark that it holds a file open for writing across routine
// calls: a writer of another process is then refused at once, saying so.
// Released by release() or the destructor; never throws.
class HeldMark {
 public:
  HeldMark() = default;
  ~HeldMark() { release(); }
  HeldMark(const HeldMark&) = delete;
  HeldMark& operator=(const HeldMark&) = delete;

  void mark(const std::string& path) noexcept {
    if (marked_) return;
    try {
      detail::Registry& r = detail::registry();
      std::lock_guard<std::mutex> guard(r.mutex);
      FileKey key;
      detail::Entry* e = detail::entry_for(r, path, key);
      if (e == nullptr) return;
      if (e->held++ == 0 && e->lockable && e->fd >= 0) (void)detail::set_lock(e->fd, F_RDLCK, detail::kHeldAt);
      key_ = key;
      marked_ = true;
    } catch (...) {
    }
  }

  void release() noexcept {
    if (!marked_) return;
    marked_ = false;
    detail::Registry& r = detail::registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto it = r.entries.find(key_);
    if (it == r.entries.end()) return;
    detail::Entry& e = it->second;
    if (e.held > 0 && --e.held == 0 && e.lockable && e.fd >= 0) (void)detail::set_lock(e.fd, F_UNLCK, detail::kHeldAt);
    detail::drop_if_unclaimed(r, key_);
  }

 private:
  bool marked_ = false;
  FileKey key_;
};

// ---------------------------------------------------------------------------
// Creations under way.
// ---------------------------------------------------------------------------
// A new file can be locked only once it exists, and its creator writes it
// (and journals that) as it creates it: another process that opened it
// before its creator locked it would take the creation's journal for a dead
// call's. So a creator marks its folder from before the file exists until it
// holds the file locked: a shared OFD lock, through a descriptor of the
// folder, on one byte from kCreationAt chosen by a 62-bit hash of the file's
// name (an OFD lock takes any offset up to 2^63 - 1 and never changes the
// size of what it locks; nothing else locks the folder), so two names of one
// folder never share a mark in practice; a process that opens the file waits
// (bounded) while another process marks it so.

namespace detail {

constexpr off_t kCreationAt = kLockAt;
constexpr std::uint64_t kCreationBits = (static_cast<std::uint64_t>(1) << 62) - 1;
static_assert(kCreationAt - 1 <= std::numeric_limits<off_t>::max() - static_cast<off_t>(kCreationBits),
              "the creation marks fit an OFD lock's offsets");

// The folder of `path` and the byte of its name.
inline std::string creation_folder(const std::string& path, off_t& at) {
  const std::string::size_type slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
  // Mixed so that every bit depends on every byte of the name.
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
  h ^= h >> 31;
  at = kCreationAt + static_cast<off_t>(h & kCreationBits);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Whether the marks of creations on the folder `fd` can be seen: OFD locks
// are given there.
inline bool marks_visible(int fd, off_t at) {
#if defined(F_OFD_SETLK) && defined(F_OFD_GETLK)
  if (!ofd_locks()) return false;
  struct flock fl = byte_request(F_WRLCK, at);
  return ::fcntl(fd, F_OFD_GETLK, &fl) == 0;
#else
  (void)fd;
  (void)at;
  return false;
#endif
}

// The paths this process is creating now (it never waits for itself).
inline std::set<std::string>& creating_here() {
  static std::set<std::string>* paths = new std::set<std::string>();
  return *paths;
}

}  // namespace detail

// This process's mark that it creates the file at `path`; released by
// release() or the destructor. Never throws.
class CreationMark {
 public:
  CreationMark() = default;
  ~CreationMark() { release(); }
  CreationMark(const CreationMark&) = delete;
  CreationMark& operator=(const CreationMark&) = delete;

  // The path is noted as this process's creation even where no mark can be
  // taken (no OFD locks): its own opens then never wait for its journal.
  void mark(const std::string& path) noexcept {
    if (noted_ || path.empty()) return;
    try {
      {
        std::lock_guard<std::mutex> guard(detail::registry().mutex);
        if (!detail::creating_here().insert(path).second) return;
      }
      noted_ = true;
      path_ = path;
      off_t at = 0;
      const std::string folder = detail::creation_folder(path, at);
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return;
      if (detail::set_lock(fd, F_RDLCK, at) != 0) {
        ::close(fd);
        return;
      }
      fd_ = fd;
    } catch (...) {
    }
  }

  void release() noexcept {
    if (fd_ >= 0) ::close(fd_);  // gives the mark up
    fd_ = -1;
    if (!noted_) return;
    noted_ = false;
    try {
      std::lock_guard<std::mutex> guard(detail::registry().mutex);
      detail::creating_here().erase(path_);
    } catch (...) {
    }
  }

 private:
  int fd_ = -1;
  bool noted_ = false;
  std::string path_;
};

// Waits (bounded) while another process creates the file at `path` and does
// not hold it locked yet. The mark ends with its process, never by time: a
// creator held up longer than the bound (a stopped process, a slow network
// file system) still marks it, and the open is then refused (taking the file
// would roll the live creation back, its journal taken for a dead call's);
// a killed creator's mark is gone, and its file is rolled back as any
// unfinished write.
inline void wait_for_creation(const std::string& path) {
  {
    std::lock_guard<std::mutex> guard(detail::registry().mutex);
    if (detail::creating_here().count(path)) return;
  }
  off_t at = 0;
  const std::string folder = detail::creation_folder(path, at);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Where the marks cannot be seen (no OFD locks), a creation under way is
  // still proven live by its creator's lock on its journal
  // (journal_creator_lock.hpp), held until its call has ended: waited for.
  const bool marks = detail::marks_visible(fd, at);
  const auto creating_now = [&]() {
    return marks ? detail::locked_elsewhere(fd, at, F_WRLCK) != F_UNLCK : journal::creation_under_way(path);
  };
  const auto until = detail::deadline();
  while (creating_now() && std::chrono::steady_clock::now() < until) {
    try {
      check_interrupt();  // the user's interrupt ends the wait
    } catch (...) {
      ::close(fd);
      throw;
    }
    detail::nap();
  }
  const bool creating = creating_now();
  ::close(fd);
  if (creating) {
    raise_storage_error("'" + path + "' is being created by another process; try again when it has been created");
  }
}

}  // namespace call_lock

namespace detail {

// Rolls back a journal left beside the file at `path`, for a reader that
// holds the call lock exclusively. False, with nothing done, when another
// process holds the claim to write the file: that live writer rolls the
// journal back itself.
inline bool recover_for_reader(const std::string& path, bool& deleted) {
  FileWriterLock claim;
  try {
    claim.acquire(path);
  } catch (StorageError&) {
    return false;
  }
  // The test build may hold the recovery here, under the exclusive lock.
  test_seam::pause("reader_recovery_pause_ms");
  deleted = journal::recover_journal(path) || deleted;
  return true;
}

}  // namespace detail
}  // namespace Corvane

#endif
