// Byte buffers of the store's chunk transfers (hdf5_chunk_io.hpp): a buffer
// that grows on demand, the buffer set of one thread, and the spare buffers
// kept from one transfer to the next.
#ifndef CORVANE_STORAGE_HDF5_CHUNK_BUFFERS_HPP
#define CORVANE_STORAGE_HDF5_CHUNK_BUFFERS_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Corvane {
namespace chunk_io {

// A byte buffer that grows on demand and is never zero-filled: every byte a
// transfer reads from it was written first.
class Bytes {
 public:
  void resize(std::size_t n) {
    if (n > size_) {
      data_.reset(new unsigned char[n]);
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
  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_ = 0;
};

// Per-thread working buffers, reused across chunks.
struct Buffers {
  Bytes a, b;
};

// Chunk-sized buffers kept from one transfer to the next, at most `cap`
// bytes of them (the caller's cap: SPARE_CAP_BYTES, less when the memory rule
// allows less). A buffer of several MB freed by one transfer goes back to the
// operating system, and the next transfer's first touch of a new one faults
// every page in again: the analysis makes thousands of transfers, and
// faulting their buffers in was a large part of its system time. Used from
// the calling thread of a transfer (never inside a parallel region), under a
// mutex all the same.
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
  // Keeps the buffer of `b` while the kept buffers stay within `cap` bytes,
  // and frees it otherwise; buffers kept beyond a cap that has shrunk are
  // freed too.
  void give(Bytes& b, std::uint64_t cap) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (b.size() > 0 && bytes_ + b.size() <= cap) {
      bytes_ += b.size();
      kept_.emplace_back();
      kept_.back().swap(b);
    }
    Bytes().swap(b);
    while (bytes_ > cap) {
      bytes_ -= kept_.back().size();
      kept_.pop_back();
    }
  }

 private:
  SpareBuffers() = default;
  std::mutex mutex_;
  std::vector<Bytes> kept_;
  std::uint64_t bytes_ = 0;
};

}  // namespace chunk_io
}  // namespace Corvane

#endif
