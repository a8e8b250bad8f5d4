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
//    call's first write to the file (synced, with its folder).
//  - Syncs are grouped: the file driver holds back the writes that land on
//    old bytes (up to a bounded amount) while their pages are appended to the
//    journal, then syncs the journal once and lets them all through
//    (make_durable()). A page reaches the file only after its copy is synced.
//  - Commit: when the call ended cleanly and its files are closed (or flushed,
//    when held), the file is synced and the journal deleted.
//  - Rollback: when a write of the call was refused, or the call failed, the
//    old pages are written back, the file is cut to its old size and synced,
//    and the journal deleted. A file the call created is deleted instead.
//  - A journal left by a process that is gone (the writer lock is free) is
//    rolled back before any open of the file reads it (recover_journal()).
//
// Format (integers little-endian, as the machine writes them):
//   header, 40 bytes: "CVJRNL01", old size (u64; all ones for a file the call
//   created), page size (u32), flags (u32, 0), salt (u64), checksum (u64) of
//   the 32 bytes before it;
//   then records: page index (u64), length (u32), zero (u32), checksum (u64)
//   of salt, index, length and the bytes, then the page's old bytes.
// Records are read up to the first torn or mismatching one: a record is
// synced before its page is overwritten, so a record that does not check was
// never followed by a write. A header that does not check is never applied.
//
// One registry, keyed by device and inode, holds the journal of each file
// written in the current call, so a file opened and closed several times in
// one call keeps one journal. The routine wrapper of the R call frame
// (call_unit.hpp) commits or rolls back at the call's end; a file written
// outside any routine call (the test modules, the benchmarks) is committed or
// rolled back when its last handle closes. Nothing here calls R.
#ifndef CORVANE_STORAGE_ROLLBACK_JOURNAL_HPP
#define CORVANE_STORAGE_ROLLBACK_JOURNAL_HPP

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "../common/error.hpp"
#include "../common/test_seam.hpp"
#include "file_writer_lock.hpp"

namespace Corvane {
namespace journal {

constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kNewFile = ~static_cast<std::uint64_t>(0);
constexpr std::size_t kHeader = 40;
constexpr std::size_t kRecordHead = 24;
constexpr char kMagic[8] = {'C', 'V', 'J', 'R', 'N', 'L', '0', '1'};

typedef ::Corvane::detail::FileKey FileKey;

inline std::string journal_path(const std::string& path) { return path + "-journal"; }

// A 64-bit checksum over a salt and some bytes, eight at a time.
inline std::uint64_t checksum(std::uint64_t h, const void* data, std::size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  const std::uint64_t k = 0x9E3779B97F4A7C15ULL;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * k;
    h ^= h >> 29;
  }
  for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ULL;
  h ^= h >> 32;
  return h * k;
}

// ---------------------------------------------------------------------------
// The test seam: every write, truncation and sync the journal and the file
// driver make counts; the test build can fail the Nth with ENOSPC or EIO
// (fault_write_kind 1 or 2) or end the process before it (kind 3).
// ---------------------------------------------------------------------------

// 0 to go on, else the errno to report instead of doing operation N.
inline int injected_fault() {
  double n;
  if (!test_seam::lookup("fault_write_number", n)) return 0;
#ifdef CORVANE_TEST_SEAM
  if (test_seam::read_count("fault_write_number") != static_cast<long>(n)) return 0;
  const int kind = test_seam::value("fault_write_kind", 1);
  if (kind == 3) ::_exit(86);
  return kind == 2 ? EIO : ENOSPC;
#else
  return 0;
#endif
}

// ---------------------------------------------------------------------------
// Low-level I/O that reports errno and never throws.
// ---------------------------------------------------------------------------

inline int write_all(int fd, const void* data, std::size_t n, std::uint64_t at) {
  if (const int e = injected_fault()) return e;
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 && errno != 0 ? errno : EIO;
    p += w;
    n -= static_cast<std::size_t>(w);
    at += static_cast<std::uint64_t>(w);
  }
  return 0;
}

inline bool read_all(int fd, void* data, std::size_t n, std::uint64_t at) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    at += static_cast<std::uint64_t>(r);
  }
  return true;
}

inline int sync_fd(int fd, bool counted) {
  if (counted) {
    if (const int e = injected_fault()) return e;
  }
  return ::fsync(fd) == 0 ? 0 : (errno != 0 ? errno : EIO);
}

// Syncs the folder of `path`, so a created journal is found after a crash.
inline int sync_folder(const std::string& path) {
  const std::string::size_type cut = path.find_last_of('/');
  const std::string dir = cut == std::string::npos ? "." : (cut == 0 ? "/" : path.substr(0, cut));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return 0;  // a folder that cannot be opened cannot be synced either
  const int rc = sync_fd(fd, true);
  ::close(fd);
  return rc == EINVAL ? 0 : rc;
}

// ---------------------------------------------------------------------------
// Applying a journal: write the old pages back, cut the file to its old size.
// ---------------------------------------------------------------------------

// Rolls the file of descriptor `fd` back from the journal of descriptor `jfd`.
// 0 when done (or when the journal holds nothing that checks), else errno.
// `deleted` tells that the file was created by the journal's call and is to
// be deleted instead.
inline int apply(int fd, int jfd, bool& deleted) {
  deleted = false;
  unsigned char head[kHeader];
  if (!read_all(jfd, head, kHeader, 0) || std::memcmp(head, kMagic, 8) != 0) return 0;
  std::uint64_t old_size, salt, sum;
  std::uint32_t page;
  std::memcpy(&old_size, head + 8, 8);
  std::memcpy(&page, head + 16, 4);
  std::memcpy(&salt, head + 24, 8);
  std::memcpy(&sum, head + 32, 8);
  if (checksum(0, head, 32) != sum || page == 0 || page > (1u << 24)) return 0;
  if (old_size == kNewFile) {
    deleted = true;
    return 0;
  }
  std::vector<unsigned char> buf(page);
  std::uint64_t at = kHeader;
  for (;;) {
    unsigned char rec[kRecordHead];
    if (!read_all(jfd, rec, kRecordHead, at)) break;
    std::uint64_t index, rsum;
    std::uint32_t len;
    std::memcpy(&index, rec, 8);
    std::memcpy(&len, rec + 8, 4);
    std::memcpy(&rsum, rec + 16, 8);
    if (len == 0 || len > page || index > old_size / page) break;
    if (!read_all(jfd, buf.data(), len, at + kRecordHead)) break;
    if (checksum(checksum(salt, rec, 16), buf.data(), len) != rsum) break;
    if (const int e = write_all(fd, buf.data(), len, index * page)) return e;
    at += kRecordHead + len;
  }
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(old_size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno != 0 ? errno : EIO;
  return sync_fd(fd, false);
}

// ---------------------------------------------------------------------------
// The journals of the current call.
// ---------------------------------------------------------------------------

struct Entry {
  std::string path;          // the file, by the path it was first written through
  int fd = -1;               // this registry's own descriptor of the file
  int jfd = -1;              // the journal; -1 until created
  std::uint64_t old_size = 0;
  std::uint64_t jsize = 0;   // bytes in the journal
  std::uint64_t salt = 0;
  bool created = false;      // the file did not exist before the call
  bool discard = false;      // writes are dropped (the file is being rolled back)
  bool unsynced = false;     // the journal holds records not synced yet
  int failed = 0;            // errno of a write of this call refused
  std::unordered_set<std::uint64_t> pages;  // pages already copied
};

struct Registry {
  std::mutex mutex;
  std::map<FileKey, Entry> entries;
  std::map<FileKey, long> opens;  // writable handles of the driver
  long depth = 0;                         // routine calls under way
  std::uint64_t journal_bytes = 0;        // bytes written to journals, ever
  std::string failure;                    // the call's journal failure, if any
};

// Never destroyed: HDF5 closes the files still open when the process exits,
// after static objects are gone.
inline Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Bytes this process has written to journals (for the benchmarks).
inline std::uint64_t journal_bytes_written() {
  std::lock_guard<std::mutex> guard(registry().mutex);
  return registry().journal_bytes;
}

// The text of a journal that could not be created or written in this call,
// empty when none; forgotten when the next call begins.
inline std::string journal_failure() {
  std::lock_guard<std::mutex> guard(registry().mutex);
  return registry().failure;
}

namespace detail {

inline void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Creates the journal of `e` and writes and syncs its header (and the
// folder). 0 or errno; a refused creation names the journal in the failure.
inline int create_journal(Registry& r, Entry& e) {
  const std::string jpath = journal_path(e.path);
  if (const int inj = injected_fault()) {
    r.failure = "Cannot create the journal '" + jpath + "' of '" + e.path + "'";
    return inj;
  }
  e.jfd = ::open(jpath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
  if (e.jfd < 0) {
    const int err = errno != 0 ? errno : EIO;
    r.failure = "Cannot create the journal '" + jpath + "' of '" + e.path + "'";
    return err;
  }
  e.salt = checksum(static_cast<std::uint64_t>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&e),
                    &e.old_size, sizeof(e.old_size));
  unsigned char head[kHeader] = {0};
  std::memcpy(head, kMagic, 8);
  const std::uint64_t size = e.created ? kNewFile : e.old_size;
  const std::uint32_t page = static_cast<std::uint32_t>(kPage);
  std::memcpy(head + 8, &size, 8);
  std::memcpy(head + 16, &page, 4);
  std::memcpy(head + 24, &e.salt, 8);
  const std::uint64_t sum = checksum(0, head, 32);
  std::memcpy(head + 32, &sum, 8);
  int rc = write_all(e.jfd, head, kHeader, 0);
  if (rc == 0) rc = sync_fd(e.jfd, true);
  if (rc == 0) rc = sync_folder(jpath);
  if (rc != 0) {
    r.failure = "Writing the journal '" + jpath + "' of '" + e.path + "' failed";
    return rc;
  }
  e.jsize = kHeader;
  r.journal_bytes += kHeader;
  return 0;
}

// The entry of the file `key`, opened for the current call at its first
// write: its old size is read now, before anything of the call reached it.
inline Entry* entry_for(Registry& r, const FileKey& key, const std::string& path, bool created, int& err) {
  auto it = r.entries.find(key);
  if (it != r.entries.end()) {
    if (it->second.jfd >= 0) return &it->second;
    err = it->second.failed != 0 ? it->second.failed : EIO;
    return nullptr;
  }
  Entry e;
  e.path = path;
  e.created = created;
  e.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  struct stat st;
  if (e.fd < 0 || ::fstat(e.fd, &st) != 0 || st.st_dev != key.first || st.st_ino != key.second) {
    err = errno != 0 ? errno : EIO;
    close_fd(e.fd);
    r.failure = "Cannot journal '" + path + "'";
    return nullptr;
  }
  e.old_size = static_cast<std::uint64_t>(st.st_size);
  if ((err = create_journal(r, e)) != 0) {
    // No journal: nothing of the file may be overwritten in this call. The
    // entry stays, so that what was added behind the file's end is cut off.
    if (e.jfd >= 0) {
      close_fd(e.jfd);
      (void)::unlink(journal_path(path).c_str());
    }
    e.failed = err;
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
    r.failure = "Writing the journal '" + journal_path(e.path) + "' of '" + e.path + "' failed";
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
  return 0;
}

// Syncs the journal of `e` when it holds records not synced yet. 0 or errno.
inline int sync_journal(Registry& r, Entry& e) {
  if (!e.unsynced || e.jfd < 0) return 0;
  double ignored;
  (void)test_seam::lookup("journal_syncs", ignored);  // the tests count the syncs
  const int rc = sync_fd(e.jfd, true);
  if (rc != 0) {
    r.failure = "Writing the journal '" + journal_path(e.path) + "' of '" + e.path + "' failed";
    return rc;
  }
  e.unsynced = false;
  return 0;
}

// Ends the entry: commit (sync the file, delete the journal) or rollback.
// 0 or errno; on a failed rollback the journal stays for a later recovery.
inline int finish(Entry& e, bool commit, std::string& text) {
  const std::string jpath = journal_path(e.path);
  int rc = 0;
  if (commit && e.failed == 0) {
    rc = sync_fd(e.fd, false);
    if (rc != 0) text = "Writing '" + e.path + "' failed";
  }
  if (!commit || e.failed != 0 || rc != 0) {
    bool deleted = e.created;
    if (e.jfd >= 0) {
      rc = apply(e.fd, e.jfd, deleted);
    } else if (!e.created && ::ftruncate(e.fd, static_cast<off_t>(e.old_size)) != 0) {
      rc = errno != 0 ? errno : EIO;  // no journal: nothing was overwritten
    }
    if (rc == 0 && deleted) {
      if (::unlink(e.path.c_str()) != 0 && errno != ENOENT) rc = errno;
    }
    if (rc != 0) text = "Rolling back '" + e.path + "' failed; its journal '" + jpath + "' is kept";
  }
  close_fd(e.fd);
  close_fd(e.jfd);
  if (rc == 0) (void)::unlink(jpath.c_str());
  return rc;
}

}  // namespace detail

// What the file driver does before one of its operations touches [from, to)
// of a file: 0 to go on, -1 to drop the operation silently (the file is being
// rolled back), else the errno that refuses it. `created`: the driver created
// the file in this call. A `to` of 0 journals nothing (an extension).
// With `defer`, the caller may hold the write back: *defer tells that it must,
// until make_durable() (the write lands on old bytes whose copies are not
// synced yet). Without it, the journal is synced here when the operation
// lands on old bytes.
inline int before_write(const FileKey& key, const std::string& path, bool created,
                        std::uint64_t from, std::uint64_t to, bool* defer = nullptr) {
  if (defer != nullptr) *defer = false;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  auto it = r.entries.find(key);
  if (it != r.entries.end() && it->second.discard) return -1;
  int err = 0;
  Entry* e = detail::entry_for(r, key, path, created, err);
  if (e == nullptr) return err;
  if (to > from) {
    int rc = detail::copy_pages(r, *e, from, to);
    const bool on_old = from < e->old_size && e->unsynced;
    if (rc == 0 && on_old && defer == nullptr) rc = detail::sync_journal(r, *e);
    if (rc != 0) {
      e->failed = rc;
      return rc;
    }
    if (defer != nullptr) *defer = on_old;
  }
  const int injected = injected_fault();
  if (injected != 0) e->failed = injected;  // the file rolls back whatever the caller reports
  return injected;
}

// Syncs the journal of the file `key` before the writes held back for it go
// to the file: 0 to let them through, -1 to drop them (the file is being
// rolled back), else the errno that refuses them.
inline int make_durable(const FileKey& key) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  auto it = r.entries.find(key);
  if (it == r.entries.end()) return 0;
  Entry& e = it->second;
  if (e.discard) return -1;
  if (e.failed != 0) return e.failed;
  const int rc = detail::sync_journal(r, e);
  if (rc != 0) e.failed = rc;
  return rc;
}

// Notes that a write to the file was refused: the call rolls it back.
inline void note_refused(const FileKey& key, int err) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  auto it = r.entries.find(key);
  if (it != r.entries.end() && it->second.failed == 0) it->second.failed = err;
}

// A writable handle of the driver opens or closes. When the last one closes
// outside any routine call, the file's journal is committed (or rolled back).
inline void handle_opened(const FileKey& key) {
  std::lock_guard<std::mutex> guard(registry().mutex);
  ++registry().opens[key];
}
inline void handle_closed(const FileKey& key) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  auto o = r.opens.find(key);
  if (o != r.opens.end() && --o->second <= 0) r.opens.erase(o);
  if (r.depth > 0 || r.opens.count(key)) return;
  auto it = r.entries.find(key);
  if (it == r.entries.end()) return;
  std::string text;
  (void)detail::finish(it->second, true, text);
  r.entries.erase(it);
}

// Journals the whole of an existing file before it is truncated to nothing
// (a file created over an old one). 0 or errno.
inline int before_truncating_open(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const FileKey key(st.st_dev, st.st_ino);
  return before_write(key, path, false, 0, static_cast<std::uint64_t>(st.st_size));
}

// ---------------------------------------------------------------------------
// Routine calls (used by call_unit.hpp).
// ---------------------------------------------------------------------------

inline void begin_call() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  if (r.depth++ == 0) r.failure.clear();
}

// The files written in the current call.
inline std::vector<FileKey> written_files() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  std::vector<FileKey> keys;
  for (const auto& kv : r.entries) keys.push_back(kv.first);
  return keys;
}

// Drops every later write to the files written in this call (a held file is
// closed before its rollback: what HDF5 still holds of it goes nowhere).
inline void discard_writes() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  for (auto& kv : r.entries) kv.second.discard = true;
}

// Whether any file of the call had a write refused.
inline bool any_refused() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  for (const auto& kv : r.entries) {
    if (kv.second.failed != 0) return true;
  }
  return false;
}

// Commits (`commit`) or rolls back every file written in the call. Returns
// the text of the first failure (with its errno in `err`), empty when none.
inline std::string finish_files(bool commit, int& err) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  std::string first;
  err = 0;
  for (auto& kv : r.entries) {
    std::string text;
    const int rc = detail::finish(kv.second, commit, text);
    if (rc != 0 && first.empty()) {
      first = text;
      err = rc;
    }
  }
  r.entries.clear();
  return first;
}

inline void end_call() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  if (r.depth > 0) --r.depth;
}

inline bool outermost_call() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  return r.depth == 1;
}

// ---------------------------------------------------------------------------
// A journal left behind.
// ---------------------------------------------------------------------------

// Rolls back and deletes the journal of `path` left by a process that is
// gone, before the file is opened. A journal whose writer still runs (the
// writer lock is taken) is left to it; a journal of this process's current
// call is its own. Raises the storage error when the file cannot be rolled
// back (it would read as torn).
inline void recover_journal(const std::string& path) {
  const std::string jpath = journal_path(path);
  struct stat jst, st;
  if (::stat(jpath.c_str(), &jst) != 0 || !S_ISREG(jst.st_mode)) return;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const FileKey key(st.st_dev, st.st_ino);
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    if (r.entries.count(key)) return;
  }
  FileWriterLock claim;
  try {
    claim.acquire(path);
  } catch (StorageError&) {
    return;  // its writer is alive
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  const int jfd = ::open(jpath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  int rc = (fd < 0 || jfd < 0) ? (errno != 0 ? errno : EIO) : 0;
  bool deleted = false;
  if (rc == 0) rc = apply(fd, jfd, deleted);
  if (fd >= 0) ::close(fd);
  if (jfd >= 0) ::close(jfd);
  if (rc == 0 && deleted) {
    // The file was being created by the call that left the journal.
    (void)::unlink(path.c_str());
  }
  if (rc != 0) {
    raise_storage_error("'" + path + "' has the journal of an unfinished write ('" + jpath +
                        "'), which cannot be rolled back: " + std::strerror(rc));
  }
  (void)::unlink(jpath.c_str());
}

}  // namespace journal
}  // namespace Corvane

#endif
