// The block products of stored matrices:
//   crossprod       C = Aᵀ B   (A n x p, B n x q, C p x q)
//   tcrossprod      C = A Bᵀ   (A m x k, B n x k, C m x n)
//   multiplication  C = op(A) op(B), op the identity or the transpose
// Each holds its operands in memory when they fit the memory rule and no
// parallel run is asked for; otherwise it walks C in blocks in one OpenMP
// parallel region, reading operand blocks and writing C's blocks inside the
// critical section accessFile. A failure inside the region is kept by a
// ParallelFailure and raised after it on the calling thread: the storage
// layer's errors reach R in its own words, never prefixed.
//
// Offsets and counts are in the datasets' own order: a matrix of r rows and
// c columns is stored with extent {c, r}.
#ifndef CORVANE_ALGEBRA_PRODUCTS_HPP
#define CORVANE_ALGEBRA_PRODUCTS_HPP

#include <H5Cpp.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <RcppEigen.h>

#include "../common/error.hpp"
#include "../common/r_values.hpp"
#include "../common/memory.hpp"
#include "../common/openmp.hpp"
#include "../common/parallel_failure.hpp"
#include "../common/threads.hpp"
#include "../common/warning.hpp"
#include "../storage/hdf5_dataset.hpp"
#include "blas.hpp"
#include "products_blocks.hpp"

namespace Corvane {

namespace detail {

// One operand of multiplication: where op(X)'s blocks come from.
struct ProductOperand {
  hdf5Dataset* ds;
  const Eigen::MatrixXd* held;  // X whole in R orientation, or null
  bool transposed;              // op is the transpose

  // op(X)'s block of rows `ro` and columns `co` into `out`: cut from the held
  // copy, else read inside accessFile into `buf`. Without transposition X's
  // block is at {co, ro} with count {co.size, ro.size}, a column-major
  // ro x co buffer; with it at {ro, co} with count {ro.size, co.size}, a
  // column-major co x ro buffer used transposed (read row-major). Returns
  // false when the read failed (recorded in `failure`).
  bool fetch(const BlockRange& ro, const BlockRange& co, Eigen::MatrixXd& out, std::vector<double>& buf,
             ParallelFailure& failure) const {
    const Eigen::Index rows = static_cast<Eigen::Index>(ro.size), cols = static_cast<Eigen::Index>(co.size);
    if (held != nullptr) {
      if (transposed) {
        out = held->block(co.offset, ro.offset, cols, rows).transpose();
      } else {
        out = held->block(ro.offset, co.offset, rows, cols);
      }
      return true;
    }
    buf.resize(ro.size * co.size);
    const bool ok = run_under_access_file(failure, [&] {
      failure.storage(ds, [&] {
        if (transposed) {
          ds->readDatasetBlock({ro.offset, co.offset}, {ro.size, co.size}, unit_steps(), unit_steps(), buf.data());
        } else {
          ds->readDatasetBlock({co.offset, ro.offset}, {co.size, ro.size}, unit_steps(), unit_steps(), buf.data());
        }
      });
    });
    if (!ok) return false;
    if (transposed) {
      out = Eigen::Map<const RowMajorMatrixXd>(buf.data(), rows, cols);
    } else {
      out = Eigen::Map<const Eigen::MatrixXd>(buf.data(), rows, cols);
    }
    return true;
  }
};

// Both cross-products: checks, creation of C, the memory rule and the choice
// of path. `over_columns` selects tcrossprod (C = A Bᵀ, the operands' columns
// summed) instead of crossprod (C = Aᵀ B, their rows summed).
//
// The parallel flag runs the block path with the region count of the thread
// rule, given to the region itself: the process-wide default count is left
// as it was. With the flag clear the block path, when the operands do not
// fit, runs on one thread.
inline void cross_product(const char* name, bool over_columns, hdf5Dataset* A, hdf5Dataset* B, hdf5Dataset* C,
                          bool isSymmetric, std::uint64_t hdf5_block, bool paral,
                          Rcpp::Nullable<int> threads, Eigen::MatrixXd* kept = nullptr) {
  const std::string routine(name);
  if (hdf5_block == 0) throw std::range_error(routine + ": hdf5_block must be greater than zero");
  // Summed dimension and the lengths of C's rows and columns.
  const std::uint64_t inner = over_columns ? A->ncols() : A->nrows();
  const std::uint64_t inner_b = over_columns ? B->ncols() : B->nrows();
  const std::uint64_t p = over_columns ? A->nrows() : A->ncols();
  const std::uint64_t q = over_columns ? B->nrows() : B->ncols();
  if (inner != inner_b) throw std::range_error("non-conformable arguments");
  if (isSymmetric && p != q) {
    throw std::range_error("Symmetric " + routine + " requires square result matrix");
  }
  if (isSymmetric && !same_dataset(A, B)) {
    raise_r_warning("isSymmetric=TRUE but different datasets provided. Results may be incorrect.");
  }
  // The thread rule runs (and may warn) on the calling thread, before C exists.
  const int nthreads = paral ? region_threads(threads, Rcpp::Nullable<bool>(Rcpp::wrap(true))) : 1;

  create_product_output(C, A, p, q);

  // Memory rule, one reading for both operands (rows x columns as stored).
  const std::uint64_t available = getAvailableMemoryMB();
  const bool fitsA = fits_in_memory(inner, p, available);
  const bool fitsB = isSymmetric ? fitsA : fits_in_memory(inner, q, available);

  if (!paral && fitsA && fitsB) {
    const Eigen::MatrixXd a = read_whole(A);
    Eigen::MatrixXd result;
    if (isSymmetric) {
      // One operand: the product from one triangle, then mirrored.
      result.resize(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
      blas::syrk_upper(!over_columns, a, result, 0.0);
      result.triangularView<Eigen::StrictlyLower>() = result.transpose();
    } else {
      const Eigen::MatrixXd b = read_whole(B);
      result.resize(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(q));
      blas::gemm(!over_columns, over_columns, a, b, result, 0.0);
    }
    write_in_tiles(C, result, hdf5_block);
    if (kept != nullptr) kept->swap(result);
    return;
  }

  PairLoop loop;
  loop.A = A;
  loop.B = B;
  loop.C = C;
  loop.symmetric = isSymmetric;
  loop.over_columns = over_columns;
  loop.separate_reads = over_columns;
  // The summed dimension is cut along A's chunks (see chunk_aligned_step):
  // only the rounding of the sums depends on it.
  const std::uint64_t inner_step = chunk_aligned_step(A, over_columns ? 0 : 1, hdf5_block);
  if (over_columns) {
    loop.rows = plain_blocks(p, hdf5_block);
    loop.cols = plain_blocks(q, hdf5_block);
    loop.inner = plain_blocks(inner, inner_step);
  } else {
    loop.rows = block_partition(p, hdf5_block);
    loop.cols = block_partition(q, hdf5_block);
    loop.inner = block_partition(inner, inner_step);
  }
  loop.threads = nthreads;
  loop.run();
}

}  // namespace detail

// C = Aᵀ B of two stored double matrices A (n x p) and B (n x q) into C
// (p x q, created here as "real", with A's level when C's own is negative).
// Checks, in order: hdf5_block 0, different row counts, isSymmetric with
// p != q (range errors); isSymmetric on two different datasets raises an R
// warning and goes on. With isSymmetric only A is read on the in-memory path
// and the block path computes the blocks on and above the diagonal and
// mirrors them. Blocks follow block_partition (no block of one element).
// Every std::exception is rethrown as "crossprod: " + its message (so the
// first check's text carries the prefix twice); the storage layer's errors
// and HDF5 exceptions pass unchanged.
inline void crossprod(hdf5Dataset* A, hdf5Dataset* B, hdf5Dataset* C, bool isSymmetric, hsize_t hdf5_block,
                      bool paral, Rcpp::Nullable<int> threads) {
  try {
    detail::cross_product("crossprod", false, A, B, C, isSymmetric, hdf5_block, paral, threads);
  } catch (std::exception& e) {
    throw std::runtime_error(std::string("crossprod: ") + e.what());
  }
}

// C = A Bᵀ of two stored double matrices A (m x k) and B (n x k) into C
// (m x n); with isSymmetric the Gram matrix A Aᵀ. The twin of crossprod,
// summing over the operands' columns, with plain blocks (a last block of one
// element stays one element long). Texts as crossprod with "tcrossprod".
// `kept` (optional) receives C as written when the product ran in memory and
// is left empty otherwise, so that a caller needs no read-back of C.
inline void tcrossprod(hdf5Dataset* A, hdf5Dataset* B, hdf5Dataset* C, bool isSymmetric, std::uint64_t hdf5_block,
                       bool paral, Rcpp::Nullable<int> threads, Eigen::MatrixXd* kept = nullptr) {
  try {
    detail::cross_product("tcrossprod", true, A, B, C, isSymmetric, hdf5_block, paral, threads, kept);
  } catch (std::exception& e) {
    throw std::runtime_error(std::string("tcrossprod: ") + e.what());
  }
}

// C = op(A) op(B): op(A) n_r x n_k, op(B) n_k x n_c, C n_r x n_c "real",
// created with A's level when C's own is negative.
//   block_size NULL: the sizes of calculate_multiplication_blocks (inner for
//     the summed dimension, outer for C's rows and columns); given: that size
//     for all three, at least 1.
//   paral NULL or FALSE with both operands fitting the memory rule: in memory
//     (C written whole at level 0, else in tiles of whole chunks). Otherwise
//     the block path: operands that fit are read whole first, and one region
//     (thread count region_threads(threads, paral)) walks C's row blocks,
//     each worker holding the accumulators of one row strip of C.
// Texts: "multiplication (File IException)", "multiplication (DataSet
// IException)", "multiplication: " + the message of any std::exception
// (its own checks read "multiplication error: ..."), "multiplication
// (unknown reason)"; the storage layer's errors pass unchanged.
// `kept` (optional) receives C as written when the product ran in memory and
// is left empty otherwise.
inline void multiplication(hdf5Dataset* A, hdf5Dataset* B, hdf5Dataset* C, bool transA, bool transB,
                           Rcpp::Nullable<bool> paral, Rcpp::Nullable<int> block_size,
                           Rcpp::Nullable<int> threads, Eigen::MatrixXd* kept = nullptr) {
  try {
    const std::uint64_t a0 = A->getDims()[0], a1 = A->getDims()[1];
    const std::uint64_t b0 = B->getDims()[0], b1 = B->getDims()[1];
    const std::uint64_t n_r = transA ? a0 : a1;
    const std::uint64_t n_k = transA ? a1 : a0;
    const std::uint64_t b_rows = transB ? b0 : b1;
    const std::uint64_t n_c = transB ? b1 : b0;

    std::uint64_t inner_size, outer_size;
    if (block_size.isNull()) {
      const multiplication_blocks sizes = calculate_multiplication_blocks(n_r, n_c, n_k);
      inner_size = sizes.inner;
      outer_size = sizes.outer;
    } else {
      const int given = r_values::scalar_int(block_size.get());
      // A size below 1 would make the block lists endless.
      if (given < 1) throw std::range_error("multiplication error: block_size must be greater than zero");
      inner_size = outer_size = static_cast<std::uint64_t>(given);
    }
    if (b_rows != n_k) throw std::range_error("multiplication error: non-conformable arguments");

    detail::create_product_output(C, A, n_r, n_c);
    if (C->getDatasetptr() == nullptr) {
      throw std::runtime_error("multiplication error: the output dataset was not created");
    }

    const std::vector<BlockRange> row_blocks = block_partition(n_r, outer_size);
    const std::vector<BlockRange> col_blocks = block_partition(n_c, outer_size);
    const std::vector<BlockRange> inner_blocks = block_partition(n_k, inner_size);

    const std::uint64_t available = getAvailableMemoryMB();
    const bool fitsA = fits_in_memory(n_r, n_k, available);
    const bool fitsB = fits_in_memory(n_k, n_c, available);

    const bool parallel = paral.isNotNull() && r_values::scalar_bool(paral.get());
    if (!parallel && fitsA && fitsB) {
      const Eigen::MatrixXd a = detail::read_whole(A);
      const Eigen::MatrixXd b = detail::read_whole(B);
      Eigen::MatrixXd c(static_cast<Eigen::Index>(n_r), static_cast<Eigen::Index>(n_c));
      blas::gemm(transA, transB, a, b, c, 0.0);
      if (C->getCompressionLevel() == 0) {
        if (c.size() > 0) detail::write_product_block(C, c, 0, 0);
      } else {
        detail::write_in_tiles(C, c, outer_size);
      }
      if (kept != nullptr) kept->swap(c);
      return;
    }

    // Block path. Operands that fit are held whole, in R orientation.
    Eigen::MatrixXd a_held, b_held;
    if (fitsA) a_held = detail::read_whole(A);
    if (fitsB) b_held = detail::read_whole(B);
    const int nthreads = region_threads(threads, paral);
    const Eigen::Index N = static_cast<Eigen::Index>(n_c);
    const detail::ProductOperand left{A, fitsA ? &a_held : nullptr, transA};
    const detail::ProductOperand right{B, fitsB ? &b_held : nullptr, transB};

    const std::uint64_t n_row_blocks = row_blocks.size();
    ParallelFailure failure;
#pragma omp parallel for num_threads(nthreads) schedule(dynamic, 1)
    for (std::uint64_t i = 0; i < n_row_blocks; ++i) {
      failure.run([&] {
        const BlockRange& r = row_blocks[i];
        const Eigen::Index Mi = static_cast<Eigen::Index>(r.size);
        // The accumulators of all column blocks of this row block: one strip.
        Eigen::MatrixXd strip = Eigen::MatrixXd::Zero(Mi, N);
        Eigen::MatrixXd opA, opB;
        std::vector<double> buf;
        for (const BlockRange& s : inner_blocks) {
          if (!left.fetch(r, s, opA, buf, failure)) return;
          for (const BlockRange& q : col_blocks) {
            if (!right.fetch(s, q, opB, buf, failure)) return;
            blas::gemm(false, false, opA, opB, strip.middleCols(q.offset, q.size), 1.0);
          }
        }
        for (const BlockRange& q : col_blocks) {
          detail::ProductBlock block(strip.middleCols(q.offset, q.size), r.offset, q.offset);
          if (!run_under_access_file(failure, [&] { failure.storage(C, [&] { block.write(C); }); })) return;
        }
      });
    }
    failure.raise_if_failed();
  } catch (H5::FileIException&) {
    throw std::runtime_error("multiplication (File IException)");
  } catch (H5::DataSetIException&) {
    throw std::runtime_error("multiplication (DataSet IException)");
  } catch (std::exception& e) {
    throw std::runtime_error(std::string("multiplication: ") + e.what());
  } catch (...) {
    rethrow_if_pass_through();
    throw std::runtime_error("multiplication (unknown reason)");
  }
}

}  // namespace Corvane

#endif
