// Adler-32 (zlib's checksum of a stream's bytes) sixteen bytes at a time.
// zlib's own adler32() takes a byte at a time; on a chunk that inflates fast
// (stored blocks, runs of zeros, values with few digits) it costs as much as
// the inflation. The chunk decoder checks a stream's checksum with this one
// instead (inflate_checked), and the fast stream's writer computes it here.
// Same value as zlib's for any bytes after any start value that a checksum
// can hold (each half below 65521: 1, or a checksum of bytes before).
#ifndef CORVANE_STORAGE_HDF5_CHUNK_ADLER_HPP
#define CORVANE_STORAGE_HDF5_CHUNK_ADLER_HPP

#include <zlib.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Corvane {
namespace chunk_io {

namespace adler_detail {

constexpr std::uint32_t BASE = 65521;
// The most bytes after which the sums, started below BASE, still fit 32 bits
// (zlib's NMAX); a multiple of 16.
constexpr std::size_t NMAX = 5552;

inline void bytes_scalar(std::uint32_t& a, std::uint32_t& b, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    a += p[i];
    b += a;
  }
}

}  // namespace adler_detail

// Adler-32 of `n` bytes at `p` after `adler` (1 for a stream's start, or
// the checksum of the bytes before).
inline std::uint32_t adler32_fast(std::uint32_t adler, const unsigned char* p, std::size_t n) {
  using namespace adler_detail;
  std::uint32_t a = adler & 0xffff, b = (adler >> 16) & 0xffff;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i w_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i w_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (n >= 16) {
    std::size_t blocks = (n < NMAX ? n : NMAX) / 16;
    n -= blocks * 16;
    // Each block of 16 bytes x0..x15 after sums (a, b) adds sum(x) to a and
    // 16 a + 16 x0 + 15 x1 + ... + x15 to b. `prior` sums, block by block,
    // what the blocks before added to a.
    b += a * static_cast<std::uint32_t>(blocks * 16);
    __m128i sum = zero, weighted = zero, prior = zero;
    do {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      p += 16;
      prior = _mm_add_epi32(prior, sum);
      sum = _mm_add_epi32(sum, _mm_sad_epu8(x, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), w_lo));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), w_hi));
    } while (--blocks > 0);
    alignas(16) std::uint32_t s[4], w[4], q[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(s), sum);
    _mm_store_si128(reinterpret_cast<__m128i*>(w), weighted);
    _mm_store_si128(reinterpret_cast<__m128i*>(q), prior);
    const std::uint64_t add_a = std::uint64_t(s[0]) + s[1] + s[2] + s[3];
    const std::uint64_t add_b = 16 * (std::uint64_t(q[0]) + q[1] + q[2] + q[3]) + w[0] + w[1] + w[2] + w[3];
    a = static_cast<std::uint32_t>((a + add_a) % BASE);
    b = static_cast<std::uint32_t>((b + add_b) % BASE);
  }
#endif
  while (n > 0) {
    const std::size_t len = n < NMAX ? n : NMAX;
    bytes_scalar(a, b, p, len);
    p += len;
    n -= len;
    a %= BASE;
    b %= BASE;
  }
  return b << 16 | a;
}

// Inflates the zlib stream of `n` bytes at `in` into `out` (`cap` bytes),
// its size into `got`, checking the stream's checksum with adler32_fast
// rather than zlib's own. Z_OK, or zlib's error; Z_BUF_ERROR when the bytes
// end before the stream does or `out` is too small, Z_DATA_ERROR when the
// checksum does not match. Bytes after the stream's end are ignored, as
// uncompress() ignores them.
inline int inflate_checked(unsigned char* out, std::size_t cap, const unsigned char* in, std::size_t n,
                           std::size_t& got) {
  got = 0;
#if ZLIB_VERNUM >= 0x1290
  if (n > UINT_MAX || cap > UINT_MAX) {
#endif
    uLongf dn = static_cast<uLongf>(cap);
    const int rc = uncompress(out, &dn, in, static_cast<uLong>(n));
    got = dn;
    return rc;
#if ZLIB_VERNUM >= 0x1290
  }
  z_stream s;
  std::memset(&s, 0, sizeof s);
  if (inflateInit(&s) != Z_OK) return Z_MEM_ERROR;
  // zlib still reads the header and the stored checksum, but computes none.
  if (inflateValidate(&s, 0) != Z_OK) {
    inflateEnd(&s);
    return Z_STREAM_ERROR;
  }
  s.next_in = const_cast<unsigned char*>(in);
  s.avail_in = static_cast<uInt>(n);
  s.next_out = out;
  s.avail_out = static_cast<uInt>(cap);
  int rc = inflate(&s, Z_FINISH);
  const std::size_t used = n - s.avail_in;
  got = cap - s.avail_out;
  inflateEnd(&s);
  if (rc == Z_STREAM_END) {
    // The stored checksum: the stream's last four bytes, most significant first.
    if (used < 6) return Z_DATA_ERROR;
    const unsigned char* t = in + used - 4;
    const std::uint32_t stored = std::uint32_t(t[0]) << 24 | std::uint32_t(t[1]) << 16 | std::uint32_t(t[2]) << 8 | t[3];
    return adler32_fast(1, out, got) == stored ? Z_OK : Z_DATA_ERROR;
  }
  // As uncompress() reports them: a stream cut short, or no room left.
  if (rc == Z_NEED_DICT || (rc == Z_BUF_ERROR && s.avail_out > 0)) rc = Z_DATA_ERROR;
  if (rc == Z_OK) rc = Z_BUF_ERROR;
  return rc;
#endif
}

}  // namespace chunk_io
}  // namespace Corvane

#endif
