// The filters of a chunk as the chunk transfers (hdf5_chunk_io.hpp) apply
// them: a dataset's chunk layout and filter pipeline, and how the bytes of one
// chunk are encoded (deflate at the stored level, or the fast stream of stored
// blocks and zero runs when sampling finds deflate not worth its time; HDF5's
// shuffle) and decoded. Nothing here reads or writes a chunk of a file.
#ifndef CORVANE_STORAGE_HDF5_CHUNK_CODEC_HPP
#define CORVANE_STORAGE_HDF5_CHUNK_CODEC_HPP

#include <H5Cpp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hdf5_chunk_adler.hpp"
#include "hdf5_chunk_buffers.hpp"
#include "hdf5_chunk_stream.hpp"
#include "hdf5_id.hpp"

namespace Corvane {
namespace chunk_io {

// ---------------------------------------------------------------------------
// Filters
// ---------------------------------------------------------------------------

struct Filter {
  H5Z_filter_t id;  // H5Z_FILTER_DEFLATE or H5Z_FILTER_SHUFFLE
  unsigned param;   // deflate level, or shuffle element size
};

// What a chunk transfer needs to know of a dataset.
struct Layout {
  hsize_t extent[2];
  hsize_t chunk[2];
  std::size_t elem;             // bytes per element
  std::vector<Filter> filters;  // pipeline order (applied in this order on write)
  std::size_t chunk_bytes() const { return static_cast<std::size_t>(chunk[0] * chunk[1]) * elem; }
};

// Reads the layout of `dset`. False when the chunk transfer does not apply:
// not a 2-D chunked dataset, element type other than `memtype`, a fill value
// other than the default, a filter other than deflate and shuffle, or one
// whose parameters do not fit the dataset's type.
// Call under the HDF5 lock.
inline bool probe(hid_t dset, hid_t memtype, bool for_write, Layout& out) {
  bool ok = false;
  const PropertyListId dcpl_id = creation_list_of(dset);
  const DataspaceId space_id(H5Dget_space(dset));
  const DatatypeId ftype_id(H5Dget_type(dset));
  const hid_t dcpl = dcpl_id.id(), space = space_id.id(), ftype = ftype_id.id();
  if (dcpl_id.valid() && space_id.valid() && ftype_id.valid()) {
    ok = H5Pget_layout(dcpl) == H5D_CHUNKED && H5Pget_chunk(dcpl, 2, out.chunk) == 2 &&
         H5Sget_simple_extent_ndims(space) == 2 && H5Sget_simple_extent_dims(space, out.extent, nullptr) == 2 &&
         H5Tequal(ftype, memtype) > 0 && out.chunk[0] > 0 && out.chunk[1] > 0;
    if (ok) {
      out.elem = H5Tget_size(ftype);
      // Chunks of more than 1 GiB stay with HDF5.
      ok = out.elem > 0 && static_cast<double>(out.chunk[0]) * static_cast<double>(out.chunk[1]) * out.elem <=
                               static_cast<double>(std::uint64_t(1) << 30);
    }
    H5D_fill_value_t fill;
    if (ok) ok = H5Pfill_value_defined(dcpl, &fill) >= 0 && fill == H5D_FILL_VALUE_DEFAULT;
    H5D_fill_time_t fill_time;
    if (ok) ok = H5Pget_fill_time(dcpl, &fill_time) >= 0 && fill_time != H5D_FILL_TIME_NEVER;
    if (ok) {
      const int n = H5Pget_nfilters(dcpl);
      out.filters.clear();
      for (int i = 0; ok && i < n; ++i) {
        unsigned flags = 0, config = 0;
        unsigned values[4] = {0, 0, 0, 0};
        std::size_t nvalues = 4;
        char fname[32];
        const H5Z_filter_t id = H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &nvalues, values,
                                               sizeof(fname), fname, &config);
        // Parameters as HDF5 records them: one deflate level of 0 to 9; one
        // shuffle element size, the type's (HDF5 sets it from the type when it
        // makes the dataset). Others (a damaged or edited file: a shuffle of
        // 0-byte elements would leave the bytes as stored) go to HDF5's own
        // pipeline, which refuses what it cannot apply.
        if (id == H5Z_FILTER_DEFLATE && nvalues == 1 && values[0] <= 9) {
          out.filters.push_back(Filter{id, values[0]});
        } else if (id == H5Z_FILTER_SHUFFLE && nvalues == 1 && values[0] == out.elem) {
          out.filters.push_back(Filter{id, values[0]});
        } else {
          ok = false;
        }
      }
    }
    if (ok && for_write) {
      // A file opened read-only takes the normal path, which reports the refusal.
      const FileId fid(H5Iget_file_id(dset));
      unsigned intent = 0;
      ok = fid.valid() && H5Fget_intent(fid.id(), &intent) >= 0 && (intent & H5F_ACC_RDWR) != 0;
    }
  }
  return ok;
}

// HDF5's shuffle: the first (n / size) * size bytes are regrouped by byte
// position, the remaining bytes follow unchanged; fewer than two elements are
// left as they are.
inline void shuffle(const unsigned char* src, unsigned char* dst, std::size_t n, std::size_t size, bool reverse) {
  const std::size_t count = size > 1 ? n / size : 0;
  if (count <= 1) {
    std::memcpy(dst, src, n);
    return;
  }
  for (std::size_t b = 0; b < size; ++b) {
    if (reverse) {
      const unsigned char* s = src + b * count;
      for (std::size_t e = 0; e < count; ++e) dst[e * size + b] = s[e];
    } else {
      unsigned char* d = dst + b * count;
      for (std::size_t e = 0; e < count; ++e) d[e] = src[e * size + b];
    }
  }
  const std::size_t done = count * size;
  std::memcpy(dst + done, src + done, n - done);
}

// Doubles computed in full precision shrink by about 4 % under deflate, at
// some 30 MB/s of one core: deflating them would dominate every write of an
// intermediate matrix, and every read would inflate them again. Zeros (the
// rows and columns of individuals a table lacks, an edge chunk's padding) do
// shrink, but deflate pays its full price on the values between them: a
// chunk of full-precision values with a sixth of its rows and columns zero
// still deflates at some 35 MB/s. So the chunk writer looks at a chunk of at
// least SAMPLE_MIN_BYTES apart from its zeros: when deflate would save less
// than SKIP_BELOW_SAVING of its nonzero values, as estimated from samples of
// them, the chunk is stored as the fast stream of hdf5_chunk_stream.hpp
// (stored blocks, each run of at least RUN_MIN_BYTES zeros a few bytes): its
// bytes copied with a little framing and a checksum, at memory speed both
// ways, and read by every deflate decoder as any other stream. Its filter
// mask stays 0 (see "Filter masks" in hdf5_chunk_io.hpp). Values with any structure
// (rounded or integer values, repeated values) shrink by far more and are
// deflated at the dataset's level; so are chunks whose zeros, too scattered
// for runs, are so many that deflate would shrink the fast stream below
// DEFLATE_BELOW_FAST of its size (twice the saving that makes values worth
// it: a third or more of the rows and columns zero, or of the words), and
// smaller chunks.
constexpr std::size_t SAMPLE_MIN_BYTES = std::size_t(256) << 10;
constexpr std::size_t SAMPLE_SLICES = 8;
constexpr std::size_t SAMPLE_SLICE_BYTES = std::size_t(16) << 10;
constexpr double SKIP_BELOW_SAVING = 0.15;
constexpr double DEFLATE_BELOW_FAST = 0.7;
// What deflate makes of a zero word among other values (a literal and a
// copy, or a longer copy), as measured on full-precision values.
constexpr double DEFLATED_ZERO_WORD_BYTES = 1.5;

// The fraction of their size that deflate at `level` leaves of samples of the
// nonzero 8-byte words of the chunk at `data` (`n` bytes): SAMPLE_SLICES
// runs of up to SAMPLE_SLICE_BYTES, each gathered from the words that follow
// one of SAMPLE_SLICES points spread evenly over the chunk. 1 when the chunk
// has no nonzero word; 0 when zlib fails, so that the chunk is deflated and
// the failure reported there.
inline double sample_ratio(const unsigned char* data, std::size_t n, int level, Buffers& bufs) {
  const std::size_t words = n / 8;
  const uLong bound = compressBound(static_cast<uLong>(SAMPLE_SLICE_BYTES));
  bufs.a.resize(SAMPLE_SLICE_BYTES);
  bufs.b.resize(bound);
  std::size_t raw = 0, packed = 0;
  for (std::size_t s = 0; s < SAMPLE_SLICES; ++s) {
    const std::size_t last = words * (s + 1) / SAMPLE_SLICES;
    std::size_t got = 0;
    for (std::size_t w = words * s / SAMPLE_SLICES; w < last && got < SAMPLE_SLICE_BYTES;) {
      if (w + 8 <= last && stream_detail::all_zero_words(data + 8 * w)) {
        w += 8;
        continue;
      }
      // Copied, then kept when nonzero: no branch on the value.
      std::memcpy(bufs.a.data() + got, data + 8 * w, 8);
      got += stream_detail::word_at(data + 8 * w) != 0 ? 8 : 0;
      ++w;
    }
    if (got == 0) continue;
    uLongf dn = bound;
    if (compress2(bufs.b.data(), &dn, bufs.a.data(), static_cast<uLong>(got), level) != Z_OK) return 0.0;
    raw += got;
    packed += dn;
  }
  return raw > 0 ? static_cast<double>(packed) / static_cast<double>(raw) : 1.0;
}

// True when deflate is worth running on the chunk at `data` (see above);
// otherwise `bufs.scan` holds the chunk's runs of zeros.
inline bool worth_deflating(const Layout& lay, const unsigned char* data, int level, Buffers& bufs) {
  const std::size_t n = lay.chunk_bytes();
  if (n < SAMPLE_MIN_BYTES) return true;
  const double ratio = sample_ratio(data, n, level, bufs);
  if (ratio < 1.0 - SKIP_BELOW_SAVING) return true;
  zero_runs(data, n, bufs.scan);
  const double fast = static_cast<double>(n - bufs.scan.run_bytes);
  const double scattered = static_cast<double>(bufs.scan.short_bytes);
  const double deflated = ratio * (fast - scattered) + scattered / 8.0 * DEFLATED_ZERO_WORD_BYTES;
  return deflated < DEFLATE_BELOW_FAST * fast;
}

// Applies all the filters forward to `data` (chunk bytes); the result is in
// bufs.a or bufs.b, returned with its size. False when zlib fails.
inline bool encode(const Layout& lay, const unsigned char* data, Buffers& bufs, const unsigned char*& out,
                   std::size_t& size) {
  const unsigned char* cur = data;
  std::size_t n = lay.chunk_bytes();
  for (std::size_t i = 0; i < lay.filters.size(); ++i) {
    const Filter& f = lay.filters[i];
    Bytes& dst = (cur == bufs.a.data()) ? bufs.b : bufs.a;
    if (f.id == H5Z_FILTER_DEFLATE) {
      // Sampled when deflate comes first (the store's own order) and so runs
      // on the chunk's own bytes.
      const bool fast = cur == data && !worth_deflating(lay, cur, static_cast<int>(f.param), bufs);
      uLongf dn = compressBound(static_cast<uLong>(n));
      if (dst.size() < dn) dst.resize(dn);
      std::size_t got = 0;
      if (fast && stored_with_zero_runs(cur, n, bufs.scan.runs, dst.data(), dst.size(), got)) {
        dn = static_cast<uLongf>(got);
      } else if (compress2(dst.data(), &dn, cur, static_cast<uLong>(n), static_cast<int>(f.param)) != Z_OK) {
        return false;
      }
      n = dn;
    } else {
      if (dst.size() < n) dst.resize(n);
      shuffle(cur, dst.data(), n, f.param, false);
    }
    cur = dst.data();
  }
  out = cur;
  size = n;
  return true;
}

// Why a stored chunk was refused (decode(), and the chunk reader's check of
// its stored size): its deflate stream is damaged, its bytes decode to more
// or fewer than one chunk, or it is stored in more bytes than any encoding
// of a chunk takes. None: it was not refused for what is stored (zlib had no
// memory, say).
enum class Undecoded { None, Inflate, Size, Oversized };

// Undoes the filters of a stored chunk of `n` bytes held in bufs.a (those
// whose bit is set in `mask` were skipped when it was written). The chunk's
// bytes end in `dst` (chunk_bytes() long): the last filter undone writes
// there. False when the stored bytes do not decode to exactly one chunk,
// with the cause in `why` when given.
inline bool decode(const Layout& lay, std::size_t n, unsigned mask, Buffers& bufs, unsigned char* dst,
                   Undecoded* why = nullptr) {
  const std::size_t want = lay.chunk_bytes();
  const auto refuse = [&](Undecoded cause) {
    if (why) *why = cause;
    return false;
  };
  std::size_t last = lay.filters.size();  // the filter undone last
  for (std::size_t i = 0; i < lay.filters.size() && last == lay.filters.size(); ++i) {
    if (!(mask & (1u << i))) last = i;
  }
  if (last == lay.filters.size()) {
    if (n != want) return refuse(Undecoded::Size);
    std::memcpy(dst, bufs.a.data(), want);
    return true;
  }
  Bytes* cur = &bufs.a;
  Bytes* other = &bufs.b;
  for (std::size_t i = lay.filters.size(); i-- > 0;) {
    if (mask & (1u << i)) continue;
    const Filter& f = lay.filters[i];
    // Shuffling keeps the size, which may pass the chunk's before inflating:
    // only a whole chunk goes to `dst`.
    const bool deflate = f.id == H5Z_FILTER_DEFLATE;
    if (i == last && !deflate && n != want) return refuse(Undecoded::Size);
    unsigned char* out = dst;
    if (i != last) {
      const std::size_t need = deflate ? want : std::max(want, n);
      if (other->size() < need) other->resize(need);
      out = other->data();
    }
    if (deflate) {
      std::size_t got = 0;
      const int rc = inflate_checked(out, want, cur->data(), n, got);
      if (rc != Z_OK) return refuse(rc == Z_MEM_ERROR ? Undecoded::None : Undecoded::Inflate);
      n = got;
    } else {
      shuffle(cur->data(), out, n, f.param, true);
    }
    std::swap(cur, other);
  }
  return n == want || refuse(Undecoded::Size);
}

}  // namespace chunk_io
}  // namespace Corvane

#endif
