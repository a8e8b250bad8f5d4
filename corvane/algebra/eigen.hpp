// Eigendecompositions of the block algebra:
//   eigdecomp             the result record of a partial eigendecomposition;
//   isMatrixSymmetric     a cheap (sampled above 50 x 50) symmetry test;
//   RcppzqvEigen_spectra  k eigenpairs of an in-memory square matrix with
//                         Spectra (Lanczos when symmetric, else Arnoldi);
//   RcppzqvEigen_hdf5     eigenvalues (and vectors) of a stored square matrix,
//                         written to the root group "EIGEN/<dataset>"; its
//                         options by name in StoredEigenOptions.
//
// Spectra 1.0 API: the selection and sorting rules are run-time
// Spectra::SortRule values, the status is Spectra::CompInfo. Spectra's own
// argument checks (bounds on nev and ncv) throw std::invalid_argument with
// texts that reach the caller behind this file's prefixes, word for word.
//
// Non-convergence of the iterative solvers is a status (the record's
// converged flag), never an exception of RcppzqvEigen_spectra; the stored
// routine turns it into its error and then writes nothing.
#ifndef CORVANE_ALGEBRA_EIGEN_HPP
#define CORVANE_ALGEBRA_EIGEN_HPP

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <RcppEigen.h>
#include <H5Cpp.h>
#include <Spectra/GenEigsSolver.h>
#include <Spectra/MatOp/DenseGenMatProd.h>
#include <Spectra/MatOp/DenseSymMatProd.h>
#include <Spectra/SymEigsSolver.h>

#include "../common/error.hpp"
#include "../common/interrupt.hpp"
#include "../storage/hdf5_dataset.hpp"
#include "../common/r_alloc.hpp"
#include "normalize.hpp"
#include "symmetric_eigen.hpp"
#include "../common/test_seam.hpp"

namespace Corvane {

// Result of a partial eigendecomposition. Vectors are columns, one per
// eigenvalue, in the order of the values.
struct eigdecomp {
  Eigen::VectorXd values_real;   // real parts of the eigenvalues
  Eigen::VectorXd values_imag;   // imaginary parts of the eigenvalues
  Eigen::MatrixXd vectors_real;  // n x p, real parts of the eigenvectors
  Eigen::MatrixXd vectors_imag;  // n x p, imaginary parts of the eigenvectors
  bool vectors_computed = true;  // eigenvectors were asked for and computed
  bool converged = false;        // the solver reported success
  bool symmetric = false;        // symmetry test of the input (before normalising)
};

namespace eigen_detail {

// Entries compared for symmetry: |a - b| <= max(max|A|, 1) * 1e-12.
const double SYMMETRY_TOLERANCE = 1e-12;

// Below this many elements (n * n) the stored matrix is decomposed on the
// small path (dense solver for full requests); at or above it the matrix is
// held transposed and always solved partially. 53687091 doubles are about
// 0.4 GiB; n = 7327 is the largest order below it. Test builds may replace it
// (knob "eigen_small_path_elements").
inline std::uint64_t small_path_elements() {
  return test_seam::value<std::uint64_t>("eigen_small_path_elements", std::uint64_t(53687091));
}

// Number of eigenpairs and Krylov subspace size of RcppzqvEigen_spectra for a
// matrix of order n: k < 1 asks for min(n, 6); k >= n is cut to n - 1;
// ncv < 1 becomes 2k + 1; then ncv = min(n, max(ncv, k + 2)).
struct SpectraSizes {
  int k;
  int ncv;
};
inline SpectraSizes spectra_sizes(int n, int k, int ncv) {
  if (k < 1) k = std::min(n, 6);
  if (k >= n) k = n - 1;
  if (ncv < 1) ncv = 2 * k + 1;
  ncv = std::min(n, std::max(ncv, k + 2));
  return SpectraSizes{k, ncv};
}

// Krylov subspace size of the stored routine for k of n eigenpairs: ncv <= 0
// becomes min(n, max(2k + 1, k + 2)); then r = min(n, max(k + 2, ncv)) is
// taken when r - k >= 2, else min(n, k + 2). 64-bit, since n comes from a file.
inline std::int64_t stored_ncv(std::int64_t n, std::int64_t k, std::int64_t ncv) {
  if (ncv <= 0) ncv = std::min(n, std::max(2 * k + 1, k + 2));
  const std::int64_t r = std::min(n, std::max(k + 2, ncv));
  return r - k >= 2 ? r : std::min(n, k + 2);
}

inline Spectra::SortRule symmetric_rule(const std::string& which) {
  if (which == "LA") return Spectra::SortRule::LargestAlge;
  if (which == "SA") return Spectra::SortRule::SmallestAlge;
  if (which == "SM") return Spectra::SortRule::SmallestMagn;
  return Spectra::SortRule::LargestMagn;  // "LM" and anything else
}

inline Spectra::SortRule general_rule(const std::string& which) {
  if (which == "SM") return Spectra::SortRule::SmallestMagn;
  if (which == "LR") return Spectra::SortRule::LargestReal;
  if (which == "SR") return Spectra::SortRule::SmallestReal;
  if (which == "LI") return Spectra::SortRule::LargestImag;
  if (which == "SI") return Spectra::SortRule::SmallestImag;
  return Spectra::SortRule::LargestMagn;  // "LM" and anything else
}

// Spectra's product operator `Op`, checking for the user's interrupt before
// every product: between the iterations of the solver, which otherwise runs
// as one long call (interrupt.hpp).
template <class Op>
class InterruptibleProduct {
 public:
  using Scalar = typename Op::Scalar;
  explicit InterruptibleProduct(const Op& op) : op_(op) {}
  Eigen::Index rows() const { return op_.rows(); }
  Eigen::Index cols() const { return op_.cols(); }
  void perform_op(const Scalar* x_in, Scalar* y_out) const {
    check_interrupt();
    op_.perform_op(x_in, y_out);
  }

 private:
  const Op& op_;
};

// Runs Spectra on W (n x n, the working matrix) and fills `out`; leaves the
// arrays empty when the solver does not report success.
inline void spectra_solve(const Eigen::Ref<const Eigen::MatrixXd>& W, int k, int ncv,
                          const std::string& which, double tol, int maxit, eigdecomp& out) {
  const Eigen::Index n = W.rows();
  if (out.symmetric) {
    // The product operator reads W's lower triangle: y = selfadjoint(W) * x.
    Spectra::DenseSymMatProd<double> product(W);
    InterruptibleProduct<Spectra::DenseSymMatProd<double>> op(product);
    Spectra::SymEigsSolver<InterruptibleProduct<Spectra::DenseSymMatProd<double>>> eigs(op, k, ncv);
    eigs.init();
    // Sorted by decreasing value whatever the selection.
    eigs.compute(symmetric_rule(which), maxit, tol, Spectra::SortRule::LargestAlge);
    if (eigs.info() != Spectra::CompInfo::Successful) return;
    out.values_real = eigs.eigenvalues();
    out.vectors_real = eigs.eigenvectors();
    out.values_imag = Eigen::VectorXd::Zero(k);
    out.vectors_imag = Eigen::MatrixXd::Zero(n, k);
  } else {
    Spectra::DenseGenMatProd<double> product(W);
    InterruptibleProduct<Spectra::DenseGenMatProd<double>> op(product);
    Spectra::GenEigsSolver<InterruptibleProduct<Spectra::DenseGenMatProd<double>>> eigs(op, k, ncv);
    eigs.init();
    eigs.compute(general_rule(which), maxit, tol, Spectra::SortRule::LargestMagn);
    if (eigs.info() != Spectra::CompInfo::Successful) return;
    const Eigen::VectorXcd values = eigs.eigenvalues();
    out.values_real = values.real();
    out.values_imag = values.imag();
    const Eigen::MatrixXcd vectors = eigs.eigenvectors();
    out.vectors_real = vectors.real();
    out.vectors_imag = vectors.imag();
  }
  out.converged = true;
}

// Largest absolute entry; 0 for an empty array.
template <class Derived>
inline double max_abs(const Eigen::MatrixBase<Derived>& x) {
  return x.size() == 0 ? 0.0 : x.cwiseAbs().maxCoeff();
}

}  // namespace eigen_detail

// Whether the square matrix A counts as symmetric.
//   - not square: false; order 3 or less: true without looking at entries;
//   - order up to 50: max |A(i,j) - A(j,i)| <= max(max|A|, 1) * 1e-12 over all
//     entries;
//   - larger: min(samples, floor(n^2 / 4)) random draws of a row and then a
//     column (mt19937 seeded from std::random_device("default")); each draw
//     off the diagonal compares A(i,j) with A(j,i), a draw on the diagonal
//     compares nothing but still counts. Symmetric when no pair differs by more
//     than max(max|A|, 1) * 1e-12, or when no pair was compared.
// max|A| in the sampled test is taken over the entries of the compared pairs,
// not over the whole matrix: the test then reads at most 2 * samples entries
// and stays negligible next to the decomposition, which is its purpose.
// The sampled answer is not reproducible for nearly symmetric matrices.
inline bool isMatrixSymmetric(const Eigen::Ref<const Eigen::MatrixXd>& A, int samples) {
  if (A.rows() != A.cols()) return false;
  const int n = static_cast<int>(A.rows());
  if (n <= 3) return true;
  if (n <= 50) {
    const double d = eigen_detail::max_abs(A - A.transpose());
    const double scale = std::max(eigen_detail::max_abs(A), 1.0);
    return d <= scale * eigen_detail::SYMMETRY_TOLERANCE;
  }
  const std::int64_t quarter = (static_cast<std::int64_t>(n) * n) / 4;
  const std::int64_t draws = std::min<std::int64_t>(samples, quarter);
  if (draws < 1) return true;
  std::random_device device("default");
  std::mt19937 generator(device());
  std::uniform_int_distribution<int> index(0, n - 1);
  bool compared = false;
  double largest_diff = 0, largest_entry = 0;
  for (std::int64_t t = 0; t < draws; ++t) {
    const int i = index(generator);  // row first, then column
    const int j = index(generator);
    if (i == j) continue;
    const double a = A(i, j), b = A(j, i);
    largest_diff = std::max(largest_diff, std::abs(a - b));
    largest_entry = std::max(largest_entry, std::max(std::abs(a), std::abs(b)));
    compared = true;
  }
  if (!compared) return true;
  return largest_diff <= std::max(largest_entry, 1.0) * eigen_detail::SYMMETRY_TOLERANCE;
}

// k eigenpairs of the square matrix X (n x n) with Spectra, selected by
// `which`: "LA", "SA", "LM", "SM" for a symmetric X (values returned by
// decreasing value); "LM", "SM", "LR", "SR", "LI", "SI" otherwise (returned by
// decreasing magnitude); any other rule means "LM". k and ncv follow
// eigen_detail::spectra_sizes. With center or scale the solver works on
// RcppNormalizeColwise(X, center, scale), but the symmetry test (which picks
// the solver) looks at X itself. A run that does not converge returns the
// record with converged false and empty arrays. Failures throw
// std::runtime_error "RcppzqvEigen_spectra: <message>" (Spectra's checks on
// nev and ncv included) or "RcppzqvEigen_spectra (unknown reason)".
inline eigdecomp RcppzqvEigen_spectra(const Eigen::Ref<const Eigen::MatrixXd>& X, int k, std::string which,
                                      int ncv, bool center, bool scale, double tol, int maxit) {
  eigdecomp out;
  try {
    if (X.rows() != X.cols()) throw std::runtime_error("Matrix must be square for eigendecomposition");
    const int n = static_cast<int>(X.rows());
    const eigen_detail::SpectraSizes sizes = eigen_detail::spectra_sizes(n, k, ncv);
    out.symmetric = isMatrixSymmetric(X, 100);
    if (center || scale) {
      const Eigen::MatrixXd W = RcppNormalizeColwise(Eigen::MatrixXd(X), center, scale);
      eigen_detail::spectra_solve(W, sizes.k, sizes.ncv, which, tol, maxit, out);
    } else {
      // No copy: the solver only reads X.
      eigen_detail::spectra_solve(X, sizes.k, sizes.ncv, which, tol, maxit, out);
    }
  } catch (std::exception& e) {
    throw std::runtime_error(std::string("RcppzqvEigen_spectra: ") + e.what());
  } catch (...) {
    rethrow_if_pass_through();
    throw std::runtime_error("RcppzqvEigen_spectra (unknown reason)");
  }
  return out;
}

namespace eigen_detail {

// Writes `values` (p values) as the 1 x p dataset `ds`.
inline void write_values(hdf5Dataset& ds, const Eigen::VectorXd& values) {
  ds.createDataset(1, static_cast<hsize_t>(values.size()), "real", -1);
  Rcpp::NumericVector v(alloc_r_vector(REALSXP, static_cast<R_xlen_t>(values.size())));
  std::copy(values.data(), values.data() + values.size(), v.begin());
  ds.writeDataset(v);
}

// Writes the n x p matrix `v` whole as the dataset `ds`. Its column-major
// buffer is the dataset's row-major buffer of extent {p, n}, so it is written
// as it lies, without an R copy.
inline void write_matrix(hdf5Dataset& ds, Eigen::MatrixXd& v) {
  const hsize_t rows = static_cast<hsize_t>(v.rows()), cols = static_cast<hsize_t>(v.cols());
  ds.createDataset(rows, cols, "real", -1);
  Eigen::Map<RowMajorMatrixXd> view(v.data(), v.cols(), v.rows());
  ds.writeRowMajorDatasetBlock(view, {0, 0}, {cols, rows}, {1, 1}, {1, 1});
}

// An output dataset object of the group `group` that takes the input's
// compression level (its own is unset).
inline std::unique_ptr<hdf5Dataset> output(const hdf5Dataset& in, const std::string& group,
                                           const std::string& name, bool overwrite) {
  std::unique_ptr<hdf5Dataset> ds(new hdf5Dataset(in.getFullPath(), group, name, overwrite));
  if (ds->getCompressionLevel() < 0) ds->setCompressionLevel(in.getCompressionLevel());
  return ds;
}

const double IMAGINARY_THRESHOLD = 1e-14;

}  // namespace eigen_detail

// Options of the stored-matrix eigendecomposition, by name. The defaults are
// those of the analysis's eigen step: every pair asked for is taken by
// largest magnitude, with the default subspace size, no centring or scaling,
// tolerance 1e-10 and 1000 iterations; vectors are written and existing
// results replaced.
struct StoredEigenOptions {
  int k = 0;                 // eigenpairs wanted; k <= 0 or k >= n: all of them
  std::string which = "LM";  // selection rule of the partial solver
  int ncv = 0;               // Krylov subspace size; <= 0: the default rule
  bool center = false;       // centre the columns (partial solver only)
  bool scale = false;        // scale the columns (partial solver only)
  double tolerance = 1e-10;  // convergence tolerance of the partial solver
  int max_iter = 1000;       // iteration limit of the partial solver
  bool vectors = true;       // write the eigenvectors
  bool overwrite = true;     // replace existing "values" and "vectors"
};

// Eigendecomposition of the square double dataset group/dataset of `filename`
// with the options `o`, written to the datasets of the root group
// "EIGEN/<dataset>":
//   "values"        1 x p, always (after a converged result);
//   "vectors"       n x p, when o.vectors is set and eigenvectors were computed;
//   "values_imag"   1 x p, for a non-symmetric result whose eigenvalues have an
//                   imaginary part above 1e-14 in absolute value;
//   "vectors_imag"  n x p, after "values_imag", when o.vectors is set and the
//                   eigenvectors have an imaginary part above 1e-14.
// Outputs take the input's compression level. "values", "vectors" and, on the
// small path, the imaginary datasets replace existing ones only with
// o.overwrite; on the large path the imaginary datasets always replace.
//
// k (of n) eigenpairs: k <= 0 or k >= n is a full request. Matrices of fewer
// than 53687091 elements (the small path, n <= 7327) are read as R sees them;
// a full request runs the dense symmetric solver of symmetric_eigen.hpp
// (lower triangle; values by decreasing value, no centring or scaling), a
// partial one
// RcppzqvEigen_spectra(M, k, which, ncv, center, scale, tol, maxit). Larger
// matrices (the large path) are held transposed, their columns normalised when
// asked, and always solved partially: k' = n - 1 for a full request. ncv
// follows eigen_detail::stored_ncv.
//
// Nothing is written before a converged result. Failures throw
// std::runtime_error "RcppzqvEigen_hdf5: <message>" (large-path failures
// nested as "RcppzqvEigen_hdf5: RcppzqvEigen_hdf5_Block: <message>"), or the
// HDF5 forms listed at the handlers; the storage layer's errors pass unchanged.
inline void RcppzqvEigen_hdf5(const std::string& filename, const std::string& group, const std::string& dataset,
                              const StoredEigenOptions& o) {
  try {
    std::unique_ptr<hdf5Dataset> in(new hdf5Dataset(filename, group, dataset, false));
    in->openDataset();
    // Without an open dataset a caller would go on to read the results of an
    // earlier run from the output group: refuse.
    if (in->getDatasetptr() == nullptr) {
      throw std::runtime_error("the dataset " + in->getDatasetPath() + " is not open");
    }
    const std::string outgroup = "EIGEN/" + dataset;
    if (in->getDims()[0] != in->getDims()[1]) {
      throw std::runtime_error("Matrix must be square for eigendecomposition");
    }
    const std::int64_t n = static_cast<std::int64_t>(in->getDims()[0]);
    // The dense solver would read past an empty matrix.
    if (n == 0) throw std::runtime_error("Matrix must not be empty for eigendecomposition");
    const bool full = o.k <= 0 || o.k >= n;
    std::int64_t kk = o.k, nv = o.ncv;
    if (!full) nv = eigen_detail::stored_ncv(n, kk, nv);

    std::unique_ptr<hdf5Dataset> dsvalues = eigen_detail::output(*in, outgroup, "values", o.overwrite);
    std::unique_ptr<hdf5Dataset> dsvectors;
    if (o.vectors) dsvectors = eigen_detail::output(*in, outgroup, "vectors", o.overwrite);

    eigdecomp result;
    bool imag_overwrite = o.overwrite;
    const std::uint64_t un = static_cast<std::uint64_t>(n);
    const std::vector<hsize_t> whole = {static_cast<hsize_t>(n), static_cast<hsize_t>(n)};

    if (un * un < eigen_detail::small_path_elements()) {
      // Small path: M as R sees it (the dataset's row-major buffer).
      Eigen::MatrixXd M(n, n);
      in->readDatasetBlock({0, 0}, whole, {1, 1}, {1, 1}, M.data());
      if (full) {
        // Eigenvectors only when they will be written; the values are the same.
        if (!symmetric_eigen_all(M, result.values_real, o.vectors)) {
          throw std::runtime_error("SelfAdjointEigenSolver failed to converge");
        }
        // Ascending from the solver; stored by decreasing value. With vectors
        // M holds them now, reordered in place.
        result.values_real.reverseInPlace();
        result.values_imag = Eigen::VectorXd::Zero(n);
        if (o.vectors) {
          for (std::int64_t i = 0; i < n / 2; ++i) M.col(i).swap(M.col(n - 1 - i));
          result.vectors_real.swap(M);
        }
        M.resize(0, 0);
        result.vectors_computed = o.vectors;
        result.converged = true;
        result.symmetric = true;
      } else {
        result = RcppzqvEigen_spectra(M, o.k, o.which, static_cast<int>(nv), o.center, o.scale, o.tolerance,
                                      o.max_iter);
        if (!result.converged) throw std::runtime_error("Eigendecomposition failed to converge");
      }
    } else {
      // Large path, under its own handler.
      try {
        // A full decomposition asks the iterative solver for n - 1 pairs.
        kk = full ? n - 1 : kk;
        nv = eigen_detail::stored_ncv(n, kk, o.ncv);
        // Held transposed: element (i, j) is the stored M(j, i).
        Eigen::MatrixXd T(n, n);
        in->readDatasetBlock({0, 0}, whole, {1, 1}, {1, 1}, T.data());
        T.transposeInPlace();
        if (o.center || o.scale) T = RcppNormalizeColwise(T, o.center, o.scale);
        result = RcppzqvEigen_spectra(T, static_cast<int>(kk), o.which, static_cast<int>(nv), false, false,
                                      o.tolerance, o.max_iter);
        if (!result.converged) throw std::runtime_error("Eigendecomposition failed to converge");
        imag_overwrite = true;
      } catch (H5::FileIException&) {
        throw std::runtime_error("RcppzqvEigen_hdf5_Block (File IException)");
      } catch (H5::DataSetIException&) {
        throw std::runtime_error("RcppzqvEigen_hdf5_Block (DataSet IException)");
      } catch (H5::GroupIException&) {
        throw std::runtime_error("RcppzqvEigen_hdf5_Block (Group IException)");
      } catch (std::exception& e) {
        throw std::runtime_error(std::string("RcppzqvEigen_hdf5_Block: ") + e.what());
      } catch (...) {
        rethrow_if_pass_through();
        throw std::runtime_error("RcppzqvEigen_hdf5_Block (unknown reason)");
      }
    }

    // Converged: write.
    const bool has_vectors = result.vectors_computed && result.vectors_real.size() > 0;
    eigen_detail::write_values(*dsvalues, result.values_real);
    dsvalues.reset();
    if (o.vectors && has_vectors) eigen_detail::write_matrix(*dsvectors, result.vectors_real);
    dsvectors.reset();
    if (!result.symmetric &&
        eigen_detail::max_abs(result.values_imag) > eigen_detail::IMAGINARY_THRESHOLD) {
      std::unique_ptr<hdf5Dataset> ds = eigen_detail::output(*in, outgroup, "values_imag", imag_overwrite);
      eigen_detail::write_values(*ds, result.values_imag);
      ds.reset();
      if (o.vectors && has_vectors &&
          eigen_detail::max_abs(result.vectors_imag) > eigen_detail::IMAGINARY_THRESHOLD) {
        ds = eigen_detail::output(*in, outgroup, "vectors_imag", imag_overwrite);
        eigen_detail::write_matrix(*ds, result.vectors_imag);
      }
    }
  } catch (H5::FileIException&) {
    throw std::runtime_error("RcppzqvEigen_hdf5 (File IException)");
  } catch (H5::DataSetIException& e) {
    throw std::runtime_error("RcppzqvEigen_hdf5 (DataSet IException): " + e.getDetailMsg());
  } catch (std::exception& e) {
    throw std::runtime_error(std::string("RcppzqvEigen_hdf5: ") + e.what());
  } catch (...) {
    rethrow_if_pass_through();
    throw std::runtime_error("RcppzqvEigen_hdf5 (unknown reason)");
  }
}

// The positional form of the routine, for callers of the library.
inline void RcppzqvEigen_hdf5(std::string filename, std::string strsubgroup, std::string strdataset, int k,
                              std::string which, int ncv, bool bcenter, bool bscale, double tolerance,
                              int max_iter, bool bvectors, bool overwrite) {
  StoredEigenOptions o;
  o.k = k;
  o.which = which;
  o.ncv = ncv;
  o.center = bcenter;
  o.scale = bscale;
  o.tolerance = tolerance;
  o.max_iter = max_iter;
  o.vectors = bvectors;
  o.overwrite = overwrite;
  RcppzqvEigen_hdf5(filename, strsubgroup, strdataset, o);
}

}  // namespace Corvane

#endif
