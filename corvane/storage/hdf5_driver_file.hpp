// The driver's state of one open file (hdf5_driver.hpp), and its writes
// deferred until the journal is synced: kept in order, their bytes one after
// another in one buffer, found by the spans they cover.
#ifndef CORVANE_STORAGE_HDF5_DRIVER_FILE_HPP
#define CORVANE_STORAGE_HDF5_DRIVER_FILE_HPP

#include <H5Cpp.h>
#include <H5FDpublic.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "../journal/rollback_journal.hpp"

namespace Corvane {
namespace detail {

// One open file: HDF5's public part first, then the POSIX driver's file.
struct GuardedFile {
  H5FD_t pub;
  H5FD_t* inner;
  int frozen_errno;  // 0 while writes reach the file
  std::string finding;  // what HDF5 found wrong with a refused operation that no system call refused
  bool writable;     // opened for writing
  bool created;      // created by this open (it did not exist before)
  bool keyed;        // key holds the file's device and inode
  int fd;            // the inner file's descriptor, or -1
  FileKey key;
  std::string name;  // the path it was opened by
  unsigned long generation;  // the process that opened it (fork.hpp)
  // Writes deferred until the journal is synced (see above), in order, their
  // bytes one after another in one buffer kept while the file is open; the
  // start of each with its end, the longest, and the furthest end.
  struct DeferredWrite {
    H5FD_mem_t type;
    haddr_t addr;
    std::size_t at, size;  // where in `deferred_buffer`
  };
  std::vector<DeferredWrite> deferred;
  std::vector<unsigned char> deferred_buffer;
  std::multimap<haddr_t, haddr_t> deferred_spans;
  std::size_t deferred_bytes;
  haddr_t deferred_longest, deferred_to;
  std::size_t unstarted;  // bytes written since the last start of write-out
};

// The most bytes of writes the driver defers for one file (the test seam
// sets it small, or to 0 for none).
constexpr std::size_t kDeferredBytes = static_cast<std::size_t>(16) << 20;

// Whether [addr, addr + size) meets a deferred write.
inline bool meets_deferred(const GuardedFile* f, haddr_t addr, size_t size) {
  if (f->deferred.empty()) return false;
  const haddr_t end = addr + size;
  auto it = f->deferred_spans.lower_bound(addr > f->deferred_longest ? addr - f->deferred_longest : 0);
  for (; it != f->deferred_spans.end() && it->first < end; ++it) {
    if (it->second > addr) return true;
  }
  return false;
}

// Defers a write; false when its copy cannot be allocated.
inline bool defer_write(GuardedFile* f, H5FD_mem_t type, haddr_t addr, size_t size, const void* buf) {
  try {
    GuardedFile::DeferredWrite w;
    w.type = type;
    w.addr = addr;
    w.at = f->deferred_bytes;
    w.size = size;
    if (f->deferred_buffer.size() < w.at + size) {
      f->deferred_buffer.resize(std::max(w.at + size, std::min(2 * f->deferred_buffer.size(), kDeferredBytes)));
    }
    std::memcpy(f->deferred_buffer.data() + w.at, buf, size);
    f->deferred.push_back(w);
  } catch (std::bad_alloc&) {
    return false;
  }
  try {
    f->deferred_spans.emplace(addr, addr + size);
  } catch (std::bad_alloc&) {
    f->deferred.pop_back();
    return false;
  }
  f->deferred_longest = std::max<haddr_t>(f->deferred_longest, size);
  f->deferred_to = std::max<haddr_t>(f->deferred_to, addr + size);
  f->deferred_bytes += size;
  return true;
}

// HDF5 gives back the space at the end of the file by moving its end of
// allocation down (a chunk rewritten at another size frees its old block;
// a closing file gives back what its aggregators held). A deferred write into
// that space was made for a block nobody owns any more: its part past the new
// end is dropped, as HDF5 would never read it. Let through later, it would
// land past the end of allocation, which the POSIX driver refuses ("addr
// overflow"), freezing the file. Allocates nothing.
inline void drop_deferred_past(GuardedFile* f, haddr_t eoa) {
  if (f->deferred.empty() || f->deferred_to <= eoa) return;
  std::size_t n = 0;
  for (const GuardedFile::DeferredWrite& w : f->deferred) {
    if (w.addr >= eoa) continue;
    GuardedFile::DeferredWrite& kept = f->deferred[n++];
    kept = w;
    kept.size = static_cast<std::size_t>(std::min<haddr_t>(w.size, eoa - w.addr));
  }
  f->deferred.resize(n);
  f->deferred_spans.erase(f->deferred_spans.lower_bound(eoa), f->deferred_spans.end());
  f->deferred_longest = f->deferred_to = 0;
  for (auto& span : f->deferred_spans) {
    span.second = std::min(span.second, eoa);
    f->deferred_longest = std::max<haddr_t>(f->deferred_longest, span.second - span.first);
    f->deferred_to = std::max(f->deferred_to, span.second);
  }
}

}  // namespace detail
}  // namespace Corvane

#endif
