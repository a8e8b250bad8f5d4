// Block lists of the block products and cross-products, the decoding of the
// pairs of the symmetric pair loop, and the pair loop shared by crossprod and
// tcrossprod.
#ifndef CORVANE_ALGEBRA_PRODUCTS_BLOCKS_HPP
#define CORVANE_ALGEBRA_PRODUCTS_BLOCKS_HPP

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <H5Cpp.h>
#include <RcppEigen.h>

#include "../common/parallel_failure.hpp"
#include "../storage/hdf5_dataset.hpp"
#include "../storage/hdf5_lock.hpp"

namespace Corvane {

// One block of a dimension: its first index and its length.
struct BlockRange {
  std::uint64_t offset;
  std::uint64_t size;
};

// The block partition of a dimension of length m with block size b >= 1:
// blocks start at 0, b, 2b, ...; the block that would leave exactly one
// element takes it (b + 1 long), so a remainder of one never forms a block of
// its own. b = 100: m = 201 gives 100, 101; m = 250 gives 100, 100, 50;
// m = 101 gives 101. m = 0 gives no block. Used by crossprod and by the block
// lists of multiplication.
inline std::vector<BlockRange> block_partition(std::uint64_t m, std::uint64_t b) {
  std::vector<BlockRange> blocks;
  std::uint64_t offset = 0;
  while (offset < m) {
    std::uint64_t size;
    if (offset + b == m - 1) {
      size = b + 1;
    } else if (offset + b > m) {
      size = m - offset;
    } else {
      size = b;
    }
    blocks.push_back(BlockRange{offset, size});
    offset += std::max(size, b);
  }
  return blocks;
}

// Plain blocks of a dimension of length m: starts 0, b, 2b, ... below m, the
// block at s min(b, m - s) long (m = 2b + 1 gives b, b, 1). Used by
// tcrossprod and its Gram pair loop.
inline std::vector<BlockRange> plain_blocks(std::uint64_t m, std::uint64_t b) {
  std::vector<BlockRange> blocks;
  for (std::uint64_t s = 0; s < m; s += b) blocks.push_back(BlockRange{s, std::min(b, m - s)});
  return blocks;
}

// Pair t of the blocks on and above the diagonal of an n x n grid, numbered
// row by row ((0, 0), (0, 1), ..., (0, n - 1), (1, 1), ...): row i holds n - i
// pairs.
inline void decode_upper_pair(std::uint64_t t, std::uint64_t n, std::uint64_t& i, std::uint64_t& j) {
  i = 0;
  while (t >= n - i) {
    t -= n - i;
    ++i;
  }
  j = i + t;
}

namespace detail {

// Whether two dataset objects name the same dataset (full file path, group,
// dataset name).
inline bool same_dataset(const hdf5Dataset* a, const hdf5Dataset* b) {
  return a->getFullPath() == b->getFullPath() && a->getGroup() == b->getGroup() &&
         a->getDatasetName() == b->getDatasetName();
}

// Creates C as a rows x cols "real" matrix at the object's own level, the
// level of `like` when C's own is negative. The internal dataset class takes
// its sizes in HDF5 order, so both classes get the extent {cols, rows}.
inline void create_product_output(hdf5Dataset* C, const hdf5Dataset* like, std::uint64_t rows,
                                  std::uint64_t cols) {
  if (C->getCompressionLevel() < 0) C->setCompressionLevel(like->getCompressionLevel());
  if (C->isInternal()) {
    C->createDataset(cols, rows, "real", -1);
  } else {
    C->createDataset(rows, cols, "real", -1);
  }
}

// Stride and block of every block read and write.
inline const std::vector<hsize_t>& unit_steps() {
  static const std::vector<hsize_t> ones = {1, 1};
  return ones;
}

// The chunk lengths of `ds` along its two dataset dimensions; {0, 0} when
// it is not open or not chunked. Calling thread only.
inline void chunk_lengths(const hdf5Dataset* ds, hsize_t chunk[2]) {
  chunk[0] = chunk[1] = 0;
  if (ds->getDatasetptr() == nullptr) return;
  HDF5LockGuard lock;
  const PropertyListId dcpl = creation_list_of(ds->getDatasetptr()->getId());
  if (!dcpl.valid() || H5Pget_layout(dcpl.id()) != H5D_CHUNKED || H5Pget_chunk(dcpl.id(), 2, chunk) != 2) {
    chunk[0] = chunk[1] = 0;
  }
}

// b rounded to the nearest whole number of chunks of length c (at least
// one); b itself when c is 0.
inline std::uint64_t round_to_chunks(std::uint64_t b, std::uint64_t c) {
  return c == 0 ? b : c * std::max<std::uint64_t>(1, (b + c / 2) / c);
}

// The block length along dataset dimension `dim` of `ds` for a requested
// block size b: b rounded to a whole number of chunks when the dataset is
// chunked and b is at least half a chunk, so that each chunk of an operand is
// decompressed once per block read instead of once for each of the two
// blocks it would straddle; b otherwise. Calling thread only.
inline std::uint64_t chunk_aligned_step(const hdf5Dataset* ds, int dim, std::uint64_t b) {
  hsize_t chunk[2];
  chunk_lengths(ds, chunk);
  const std::uint64_t c = chunk[dim];
  if (c == 0 || 2 * b < c) return b;
  return round_to_chunks(b, c);
}

// A rows x cols block of C (R orientation) as the buffer of its block write:
// column-major, which is the dataset's order for the count {cols, rows}.
struct ProductBlock {
  std::vector<double> values;
  std::uint64_t r0, c0, rows, cols;

  template <class Block>
  ProductBlock(const Block& block, std::uint64_t row0, std::uint64_t col0)
      : values(static_cast<size_t>(block.rows() * block.cols())),
        r0(row0),
        c0(col0),
        rows(static_cast<std::uint64_t>(block.rows())),
        cols(static_cast<std::uint64_t>(block.cols())) {
    Eigen::Map<Eigen::MatrixXd>(values.data(), block.rows(), block.cols()) = block;
  }

  // Writes it into C at R row r0 and R column c0: offset {c0, r0}, count
  // {cols, rows}, through the block write of a vector of doubles. The buffer
  // is handed over (no copy), so a block is written once.
  void write(hdf5Dataset* C) {
    C->writeDatasetBlock(std::move(values), {c0, r0}, {cols, rows}, unit_steps(), unit_steps());
  }
};

template <class Block>
inline void write_product_block(hdf5Dataset* C, const Block& block, std::uint64_t r0, std::uint64_t c0) {
  ProductBlock(block, r0, c0).write(C);
}

// Writes an in-memory result into C in tiles of about b x b, row tiles
// outer. On a chunked C each side is rounded to whole chunks (at least one),
// so that every tile covers whole chunks and its write compresses them on
// all threads; a tile that cut chunks would send them through HDF5's own
// serial pipeline, once for each tile sharing them.
inline void write_in_tiles(hdf5Dataset* C, const Eigen::MatrixXd& result, std::uint64_t b) {
  const std::uint64_t rows = static_cast<std::uint64_t>(result.rows());
  const std::uint64_t cols = static_cast<std::uint64_t>(result.cols());
  hsize_t chunk[2];
  chunk_lengths(C, chunk);
  // C's rows lie along dataset dimension 1, its columns along dimension 0.
  const std::uint64_t bh = round_to_chunks(b, chunk[1]), bw = round_to_chunks(b, chunk[0]);
  for (std::uint64_t i = 0; i < rows; i += bh) {
    for (std::uint64_t j = 0; j < cols; j += bw) {
      const std::uint64_t h = std::min(bh, rows - i), w = std::min(bw, cols - j);
      write_product_block(C, result.block(i, j, h, w), i, j);
    }
  }
}

// The stored matrix of `ds` read whole, in R orientation (rows x cols).
inline Eigen::MatrixXd read_whole(hdf5Dataset* ds) {
  const hsize_t d0 = ds->getDims()[0], d1 = ds->getDims()[1];
  Eigen::MatrixXd m(static_cast<Eigen::Index>(d1), static_cast<Eigen::Index>(d0));
  if (m.size() > 0) ds->readDatasetBlock({0, 0}, {d0, d1}, unit_steps(), unit_steps(), m.data());
  return m;
}

// The pair loop of the block cross-products. C's block (i, j), with rows
// `rows[i]` and columns `cols[j]`, is the sum over the inner blocks of
// X_iᵀ Y_j, where X_i is A's block of inner rows by output rows i and Y_j
// B's block of inner rows by output columns j.
//   crossprod  (C = Aᵀ B, A n x p): the inner dimension is A's rows; the
//     block is read at {r0, k0} with count {h, kb}, a kb x h column-major
//     buffer.
//   tcrossprod (C = A Bᵀ, A m x k): the inner dimension is A's columns; the
//     block is read at {k0, r0} with count {kb, h}, an h x kb column-major
//     buffer, that is X_i in row-major order.
// With `symmetric` only the pairs on and above the diagonal are computed and
// each off-diagonal block is also written transposed at the mirrored place.
// With A and B the same dataset, a diagonal pair reads its block once and
// forms the symmetric product from one triangle (a rank update), mirrored,
// so the block is exactly symmetric.
struct PairLoop {
  hdf5Dataset* A;
  hdf5Dataset* B;
  hdf5Dataset* C;
  bool symmetric;
  bool over_columns;            // false: crossprod; true: tcrossprod
  bool separate_reads;          // each operand read in its own accessFile section
  std::vector<BlockRange> rows;   // blocks of C's rows
  std::vector<BlockRange> cols;   // blocks of C's columns
  std::vector<BlockRange> inner;  // blocks of the summed dimension
  int threads;

  void run() const {
    const std::uint64_t nA = rows.size(), nB = cols.size();
    const std::uint64_t pairs = symmetric ? nA * (nA + 1) / 2 : nA * nB;
    const bool same = same_dataset(A, B);
    ParallelFailure failure;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (std::uint64_t t = 0; t < pairs; ++t) {
      failure.run([&] {
        std::uint64_t i, j;
        if (symmetric) {
          decode_upper_pair(t, nA, i, j);
        } else {
          i = t / nB;
          j = t % nB;
        }
        pair(i, j, same, failure);
      });
    }
    failure.raise_if_failed();
  }

 private:
  // Reads the operand block of `ds` for output range `out` and inner range
  // `in` into `buf` (resized); its matrix is in x out (see above).
  void read_operand(hdf5Dataset* ds, const BlockRange& out, const BlockRange& in, std::vector<double>& buf,
                    ParallelFailure& failure) const {
    buf.resize(out.size * in.size);
    if (over_columns) {
      failure.storage(ds, [&] {
        ds->readDatasetBlock({in.offset, out.offset}, {in.size, out.size}, unit_steps(), unit_steps(), buf.data());
      });
    } else {
      failure.storage(ds, [&] {
        ds->readDatasetBlock({out.offset, in.offset}, {out.size, in.size}, unit_steps(), unit_steps(), buf.data());
      });
    }
  }

  template <class Map>
  static void accumulate(Eigen::MatrixXd& acc, const Map& x, const Map& y, bool one_operand) {
    if (one_operand) {
      acc.selfadjointView<Eigen::Upper>().rankUpdate(x.transpose());
    } else {
      acc.noalias() += x.transpose() * y;
    }
  }

  void pair(std::uint64_t i, std::uint64_t j, bool same, ParallelFailure& failure) const {
    typedef Eigen::Map<const Eigen::MatrixXd> ColMap;
    typedef Eigen::Map<const RowMajorMatrixXd> RowMap;
    const BlockRange& r = rows[i];
    const BlockRange& c = cols[j];
    const Eigen::Index h = static_cast<Eigen::Index>(r.size), w = static_cast<Eigen::Index>(c.size);
    // A diagonal pair of one dataset: one read, one triangle of the product.
    const bool one_operand = same && r.offset == c.offset && r.size == c.size;
    Eigen::MatrixXd acc = Eigen::MatrixXd::Zero(h, w);
    std::vector<double> xbuf, ybuf;
    for (const BlockRange& k : inner) {
      const Eigen::Index kb = static_cast<Eigen::Index>(k.size);
      bool ok;
      if (one_operand) {
        ok = run_under_access_file(failure, [&] { read_operand(A, r, k, xbuf, failure); });
      } else if (separate_reads) {
        ok = run_under_access_file(failure, [&] { read_operand(A, r, k, xbuf, failure); }) &&
             run_under_access_file(failure, [&] { read_operand(B, c, k, ybuf, failure); });
      } else {
        ok = run_under_access_file(failure, [&] {
          read_operand(A, r, k, xbuf, failure);
          read_operand(B, c, k, ybuf, failure);
        });
      }
      if (!ok) return;
      const double* y = one_operand ? xbuf.data() : ybuf.data();
      if (over_columns) {
        accumulate(acc, RowMap(xbuf.data(), kb, h), RowMap(y, kb, w), one_operand);
      } else {
        accumulate(acc, ColMap(xbuf.data(), kb, h), ColMap(y, kb, w), one_operand);
      }
    }
    if (one_operand) acc.triangularView<Eigen::StrictlyLower>() = acc.transpose();
    // The buffers are filled before the section, which holds only the writes.
    ProductBlock own(acc, r.offset, c.offset);
    const bool mirror = symmetric && r.offset != c.offset;
    ProductBlock mirrored = mirror ? ProductBlock(acc.transpose(), c.offset, r.offset)
                                         : ProductBlock(Eigen::MatrixXd(), 0, 0);
    run_under_access_file(failure, [&] {
      failure.storage(C, [&] { own.write(C); });
      if (mirror) failure.storage(C, [&] { mirrored.write(C); });
    });
  }
};

}  // namespace detail
}  // namespace Corvane

#endif
