// Inverse of a stored symmetric positive-definite matrix through its Cholesky
// factor, on one of three roads chosen by size:
//   - in memory, when the n x n matrix fits the memory rule;
//   - block-wise, in place in the output, strip by strip, for n below 50000
//     (cholesky_blockwise.hpp);
//   - tiled, through temporaries, otherwise (cholesky_tiled.hpp).
// The block-wise and tiled roads leave A^-1 in the output's lower triangle
// (dataset order, first index >= second); the in-memory road writes both
// triangles. With `full` the lower triangle is then mirrored onto the upper.
//
// A matrix that is not positive definite (a pivot that is not finite and
// positive, the last one included) is an error on every road:
//   "Rcpp_InvCholesky_hdf5 (preload): matrix is not positive definite"
//   "Rcpp_InvCholesky_hdf5 (blockwise): matrix is not positive definite"
//   "Rcpp_InvCholesky_hdf5 (tiled): matrix is not positive definite at tile k"
// each behind the routine's own prefix "Rcpp_InvCholesky_hdf5: ". The tiled
// road first removes its temporary and prints its console line. The input is
// never written.
//
// Test builds replace the tile size, the tiled road's threshold, the memory
// tiers and the strip sizes (knobs in test_seam.hpp), so that every road runs
// on matrices of tens of rows.
#ifndef CORVANE_ALGEBRA_CHOLESKY_HPP
#define CORVANE_ALGEBRA_CHOLESKY_HPP

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <RcppEigen.h>

#include "../common/memory.hpp"
#include "../common/threads.hpp"
#include "../storage/hdf5_dataset_internal.hpp"
#include "cholesky_blockwise.hpp"
#include "cholesky_common.hpp"
#include "cholesky_tiled.hpp"
#include "diagonal.hpp"

namespace Corvane {
namespace cholesky_detail {

// The in-memory road: A read whole, factorised (A = U^T U on the buffer seen
// column-major, whose upper triangle is the dataset's lower one), then
// A^-1 = V^T V with V = U^-T, both by column chunks of triangular solves and
// products, mirrored, and written whole.
inline void invert_in_memory(hdf5Dataset* in, hdf5Dataset* out, std::int64_t n, int threads) {
  std::vector<double> buf = read_block(in, 0, 0, n, n);
  Eigen::Map<Eigen::MatrixXd> M(buf.data(), n, n);
  {
    Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Upper> llt(M);
    if (llt.info() != Eigen::Success || !pivots_sound(M)) {
      throw std::runtime_error("Rcpp_InvCholesky_hdf5 (preload): matrix is not positive definite");
    }
  }
  const std::vector<Range> cols = chunks(0, n, CHUNK);
  const std::int64_t count = static_cast<std::int64_t>(cols.size());
  Eigen::MatrixXd V(n, n);
  // Columns c .. c+w-1 of V = U^-T are zero above row c.
  parallel_tasks(count, threads, [&](std::int64_t t) {
    const Range c = cols[t];
    const std::int64_t rest = n - c.start;
    auto block = V.middleCols(c.start, c.size);
    block.setZero();
    block.block(c.start, 0, c.size, c.size).setIdentity();
    M.bottomRightCorner(rest, rest).triangularView<Eigen::Upper>().transpose().solveInPlace(block.bottomRows(rest));
  });
  // Lower triangle of V^T V, column chunk by column chunk, over the factor.
  parallel_tasks(count, threads, [&](std::int64_t t) {
    const Range c = cols[t];
    const std::int64_t rest = n - c.start;
    M.block(c.start, c.start, rest, c.size).noalias() =
        V.bottomRightCorner(rest, rest).transpose() * V.block(c.start, c.start, rest, c.size);
  });
  // Mirror: each chunk fills its own rows of the upper triangle.
  parallel_tasks(count, threads, [&](std::int64_t t) {
    const Range c = cols[t];
    const std::int64_t after = n - c.start - c.size;
    const Eigen::MatrixXd diag = M.block(c.start, c.start, c.size, c.size);
    M.block(c.start, c.start, c.size, c.size).triangularView<Eigen::StrictlyUpper>() = diag.transpose();
    M.block(c.start, c.start + c.size, c.size, after) = M.block(c.start + c.size, c.start, after, c.size).transpose();
  });
  write_block(out, std::move(buf), 0, 0, n, n);
}

}  // namespace cholesky_detail

// Writes the inverse of the symmetric positive-definite matrix `in` (order n,
// its first dimension) into `out`, which the caller has created with the same
// dimensions. `budget` is the element budget of the block-wise strips (and
// the hint of the final mirror); `threads` the optional thread count of the
// parallel regions. Failures: "Rcpp_InvCholesky_hdf5 (File IException)",
// "(Group IException)", "(DataSet IException)", "Rcpp_InvCholesky_hdf5: "
// + message, "Rcpp_InvCholesky_hdf5 (unknown reason)"; the storage layer's
// own errors pass unchanged.
inline void Rcpp_InvCholesky_hdf5(hdf5Dataset* in, hdf5DatasetInternal* out, bool full, int budget,
                                  Rcpp::Nullable<int> threads) {
  using namespace cholesky_detail;
  run_reporting("Rcpp_InvCholesky_hdf5", Forms::All, [&]() {
    const int n = static_cast<int>(in->getDims()[0]);
    const int m = static_cast<int>(in->getDims()[1]);
    const std::uint64_t order = static_cast<std::uint64_t>(n);
    if (n < 1) return;  // nothing to invert
    if (fits_in_memory(order, order)) {
      const int T = region_threads(threads, Rcpp::Nullable<bool>(R_NilValue));
      const EigenThreads eigen_threads(T);
      invert_in_memory(in, out, n, T);
    } else if (n < tiled_min_order()) {
      if (Cholesky_decomposition_intermediate_hdf5(in, out, n, m, budget, threads) != 0) {
        throw std::runtime_error("Rcpp_InvCholesky_hdf5 (blockwise): matrix is not positive definite");
      }
      Inverse_of_Cholesky_decomposition_intermediate_hdf5(out, n, m, budget, threads);
      Inverse_Matrix_Cholesky_intermediate_hdf5(out, n, m, threads);
    } else {
      std::int64_t failed = -1;
      run_reporting("Cholesky_decomposition_outofcore_hdf5", Forms::StandardOnly,
                    [&]() { failed = tiled_factor(in, out, n, threads); });
      if (failed >= 0) {
        throw std::runtime_error("Rcpp_InvCholesky_hdf5 (tiled): matrix is not positive definite at tile " +
                                 std::to_string(failed));
      }
      Rcpp::Rcout << "\nUsing out-of-core inverse Cholesky for large matrix (" << n << "x" << m << ")\n";
      Inverse_of_Cholesky_decomposition_outofcore_hdf5(out, n, threads);
      Rcpp::Rcout << "\nUsing out-of-core matrix inverse for large matrix (" << n << "x" << m << ")\n";
      Inverse_Matrix_Cholesky_outofcore_hdf5(out, n, m, threads);
    }
    if (full) setUpperTriangularMatrix(out, static_cast<std::uint64_t>(budget));
  });
}

}  // namespace Corvane

#endif
