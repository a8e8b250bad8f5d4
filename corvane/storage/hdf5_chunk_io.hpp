// Throughput machinery of the matrix store: the chunk cache of every chunked
// dataset, and whole and block transfers that move whole compressed chunks.
//
// Chunk cache. HDF5's default cache (1 MiB) holds no chunk of 1024 x 1024
// doubles, so a strip read or written through the normal path decompresses
// (or compresses) its chunks once per strip that touches them. Every chunked
// dataset the store opens or creates gets an access list whose cache holds one
// strip of chunks along either dimension, capped at 256 MiB and at the memory
// rule's limit (never below HDF5's default). HDF5 keeps the cache on the
// shared dataset object: it takes effect only when no other handle of the same
// dataset is open, so an opening closes its probing handle before it reopens
// with the access list.
//
// Chunk transfers. A whole or block transfer (unit stride and block) of whole
// chunks (a block whose edges lie on chunk boundaries or on the extent's edge)
// made outside a parallel region on a chunked dataset whose filters are only
// deflate and shuffle, whose element type is the memory type and whose fill
// value is the default, runs in windows of chunks as:
//   - serial HDF5 calls on the calling thread under the HDF5 lock, in chunk
//     order, that read or write whole stored chunks (H5Dread_chunk,
//     H5Dwrite_chunk);
//   - OpenMP threads applying the dataset's filters in its pipeline order
//     (deflate by zlib's compress2 at the stored level, or as the fast
//     stream of stored blocks and zero runs, see below; shuffle by the
//     stored element size), with per-thread buffers reused across chunks; they make
//     no HDF5 call.
// The bytes stored are those a normal write stores: an edge chunk (whose
// padding beyond the extent HDF5 keeps) is read, merged and written back; a
// chunk never written reads as the fill value 0.
// Anything else (other filters or layouts, strided selections, type
// conversions, calls inside a parallel region, and writes over a chunk stored
// with a filter skipped, see below) returns NotApplicable and the caller takes
// the normal path.
//
// Filter masks. HDF5 (1.10) keeps on the shared dataset object (one for all
// open handles of a dataset in the process) the address, size and filter mask
// of the chunk it looked up last. A direct chunk write (H5Dwrite_chunk)
// records there the new address and size but the filter mask the chunk had
// before (0 for a new chunk), whatever mask it writes: until that entry is
// replaced, HDF5's own reads of the chunk in the same process (H5Dread,
// H5Dread_chunk) undo the wrong filters, and fail or return wrong values,
// through every handle of the dataset. No call of HDF5's API resets the entry
// while a handle of the dataset is open (a dataset of one chunk never
// replaces it). So the chunk writer never changes a chunk's mask: every chunk
// it writes carries all of the dataset's filters (mask 0), and a write over a
// chunk that another writer stored with a filter skipped takes the normal
// path, which records masks correctly. The chunk reader takes each chunk's
// mask from the chunk index itself, and honours the skipped filters.
//
// The thread count comes from the thread rule, evaluated on the calling thread
// before the region (it may raise an R warning for a bad environment
// variable; no lock is held then).
#ifndef CORVANE_STORAGE_HDF5_CHUNK_IO_HPP
#define CORVANE_STORAGE_HDF5_CHUNK_IO_HPP

#include <H5Cpp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../common/interrupt.hpp"
#include "../common/memory.hpp"
#include "../common/openmp.hpp"
#include "../common/test_seam.hpp"
#include "../common/threads.hpp"
#include "hdf5_chunk_buffers.hpp"
#include "hdf5_chunk_stream.hpp"
#include "hdf5_id.hpp"
#include "hdf5_lock.hpp"

namespace Corvane {
namespace chunk_io {

// Largest chunk cache of one dataset.
constexpr std::uint64_t CACHE_CAP_BYTES = std::uint64_t(256) << 20;
// HDF5's default cache size and slot count: the smallest cache given.
constexpr std::uint64_t CACHE_FLOOR_BYTES = std::uint64_t(1) << 20;
constexpr std::size_t CACHE_FLOOR_SLOTS = 521;
// Bound on the chunk buffers of one transfer (all threads together).
constexpr std::uint64_t BUFFER_CAP_BYTES = std::uint64_t(512) << 20;

// ---------------------------------------------------------------------------
// Chunk cache
// ---------------------------------------------------------------------------

// Smallest prime at or above n (n small: trial division).
inline std::size_t prime_at_least(std::size_t n) {
  if (n <= 2) return 2;
  for (std::size_t p = n | 1;; p += 2) {
    bool prime = true;
    for (std::size_t d = 3; d * d <= p; d += 2) {
      if (p % d == 0) {
        prime = false;
        break;
      }
    }
    if (prime) return p;
  }
}

// Cache size for a dataset of extent `ext` and chunks `chunk` of `elem`-byte
// elements: one strip of chunks along the dimension with more chunks, capped
// at CACHE_CAP_BYTES and at `limit_bytes`, at least CACHE_FLOOR_BYTES.
inline std::uint64_t cache_bytes(const hsize_t ext[2], const hsize_t chunk[2], std::size_t elem,
                                 std::uint64_t limit_bytes) {
  if (chunk[0] == 0 || chunk[1] == 0 || elem == 0) return CACHE_FLOOR_BYTES;
  const std::uint64_t n0 = std::max<hsize_t>(1, (ext[0] + chunk[0] - 1) / chunk[0]);
  const std::uint64_t n1 = std::max<hsize_t>(1, (ext[1] + chunk[1] - 1) / chunk[1]);
  const double chunk_bytes = static_cast<double>(chunk[0]) * static_cast<double>(chunk[1]) * elem;
  double want = static_cast<double>(std::max(n0, n1)) * chunk_bytes;
  want = std::min(want, static_cast<double>(std::min(CACHE_CAP_BYTES, limit_bytes)));
  const std::uint64_t bytes = static_cast<std::uint64_t>(want);
  return std::max(bytes, CACHE_FLOOR_BYTES);
}

// The memory rule's limit in bytes, read now.
inline std::uint64_t memory_rule_bytes() {
  const double mb = memory_limit_mb(getAvailableMemoryMB());
  if (!(mb > 0)) return 0;
  return static_cast<std::uint64_t>(mb * 1048576.0);
}

// Sets on `dapl` the cache of a dataset of extent `ext` whose creation list
// is `dcpl`. Does nothing for a dataset that is not a 2-D chunked one.
inline void set_chunk_cache(hid_t dapl, hid_t dcpl, const hsize_t ext[2], std::size_t elem) {
  if (dcpl < 0 || H5Pget_layout(dcpl) != H5D_CHUNKED) return;
  hsize_t chunk[2] = {0, 0};
  if (H5Pget_chunk(dcpl, 2, chunk) != 2) return;
  const std::uint64_t bytes = cache_bytes(ext, chunk, elem, memory_rule_bytes());
  const double chunk_bytes = static_cast<double>(chunk[0]) * static_cast<double>(chunk[1]) * elem;
  const double fit = chunk_bytes > 0 ? static_cast<double>(bytes) / chunk_bytes : 1.0;
  const std::size_t held = static_cast<std::size_t>(std::max(1.0, std::min(fit, 1e6)));
  const std::size_t slots = prime_at_least(std::max(CACHE_FLOOR_SLOTS, 100 * held));
  (void)H5Pset_chunk_cache(dapl, slots, static_cast<std::size_t>(bytes), H5D_CHUNK_CACHE_W0_DEFAULT);
}

// The creation list every dataset of the store starts from: storage is filled
// with zeros when HDF5 allocates it, so a part never written reads as 0, never
// as the bytes of space a removed dataset freed (the chunk transfers rely on
// the default fill).
inline H5::DSetCreatPropList zero_fill_creation_list() {
  H5::DSetCreatPropList plist;
  (void)H5Pset_fill_time(plist.getId(), H5D_FILL_TIME_ALLOC);
  return plist;
}

// Access list for creating a dataset of extent `ext` with creation list
// `dcpl` and element type `type`.
inline H5::DSetAccPropList creation_access_list(const H5::DSetCreatPropList& dcpl, const hsize_t ext[2],
                                                const H5::DataType& type) {
  H5::DSetAccPropList dapl;
  set_chunk_cache(dapl.getId(), dcpl.getId(), ext, type.getSize());
  return dapl;
}

// Opens the dataset at `path` with the chunk cache sized for it: a chunked
// dataset is opened once to read its layout, closed, and opened again with
// its access list. HDF5 exceptions pass to the caller.
inline H5::DataSet open_with_cache(H5::H5File* file, const std::string& path) {
  H5::DataSet probe = file->openDataSet(path);
  bool chunked = false;
  H5::DSetAccPropList dapl;
  {
    const PropertyListId dcpl = creation_list_of(probe.getId());
    if (dcpl.valid() && H5Pget_layout(dcpl.id()) == H5D_CHUNKED) {
      H5::DataSpace space = probe.getSpace();
      if (space.getSimpleExtentNdims() == 2) {
        hsize_t ext[2] = {0, 0};
        space.getSimpleExtentDims(ext);
        chunked = true;
        set_chunk_cache(dapl.getId(), dcpl.id(), ext, probe.getDataType().getSize());
      }
    }
  }
  if (!chunked) return probe;
  probe.close();
  return file->openDataSet(path, dapl);
}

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
// other than the default, or a filter other than deflate and shuffle.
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
        if (id == H5Z_FILTER_DEFLATE && nvalues >= 1 && values[0] <= 9) {
          out.filters.push_back(Filter{id, values[0]});
        } else if (id == H5Z_FILTER_SHUFFLE) {
          out.filters.push_back(Filter{id, nvalues >= 1 ? values[0] : static_cast<unsigned>(out.elem)});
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
// mask stays 0 (see "Filter masks" above). Values with any structure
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

// Undoes the filters of a stored chunk of `n` bytes held in bufs.a (those
// whose bit is set in `mask` were skipped when it was written). The chunk's
// bytes end in `dst` (chunk_bytes() long). False when the stored bytes do not
// decode to exactly one chunk.
inline bool decode(const Layout& lay, std::size_t n, unsigned mask, Buffers& bufs, unsigned char* dst) {
  const std::size_t want = lay.chunk_bytes();
  Bytes* cur = &bufs.a;
  Bytes* other = &bufs.b;
  for (std::size_t i = lay.filters.size(); i-- > 0;) {
    if (mask & (1u << i)) continue;
    const Filter& f = lay.filters[i];
    if (f.id == H5Z_FILTER_DEFLATE) {
      if (other->size() < want) other->resize(want);
      uLongf dn = static_cast<uLongf>(want);
      if (uncompress(other->data(), &dn, cur->data(), static_cast<uLong>(n)) != Z_OK) return false;
      n = dn;
    } else {
      if (other->size() < n) other->resize(n);
      shuffle(cur->data(), other->data(), n, f.param, true);
    }
    std::swap(cur, other);
  }
  if (n != want) return false;
  std::memcpy(dst, cur->data(), want);
  return true;
}

// ---------------------------------------------------------------------------
// Transfers
// ---------------------------------------------------------------------------

enum class Outcome { NotApplicable, Done, Failed };

namespace detail {

// The chunks a block touches, in row-major chunk order.
struct Grid {
  hsize_t first[2], n[2];
  hsize_t total() const { return n[0] * n[1]; }
};

inline Grid grid_of(const Layout& lay, const hsize_t off[2], const hsize_t cnt[2]) {
  Grid g;
  for (int d = 0; d < 2; ++d) {
    g.first[d] = off[d] / lay.chunk[d];
    g.n[d] = (off[d] + cnt[d] - 1) / lay.chunk[d] - g.first[d] + 1;
  }
  return g;
}

// One chunk of a transfer: its origin, the part of it the block covers
// (relative to the chunk: lo, len), and its stored bytes while in transit.
struct Piece {
  hsize_t origin[2];
  hsize_t lo[2], len[2];
  bool whole;      // the block covers the whole chunk, and the chunk lies inside the extent
  bool stored;     // the chunk was written before (its bytes are in `raw`)
  unsigned mask;   // filters skipped when it was stored
  std::size_t size;
  Bytes raw;
};

inline void place(Piece& p, const Layout& lay, const Grid& g, hsize_t k, const hsize_t off[2],
                  const hsize_t cnt[2]) {
  const hsize_t idx[2] = {g.first[0] + k / g.n[1], g.first[1] + k % g.n[1]};
  p.whole = true;
  p.stored = false;
  p.mask = 0;
  p.size = 0;
  for (int d = 0; d < 2; ++d) {
    p.origin[d] = idx[d] * lay.chunk[d];
    const hsize_t a = std::max(p.origin[d], off[d]);
    const hsize_t b = std::min(p.origin[d] + lay.chunk[d], off[d] + cnt[d]);
    p.lo[d] = a - p.origin[d];
    p.len[d] = b - a;
    if (p.lo[d] != 0 || p.len[d] != lay.chunk[d]) p.whole = false;
  }
}

inline void quiet_hdf5() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

// Largest stored chunk accepted (the file is untrusted): what deflate may make
// of a chunk, plus slack.
inline std::size_t stored_cap(const Layout& lay) {
  return static_cast<std::size_t>(compressBound(static_cast<uLong>(lay.chunk_bytes()))) + 4096;
}

// Reads the stored bytes of chunk `p` into p.raw; a chunk never written is
// left with stored = false. The filter mask is the chunk index's own (it
// flushes the chunk cache first): H5Dread_chunk reports the one HDF5 recorded
// on its last lookup. Call under the HDF5 lock. False on failure.
inline bool fetch(hid_t dset, const Layout& lay, Piece& p) {
  haddr_t addr = HADDR_UNDEF;
  hsize_t size = 0;
  unsigned mask = 0;
  if (H5Dget_chunk_info_by_coord(dset, p.origin, &mask, &addr, &size) < 0) return false;
  if (addr == HADDR_UNDEF) return true;
  if (size > stored_cap(lay)) return false;
  if (p.raw.size() < size) p.raw.resize(static_cast<std::size_t>(size));
  uint32_t filters = 0;
  if (H5Dread_chunk(dset, H5P_DEFAULT, p.origin, &filters, p.raw.data()) < 0) return false;
  p.stored = true;
  p.mask = mask;
  p.size = static_cast<std::size_t>(size);
  return true;
}

// True when no chunk of the block (`g`) is stored with a filter skipped, so
// that direct writes over them keep HDF5's record of their masks true (see
// "Filter masks" above). Call under the HDF5 lock. False also when the index
// cannot be read: the normal path then reports the failure.
inline bool masks_clear(hid_t dset, const Layout& lay, const Grid& g) {
  if (lay.filters.empty()) return true;
  for (hsize_t k = 0; k < g.total(); ++k) {
    const hsize_t origin[2] = {(g.first[0] + k / g.n[1]) * lay.chunk[0], (g.first[1] + k % g.n[1]) * lay.chunk[1]};
    haddr_t addr = HADDR_UNDEF;
    hsize_t size = 0;
    unsigned mask = 0;
    if (H5Dget_chunk_info_by_coord(dset, origin, &mask, &addr, &size) < 0) return false;
    if (addr != HADDR_UNDEF && mask != 0) return false;
  }
  return true;
}

// The chunk bytes of `p` in `chunk`: its stored bytes decoded, or the fill
// value 0 for a chunk never written.
inline bool unpack(const Layout& lay, Piece& p, Buffers& bufs, Bytes& chunk) {
  if (!p.stored) {
    std::memset(chunk.data(), 0, lay.chunk_bytes());
    return true;
  }
  std::swap(bufs.a, p.raw);  // decode reads from bufs.a
  const bool ok = decode(lay, p.size, p.mask, bufs, chunk.data());
  std::swap(bufs.a, p.raw);
  return ok;
}

// Threads and window (chunks in transit at once) of one transfer: the thread
// rule, bounded by the chunks and by the buffers' memory.
struct Plan {
  int threads;
  hsize_t window;
};

inline Plan plan_of(const Layout& lay, hsize_t chunks) {
  const int rule = clamp_region_threads(test_seam::value("chunk_transfer_threads", initDTthreads()));
  const double stored = static_cast<double>(stored_cap(lay));
  // Per thread: the chunk and two filter buffers; per chunk in transit: its stored bytes.
  const double per_thread = 3.0 * stored;
  double t = std::min<double>(rule, static_cast<double>(chunks));
  t = std::max(1.0, std::min(t, static_cast<double>(BUFFER_CAP_BYTES) / (2.0 * per_thread)));
  const double room = static_cast<double>(BUFFER_CAP_BYTES) / 2.0 / stored;
  double w = std::min(2.0 * t, static_cast<double>(chunks));
  w = std::max(1.0, std::min(w, room));
  Plan p;
  p.threads = clamp_region_threads(static_cast<int>(t));
  p.window = static_cast<hsize_t>(w);
  return p;
}

// Validates a transfer and fills its layout, offset and count (`cnt_in` null:
// the whole extent). False when the chunk transfer does not apply.
inline bool prepare(hid_t dset, hid_t memtype, bool for_write, const hsize_t off_in[2], const hsize_t* cnt_in,
                    Layout& lay, hsize_t off[2], hsize_t cnt[2]) {
  if (omp_in_parallel()) return false;
  {
    HDF5LockGuard lock;
    quiet_hdf5();
    if (!probe(dset, memtype, for_write, lay)) return false;
  }
  for (int d = 0; d < 2; ++d) {
    off[d] = cnt_in ? off_in[d] : 0;
    cnt[d] = cnt_in ? cnt_in[d] : lay.extent[d];
    if (cnt[d] == 0 || cnt[d] > lay.extent[d] || off[d] > lay.extent[d] - cnt[d]) return false;
    // Only blocks made of whole chunks (up to the extent's edge): a chunk
    // used in part goes through HDF5's chunk cache, which decodes and encodes
    // it once for all the blocks that share it.
    const hsize_t end = off[d] + cnt[d];
    if (off[d] % lay.chunk[d] != 0 || (end % lay.chunk[d] != 0 && end != lay.extent[d])) return false;
  }
  return true;
}

// Places the window's pieces k0 .. k0 + n - 1 and reads, under the HDF5 lock,
// the stored bytes of all of them (`all`) or of the edge chunks only.
inline bool fetch_window(hid_t dset, const Layout& lay, const Grid& g, hsize_t k0, long long n,
                         const hsize_t off[2], const hsize_t cnt[2], std::vector<Piece>& pieces, bool all) {
  HDF5LockGuard lock;
  quiet_hdf5();
  for (long long i = 0; i < n; ++i) {
    Piece& p = pieces[static_cast<std::size_t>(i)];
    place(p, lay, g, k0 + static_cast<hsize_t>(i), off, cnt);
    if ((all || !p.whole) && !fetch(dset, lay, p)) return false;
  }
  return true;
}

// Copies the part of chunk `p` that the block covers between the chunk's
// bytes and the block's (row-major, cnt[1] elements a row).
inline void copy_piece(const Layout& lay, const Piece& p, const hsize_t off[2], const hsize_t cnt[2],
                       unsigned char* chunk, unsigned char* block, bool into_chunk) {
  const std::size_t elem = lay.elem;
  const std::size_t run = static_cast<std::size_t>(p.len[1]) * elem;
  for (hsize_t r = 0; r < p.len[0]; ++r) {
    unsigned char* c = chunk + ((p.lo[0] + r) * lay.chunk[1] + p.lo[1]) * elem;
    unsigned char* b = block + ((p.origin[0] + p.lo[0] + r - off[0]) * cnt[1] + p.origin[1] + p.lo[1] - off[1]) * elem;
    if (into_chunk) {
      std::memcpy(c, b, run);
    } else {
      std::memcpy(b, c, run);
    }
  }
}

// The buffers of one transfer: the window's pieces, and each thread's
// filter buffers and chunk scratch. They start from the spare buffers (those
// every transfer uses first) and go back to them on every way out.
struct TransferBuffers {
  std::vector<Piece> pieces;
  std::vector<Buffers> bufs;
  std::vector<Bytes> chunks;

  explicit TransferBuffers(const Plan& plan)
      : pieces(static_cast<std::size_t>(plan.window)),
        bufs(static_cast<std::size_t>(plan.threads)),
        chunks(static_cast<std::size_t>(plan.threads)) {
    SpareBuffers& spare = SpareBuffers::instance();
    for (Bytes& c : chunks) spare.take(c);
    for (Buffers& b : bufs) spare.take(b.a);
    for (Piece& p : pieces) spare.take(p.raw);
    for (Buffers& b : bufs) spare.take(b.b);
  }
  ~TransferBuffers() {
    SpareBuffers& spare = SpareBuffers::instance();
    for (Bytes& c : chunks) spare.give(c);
    for (Buffers& b : bufs) {
      spare.give(b.a);
      spare.give(b.b);
    }
    for (Piece& p : pieces) spare.give(p.raw);
  }
  TransferBuffers(const TransferBuffers&) = delete;
  TransferBuffers& operator=(const TransferBuffers&) = delete;
};

// Walks the block's chunks in windows: the calling thread reads, under the
// HDF5 lock, the window's stored chunks (`fetch_raw`: all of them; otherwise
// only the edge chunks a write merges into); the threads run `work(piece,
// buffers, chunk)` on each chunk, with a buffer set and a chunk-sized scratch
// of their own; then `after(pieces, n)` runs on the calling thread. No HDF5 call is
// made inside the parallel region, and the first failure stops the walk. A
// write (`fetch_raw` false) checks for the user's interrupt before each
// window, holding no lock (interrupt.hpp): a long write stops there, and the
// call's rollback undoes the chunks already written.
template <class Work, class After>
inline bool walk_windows(hid_t dset, const Layout& lay, const hsize_t off[2], const hsize_t cnt[2], bool fetch_raw,
                         Work work, After after) {
  const Grid g = grid_of(lay, off, cnt);
  const hsize_t total = g.total();
  const Plan plan = plan_of(lay, total);
  TransferBuffers buffers(plan);
  std::vector<Piece>& pieces = buffers.pieces;
  std::vector<Buffers>& bufs = buffers.bufs;
  std::vector<Bytes>& chunks = buffers.chunks;
  bool failed = false;

  for (hsize_t k0 = 0; k0 < total && !failed; k0 += plan.window) {
    if (!fetch_raw) check_interrupt();
    const long long n = static_cast<long long>(std::min(plan.window, total - k0));
    if (!fetch_window(dset, lay, g, k0, n, off, cnt, pieces, fetch_raw)) return false;
#pragma omp parallel for schedule(dynamic, 1) num_threads(plan.threads)
    for (long long i = 0; i < n; ++i) {
      bool skip;
#pragma omp atomic read
      skip = failed;
      if (skip) continue;
      bool ok = false;
      try {
        Bytes& chunk = chunks[omp_get_thread_num()];
        chunk.resize(lay.chunk_bytes());
        ok = work(pieces[i], bufs[omp_get_thread_num()], chunk);
      } catch (...) {
        ok = false;
      }
      if (!ok) {
#pragma omp atomic write
        failed = true;
      }
    }
    if (failed) break;
    if (!after(pieces, n)) failed = true;
  }
  return !failed;
}

}  // namespace detail

// Writes `src` (cnt[0] x cnt[1] elements, row-major in dataset order) at
// `off`; `cnt` null means the whole extent from {0, 0}. The threads merge each
// chunk's new values into its stored bytes (edge chunks) and encode it; the
// calling thread writes the window's chunks in chunk order under the lock.
inline Outcome write_block(hid_t dset, hid_t memtype, const hsize_t off_in[2], const hsize_t* cnt_in,
                           const void* src) {
  Layout lay;
  hsize_t off[2], cnt[2];
  if (!detail::prepare(dset, memtype, true, off_in, cnt_in, lay, off, cnt)) return Outcome::NotApplicable;
  {
    HDF5LockGuard lock;
    detail::quiet_hdf5();
    if (!detail::masks_clear(dset, lay, detail::grid_of(lay, off, cnt))) return Outcome::NotApplicable;
  }
  unsigned char* in = static_cast<unsigned char*>(const_cast<void*>(src));  // only read
  const bool done = detail::walk_windows(
      dset, lay, off, cnt, false,
      [&](detail::Piece& p, Buffers& b, Bytes& chunk) {
        if (!p.whole && !detail::unpack(lay, p, b, chunk)) return false;
        detail::copy_piece(lay, p, off, cnt, chunk.data(), in, true);
        const unsigned char* out = nullptr;
        if (!encode(lay, chunk.data(), b, out, p.size)) return false;
        p.mask = 0;
        // The piece takes the buffer that holds the encoded chunk, and the
        // thread its old one, instead of a copy.
        Bytes& encoded = out == b.a.data() ? b.a : out == b.b.data() ? b.b : chunk;
        p.raw.swap(encoded);
        return true;
      },
      [&](const std::vector<detail::Piece>& pieces, long long n) {
        HDF5LockGuard lock;
        detail::quiet_hdf5();
        for (long long i = 0; i < n; ++i) {
          const detail::Piece& p = pieces[i];
          if (H5Dwrite_chunk(dset, H5P_DEFAULT, 0, p.origin, p.size, p.raw.data()) < 0) return false;
        }
        return true;
      });
  return done ? Outcome::Done : Outcome::Failed;
}

// Reads the block at `off` of `cnt` elements (null: the whole extent) into
// `dst`, row-major in dataset order. The calling thread reads the window's
// stored chunks under the lock; the threads decode them and place their values.
inline Outcome read_block(hid_t dset, hid_t memtype, const hsize_t off_in[2], const hsize_t* cnt_in, void* dst) {
  Layout lay;
  hsize_t off[2], cnt[2];
  if (!detail::prepare(dset, memtype, false, off_in, cnt_in, lay, off, cnt)) return Outcome::NotApplicable;
  unsigned char* outp = static_cast<unsigned char*>(dst);
  const bool done = detail::walk_windows(
      dset, lay, off, cnt, true,
      [&](detail::Piece& p, Buffers& b, Bytes& chunk) {
        if (!detail::unpack(lay, p, b, chunk)) return false;
        detail::copy_piece(lay, p, off, cnt, chunk.data(), outp, false);
        return true;
      },
      [](const std::vector<detail::Piece>&, long long) { return true; });
  return done ? Outcome::Done : Outcome::Failed;
}

}  // namespace chunk_io
}  // namespace Corvane

#endif
