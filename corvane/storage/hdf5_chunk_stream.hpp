// The chunk writer's fast zlib stream (hdf5_chunk_io.hpp): a chunk's bytes as
// stored blocks, except its long runs of zero bytes, each written as one
// block of fixed Huffman codes (a literal 0 and copies of the byte before).
// Any deflate decoder reads it as any other zlib stream: stored blocks are
// copied, a run of zeros costs about two bytes per 258 bytes, and writing it
// touches each byte once (a copy and the checksum).
//
// Zeros are scanned for in 8-byte words from the chunk's start; a run is at
// least RUN_MIN_BYTES long (shorter runs stay in the stored blocks, where a
// block switch would cost more than they save).
#ifndef CORVANE_STORAGE_HDF5_CHUNK_STREAM_HPP
#define CORVANE_STORAGE_HDF5_CHUNK_STREAM_HPP

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hdf5_chunk_adler.hpp"

namespace Corvane {
namespace chunk_io {

constexpr std::size_t RUN_MIN_BYTES = 64;

// A run of zero bytes of a chunk: [offset, offset + length).
struct ZeroRun {
  std::size_t offset, length;
};

// What zero_runs found in a chunk.
struct ZeroScan {
  std::vector<ZeroRun> runs;  // runs of at least RUN_MIN_BYTES, in order
  std::size_t run_bytes = 0;  // bytes in those runs
  std::size_t short_bytes = 0;  // bytes of zero words outside them
};

namespace stream_detail {

inline std::uint64_t word_at(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether one of the 8 words at `p` is zero, and whether all of them are.
inline bool any_zero_word(const unsigned char* p) {
  bool z = false;
  for (int i = 0; i < 8; ++i) z |= word_at(p + 8 * i) == 0;
  return z;
}
inline bool all_zero_words(const unsigned char* p) {
  std::uint64_t o = 0;
  for (int i = 0; i < 8; ++i) o |= word_at(p + 8 * i);
  return o == 0;
}

}  // namespace stream_detail

// Finds the zero words of the `n` bytes at `data`: runs of at least
// RUN_MIN_BYTES into `scan.runs`, the others counted. Blocks of 8 words
// without a zero word, and blocks of 8 zero words inside a run, are passed
// over whole.
inline void zero_runs(const unsigned char* data, std::size_t n, ZeroScan& scan) {
  scan.runs.clear();
  scan.run_bytes = 0;
  scan.short_bytes = 0;
  const std::size_t words = n / 8;
  std::size_t w = 0, start = 0, len = 0;  // the current run of zero words
  const auto close = [&]() {
    if (len * 8 >= RUN_MIN_BYTES) {
      scan.runs.push_back(ZeroRun{start * 8, len * 8});
      scan.run_bytes += len * 8;
    } else {
      scan.short_bytes += len * 8;
    }
    len = 0;
  };
  while (w < words) {
    if (w + 8 <= words) {
      if (len == 0 && !stream_detail::any_zero_word(data + 8 * w)) {
        w += 8;
        continue;
      }
      if (len > 0 && stream_detail::all_zero_words(data + 8 * w)) {
        len += 8;
        w += 8;
        continue;
      }
    }
    if (stream_detail::word_at(data + 8 * w) == 0) {
      if (len == 0) start = w;
      ++len;
    } else if (len > 0) {
      close();
    }
    ++w;
  }
  if (len > 0) close();
}

namespace stream_detail {

// Bits written least significant first, as deflate packs them.
class BitWriter {
 public:
  BitWriter(unsigned char* out, std::size_t cap) : out_(out), cap_(cap) {}
  // `count` (at most 24) bits of `bits`.
  void put(std::uint32_t bits, int count) {
    acc_ |= static_cast<std::uint64_t>(bits) << fill_;
    fill_ += count;
    while (fill_ >= 8) {
      byte(static_cast<unsigned char>(acc_));
      acc_ >>= 8;
      fill_ -= 8;
    }
  }
  // A Huffman code, sent most significant bit first.
  void code(std::uint32_t c, int count) {
    std::uint32_t r = 0;
    for (int i = 0; i < count; ++i) r |= ((c >> i) & 1u) << (count - 1 - i);
    put(r, count);
  }
  // Pads to a byte boundary with zero bits.
  void align() {
    if (fill_ > 0) put(0, 8 - fill_);
  }
  // Bytes copied at a byte boundary.
  void bytes(const unsigned char* p, std::size_t n) {
    if (n > cap_ - pos_) {
      ok_ = false;
      return;
    }
    std::memcpy(out_ + pos_, p, n);
    pos_ += n;
  }
  bool ok() const { return ok_; }
  std::size_t size() const { return pos_; }

 private:
  void byte(unsigned char b) {
    if (pos_ >= cap_) {
      ok_ = false;
      return;
    }
    out_[pos_++] = b;
  }
  unsigned char* out_;
  std::size_t cap_, pos_ = 0;
  std::uint64_t acc_ = 0;
  int fill_ = 0;
  bool ok_ = true;
};

// The fixed Huffman code of a literal/length symbol (RFC 1951, 3.2.6).
inline void fixed_symbol(BitWriter& bw, unsigned sym) {
  if (sym < 144) {
    bw.code(0x30 + sym, 8);
  } else if (sym < 256) {
    bw.code(0x190 + sym - 144, 9);
  } else if (sym < 280) {
    bw.code(sym - 256, 7);
  } else {
    bw.code(0xC0 + sym - 280, 8);
  }
}

// A copy of `len` (3 to 258) bytes at distance 1.
inline void copy_previous(BitWriter& bw, std::size_t len) {
  static const unsigned short base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  static const unsigned char extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  int k = 28;
  while (base[k] > len) --k;
  fixed_symbol(bw, 257 + static_cast<unsigned>(k));
  if (extra[k] > 0) bw.put(static_cast<std::uint32_t>(len - base[k]), extra[k]);
  bw.code(0, 5);  // distance code 0: distance 1
}

// Stored blocks of the `n` bytes at `p` (n > 0), the last one final when
// `last`.
inline void stored_blocks(BitWriter& bw, const unsigned char* p, std::size_t n, bool last) {
  while (n > 0) {
    const std::size_t len = n < 65535 ? n : 65535;
    n -= len;
    bw.put(last && n == 0 ? 1u : 0u, 3);  // BFINAL, BTYPE 00
    bw.align();
    const unsigned char head[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                                   static_cast<unsigned char>(~len), static_cast<unsigned char>(~len >> 8)};
    bw.bytes(head, 4);
    bw.bytes(p, len);
    p += len;
  }
}

// One fixed-Huffman block of `n` (> 0) zero bytes.
inline void zero_block(BitWriter& bw, std::size_t n, bool last) {
  bw.put(last ? 3u : 2u, 3);  // BFINAL, BTYPE 01
  fixed_symbol(bw, 0);
  --n;
  while (n >= 3) {
    // Never leave 1 or 2 bytes, which no copy can take.
    std::size_t len = n < 258 ? n : 258;
    if (n - len > 0 && n - len < 3) len = n - 3;
    copy_previous(bw, len);
    n -= len;
  }
  for (; n > 0; --n) fixed_symbol(bw, 0);
  fixed_symbol(bw, 256);
}

// Adler-32 after `n` more zero bytes.
inline uLong adler_zeros(uLong adler, std::size_t n) {
  const std::uint64_t mod = 65521;
  const std::uint64_t a = adler & 0xffff, b = (adler >> 16) & 0xffff;
  return static_cast<uLong>(((b + (n % mod) * a) % mod) << 16 | a);
}

// zlib's Adler-32 of `n` bytes.
inline uLong adler_bytes(uLong adler, const unsigned char* p, std::size_t n) {
  return adler32_fast(static_cast<std::uint32_t>(adler), p, n);
}

}  // namespace stream_detail

// Writes into `out` (`cap` bytes) the zlib stream of the `n` (> 0) bytes at
// `data` whose runs of zeros are `runs`; its size into `size`. False when
// `cap` is too small.
inline bool stored_with_zero_runs(const unsigned char* data, std::size_t n, const std::vector<ZeroRun>& runs,
                                  unsigned char* out, std::size_t cap, std::size_t& size) {
  using namespace stream_detail;
  BitWriter bw(out, cap);
  bw.put(0x78, 8);  // deflate, 32K window
  bw.put(0x01, 8);  // no dictionary, fastest; (0x7801 % 31 == 0)
  uLong adler = adler32(0L, Z_NULL, 0);
  std::size_t at = 0;
  for (std::size_t i = 0; i <= runs.size(); ++i) {
    const std::size_t end = i < runs.size() ? runs[i].offset : n;
    if (end > at) {
      stored_blocks(bw, data + at, end - at, i == runs.size());
      adler = adler_bytes(adler, data + at, end - at);
    }
    if (i == runs.size()) break;
    const ZeroRun& r = runs[i];
    const bool last = r.offset + r.length == n;
    zero_block(bw, r.length, last);
    adler = adler_zeros(adler, r.length);
    at = r.offset + r.length;
    if (last) break;
  }
  bw.align();
  const unsigned char tail[4] = {static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
                                 static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
  bw.bytes(tail, 4);
  size = bw.size();
  return bw.ok();
}

}  // namespace chunk_io
}  // namespace Corvane

#endif
