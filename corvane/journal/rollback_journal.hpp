// The rollback journal: every routine call that writes a file is all or
// nothing, whatever stops it (a refused write, an error, a killed process).
//
// HDF5 updates a file in place: a group's index, a heap or an object header
// written in part leaves a file that no longer opens. So before any byte that
// existed when the call began is overwritten, its page (4 KiB) is copied into
// a journal beside the file, "<file>-journal", and the journal is synced; a
// page is copied once per call. Bytes beyond the file's old end need no copy:
// a rollback cuts the file back to its old size.
//
//  - The journal is created, with the file's old size in its header, at the
//    call's first write to the file (synced, with its folder); that of a
//    file the call creates, before the file is named (journal_creation.hpp).
//  - Syncs are grouped: the file driver defers the writes that land on
//    old bytes (up to a bounded amount) while their pages are appended to the
//    journal, then syncs the journal once and lets them all through
//    (make_durable()). A page reaches the file only after its copy is synced.
//  - At the call's end the file is committed (the call ended cleanly and its
//    files are closed, or flushed when held) or rolled back from its journal
//    (a write of the call was refused, or the call failed): how, in order,
//    and what a failure at each step leaves: journal_commit.hpp.
//  - A journal left by a process that is gone (the writer lock is free) is
//    rolled back before any open of the file reads it (journal_recovery.hpp).
//  The journal's format, and how it names its file: journal_file.hpp.
// One registry, keyed by device and inode, holds the journal of each file
// written in the current call (its entry: journal_entry.hpp), so a file
// opened and closed several times in one call keeps one journal. The
// routine wrapper of the R call frame (call_unit.hpp) commits or rolls back
// at the call's end; a file written outside any routine call (a program
// using the store directly) is committed or rolled back when its last handle
// closes, and a commit that fails there is raised by the store's close
// (journal_commit.hpp). Nothing here calls R.
//
// When the process exits in the middle of a routine call (R's quit signal
// runs exit() from its handler), the interrupted call may hold the
// registry's lock or be inside HDF5: an exit handler that runs before HDF5's
// own (on_process_exit(), registered by the file driver) ends the process
// there, leaving the file and its journal for the next call's recovery; and
// from then on nothing here waits for a lock, and inside a call every write
// is dropped.
#ifndef CORVANE_JOURNAL_ROLLBACK_JOURNAL_HPP
#define CORVANE_JOURNAL_ROLLBACK_JOURNAL_HPP

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "../common/error.hpp"
#include "../common/fork.hpp"
#include "../common/test_seam.hpp"
#include "file_writer_lock.hpp"
#include "journal_creator_lock.hpp"
#include "journal_entry.hpp"
#include "journal_file.hpp"
#include "journal_name.hpp"

namespace Corvane {
namespace journal {

// ---------------------------------------------------------------------------
// The process's exit (see above).
// ---------------------------------------------------------------------------

// The routine calls under way (registry() below).
inline long calls_under_way();

// The exit handler, with the exit status. A process that exits in the middle
// of a routine call (R's quit signal, exit() from a handler) may have been
// stopped inside HDF5 itself: HDF5's closes at exit would then work on a
// file whose state is half updated (and crash). So such a process ends here,
// with its status, after flushing its output: the file and its journal stay
// as they are for the next call's recovery. Otherwise HDF5 closes its files
// as usual, the driver and the journal only never waiting for a lock.
inline void on_process_exit(int status, void*) {
  mark_exiting();
  if (calls_under_way() > 0) {
    (void)std::fflush(nullptr);
    (void)::syscall(SYS_exit_group, status);
  }
}
// Where the exit status cannot be had (no on_exit()): HDF5 closes its files,
// with every write of a call under way dropped.
inline void on_process_exit_plain() { mark_exiting(); }

// A lock on a mutex that, once the process is exiting, is only tried: the
// interrupted call may hold it.
class Guard {
 public:
  explicit Guard(std::mutex& m) : m_(m) {
    if (exiting()) {
      owns_ = m_.try_lock();
    } else {
      m_.lock();
      owns_ = true;
    }
  }
  ~Guard() {
    if (owns_) m_.unlock();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  bool owns() const { return owns_; }

 private:
  std::mutex& m_;
  bool owns_ = false;
};

// ---------------------------------------------------------------------------
// The journals of the current call.
// ---------------------------------------------------------------------------

struct Registry {
  std::mutex mutex;
  std::map<FileKey, Entry> entries;
  std::map<FileKey, long> opens;  // writable handles of the driver
  std::atomic<long> depth{0};             // routine calls under way
  std::uint64_t journal_bytes = 0;        // bytes written to journals, ever
  std::string failure;                    // the call's journal failure, if any
  std::uint64_t serial = 0;               // routine calls begun, ever
  std::set<FileKey> opened_for_writing;   // files the current call opened to write
  std::set<FileKey> closing_held;         // held files being closed (ClosingHeldFile)
  std::string close_failure;              // a failed commit outside any call (take_close_failure())
  unsigned long generation = fork_watch::generation();  // the process it belongs to (fork.hpp)
};

// Never destroyed: HDF5 closes the files still open when the process exits,
// after static objects are gone. In a process forked from this one's owner,
// what it inherited (the parent's open handles, a journal under way) is
// forgotten at its first use, its descriptors closed untouched.
inline Registry& registry() {
  static Registry* r = new Registry();
  if (fork_watch::inherited(r->generation)) {
    for (auto& kv : r->entries) {
      if (kv.second.fd >= 0) ::close(kv.second.fd);
      if (kv.second.jfd >= 0) ::close(kv.second.jfd);
    }
    r->entries.clear();
    r->opens.clear();
    r->depth = 0;
    r->failure.clear();
    r->opened_for_writing.clear();
    r->closing_held.clear();
    r->close_failure.clear();
  }
  return *r;
}

// Whether the process is exiting in the middle of a routine call: every
// write is then dropped (see above).
inline bool exiting_in_call() { return exiting() && registry().depth.load() > 0; }

inline long calls_under_way() { return registry().depth.load(); }

// Bytes this process has written to journals (for the benchmarks).
inline std::uint64_t journal_bytes_written() {
  Guard guard(registry().mutex);
  return guard.owns() ? registry().journal_bytes : 0;
}

// The text of a journal that could not be created or written in this call,
// empty when none; forgotten when the next call begins.
inline std::string journal_failure() {
  Guard guard(registry().mutex);
  return guard.owns() ? registry().failure : std::string();
}

// Sets that text back to `text` (the call's end reports the failures of its
// commit, rollback and reopenings in its own text: call_unit.hpp).
inline void restore_journal_failure(const std::string& text) {
  Guard guard(registry().mutex);
  if (guard.owns()) registry().failure = text;
}

namespace detail {

inline void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Whether `path` names the object of device `dev` and inode `ino` (no link
// followed).
inline bool stands_at(const std::string& path, std::uint64_t dev, std::uint64_t ino) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == dev &&
         static_cast<std::uint64_t>(st.st_ino) == ino;
}

// Unlinks a journal; 0 or errno. (The test build can refuse it, as a
// folder that may not be written, or only added to, would.)
inline int unlink_journal(const std::string& jpath) {
  const int refused = test_seam::value("journal_unlink_errno", 0);
  if (refused != 0) return refused;
  return ::unlink(jpath.c_str()) == 0 || errno == ENOENT ? 0 : (errno != 0 ? errno : EIO);
}

// Deletes the journal of `e`, when it is still the one this entry made. A
// journal that cannot be deleted stays: it is spent (marked before) or was
// never used.
inline void remove_journal(Entry& e) {
  if (e.linked && stands_at(e.jpath, e.jdev, e.jino)) (void)unlink_journal(e.jpath);
  e.linked = false;
}

// Removes the spent journal `found` of the file from `jpath` (the caller
// holds the file exclusively: no call of another process has a journal
// there). 0 or errno.
inline int remove_spent(const std::string& jpath, const Finding& found) {
  if (!stands_at(jpath, found.jdev, found.jino)) return 0;
  return unlink_journal(jpath);
}

// Whether `found` is the journal of a creation that left no file: a call
// that created the file died before the file got its name (its journal is
// named first, create_new_file()), or its rollback before the journal was
// deleted; or a creation under way, between the naming of its journal and
// that of its file. Only remove_dead_creation() tells the two apart.
inline bool stale_creation(const Finding& found) {
  return found.kind == Found::Foreign && found.cause.kind == Cause::Kind::FileGone && found.parsed.sound &&
         found.parsed.created() && !found.parsed.spent();
}

// Removes the journal `found` of a creation that left no file (stale_creation())
// from `jpath` when no process holds it: 0 when it is gone, kLiveCreation
// when a creation under way holds it (it stays), else errno. Its lock, not
// the caller's, proves it dead: a creator names its journal before its file
// and holds it until its call has ended.
inline int remove_dead_creation(const std::string& jpath, const Finding& found) {
  int fd = -1;
  const int judged = judge_creation(jpath, found, fd);
  if (judged == ENOENT) return 0;
  if (judged != 0) return judged;
  // Under the shared lock no other judge removes it, and no name stands in
  // for it while it stands (names are only ever added exclusively).
  const int rc = remove_spent(jpath, found);
  close_fd(fd);
  return rc;
}

// The journal's header and, for a file that existed, its first page as it
// was (its old state is then known).
inline int first_bytes(Entry& e, std::vector<unsigned char>& out) {
  out.assign(kHeader, 0);
  encode_header(out.data(), e.created ? kNewFile : e.old_size, e.truncated ? kTruncated : 0, e.salt, e.id);
  if (e.created || e.old_size == 0) {
    e.states.insert(zero_page_state());
    return 0;
  }
  if (e.truncated) e.states.insert(zero_page_state());
  const std::uint64_t len = std::min<std::uint64_t>(kPage, e.old_size);
  out.resize(kHeader + kRecordHead + len, 0);
  unsigned char* rec = out.data() + kHeader;
  if (!read_all(e.fd, rec + kRecordHead, len, 0)) return errno != 0 ? errno : EIO;
  const std::uint64_t index = 0;
  const std::uint32_t len32 = static_cast<std::uint32_t>(len), kind = kPageRecord;
  std::memcpy(rec, &index, 8);
  std::memcpy(rec + 8, &len32, 4);
  std::memcpy(rec + 12, &kind, 4);
  const std::uint64_t sum = checksum(checksum(e.salt, rec, 16), rec + kRecordHead, len);
  std::memcpy(rec + 16, &sum, 8);
  std::vector<unsigned char> page(kPage, 0);
  std::memcpy(page.data(), rec + kRecordHead, len);
  e.states.insert(page_state(page.data()));
  e.pages.insert(0);
  return 0;
}

// Notes the identity of the journal of `e` (its descriptor is open).
inline void note_identity(Entry& e) {
  struct stat jst;
  if (::fstat(e.jfd, &jst) == 0) {
    e.jdev = static_cast<std::uint64_t>(jst.st_dev);
    e.jino = static_cast<std::uint64_t>(jst.st_ino);
  }
}

// Creates the journal of `e`: made without a name, its first bytes written
// and synced, then linked under its name (or, where the file system cannot
// make a file without a name, created exclusively under it), and the folder
// synced (unless `sync_folder_now` is false: the caller syncs it). 0 or
// errno; a refused creation names the journal in the failure.
inline int create_journal(Registry& r, Entry& e, bool sync_folder_now = true) {
  const std::string cannot = "Cannot create the journal '" + e.jpath + "' of '" + e.path + "'";
  if (const int inj = injected_fault()) {
    r.failure = cannot;
    return inj;
  }
  e.salt = checksum(static_cast<std::uint64_t>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&e),
                    &e.old_size, sizeof(e.old_size));
  std::vector<unsigned char> first;
  if (const int err = first_bytes(e, first)) {
    r.failure = cannot;
    return err;
  }
  // Something at the name: refused, and left as it is; the spent journal of
  // a committed call of this file is removed first.
  const auto occupied = [&]() {
    r.failure = occupied_text(e.path, e.jpath, examine(e.jpath, e.file));
    return kRefused;
  };
  const Finding there = examine(e.jpath, e.file);
  if (e.created && stale_creation(there)) {
    // A creation under way: the caller waits for it (no failure of this call).
    const int err = remove_dead_creation(e.jpath, there);
    if (err == kLiveCreation) return EEXIST;
    if (err != 0) {
      r.failure = occupied_text(e.path, e.jpath, there, err);
      return kRefused;
    }
  } else if (there.kind == Found::Spent) {
    if (const int err = remove_spent(e.jpath, there)) {
      r.failure = occupied_text(e.path, e.jpath, there, err);
      return kRefused;
    }
  } else if (there.kind != Found::Nothing) {
    return occupied();
  }
  // A creation's journal that no lock can hold: refused before the file has
  // a name (a creation cut short could not be told from one under way).
  const auto unlockable = [&](int err) {
    r.failure = cannot + ": no lock can be taken on it here (" + std::strerror(err) +
                "), without which a creation cut short could not be told from one under way";
    return kRefused;
  };
  // Created exclusively under its name, no link followed; its identity noted.
  const auto create_named = [&]() {
    e.jfd = ::open(e.jpath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (e.jfd < 0) {
      const int err = errno != 0 ? errno : EIO;
      if (err == EEXIST || err == ELOOP) return occupied();
      r.failure = cannot;
      return err;
    }
    e.linked = true;
    note_identity(e);
    if (e.created) {
      if (const int err = lock_as_creator(e.jfd)) {
        remove_journal(e);
        close_fd(e.jfd);
        return unlockable(err);
      }
    }
    return 0;
  };
  bool unnamed = false;
#ifdef O_TMPFILE
  e.jfd = ::open(folder_of(e.jpath).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  unnamed = e.jfd >= 0;
#endif
  if (unnamed) {
    if (e.created) {
      if (const int err = lock_as_creator(e.jfd)) {
        close_fd(e.jfd);
        return unlockable(err);
      }
    }
    note_identity(e);
  } else if (const int err = create_named()) {
    return err;
  }
  int rc = write_synced(e.jfd, first.data(), first.size());
  if (rc == 0 && unnamed) {
    const std::string self = "/proc/self/fd/" + std::to_string(e.jfd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, e.jpath.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      e.linked = true;
    } else if (errno == EEXIST) {
      close_fd(e.jfd);
      return occupied();
    } else {
      // No way to name it (no /proc): created exclusively under its name.
      close_fd(e.jfd);
      if (const int err = create_named()) return err;
      rc = write_synced(e.jfd, first.data(), first.size());
    }
  }
  if (rc == 0 && sync_folder_now) rc = sync_folder(e.jpath);
  if (rc != 0) {
    r.failure = "Writing the journal '" + e.jpath + "' of '" + e.path + "' failed";
    return rc;
  }
  e.jsize = first.size();
  r.journal_bytes += first.size();
  journal_created(e);
  return 0;
}

// Records in the header of `e` that the call truncates the file (a file
// created over it), synced before the truncation.
inline int mark_truncated(Registry& r, Entry& e) {
  if (e.truncated || e.jfd < 0) return 0;
  e.truncated = true;
  e.states.insert(zero_page_state());
  e.first.clear();  // the page kept so far was the old file's
  e.first_len = 0;
  unsigned char head[kHeader];
  encode_header(head, e.created ? kNewFile : e.old_size, kTruncated, e.salt, e.id);
  const int rc = write_synced(e.jfd, head, kHeader);
  if (rc != 0) r.failure = "Writing the journal '" + e.jpath + "' of '" + e.path + "' failed";
  return rc;
}

// The entry of the file `key`, opened for the current call at its first
// write: its old size is read now, before anything of the call reached it.
// `file_fd`, when not -1, is the caller's own descriptor of the file.
inline Entry* entry_for(Registry& r, const FileKey& key, const std::string& path, bool created, bool truncating,
                        int file_fd, int& err) {
  auto it = r.entries.find(key);
  if (it != r.entries.end()) {
    if (it->second.jfd >= 0) {
      if (truncating && (err = mark_truncated(r, it->second)) != 0) {
        refuse(it->second, err);
        return nullptr;
      }
      return &it->second;
    }
    err = it->second.err != 0 ? it->second.err : EIO;
    return nullptr;
  }
  Entry e;
  e.path = path;
  e.file = resolved_path(path);
  e.jpath = e.file + "-journal";
  e.created = created;
  e.truncated = truncating;
  e.fd = file_fd >= 0 ? ::fcntl(file_fd, F_DUPFD_CLOEXEC, 0) : ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  struct stat st;
  if (e.fd < 0 || ::fstat(e.fd, &st) != 0 || st.st_dev != key.first || st.st_ino != key.second) {
    err = errno != 0 ? errno : EIO;
    close_fd(e.fd);
    r.failure = "Cannot journal '" + path + "'";
    return nullptr;
  }
  e.id = identity_of(e.fd, st);
  e.old_size = static_cast<std::uint64_t>(st.st_size);
  struct stat named;
  if (st.st_nlink > 1) {
    r.failure = hard_links_text(path, static_cast<unsigned long long>(st.st_nlink));
    err = kRefused;
  } else if (::stat(e.file.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    // The journal is found by the file's name: a file open under a name that
    // now leads elsewhere (moved, replaced, a link turned to another file)
    // would get the journal of another file.
    r.failure = "Cannot create the journal of '" + path + "': '" + path +
                "' no longer leads to the file this process has open (it was moved, replaced or relinked "
                "since it was opened); release it and open it again";
    err = kRefused;
  } else {
    err = create_journal(r, e);
  }
  if (err != 0) {
    // No journal: nothing of the file may be overwritten in this call. The
    // entry stays, so that what was added behind the file's end is cut off.
    close_fd(e.jfd);
    remove_journal(e);
    refuse(e, err);
    r.entries.emplace(key, std::move(e));
    return nullptr;
  }
  return &r.entries.emplace(key, std::move(e)).first->second;
}

// Copies the pages of [from, to) that existed before the call and were not
// copied yet into the journal (not synced: see make_durable()). Runs of
// pages are read from the file in one read each.
inline int copy_pages(Registry& r, Entry& e, std::uint64_t from, std::uint64_t to) {
  if (e.created) return 0;
  if (to > e.old_size) to = e.old_size;
  if (from >= to) return 0;
  std::vector<unsigned char> out, run;
  std::vector<std::uint64_t> added;
  const std::uint64_t last = (to - 1) / kPage;
  out.reserve(static_cast<std::size_t>(last - from / kPage + 1) * (kRecordHead + kPage));
  for (std::uint64_t p = from / kPage; p <= last;) {
    if (e.pages.count(p)) {
      ++p;
      continue;
    }
    std::uint64_t q = p + 1;
    while (q <= last && !e.pages.count(q)) ++q;
    const std::uint64_t begin = p * kPage;
    const std::uint64_t end = std::min<std::uint64_t>(q * kPage, e.old_size);
    run.resize(static_cast<std::size_t>(end - begin));
    if (!read_all(e.fd, run.data(), run.size(), begin)) return errno != 0 ? errno : EIO;
    for (; p < q; ++p) {
      const std::uint64_t len = std::min<std::uint64_t>(kPage, e.old_size - p * kPage);
      const std::size_t at = out.size();
      out.resize(at + kRecordHead + len, 0);
      unsigned char* rec = out.data() + at;
      std::memcpy(rec + kRecordHead, run.data() + (p * kPage - begin), len);
      const std::uint32_t len32 = static_cast<std::uint32_t>(len);
      std::memcpy(rec, &p, 8);
      std::memcpy(rec + 8, &len32, 4);
      const std::uint64_t sum = checksum(checksum(e.salt, rec, 16), rec + kRecordHead, len);
      std::memcpy(rec + 16, &sum, 8);
      added.push_back(p);
    }
  }
  if (out.empty()) return 0;
  const int rc = write_all(e.jfd, out.data(), out.size(), e.jsize);
  if (rc != 0) {
    r.failure = "Writing the journal '" + e.jpath + "' of '" + e.path + "' failed";
    return rc;
  }
#ifdef SYNC_FILE_RANGE_WRITE
  // Starts writing the records out now, so that the sync that lets their
  // pages be overwritten finds little left to wait for.
  (void)::sync_file_range(e.jfd, static_cast<off_t>(e.jsize), static_cast<off_t>(out.size()),
                          SYNC_FILE_RANGE_WRITE);
#endif
  e.jsize += out.size();
  r.journal_bytes += out.size();
  e.unsynced = true;
  e.pages.insert(added.begin(), added.end());
  pages_kept(e);
  return 0;
}

// Appends a record of the state `page` (kPage bytes) of page 0, the
// checksums of its sectors, when the journal does not know it yet.
inline int add_state(Registry& r, Entry& e, const unsigned char* page) {
  if (!e.states.insert(page_state(page)).second) return 0;
  std::vector<unsigned char> out(kRecordHead + 8 * kSectors, 0);
  unsigned char* rec = out.data();
  const std::uint64_t index = 0;
  const std::uint32_t len = static_cast<std::uint32_t>(8 * kSectors), kind = kSectorsRecord;
  std::uint64_t sectors[kSectors];
  sector_states(page, sectors);
  std::memcpy(rec, &index, 8);
  std::memcpy(rec + 8, &len, 4);
  std::memcpy(rec + 12, &kind, 4);
  std::memcpy(rec + kRecordHead, sectors, sizeof(sectors));
  const std::uint64_t sum = checksum(checksum(e.salt, rec, 16), rec + kRecordHead, len);
  std::memcpy(rec + 16, &sum, 8);
  const int rc = write_all(e.jfd, out.data(), out.size(), e.jsize);
  if (rc != 0) {
    r.failure = "Writing the journal '" + e.jpath + "' of '" + e.path + "' failed";
    return rc;
  }
  e.jsize += out.size();
  r.journal_bytes += out.size();
  e.unsynced = true;
  pages_kept(e);
  return 0;
}

// Syncs the journal of `e` when it holds records not synced yet. 0 or errno.
inline int sync_journal(Registry& r, Entry& e) {
  if (!e.unsynced || e.jfd < 0) return 0;
  double ignored;
  (void)test_seam::lookup("journal_syncs", ignored);  // the tests count the syncs
  const int rc = sync_fd(e.jfd, true);
  if (rc != 0) {
    r.failure = "Writing the journal '" + e.jpath + "' of '" + e.path + "' failed";
    return rc;
  }
  e.unsynced = false;
  return 0;
}

inline int before_write_impl(const FileKey& key, const std::string& path, bool created, bool truncating,
                             std::uint64_t from, std::uint64_t to, bool* defer, int file_fd) {
  if (defer != nullptr) *defer = false;
  if (exiting_in_call()) return -1;
  Registry& r = registry();
  Guard guard(r.mutex);
  if (!guard.owns()) return -1;
  auto it = r.entries.find(key);
  if (it != r.entries.end() && writes_dropped(it->second)) return -1;
  if (it == r.entries.end() && file_fd >= 0) {
    // A file deleted meanwhile: no name to find a journal by, nothing to
    // protect; the writes go to the unlinked file.
    struct stat st;
    if (::fstat(file_fd, &st) == 0 && st.st_nlink == 0) return 0;
  }
  int err = 0;
  const std::string failure_before = r.failure;
  Entry* e = entry_for(r, key, path, created, truncating, file_fd, err);
  if (e == nullptr) {
    auto at = r.entries.find(key);
    if (r.closing_held.count(key) && at != r.entries.end() && at->second.jfd < 0 && drop(at->second)) {
      // A held file being closed whose journal cannot be made: what HDF5
      // still writes at the close is dropped, and the file stays as the last
      // committed call left it.
      r.failure = failure_before;
      return -1;
    }
    return err;
  }
  if (to > from) {
    int rc = copy_pages(r, *e, from, to);
    const bool on_old = from < e->old_size && e->unsynced;
    if (rc == 0 && on_old && defer == nullptr) rc = sync_journal(r, *e);
    if (rc != 0) {
      refuse(*e, rc);
      return rc;
    }
    if (defer != nullptr) *defer = on_old;
  }
  const int injected = injected_fault();
  if (injected != 0) refuse(*e, injected);  // the file rolls back whatever the caller reports
  return injected;
}

}  // namespace detail

// What the file driver does before one of its operations touches [from, to)
// of a file: 0 to go on, -1 to drop the operation silently (the file is being
// rolled back, or the process is exiting inside a call), else the errno that
// refuses it. `created`: the driver created the file in this call. A `to` of
// 0 journals nothing (an extension). With `defer`, the caller may hold the
// write back: *defer tells that it must, until make_durable() (the write
// lands on old bytes whose copies are not synced yet). Without it, the
// journal is synced here when the operation lands on old bytes. `file_fd`:
// the caller's own descriptor of the file, when it has one (a file deleted
// meanwhile is then written without a journal).
inline int before_write(const FileKey& key, const std::string& path, bool created, std::uint64_t from,
                        std::uint64_t to, bool* defer = nullptr, int file_fd = -1) {
  return detail::before_write_impl(key, path, created, false, from, to, defer, file_fd);
}

namespace detail {

// Runs `step(r, e)` under the registry's lock on the entry of the file `key`
// that a write is about to reach, and returns what it returns; but -1 (drop
// the write) when the process is exiting inside a call or the file is being
// rolled back, the errno of the refused write when the file's writes are
// refused, and `no_entry` when the file has no entry.
template <class Step>
inline int on_writing_entry(const FileKey& key, int no_entry, Step&& step) {
  if (exiting_in_call()) return -1;
  Registry& r = registry();
  Guard guard(r.mutex);
  if (!guard.owns()) return -1;
  auto it = r.entries.find(key);
  if (it == r.entries.end()) return no_entry;
  Entry& e = it->second;
  if (writes_dropped(e)) return -1;
  if (refused(e)) return e.err;
  return step(r, e);
}

}  // namespace detail

// Syncs the journal of the file `key` before the writes deferred for it go
// to the file: 0 to let them through, -1 to drop them (the file is being
// rolled back), else the errno that refuses them.
inline int make_durable(const FileKey& key) {
  return detail::on_writing_entry(key, 0, [](Registry& r, Entry& e) {
    const int rc = detail::sync_journal(r, e);
    if (rc != 0) detail::refuse(e, rc);
    return rc;
  });
}

// Notes that a write to the file was refused: the call rolls it back.
inline void note_refused(const FileKey& key, int err) {
  Registry& r = registry();
  Guard guard(r.mutex);
  if (!guard.owns()) return;
  auto it = r.entries.find(key);
  if (it != r.entries.end() && !detail::refused(it->second)) detail::refuse(it->second, err);
}

// A writable handle of the driver opens (and closes: handle_closed(),
// journal_commit.hpp).
inline void handle_opened(const FileKey& key) {
  Guard guard(registry().mutex);
  if (guard.owns()) ++registry().opens[key];
}
// Journals the whole of an existing file before it is truncated to nothing
// (a file created over an old one). 0 or errno.
inline int before_truncating_open(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const FileKey key(st.st_dev, st.st_ino);
  return detail::before_write_impl(key, path, false, true, 0, static_cast<std::uint64_t>(st.st_size), nullptr, -1);
}

}  // namespace journal
}  // namespace Corvane

#endif
