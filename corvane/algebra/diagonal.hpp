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

#include "../storage/error.hpp"
#include "../storage/hdf5_dataset.hpp"
#include "memory.hpp"
#include "test_seam.hpp"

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

// Rows of one mirror strip that starts at p0 of n: the strip and its
// transpose (2 * w * (n - p0) doubles) stay within `budget` elements; at
// least one row.
inline hsize_t mirror_strip_rows(hsize_t n, hsize_t p0, std::uint64_t budget) {
  const std::uint64_t height = n - p0;
  const std::uint64_t w = budget / (2 * height);
  return static_cast<hsize_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(w, height)));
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
// and is replaced. Each strip reads h * w values once and writes them once.
inline void mirror_triangle(hdf5Dataset* ds, std::uint64_t hint, bool upper) {
  const hsize_t n = ds->getDims()[0];
  if (n == 0) return;
  // The memory rule bounds each strip; a non-zero hint may lower the bound.
  std::uint64_t budget = memory_rule_elements();
  if (hint > 0) budget = std::min(budget, hint);
  const std::vector<hsize_t> ones = {1, 1};
  RowMajorMatrixXd source, target;
  for (hsize_t p0 = 0; p0 < n;) {
    const hsize_t h = n - p0;
    const hsize_t w = mirror_strip_rows(n, p0, budget);
    const hsize_t src_rows = upper ? h : w, src_cols = upper ? w : h;
    source.resize(static_cast<Eigen::Index>(src_rows), static_cast<Eigen::Index>(src_cols));
    ds->readDatasetBlock({p0, p0}, {src_rows, src_cols}, ones, ones, source.data());
    target = source.transpose();
    // The diagonal block: the source's own triangle comes back unchanged.
    const Eigen::Index b = static_cast<Eigen::Index>(w);
    if (upper) {
      target.topLeftCorner(b, b).triangularView<Eigen::Lower>() = source.topLeftCorner(b, b);
    } else {
      target.topLeftCorner(b, b).triangularView<Eigen::Upper>() = source.topLeftCorner(b, b);
    }
    Eigen::Map<RowMajorMatrixXd> values(target.data(), target.rows(), target.cols());
    ds->writeRowMajorDatasetBlock(values, {p0, p0}, {src_cols, src_rows}, ones, ones);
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
