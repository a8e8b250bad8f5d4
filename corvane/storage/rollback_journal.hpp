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
// The journal is the library's own, and names its file:
//  - Its name is formed from the file's resolved path (the real path of the
//    file, or of its folder plus its name for a file being created), so a
//    symbolic link or a relative path reaches the same journal.
//  - It is made without a name (O_TMPFILE), its header written and synced,
//    and then linked under its name, which fails when anything stands there
//    (a link at the name is never followed); where the file system cannot
//    make a file without a name, it is created with O_CREAT | O_EXCL |
//    O_NOFOLLOW. So a journal found under its name always has its header.
//  - Its header records the file's device, inode and birth time (where the
//    file system gives one), and the journal always holds the file's first
//    page (the superblock) as it was. What a call writes in that page is kept
//    in memory (and read from there) until the commit, which records the
//    page's new state (a checksum) in the journal, syncs it, and only then
//    writes the page: the page on disk is always its old copy or a state the
//    journal holds. Inode numbers are reused, so a deleted and recreated
//    file, a backup copied over the file or a file changed by another tool
//    after a kill show a first page the journal does not know.
//  - Anything else at the journal's name (a file that is not a journal, any
//    link, a file with several links, a named pipe, a socket, a folder, the
//    journal of another file, a journal that does not fit the file) is never
//    opened for writing, applied or deleted: a call that must write the file
//    is refused before its first write (check_writable(), and again at the
//    first write); a reading call goes on and leaves it alone.
//  - A file with several hard links is not written: its journal would be
//    found under one of its names only.
//
// Format (integers little-endian, as the machine writes them):
//   header, 72 bytes: "CVJRNL02", old size (u64; all ones for a file the call
//   created), page size (u32), flags (u32; 1: the call truncated the file),
//   salt (u64), the file's device (u64), inode (u64), birth time (i64
//   seconds, u32 nanoseconds, 0 when unknown), zero (u32), checksum (u64) of
//   the 64 bytes before it;
//   then records: page index (u64), length (u32), kind (u32), checksum (u64)
//   of salt, index, length, kind and the payload, then the payload: for kind
//   0 the page's old bytes, for kind 1 (index 0, length 8) the checksum of
//   the first page's content after a write (zero-padded past the file's end).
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
//
// When the process exits in the middle of a routine call (R's quit signal
// runs exit() from its handler), the interrupted call may hold the
// registry's lock or be inside HDF5: an exit handler that runs before HDF5's
// own (on_process_exit(), registered by the file driver) ends the process
// there, leaving the file and its journal for the next call's recovery; and
// from then on nothing here waits for a lock, and inside a call every write
// is dropped.
#ifndef CORVANE_STORAGE_ROLLBACK_JOURNAL_HPP
#define CORVANE_STORAGE_ROLLBACK_JOURNAL_HPP

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
constexpr std::size_t kHeader = 72;
constexpr std::size_t kRecordHead = 24;
constexpr char kMagic[8] = {'C', 'V', 'J', 'R', 'N', 'L', '0', '2'};
constexpr std::uint32_t kTruncated = 1;  // header flag: the call truncated the file
constexpr std::uint32_t kPageRecord = 0;
constexpr std::uint32_t kStateRecord = 1;

typedef ::Corvane::detail::FileKey FileKey;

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

// The checksum of a state of the file's first page (kPage bytes).
inline std::uint64_t page_state(const unsigned char* page) { return checksum(0x7061676530ULL, page, kPage); }

inline std::uint64_t zero_page_state() {
  static const std::uint64_t zero = [] {
    std::vector<unsigned char> page(kPage, 0);
    return page_state(page.data());
  }();
  return zero;
}

// ---------------------------------------------------------------------------
// Paths.
// ---------------------------------------------------------------------------

// The real path of `path`: of the file itself, or, for a file that does not
// exist (yet), of its folder followed by its name. The path unchanged when
// neither resolves.
inline std::string resolved_path(const std::string& path) {
  if (path.empty()) return path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  const std::string::size_type cut = path.find_last_of('/');
  const std::string dir = cut == std::string::npos ? "." : (cut == 0 ? "/" : path.substr(0, cut));
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return path;
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return (out == "/" ? out : out + "/") + name;
  }
  return path;
}

// The journal's name of the file at `path` (resolved).
inline std::string journal_path(const std::string& path) { return resolved_path(path) + "-journal"; }

// ---------------------------------------------------------------------------
// The process's exit (see above).
// ---------------------------------------------------------------------------

inline std::atomic<bool>& exiting_flag() {
  static std::atomic<bool>* flag = new std::atomic<bool>(false);  // outlives static destruction
  return *flag;
}

// Run by an exit handler registered after HDF5's own (so it runs first).
inline void mark_exiting() { exiting_flag().store(true); }
inline bool exiting() { return exiting_flag().load(); }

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
    ::_exit(status);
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
// The test seam: every write, truncation and sync the journal and the file
// driver make counts; the test build can fail the Nth with ENOSPC or EIO
// (fault_write_kind 1 or 2), end the process before it (kind 3), or pause
// there for ever after printing "paused" on the standard error (kind 4; a
// signal ends the process).
// ---------------------------------------------------------------------------

// 0 to go on, else the errno to report instead of doing operation N.
inline int injected_fault() {
  double n;
  if (!test_seam::lookup("fault_write_number", n)) return 0;
#ifdef CORVANE_TEST_SEAM
  if (exiting()) return 0;
  if (test_seam::read_count("fault_write_number") != static_cast<long>(n)) return 0;
  const int kind = test_seam::value("fault_write_kind", 1);
  if (kind == 3) ::_exit(86);
  if (kind == 4) {
    static const char text[] = "paused\n";
    (void)!::write(2, text, sizeof(text) - 1);
    for (;;) ::pause();
  }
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

// Reads up to `n` bytes at `at`, zero-filling what lies past the file's end.
inline bool read_padded(int fd, unsigned char* data, std::size_t n, std::uint64_t at) {
  std::memset(data, 0, n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, data + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

inline int sync_fd(int fd, bool counted) {
  if (counted) {
    if (const int e = injected_fault()) return e;
  }
  return ::fsync(fd) == 0 ? 0 : (errno != 0 ? errno : EIO);
}

inline std::string folder_of(const std::string& path) {
  const std::string::size_type cut = path.find_last_of('/');
  return cut == std::string::npos ? "." : (cut == 0 ? "/" : path.substr(0, cut));
}

// Syncs the folder of `path`, so a created journal is found after a crash.
inline int sync_folder(const std::string& path) {
  const int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return 0;  // a folder that cannot be opened cannot be synced either
  const int rc = sync_fd(fd, true);
  ::close(fd);
  return rc == EINVAL ? 0 : rc;
}

// ---------------------------------------------------------------------------
// The identity of a file.
// ---------------------------------------------------------------------------

struct Identity {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t birth_sec = 0;
  std::uint32_t birth_nsec = 0;
};

// The identity of the open file `fd` (whose stat is `st`).
inline Identity identity_of(int fd, const struct stat& st) {
  Identity id;
  id.dev = static_cast<std::uint64_t>(st.st_dev);
  id.ino = static_cast<std::uint64_t>(st.st_ino);
#if defined(STATX_BTIME) && defined(AT_EMPTY_PATH)
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
    id.birth_sec = static_cast<std::int64_t>(sx.stx_btime.tv_sec);
    id.birth_nsec = sx.stx_btime.tv_nsec;
  }
#else
  (void)fd;
#endif
  return id;
}

// Whether a journal made for `recorded` belongs to the file `now`: the same
// device and inode, and the same birth time where both are known.
inline bool same_file(const Identity& recorded, const Identity& now) {
  if (recorded.dev != now.dev || recorded.ino != now.ino) return false;
  const bool both = (recorded.birth_sec != 0 || recorded.birth_nsec != 0) && (now.birth_sec != 0 || now.birth_nsec != 0);
  return !both || (recorded.birth_sec == now.birth_sec && recorded.birth_nsec == now.birth_nsec);
}

// The checksum of the first page of the open file `fd` as it is now, or
// false when it cannot be read.
inline bool current_page_state(int fd, std::uint64_t& state) {
  std::vector<unsigned char> page(kPage);
  if (!read_padded(fd, page.data(), kPage, 0)) return false;
  state = page_state(page.data());
  return true;
}

// ---------------------------------------------------------------------------
// Reading a journal.
// ---------------------------------------------------------------------------

struct Parsed {
  bool ours = false;    // the magic is the library's
  bool sound = false;   // and the header checks
  std::uint64_t old_size = 0, salt = 0;
  std::uint32_t page = 0, flags = 0;
  Identity id;
  struct Page {
    std::uint64_t index, at;  // page index; where its bytes are in the journal
    std::uint32_t len;
  };
  std::vector<Page> pages;                     // the old pages, in order
  std::unordered_set<std::uint64_t> states;    // the known states of page 0
  bool fits = true;                            // every page lies within the old size
  bool created() const { return old_size == kNewFile; }
};

inline void encode_header(unsigned char* head, std::uint64_t old_size, std::uint32_t flags, std::uint64_t salt,
                          const Identity& id) {
  std::memset(head, 0, kHeader);
  std::memcpy(head, kMagic, 8);
  const std::uint32_t page = static_cast<std::uint32_t>(kPage);
  std::memcpy(head + 8, &old_size, 8);
  std::memcpy(head + 16, &page, 4);
  std::memcpy(head + 20, &flags, 4);
  std::memcpy(head + 24, &salt, 8);
  std::memcpy(head + 32, &id.dev, 8);
  std::memcpy(head + 40, &id.ino, 8);
  std::memcpy(head + 48, &id.birth_sec, 8);
  std::memcpy(head + 56, &id.birth_nsec, 4);
  const std::uint64_t sum = checksum(0, head, 64);
  std::memcpy(head + 64, &sum, 8);
}

// Reads the journal of descriptor `jfd`: its header and the records up to
// the first torn one (their bytes are read again when applied).
inline Parsed parse(int jfd) {
  Parsed p;
  unsigned char head[kHeader];
  if (!read_all(jfd, head, kHeader, 0) || std::memcmp(head, kMagic, 8) != 0) return p;
  p.ours = true;
  std::uint64_t sum;
  std::memcpy(&p.old_size, head + 8, 8);
  std::memcpy(&p.page, head + 16, 4);
  std::memcpy(&p.flags, head + 20, 4);
  std::memcpy(&p.salt, head + 24, 8);
  std::memcpy(&p.id.dev, head + 32, 8);
  std::memcpy(&p.id.ino, head + 40, 8);
  std::memcpy(&p.id.birth_sec, head + 48, 8);
  std::memcpy(&p.id.birth_nsec, head + 56, 4);
  std::memcpy(&sum, head + 64, 8);
  if (checksum(0, head, 64) != sum || p.page != kPage) return p;
  p.sound = true;
  if (p.created() || (p.flags & kTruncated) != 0 || p.old_size == 0) p.states.insert(zero_page_state());
  std::vector<unsigned char> buf(kPage);
  std::uint64_t at = kHeader;
  for (;;) {
    unsigned char rec[kRecordHead];
    if (!read_all(jfd, rec, kRecordHead, at)) break;
    std::uint64_t index, rsum;
    std::uint32_t len, kind;
    std::memcpy(&index, rec, 8);
    std::memcpy(&len, rec + 8, 4);
    std::memcpy(&kind, rec + 12, 4);
    std::memcpy(&rsum, rec + 16, 8);
    if (len == 0 || len > kPage || (kind != kPageRecord && kind != kStateRecord)) break;
    if (kind == kStateRecord && (len != 8 || index != 0)) break;
    std::fill(buf.begin(), buf.end(), 0);
    if (!read_all(jfd, buf.data(), len, at + kRecordHead)) break;
    if (checksum(checksum(p.salt, rec, 16), buf.data(), len) != rsum) break;
    if (kind == kStateRecord) {
      std::uint64_t state;
      std::memcpy(&state, buf.data(), 8);
      p.states.insert(state);
    } else {
      if (p.created() || index >= p.old_size / kPage + 1 || index * kPage + len > p.old_size) p.fits = false;
      if (index == 0) p.states.insert(page_state(buf.data()));
      p.pages.push_back(Parsed::Page{index, at + kRecordHead, len});
    }
    at += kRecordHead + len;
  }
  return p;
}

// ---------------------------------------------------------------------------
// Applying a journal: write the old pages back, cut the file to its old size.
// ---------------------------------------------------------------------------

// Rolls the file of descriptor `fd` back from the journal `jfd` read as `p`.
// 0 when done, else errno. `deleted` tells that the file was created by the
// journal's call and is to be deleted instead.
inline int apply(int fd, int jfd, const Parsed& p, bool& deleted) {
  deleted = false;
  if (!p.sound) return 0;
  if (p.created()) {
    deleted = true;
    return 0;
  }
  std::vector<unsigned char> buf(kPage);
  for (const Parsed::Page& pg : p.pages) {
    if (!read_all(jfd, buf.data(), pg.len, pg.at)) return errno != 0 ? errno : EIO;
    if (const int e = write_all(fd, buf.data(), pg.len, pg.index * kPage)) return e;
  }
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(p.old_size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno != 0 ? errno : EIO;
  return sync_fd(fd, false);
}

// ---------------------------------------------------------------------------
// What stands at a journal's name.
// ---------------------------------------------------------------------------

enum class Found { Nothing, Foreign, Misfit, Fits };

struct Finding {
  Found kind = Found::Nothing;
  std::string what;       // what stands there (Foreign), or why it does not fit (Misfit)
  std::uint64_t jdev = 0, jino = 0;  // the journal's own identity
  Parsed parsed;
};

// Examines what stands at `jpath`, the journal's name of the file `file`
// (resolved). Opens nothing for writing and follows no link.
inline Finding examine(const std::string& jpath, const std::string& file) {
  Finding out;
  struct stat jst;
  if (::lstat(jpath.c_str(), &jst) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    out.kind = Found::Foreign;
    out.what = std::string("something that cannot be examined (") + std::strerror(errno) + ")";
    return out;
  }
  out.kind = Found::Foreign;
  if (S_ISLNK(jst.st_mode)) {
    out.what = "a symbolic link";
  } else if (S_ISDIR(jst.st_mode)) {
    out.what = "a folder";
  } else if (S_ISFIFO(jst.st_mode)) {
    out.what = "a named pipe";
  } else if (S_ISSOCK(jst.st_mode)) {
    out.what = "a socket";
  } else if (!S_ISREG(jst.st_mode)) {
    out.what = "a device";
  } else if (jst.st_nlink > 1) {
    out.what = "a file with " + std::to_string(static_cast<unsigned long long>(jst.st_nlink)) + " hard links";
  }
  if (!out.what.empty()) return out;
  const int jfd = ::open(jpath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat now;
  if (jfd < 0 || ::fstat(jfd, &now) != 0 || now.st_dev != jst.st_dev || now.st_ino != jst.st_ino ||
      !S_ISREG(now.st_mode) || now.st_nlink != 1) {
    if (jfd >= 0) ::close(jfd);
    out.what = "a file that cannot be read as a journal";
    return out;
  }
  out.jdev = static_cast<std::uint64_t>(now.st_dev);
  out.jino = static_cast<std::uint64_t>(now.st_ino);
  out.parsed = parse(jfd);
  ::close(jfd);
  const Parsed& p = out.parsed;
  if (!p.ours) {
    out.what = "a file that is not a journal of this library";
    return out;
  }
  if (!p.sound) {
    out.what = "a journal whose header does not check";
    return out;
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    out.what = "the journal of a file that is no longer there";
    return out;
  }
  const Identity id = identity_of(fd, st);
  std::uint64_t state = 0;
  const bool read = current_page_state(fd, state);
  ::close(fd);
  if (!same_file(p.id, id)) {
    out.what = "the journal of another file";
    return out;
  }
  out.kind = Found::Misfit;
  if (!p.created() && (p.flags & kTruncated) == 0 && static_cast<std::uint64_t>(st.st_size) < p.old_size) {
    out.what = "the file is shorter than it was when the journal was made";
  } else if (!p.fits) {
    out.what = "its records lie beyond the file's old end";
  } else if (!read) {
    out.what = "the file's first page cannot be read";
  } else if (!p.states.count(state)) {
    out.what = "the file was changed after the journal was left";
  } else {
    out.kind = Found::Fits;
  }
  return out;
}

// The refusal of a write of `path` while `f` stands at its journal's name.
inline std::string occupied_text(const std::string& path, const std::string& jpath, const Finding& f) {
  std::string what;
  if (f.kind == Found::Misfit) {
    what = "a journal that does not fit '" + path + "' stands at its name (" + f.what + ")";
  } else if (f.kind == Found::Fits) {
    what = "the journal of an unfinished write of '" + path + "' stands at its name and was not rolled back";
  } else {
    what = f.what + " stands at its name";
  }
  return "Cannot create the journal '" + jpath + "' of '" + path + "': " + what +
         "; the library never writes, applies or deletes it, and does not write '" + path +
         "' while it is there: move it away or delete it";
}

// The refusal of a write of a file with `links` hard links.
inline std::string hard_links_text(const std::string& path, unsigned long long links) {
  return "'" + path + "' has " + std::to_string(links) +
         " hard links; the library writes only a file with one link, so that its journal is always found: "
         "copy it to a file of its own and use that";
}

// ---------------------------------------------------------------------------
// The journals of the current call.
// ---------------------------------------------------------------------------

struct Entry {
  std::string path;          // the file, by the path it was first written through
  std::string file;          // its resolved path
  std::string jpath;         // its journal's name
  int fd = -1;               // this registry's own descriptor of the file
  int jfd = -1;              // the journal; -1 until created
  bool linked = false;       // the journal stands at jpath (made by this entry)
  std::uint64_t jdev = 0, jino = 0;  // the journal's identity
  std::uint64_t old_size = 0;
  std::uint64_t jsize = 0;   // bytes in the journal
  std::uint64_t salt = 0;
  Identity id;
  bool created = false;      // the file did not exist before the call
  bool truncated = false;    // the call truncated the file (created over it)
  bool discard = false;      // writes are dropped (the file is being rolled back)
  bool unsynced = false;     // the journal holds records not synced yet
  int failed = 0;            // errno of a write of this call refused
  std::unordered_set<std::uint64_t> pages;   // pages already copied
  std::unordered_set<std::uint64_t> states;  // states of page 0 the journal knows
  std::vector<unsigned char> first;  // the first page as the call wrote it; empty when untouched
  std::uint64_t first_len = 0;       // its bytes that lie within the file
};

struct Registry {
  std::mutex mutex;
  std::map<FileKey, Entry> entries;
  std::map<FileKey, long> opens;  // writable handles of the driver
  std::atomic<long> depth{0};             // routine calls under way
  std::uint64_t journal_bytes = 0;        // bytes written to journals, ever
  std::string failure;                    // the call's journal failure, if any
};

// Never destroyed: HDF5 closes the files still open when the process exits,
// after static objects are gone.
inline Registry& registry() {
  static Registry* r = new Registry();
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

// Deletes the journal of `e`, when it is still the one this entry made.
inline void remove_journal(Entry& e) {
  if (e.linked && stands_at(e.jpath, e.jdev, e.jino)) (void)::unlink(e.jpath.c_str());
  e.linked = false;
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

// Creates the journal of `e`: made without a name, its first bytes written
// and synced, then linked under its name (or, where the file system cannot
// make a file without a name, created exclusively under it), and the folder
// synced. 0 or errno; a refused creation names the journal in the failure.
inline int create_journal(Registry& r, Entry& e) {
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
  // Something at the name: refused, and left as it is.
  const auto occupied = [&]() {
    r.failure = occupied_text(e.path, e.jpath, examine(e.jpath, e.file));
    return EPERM;
  };
  if (examine(e.jpath, e.file).kind != Found::Nothing) return occupied();
  bool unnamed = false;
#ifdef O_TMPFILE
  e.jfd = ::open(folder_of(e.jpath).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  unnamed = e.jfd >= 0;
#endif
  if (!unnamed) {
    e.jfd = ::open(e.jpath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (e.jfd < 0) {
      const int err = errno != 0 ? errno : EIO;
      if (err == EEXIST || err == ELOOP) return occupied();
      r.failure = cannot;
      return err;
    }
    e.linked = true;
  }
  struct stat jst;
  if (::fstat(e.jfd, &jst) == 0) {
    e.jdev = static_cast<std::uint64_t>(jst.st_dev);
    e.jino = static_cast<std::uint64_t>(jst.st_ino);
  }
  int rc = write_all(e.jfd, first.data(), first.size(), 0);
  if (rc == 0) rc = sync_fd(e.jfd, true);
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
      e.jfd = ::open(e.jpath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
      if (e.jfd < 0) {
        const int err = errno != 0 ? errno : EIO;
        if (err == EEXIST || err == ELOOP) return occupied();
        r.failure = cannot;
        return err;
      }
      e.linked = true;
      if (::fstat(e.jfd, &jst) == 0) {
        e.jdev = static_cast<std::uint64_t>(jst.st_dev);
        e.jino = static_cast<std::uint64_t>(jst.st_ino);
      }
      rc = write_all(e.jfd, first.data(), first.size(), 0);
      if (rc == 0) rc = sync_fd(e.jfd, true);
    }
  }
  if (rc == 0) rc = sync_folder(e.jpath);
  if (rc != 0) {
    r.failure = "Writing the journal '" + e.jpath + "' of '" + e.path + "' failed";
    return rc;
  }
  e.jsize = first.size();
  r.journal_bytes += first.size();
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
  int rc = write_all(e.jfd, head, kHeader, 0);
  if (rc == 0) rc = sync_fd(e.jfd, true);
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
        it->second.failed = err;
        return nullptr;
      }
      return &it->second;
    }
    err = it->second.failed != 0 ? it->second.failed : EIO;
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
  if (st.st_nlink > 1) {
    r.failure = hard_links_text(path, static_cast<unsigned long long>(st.st_nlink));
    err = EPERM;
  } else {
    err = create_journal(r, e);
  }
  if (err != 0) {
    // No journal: nothing of the file may be overwritten in this call. The
    // entry stays, so that what was added behind the file's end is cut off.
    close_fd(e.jfd);
    remove_journal(e);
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
  return 0;
}

// Appends a record of each state of page 0 the journal does not know yet.
inline int add_states(Registry& r, Entry& e, const std::vector<std::uint64_t>& states) {
  std::vector<unsigned char> out;
  for (std::uint64_t s : states) {
    if (!e.states.insert(s).second) continue;
    const std::size_t at = out.size();
    out.resize(at + kRecordHead + 8, 0);
    unsigned char* rec = out.data() + at;
    const std::uint64_t index = 0;
    const std::uint32_t len = 8, kind = kStateRecord;
    std::memcpy(rec, &index, 8);
    std::memcpy(rec + 8, &len, 4);
    std::memcpy(rec + 12, &kind, 4);
    std::memcpy(rec + kRecordHead, &s, 8);
    const std::uint64_t sum = checksum(checksum(e.salt, rec, 16), rec + kRecordHead, 8);
    std::memcpy(rec + 16, &sum, 8);
  }
  if (out.empty()) return 0;
  const int rc = write_all(e.jfd, out.data(), out.size(), e.jsize);
  if (rc != 0) {
    r.failure = "Writing the journal '" + e.jpath + "' of '" + e.path + "' failed";
    return rc;
  }
  e.jsize += out.size();
  r.journal_bytes += out.size();
  e.unsynced = true;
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

// Ends the entry: commit (sync the file, delete the journal) or rollback.
// 0 or errno; on a failed rollback the journal stays for a later recovery.
inline int finish(Entry& e, bool commit, std::string& text) {
  int rc = 0;
  if (commit && e.failed == 0 && !e.first.empty() && !e.created && !e.truncated) {
    // The first page: its new state journaled and synced before it is written.
    Registry& r = registry();
    rc = add_states(r, e, std::vector<std::uint64_t>(1, page_state(e.first.data())));
    if (rc == 0) rc = sync_journal(r, e);
    if (rc == 0) rc = write_all(e.fd, e.first.data(), static_cast<std::size_t>(e.first_len), 0);
    if (rc != 0) text = "Writing '" + e.path + "' failed";
  }
  if (commit && e.failed == 0 && rc == 0) {
    rc = sync_fd(e.fd, false);
    if (rc != 0) text = "Writing '" + e.path + "' failed";
  }
  if (!commit || e.failed != 0 || rc != 0) {
    bool deleted = e.created;
    if (e.jfd >= 0) {
      rc = apply(e.fd, e.jfd, parse(e.jfd), deleted);
    } else if (!e.created && ::ftruncate(e.fd, static_cast<off_t>(e.old_size)) != 0) {
      rc = errno != 0 ? errno : EIO;  // no journal: nothing was overwritten
    }
    if (rc == 0 && deleted) {
      // Only the file the call created, still under its name.
      struct stat st;
      if (::fstat(e.fd, &st) == 0 && stands_at(e.file, static_cast<std::uint64_t>(st.st_dev),
                                                static_cast<std::uint64_t>(st.st_ino))) {
        if (::unlink(e.file.c_str()) != 0 && errno != ENOENT) rc = errno;
      }
    }
    if (rc != 0) text = "Rolling back '" + e.path + "' failed; its journal '" + e.jpath + "' is kept";
  }
  close_fd(e.fd);
  close_fd(e.jfd);
  if (rc == 0) remove_journal(e);
  return rc;
}

inline int before_write_impl(const FileKey& key, const std::string& path, bool created, bool truncating,
                             std::uint64_t from, std::uint64_t to, bool* defer, int file_fd) {
  if (defer != nullptr) *defer = false;
  if (exiting_in_call()) return -1;
  Registry& r = registry();
  Guard guard(r.mutex);
  if (!guard.owns()) return -1;
  auto it = r.entries.find(key);
  if (it != r.entries.end() && it->second.discard) return -1;
  if (it == r.entries.end() && file_fd >= 0) {
    // A file deleted meanwhile: no name to find a journal by, nothing to
    // protect; the writes go to the unlinked file.
    struct stat st;
    if (::fstat(file_fd, &st) == 0 && st.st_nlink == 0) return 0;
  }
  int err = 0;
  Entry* e = entry_for(r, key, path, created, truncating, file_fd, err);
  if (e == nullptr) return err;
  if (to > from) {
    int rc = copy_pages(r, *e, from, to);
    const bool on_old = from < e->old_size && e->unsynced;
    if (rc == 0 && on_old && defer == nullptr) rc = sync_journal(r, *e);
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

// Keeps the `n` bytes of `buf` written at `addr` in the file's first page
// (addr + n <= kPage) until the call's commit, which records the page's new
// state in the journal, syncs it and only then writes the page: the page on
// disk is always its old copy or a state the journal holds. (A file the call
// created or emptied gets each state, synced, and the page at once.) 0 when kept, 1
// when the file has no journal (a file deleted meanwhile: the caller writes
// it), -1 to drop the write, else the errno that refuses it.
inline int keep_first_page(const FileKey& key, std::uint64_t addr, std::uint64_t n, const void* buf) {
  if (exiting_in_call()) return -1;
  Registry& r = registry();
  Guard guard(r.mutex);
  if (!guard.owns()) return -1;
  auto it = r.entries.find(key);
  if (it == r.entries.end()) return 1;
  Entry& e = it->second;
  if (e.discard) return -1;
  if (e.failed != 0) return e.failed;
  if (e.jfd < 0 || addr + n > kPage) return EIO;
  if (e.first.empty()) {
    struct stat st;
    e.first.assign(kPage, 0);
    if (::fstat(e.fd, &st) != 0 || !read_padded(e.fd, e.first.data(), kPage, 0)) {
      e.first.clear();
      e.failed = errno != 0 ? errno : EIO;
      return e.failed;
    }
    e.first_len = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kPage);
  }
  std::memcpy(e.first.data() + addr, buf, static_cast<std::size_t>(n));
  e.first_len = std::max<std::uint64_t>(e.first_len, addr + n);
  if (e.created || e.truncated) {
    // A file the call made (or emptied) has no first page to keep until the
    // commit, and opening it again in the call checks its format on disk:
    // the page goes now, after its state.
    int rc = detail::add_states(r, e, std::vector<std::uint64_t>(1, page_state(e.first.data())));
    if (rc == 0) rc = detail::sync_journal(r, e);
    if (rc == 0) rc = write_all(e.fd, e.first.data(), static_cast<std::size_t>(e.first_len), 0);
    if (rc != 0) e.failed = rc;
    return rc;
  }
  return 0;
}

// Lays what the call keeps of the file's first page over `size` bytes read
// at `addr` into `buf`.
inline void read_first_page(const FileKey& key, std::uint64_t addr, std::uint64_t size, void* buf) {
  Registry& r = registry();
  Guard guard(r.mutex);
  if (!guard.owns()) return;
  auto it = r.entries.find(key);
  if (it == r.entries.end() || it->second.first.empty()) return;
  const Entry& e = it->second;
  const std::uint64_t end = std::min<std::uint64_t>(addr + size, e.first_len);
  if (addr < end) std::memcpy(buf, e.first.data() + addr, static_cast<std::size_t>(end - addr));
}

// Syncs the journal of the file `key` before the writes held back for it go
// to the file: 0 to let them through, -1 to drop them (the file is being
// rolled back), else the errno that refuses them.
inline int make_durable(const FileKey& key) {
  if (exiting_in_call()) return -1;
  Registry& r = registry();
  Guard guard(r.mutex);
  if (!guard.owns()) return -1;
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
  Guard guard(r.mutex);
  if (!guard.owns()) return;
  auto it = r.entries.find(key);
  if (it != r.entries.end() && it->second.failed == 0) it->second.failed = err;
}

// A writable handle of the driver opens or closes. When the last one closes
// outside any routine call, the file's journal is committed (or rolled back).
inline void handle_opened(const FileKey& key) {
  Guard guard(registry().mutex);
  if (guard.owns()) ++registry().opens[key];
}
inline void handle_closed(const FileKey& key) {
  if (exiting_in_call()) return;  // the journal stays for the next call's recovery
  Registry& r = registry();
  Guard guard(r.mutex);
  if (!guard.owns()) return;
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
  return detail::before_write_impl(key, path, false, true, 0, static_cast<std::uint64_t>(st.st_size), nullptr, -1);
}

// ---------------------------------------------------------------------------
// Routine calls (used by call_unit.hpp).
// ---------------------------------------------------------------------------

inline void begin_call() {
  Registry& r = registry();
  Guard guard(r.mutex);
  if (r.depth++ == 0) r.failure.clear();
}

// The files written in the current call.
inline std::vector<FileKey> written_files() {
  Registry& r = registry();
  Guard guard(r.mutex);
  std::vector<FileKey> keys;
  if (!guard.owns()) return keys;
  for (const auto& kv : r.entries) keys.push_back(kv.first);
  return keys;
}

// Drops every later write to the files written in this call (a held file is
// closed before its rollback: what HDF5 still holds of it goes nowhere).
inline void discard_writes() {
  Registry& r = registry();
  Guard guard(r.mutex);
  if (!guard.owns()) return;
  for (auto& kv : r.entries) kv.second.discard = true;
}

// Whether any file of the call had a write refused.
inline bool any_refused() {
  Registry& r = registry();
  Guard guard(r.mutex);
  if (!guard.owns()) return true;
  for (const auto& kv : r.entries) {
    if (kv.second.failed != 0) return true;
  }
  return false;
}

// Commits (`commit`) or rolls back every file written in the call. Returns
// the text of the first failure (with its errno in `err`), empty when none.
inline std::string finish_files(bool commit, int& err) {
  Registry& r = registry();
  Guard guard(r.mutex);
  std::string first;
  err = 0;
  if (!guard.owns()) return first;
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
  Guard guard(r.mutex);
  if (r.depth > 0) --r.depth;
}

inline bool outermost_call() {
  Registry& r = registry();
  return r.depth.load() == 1;
}

// ---------------------------------------------------------------------------
// A journal left behind; what may stand at a journal's name.
// ---------------------------------------------------------------------------

// Why a call may not write the file at `path`, empty when it may: the file
// has several hard links, or something other than the journal of this
// process's current call stands at its journal's name (see above). Writes
// nothing.
inline std::string write_refusal(const std::string& path) {
  struct stat st;
  const bool have = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (have && st.st_nlink > 1) return hard_links_text(path, static_cast<unsigned long long>(st.st_nlink));
  const std::string file = resolved_path(path);
  const std::string jpath = file + "-journal";
  struct stat jst;
  if (::lstat(jpath.c_str(), &jst) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::string();
  if (have) {
    Registry& r = registry();
    Guard guard(r.mutex);
    auto it = r.entries.find(FileKey(st.st_dev, st.st_ino));
    if (guard.owns() && it != r.entries.end() && it->second.linked &&
        detail::stands_at(jpath, it->second.jdev, it->second.jino)) {
      return std::string();  // the journal of the call under way
    }
  }
  const Finding found = examine(jpath, file);
  if (found.kind == Found::Nothing) return std::string();
  return occupied_text(path, jpath, found);
}

// Raises the storage error of write_refusal() when the file at `path` may
// not be written. Called before anything of a writing open is written.
inline void check_writable(const std::string& path) {
  const std::string text = write_refusal(path);
  if (!text.empty()) raise_storage_error(text);
}

// Rolls back and deletes the journal of `path` left by a process that is
// gone, before the file is opened. A journal whose writer still runs (the
// writer lock is taken) is left to it; a journal of this process's current
// call is its own. Anything at the journal's name that is not a journal of
// this very file that fits it is left as it is (a write then refuses: see
// check_writable()). Raises the storage error when the file cannot be rolled
// back (it would read as torn).
inline void recover_journal(const std::string& path) {
  const std::string file = resolved_path(path);
  const std::string jpath = file + "-journal";
  struct stat jst, st;
  if (::lstat(jpath.c_str(), &jst) != 0 || !S_ISREG(jst.st_mode) || jst.st_nlink != 1) return;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const FileKey key(st.st_dev, st.st_ino);
  {
    Registry& r = registry();
    Guard guard(r.mutex);
    if (!guard.owns() || r.entries.count(key)) return;
  }
  FileWriterLock claim;
  try {
    claim.acquire(file);
  } catch (StorageError&) {
    return;  // its writer is alive
  }
  const Finding found = examine(jpath, file);
  if (found.kind != Found::Fits) return;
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
    return;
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
  if (detail::stands_at(jpath, found.jdev, found.jino)) (void)::unlink(jpath.c_str());
}

}  // namespace journal
}  // namespace Corvane

#endif
