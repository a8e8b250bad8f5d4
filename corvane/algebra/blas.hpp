// Dense products of the block algebra through the BLAS that R links against
// (dgemm, dsyrk), whose kernels use the processor's widest vector units where
// Eigen's, built for the baseline instruction set, do not. Operands are
// column-major blocks with unit inner stride. A size beyond BLAS's int range
// takes Eigen's product instead.
//
// Threads: OpenBLAS built on OpenMP runs a call on one thread inside a
// parallel region of several threads, and on the calling thread's OpenMP
// setting otherwise (see ScopedCallThreads in threads.hpp).
#ifndef CORVANE_ALGEBRA_BLAS_HPP
#define CORVANE_ALGEBRA_BLAS_HPP

#include <climits>

#include <RcppEigen.h>
#include <R_ext/BLAS.h>

namespace Corvane {
namespace blas {

typedef Eigen::Ref<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> In;
typedef Eigen::Ref<Eigen::MatrixXd, 0, Eigen::OuterStride<>> Out;

inline bool int_sized(Eigen::Index v) { return v <= static_cast<Eigen::Index>(INT_MAX); }

// C = op(A) op(B) + beta C (beta 0: C's prior content is not read).
inline void gemm(bool transA, bool transB, const In& A, const In& B, Out C, double beta) {
  const Eigen::Index m = C.rows(), n = C.cols(), k = transA ? A.rows() : A.cols();
  if (m == 0 || n == 0) return;
  if (!int_sized(m) || !int_sized(n) || !int_sized(k) || !int_sized(A.outerStride()) ||
      !int_sized(B.outerStride()) || !int_sized(C.outerStride()) || k == 0) {
    if (beta == 0) C.setZero();
    if (k == 0) return;
    if (transA && transB) C.noalias() += A.transpose() * B.transpose();
    else if (transA) C.noalias() += A.transpose() * B;
    else if (transB) C.noalias() += A * B.transpose();
    else C.noalias() += A * B;
    return;
  }
  const int im = static_cast<int>(m), in = static_cast<int>(n), ik = static_cast<int>(k);
  const int lda = static_cast<int>(A.outerStride() < 1 ? 1 : A.outerStride());
  const int ldb = static_cast<int>(B.outerStride() < 1 ? 1 : B.outerStride());
  const int ldc = static_cast<int>(C.outerStride() < 1 ? 1 : C.outerStride());
  const double one = 1.0;
  F77_CALL(dgemm)(transA ? "T" : "N", transB ? "T" : "N", &im, &in, &ik, &one, A.data(), &lda, B.data(), &ldb,
                  &beta, C.data(), &ldc FCONE FCONE);
}

// The upper triangle of C = op(A) op(A)' + beta C: op(A) = A (trans false)
// or A' (trans true). The strictly lower triangle is not touched.
inline void syrk_upper(bool trans, const In& A, Out C, double beta) {
  const Eigen::Index n = C.rows(), k = trans ? A.rows() : A.cols();
  if (n == 0) return;
  if (!int_sized(n) || !int_sized(k) || !int_sized(A.outerStride()) || !int_sized(C.outerStride()) || k == 0) {
    if (beta == 0) C.triangularView<Eigen::Upper>().setZero();
    if (k == 0) return;
    if (trans) C.selfadjointView<Eigen::Upper>().rankUpdate(A.transpose());
    else C.selfadjointView<Eigen::Upper>().rankUpdate(A);
    return;
  }
  const int in = static_cast<int>(n), ik = static_cast<int>(k);
  const int lda = static_cast<int>(A.outerStride() < 1 ? 1 : A.outerStride());
  const int ldc = static_cast<int>(C.outerStride() < 1 ? 1 : C.outerStride());
  const double one = 1.0;
  F77_CALL(dsyrk)("U", trans ? "T" : "N", &in, &ik, &one, A.data(), &lda, &beta, C.data(), &ldc FCONE FCONE);
}

}  // namespace blas
}  // namespace Corvane

#endif
