// Memory and block-size rules of the library: the available-memory
// reading, the memory rule that decides whether a stored matrix may be held
// whole in memory, and the block sizes of the cross-products and the product.
#ifndef CORVANE_COMMON_MEMORY_HPP
#define CORVANE_COMMON_MEMORY_HPP

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <RcppEigen.h>
#include <sys/mman.h>
#include <unistd.h>

#include "error.hpp"
#include "r_values.hpp"
#include "test_seam.hpp"
#include "warning.hpp"

namespace Corvane {
namespace platform {
namespace detail {

inline bool read_text_file(const std::string& path, std::string& out) {
  std::ifstream in(path.c_str());
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return true;
}

// The unsigned decimal number at the start of `text` (after blanks).
inline bool parse_u64(const std::string& text, std::uint64_t& out) {
  const char* s = text.c_str();
  while (*s == ' ' || *s == '\t') ++s;
  if (*s < '0' || *s > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0) return false;
  out = static_cast<std::uint64_t>(v);
  return true;
}

// The value of the line "<key><sep>value" of a "key value" file
// (/proc/meminfo with sep ":", memory.stat with sep " ").
inline bool keyed_value(const std::string& text, const std::string& key, std::uint64_t& out) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, key.size(), key) == 0) return parse_u64(line.substr(key.size()), out);
  }
  return false;
}

inline bool read_u64_file(const std::string& path, std::uint64_t& out) {
  std::string text;
  return read_text_file(path, text) && parse_u64(text, out);
}

// One cgroup hierarchy that may carry a memory limit.
struct CgroupHierarchy {
  std::string mount_point;  // where it is mounted
  std::string mount_root;   // the cgroup path shown at the mount point
  std::string path;         // the process's cgroup path in the hierarchy
  bool v2;
};

// Finds the process's memory hierarchies (v2 unified and v1 "memory") from
// /proc/self/cgroup and /proc/self/mountinfo.
inline std::vector<CgroupHierarchy> memory_hierarchies(const std::string& proc) {
  std::vector<CgroupHierarchy> found;
  std::string cgroups, mounts;
  if (!read_text_file(proc + "/self/cgroup", cgroups)) return found;
  if (!read_text_file(proc + "/self/mountinfo", mounts)) return found;
  std::string v2_path, v1_path;
  bool has_v2 = false, has_v1 = false;
  {
    // Lines "id:controllers:path"; v2 is "0::path".
    std::istringstream lines(cgroups);
    std::string line;
    while (std::getline(lines, line)) {
      std::string::size_type a = line.find(':');
      std::string::size_type b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b == std::string::npos) continue;
      std::string controllers = line.substr(a + 1, b - a - 1);
      std::string path = line.substr(b + 1);
      if (line.compare(0, a, "0") == 0 && controllers.empty()) {
        has_v2 = true;
        v2_path = path;
      }
      std::istringstream list(controllers);
      std::string c;
      while (std::getline(list, c, ',')) {
        if (c == "memory") {
          has_v1 = true;
          v1_path = path;
        }
      }
    }
  }
  // mountinfo: "id parent maj:min root mount-point options ... - fstype source super-options".
  std::istringstream lines(mounts);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string w;
    while (fields >> w) f.push_back(w);
    std::vector<std::string>::size_type dash = 0;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 5 || dash + 1 >= f.size()) continue;
    const std::string& fstype = f[dash + 1];
    const std::string super = dash + 3 < f.size() ? "," + f[dash + 3] + "," : std::string();
    if (fstype == "cgroup2" && has_v2) {
      found.push_back(CgroupHierarchy{f[4], f[3], v2_path, true});
      has_v2 = false;
    } else if (fstype == "cgroup" && has_v1 && super.find(",memory,") != std::string::npos) {
      found.push_back(CgroupHierarchy{f[4], f[3], v1_path, false});
      has_v1 = false;
    }
  }
  return found;
}

// Memory the process may still use under the limits of one hierarchy: the
// smallest of limit - usage over the process's cgroup and its ancestors.
// Usage leaves out inactive file cache, which the kernel reclaims before it
// enforces the limit. False when no level has a limit.
inline bool cgroup_headroom(const std::string& root, const CgroupHierarchy& h,
                            std::uint64_t& headroom) {
  std::string rel = h.path;
  if (h.mount_root != "/") {
    if (rel.compare(0, h.mount_root.size(), h.mount_root) == 0) {
      rel = rel.substr(h.mount_root.size());
    } else {
      rel = "";
    }
  }
  while (!rel.empty() && rel[rel.size() - 1] == '/') rel.erase(rel.size() - 1);
  const std::string limit_file = h.v2 ? "memory.max" : "memory.limit_in_bytes";
  const std::string usage_file = h.v2 ? "memory.current" : "memory.usage_in_bytes";
  const std::string cache_key = h.v2 ? "inactive_file " : "total_inactive_file ";
  bool limited = false;
  for (;;) {
    const std::string dir = root + h.mount_point + rel;
    std::uint64_t limit = 0, usage = 0, cache = 0;
    // "max" (v2) is no limit at this level and fails to parse.
    if (read_u64_file(dir + "/" + limit_file, limit) && read_u64_file(dir + "/" + usage_file, usage)) {
      std::string stat;
      if (read_text_file(dir + "/memory.stat", stat) && keyed_value(stat, cache_key, cache)) {
        usage -= std::min(cache, usage);
      }
      std::uint64_t room = limit > usage ? limit - usage : 0;
      if (!limited || room < headroom) headroom = room;
      limited = true;
    }
    if (rel.empty()) break;
    const std::string::size_type up = rel.rfind('/');
    rel.erase(up == std::string::npos ? 0 : up);
  }
  return limited;
}

}  // namespace detail

// The physical memory available to the process, in bytes: MemAvailable of
// /proc/meminfo (else the free pages of sysconf), lowered to what the
// process's cgroup memory limits still leave (at least 1 MiB when a limit
// binds, so that a full cgroup never reads as a failed query). False when no
// source could be read. `proc` and `root` locate /proc and the file-system
// root (tests point them at a fake tree).
inline bool available_physical_bytes(double& bytes, const std::string& proc = "/proc",
                                     const std::string& root = "") {
  std::uint64_t avail = 0;
  bool ok = false;
  std::string meminfo;
  if (detail::read_text_file(proc + "/meminfo", meminfo) &&
      detail::keyed_value(meminfo, "MemAvailable:", avail)) {
    avail *= 1024;  // kB
    ok = true;
  } else if (proc == "/proc") {
    long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) {
      avail = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
      ok = true;
    }
  }
  std::vector<detail::CgroupHierarchy> hierarchies = detail::memory_hierarchies(proc);
  for (std::vector<detail::CgroupHierarchy>::size_type i = 0; i < hierarchies.size(); ++i) {
    std::uint64_t room = 0;
    if (!detail::cgroup_headroom(root, hierarchies[i], room)) continue;
    room = std::max<std::uint64_t>(room, std::uint64_t(1) << 20);
    avail = ok ? std::min(avail, room) : room;
    ok = true;
  }
  if (ok) bytes = static_cast<double>(avail);
  return ok;
}

}  // namespace platform

// Available memory in whole MB (2^20 bytes) from a reading of the system:
// 4000 when the reading failed or is not finite, not positive, or 2^30 MB or
// more; otherwise the MB truncated.
inline std::uint64_t available_memory_mb_from(bool ok, double bytes) {
  if (!ok) return 4000;
  const double mb = bytes * std::ldexp(1.0, -20);
  if (!std::isfinite(mb) || mb <= 0 || mb >= std::ldexp(1.0, 30)) return 4000;
  return static_cast<std::uint64_t>(mb);
}

// The available physical memory in MB, read now. Never fails: a failed or
// implausible reading gives 4000. Test builds may replace the system's
// reading (knob "available_memory_bytes", test_seam.hpp).
inline std::uint64_t getAvailableMemoryMB() {
  try {
    double bytes = 0;
    double replaced;
    if (test_seam::lookup("available_memory_bytes", replaced)) {
      return available_memory_mb_from(replaced >= 0, replaced);
    }
    const bool ok = platform::available_physical_bytes(bytes);
    return available_memory_mb_from(ok, bytes);
  } catch (...) {
    rethrow_if_pass_through();
    return 4000;
  }
}

// Memory rule, limit in MB: 0.2 * max(available MB, 512). At 4000 MB available
// the limit is 800 MB; below 512 MB it is 102.4 MB. Test builds may replace
// the limit (knob "memory_limit_mb").
inline double memory_limit_mb(std::uint64_t available_mb) {
  const double limit = 0.2 * static_cast<double>(std::max<std::uint64_t>(available_mb, 512));
  return test_seam::value("memory_limit_mb", limit);
}

// Asks the kernel to back the 2 MiB pages inside [p, p + bytes) with huge
// pages (transparent huge pages, which many systems grant only on request):
// the first touch of a large new buffer, such as the R matrix a whole read
// fills, then takes one page fault per 2 MiB instead of one per 4 KiB, and
// on some virtual machines those faults cost more than the read itself.
// Advice only: buffers under 8 MiB are left alone, and a refusal changes
// nothing.
inline void advise_huge_pages(void* p, std::uint64_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
  if (p == nullptr || bytes < 4 * huge) return;
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t lo = (a + huge - 1) & ~(huge - 1);
  const std::uintptr_t hi = (a + static_cast<std::uintptr_t>(bytes)) & ~(huge - 1);
  if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), static_cast<std::size_t>(hi - lo), MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

// Faults in the pages of [p, p + bytes) on `threads` threads, a share each,
// without changing what they hold (Linux 5.14 and later; elsewhere
// nothing). A transfer's threads filling a new buffer would otherwise fault
// its pages in as they first write there, and all at the same pages at once:
// each chunk of a block reaches across the block's rows. Pages already there
// cost nothing; buffers under 8 MiB and a single thread are left alone. Call
// after advise_huge_pages and outside any parallel region.
inline void fault_in_pages(void* p, std::uint64_t bytes, int threads) noexcept {
#if defined(__linux__)
  constexpr int populate_write = 23;  // MADV_POPULATE_WRITE
  constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
  if (p == nullptr || bytes < 4 * huge || threads < 2) return;
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (page == 0 || (page & (page - 1)) != 0) return;
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t lo = (a + page - 1) & ~(page - 1);
  const std::uintptr_t hi = (a + static_cast<std::uintptr_t>(bytes)) & ~(page - 1);
  if (hi <= lo) return;
  // Shares of whole 2 MiB pages, so that no two threads fault in one.
  const std::uintptr_t base = lo & ~(huge - 1);
  const std::uintptr_t units = (hi - base + huge - 1) / huge;
#pragma omp parallel for schedule(static) num_threads(threads)
  for (int t = 0; t < threads; ++t) {
    const std::uintptr_t n = static_cast<std::uintptr_t>(threads);
    const std::uintptr_t s = std::max<std::uintptr_t>(lo, base + units * static_cast<std::uintptr_t>(t) / n * huge);
    const std::uintptr_t e = std::min<std::uintptr_t>(hi, base + units * static_cast<std::uintptr_t>(t + 1) / n * huge);
    if (e > s) (void)madvise(reinterpret_cast<void*>(s), static_cast<std::size_t>(e - s), populate_write);
  }
#else
  (void)p;
  (void)bytes;
  (void)threads;
#endif
}

// Size in MB of a rows x cols matrix of doubles: (rows * cols) * 8 / 2^20.
inline double matrix_size_mb(std::uint64_t rows, std::uint64_t cols) {
  return static_cast<double>(rows * cols) * 8.0 * std::ldexp(1.0, -20);
}

// Memory rule: a rows x cols matrix of doubles may be held whole in memory
// when its size is at most the limit for `available_mb`. Every choice between
// an in-memory and a block-wise path calls this (or the overload below); a
// caller deciding for two operands takes one reading and passes it to both.
inline bool fits_in_memory(std::uint64_t rows, std::uint64_t cols, std::uint64_t available_mb) {
  return matrix_size_mb(rows, cols) <= memory_limit_mb(available_mb);
}

// The memory rule with the available memory read now.
inline bool fits_in_memory(std::uint64_t rows, std::uint64_t cols) {
  return fits_in_memory(rows, cols, getAvailableMemoryMB());
}

// Block size of the cross-products' block loops. d1..d4: the stored column and
// row counts of the two operands; factor: every caller passes 2 (a factor
// below 1 is read as 1). cap = 32767 / factor.
//   blockSize NULL: min(smallest dimension, cap), the dimension compared as
//                   an unsigned 32-bit number, so a negative one gives cap.
//   blockSize s:    s, never reduced; above cap with the R warning
//                   "Warning: block size s is bigger than the maximum recomended cap."
// Errors ("Not initialized" for an unset blockSize, a failed conversion)
// are rethrown as "getMaxBlockSize: <message>". Calling thread only.
inline int getMaxBlockSize(int d1, int d2, int d3, int d4, int factor,
                           Rcpp::Nullable<int> blockSize) {
  try {
    const int smallest = std::min(std::min(d1, d2), std::min(d3, d4));
    const int cap = 32767 / (factor < 1 ? 1 : factor);
    if (blockSize.isNull()) {
      return static_cast<std::uint32_t>(smallest) < static_cast<std::uint32_t>(cap) ? smallest : cap;
    }
    const int size = r_values::scalar_int(blockSize.get());
    if (size > cap) {
      raise_r_warning("Warning: block size " + std::to_string(size) +
                      " is bigger than the maximum recomended " + std::to_string(cap) + ".");
    }
    return size;
  } catch (std::exception& e) {
    throw std::runtime_error(std::string("getMaxBlockSize: ") + e.what());
  }
}

// Block sizes of the block product C = op(A) op(B).
struct multiplication_blocks {
  std::uint64_t inner;  // block length along the summed dimension
  std::uint64_t outer;  // block length along the rows and columns of C
  int case_id;          // branch of the rule that chose them (0 to 3)
};

namespace detail {
// max(x, 256) rounded up to a multiple of 64.
inline std::uint64_t round_block(std::uint64_t x) {
  return (std::max<std::uint64_t>(x, 256) + 63) & ~std::uint64_t(63);
}
}  // namespace detail

// Block sizes for C (a x b) = op(A) (a x c) op(B) (c x b); all sizes are
// multiples of 64 and at least 256.
//   case 0, the sizes differ by a ratio of 5 or more (or all are 0): the two
//     operand strips 8 * inner * (a + b) bytes stay within 1.2 GiB
//     (1288490188 bytes); outer = R(min(a, b, 1024)). An empty C (a = b = 0)
//     puts no bound on inner.
//   case 1, largest size <= 9999: both R(min(8192, smallest size)).
//   case 2, largest size <= 99999: f = max(a/2, b/2, 256), outer R(f), inner
//     keeps 8 f^2 + 16 f inner within 1.5 GiB (1610612736 bytes) in unsigned
//     64-bit arithmetic: for f >= 14189 the subtraction wraps and inner
//     becomes R(min(c, 16384)).
//   case 3, otherwise: both 8192.
// R(x) = max(x, 256) rounded up to a multiple of 64.
inline multiplication_blocks calculate_multiplication_blocks(std::uint64_t a, std::uint64_t b,
                                                             std::uint64_t c) {
  const std::uint64_t mn = std::min(a, std::min(b, c));
  const std::uint64_t mx = std::max(a, std::max(b, c));
  const double ratio = static_cast<double>(mx) / static_cast<double>(mn);
  multiplication_blocks out;
  if (!(ratio < 5)) {  // also NaN (all sizes 0)
    // q = 1288490188 / (8 (a + b)); no bound when C is empty.
    const std::uint64_t q = (a + b) == 0 ? UINT64_MAX : std::uint64_t(1288490188) / (8 * (a + b));
    out.inner = detail::round_block(std::min(c, std::min<std::uint64_t>(q, 32768)));
    out.outer = detail::round_block(std::min(a, std::min<std::uint64_t>(b, 1024)));
    out.case_id = 0;
  } else if (mx <= 9999) {
    out.inner = out.outer = detail::round_block(std::min<std::uint64_t>(8192, mn));
    out.case_id = 1;
  } else if (mx <= 99999) {
    const std::uint64_t f = std::max(std::max(a / 2, b / 2), std::uint64_t(256));
    const std::uint64_t g = (std::uint64_t(1610612736) - 8 * f * f) / (16 * f);  // may wrap
    out.inner = detail::round_block(std::min(c, std::min<std::uint64_t>(g, 16384)));
    out.outer = detail::round_block(f);
    out.case_id = 2;
  } else {
    out.inner = out.outer = 8192;
    out.case_id = 3;
  }
  return out;
}

}  // namespace Corvane

#endif
