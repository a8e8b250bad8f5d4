// The call lock: readers and writers of one file across processes.
//
// The rollback journal makes every routine call that writes a file all or
// nothing for the file on disk, but a reader in another process that opens
// the file while such a call runs would see part of its writes (one table new,
// the next still old), or a rollback under way. So every file the store reads
// or writes is locked for the length of what it does, and only the files it
// uses:
//  - a call that writes a file holds the lock exclusively from its first open
//    for writing until its commit or rollback is done (call_unit.hpp), and
//    the writer's claim (flock, file_writer_lock.hpp) with it, so that no
//    other process takes the file, or applies the call's journal, before the
//    commit; outside any routine call (test modules, benchmarks) until the
//    object that opened the file closes it. A file held open across calls
//    (a held file) is locked exclusively only by the calls that open it for
//    writing, not between calls nor by the holder's calls that only read it
//    or do not use it, so other processes read it meanwhile;
//  - a reader holds it shared while its file is open;
//  - a journal left by a process that is gone is rolled back under the
//    exclusive lock: a reader that finds one takes the lock exclusively for
//    the recovery and holds it shared after, and a second reader waits for
//    that recovery to end instead of reading a file being rolled back.
// Readers and writers take turns in order of arrival: a process that waits
// for the lock marks the time its wait began and the time its bound ends (a
// shared lock on one byte of a range of its own for readers, another for
// writers: the byte of those times in milliseconds, in order of arrival), and
// a writer also marks that it waits (a shared lock on a second byte, which
// waiting writers share). A waiter renews its mark while it polls, and a mark
// counts only for a short while after its last renewal (call_lock_turns.hpp),
// never past its waiter's bound: a waiter stopped in its wait (Ctrl-Z, a
// debugger, a scheduler's suspend) then holds no one back for long, and once
// resumed takes a new turn within its bound, or past it tries once more and
// is served or refused as any waiter past its bound.
// A process that is about to read
// the file and holds no lock on it yet waits while a writer of another
// process waits that came before it (or at the same time), as it waits for a
// writing call; readers that hold the file already finish and let the writer
// in, so readers of other processes reading one file in a loop never keep it
// shared for ever. A process that holds the file shared for its own readers
// does not wait behind a writer (it would wait for a writer that waits for
// it). A writer that holds nothing of the file lets the readers of other
// processes that wait and came before it go first, so a writer writing in a
// loop lets a waiting reader in after its call: the readers waiting together
// go in together, and no call is refused while the calls ahead of it keep
// ending. Writers take turns the same way: a writer that holds nothing of
// the file lets every waiting writer of another process that came before it
// go first. A writer that has just written and writes again therefore waits
// behind those that waited meanwhile, and under a load of several writers
// each gets in within the bound. One order of arrival for all: no two claims
// yield to each other (of a reader and a writer that came in the same
// millisecond, the writer goes first).
// Once a writer holds the lock exclusively it takes the writer's claim
// (flock). Another process holds that claim only when it holds the file open
// across calls (it marks the file so, a shared lock on a fourth byte): the
// writer is then refused at once, saying so; or when another program's HDF5
// writes or reads the file: a writer is waited for, readers refuse at once.
// While the claim is taken elsewhere the exclusive lock is given up again, so
// a holder's own calls are never held up by a writer waiting for its hold.
// Waits are bounded (about 20 s; the test seam's call_lock_wait_ms may set
// another bound), polling with short sleeps, between which the registry is
// let go and the user's interrupt is looked for (interrupt.hpp): Ctrl-C ends
// a wait within a fraction of a second, its marks given up and its claim
// taken back, and the call is rolled back as for any interrupt (having
// changed nothing of the file it waited for). After the bound the reader or
// writer is
// refused with a text naming the file and what it waited for at the end of
// its wait: a writing call
// (or a waiting writer), readers (a writer's refusal when nothing else held
// it), readers waiting that came first (a writer's refusal when only such
// waiters held it back), or the rollback of an unfinished write in another
// process (a third byte marks such a recovery while it runs).
//
// The lock is an open-file-description byte-range lock (fcntl F_OFD_SETLK)
// on one byte at 2^62, far beyond any data of the file (the marks are the
// next bytes): it does not interact with the writer's claim (flock), nor with
// HDF5's reads and writes. An OFD lock belongs to the open file description,
// so a process uses one descriptor per file (device and inode) and counts its
// claims on it: shared claims, exclusive claims of objects, the claim of the
// current routine call and the holds across calls; the one descriptor's lock
// is converted between F_RDLCK, F_WRLCK and none as the counts require, and a
// process never waits for itself (locks of its own descriptor never conflict
// with it, marks included). Where the file system or the kernel refuses such
// locks (ENOLCK, EOPNOTSUPP, EINVAL for a kernel without OFD locks; the test
// seam's call_lock_no_ofd stands for that), or the file can only be opened
// read-only and an exclusive lock is asked, the claim is counted and nothing
// is locked: readers then read as before, and writers still wait for each
// other through the writer's claim, which a writing call holds until its
// commit.
//
// Claims are made and released on R's thread, outside parallel regions; a
// mutex keeps the registry consistent regardless. Nothing here calls R but
// a wait's check for the user's interrupt, with the registry let go.
#ifndef CORVANE_JOURNAL_CALL_LOCK_HPP
#define CORVANE_JOURNAL_CALL_LOCK_HPP

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../common/call_scope.hpp"
#include "../common/error.hpp"
#include "../common/test_seam.hpp"
#include "call_lock_turns.hpp"
#include "file_writer_lock.hpp"

namespace Corvane {
namespace call_lock {
namespace detail {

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

// Forgets the entry of `key` once nothing claims it (its locks are given up
// with its descriptor).
inline void drop_if_unclaimed(Registry& r, const FileKey& key) {
  auto it = r.entries.find(key);
  if (it == r.entries.end()) return;
  Entry& e = it->second;
  if (e.pinned || e.exclusive > 0 || e.shared > 0 || e.held > 0) return;
  if (e.fd >= 0) {
    if (e.type != F_UNLCK && e.lockable) (void)set_lock(e.fd, F_UNLCK);
    ::close(e.fd);
  }
  r.entries.erase(it);
}

// Brings the lock of `e`, the entry of `key`, to what its claims require
// (given up or weakened: never waits) and forgets it once nothing claims it.
inline void settle_down(Registry& r, const FileKey& key, Entry& e) {
  (void)settle(e, std::chrono::steady_clock::now(), never);
  drop_if_unclaimed(r, key);
}

// Runs `wait()`, the wait of a claim on `e` (the entry of `key`) that
// `undo()` takes back. When the wait throws (the user's interrupt), takes
// the claim back, brings the lock to what the other claims require and
// passes the exception on: the wait has changed nothing.
template <class Wait, class Undo>
inline bool wait_or_undo(Registry& r, const FileKey& key, Entry& e, Wait wait, Undo undo) {
  try {
    return wait();
  } catch (...) {
    undo();
    settle_down(r, key, e);
    throw;
  }
}

}  // namespace detail

// One object's claim on the lock of one file: shared (a reader) or exclusive
// (a writer outside any routine call, with the writer's claim). Released by
// release() or the destructor.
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
    with_entry(path, [&](detail::Registry& r, const FileKey& key, detail::Entry* e) {
      claim_shared(r, key, e, path, needs, repair);
    });
  }

  // Claims the file exclusively with the writer's claim, waiting (bounded)
  // for the writers and readers of other processes (new readers wait
  // meanwhile, writers that waited longer go first); raises
  // writer_refused_text(path, ...) after the wait, or at once when another
  // process holds the file open across calls.
  void exclusive(const std::string& path) {
    with_entry(path, [&](detail::Registry& r, const FileKey& key, detail::Entry* e) {
      ++e->exclusive;
      detail::Waited seen;
      detail::WriterGate gate(path);
      const bool got = detail::wait_or_undo(
          r, key, *e, [&] { return detail::settle(*e, detail::deadline(), detail::never, seen, std::ref(gate)); },
          [e] { --e->exclusive; });
      if (!got) {
        --e->exclusive;
        refuse(r, key, *e, detail::writer_refused_text(path, seen));
      }
      key_ = key;
      mode_ = kExclusive;
      claimed_ = gate.claimed;
      claim_key_ = gate.key;
      const bool claimed = claimed_;
      const FileKey claim_key = claim_key_;
      ticket_ = call_scope::enlist([key, claimed, claim_key]() { give_back(key, kExclusive, claimed, claim_key); });
    });
  }

  // Gives the claim back; never throws.
  void release() noexcept {
    call_scope::delist(ticket_);
    if (mode_ == kNone) return;
    give_back(key_, mode_, claimed_, claim_key_);
    mode_ = kNone;
    claimed_ = false;
  }

  bool claimed_any() const { return mode_ != kNone; }

 private:
  enum Mode { kNone, kShared, kExclusive };

  // Runs `claim(registry, key, entry)` under the registry's mutex with the
  // entry of the file at `path`; nothing when this object holds a claim
  // already or the file is not locked (detail::entry_for).
  template <class Claim>
  void with_entry(const std::string& path, Claim claim) {
    if (mode_ != kNone) return;
    detail::Registry& r = detail::registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    FileKey key;
    detail::Entry* e = detail::entry_for(r, path, key);
    if (e != nullptr) claim(r, key, e);
  }

  // The body of shared_then(), under the registry's mutex.
  template <class Needs, class Repair>
  void claim_shared(detail::Registry& r, FileKey key, detail::Entry* e, const std::string& path, Needs& needs,
                    Repair& repair) {
    const auto until = detail::deadline();
    detail::Waited seen;
    bool repairing = false;  // a journal was found: the wait is for its rollback
    for (;;) {
      ++e->shared;
      const bool got_shared = detail::wait_or_undo(
          r, key, *e, [&] { return detail::settle(*e, until, detail::never, seen); }, [e] { --e->shared; });
      if (!got_shared) {
        --e->shared;
        refuse(r, key, *e, reader_refused_text(path, seen, repairing));
      }
      if (!needs()) break;  // held shared, nothing to repair
      repairing = true;
      --e->shared;
      ++e->exclusive;
      const bool got = detail::wait_or_undo(
          r, key, *e, [&] { return detail::settle(*e, until, [&needs] { return !needs(); }, seen); },
          [e] { --e->exclusive; });
      bool done = got && !needs();
      if (got && !done) {
        const bool marked = mark_rollback(*e);
        try {
          done = repair();
        } catch (...) {
          unmark_rollback(*e, marked);
          --e->exclusive;
          detail::settle_down(r, key, *e);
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
      // Given up for a moment (never waits), the entry forgotten when nothing
      // else claims it: it is found again after the pause.
      detail::settle_down(r, key, *e);
      detail::pause_in_wait();
      e = detail::entry_for(r, path, key);
      if (e == nullptr) return;  // no longer a file to lock: its open reports that
    }
    key_ = key;
    mode_ = kShared;
    ticket_ = call_scope::enlist([key]() { give_back(key, kShared, false, FileKey()); });
  }

  // Gives one claim of mode `mode` on the file `key` back, with the writer's
  // claim on `claim_key` when `claimed` (also for a call left by a long jump,
  // whose objects are gone: call_scope.hpp).
  static void give_back(const FileKey& key, Mode mode, bool claimed, const FileKey& claim_key) noexcept {
    detail::Registry& r = detail::registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    if (claimed) ::Corvane::detail::give_back_flock(claim_key);
    auto it = r.entries.find(key);
    if (it == r.entries.end()) return;
    if (mode == kShared && it->second.shared > 0) --it->second.shared;
    if (mode == kExclusive && it->second.exclusive > 0) --it->second.exclusive;
    detail::settle_down(r, key, it->second);
  }

  // After a claim was given back: brings the lock of `e` to what the claims
  // left require (never waits) and raises `text`.
  [[noreturn]] static void refuse(detail::Registry& r, const FileKey& key, detail::Entry& e,
                                  const std::string& text) {
    detail::settle_down(r, key, e);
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
  bool claimed_ = false;  // an exclusive claim holds the writer's claim on claim_key_
  FileKey claim_key_;
  long ticket_ = 0;
};

// ---------------------------------------------------------------------------
// The claims of the current routine call (call_unit.hpp).
// ---------------------------------------------------------------------------

// Locks the file at `path` exclusively, with the writer's claim, for the rest
// of the current routine call (nothing when the call holds it already),
// waiting (bounded) for the writers and readers of other processes (new
// readers wait meanwhile, writers that waited longer go first); raises
// writer_refused_text(path, ...) after the wait, or at once when another
// process holds the file open across calls.
inline void pin_for_call(const std::string& path) {
  detail::Registry& r = detail::registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  FileKey key;
  detail::Entry* e = detail::entry_for(r, path, key);
  if (e == nullptr || e->pinned) return;
  e->pinned = true;
  detail::Waited seen;
  detail::WriterGate gate(path);
  if (detail::wait_or_undo(
          r, key, *e, [&] { return detail::settle(*e, detail::deadline(), detail::never, seen, std::ref(gate)); },
          [e] { e->pinned = false; })) {
    e->pin_claim = gate.claimed;
    e->pin_key = gate.key;
    return;
  }
  e->pinned = false;
  detail::settle_down(r, key, *e);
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

// Ends the current routine call's claims once its files are committed or
// rolled back: the exclusive locks and the writer's claims. Never throws.
inline void release_call() noexcept {
  detail::Registry& r = detail::registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  std::vector<FileKey> keys;
  for (auto& kv : r.entries) {
    if (!kv.second.pinned) continue;
    kv.second.pinned = false;
    if (kv.second.pin_claim) ::Corvane::detail::give_back_flock(kv.second.pin_key);
    kv.second.pin_claim = false;
    (void)detail::settle(kv.second, std::chrono::steady_clock::now(), detail::never);
    keys.push_back(kv.first);
  }
  for (const FileKey& key : keys) detail::drop_if_unclaimed(r, key);
}

}  // namespace call_lock
}  // namespace Corvane

#endif
