// The end of a file's part in a call: its commit or rollback
// (rollback_journal.hpp describes the journal), at the routine call's end
// (journal_calls.hpp) or, outside any routine call, when the file's last
// writable handle closes. Nothing here calls R.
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
  int rc = write_all(e.jfd, head, kHeader, 0);
  if (rc == 0) rc = sync_fd(e.jfd, true);
  return rc;
}

// Rolls the file of `e` back from its journal (or, without one, cuts it to
// its old size; a file the call created is deleted). 0 or errno.
inline int roll_back(Entry& e) {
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

// Ends the entry: commit (sync the file, mark the journal spent, delete it)
// or rollback. 0 or errno, with the failure's text in `text`.
//
// What a commit keeps, whatever fails and wherever a second fault follows a
// first one: a journal that reads spent on disk means that the file is whole
// on disk, as the call left it (a spent journal is never applied, only
// removed). So:
//  1. The first page's new state is journaled and synced before the page is
//     written, then the file is synced. A failure here rolls the call back:
//     the journal was never marked.
//  2. Only then is the header marked spent and synced: the commit point.
//  3. A mark whose write or sync failed leaves the header's state on disk
//     unknown (the mark may have reached it, or may reach it later). The
//     file is still whole (step 1), so nothing is lost yet. Before any byte
//     of the file is rolled back, the header is written back unmarked and
//     synced; only once that succeeded is the file rolled back. A rollback
//     that does not finish then leaves a journal that reads unmarked, which
//     the next call that opens the file applies.
//  4. When that rewrite fails too, the header's state is still unknown, and
//     a rollback could leave a journal that reads spent beside a half rolled
//     back file. So the file is not rolled back: it stays whole, as the call
//     left it, and the journal is deleted (the call's writes are then kept,
//     and the call fails saying so). A journal that cannot be deleted either
//     stays; whatever it reads, it fits the whole file: spent, it is removed
//     and the writes kept; unmarked, it is applied and the file rolled back
//     whole.
// A rollback that fails keeps the journal (unmarked) for a later recovery.
inline int finish(Entry& e, bool commit, std::string& text) {
  if (e.dropped) {
    close_fd(e.fd);
    return 0;
  }
  int rc = 0;
  const bool committing = commit && e.failed == 0;
  if (committing && !e.first.empty() && !e.created && !e.truncated) {
    // The first page: its new state journaled and synced before it is written.
    Registry& r = registry();
    rc = add_states(r, e, std::vector<std::uint64_t>(1, page_state(e.first.data())));
    if (rc == 0) rc = sync_journal(r, e);
    if (rc == 0) rc = write_all(e.fd, e.first.data(), static_cast<std::size_t>(e.first_len), 0);
    if (rc != 0) text = "Writing '" + e.path + "' failed";
  }
  if (committing && rc == 0) {
    rc = sync_fd(e.fd, false);
    if (rc != 0) text = "Writing '" + e.path + "' failed";
  }
  if (committing && rc == 0 && e.jfd >= 0) {
    rc = write_header(e, true);
    if (rc != 0) {
      const std::string head = "Committing '" + e.path + "' failed: its journal '" + e.jpath +
                                "' could not be marked as committed";
      if (write_header(e, false) != 0) {
        // Step 4: the file stays whole, as the call left it.
        close_fd(e.fd);
        close_fd(e.jfd);
        const bool there = e.linked && stands_at(e.jpath, e.jdev, e.jino);
        const bool removed = !there || (unlink_journal(e.jpath) == 0 && sync_folder(e.jpath) == 0);
        e.linked = false;
        text = head + ", nor restored to roll the call back: '" + e.path + "' keeps the call's writes, whole" +
               (removed ? std::string()
                        : std::string(", and the journal stays: the next call that opens '") + e.path +
                              "' keeps them or rolls them back, whole, by what the journal reads");
        return rc;
      }
      text = head + ", and the call was rolled back";
    }
  }
  if (!committing || rc != 0) {
    const int back = roll_back(e);
    if (back != 0) {
      text = "Rolling back '" + e.path + "' failed; its journal '" + e.jpath +
             "' is kept, and the next call that opens the file rolls it back";
      rc = back;
    }
    close_fd(e.fd);
    close_fd(e.jfd);
    if (back == 0) remove_journal(e);
    return rc;
  }
  close_fd(e.fd);
  close_fd(e.jfd);
  remove_journal(e);
  return 0;
}

}  // namespace detail

// A writable handle of the driver closes (handle_opened(),
// rollback_journal.hpp). When the last one closes outside any routine call,
// the file's journal is committed (or rolled back). 0, or the errno of a
// commit that failed (and rolled back, or kept the file whole:
// detail::finish()), whose text is kept for take_close_failure().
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
    r.close_failure = ::Corvane::detail::is_system_cause(rc) ? text + ": " + std::strerror(rc) : text;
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
