// The journal's own file: its format (described in rollback_journal.hpp),
// the identity of the file it belongs to, reading and applying it (what
// stands at its name: journal_name.hpp). Low-level I/O here reports errno
// and never throws; nothing here takes a lock or calls R.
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
//    in memory (and read from there) until the commit journals the page's
//    new state (the checksums of its sectors: 512 bytes, the unit a disk
//    writes whole) and writes it (journal_commit.hpp, step 1): the page on
//    disk is always its old copy or a state the journal holds, or, when a
//    crash tore a write of the page (at the commit, at the start of a
//    rollback), a mix of such states sector by sector. A page whose every
//    sector is that sector of some state the journal holds fits. Inode
//    numbers are reused (the birth time, where the file system gives one,
//    tells a new file), so a deleted and recreated file, a backup copied
//    over the file or a file changed by another tool after a kill show a
//    first page the journal does not know, and the journal is not applied.
//  - Anything else at the journal's name (a file that is not a journal, any
//    link, a file with several links, a named pipe, a socket, a folder, the
//    journal of another file, a journal that does not fit the file) is never
//    opened for writing, applied or deleted: a call that must write the file
//    is refused before its first write (check_writable(), and again at the
//    first write); a reading call goes on and leaves it alone
//    (journal_name.hpp examines it).
//  - A file with several hard links is not written: its journal would be
//    found under one of its names only.
//
// Format (integers little-endian, as the machine writes them):
//   header, 72 bytes: "CVJRNL02", old size (u64; all ones for a file the call
//   created), page size (u32), flags (u32; 1: the call truncated the file;
//   2: spent, the call was committed and the journal is never applied),
//   salt (u64), the file's device (u64), inode (u64), birth time (i64
//   seconds, u32 nanoseconds, 0 when unknown), zero (u32), checksum (u64) of
//   the 64 bytes before it;
//   then records: page index (u64), length (u32), kind (u32), checksum (u64)
//   of salt, index, length, kind and the payload, then the payload: for kind
//   0 the page's old bytes, for kind 2 (index 0, length 64) the checksums of
//   the eight sectors of the first page's content after a write (zero-padded
//   past the file's end). (Kind 1, index 0, length 8, the checksum of that
//   whole content, is still read in journals left by earlier versions.)
// Records are read up to the first torn or mismatching one: a record is
// synced before its page is overwritten, so a record that does not check was
// never followed by a write. A header that does not check is never applied.
//
// The spent flag and the commit point it marks: journal_commit.hpp.
#ifndef CORVANE_JOURNAL_JOURNAL_FILE_HPP
#define CORVANE_JOURNAL_JOURNAL_FILE_HPP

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
constexpr std::uint32_t kSpent = 2;      // header flag: the call was committed
// The errno of a write the library itself refuses (something stands at the
// journal's name, the file has several links): its text says why, and no
// system cause is added to it.
constexpr int kRefused = ECANCELED;
constexpr std::uint32_t kPageRecord = 0;
constexpr std::uint32_t kStateRecord = 1;    // (read only: a whole page's checksum)
constexpr std::uint32_t kSectorsRecord = 2;  // the checksums of a state's sectors
constexpr std::uint64_t kSector = 512;
constexpr std::size_t kSectors = static_cast<std::size_t>(kPage / kSector);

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

// The checksums of the sectors of a state of the first page (kPage bytes),
// each seeded by its sector's place.
inline void sector_states(const unsigned char* page, std::uint64_t (&out)[kSectors]) {
  for (std::size_t s = 0; s < kSectors; ++s) out[s] = checksum(0x736563746f72ULL + s, page + s * kSector, kSector);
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

// ---------------------------------------------------------------------------
// The test seam: every write, truncation and sync the journal and the file
// driver make counts; the test build can fail the Nth with ENOSPC or EIO
// (fault_write_kind 1 or 2), end the process before it (kind 3), pause
// there for ever after printing "paused" on the standard error (kind 4; a
// signal ends the process), or tear it as a crash would (kind 5: a write of
// write_all() below reaches the file up to the last sector boundary within
// its first half, then the process ends; any other operation ends the
// process before it). A second fault (fault_write_again, of kind
// fault_write_again_kind) may follow the first one in the same call, or
// every operation after the first may fail as it did (fault_write_onward).
// ---------------------------------------------------------------------------

// 0 to go on, else the errno to report instead of doing operation N. With
// `torn`, a torn write (kind 5) sets it and goes on: the caller tears the
// write; without, the process ends.
// Nothing is injected once the process is exiting (HDF5's closes at exit).
inline int injected_fault(bool* torn = nullptr) {
#ifdef CORVANE_TEST_SEAM
  if (exiting()) return 0;
  double n;
  if (!test_seam::lookup("fault_write_number", n)) return 0;
  const long at = test_seam::read_count("fault_write_number");
  int kind;
  double again;
  if (at == static_cast<long>(n)) {
    kind = test_seam::value("fault_write_kind", 1);
  } else if (test_seam::lookup("fault_write_again", again) && at == static_cast<long>(again)) {
    kind = test_seam::value("fault_write_again_kind", test_seam::value("fault_write_kind", 1));
  } else if (at > static_cast<long>(n) && test_seam::value("fault_write_onward", 0) != 0) {
    kind = test_seam::value("fault_write_kind", 1);
  } else {
    return 0;
  }
  test_seam::snapshot("fault");
  if (kind == 5 && torn != nullptr) {
    *torn = true;
    return 0;
  }
  if (kind == 3 || kind == 5) ::_exit(86);
  if (kind == 4) {
    static const char text[] = "paused\n";
    (void)!::write(2, text, sizeof(text) - 1);
    for (;;) ::pause();
  }
  return kind == 2 ? EIO : ENOSPC;
#else
  (void)torn;
  return 0;
#endif
}

// ---------------------------------------------------------------------------
// Low-level I/O that reports errno and never throws.
// ---------------------------------------------------------------------------

inline int write_all(int fd, const void* data, std::size_t n, std::uint64_t at) {
  bool torn = false;
  if (const int e = injected_fault(&torn)) return e;
  const char* p = static_cast<const char*>(data);
  if (torn) {
    // (The test build's torn write: its whole sectors of the first half.)
    const std::uint64_t cut = (at + n / 2) / kSector * kSector;
    if (cut > at) (void)!::pwrite(fd, p, static_cast<std::size_t>(cut - at), static_cast<off_t>(at));
    ::_exit(86);
  }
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

// Writes `n` bytes at the start of `fd` and syncs them. 0 or errno.
inline int write_synced(int fd, const void* data, std::size_t n) {
  const int rc = write_all(fd, data, n, 0);
  return rc != 0 ? rc : sync_fd(fd, true);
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

// The first page of the open file `fd` as it is now (kPage bytes,
// zero-padded past its end), or false when it cannot be read.
inline bool current_page(int fd, std::vector<unsigned char>& page) {
  page.assign(kPage, 0);
  return read_padded(fd, page.data(), kPage, 0);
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
  std::unordered_set<std::uint64_t> sectors;   // the sectors of those states (sector_states())
  bool fits = true;                            // every page lies within the old size
  bool created() const { return old_size == kNewFile; }
  bool spent() const { return (flags & kSpent) != 0; }
  // Notes a known state of page 0 (kPage bytes).
  void know(const unsigned char* page) {
    std::uint64_t s[kSectors];
    sector_states(page, s);
    states.insert(page_state(page));
    sectors.insert(s, s + kSectors);
  }
  // Whether the first page `page` (kPage bytes) is a state the journal
  // knows, or, sector by sector, made of such states (a torn write).
  bool knows(const unsigned char* page) const {
    if (states.count(page_state(page))) return true;
    std::uint64_t s[kSectors];
    sector_states(page, s);
    for (std::uint64_t one : s) {
      if (!sectors.count(one)) return false;
    }
    return true;
  }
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
// the first torn one (their bytes are read again when applied). It reads the
// whole journal: the recovery's wait does not call it while the journal is
// unchanged (journal_recovery.hpp).
inline Parsed parse(int jfd) {
  double ignored;
  (void)test_seam::lookup("journal_parses", ignored);  // the tests count the parses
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
  std::vector<unsigned char> buf(kPage, 0);
  if (p.created() || (p.flags & kTruncated) != 0 || p.old_size == 0) p.know(buf.data());  // the zero page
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
    if (len == 0 || len > kPage || (kind != kPageRecord && kind != kStateRecord && kind != kSectorsRecord)) break;
    if (kind == kStateRecord && (len != 8 || index != 0)) break;
    if (kind == kSectorsRecord && (len != 8 * kSectors || index != 0)) break;
    std::fill(buf.begin(), buf.end(), 0);
    if (!read_all(jfd, buf.data(), len, at + kRecordHead)) break;
    if (checksum(checksum(p.salt, rec, 16), buf.data(), len) != rsum) break;
    if (kind == kStateRecord) {
      std::uint64_t state;
      std::memcpy(&state, buf.data(), 8);
      p.states.insert(state);
    } else if (kind == kSectorsRecord) {
      std::uint64_t s[kSectors];
      std::memcpy(s, buf.data(), sizeof(s));
      p.sectors.insert(s, s + kSectors);
    } else {
      if (p.created() || index >= p.old_size / kPage + 1 || index * kPage + len > p.old_size) p.fits = false;
      if (index == 0) p.know(buf.data());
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
  if (!p.sound || p.spent()) return 0;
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

}  // namespace journal
}  // namespace Corvane

#endif
