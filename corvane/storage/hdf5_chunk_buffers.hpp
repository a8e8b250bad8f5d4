// Byte buffers of the store's chunk transfers (hdf5_chunk_io.hpp): a buffer
// that grows on demand, the buffer set of one thread, and the spare buffers
// kept from one transfer to the next.
#ifndef CORVANE_STORAGE_HDF5_CHUNK_BUFFERS_HPP
#define CORVANE_STORAGE_HDF5_CHUNK_BUFFERS_HPP

#include <chrono>
#include <cstdlib>
#include <new>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "../common/memory.hpp"
#include "hdf5_chunk_stream.hpp"

namespace Corvane {
namespace chunk_io {

// A byte buffer that grows on demand and is never zero-filled: every byte a
// transfer reads from it was written first. A buffer of a chunk's size or
// more starts on a 2 MiB boundary and asks for huge pages (memory.hpp): its
// first touch then faults in 2 MiB at a time.
class Bytes {
 public:
  Bytes() = default;
  Bytes(Bytes&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) { other.size_ = 0; }
  Bytes& operator=(Bytes&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
    return *this;
  }
  void resize(std::size_t n) {
    if (n > size_) {
      data_.reset();
      size_ = 0;
      constexpr std::size_t huge = std::size_t(2) << 20;
      void* p = nullptr;
      if (posix_memalign(&p, n >= 2 * huge ? huge : 64, n) != 0 || p == nullptr) throw std::bad_alloc();
      data_.reset(static_cast<unsigned char*>(p));
      advise_huge_pages(p, n);
      size_ = n;
    }
  }
  unsigned char* data() { return data_.get(); }
  const unsigned char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  void swap(Bytes& other) {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
  }

 private:
  struct Free {
    void operator()(unsigned char* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<unsigned char, Free> data_;
  std::size_t size_ = 0;
};

// Per-thread working buffers, reused across chunks, and the zero runs of the
// chunk a thread encodes.
struct Buffers {
  Bytes a, b;
  ZeroScan scan;
};

// Chunk-sized buffers kept from one transfer to the next. A buffer of several
// MB freed by one transfer goes back to the operating system, and the next
// transfer's first touch of a new one faults every page in again: the
// analysis makes thousands of transfers, and faulting their buffers in was a
// large part of its system time. The buffers kept stay within a sixteenth of
// the memory rule's limit and at most SPARE_CAP_BYTES; the limit costs about
// 0.2 ms to read (/proc and the cgroup files), so it is read again at most
// once a second, and buffers kept beyond a cap that has shrunk are freed.
// Used from the calling thread of a transfer (never inside a parallel
// region), under a mutex all the same. Never throws: a transfer's buffers
// are handed back from a destructor.
constexpr std::uint64_t SPARE_CAP_BYTES = std::uint64_t(96) << 20;

class SpareBuffers {
 public:
  static SpareBuffers& instance() {
    static SpareBuffers pool;
    return pool;
  }
  // Gives `b` a kept buffer when it has none and one is kept.
  void take(Bytes& b) {
    if (b.size() > 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (kept_.empty()) return;
    b.swap(kept_.back());
    kept_.pop_back();
    bytes_ -= b.size();
  }
  // Keeps the buffer of `b` while the cap allows, and frees it otherwise.
  void give(Bytes& b) noexcept {
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::uint64_t cap = current_cap();
      if (b.size() > 0 && bytes_ + b.size() <= cap) {
        bytes_ += b.size();
        kept_.emplace_back();
        kept_.back().swap(b);
      }
      while (bytes_ > cap) {
        bytes_ -= kept_.back().size();
        kept_.pop_back();
      }
    } catch (...) {
    }
    Bytes().swap(b);
  }

 private:
  SpareBuffers() = default;

  // The cap, read again when the last reading is over a second old; 0 when
  // the memory rule cannot be read. Call under the mutex.
  std::uint64_t current_cap() {
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    if (!cap_read_ || now - cap_at_ > std::chrono::seconds(1)) {
      double limit_mb = 0;
      try {
        limit_mb = memory_limit_mb(getAvailableMemoryMB());
      } catch (...) {
      }
      const double sixteenth = limit_mb > 0 ? limit_mb * 1048576.0 / 16.0 : 0.0;
      cap_ = sixteenth < static_cast<double>(SPARE_CAP_BYTES) ? static_cast<std::uint64_t>(sixteenth)
                                                               : SPARE_CAP_BYTES;
      cap_at_ = now;
      cap_read_ = true;
    }
    return cap_;
  }

  std::mutex mutex_;
  std::vector<Bytes> kept_;
  std::uint64_t bytes_ = 0;
  std::uint64_t cap_ = 0;
  std::chrono::steady_clock::time_point cap_at_;
  bool cap_read_ = false;
};

}  // namespace chunk_io
}  // namespace Corvane

#endif
