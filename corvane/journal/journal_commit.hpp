// The end of a file's part in a call: its commit or its rollback, at the
// routine call's end (journal_calls.hpp) or, outside any routine call, when
// the file's last writable handle closes. This is the one description of
// the commit protocol; the rest of the library points here. Nothing here
// calls R.
//
// What a commit keeps, whatever fails and wherever a second fault follows a
// first one: a journal that reads spent on disk means that the file is whole
// on disk, as the call left it (a spent journal is never applied, only
// removed). A commit, in order (commit()):
//  1. The first page's new state is journaled and synced before the page is
//     written (until then the call kept the page in memory:
//     journal_first_page.hpp), then the file is synced. A failure here rolls
//     the call back: the journal was never marked. (A crash that tears the
//     page's write leaves each of its sectors old or new: the journal still
//     fits the page, journal_file.hpp, and the next call applies it.)
//  2. Only then is the journal's header marked spent and synced: the commit
//     point. The call is committed; the journal is then deleted. One that
//     cannot be deleted (a folder that may not be written) stays, spent, and
//     the next call that can removes it. A file the call created takes the
//     mode its umask gave it (read-only, under umask 0222) only after the
//     commit point: a kill before leaves it writable for its owner, whose
//     next call rolls it back; a kill after leaves it whole, still writable
//     for its owner.
//  3. A mark whose write or sync failed leaves the header's state on disk
//     unknown (the mark may have reached it, or may reach it later). The
//     file is still whole (step 1), so nothing is lost yet. Before any byte
//     of the file is rolled back, the header is written back unmarked and
//     synced; only once that succeeded is the file rolled back, and the call
//     fails: a call that reports success is never undone. A rollback that
//     does not finish then leaves a journal that reads unmarked, which the
//     next call that opens the file applies.
//  4. When that rewrite fails too, the header's state is still unknown, and
//     a rollback could leave a journal that reads spent beside a half rolled
//     back file. So the file is not rolled back: it stays whole, as the call
//     left it, and the journal is deleted (the call's writes are then kept,
//     and the call fails saying so). A journal that cannot be deleted either
//     stays; whatever it reads, it fits the whole file: spent, it is removed
//     and the writes kept; unmarked, it is applied and the file rolled back
//     whole.
// A rollback, in order (rollback()), when a write of the call was refused,
// the call failed, or its commit failed at step 1 or 3 (at a routine call's
// end, once the handles that HDF5 holds open on the file are closed:
// call_unit.hpp):
//  1. The old pages are written back from the journal, the file is cut to
//     its old size and synced (without a journal nothing was overwritten: the
//     file is only cut); a file the call created is deleted instead (the
//     recovery of a dead creation removes it without opening it for
//     writing, so a file left read-only for its owner goes too).
//  2. Only then is the journal deleted. A rollback that fails keeps the
//     journal, unmarked, for the next call's recovery.
// The journal's format (the spent flag of its header): journal_file.hpp; the
// stages an entry goes through on the way: journal_entry.hpp.
#ifndef CORVANE_JOURNAL_JOURNAL_COMMIT_HPP
#define CORVANE_JOURNAL_JOURNAL_COMMIT_HPP

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../common/error.hpp"
#include "journal_entry.hpp"
#include "journal_file.hpp"
#include "rollback_journal.hpp"

namespace Corvane {
namespace journal {
namespace detail {

// Writes the header of the journal of `e`, marked spent or not, and syncs
// it. 0 or errno.
inline int write_header(Entry& e, bool spent) {
  unsigned char head[kHeader];
  encode_header(head, e.created ? kNewFile : e.old_size, (e.truncated ? kTruncated : 0) | (spent ? kSpent : 0),
                e.salt, e.id);
  return write_synced(e.jfd, head, kHeader);
}

// Rollback step 1: writes the old pages of `e` back from its journal (or,
// without one, cuts the file to its old size; a file the call created is
// deleted). 0 or errno.
inline int restore_file(Entry& e) {
  bool deleted = e.created;
  int back = 0;
  if (e.jfd >= 0) {
    Parsed p = parse(e.jfd);
    if (!p.sound) return EIO;  // (its header was just written and synced: never)
    p.flags &= ~kSpent;  // (this call's own journal: never committed)
    back = apply(e.fd, e.jfd, p, deleted);
  } else if (!e.created && ::ftruncate(e.fd, static_cast<off_t>(e.old_size)) != 0) {
    back = errno != 0 ? errno : EIO;  // no journal: nothing was overwritten
  }
  if (back == 0 && deleted) {
    // Only the file the call created, still under its name.
    struct stat st;
    if (::fstat(e.fd, &st) == 0 && stands_at(e.file, static_cast<std::uint64_t>(st.st_dev),
                                              static_cast<std::uint64_t>(st.st_ino))) {
      if (::unlink(e.file.c_str()) != 0 && errno != ENOENT) back = errno;
    }
  }
  return back;
}

// A failure's text followed by the text of its errno `err`, when that names
// a system cause. Failures joined by "; " each carry their own cause; the
// last one's is added by whoever reports the text.
inline std::string with_errno(const std::string& text, int err) {
  return ::Corvane::detail::is_system_cause(err) ? text + ": " + std::strerror(err) : text;
}

// Rolls the file of `e` back (the rollback above). 0 or the errno of a
// rollback that failed, whose text then follows the failure that led to it
// (`text`, when not empty: a commit that failed, with errno `err`), after
// "; ". A commit whose mark failed (step 3, `unmarked`) says so only once
// the file is rolled back (`others_committed`: as try_commit()).
inline int rollback(Entry& e, std::string& text, int err = 0, bool unmarked = false, bool others_committed = false) {
  // 1. The file back as it was.
  const int back = restore_file(e);
  close_fd(e.fd);
  close_fd(e.jfd);
  if (back != 0) {
    text = (text.empty() ? std::string() : with_errno(text, err) + "; ") + "Rolling back '" + e.path +
           "' failed; its journal '" + e.jpath + "' is kept, and the next call that opens the file rolls it back";
    stranded(e);
    return back;
  }
  // 2. The journal deleted.
  remove_journal(e);
  rolled_back(e);
  if (unmarked) text += others_committed ? ", and it was rolled back" : ", and the call was rolled back";
  return 0;
}

// Commit step 1, its first part: the first page's new state journaled and
// synced, then the page written (a file the call created or emptied wrote
// it at once: journal_first_page.hpp). 0 or errno.
inline int write_first_page(Entry& e) {
  if (e.first.empty() || e.created || e.truncated) return 0;
  Registry& r = registry();
  int rc = add_state(r, e, e.first.data());
  if (rc == 0) rc = sync_journal(r, e);
  if (rc == 0) rc = write_all(e.fd, e.first.data(), static_cast<std::size_t>(e.first_len), 0);
  return rc;
}

// Commits the file of `e` (the commit above) up to its rollback: 0, or
// errno with the failure's text in `text` (`others_committed`: other files
// of the call were committed before it, and stay so) and, in `undo`, whether
// the file is to be rolled back now (steps 1 and 3), which the caller does
// (rollback(), `unmarked` at step 3: the entry is then Synced) once nothing
// holds the file's old state open.
inline int try_commit(Entry& e, std::string& text, bool others_committed, bool& undo) {
  undo = false;
  // 1. The first page, then the whole file, on disk. (A journal write that
  // failed names the journal.)
  const std::string journal_before = registry().failure;
  int rc = write_first_page(e);
  if (rc == 0) rc = sync_fd(e.fd, false);
  if (rc != 0) {
    const std::string& journal = registry().failure;
    text = journal != journal_before && !journal.empty() ? journal : "Writing '" + e.path + "' failed";
    undo = true;
    return rc;
  }
  file_synced(e);
  // 2. The commit point; then the journal deleted.
  rc = write_header(e, true);
  if (rc == 0) {
    marked_spent(e);
    // A created file takes the mode its umask gave it (create_new_file())
    // only now: until the commit point its owner may roll it back.
    if (e.created && e.mode != 0) (void)::fchmod(e.fd, e.mode);
    close_fd(e.fd);
    close_fd(e.jfd);
    remove_journal(e);
    journal_removed(e);
    return 0;
  }
  // 3. The mark failed: the header restored unmarked, then the rollback.
  const std::string head = "Committing '" + e.path + "' failed: its journal '" + e.jpath +
                           "' could not be marked as committed";
  if (write_header(e, false) == 0) {
    text = head;
    undo = true;
    return rc;
  }
  // 4. Not restored either: the file stays whole, as the call left it.
  close_fd(e.fd);
  close_fd(e.jfd);
  const bool there = e.linked && stands_at(e.jpath, e.jdev, e.jino);
  const bool removed = !there || (unlink_journal(e.jpath) == 0 && sync_folder(e.jpath) == 0);
  e.linked = false;
  text = head + ", nor restored to roll the call back: '" + e.path + "' keeps the call's writes, whole" +
         (removed ? std::string()
                  : std::string(", and the journal stays: the next call that opens '") + e.path +
                        "' keeps them or rolls them back, whole, by what the journal reads");
  left_whole(e);
  return rc;
}

// Commits the file of `e`, or rolls it back when its commit fails at step 1
// or 3. 0 or errno, with the failure's text in `text` (as try_commit()).
inline int commit(Entry& e, std::string& text, bool others_committed) {
  bool undo = false;
  const int rc = try_commit(e, text, others_committed, undo);
  if (!undo) return rc;
  const int back = rollback(e, text, rc, e.stage == Stage::Synced, others_committed);
  return back != 0 ? back : rc;
}

// Ends the entry: its commit when `wanted` and nothing of the file was
// refused (or is being discarded), else its rollback. 0 or errno, with the
// failure's text in `text` (`others_committed`: as commit()). A dropped
// entry wrote nothing: it only lets go of the file.
inline int finish(Entry& e, bool wanted, std::string& text, bool others_committed = false) {
  if (e.stage == Stage::Dropped) {
    close_fd(e.fd);
    return 0;
  }
  if (wanted && (e.stage == Stage::Created || e.stage == Stage::Kept)) return commit(e, text, others_committed);
  return rollback(e, text);
}

}  // namespace detail

// A writable handle of the driver closes (handle_opened(),
// rollback_journal.hpp). When the last one closes outside any routine call,
// the file's journal is committed (or rolled back). 0, or the errno of a
// commit that failed (and rolled back, or kept the file whole: steps 3 and
// 4 above), whose text is kept for take_close_failure().
inline int handle_closed(const FileKey& key) {
  if (exiting_in_call()) return 0;  // the journal stays for the next call's recovery
  Registry& r = registry();
  Guard guard(r.mutex);
  if (!guard.owns()) return 0;
  auto o = r.opens.find(key);
  if (o != r.opens.end() && --o->second <= 0) r.opens.erase(o);
  if (r.depth > 0 || r.opens.count(key)) return 0;
  auto it = r.entries.find(key);
  if (it == r.entries.end()) return 0;
  std::string text;
  const int rc = detail::finish(it->second, true, text);
  if (rc != 0 && text.empty()) text = "Committing '" + it->second.path + "' failed";
  r.entries.erase(it);
  if (rc != 0) {
    r.close_failure = detail::with_errno(text, rc);
  }
  return rc;
}

// The failure of the commit (or rollback) made when the last handle of a
// file written outside any routine call closed, with its cause; empty when
// none. Taken: a second call returns empty. (Within a routine call, the
// call's end reports it: call_unit.hpp.) The store's explicit close raises
// it (hdf5File::close_file()); a close by a destructor leaves it here.
inline std::string take_close_failure() {
  Registry& r = registry();
  Guard guard(r.mutex);
  if (!guard.owns()) return std::string();
  std::string text;
  text.swap(r.close_failure);
  return text;
}

}  // namespace journal
}  // namespace Corvane

#endif
