// Block-wise road of the Cholesky inverse: three stages that work in place in
// the output dataset, one strip of rows at a time, for a matrix that does not
// fit the memory rule (cholesky.hpp chooses the road).
//
//   1. Cholesky_decomposition_intermediate_hdf5: the lower factor L (A = L L^T).
//   2. Inverse_of_Cholesky_decomposition_intermediate_hdf5: X = L^-1 over L.
//   3. Inverse_Matrix_Cholesky_intermediate_hdf5: the lower triangle of
//      A^-1 = X^T X over X.
//
// A strip starting at row i with end column e is the block of rows i .. n-1
// and columns 0 .. e-1 (coordinates: cholesky_common.hpp); it holds the rows
// the strip finishes (i .. e-1) and, below them, the rows it updates. All HDF5
// work is on the calling thread between parallel regions; inside a strip the
// arithmetic is Eigen's blocked kernels (products, triangular solves, the
// factorisation of the strip's diagonal block) on chunks of rows or columns
// handed out to the region's threads. The output's elements above the
// diagonal must read as zero (a freshly created dataset); no stage writes a
// value there other than the one it read.
//
// Strip sizes of stages 1 and 2: with M = max(budget, 2n), the quadratic rule
// r = trunc((sqrt(4i^2 - 4i + 8M + 1) - (2i + 1)) / 2) (r < 1 gives M), capped
// at n - i; a strip of more elements than the memory tier allows
// (strip_element_limit) ends at max(i + 1, limit / (n - i)).
#ifndef CORVANE_ALGEBRA_CHOLESKY_BLOCKWISE_HPP
#define CORVANE_ALGEBRA_CHOLESKY_BLOCKWISE_HPP

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include <RcppEigen.h>

#include "../common/error.hpp"
#include "../common/test_seam.hpp"
#include "../common/threads.hpp"
#include "cholesky_common.hpp"
#include "diagonal.hpp"

namespace Corvane {
namespace cholesky_detail {

// End column of the strip of stages 1 and 2 that starts at row i.
inline std::int64_t strip_end(std::int64_t i, std::int64_t n, std::int64_t M) {
  const double di = static_cast<double>(i);
  const double root = std::sqrt(4.0 * di * di - 4.0 * di + 8.0 * static_cast<double>(M) + 1.0);
  std::int64_t r = static_cast<std::int64_t>(std::trunc((root - (2.0 * di + 1.0)) / 2.0));
  if (r < 1) r = M;
  if (r > n - i) r = n - i;
  std::int64_t e = i + r;
  const std::uint64_t h = static_cast<std::uint64_t>(n - i);
  const std::uint64_t limit = strip_element_limit();
  if (h * static_cast<std::uint64_t>(e) > limit) {
    e = std::max<std::int64_t>(i + 1, static_cast<std::int64_t>(limit / h));
  }
  return std::min(e, n);
}

// Rows of the strip of stage 3 that starts at row i (at least 2 unless one
// row is left).
inline std::int64_t product_strip_rows(std::int64_t i, std::int64_t n) {
  const std::int64_t budget =
      test_seam::value<std::int64_t>("cholesky_product_budget", n > 10000 ? 25000000 : 6250000);
  const std::int64_t least = n >= 1600 ? 16 : n >= 200 ? n / 100 : 1;
  std::int64_t rows = std::min((n - i + 2) / 3, n);
  rows = std::min(rows, static_cast<std::int64_t>(std::sqrt(static_cast<double>(budget / n))));
  rows = std::max(rows, least);
  rows = std::min(rows, n - i);
  if (rows == 1) rows = 2;
  std::int64_t e = std::min(i + rows, n);
  const std::uint64_t h = static_cast<std::uint64_t>(n - i);
  const std::uint64_t limit = strip_element_limit();
  if (h * static_cast<std::uint64_t>(e) > limit) {
    rows = static_cast<std::int64_t>(limit / h) - i;
    if (rows <= 1) rows = 2;
    e = std::min(n, i + rows);
  }
  return e - i;
}

// A strip start that an Eigen index cannot hold is refused before its region.
inline void check_strip_start(std::int64_t i) {
  if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<Eigen::Index>::max())) {
    raise_storage_error("offset[0] is too large to convert to Eigen::Index");
  }
}

// Stage 1 on one strip. W: rows i .. n-1 of A's columns i .. e-1 (h x k);
// L: rows i .. n-1, columns 0 .. e-1 of the output, whose columns before i
// hold the finished factor. Fills L's columns i .. e-1 on and below the
// diagonal. False when a pivot of the strip is not finite and positive.
inline bool factor_strip(RowMap& W, RowMap& L, std::int64_t i, int threads) {
  const std::int64_t h = W.rows(), k = W.cols();
  const std::vector<Range> rows = chunks(0, h, CHUNK);
  if (i > 0) {
    // Left-looking update by the finished columns: W -= L(:, 0:i) L(0:k, 0:i)^T.
    parallel_tasks(static_cast<std::int64_t>(rows.size()), threads, [&](std::int64_t t) {
      const Range r = rows[t];
      W.middleRows(r.start, r.size).noalias() -= L.block(r.start, 0, r.size, i) * L.block(0, 0, k, i).transpose();
    });
  }
  Eigen::MatrixXd diag = W.topRows(k);
  if (!factor_in_place(diag)) return false;
  // Panel below the diagonal block: Y L_dd^T = W.
  const std::vector<Range> below = chunks(k, h, CHUNK);
  parallel_tasks(static_cast<std::int64_t>(below.size()), threads, [&](std::int64_t t) {
    const Range r = below[t];
    diag.triangularView<Eigen::Lower>().transpose().solveInPlace<Eigen::OnTheRight>(W.middleRows(r.start, r.size));
  });
  L.block(0, i, k, k).triangularView<Eigen::Lower>() = diag;
  L.block(k, i, h - k, k) = W.bottomRows(h - k);
  return true;
}

// Stage 2 on one strip E (rows i .. n-1, columns 0 .. e-1). Rows i .. e-1
// are finished: columns before i hold, on entry, the partial sums
// S(p, c) = sum over rows k < i of L(p, k) X(k, c), and the strip's own
// columns hold L (diagonal already replaced by 1 / L(p, p); the factor's
// diagonal is `d`). With L22 the strip's diagonal block:
//   X21 = -L22^-1 S2,  X22 = L22^-1;
// rows below the strip (L32 in the strip's columns) receive the partial sums
// over all rows k < e: S3 + L32 X21 before i, L32 X22 from i on.
inline void invert_strip(RowMap& E, const Eigen::VectorXd& d, std::int64_t i, std::int64_t k, int threads) {
  const std::int64_t h = E.rows();
  Eigen::MatrixXd L22 = E.block(0, i, k, k).triangularView<Eigen::StrictlyLower>();
  L22.diagonal() = d.segment(i, k);
  Eigen::MatrixXd X22(k, k);

  std::vector<Range> cols = chunks(0, i, CHUNK);
  const std::vector<Range> own = chunks(i, i + k, CHUNK);
  cols.insert(cols.end(), own.begin(), own.end());
  parallel_tasks(static_cast<std::int64_t>(cols.size()), threads, [&](std::int64_t t) {
    const Range c = cols[t];
    if (c.start < i) {
      auto S = E.block(0, c.start, k, c.size);
      S = -S;
      L22.triangularView<Eigen::Lower>().solveInPlace(S);
    } else {
      // Columns j .. j+w-1 of the identity are zero above row j, and so are
      // the same columns of L22^-1: solve only the trailing block.
      const std::int64_t j = c.start - i;
      auto X = X22.middleCols(j, c.size);
      X.setZero();
      X.block(j, 0, c.size, c.size).setIdentity();
      L22.bottomRightCorner(k - j, k - j).triangularView<Eigen::Lower>().solveInPlace(X.bottomRows(k - j));
    }
  });

  const std::vector<Range> rows = chunks(k, h, CHUNK);
  parallel_tasks(static_cast<std::int64_t>(rows.size()), threads, [&](std::int64_t t) {
    const Range r = rows[t];
    const Eigen::MatrixXd L32 = E.block(r.start, i, r.size, k);
    if (i > 0) E.block(r.start, 0, r.size, i).noalias() += L32 * E.block(0, 0, k, i);
    E.block(r.start, i, r.size, k).noalias() = L32 * X22.triangularView<Eigen::Lower>();
  });
  E.block(0, i, k, k).triangularView<Eigen::Lower>() = X22;
}

// Stage 3 on one strip E (rows i .. n-1 of X, columns 0 .. e-1, e = i + k):
// the strip's rows become A^-1(i + j, u) = sum over g >= i of X(g, i + j) X(g, u)
// for u <= i + j (X is zero above its diagonal, so the sum starts at the row's
// own index). The strip's diagonal block is taken as its lower triangle
// (whatever the dataset holds above the diagonal is never used). Only the
// first k rows of E change.
inline void product_strip(RowMap& E, std::int64_t i, std::int64_t k, int threads) {
  const std::int64_t h = E.rows(), e = E.cols();
  const Eigen::MatrixXd X22 = E.block(0, i, k, k).triangularView<Eigen::Lower>();
  Eigen::MatrixXd R(k, e);
  const std::vector<Range> cols = chunks(0, e, CHUNK);
  parallel_tasks(static_cast<std::int64_t>(cols.size()), threads, [&](std::int64_t t) {
    const Range c = cols[t];
    auto out = R.middleCols(c.start, c.size);
    if (c.start < i) {
      out.noalias() = X22.transpose() * E.block(0, c.start, k, c.size);
    } else {
      out.noalias() = X22.transpose() * X22.middleCols(c.start - i, c.size);
    }
    out.noalias() += E.block(k, i, h - k, k).transpose() * E.block(k, c.start, h - k, c.size);
  });
  for (std::int64_t j = 0; j < k; ++j) E.row(j).head(i + j + 1) = R.row(j).head(i + j + 1);
}

// The frame of the three block-wise stages: failures reported with the
// stage's name, the argument check first, nothing to do for n < 1, the
// region count from the thread rule (Eigen's own products held to it), then
// body(n, threads).
template <class Body>
inline void run_stage(const char* name, int n, int ncols, Rcpp::Nullable<int> threads, Body&& body) {
  run_reporting(name, Forms::All, [&]() {
    if (ncols != n) throw std::range_error("non-conformable arguments");
    if (n < 1) return;
    const int T = region_threads(threads, Rcpp::Nullable<bool>(R_NilValue));
    const EigenThreads eigen_threads(T);
    body(static_cast<std::int64_t>(n), T);
  });
}

}  // namespace cholesky_detail

// Stage 1: writes the lower Cholesky factor of A (n x n) into `out`, strip by
// strip. Returns 0 when the factor is complete (also for n < 1) and 1 when a
// pivot is not finite and positive (the matrix is not positive definite):
// that strip is not written, the strips before it stay. `budget` is the
// element budget of the strip rule; `threads` the optional thread count of
// the regions.
inline int Cholesky_decomposition_intermediate_hdf5(hdf5Dataset* A, hdf5Dataset* out, int n, int ncols,
                                                    int budget, Rcpp::Nullable<int> threads) {
  using namespace cholesky_detail;
  int status = 0;
  run_stage("Cholesky_decomposition_intermediate_hdf5", n, ncols, threads, [&](std::int64_t N, int T) {
    const std::int64_t M = std::max<std::int64_t>(budget, 2 * N);
    for (std::int64_t i = 0; i < N;) {
      check_strip_start(i);
      const std::int64_t e = strip_end(i, N, M), h = N - i, k = e - i;
      std::vector<double> a = read_block(A, i, i, h, k);
      std::vector<double> l = read_block(out, i, 0, h, e);
      RowMap W(a.data(), h, k), L(l.data(), h, e);
      if (!factor_strip(W, L, i, T)) {
        status = 1;
        return;
      }
      write_block(out, std::move(l), i, 0, h, e);
      i = e;
    }
  });
  return status;
}

// Stage 2: replaces the factor in `out` by its inverse X = L^-1, strip by
// strip; the diagonal becomes 1 / L(p, p) first (after the argument check).
inline void Inverse_of_Cholesky_decomposition_intermediate_hdf5(hdf5Dataset* out, int n, int ncols, int budget,
                                                                Rcpp::Nullable<int> threads) {
  using namespace cholesky_detail;
  run_stage("Inverse_of_Cholesky_decomposition_intermediate_hdf5", n, ncols, threads, [&](std::int64_t N, int T) {
    const Rcpp::NumericVector kept = getDiagonalfromMatrix(out);
    const Eigen::VectorXd d = Eigen::Map<const Eigen::VectorXd>(kept.begin(), kept.size());
    setDiagonalMatrix(out, Rcpp::wrap(Eigen::VectorXd(d.cwiseInverse())));
    const std::int64_t M = std::max<std::int64_t>(budget, 2 * N);
    for (std::int64_t i = 0; i < N;) {
      check_strip_start(i);
      const std::int64_t e = strip_end(i, N, M), h = N - i;
      std::vector<double> buf = read_block(out, i, 0, h, e);
      RowMap E(buf.data(), h, e);
      invert_strip(E, d, i, e - i, T);
      write_block(out, std::move(buf), i, 0, h, e);
      i = e;
    }
  });
}

// Stage 3: replaces the inverse factor X in the lower triangle of `out` by
// the lower triangle of A^-1 = X^T X, strip by strip, diagonal included; the
// upper triangle is not touched.
inline void Inverse_Matrix_Cholesky_intermediate_hdf5(hdf5Dataset* out, int n, int ncols,
                                                      Rcpp::Nullable<int> threads) {
  using namespace cholesky_detail;
  run_stage("Inverse_Matrix_Cholesky_intermediate_hdf5", n, ncols, threads, [&](std::int64_t N, int T) {
    for (std::int64_t i = 0; i < N;) {
      check_strip_start(i);
      const std::int64_t k = product_strip_rows(i, N), e = i + k, h = N - i;
      std::vector<double> buf = read_block(out, i, 0, h, e);
      RowMap E(buf.data(), h, e);
      product_strip(E, i, k, T);
      buf.resize(static_cast<std::size_t>(k * e));  // the strip's own rows
      write_block(out, std::move(buf), i, 0, k, e);
      i = e;
    }
  });
}

}  // namespace Corvane

#endif
