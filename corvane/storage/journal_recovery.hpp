// A journal left behind by a process that is gone, and what may stand at a
// journal's name: the checks every open of a file makes before it reads or
// writes (rollback_journal.hpp describes the journal).
#ifndef CORVANE_STORAGE_JOURNAL_RECOVERY_HPP
#define CORVANE_STORAGE_JOURNAL_RECOVERY_HPP

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <tuple>
#include <string>

#include "../common/error.hpp"
#include "../common/warning.hpp"
#include "file_writer_lock.hpp"
#include "journal_calls.hpp"
#include "journal_file.hpp"
#include "rollback_journal.hpp"

namespace Corvane {
namespace journal {

// ---------------------------------------------------------------------------
// A journal left behind; what may stand at a journal's name.
// ---------------------------------------------------------------------------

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
  if (found.kind == Found::Spent) {
    // The caller holds the file exclusively: a committed call's journal goes.
    const int err = detail::remove_spent(jpath, found);
    if (err == 0) return std::string();
    return occupied_text(path, jpath, found, std::strerror(err));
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

// Whether a reader of the file at `path` must take it exclusively first: a
// journal stands beside it that is to be rolled back (it fits the file), or
// the spent journal of a committed call, to be removed.
inline bool needs_recovery(const std::string& path) {
  const std::string file = resolved_path(path);
  const std::string jpath = file + "-journal";
  struct stat jst, st;
  if (::lstat(jpath.c_str(), &jst) != 0 || !S_ISREG(jst.st_mode) || jst.st_nlink != 1) return false;
  if (::stat(file.c_str(), &st) == 0 && own_journal(st, jpath)) return false;
  const Finding found = examine(jpath, file);
  if (found.kind == Found::Fits) return true;
  if (found.kind != Found::Spent) return false;
  Guard guard(registry().mutex);
  return guard.owns() && unremovable_journals().count(journal_key(found)) == 0;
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
  const Finding found = examine(jpath, file);
  if (found.kind == Found::Spent) {
    if (detail::remove_spent(jpath, found) != 0) note_unremovable(found);
    return false;
  }
  if (found.kind != Found::Fits) return false;
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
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
  if (rc == 0 && deleted && detail::stands_at(file, static_cast<std::uint64_t>(st.st_dev),
                                              static_cast<std::uint64_t>(st.st_ino))) {
    // The file was being created by the call that left the journal.
    (void)::unlink(file.c_str());
  }
  if (rc != 0) {
    raise_storage_error("'" + path + "' has the journal of an unfinished write ('" + jpath +
                        "'), which cannot be rolled back: " + std::strerror(rc));
  }
  if (detail::stands_at(jpath, found.jdev, found.jino)) (void)detail::unlink_journal(jpath);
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
    why = "it does not fit the file: " + found.what;
  } else if (found.kind == Found::Foreign && found.unreadable) {
    why = "it cannot be read: " + found.what.substr(found.what.find('(') + 1, found.what.size() - found.what.find('(') - 2);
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
