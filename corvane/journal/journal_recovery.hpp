// A journal left behind by a process that is gone, and what may stand at a
// journal's name: the checks every open of a file makes before it reads or
// writes (rollback_journal.hpp describes the journal).
#ifndef CORVANE_JOURNAL_JOURNAL_RECOVERY_HPP
#define CORVANE_JOURNAL_JOURNAL_RECOVERY_HPP

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <string>

#include "../common/error.hpp"
#include "../common/warning.hpp"
#include "file_writer_lock.hpp"
#include "journal_calls.hpp"
#include "journal_file.hpp"
#include "journal_name.hpp"
#include "rollback_journal.hpp"

namespace Corvane {
namespace journal {

// ---------------------------------------------------------------------------
// A journal left behind; what may stand at a journal's name.
// ---------------------------------------------------------------------------

// The text of a call refused because another process creates the file.
inline std::string being_created_text(const std::string& path) {
  return "'" + path + "' is being created by another process; try again when it has been created";
}

// Whether the journal `found` is one that this process's current call made.
inline bool own_journal_found(const Finding& found) {
  Registry& r = registry();
  Guard guard(r.mutex);
  if (!guard.owns()) return false;
  for (const auto& entry : r.entries) {
    const Entry& e = entry.second;
    if (e.linked && e.jdev == found.jdev && e.jino == found.jino) return true;
  }
  return false;
}

// Whether another process is creating the file at `path` now: the journal of
// its creation stands at the journal's name, unspent, and its creator holds
// it (rollback_journal.hpp), whether the file has its name yet or not.
inline bool creation_under_way(const std::string& path) {
  const std::string file = resolved_path(path);
  const std::string jpath = file + "-journal";
  struct stat jst;
  if (::lstat(jpath.c_str(), &jst) != 0 || !S_ISREG(jst.st_mode)) return false;
  const Finding found = examine(jpath, file);
  if (!found.parsed.sound || !found.parsed.created() || found.parsed.spent()) return false;
  if (own_journal_found(found)) return false;  // this call's own creation
  int fd = -1;
  const int judged = detail::judge_creation(jpath, found, fd);
  detail::close_fd(fd);
  return judged == detail::kLiveCreation;
}

// Whether the journal at `jpath` is the one this process's current call made
// for the file of `st` (it is never examined: that would read it whole).
inline bool own_journal(const struct stat& st, const std::string& jpath) {
  Registry& r = registry();
  Guard guard(r.mutex);
  if (!guard.owns()) return false;
  auto it = r.entries.find(FileKey(st.st_dev, st.st_ino));
  return it != r.entries.end() && it->second.linked && detail::stands_at(jpath, it->second.jdev, it->second.jino);
}

// Why a call may not write the file at `path`, empty when it may: the file
// has several hard links, or something other than the journal of this
// process's current call stands at its journal's name (journal_file.hpp).
// Writes nothing.
inline std::string write_refusal(const std::string& path) {
  struct stat st;
  const bool have = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (have && st.st_nlink > 1) return hard_links_text(path, static_cast<unsigned long long>(st.st_nlink));
  const std::string file = resolved_path(path);
  const std::string jpath = file + "-journal";
  struct stat jst;
  if (::lstat(jpath.c_str(), &jst) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::string();
  if (have && own_journal(st, jpath)) return std::string();  // the journal of the call under way
  const Finding found = examine(jpath, file);
  if (found.kind == Found::Nothing) return std::string();
  // The caller holds the file exclusively: a committed call's journal goes;
  // so does, when the file does not exist, that of a creation that left no
  // file once its lock proves its creator gone (the caller creates the file).
  if (!have && detail::stale_creation(found)) {
    const int err = detail::remove_dead_creation(jpath, found);
    if (err == 0) return std::string();
    if (err == detail::kLiveCreation) return being_created_text(path);
    return occupied_text(path, jpath, found, err);
  }
  if (found.kind == Found::Spent) {
    const int err = detail::remove_spent(jpath, found);
    if (err == 0) return std::string();
    return occupied_text(path, jpath, found, err);
  }
  return occupied_text(path, jpath, found);
}

// Raises the storage error of write_refusal() when the file at `path` may
// not be written. Called before anything of a writing open is written.
inline void check_writable(const std::string& path) {
  const std::string text = write_refusal(path);
  if (!text.empty()) raise_storage_error(text);
}

// The spent journals this process could not remove (their folder may not be
// written), by device, inode and salt (inode numbers are used again): a
// reader does not try again at every open.
typedef std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> JournalKey;
inline std::set<JournalKey>& unremovable_journals() {
  static std::set<JournalKey>* keys = new std::set<JournalKey>();
  return *keys;
}
inline JournalKey journal_key(const Finding& found) {
  return JournalKey(found.jdev, found.jino, found.parsed.salt);
}
inline void note_unremovable(const Finding& found) {
  Guard guard(registry().mutex);
  if (guard.owns()) unremovable_journals().insert(journal_key(found));
}

// ---------------------------------------------------------------------------
// The recovery's wait: what needs_recovery() found, by what the journal and
// the file looked like.
//
// A reader that finds a journal to roll back waits for the lock while
// another process holds it (another reader rolling the journal back, a
// writer that rolls it back and then writes), asking needs_recovery() every
// few milliseconds whether the journal is still there. Examining a journal
// reads it whole (hundreds of megabytes for a large call), so what it found
// is kept with the stat of the journal and of the file (device, inode, size,
// modification and change times): while neither changed, the answer stands
// without reading anything. Times are kept by the file system in steps of a
// clock tick: a stat taken when the newest time was less than a margin old
// could miss a change made within the same tick, so such an answer is not
// kept as settled. A journal found to need recovery keeps that answer for a
// short while even while it changes (a live writer appends to its journal
// while the reader waits): the answer only decides whether to go on waiting,
// and the recovery itself examines the journal afresh under the exclusive
// lock (recover_journal() forgets the answer).
// ---------------------------------------------------------------------------

struct Looks {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime = 0, ctime = 0;  // nanoseconds
  bool operator==(const Looks& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime == o.mtime && ctime == o.ctime;
  }
};

inline Looks looks_of(const struct stat& st) {
  Looks l;
  l.dev = static_cast<std::uint64_t>(st.st_dev);
  l.ino = static_cast<std::uint64_t>(st.st_ino);
  l.size = static_cast<std::uint64_t>(st.st_size);
  l.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  l.ctime = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return l;
}

struct NeedsAnswer {
  Looks journal, file;
  bool settled = false;  // taken when both were older than the margin
  bool needs = false;
  std::chrono::steady_clock::time_point when;
};

// The answers, by journal path; forgotten when the journal is gone.
inline std::mutex& needs_answers_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
inline std::map<std::string, NeedsAnswer>& needs_answers() {
  static std::map<std::string, NeedsAnswer>* answers = new std::map<std::string, NeedsAnswer>();
  return *answers;
}
inline void forget_needs_answer(const std::string& jpath) {
  std::lock_guard<std::mutex> guard(needs_answers_mutex());
  needs_answers().erase(jpath);
}

constexpr std::int64_t kTimeMarginNs = 50LL * 1000 * 1000;  // well above a clock tick
constexpr std::chrono::milliseconds kNeedsKept(1000);   // a changing journal's "needs" answer

inline std::int64_t wall_clock_ns() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Whether a reader of the file at `path` must take it exclusively first: a
// journal stands beside it that is to be rolled back (it fits the file, and
// this process did not roll the file back from it already), or the spent
// journal of a committed call, to be removed. Reads the journal only when it
// or the file changed since the last answer (see above).
inline bool needs_recovery(const std::string& path) {
  double ignored;
  (void)test_seam::lookup("journal_recovery_polls", ignored);  // the tests count the questions
  const std::string file = resolved_path(path);
  const std::string jpath = file + "-journal";
  const std::int64_t now = wall_clock_ns();
  struct stat jst, st;
  if (::lstat(jpath.c_str(), &jst) != 0 || !S_ISREG(jst.st_mode) || jst.st_nlink != 1) {
    forget_needs_answer(jpath);
    return false;
  }
  const bool have = ::stat(file.c_str(), &st) == 0;
  if (have && own_journal(st, jpath)) return false;
  Looks jl = looks_of(jst), fl;
  if (have) fl = looks_of(st);
  {
    std::lock_guard<std::mutex> guard(needs_answers_mutex());
    const auto it = needs_answers().find(jpath);
    if (it != needs_answers().end()) {
      const NeedsAnswer& a = it->second;
      if (a.settled && a.journal == jl && a.file == fl) return a.needs;
      if (a.needs && a.journal.dev == jl.dev && a.journal.ino == jl.ino &&
          std::chrono::steady_clock::now() - a.when < kNeedsKept) {
        return true;
      }
    }
  }
  const Finding found = examine(jpath, file);
  bool needs = false;
  if (found.kind == Found::Fits) {
    needs = applied_unremovable_errno(found) == 0;
  } else if (found.kind == Found::Spent) {
    Guard guard(registry().mutex);
    needs = guard.owns() && unremovable_journals().count(journal_key(found)) == 0;
  }
  NeedsAnswer a;
  a.journal = jl;
  a.file = fl;
  const std::int64_t newest = std::max(std::max(jl.mtime, jl.ctime), std::max(fl.mtime, fl.ctime));
  a.settled = now != 0 && newest < now - kTimeMarginNs;
  a.needs = needs;
  a.when = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> guard(needs_answers_mutex());
    if (needs_answers().size() >= 256) needs_answers().clear();
    needs_answers()[jpath] = a;
  }
  return needs;
}

// Rolls back and deletes the journal of `path` left by a process that is
// gone, before the file is opened. A journal whose writer still runs (the
// writer lock is taken) is left to it; a journal of this process's current
// call is its own. Anything at the journal's name that is not a journal of
// this very file that fits it is left as it is (a write then refuses: see
// check_writable()). The spent journal of a committed call of the file is
// removed (where it can be). Raises the storage error when the file cannot be
// rolled back (it would read as torn). True when the journal was that of the
// call that created the file, which is deleted: the file then no longer
// exists.
inline bool recover_journal(const std::string& path) {
  const std::string file = resolved_path(path);
  const std::string jpath = file + "-journal";
  struct stat jst, st;
  if (::lstat(jpath.c_str(), &jst) != 0 || !S_ISREG(jst.st_mode) || jst.st_nlink != 1) return false;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const FileKey key(st.st_dev, st.st_ino);
  {
    Registry& r = registry();
    Guard guard(r.mutex);
    if (!guard.owns() || r.entries.count(key)) return false;
  }
  FileWriterLock claim;
  try {
    claim.acquire(file);
  } catch (StorageError&) {
    return false;  // its writer is alive
  }
  forget_needs_answer(jpath);  // (whatever happens here, it is examined afresh)
  const Finding found = examine(jpath, file);
  if (found.kind == Found::Spent) {
    if (detail::remove_spent(jpath, found) != 0) note_unremovable(found);
    return false;
  }
  if (found.kind != Found::Fits) return false;
  // A creation whose creator is alive (it holds its journal: rollback_journal.hpp)
  // is not rolled back, even where the creation's mark could not be seen.
  if (found.parsed.created()) {
    int held = -1;
    const int judged = detail::judge_creation(jpath, found, held);
    detail::close_fd(held);
    if (judged == detail::kLiveCreation) return false;
  }
  // (The test build may refuse the file's open, as read-only media would.)
  // A creation's rollback only removes the file: it is not opened for
  // writing (a creation cut short may have left it read-only for its owner).
  const int refused = test_seam::value("recovery_open_errno", 0);
  const int how = found.parsed.created() ? O_RDONLY : O_RDWR;
  const int fd = refused != 0 ? (errno = refused, -1) : ::open(file.c_str(), how | O_CLOEXEC | O_NOCTTY);
  const int jfd = ::open(jpath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  int rc = (fd < 0 || jfd < 0) ? (errno != 0 ? errno : EIO) : 0;
  struct stat now, jnow;
  // Both still what was examined.
  if (rc == 0 && (::fstat(fd, &now) != 0 || ::fstat(jfd, &jnow) != 0 || now.st_dev != st.st_dev ||
                  now.st_ino != st.st_ino || static_cast<std::uint64_t>(jnow.st_dev) != found.jdev ||
                  static_cast<std::uint64_t>(jnow.st_ino) != found.jino)) {
    ::close(fd);
    ::close(jfd);
    return false;
  }
  bool deleted = false;
  if (rc == 0) rc = apply(fd, jfd, parse(jfd), deleted);
  if (fd >= 0) ::close(fd);
  if (jfd >= 0) ::close(jfd);
  bool removal_refused = false;
  if (rc == 0 && deleted && detail::stands_at(file, static_cast<std::uint64_t>(st.st_dev),
                                              static_cast<std::uint64_t>(st.st_ino))) {
    // The file was being created by the call that left the journal: its
    // rollback is its removal. A removal that fails (a folder with the
    // sticky bit where the file is another user's, a folder this user may
    // not write, read-only media) is a rollback that failed: the journal
    // stays, so that nothing takes the file for a committed one, and the
    // call is refused. (The test build can refuse the removal.)
    const int refused = test_seam::value("recovery_unlink_errno", 0);
    if (refused != 0) {
      rc = refused;
    } else if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      rc = errno != 0 ? errno : EIO;
    }
    removal_refused = rc != 0;
  }
  if (rc != 0) {
    // A file on read-only media (or that may not be written) keeps its
    // journal until it can be written where it lies.
    const bool read_only = rc == EROFS || rc == EACCES || rc == EPERM;
    const char* hint =
        removal_refused
            ? "; the file was being created by a call that did not finish, and its removal was refused here. It is "
              "removed by the next call that opens it where its folder lets the file be removed (its owner's, in a "
              "folder shared with the sticky bit); until then it is not read"
            : "; the unfinished write is undone where the file lies, by the next call that opens it once it and its "
              "folder can be written. A copy of the file will not do: a journal belongs to its file and is never "
              "applied to a copy";
    raise_storage_error("'" + path + "' has the journal of an unfinished write ('" + jpath +
                        "'), which cannot be rolled back: " + std::strerror(rc) + (read_only ? hint : ""));
  }
  if (detail::stands_at(jpath, found.jdev, found.jino)) {
    // A journal that cannot be deleted (made immutable, a folder that may
    // not be written) after its file was rolled back: a write of the file
    // is refused saying so (occupied_text()), and reads do not roll the file
    // back again.
    const int err = detail::unlink_journal(jpath);
    if (err != 0 && !deleted) note_applied_unremovable(found, err);
  }
  return deleted;
}

// The warning of a read of the file at `path` beside which a journal of this
// library stands that is not applied: it belongs to another file (the file is
// a copy, or was replaced), does not fit the file, or cannot be read. The
// file may then hold the partial writes of a call that did not finish. Empty
// when nothing of the kind stands there (a user's own file at the name gets
// no warning).
inline std::string read_warning(const std::string& path) {
  const std::string file = resolved_path(path);
  const std::string jpath = file + "-journal";
  struct stat jst, st;
  if (::lstat(jpath.c_str(), &jst) != 0 || !S_ISREG(jst.st_mode) || jst.st_nlink != 1) return std::string();
  if (::stat(file.c_str(), &st) == 0 && own_journal(st, jpath)) return std::string();
  const Finding found = examine(jpath, file);
  std::string why;
  if (found.kind == Found::Misfit) {
    why = "it does not fit the file: " + cause_text(found.cause);
  } else if (found.cause.kind == Cause::Kind::Unreadable) {
    why = std::string("it cannot be read: ") + std::strerror(found.cause.err);
  } else if (found.kind == Found::Foreign && found.parsed.ours && !(found.parsed.sound && found.parsed.spent())) {
    why = found.parsed.sound ? "it is the journal of another file: the file is a copy, or was replaced"
                             : "its header does not check";
  } else {
    return std::string();
  }
  return "The journal '" + jpath + "' stands beside '" + path + "' but is not applied (" + why + "); '" + path +
         "' may hold the partial writes of a call that did not finish. Read the original file at its own name, "
         "where its journal is applied, or delete the journal if '" + path + "' is known to be sound";
}

// The failure of an open of a file that the recovery of its creation's
// journal deleted: the call that was creating it did not finish.
[[noreturn]] inline void raise_rolled_back_creation(const std::string& path) {
  raise_storage_error("File does not exist: " + path + ": it was being created by a call that did not finish, "
                      "and was rolled back to not existing");
}

// The calls (by number) and journals already warned of (read_warning()):
// a call that opens one file many times warns once.
inline void warn_of_journal(const std::string& path) {
  static std::uint64_t serial = 0;
  static std::set<std::string>* warned = new std::set<std::string>();
  const std::string text = journal::read_warning(path);
  if (text.empty()) return;
  const std::uint64_t now = call_serial();
  if (now != serial || now == 0) {
    warned->clear();
    serial = now;
  }
  if (!warned->insert(text).second) return;
  raise_r_warning(text);
}

}  // namespace journal
}  // namespace Corvane

#endif
