// The call lock: readers and a writer of one file across processes.
//
// The rollback journal makes every routine call that writes a file all or
// nothing for the file on disk, but a reader in another process that opens
// the file while such a call runs would see part of its writes (one table new,
// the next still old), or a rollback under way. So every file the store reads
// or writes is locked for the length of what it does:
//  - a call that writes a file holds the lock exclusively from the open for
//    writing until its commit or rollback is done (call_unit.hpp); outside
//    any routine call (test modules, benchmarks) until the object that opened
//    the file closes it. Files held open across calls are locked exclusively
//    for each routine call, not between calls, so other processes can read
//    them in between;
//  - a reader holds it shared while its file is open;
//  - a journal left by a process that is gone is rolled back under the
//    exclusive lock: a reader that finds one takes the lock exclusively for
//    the recovery and holds it shared after, and a second reader waits for
//    that recovery to end instead of reading a file being rolled back.
// Writers go first: a process waiting for the exclusive lock marks the file
// (a shared lock on a second byte, which waiting writers share), and a
// process that is about to read it and holds no lock on it yet waits while
// another process's writer waits, as it waits for a writing call. Readers
// that hold the file already finish and let the writer in; without that,
// readers of other processes reading one file in a loop would keep it shared
// for ever. A process that holds the file shared for its own readers does not
// wait behind such a mark (it would wait for a writer that waits for it).
// Waits are bounded (about 20 s; the test seam's call_lock_wait_ms may set
// another bound), polling with short sleeps; then the reader or writer is
// refused with a text naming the file and what it waited for: a writing call
// (or a waiting writer), readers (a writer's refusal when nothing else held
// it), or the rollback of an unfinished write in another process (a third
// byte marks such a recovery while it runs).
//
// The lock is an open-file-description byte-range lock (fcntl F_OFD_SETLK)
// on one byte at 2^62, far beyond any data of the file (the two marks are the
// next bytes): it does not interact with the writer claim (flock,
// file_writer_lock.hpp), nor with HDF5's reads and writes. An OFD lock
// belongs to the open file description, so a process uses one descriptor per
// file (device and inode) and counts its claims on it: shared claims,
// exclusive claims of objects, and the claim of the current routine call; the
// one descriptor's lock is converted between F_RDLCK, F_WRLCK and none as the
// counts require, and a process never waits for itself (locks of its own
// descriptor never conflict with it, marks included). Where the file system
// or the kernel refuses such locks (ENOLCK, EOPNOTSUPP, EINVAL for a kernel
// without OFD locks), or the file can only be opened read-only and an
// exclusive lock is asked, the claim is counted and nothing is locked: the
// file is read and written as before.
//
// Claims are made and released on R's thread, outside parallel regions; a
// mutex keeps the registry consistent regardless. Nothing here calls R.
#ifndef CORVANE_STORAGE_CALL_LOCK_HPP
#define CORVANE_STORAGE_CALL_LOCK_HPP

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../common/call_scope.hpp"
#include "../common/error.hpp"
#include "../common/test_seam.hpp"
#include "file_writer_lock.hpp"

namespace Corvane {

// The text of a reader refused after its bounded wait for a writing call (or
// a writer waiting to write).
inline std::string read_refused_text(const std::string& path) {
  return "'" + path + "' is being written by another process; try again when that call has ended";
}

// The text of a reader refused after its bounded wait for another process
// rolling back a write that a process which is gone left unfinished.
inline std::string rollback_wait_text(const std::string& path) {
  return "'" + path + "' has an unfinished write that another process is rolling back; try again when the rollback has ended";
}

// The text of a writer refused after its bounded wait while only readers of
// other processes held the file.
inline std::string read_elsewhere_text(const std::string& path) {
  return "'" + path + "' is being read by another process; try again when its reading has ended";
}

namespace call_lock {

typedef ::Corvane::detail::FileKey FileKey;

namespace detail {

// The locked byte: far beyond the end of any file.
constexpr off_t kLockAt = static_cast<off_t>(1) << 62;
// Locked shared by every process waiting for the exclusive lock: new readers
// of other processes wait while it is locked.
constexpr off_t kWriterWaitsAt = kLockAt + 1;
// Locked by a process while it rolls back another process's unfinished write
// under the exclusive lock.
constexpr off_t kRollbackAt = kLockAt + 2;

// What held the lock while a claim waited for it.
struct Waited {
  bool writing = false;   // a writing call, or a writer waiting to write
  bool reading = false;   // readers
  bool rollback = false;  // a rollback of an unfinished write
};

struct Entry {
  int fd = -1;             // the process's one descriptor of the file
  bool lockable = true;    // false once the file system refused locks
  long shared = 0;         // shared claims of objects
  long exclusive = 0;      // exclusive claims of objects (outside routine calls)
  bool pinned = false;     // the current routine call holds it exclusively
  short type = F_UNLCK;    // the lock set on fd now
  std::string path;        // the path it was first claimed by
};

struct Registry {
  std::mutex mutex;
  std::map<FileKey, Entry> entries;
};

// Never destroyed: files may still be closed while the process exits.
inline Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// The bound of a wait.
inline std::chrono::steady_clock::time_point deadline() {
  const double ms = test_seam::value("call_lock_wait_ms", 20000.0);
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(ms > 0 ? ms : 0));
}

inline void nap() {
  struct timespec ts = {0, 10 * 1000 * 1000};  // 10 ms
  (void)::nanosleep(&ts, nullptr);
}

#ifdef F_OFD_SETLK
// The request of a lock of `type` on the byte `at`.
inline struct flock byte_request(short type, off_t at) {
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  fl.l_pid = 0;
  return fl;
}
#endif

// Sets `type` on the byte `at` of `fd`: 0, EAGAIN when another process holds
// a conflicting lock, else the errno of a refusal.
inline int set_lock(int fd, short type, off_t at = kLockAt) {
#ifdef F_OFD_SETLK
  struct flock fl = byte_request(type, at);
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  return (errno == EAGAIN || errno == EACCES) ? EAGAIN : (errno != 0 ? errno : ENOLCK);
#else
  (void)fd;
  (void)type;
  (void)at;
  return ENOLCK;
#endif
}

// The type of a lock that another open file description holds on the byte
// `at` of `fd` and that conflicts with `type`: F_UNLCK when none (or when the
// kernel cannot tell).
inline short held_elsewhere(int fd, off_t at, short type) {
#if defined(F_OFD_SETLK) && defined(F_OFD_GETLK)
  struct flock fl = byte_request(type, at);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return F_UNLCK;
  return fl.l_type;
#else
  (void)fd;
  (void)at;
  (void)type;
  return F_UNLCK;
#endif
}

// Whether a writer of another process waits for the file of `fd`.
inline bool writer_waits(int fd) { return held_elsewhere(fd, kWriterWaitsAt, F_WRLCK) != F_UNLCK; }

// Notes in `seen` what keeps `type` off the lock of `fd` now.
inline void note_holder(int fd, short type, Waited& seen) {
  const short held = held_elsewhere(fd, kLockAt, type);
  if (held == F_RDLCK) {
    seen.reading = true;
  } else if (held == F_WRLCK) {
    if (held_elsewhere(fd, kRollbackAt, F_WRLCK) != F_UNLCK) {
      seen.rollback = true;
    } else {
      seen.writing = true;
    }
  }
}

// The lock the claims of `e` require.
inline short wanted(const Entry& e) {
  if (e.pinned || e.exclusive > 0) return F_WRLCK;
  return e.shared > 0 ? F_RDLCK : F_UNLCK;
}

// Brings the lock of `e` to what its claims require. Giving up or weakening
// the lock never waits; strengthening it polls until `until`, and also stops
// (false) as soon as `stop()` says so. False when the wait ended without the
// lock; `seen` tells what held it meanwhile. A file system that refuses locks
// counts as locked.
template <class Stop>
inline bool settle(Entry& e, std::chrono::steady_clock::time_point until, Stop stop, Waited& seen) {
  const short want = wanted(e);
  if (want == e.type) return true;
  if (!e.lockable || e.fd < 0) {
    e.type = want;
    return true;
  }
  const bool stronger = (want == F_WRLCK) || (want == F_RDLCK && e.type == F_UNLCK);
  if (!stronger) {
    (void)set_lock(e.fd, want);  // a weaker lock on the same byte is always granted
    e.type = want;
    return true;
  }
  // Waiting for the exclusive lock while holding it shared for this process
  // alone would make two such processes wait for each other: the shared lock
  // is given up while waiting.
  if (want == F_WRLCK && e.type == F_RDLCK && e.shared == 0) {
    (void)set_lock(e.fd, F_UNLCK);
    e.type = F_UNLCK;
  }
  // A process that takes the file shared anew lets a waiting writer of
  // another process go first.
  const bool reader = (want == F_RDLCK);
  bool marked = false;  // this process's writer-waits mark is set
  auto unmark = [&]() {
    if (marked) (void)set_lock(e.fd, F_UNLCK, kWriterWaitsAt);
    marked = false;
  };
  for (;;) {
    int rc = EAGAIN;
    if (reader && writer_waits(e.fd)) {
      seen.writing = true;
    } else {
      rc = set_lock(e.fd, want);
    }
    if (rc == 0) {
      unmark();
      e.type = want;
      return true;
    }
    if (rc != EAGAIN) {
      // No lock here (no OFD locks, a file system without them, an exclusive
      // lock on a descriptor that could only be opened read-only).
      unmark();
      e.lockable = false;
      e.type = want;
      return true;
    }
    note_holder(e.fd, want, seen);
    if (stop() || std::chrono::steady_clock::now() >= until) {
      unmark();
      return false;
    }
    // A writer that is to wait bars new readers of other processes meanwhile.
    if (!reader && !marked) marked = set_lock(e.fd, F_RDLCK, kWriterWaitsAt) == 0;
    nap();
  }
}

// settle() for a change that never waits, or whose wait's holders nobody
// asks about.
template <class Stop>
inline bool settle(Entry& e, std::chrono::steady_clock::time_point until, Stop stop) {
  Waited ignored;
  return settle(e, until, stop, ignored);
}

// The text of a writer refused after its wait: readers only, or a writing
// call (a rollback under way included).
inline std::string writer_refused_text(const std::string& path, const Waited& seen) {
  if (seen.reading && !seen.writing && !seen.rollback) return read_elsewhere_text(path);
  return written_elsewhere_text(path);
}

inline bool never() { return false; }

// Opens the process's descriptor of the file at `path` and finds its entry
// (made when missing). Null when the path cannot be opened or is not a
// regular file: such a file is not locked (its open reports the failure).
inline Entry* entry_for(Registry& r, const std::string& path, FileKey& key) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  key = FileKey(st.st_dev, st.st_ino);
  auto it = r.entries.find(key);
  if (it != r.entries.end()) return &it->second;
  // Read-write when possible: an exclusive lock needs a descriptor open for
  // writing.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat fst;
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  key = FileKey(fst.st_dev, fst.st_ino);
  it = r.entries.find(key);
  if (it != r.entries.end()) {
    ::close(fd);
    return &it->second;
  }
  Entry e;
  e.fd = fd;
  e.path = path;
  return &r.entries.emplace(key, e).first->second;
}

// Forgets the entry of `key` once nothing claims it (its lock is given up
// with its descriptor).
inline void drop_if_unclaimed(Registry& r, const FileKey& key) {
  auto it = r.entries.find(key);
  if (it == r.entries.end()) return;
  Entry& e = it->second;
  if (e.pinned || e.exclusive > 0 || e.shared > 0) return;
  if (e.fd >= 0) {
    if (e.type != F_UNLCK && e.lockable) (void)set_lock(e.fd, F_UNLCK);
    ::close(e.fd);
  }
  r.entries.erase(it);
}

}  // namespace detail

// One object's claim on the lock of one file: shared (a reader) or exclusive
// (a writer outside any routine call). Released by release() or the
// destructor.
class CallLock {
 public:
  CallLock() = default;
  ~CallLock() { release(); }
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;

  // Claims the file shared, waiting (bounded) while another process writes
  // it or waits to write it; raises the storage error read_refused_text(path)
  // after the wait (rollback_wait_text(path) when it waited for a rollback).
  void shared(const std::string& path) {
    shared_then(path, detail::never, [] { return true; });
  }

  // Claims the file shared. When, with the shared lock held, `needs()` tells
  // that the file must be repaired first (a journal stands beside it: its
  // writer is gone, since a writer holds the lock exclusively while its
  // journal exists), the claim is made exclusive while `repair()` runs, then
  // shared again. `repair()` returns false when it cannot run now (a live
  // writer of another process is about to take the file, and repairs it
  // itself): the claim is then given up for a moment and the whole is tried
  // again. A repair that another process is running is waited for (it ends
  // when `needs()` no longer holds). When the bounded wait ends without the
  // lock, raises read_refused_text(path), or rollback_wait_text(path) when
  // no writing call but a repair (or the need of one) held it up; what
  // `repair()` raises is passed on, with the claim given back.
  template <class Needs, class Repair>
  void shared_then(const std::string& path, Needs needs, Repair repair) {
    if (mode_ != kNone) return;
    detail::Registry& r = detail::registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    FileKey key;
    detail::Entry* e = detail::entry_for(r, path, key);
    if (e == nullptr) return;
    const auto until = detail::deadline();
    detail::Waited seen;
    bool repairing = false;  // a journal was found: the wait is for its rollback
    for (;;) {
      ++e->shared;
      if (!detail::settle(*e, until, detail::never, seen)) {
        --e->shared;
        refuse(r, key, *e, reader_refused_text(path, seen, repairing));
      }
      if (!needs()) break;  // held shared, nothing to repair
      repairing = true;
      --e->shared;
      ++e->exclusive;
      const bool got = detail::settle(*e, until, [&needs] { return !needs(); }, seen);
      bool done = got && !needs();
      if (got && !done) {
        const bool marked = mark_rollback(*e);
        try {
          done = repair();
        } catch (...) {
          unmark_rollback(*e, marked);
          --e->exclusive;
          (void)detail::settle(*e, until, detail::never);
          detail::drop_if_unclaimed(r, key);
          throw;
        }
        unmark_rollback(*e, marked);
        if (!done) seen.writing = true;  // a live writer repairs it
      }
      --e->exclusive;
      if (done) {
        ++e->shared;
        (void)detail::settle(*e, until, detail::never);  // exclusive to shared: never waits
        break;
      }
      if (std::chrono::steady_clock::now() >= until) refuse(r, key, *e, reader_refused_text(path, seen, repairing));
      (void)detail::settle(*e, until, detail::never);  // given up: never waits
      detail::nap();
    }
    key_ = key;
    mode_ = kShared;
    ticket_ = call_scope::enlist([key]() { give_back(key, kShared); });
  }

  // Claims the file exclusively, waiting (bounded) for the readers of other
  // processes (new ones wait meanwhile); raises written_elsewhere_text(path)
  // after the wait, or read_elsewhere_text(path) when only readers held it.
  void exclusive(const std::string& path) {
    if (mode_ != kNone) return;
    detail::Registry& r = detail::registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    FileKey key;
    detail::Entry* e = detail::entry_for(r, path, key);
    if (e == nullptr) return;
    ++e->exclusive;
    detail::Waited seen;
    if (!detail::settle(*e, detail::deadline(), detail::never, seen)) {
      --e->exclusive;
      refuse(r, key, *e, detail::writer_refused_text(path, seen));
    }
    key_ = key;
    mode_ = kExclusive;
    ticket_ = call_scope::enlist([key]() { give_back(key, kExclusive); });
  }

  // Gives the claim back; never throws.
  void release() noexcept {
    call_scope::delist(ticket_);
    if (mode_ == kNone) return;
    give_back(key_, mode_);
    mode_ = kNone;
  }

  bool held() const { return mode_ != kNone; }

 private:
  enum Mode { kNone, kShared, kExclusive };

  // Gives one claim of mode `mode` on the file `key` back (also for a call
  // left by a long jump, whose objects are gone: call_scope.hpp).
  static void give_back(const FileKey& key, Mode mode) noexcept {
    detail::Registry& r = detail::registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto it = r.entries.find(key);
    if (it == r.entries.end()) return;
    if (mode == kShared && it->second.shared > 0) --it->second.shared;
    if (mode == kExclusive && it->second.exclusive > 0) --it->second.exclusive;
    (void)detail::settle(it->second, std::chrono::steady_clock::now(), detail::never);
    detail::drop_if_unclaimed(r, key);
  }

  // After a claim was given back: brings the lock of `e` to what the claims
  // left require (never waits) and raises `text`.
  [[noreturn]] static void refuse(detail::Registry& r, const FileKey& key, detail::Entry& e,
                                  const std::string& text) {
    (void)detail::settle(e, std::chrono::steady_clock::now(), detail::never);
    detail::drop_if_unclaimed(r, key);
    raise_storage_error(text);
  }

  // The text of a reader refused after its wait.
  static std::string reader_refused_text(const std::string& path, const detail::Waited& seen, bool repairing) {
    if (!seen.writing && (seen.rollback || repairing)) return rollback_wait_text(path);
    return read_refused_text(path);
  }

  // Marks the rollback that this process runs under the exclusive lock of
  // `e`, for the readers that wait meanwhile; true when marked.
  static bool mark_rollback(detail::Entry& e) {
    return e.lockable && e.fd >= 0 && detail::set_lock(e.fd, F_RDLCK, detail::kRollbackAt) == 0;
  }
  static void unmark_rollback(detail::Entry& e, bool marked) {
    if (marked) (void)detail::set_lock(e.fd, F_UNLCK, detail::kRollbackAt);
  }

  Mode mode_ = kNone;
  FileKey key_;
  long ticket_ = 0;
};

// ---------------------------------------------------------------------------
// The claims of the current routine call (call_unit.hpp).
// ---------------------------------------------------------------------------

// Locks the file at `path` exclusively for the rest of the current routine
// call (nothing when the call holds it already), waiting (bounded) for the
// readers of other processes (new ones wait meanwhile); raises
// written_elsewhere_text(path) after the wait, or read_elsewhere_text(path)
// when only readers held it. With `wait` false, one attempt only (new readers
// are not held up): false when the lock is taken elsewhere (nothing raised).
inline bool pin_for_call(const std::string& path, bool wait = true) {
  detail::Registry& r = detail::registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  FileKey key;
  detail::Entry* e = detail::entry_for(r, path, key);
  if (e == nullptr || e->pinned) return true;
  e->pinned = true;
  const auto until = wait ? detail::deadline() : std::chrono::steady_clock::now();
  detail::Waited seen;
  if (detail::settle(*e, until, detail::never, seen)) return true;
  e->pinned = false;
  (void)detail::settle(*e, until, detail::never);
  detail::drop_if_unclaimed(r, key);
  if (!wait) return false;
  raise_storage_error(detail::writer_refused_text(path, seen));
}

// Whether the current routine call holds the file at `path` exclusively.
inline bool pinned_for_call(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  detail::Registry& r = detail::registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  auto it = r.entries.find(FileKey(st.st_dev, st.st_ino));
  return it != r.entries.end() && it->second.pinned;
}

// Ends the current routine call's claims: its files are committed or rolled
// back. Never throws.
inline void release_call() noexcept {
  detail::Registry& r = detail::registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  std::vector<FileKey> keys;
  for (auto& kv : r.entries) {
    if (!kv.second.pinned) continue;
    kv.second.pinned = false;
    (void)detail::settle(kv.second, std::chrono::steady_clock::now(), detail::never);
    keys.push_back(kv.first);
  }
  for (const FileKey& key : keys) detail::drop_if_unclaimed(r, key);
}

}  // namespace call_lock
}  // namespace Corvane

#endif
