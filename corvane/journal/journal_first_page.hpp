// The file's first page (its superblock) during a call: what a call writes
// there is kept until the commit writes it (journal_commit.hpp, step 1);
// used by the file driver.
#ifndef CORVANE_JOURNAL_JOURNAL_FIRST_PAGE_HPP
#define CORVANE_JOURNAL_JOURNAL_FIRST_PAGE_HPP

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rollback_journal.hpp"

namespace Corvane {
namespace journal {

// Keeps the `n` bytes of `buf` written at `addr` in the file's first page
// (addr + n <= kPage) until the call's commit (journal_commit.hpp, step 1):
// the page on disk is always its old copy or a state the journal holds. (A
// file the call created or emptied gets each state, synced, and the page at
// once.) 0 when kept, kNoJournal when the file has no journal (a file
// deleted meanwhile: the caller writes it), -1 to drop the write, else the
// errno that refuses it (the caller freezes the file: a refused first page
// fails the call, the file created by it too).
constexpr int kNoJournal = -2;
inline int keep_first_page(const FileKey& key, std::uint64_t addr, std::uint64_t n, const void* buf) {
  return detail::on_writing_entry(key, kNoJournal, [&](Registry& r, Entry& e) {
    if (e.jfd < 0 || addr + n > kPage) return EIO;
    if (e.first.empty()) {
      struct stat st;
      e.first.assign(kPage, 0);
      if (::fstat(e.fd, &st) != 0 || !read_padded(e.fd, e.first.data(), kPage, 0)) {
        e.first.clear();
        detail::refuse(e, errno != 0 ? errno : EIO);
        return e.err;
      }
      e.first_len = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kPage);
    }
    std::memcpy(e.first.data() + addr, buf, static_cast<std::size_t>(n));
    e.first_len = std::max<std::uint64_t>(e.first_len, addr + n);
    if (e.created || e.truncated) {
      // A file the call made (or emptied) has no first page to keep until the
      // commit, and opening it again in the call checks its format on disk:
      // the page goes now, after its state.
      int rc = detail::add_state(r, e, e.first.data());
      if (rc == 0) rc = detail::sync_journal(r, e);
      if (rc == 0) rc = write_all(e.fd, e.first.data(), static_cast<std::size_t>(e.first_len), 0);
      if (rc != 0) detail::refuse(e, rc);
      return rc;
    }
    return 0;
  });
}

// Whether writing the `n` bytes of `buf` at `addr` (within the file's first
// page) would change nothing: the bytes are those the call keeps of the page,
// or, when it keeps none, those on disk (read through `fd`). Such a write
// needs no journal: HDF5 rewrites its superblock unchanged when it opens a
// file for writing, which must not fail a call that writes nothing (a held
// file whose journal cannot be made).
inline bool unchanged_first_page(const FileKey& key, int fd, std::uint64_t addr, std::uint64_t n, const void* buf) {
  if (addr + n > kPage || n == 0) return false;
  Registry& r = registry();
  Guard guard(r.mutex);
  if (!guard.owns()) return false;
  auto it = r.entries.find(key);
  if (it != r.entries.end() && !it->second.first.empty()) {
    return std::memcmp(it->second.first.data() + addr, buf, static_cast<std::size_t>(n)) == 0;
  }
  if (fd < 0) return false;
  unsigned char page[kPage];
  struct stat st;
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < addr + n) return false;
  if (!read_all(fd, page, static_cast<std::size_t>(n), addr)) return false;
  return std::memcmp(page, buf, static_cast<std::size_t>(n)) == 0;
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

}  // namespace journal
}  // namespace Corvane

#endif
