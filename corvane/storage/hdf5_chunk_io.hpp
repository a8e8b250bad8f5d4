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
//     H5Dwrite_chunk, through the door of hdf5_pipeline_chunks.hpp);
//   - OpenMP threads applying the dataset's filters in its pipeline order
//     (deflate by zlib's compress2 at the stored level, or as the fast
//     stream of stored blocks and zero runs, hdf5_chunk_codec.hpp; shuffle
//     by the stored element size), with per-thread buffers reused across chunks; they make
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
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/interrupt.hpp"
#include "../common/memory.hpp"
#include "../common/openmp.hpp"
#include "../common/test_seam.hpp"
#include "../common/threads.hpp"
#include "hdf5_chunk_buffers.hpp"
#include "hdf5_chunk_codec.hpp"
#include "hdf5_chunk_refused.hpp"
#include "hdf5_chunk_stream.hpp"
#include "hdf5_id.hpp"
#include "hdf5_lock.hpp"
#include "hdf5_pipeline_chunks.hpp"

namespace Corvane {
namespace chunk_io {

// Largest chunk cache of one dataset.
constexpr std::uint64_t CACHE_CAP_BYTES = std::uint64_t(256) << 20;
// HDF5's default cache size and slot count: the smallest cache given.
constexpr std::uint64_t CACHE_FLOOR_BYTES = std::uint64_t(1) << 20;
constexpr std::size_t CACHE_FLOOR_SLOTS = 521;
// Bound on the chunk buffers of one transfer (all threads together).
constexpr std::uint64_t BUFFER_CAP_BYTES = std::uint64_t(512) << 20;
// Chunks of this many bytes or more (a 1024 x 1024 chunk of doubles is 8 MiB)
// take each a sizeable part of a second to encode, more on a loaded machine:
// a window then holds one chunk per thread, so that the user's interrupt is
// seen after every chunk a thread encodes, not every second one.
constexpr std::uint64_t LARGE_CHUNK_BYTES = std::uint64_t(1) << 20;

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
// Transfers
// ---------------------------------------------------------------------------

// WriteBackFailed: the decoded chunks the store held for the dataset
// (hdf5_chunk_table.hpp) could not be written before the transfer.
enum class Outcome { NotApplicable, Done, Failed, WriteBackFailed };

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
  Undecoded why;   // why it was refused, when it was
};

// Places piece `p` as the chunk at `origin`, which the block does not use (a
// chunk read ahead of it).
inline void place_outside(Piece& p, const hsize_t origin[2]) {
  for (int d = 0; d < 2; ++d) {
    p.origin[d] = origin[d];
    p.lo[d] = p.len[d] = 0;
  }
  p.whole = false;
  p.stored = false;
  p.mask = 0;
  p.size = 0;
  p.why = Undecoded::None;
}

inline void place(Piece& p, const Layout& lay, const Grid& g, hsize_t k, const hsize_t off[2],
                  const hsize_t cnt[2]) {
  const hsize_t idx[2] = {g.first[0] + k / g.n[1], g.first[1] + k % g.n[1]};
  p.whole = true;
  p.stored = false;
  p.mask = 0;
  p.size = 0;
  p.why = Undecoded::None;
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
// on its last lookup. Call under the HDF5 lock. False on failure (p.why
// set when the chunk is stored in more bytes than any encoding takes).
inline bool fetch(hid_t dset, const Layout& lay, Piece& p) {
  haddr_t addr = HADDR_UNDEF;
  hsize_t size = 0;
  unsigned mask = 0;
  if (H5Dget_chunk_info_by_coord(dset, p.origin, &mask, &addr, &size) < 0) return false;
  if (addr == HADDR_UNDEF) return true;
  if (size > stored_cap(lay)) {
    p.why = Undecoded::Oversized;
    return false;
  }
  if (p.raw.size() < size) p.raw.resize(static_cast<std::size_t>(size));
  uint32_t filters = 0;
  if (pipeline::chunks::read_stored(dset, p.origin, &filters, p.raw.data()) < 0) return false;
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
// value 0 for a chunk never written. False, with p.why, when they do not
// decode.
inline bool unpack(const Layout& lay, Piece& p, Buffers& bufs, Bytes& chunk) {
  if (!p.stored) {
    std::memset(chunk.data(), 0, lay.chunk_bytes());
    return true;
  }
  std::swap(bufs.a, p.raw);  // decode reads from bufs.a
  const bool ok = decode(lay, p.size, p.mask, bufs, chunk.data(), &p.why);
  std::swap(bufs.a, p.raw);
  return ok;
}

// Threads and window (chunks in transit at once) of one transfer: the thread
// rule (tests replace it through `seam`), bounded by the chunks and by the
// buffers' memory; two chunks a thread, one for large chunks. A read
// (`read_ahead`: its chunks are read while the threads decode, see
// each_chunk_fetching) takes two chunks a thread whatever their size:
// decoding is several times faster than encoding.
struct Plan {
  int threads;
  hsize_t window;
};

inline Plan plan_of(const Layout& lay, hsize_t chunks, const char* seam = "chunk_transfer_threads",
                    bool read_ahead = false) {
  const int rule = clamp_region_threads(test_seam::value(seam, initDTthreads()));
  const double stored = static_cast<double>(stored_cap(lay));
  // Per thread: the chunk and two filter buffers; per chunk in transit: its stored bytes.
  const double per_thread = 3.0 * stored;
  double t = std::min<double>(rule, static_cast<double>(chunks));
  t = std::max(1.0, std::min(t, static_cast<double>(BUFFER_CAP_BYTES) / (2.0 * per_thread)));
  const double room = static_cast<double>(BUFFER_CAP_BYTES) / 2.0 / stored;
  const double per_window = read_ahead || lay.chunk_bytes() < LARGE_CHUNK_BYTES ? 2.0 : 1.0;
  double w = std::min(per_window * t, static_cast<double>(chunks));
  w = std::max(1.0, std::min(w, room));
  Plan p;
  p.threads = clamp_region_threads(static_cast<int>(t));
  p.window = static_cast<hsize_t>(w);
  return p;
}

// Whether the block at `off` of `cnt` is made of whole chunks: its edges on
// chunk boundaries or on the extent's edge.
inline bool of_whole_chunks(const Layout& lay, const hsize_t off[2], const hsize_t cnt[2]) {
  for (int d = 0; d < 2; ++d) {
    const hsize_t end = off[d] + cnt[d];
    if (off[d] % lay.chunk[d] != 0 || (end % lay.chunk[d] != 0 && end != lay.extent[d])) return false;
  }
  return true;
}

// Whether a strip read or write of the block goes as a chunk transfer: a
// block of whole chunks that is the whole extent or has a chunk for every
// one of `threads`. A thinner one goes with the chunks the strips keep.
inline bool chunk_transfer_fits(const Layout& lay, const hsize_t off[2], const hsize_t cnt[2], int threads) {
  if (!of_whole_chunks(lay, off, cnt)) return false;
  const bool extent = cnt[0] == lay.extent[0] && cnt[1] == lay.extent[1];
  return extent || grid_of(lay, off, cnt).total() >= static_cast<hsize_t>(threads);
}

// Validates a transfer and fills its layout, offset and count (`cnt_in` null:
// the whole extent). False when the chunk transfer does not apply; with
// `whole_chunks`, also when the block uses a chunk in part.
inline bool prepare(hid_t dset, hid_t memtype, bool for_write, const hsize_t off_in[2], const hsize_t* cnt_in,
                    Layout& lay, hsize_t off[2], hsize_t cnt[2], bool whole_chunks = true) {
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
  }
  // Only blocks made of whole chunks: a block that uses a chunk in part goes
  // to the strip reader (hdf5_chunk_strip_reads.hpp), or through HDF5's
  // chunk cache.
  return !whole_chunks || of_whole_chunks(lay, off, cnt);
}

// Places piece `p` as chunk `k` of the walk (the block's chunk k, or
// (*only)[k]) and reads its stored bytes, when `all` or the block uses it in
// part. Call under the HDF5 lock.
inline bool fetch_piece(hid_t dset, const Layout& lay, const Grid& g, hsize_t k, const hsize_t off[2],
                        const hsize_t cnt[2], Piece& p, bool all, const std::vector<hsize_t>* only) {
  place(p, lay, g, only ? (*only)[static_cast<std::size_t>(k)] : k, off, cnt);
  return !(all || !p.whole) || fetch(dset, lay, p);
}

// Places a write window's pieces k0 .. k0 + n - 1 and reads, under the HDF5
// lock, the stored bytes of those the block covers in part (the chunks the
// write merges its values into).
inline bool fetch_window(hid_t dset, const Layout& lay, const Grid& g, hsize_t k0, long long n,
                         const hsize_t off[2], const hsize_t cnt[2], std::vector<Piece>& pieces,
                         const std::vector<hsize_t>* only = nullptr) {
  HDF5LockGuard lock;
  quiet_hdf5();
  for (long long i = 0; i < n; ++i) {
    if (!fetch_piece(dset, lay, g, k0 + static_cast<hsize_t>(i), off, cnt, pieces[static_cast<std::size_t>(i)], false,
                     only)) {
      return false;
    }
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

// Runs `work(i, thread)` for i in [0, n) on `threads` OpenMP threads. False
// when one returned false or threw; the chunks not begun then are skipped.
// `work` makes no HDF5 or R call.
template <class Work>
inline bool each_chunk(long long n, int threads, Work work) {
  bool failed = false;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
  for (long long i = 0; i < n; ++i) {
    bool skip;
#pragma omp atomic read
    skip = failed;
    if (skip) continue;
    bool ok = false;
    try {
      ok = work(i, omp_get_thread_num());
    } catch (...) {
      ok = false;
    }
    if (!ok) {
#pragma omp atomic write
      failed = true;
    }
  }
  return !failed;
}

// Runs `work(i, thread)` for i in [0, n) on `threads` OpenMP threads while
// the calling thread (thread 0 of the region) reads the stored chunks in
// order, `fetch(i)` each under the HDF5 lock, then joins the work: a chunk
// is decoded as soon as it is read, not once its whole window is. A thread
// whose chunk is not read yet waits for it. False when a fetch or a work
// failed or threw (the chunks not begun are then skipped). Neither makes an
// R call; `work` makes no HDF5 call.
template <class Fetch, class Work>
inline bool each_chunk_fetching(long long n, int threads, Fetch fetch, Work work) {
  std::atomic<long long> next{0}, ready{0};
  std::atomic<bool> failed{false};
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num();
    if (t == 0) {
      for (long long i = 0; i < n && !failed.load(); ++i) {
        bool ok = false;
        try {
          ok = fetch(i);
        } catch (...) {
          ok = false;
        }
        if (!ok) {
          failed.store(true);
          break;
        }
        ready.store(i + 1, std::memory_order_release);
      }
    }
    for (;;) {
      const long long i = next.fetch_add(1);
      if (i >= n) break;
      while (ready.load(std::memory_order_acquire) <= i && !failed.load()) std::this_thread::yield();
      if (failed.load()) break;
      bool ok = false;
      try {
        ok = work(i, t);
      } catch (...) {
        ok = false;
      }
      if (!ok) failed.store(true);
    }
  }
  return !failed.load();
}

// Walks the block's chunks in windows: the calling thread reads, under the
// HDF5 lock, the window's stored chunks (`fetch_raw`: all of them; otherwise
// only the edge chunks a write merges into); the threads run `work(piece,
// buffers, chunk)` on each chunk, with a buffer set and a chunk-sized scratch
// of their own; then `after(pieces, n)` runs on the calling thread. A read
// (`fetch_raw`) decodes each chunk as soon as the calling thread has read
// it (each_chunk_fetching); a write reads its edge chunks before the
// threads start. The first failure stops the walk.
// Every window, of a read or a write, begins with a check for the user's
// interrupt, holding no lock (interrupt.hpp): a long transfer stops there,
// and the call's rollback undoes the chunks a write has already written.
// `only`, when given, lists the chunks to walk (indices into the block's
// chunks in row-major order, ascending); `seam` names the test seam of the
// thread count; `fills`, when given, is the block a read fills, whose pages
// the threads fault in first (fault_in_pages); `refused`, when given, notes
// a chunk a read's fetch refused for its stored size.
template <class Work, class After>
inline bool walk_windows(hid_t dset, const Layout& lay, const hsize_t off[2], const hsize_t cnt[2], bool fetch_raw,
                         Work work, After after, const std::vector<hsize_t>* only = nullptr,
                         const char* seam = "chunk_transfer_threads", void* fills = nullptr,
                         RefusedChunk* refused = nullptr) {
  const Grid g = grid_of(lay, off, cnt);
  const hsize_t total = only ? static_cast<hsize_t>(only->size()) : g.total();
  if (total == 0) return true;
  const Plan plan = plan_of(lay, total, seam, fetch_raw);
  if (fills) fault_in_pages(fills, static_cast<std::uint64_t>(cnt[0]) * cnt[1] * lay.elem, plan.threads);
  TransferBuffers buffers(plan);
  std::vector<Piece>& pieces = buffers.pieces;
  std::vector<Buffers>& bufs = buffers.bufs;
  std::vector<Bytes>& chunks = buffers.chunks;
  const auto decode = [&](long long i, int t) {
    Bytes& chunk = chunks[t];
    chunk.resize(lay.chunk_bytes());
    return work(pieces[i], bufs[t], chunk);
  };
  bool failed = false;

  for (hsize_t k0 = 0; k0 < total && !failed; k0 += plan.window) {
    check_interrupt();
    const long long n = static_cast<long long>(std::min(plan.window, total - k0));
    if (fetch_raw) {
      failed = !each_chunk_fetching(
          n, plan.threads,
          [&](long long i) {
            HDF5LockGuard lock;
            quiet_hdf5();
            Piece& p = pieces[static_cast<std::size_t>(i)];
            if (fetch_piece(dset, lay, g, k0 + static_cast<hsize_t>(i), off, cnt, p, true, only)) return true;
            if (refused) refused->note(p.origin, p.why);
            return false;
          },
          decode);
    } else {
      if (!fetch_window(dset, lay, g, k0, n, off, cnt, pieces, only)) return false;
      failed = !each_chunk(n, plan.threads, decode);
    }
    if (failed) break;
    if (!after(pieces.data(), n)) failed = true;
  }
  return !failed;
}

// Writes the chunks `only` (all of the block's when null) of the block `src`
// (cnt[0] x cnt[1] elements, row-major in dataset order) at `off`: the
// threads merge each chunk's new values into its stored bytes (chunks the
// block uses in part) and encode it; the calling thread writes the window's
// chunks in chunk order under the lock. The caller has checked that no chunk
// of the block is stored with a filter skipped. `counted`, when given, is a
// test seam counter moved on by each chunk encoded.
inline bool write_chunks_of(hid_t dset, const Layout& lay, const hsize_t off[2], const hsize_t cnt[2],
                            const void* src, const std::vector<hsize_t>* only = nullptr,
                            const char* seam = "chunk_transfer_threads", const char* counted = nullptr) {
  unsigned char* in = static_cast<unsigned char*>(const_cast<void*>(src));  // only read
  return walk_windows(
      dset, lay, off, cnt, false,
      [&](Piece& p, Buffers& b, Bytes& chunk) {
        if (!p.whole && !unpack(lay, p, b, chunk)) return false;
        copy_piece(lay, p, off, cnt, chunk.data(), in, true);
        const unsigned char* out = nullptr;
        if (!encode(lay, chunk.data(), b, out, p.size)) return false;
        p.mask = 0;
        // The piece takes the buffer that holds the encoded chunk, and the
        // thread its old one, instead of a copy.
        Bytes& encoded = out == b.a.data() ? b.a : out == b.b.data() ? b.b : chunk;
        p.raw.swap(encoded);
        return true;
      },
      [&](const Piece* pieces, long long n) {
        // One chunk at a time under the lock, with a check for the user's
        // interrupt between them: the journal's first writes of a call can be
        // slow.
        for (long long i = 0; i < n; ++i) {
          if (i > 0) check_interrupt();
          if (counted) (void)test_seam::value(counted, 0);
          HDF5LockGuard lock;
          quiet_hdf5();
          const Piece& p = pieces[i];
          if (pipeline::chunks::write_stored(dset, p.origin, p.size, p.raw.data()) < 0) return false;
        }
        return true;
      },
      only, seam);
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
  return detail::write_chunks_of(dset, lay, off, cnt, src) ? Outcome::Done : Outcome::Failed;
}

// Reads the block at `off` of `cnt` elements (null: the whole extent) into
// `dst`, row-major in dataset order. The calling thread reads the window's
// stored chunks under the lock; the threads decode them and place their values.
// A chunk refused for what is stored in it is noted in `refused` when given.
inline Outcome read_block(hid_t dset, hid_t memtype, const hsize_t off_in[2], const hsize_t* cnt_in, void* dst,
                          RefusedChunk* refused = nullptr) {
  Layout lay;
  hsize_t off[2], cnt[2];
  if (!detail::prepare(dset, memtype, false, off_in, cnt_in, lay, off, cnt)) return Outcome::NotApplicable;
  unsigned char* outp = static_cast<unsigned char*>(dst);
  const bool done = detail::walk_windows(
      dset, lay, off, cnt, true,
      [&](detail::Piece& p, Buffers& b, Bytes& chunk) {
        if (!detail::unpack(lay, p, b, chunk)) {
          if (refused) refused->note(p.origin, p.why);
          return false;
        }
        detail::copy_piece(lay, p, off, cnt, chunk.data(), outp, false);
        return true;
      },
      [](const detail::Piece*, long long) { return true; }, nullptr, "chunk_transfer_threads", outp, refused);
  return done ? Outcome::Done : Outcome::Failed;
}

}  // namespace chunk_io
}  // namespace Corvane

#endif
