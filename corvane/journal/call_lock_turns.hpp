// The turns of the call lock: the byte-range locks on the process's one
// descriptor of a file, the marks of waiting writers and of the arrival of
// waiting readers and writers, what held the lock while a claim waited, and settle(), which brings the lock of one file to
// what its claims require, waiting its turn within the bound and stopping at
// the user's interrupt.
// The claims that use it (CallLock, the pins of a routine call, the holds
// across calls) are in call_lock.hpp, whose head describes the protocol.
#ifndef CORVANE_JOURNAL_CALL_LOCK_TURNS_HPP
#define CORVANE_JOURNAL_CALL_LOCK_TURNS_HPP

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../common/error.hpp"
#include "../common/fork.hpp"
#include "../common/interrupt.hpp"
#include "../common/test_seam.hpp"
#include "file_writer_lock.hpp"
#include "journal_creator_lock.hpp"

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

// The text of a writer refused after its bounded wait while only processes
// waiting for the file, which came before it, held it back: none of them
// read it.
inline std::string awaited_elsewhere_text(const std::string& path) {
  return "'" + path + "' is awaited by another process that came first; try again when it has had its turn";
}

namespace call_lock {

typedef ::Corvane::detail::FileKey FileKey;

namespace detail {


// The locked byte: far beyond the end of any file.
constexpr off_t kLockAt = static_cast<off_t>(1) << 62;
// Locked shared by every process waiting for the exclusive lock: shows that a
// writer waits (the arrival marks below order the turns).
constexpr off_t kWriterWaitsAt = kLockAt + 1;
// Locked by a process while it rolls back another process's unfinished write
// under the exclusive lock.
constexpr off_t kRollbackAt = kLockAt + 2;
// Locked shared by a process that holds the file open for writing across
// routine calls.
constexpr off_t kHeldAt = kLockAt + 3;
// The arrival of waiting claims: a process waiting for the lock locks (shared)
// one byte of a range of its own, from kWriterArrivalAt when it waits for the
// exclusive lock, from kReaderArrivalAt when it waits for the shared lock: the
// byte t * kBoundSpan + b, t the time its wait began (arrival()) and t + b
// the time until which its waiter vouches for it (b at most kBoundSpan - 1,
// about 4 minutes). So the bytes of a range are in order of arrival, and each
// tells until when its waiter is known to be polling: a waiter renews its mark
// (a byte of a later b, locked before the old one is given up) at least every
// kMarkRenewMs while it polls, each time to kMarkAliveMs past that moment
// (never past its bound). A mark not renewed in time belongs to a waiter
// stopped in its wait (Ctrl-Z, a debugger, a scheduler's suspend), or past its
// bound, whose turn would hold everyone behind it back: it is passed
// (mark_counts()). A live waiter polls every few milliseconds, so its mark is
// never passed; a waiter that finds on resuming that it may have been passed
// takes a new turn (settle()).
constexpr off_t kArrivalSpan = static_cast<off_t>(1) << 42;
constexpr off_t kBoundSpan = static_cast<off_t>(1) << 18;
constexpr off_t kArrivalBytes = kArrivalSpan * kBoundSpan;
constexpr off_t kWriterArrivalAt = kLockAt + kArrivalBytes;
constexpr off_t kReaderArrivalAt = kLockAt + 2 * kArrivalBytes;
static_assert(kReaderArrivalAt - 1 <= std::numeric_limits<off_t>::max() - kArrivalBytes,
              "the arrival marks fit an OFD lock's offsets");
// How often a waiter renews its mark, and how long past a renewal the mark
// counts: a generous multiple of the poll's 10 ms nap, so that a waiter held
// up by a loaded machine is not taken for a stopped one.
constexpr off_t kMarkRenewMs = 250;
constexpr off_t kMarkAliveMs = 2000;
// How long after the time its mark tells a mark still counts: room for the
// difference of the clocks the two times are read from, and of the clocks of
// the machines of a network file system.
constexpr off_t kMarkGraceMs = 1000;

// The time of an arrival: milliseconds of the system clock (which the
// processes of one machine, and the machines of a network file system kept in
// time, share) since 2020, within 1 .. kArrivalSpan - 1 (about 139 years).
inline off_t arrival() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 1;
  const long long ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 - 1577836800000LL;
  if (ms < 1) return 1;
  return ms >= kArrivalSpan ? kArrivalSpan - 1 : static_cast<off_t>(ms);
}

// The milliseconds a wait's bound has left, rounded up, within
// 0 .. kBoundSpan - 1.
inline off_t bound_left(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  long long b = left.count() + 1;  // rounded up
  if (b < 0) b = 0;
  if (b > kBoundSpan - 1) b = kBoundSpan - 1;
  return static_cast<off_t>(b);
}

// The byte, in the range from `range`, of a wait that arrived at `t`, whose
// bound ended `cap` milliseconds after it, renewed at `now` (arrival()'s
// clock): it counts until kMarkAliveMs after `now`, or the bound's end when
// that comes first.
inline off_t arrival_mark(off_t range, off_t t, off_t cap, off_t now) {
  off_t b = (now > t ? now - t : 0) + kMarkAliveMs;
  if (b > cap) b = cap;
  return range + t * kBoundSpan + b;
}

// Whether the mark at byte `at` of the range from `range` still counts at
// the time `now` (arrival()'s clock).
inline bool mark_counts(off_t range, off_t at, off_t now) {
  const off_t t = (at - range) / kBoundSpan;
  const off_t left = (at - range) % kBoundSpan;
  return t + left + kMarkGraceMs > now;
}

// What held the lock at the last poll of a claim's wait (so a refusal names
// what it waited for at the end, not something that has ended meanwhile).
struct Waited {
  bool writing = false;        // a writing call, or a writer waiting to write
  bool reading = false;        // readers holding the file
  bool awaited = false;        // readers waiting that came first
  bool rollback = false;       // a rollback of an unfinished write
  bool held = false;           // another process holds the file open for writing
  bool other_reading = false;  // another program's HDF5 reads it (its own lock)

  // Forgets what held the lock, before a poll looks again.
  void forget_holders() { writing = reading = awaited = rollback = false; }
};

struct Entry {
  int fd = -1;             // the process's one descriptor of the file
  bool lockable = true;    // false once the file system refused locks
  long shared = 0;         // shared claims of objects
  long exclusive = 0;      // exclusive claims of objects (outside routine calls)
  bool pinned = false;     // the current routine call holds it exclusively
  bool pin_claim = false;  // ... and holds a writer's claim (flock) with it
  FileKey pin_key;         // the file of that claim
  long held = 0;           // holds across calls (held files) of this process
  short type = F_UNLCK;    // the lock set on fd now
  std::string path;        // the path it was first claimed by
};

struct Registry {
  std::mutex mutex;
  std::map<FileKey, Entry> entries;
  unsigned long generation = fork_watch::generation();  // the process it belongs to (fork.hpp)
};

// Never destroyed: files may still be closed while the process exits. In a
// process forked from this one's owner, the entries inherited are forgotten
// at its first use: their descriptors share the parent's open file
// descriptions, so they are closed without unlocking anything (the parent's
// locks stay), and the child opens descriptors of its own.
inline Registry& registry() {
  static Registry* r = new Registry();
  if (fork_watch::inherited(r->generation)) {
    for (auto& kv : r->entries) {
      if (kv.second.fd >= 0) ::close(kv.second.fd);
    }
    r->entries.clear();
  }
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

// Between two polls of a wait, which its caller makes holding the registry's
// mutex: lets the mutex go, sees whether the user has interrupted R
// (check_interrupt() throws Rcpp's interrupt then), naps, and takes the mutex
// again. R may run code that takes the mutex while it looks for an interrupt
// (a finaliser releasing a held file). The waiting claim stays counted
// meanwhile, so its entry is not dropped: the map's node stays where it is,
// whatever other entries come and go.
inline void pause_in_wait() {
  struct Unlocked {
    explicit Unlocked(std::mutex& mu) : m(mu) { m.unlock(); }
    ~Unlocked() { m.lock(); }
    std::mutex& m;
  } unlocked(registry().mutex);
  check_interrupt();
  nap();
}

// Whether locks are to be taken at all (the test build may stand for a
// kernel without OFD locks; the creator's lock reads the same knob).
inline bool ofd_locks() { return journal::detail::ofd_locks(); }

#ifdef F_OFD_SETLK
// The request of a lock of `type` on the `len` bytes from `at`.
inline struct flock byte_request(short type, off_t at, off_t len = 1) {
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = len;
  fl.l_pid = 0;
  return fl;
}
#endif

// Sets `type` on the byte `at` of `fd`: 0, EAGAIN when another process holds
// a conflicting lock, else the errno of a refusal.
inline int set_lock(int fd, short type, off_t at = kLockAt) {
#ifdef F_OFD_SETLK
  if (!ofd_locks()) return EINVAL;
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

// The type of a lock that another open file description holds on the `len`
// bytes from `at` of `fd` and that conflicts with `type`: F_UNLCK when none
// (or when the kernel cannot tell).
inline short locked_elsewhere(int fd, off_t at, short type, off_t len = 1) {
#if defined(F_OFD_SETLK) && defined(F_OFD_GETLK)
  if (!ofd_locks()) return F_UNLCK;
  struct flock fl = byte_request(type, at, len);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return F_UNLCK;
  return fl.l_type;
#else
  (void)fd;
  (void)at;
  (void)type;
  (void)len;
  return F_UNLCK;
#endif
}

// Whether a claim of another process waits for the file of `fd` whose
// arrival, marked in the range from `range`, came before `t` (or at `t`, when
// `tied`) and that can still be served (mark_counts()). The marks of the
// arrivals in question are found one by one, each query of a part of the
// range telling one of them (the parts beside a mark that no longer counts
// are asked next): a query for each mark and one more.
inline bool arrived_before(int fd, off_t range, off_t t, bool tied) {
#if defined(F_OFD_SETLK) && defined(F_OFD_GETLK)
  if (!ofd_locks()) return false;
  const off_t now = arrival();
  // Marks of arrivals before `first` no longer count whatever their bound.
  off_t first = now - (kBoundSpan - 1) - kMarkGraceMs;
  if (first < 0) first = 0;
  const off_t last = tied ? t + 1 : t;
  if (first >= last) return false;
  std::vector<std::pair<off_t, off_t> > parts(1, std::make_pair(range + first * kBoundSpan, range + last * kBoundSpan));
  while (!parts.empty()) {
    const std::pair<off_t, off_t> part = parts.back();
    parts.pop_back();
    if (part.first >= part.second) continue;
    struct flock fl = byte_request(F_WRLCK, part.first, part.second - part.first);
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) continue;
    const off_t at = fl.l_start;
    // A lock that is no mark of this library counts as a waiter.
    if (fl.l_len != 1 || at < part.first || at >= part.second) return true;
    if (mark_counts(range, at, now)) return true;
    parts.push_back(std::make_pair(part.first, at));
    parts.push_back(std::make_pair(at + 1, part.second));
  }
  return false;
#else
  (void)fd;
  (void)range;
  (void)t;
  (void)tied;
  return false;
#endif
}

// Whether another process holds the file of `fd` open for writing across
// calls.
inline bool held_by_other(const Entry& e) {
  return e.lockable && e.fd >= 0 && locked_elsewhere(e.fd, kHeldAt, F_WRLCK) != F_UNLCK;
}

// Notes in `seen` what keeps `type` off the lock of `fd` now.
inline void note_holder(int fd, short type, Waited& seen) {
  const short holder = locked_elsewhere(fd, kLockAt, type);
  if (holder == F_RDLCK) {
    seen.reading = true;
  } else if (holder == F_WRLCK) {
    if (locked_elsewhere(fd, kRollbackAt, F_WRLCK) != F_UNLCK) {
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

// What a gate of the exclusive lock says once the lock is held: go on, wait
// on (the lock is given up meanwhile), or give up now.
enum class Gate { Pass, Busy, Refuse };

inline Gate open_gate(Entry&, Waited&) { return Gate::Pass; }

// The writer's claim (flock) that a writer takes once it holds the lock
// exclusively: made for `path` (claimed, key) when it is free or held by this
// process already; another process's hold across calls or another program's
// readers refuse at once; another writer (another program's HDF5, or a
// writing call where no OFD lock is to be had) is waited for.
struct WriterGate {
  explicit WriterGate(const std::string& p) : path(p) {}
  Gate operator()(Entry& e, Waited& seen) {
    const ::Corvane::detail::Flock got = ::Corvane::detail::claim_flock(path, key);
    switch (got) {
      case ::Corvane::detail::Flock::Taken:
      case ::Corvane::detail::Flock::Unlockable:
        claimed = true;
        return Gate::Pass;
      case ::Corvane::detail::Flock::None:
        return Gate::Pass;
      case ::Corvane::detail::Flock::Readers:
        seen.other_reading = true;
        return Gate::Refuse;
      case ::Corvane::detail::Flock::Writer:
        break;
    }
    if (held_by_other(e)) {
      seen.held = true;
      return Gate::Refuse;
    }
    seen.writing = true;
    return Gate::Busy;
  }
  const std::string& path;
  bool claimed = false;
  FileKey key;
};

// Brings the lock of `e` to what its claims require. Giving up or weakening
// the lock never waits; strengthening it polls until `until`, and also stops
// (false) as soon as `stop()` says so. An exclusive lock is kept only when
// `gate` then passes (it is given up while the gate is busy, and the wait
// ends when it refuses). False when the wait ended without the lock; `seen`
// tells what held it meanwhile. A file system that refuses locks counts as
// locked. Called with the registry's mutex held, which a wait lets go between
// its polls (pause_in_wait()); the user's interrupt ends a wait, every mark
// it set given up and the lock as it was, with Rcpp's interrupt, which the
// caller passes on having taken its claim back.
template <class Stop, class GateFn>
inline bool settle(Entry& e, std::chrono::steady_clock::time_point until, Stop stop, Waited& seen, GateFn gate) {
  const short want = wanted(e);
  const bool writer = (want == F_WRLCK);
  if (!writer) {
    if (want == e.type) return true;
    if (!e.lockable || e.fd < 0) {
      e.type = want;
      return true;
    }
    if (want == F_UNLCK || e.type == F_WRLCK) {
      (void)set_lock(e.fd, want);  // a weaker lock on the same byte is always granted
      e.type = want;
      return true;
    }
  }
  // Waiting for the exclusive lock while holding it shared for this process
  // alone would make two such processes wait for each other: the shared lock
  // is given up while waiting.
  if (writer && e.type == F_RDLCK && e.shared == 0 && e.lockable && e.fd >= 0) {
    (void)set_lock(e.fd, F_UNLCK);
    e.type = F_UNLCK;
  }
  const short before = e.type;  // what the lock goes back to while the gate is busy
  // Turns in order of arrival: a process that takes the file shared anew
  // lets every waiting writer of another process that came first (or at the
  // same time) go first; one that takes it exclusively anew, holding nothing
  // of it, lets the waiting writers and readers of other processes that came
  // first go first. Readers that wait together therefore go in together, a
  // writer waits for the claims that came before it only, and no two claims
  // yield to each other (a reader and a writer that came at the same time:
  // the writer goes first).
  const bool reader = (want == F_RDLCK);
  const bool turns = writer && before == F_UNLCK;
  const off_t range = reader ? kReaderArrivalAt : kWriterArrivalAt;
  off_t arrived = arrival();
  off_t cap = bound_left(until);  // the bound's end, after the arrival
  off_t arrival_at = 0;           // the byte of its arrival mark, once marked
  auto renewed = std::chrono::steady_clock::now();  // when that mark was last set
  bool marked = false;          // this process's writer-waits mark is set
  bool arrival_marked = false;  // ... and its arrival
  auto unmark = [&]() {
    if (marked) (void)set_lock(e.fd, F_UNLCK, kWriterWaitsAt);
    if (arrival_marked) (void)set_lock(e.fd, F_UNLCK, arrival_at);
    marked = false;
    arrival_marked = false;
  };
  // A waiter whose mark went unrenewed so long that others may have passed
  // it (its process was stopped) takes a new turn, behind those that came
  // meanwhile, within what is left of its bound.
  auto new_turn_if_passed = [&](std::chrono::steady_clock::time_point now) {
    if (!arrival_marked || now - renewed < std::chrono::milliseconds(kMarkAliveMs)) return;
    (void)set_lock(e.fd, F_UNLCK, arrival_at);
    arrival_marked = false;
    arrived = arrival();
    cap = bound_left(until);
  };
  for (;;) {
    bool got = false;
    seen.forget_holders();
    new_turn_if_passed(std::chrono::steady_clock::now());
    if (e.type == want) {
      got = true;  // this process holds it already (for other claims)
    } else if (!e.lockable || e.fd < 0) {
      got = true;
    } else {
      int rc = EAGAIN;
      if ((reader && arrived_before(e.fd, kWriterArrivalAt, arrived, true)) ||
          (turns && arrived_before(e.fd, kWriterArrivalAt, arrived, false))) {
        seen.writing = true;
      } else if (turns && arrived_before(e.fd, kReaderArrivalAt, arrived, false)) {
        seen.awaited = true;
      } else {
        rc = set_lock(e.fd, want);
      }
      if (rc == 0) {
        got = true;
      } else if (rc != EAGAIN) {
        // No lock here (no OFD locks, a file system without them, an
        // exclusive lock on a descriptor that could only be opened
        // read-only).
        e.lockable = false;
        got = true;
      } else {
        note_holder(e.fd, want, seen);
      }
    }
    if (got) {
      e.type = want;
      const Gate g = writer ? gate(e, seen) : Gate::Pass;
      if (g == Gate::Pass) {
        unmark();
        return true;
      }
      if (before != want) {
        if (e.lockable && e.fd >= 0) (void)set_lock(e.fd, before);  // weaker: always granted
        e.type = before;
      }
      if (g == Gate::Refuse) {
        unmark();
        return false;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (stop() || now >= until) {
      unmark();
      return false;
    }
    // A claim that is to wait marks its arrival, and renews the mark while it
    // waits; a writer also shows that it waits.
    if (e.lockable && e.fd >= 0) {
      new_turn_if_passed(now);
      if (!arrival_marked) {
        arrival_at = arrival_mark(range, arrived, cap, arrival());
        arrival_marked = set_lock(e.fd, F_RDLCK, arrival_at) == 0;
        renewed = now;
      } else if (now - renewed >= std::chrono::milliseconds(kMarkRenewMs)) {
        const off_t next = arrival_mark(range, arrived, cap, arrival());
        if (next <= arrival_at) {
          renewed = now;  // at its bound's end (or the clock went back): it counts as long
        } else if (set_lock(e.fd, F_RDLCK, next) == 0) {
          (void)set_lock(e.fd, F_UNLCK, arrival_at);
          arrival_at = next;
          renewed = now;
        }
      }
      if (!reader && !marked) marked = set_lock(e.fd, F_RDLCK, kWriterWaitsAt) == 0;
    }
    try {
      pause_in_wait();
    } catch (...) {
      unmark();
      throw;
    }
  }
}

// settle() for a change that needs no writer's claim.
template <class Stop>
inline bool settle(Entry& e, std::chrono::steady_clock::time_point until, Stop stop, Waited& seen) {
  return settle(e, until, stop, seen, open_gate);
}

// settle() for a change that never waits, or whose wait's holders nobody
// asks about.
template <class Stop>
inline bool settle(Entry& e, std::chrono::steady_clock::time_point until, Stop stop) {
  Waited ignored;
  return settle(e, until, stop, ignored, open_gate);
}

// The text of a writer refused, after what held it at its last poll: a file
// held open by another process, another program's readers, readers only,
// readers waiting that came first only, or a writing call (a rollback under
// way, or a writer waiting, included).
inline std::string writer_refused_text(const std::string& path, const Waited& seen) {
  if (seen.held) return held_elsewhere_text(path);
  if (seen.other_reading) return open_for_reading_elsewhere_text(path);
  if (seen.writing || seen.rollback) return written_elsewhere_text(path);
  if (seen.reading) return read_elsewhere_text(path);
  if (seen.awaited) return awaited_elsewhere_text(path);
  return written_elsewhere_text(path);
}

inline bool never() { return false; }

}  // namespace detail
}  // namespace call_lock
}  // namespace Corvane

#endif
