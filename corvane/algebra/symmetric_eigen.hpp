// The dense symmetric eigensolver of the library, on the LAPACK that R links
// against: eigenvalues ascending, orthonormal eigenvectors (column i belongs
// to value i) of the symmetric matrix held in the lower triangle of a square
// buffer. Each request takes the cheapest driver for it:
//   every pair, with vectors    divide and conquer (dsyevd), the vectors
//                               written over the caller's buffer (work space
//                               1 + 6n + 2n^2 doubles while it runs);
//   every value, no vectors     dsyevd without vectors (dsterf's QL/QR on the
//                               tridiagonal form, O(n) work space);
//   the largest k pairs         relatively robust representations (dsyevr),
//                               which computes only the k vectors asked for;
//                               for every pair it is base R's eigen() driver.
// The buffer is the solver's work space in every case: after the call it
// holds the vectors (every pair with vectors) or nothing of use.
//
// A result is refused (false) when the buffer is not square, its lower
// triangle holds a value that is not finite (LAPACK's answer would be
// undefined; the strict upper triangle is never read), LAPACK reports a
// failure or a result is not finite.
#ifndef CORVANE_ALGEBRA_SYMMETRIC_EIGEN_HPP
#define CORVANE_ALGEBRA_SYMMETRIC_EIGEN_HPP

#include <climits>
#include <cstddef>
#include <vector>

#include <RcppEigen.h>
#include <R_ext/Lapack.h>

namespace Corvane {

namespace symmetric_eigen_detail {

// Whether the lower triangle of the square A holds finite values only.
inline bool lower_finite(const Eigen::MatrixXd& A) {
  const Eigen::Index n = A.rows();
  for (Eigen::Index j = 0; j < n; ++j) {
    if (!A.col(j).tail(n - j).allFinite()) return false;
  }
  return true;
}

// LAPACK's sizes are ints.
inline bool int_sized(double need) { return need <= static_cast<double>(INT_MAX); }

// Work space of the sizes a workspace query (lwork = liwork = -1) answered.
struct Workspace {
  std::vector<double> work;
  std::vector<int> iwork;
  int lwork = 1, liwork = 1;
  Workspace(double work_size, int iwork_size)
      : work(static_cast<std::size_t>(work_size > 1 ? work_size : 1)),
        iwork(static_cast<std::size_t>(iwork_size > 1 ? iwork_size : 1)),
        lwork(static_cast<int>(work.size())),
        liwork(static_cast<int>(iwork.size())) {}
};

}  // namespace symmetric_eigen_detail

// The `count` largest eigenpairs of the symmetric matrix in A's lower triangle
// (every pair when count >= n, one when count < 1), ascending, through dsyevr.
// A's content is undefined afterwards.
inline bool symmetric_eigen_largest(Eigen::MatrixXd& A, Eigen::Index count, Eigen::VectorXd& values,
                                    Eigen::MatrixXd& vectors) {
  if (A.cols() != A.rows() || !symmetric_eigen_detail::int_sized(static_cast<double>(A.rows()))) return false;
  const int n = static_cast<int>(A.rows());
  if (n == 0) {
    values.resize(0);
    vectors.resize(0, 0);
    return true;
  }
  if (!symmetric_eigen_detail::lower_finite(A)) return false;
  const bool all = count >= n;
  const int k = all ? n : (count < 1 ? 1 : static_cast<int>(count));
  const char jobz = 'V', range = all ? 'A' : 'I', uplo = 'L';
  const double vl = 0.0, vu = 0.0, abstol = 0.0;
  const int il = n - k + 1, iu = n;
  int found = 0, info = 0;
  Eigen::VectorXd w(n);
  vectors.resize(n, k);
  std::vector<int> isuppz(2 * static_cast<std::size_t>(k));
  double work_size = 0.0;
  int iwork_size = 0;
  const int query = -1;
  F77_CALL(dsyevr)(&jobz, &range, &uplo, &n, A.data(), &n, &vl, &vu, &il, &iu, &abstol, &found, w.data(),
                   vectors.data(), &n, isuppz.data(), &work_size, &query, &iwork_size, &query,
                   &info FCONE FCONE FCONE);
  if (info != 0) return false;
  symmetric_eigen_detail::Workspace ws(work_size, iwork_size);
  F77_CALL(dsyevr)(&jobz, &range, &uplo, &n, A.data(), &n, &vl, &vu, &il, &iu, &abstol, &found, w.data(),
                   vectors.data(), &n, isuppz.data(), ws.work.data(), &ws.lwork, ws.iwork.data(), &ws.liwork,
                   &info FCONE FCONE FCONE);
  if (info != 0 || found != k) return false;
  values = w.head(k);
  return values.allFinite() && vectors.allFinite();
}

// Every eigenvalue of the symmetric matrix in A's lower triangle, ascending,
// through dsyevd; with `vectors` the eigenvectors replace A, else A's content
// is undefined afterwards. Divide and conquer with vectors needs
// 1 + 6n + 2n^2 doubles of work space: beyond the int range of LAPACK's sizes
// dsyevr takes over (n^2 doubles for its vectors instead).
inline bool symmetric_eigen_all(Eigen::MatrixXd& A, Eigen::VectorXd& values, bool vectors) {
  if (A.cols() != A.rows()) return false;
  const double rows = static_cast<double>(A.rows());
  if (vectors && !symmetric_eigen_detail::int_sized(1.0 + 6.0 * rows + 2.0 * rows * rows)) {
    Eigen::MatrixXd z;
    if (!symmetric_eigen_largest(A, A.rows(), values, z)) return false;
    A.swap(z);
    return true;
  }
  if (!symmetric_eigen_detail::int_sized(rows)) return false;
  const int n = static_cast<int>(A.rows());
  if (n == 0) {
    values.resize(0);
    return true;
  }
  if (!symmetric_eigen_detail::lower_finite(A)) return false;
  const char jobz = vectors ? 'V' : 'N', uplo = 'L';
  int info = 0;
  values.resize(n);
  double work_size = 0.0;
  int iwork_size = 0;
  const int query = -1;
  F77_CALL(dsyevd)(&jobz, &uplo, &n, A.data(), &n, values.data(), &work_size, &query, &iwork_size, &query,
                   &info FCONE FCONE);
  if (info != 0) return false;
  symmetric_eigen_detail::Workspace ws(work_size, iwork_size);
  F77_CALL(dsyevd)(&jobz, &uplo, &n, A.data(), &n, values.data(), ws.work.data(), &ws.lwork, ws.iwork.data(),
                   &ws.liwork, &info FCONE FCONE);
  return info == 0 && values.allFinite() && (!vectors || A.allFinite());
}

}  // namespace Corvane

#endif
