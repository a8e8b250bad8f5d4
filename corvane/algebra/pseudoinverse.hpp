// Moore-Penrose pseudo-inverse of a stored matrix through R's LAPACK and
// BLAS: thin SVD A = U diag(s) V', then P = V diag(1/s) U' with the
// singular values that count as zero dropped.
//
// The matrix is held whole in memory (it is meant for cross-products of
// moderate size): A, U, V', P and the workspace take about
// m n + m k + k n + n m + 4 k^2 + 7 k doubles, k = min(m, n).
#ifndef CORVANE_ALGEBRA_PSEUDOINVERSE_HPP
#define CORVANE_ALGEBRA_PSEUDOINVERSE_HPP

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <H5Cpp.h>
#include <RcppEigen.h>
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

// Fortran character lengths: the build defines USE_FC_LEN_T, so FCONE passes
// the hidden length of each character argument.
#ifndef FCONE
#define FCONE
#endif

#include "../common/error.hpp"
#include "../common/openmp.hpp"
#include "../common/test_seam.hpp"
#include "../common/threads.hpp"
#include "../storage/hdf5_dataset.hpp"

namespace Corvane {

namespace detail {

// Workspace length for dgesvd with jobu = jobvt = "S" on an m x n matrix,
// k = min(m, n): 4 k^2 + 7 k (at least 1) when it fits LAPACK's 32-bit
// integer; otherwise `queried` (LAPACK's own answer to a workspace query,
// rounded up) when that fits; otherwise LAPACK's documented minimum
// max(1, 3 k + max(m, n), 5 k). -1 when not even the minimum fits.
// Sizes are computed in 64 bits: 4 k^2 + 7 k passes 2^31 - 1 at k = 23170.
inline std::int64_t svd_workspace_size(std::int64_t m, std::int64_t n, double queried) {
  const std::int64_t k = std::min(m, n);
  const std::int64_t preferred = std::max<std::int64_t>(1, 4 * k * k + 7 * k);
  if (preferred <= INT_MAX) return preferred;
  if (queried >= 1 && queried <= static_cast<double>(INT_MAX)) return static_cast<std::int64_t>(std::ceil(queried));
  const std::int64_t minimum = std::max<std::int64_t>(1, std::max(3 * k + std::max(m, n), 5 * k));
  return minimum <= INT_MAX ? minimum : -1;
}

// Singular values at or below this count as zero: the larger of the fixed
// 1e-9 and LAPACK's customary s_max * max(m, n) * machine epsilon, which for
// a badly scaled rank-deficient matrix lies above 1e-9 (its rounding noise
// would otherwise be inverted and dominate the result).
inline double pseudoinverse_tolerance(double s_max, std::int64_t m, std::int64_t n) {
  return std::max(1e-9, s_max * static_cast<double>(std::max(m, n)) * DBL_EPSILON);
}

// Runs a LAPACK or BLAS call under R's unwind protection: R reports an
// illegal argument through xerbla as an R error, whose jump then unwinds the
// C++ frames (closing what they hold) before R sees it.
template <class F>
void protected_fortran_call(F f) {
  Rcpp::unwindProtect([&]() -> SEXP {
    f();
    return R_NilValue;
  });
}

}  // namespace detail

// Writes into `out` the pseudo-inverse of the stored matrix `in` (m rows, n
// columns; dataset extent {n, m}): an n x m "real" dataset (extent {m, n}),
// created here with in's compression level when out's own is negative.
//
// Steps: read `in` whole; dgesvd (thin U and V'); scale column i of U by
// 1 / s_i, or by 0 when s_i is at or below the tolerance
// (detail::pseudoinverse_tolerance), in one parallel region whose thread
// count is the thread rule of `threads`, the columns split statically and
// contiguously among the threads; P = V' ' U' with dgemm; create `out`; write P.
//
// Failures: a decomposition that LAPACK reports as failed or not converged,
// a dimension beyond LAPACK's 32-bit integers and a workspace that fits no
// 32-bit size end the call as runtime errors "RcppPseudoinvHdf5: ..." before
// the output is created. Nothing else is caught: the storage layer's errors
// arrive as it raises them, an allocation failure as std::bad_alloc.
inline void RcppPseudoinvHdf5(hdf5Dataset* in, hdf5Dataset* out, Rcpp::Nullable<int> threads) {
  const std::int64_t m = static_cast<std::int64_t>(in->nrows());
  const std::int64_t n = static_cast<std::int64_t>(in->ncols());
  if (m > INT_MAX || n > INT_MAX) {
    throw std::runtime_error("RcppPseudoinvHdf5: a matrix of " + std::to_string(m) + " x " + std::to_string(n) +
                             " exceeds LAPACK's dimension limit of 2147483647");
  }
  const std::int64_t k = std::min(m, n);
  const int nthreads = region_threads(threads, Rcpp::Nullable<bool>(R_NilValue));
  const std::vector<hsize_t> ones = {1, 1};

  // A: m x n, column-major with leading dimension m: the dataset's row-major buffer.
  std::vector<double> A(static_cast<size_t>(m * n));
  if (m > 0 && n > 0) {
    in->readDatasetBlock({0, 0}, {static_cast<hsize_t>(n), static_cast<hsize_t>(m)}, ones, ones, A.data());
  }

  // P: n x m, column-major with leading dimension n.
  std::vector<double> P(static_cast<size_t>(n * m), 0.0);
  if (k > 0) {
    const int im = static_cast<int>(m), in_ = static_cast<int>(n), ik = static_cast<int>(k);
    std::vector<double> s(static_cast<size_t>(k), 0.0);
    std::vector<double> U(static_cast<size_t>(m * k), 0.0);
    std::vector<double> VT(static_cast<size_t>(k * n), 0.0);
    const int lda = std::max(1, im), ldu = std::max(1, im), ldvt = std::max(1, ik);
    int info = 0;

    std::int64_t lwork64 = detail::svd_workspace_size(m, n, 0);
    if (4 * k * k + 7 * k > INT_MAX) {
      // The preferred size wraps in 32 bits: ask LAPACK what it needs.
      int query = -1;
      double answer = 0;
      detail::protected_fortran_call([&]() {
        F77_CALL(dgesvd)("S", "S", &im, &in_, A.data(), &lda, s.data(), U.data(), &ldu, VT.data(), &ldvt, &answer,
                         &query, &info FCONE FCONE);
      });
      lwork64 = detail::svd_workspace_size(m, n, info == 0 ? answer : 0);
    }
    if (lwork64 < 0) {
      throw std::runtime_error("RcppPseudoinvHdf5: no workspace size for the singular value decomposition of a " +
                               std::to_string(m) + " x " + std::to_string(n) + " matrix fits LAPACK's integers");
    }
    const int lwork = static_cast<int>(lwork64);
    std::vector<double> work(static_cast<size_t>(lwork));
    info = 0;
    detail::protected_fortran_call([&]() {
      F77_CALL(dgesvd)("S", "S", &im, &in_, A.data(), &lda, s.data(), U.data(), &ldu, VT.data(), &ldvt, work.data(),
                       &lwork, &info FCONE FCONE);
    });
    info = test_seam::value("pseudoinverse_svd_info", info);
    if (info > 0) {
      throw std::runtime_error("RcppPseudoinvHdf5: the singular value decomposition did not converge (" +
                               std::to_string(info) + " superdiagonals left)");
    }
    if (info < 0) {
      throw std::runtime_error("RcppPseudoinvHdf5: the singular value decomposition refused argument " +
                               std::to_string(-info));
    }
    std::vector<double>().swap(work);
    std::vector<double>().swap(A);

    // U(:, i) *= 1 / s_i, or 0 for a singular value counted as zero. Each
    // thread scales its own contiguous run of columns: with q = k / T and
    // r = k mod T, thread t < r takes q + 1 columns from t (q + 1), the
    // others q columns from t q + r.
    const double tolerance = detail::pseudoinverse_tolerance(s[0], m, n);
#pragma omp parallel num_threads(nthreads)
    {
      const int T = omp_get_num_threads();
      const int t = omp_get_thread_num();
      const std::int64_t q = k / T, r = k % T;
      const std::int64_t first = t < r ? t * (q + 1) : t * q + r;
      const std::int64_t count = t < r ? q + 1 : q;
      const int inc = 1;
      for (std::int64_t i = first; i < first + count; ++i) {
        const double a = s[static_cast<size_t>(i)] > tolerance ? 1.0 / s[static_cast<size_t>(i)] : 0.0;
        F77_CALL(dscal)(&im, &a, U.data() + i * m, &inc);
      }
    }

    // P = (V')' (U diag(1/s))': n x m.
    const double one = 1.0, zero = 0.0;
    detail::protected_fortran_call([&]() {
      F77_CALL(dgemm)("C", "C", &in_, &im, &ik, &one, VT.data(), &ik, U.data(), &im, &zero, P.data(), &in_ FCONE FCONE);
    });
  }

  // The output: n rows and m columns as R reads it, extent {m, n}. An
  // internal object takes its sizes in the dataset's own order.
  if (out->getCompressionLevel() < 0) out->setCompressionLevel(in->getCompressionLevel());
  if (out->isInternal()) {
    out->createDataset(static_cast<hsize_t>(m), static_cast<hsize_t>(n), "real", -1);
  } else {
    out->createDataset(static_cast<hsize_t>(n), static_cast<hsize_t>(m), "real", -1);
  }
  if (m > 0 && n > 0) {
    out->writeRowMajorDatasetBlock(Eigen::Map<RowMajorMatrixXd>(P.data(), m, n), {0, 0},
                                   {static_cast<hsize_t>(m), static_cast<hsize_t>(n)}, ones, ones);
  }
}

}  // namespace Corvane

#endif
