// Diagonal and triangle operations on a stored square matrix.
//
// Positions are in the dataset's own order: (p, q) is index p of the first
// dimension and q of the second. The lower triangle is p > q, the upper
// p < q. An R reader sees the transpose: the dataset's lower triangle is the
// R matrix's upper triangle.
//
// The diagonal operations walk the diagonal in tiles of at most 256 x 256,
// so their cost grows with n, not n^2. The triangle operations mirror in
// strips bounded by the memory rule, so they run on matrices that do not fit
// in memory (the inverse routines call them on exactly those).
//
// All four run on the calling thread only, never inside a parallel region.
#ifndef CORVANE_ALGEBRA_DIAGONAL_HPP
#define CORVANE_ALGEBRA_DIAGONAL_HPP

#include <H5Cpp.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <RcppEigen.h>

#include "../common/error.hpp"
#include "../common/memory.hpp"
#include "../common/test_seam.hpp"
#include "../storage/hdf5_dataset.hpp"

namespace Corvane {

namespace detail {

// Side of the diagonal tiles.
constexpr hsize_t DIAGONAL_TILE = 256;

// Number of doubles the memory rule lets one in-memory buffer hold now:
// memory_limit_mb(available MB) * 2^20 / 8, at least 1.
inline std::uint64_t memory_rule_elements() {
  const double mb = memory_limit_mb(getAvailableMemoryMB());
  const double elements = mb * 131072.0;  // 2^20 / 8
  if (!(elements >= 1)) return 1;
  if (elements >= 9.0e18) return UINT64_MAX;
  return static_cast<std::uint64_t>(elements);
}

// Rows of one mirror strip that starts at p0 of n. The rest of the matrix,
// an h x h square (h = n - p0), is mirrored in place in one buffer when its
// h^2 doubles fit `budget`; otherwise a strip and its transpose
// (2 w h doubles) stay within it; at least one row.
inline hsize_t mirror_strip_rows(hsize_t n, hsize_t p0, std::uint64_t budget) {
  const std::uint64_t height = n - p0;
  if (height <= budget / height) return static_cast<hsize_t>(height);
  const std::uint64_t w = budget / (2 * height);
  return static_cast<hsize_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(w, height)));
}

// Row-major view of the first rows x cols values of `buffer`, grown when needed.
inline Eigen::Map<RowMajorMatrixXd> row_major_view(std::vector<double>& buffer, hsize_t rows, hsize_t cols) {
  if (buffer.size() < rows * cols) buffer.resize(static_cast<size_t>(rows * cols));
  return Eigen::Map<RowMajorMatrixXd>(buffer.data(), static_cast<Eigen::Index>(rows),
                                      static_cast<Eigen::Index>(cols));
}

// Side of the square tiles of the transposes: a plain transpose of a large
// row-major matrix reads one column per output row and misses the cache on
// every value; tiles of 64 x 64 keep both sides in cache.
constexpr Eigen::Index MIRROR_TILE = 64;

// dst = src', tile by tile (dst is src.cols() x src.rows()).
inline void transpose_tiled(const Eigen::Map<RowMajorMatrixXd>& src, Eigen::Map<RowMajorMatrixXd>& dst) {
  const Eigen::Index rows = src.rows(), cols = src.cols();
  for (Eigen::Index i = 0; i < rows; i += MIRROR_TILE) {
    const Eigen::Index bi = std::min(MIRROR_TILE, rows - i);
    for (Eigen::Index j = 0; j < cols; j += MIRROR_TILE) {
      const Eigen::Index bj = std::min(MIRROR_TILE, cols - j);
      dst.block(j, i, bj, bi) = src.block(i, j, bi, bj).transpose();
    }
  }
}

// Mirrors the square a in place, tile by tile: upper sets a(p, q), p < q,
// to a(q, p); else a(p, q), p > q, to a(q, p).
inline void mirror_square_in_place(Eigen::Map<RowMajorMatrixXd>& a, bool upper) {
  const Eigen::Index n = a.rows();
  for (Eigen::Index i = 0; i < n; i += MIRROR_TILE) {
    const Eigen::Index bi = std::min(MIRROR_TILE, n - i);
    // The diagonal tile, row by row against its column.
    for (Eigen::Index r = i; r < i + bi; ++r) {
      const Eigen::Index k = i + bi - r - 1;  // values right of (r, r) in the tile
      if (upper) {
        a.row(r).segment(r + 1, k) = a.col(r).segment(r + 1, k).transpose();
      } else {
        a.col(r).segment(r + 1, k) = a.row(r).segment(r + 1, k).transpose();
      }
    }
    for (Eigen::Index j = i + bi; j < n; j += MIRROR_TILE) {
      const Eigen::Index bj = std::min(MIRROR_TILE, n - j);
      if (upper) {
        a.block(i, j, bi, bj) = a.block(j, i, bj, bi).transpose();
      } else {
        a.block(j, i, bj, bi) = a.block(i, j, bi, bj).transpose();
      }
    }
  }
}

// Mirrors one triangle of the square dataset `ds` onto the other in strips.
// upper = true sets (p, q), p < q, to (q, p); upper = false sets (p, q),
// p > q, to (q, p). The diagonal and the source triangle stay.
//
// Strip [p0, p1) of w = p1 - p0 indices, h = n - p0:
//   source  upper: the column strip {p0, p0} count {h, w} (dataset rows
//                  p0.., columns p0..p1-1), lower: the row strip {p0, p0}
//                  count {w, h};
//   target  its transpose, written at {p0, p0} with the count swapped.
// The w x w diagonal block of the target keeps the source's own triangle
// and diagonal; everything else in the target lies in the mirrored triangle
// and is replaced. When the rest of the matrix fits the budget (w = h) it
// is read as one square, mirrored in place and written back. Each strip
// reads h * w values once and writes them once; the buffers are reused.
inline void mirror_triangle(hdf5Dataset* ds, std::uint64_t hint, bool upper) {
  const hsize_t n = ds->getDims()[0];
  if (n == 0) return;
  // The memory rule bounds each strip; a non-zero hint may lower the bound.
  std::uint64_t budget = memory_rule_elements();
  if (hint > 0) budget = std::min(budget, hint);
  const std::vector<hsize_t> ones = {1, 1};
  std::vector<double> source_buffer, target_buffer;
  for (hsize_t p0 = 0; p0 < n;) {
    const hsize_t h = n - p0;
    const hsize_t w = mirror_strip_rows(n, p0, budget);
    if (w == h) {
      Eigen::Map<RowMajorMatrixXd> square = row_major_view(source_buffer, h, h);
      ds->readDatasetBlock({p0, p0}, {h, h}, ones, ones, square.data());
      mirror_square_in_place(square, upper);
      ds->writeRowMajorDatasetBlock(square, {p0, p0}, {h, h}, ones, ones);
      return;
    }
    const hsize_t src_rows = upper ? h : w, src_cols = upper ? w : h;
    Eigen::Map<RowMajorMatrixXd> source = row_major_view(source_buffer, src_rows, src_cols);
    Eigen::Map<RowMajorMatrixXd> target = row_major_view(target_buffer, src_cols, src_rows);
    ds->readDatasetBlock({p0, p0}, {src_rows, src_cols}, ones, ones, source.data());
    transpose_tiled(source, target);
    // The diagonal block: the source's own triangle comes back unchanged,
    // copied row by row (contiguous in the row-major buffers).
    const Eigen::Index b = static_cast<Eigen::Index>(w);
    for (Eigen::Index i = 0; i < b; ++i) {
      if (upper) {
        target.row(i).head(i + 1) = source.row(i).head(i + 1);
      } else {
        target.row(i).segment(i, b - i) = source.row(i).segment(i, b - i);
      }
    }
    ds->writeRowMajorDatasetBlock(target, {p0, p0}, {src_cols, src_rows}, ones, ones);
    p0 += w;
  }
}

// A new R numeric vector of length n. Allocated under R's unwind protection:
// should R fail to allocate, the C++ frames unwind before the R error.
inline Rcpp::NumericVector allocate_numeric(R_xlen_t n) {
  return Rcpp::NumericVector(Rcpp::unwindProtect([n]() -> SEXP { return Rf_allocVector(REALSXP, n); }));
}

// Runs a triangle operation with its failure texts: HDF5 file and dataset
// exceptions become "<name> (File IException)" and "<name> (DataSet
// IException)", other standard exceptions "<name>: <message>"; anything
// else (the storage layer's own error among them) passes through.
template <class Body>
void with_triangle_failures(const char* name, Body body) {
  try {
    body();
  } catch (H5::FileIException&) {
    throw std::runtime_error(std::string(name) + " (File IException)");
  } catch (H5::DataSetIException&) {
    throw std::runtime_error(std::string(name) + " (DataSet IException)");
  } catch (std::exception& e) {
    throw std::runtime_error(std::string(name) + ": " + e.what());
  }
}

}  // namespace detail

// The diagonal of the square dataset `ds`: entry p is element (p, p), for p
// below n, the first dimension. Reads the 256 x 256 diagonal tiles in order.
// A standard exception ends it as the R error "getDiagonalfromMatrix: <message>".
inline Rcpp::NumericVector getDiagonalfromMatrix(hdf5Dataset* ds) {
  std::vector<double> diagonal;
  try {
    const hsize_t n = ds->getDims()[0];
    diagonal.assign(static_cast<size_t>(n), 0.0);
    const std::vector<hsize_t> ones = {1, 1};
    std::vector<double> tile;
    for (hsize_t t0 = 0; t0 < n; t0 += detail::DIAGONAL_TILE) {
      const hsize_t s = std::min(n - t0, detail::DIAGONAL_TILE);
      tile.assign(static_cast<size_t>(s * s), 0.0);
      ds->readDatasetBlock({t0, t0}, {s, s}, ones, ones, tile.data());
      for (hsize_t k = 0; k < s; ++k) diagonal[t0 + k] = tile[k * (s + 1)];
    }
  } catch (std::exception& e) {
    Rcpp::stop(std::string("getDiagonalfromMatrix: ") + e.what());
  }
  Rcpp::NumericVector result = detail::allocate_numeric(static_cast<R_xlen_t>(diagonal.size()));
  std::copy(diagonal.begin(), diagonal.end(), result.begin());
  return result;
}

// Sets element (p, p) of the square dataset `ds` to d[p] for every p below
// the length of d; nothing else changes, and an empty d writes nothing.
// Each 256 x 256 diagonal tile of the range is read, its diagonal set and
// written back. A d longer than the diagonal is refused before anything is
// read or written. A standard exception ends it as the R error
// "setDiagonalMatrix: <message>".
inline void setDiagonalMatrix(hdf5Dataset* ds, Rcpp::NumericVector d) {
  try {
    const hsize_t length = static_cast<hsize_t>(d.size());
    if (length == 0) return;
    const hsize_t diagonal = std::min(ds->getDims()[0], ds->getDims()[1]);
    if (length > diagonal) {
      throw std::length_error("the vector has " + std::to_string(length) +
                              " values but the diagonal of the dataset only " + std::to_string(diagonal));
    }
    const std::vector<hsize_t> ones = {1, 1};
    std::vector<double> tile;
    for (hsize_t t0 = 0; t0 < length; t0 += detail::DIAGONAL_TILE) {
      const hsize_t s = std::min(length - t0, detail::DIAGONAL_TILE);
      tile.assign(static_cast<size_t>(s * s), 0.0);
      ds->readDatasetBlock({t0, t0}, {s, s}, ones, ones, tile.data());
      for (hsize_t k = 0; k < s; ++k) tile[k * (s + 1)] = d[static_cast<R_xlen_t>(t0 + k)];
      ds->writeDatasetBlock(tile, {t0, t0}, {s, s}, ones, ones);
    }
  } catch (std::exception& e) {
    Rcpp::stop(std::string("setDiagonalMatrix: ") + e.what());
  }
}

// Makes the square dataset `ds` symmetric: every (p, q) with p < q takes the
// value of (q, p), so the lower triangle (which the inverse routines fill)
// is copied onto the upper one; the diagonal and the lower triangle stay.
// Works in strips whose two buffers stay within the memory rule, further
// bounded by `block_elements` when it is not 0 (the hint never changes the
// stored result).
inline void setUpperTriangularMatrix(hdf5Dataset* ds, std::uint64_t block_elements) {
  detail::with_triangle_failures("setUpperTriangularMatrix",
                                 [&]() { detail::mirror_triangle(ds, block_elements, true); });
}

// The twin of setUpperTriangularMatrix: every (p, q) with p > q takes the
// value of (q, p), copying the upper triangle onto the lower one.
inline void setLowerTriangularMatrix(hdf5Dataset* ds, std::uint64_t block_elements) {
  detail::with_triangle_failures("setLowerTriangularMatrix",
                                 [&]() { detail::mirror_triangle(ds, block_elements, false); });
}

}  // namespace Corvane

#endif
