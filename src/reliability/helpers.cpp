/*
 * Dense-matrix checks and decompositions, and the two overlap measures built on them.
 * subspace_overlap takes raw frames, so it goes through qr_rank, thin_Q and an SVD; proj_overlap
 * takes ready projectors and needs only checks and an entrywise sum. Both test shape first, then
 * finiteness, then do the numerical work, since a NaN could pass the later threshold comparisons.
 */
#include "reliability/helpers.h"

#include "algebra/symmetric_eigen.hpp"
#include "frame/front_end.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelqa {
namespace reliability {

double asymmetry(const Eigen::MatrixXd& X) {
  // maxCoeff needs at least one entry, so the empty matrix is answered first.
  if (X.size() == 0) return 0.0;
  return (X - X.transpose()).cwiseAbs().maxCoeff();
}

Eigen::MatrixXd sym_part(const Eigen::MatrixXd& X) {
  // A new matrix: assigning 0.5 (X + X') to X itself would alias.
  Eigen::MatrixXd out = 0.5 * (X + X.transpose());
  return out;
}

bool all_finite(const Eigen::MatrixXd& X) {
  // NaN - NaN and Inf - Inf are NaN, so x - x == 0 holds only for finite x.
  return ((X.array() - X.array()) == 0.0).all();
}

void assert_sym(const Eigen::MatrixXd& M, const char* context) {
  const double s = M.size() == 0 ? 0.0 : M.cwiseAbs().maxCoeff();
  const double d = asymmetry(M);
  // The tolerance is relative only above 1: a largest entry of 1000 allows 1e-5, one of 0.5 still
  // allows 1e-8.
  if (d > 1e-8 * std::max(1.0, s)) {
    throw std::runtime_error(std::string(context) + ": input matrix materially asymmetric");
  }
}

int qr_rank(const Eigen::MatrixXd& A) {
  if (A.size() == 0) return 0;
  Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(A.rows(), A.cols());
  // With a largest pivot of 10, a pivot of 1e-7 is not counted, being below 1e-6.
  qr.setThreshold(1e-7);
  qr.compute(A);
  return static_cast<int>(qr.rank());
}

Eigen::MatrixXd thin_Q(const Eigen::MatrixXd& A) {
  Eigen::HouseholderQR<Eigen::MatrixXd> qr(A);
  // Applying the reflectors to a rows x k identity gives the leading columns without forming the
  // square Q.
  Eigen::MatrixXd Q = qr.householderQ() * Eigen::MatrixXd::Identity(A.rows(), A.cols());
  return Q;
}

void eig_desc(const Eigen::MatrixXd& S, Eigen::VectorXd& values, Eigen::MatrixXd& vectors) {
  // The symmetric part becomes the eigenvectors, ascending.
  Eigen::MatrixXd T = sym_part(S);
  if (!Corvane::symmetric_eigen_all(T, values, true)) throw std::runtime_error("subspace: eigensolver failed");
  // Values and columns are reversed together to keep the pairs matched: 1, 4, 9 becomes 9, 4, 1.
  values.reverseInPlace();
  // Reversing every row reverses the order of the columns.
  vectors = T.rowwise().reverse();
}

std::vector<std::string> read_dimname(const Rcpp::List& dimnames, const char* which) {
  SEXP names = Rf_getAttrib(dimnames, R_NamesSymbol);
  // A list without names falls through to the throw; otherwise the first match wins.
  if (names != R_NilValue) {
    for (R_xlen_t i = 0; i < Rf_xlength(names); ++i) {
      if (std::string(CHAR(STRING_ELT(names, i))) == which) {
        return zelqa::frame::string_bytes(dimnames[i]);
      }
    }
  }
  throw std::runtime_error(std::string("dataset has no ") + which);
}

double subspace_overlap(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B) {
  if (B.rows() != A.rows()) throw std::runtime_error("subspace_overlap: row count differs");
  if (B.cols() != A.cols()) throw std::runtime_error("subspace_overlap: col count differs");
  const Eigen::Index k = A.cols();
  if (k < 1) throw std::runtime_error("subspace_overlap: need >= 1 column");
  if (!all_finite(A) || !all_finite(B)) throw std::runtime_error("subspace_overlap: non-finite frame entry");
  // A rank-deficient frame spans less than k dimensions: the overlap is
  // undefined, which is a result, not a failure.
  if (qr_rank(A) < k) return std::numeric_limits<double>::quiet_NaN();
  if (qr_rank(B) < k) return std::numeric_limits<double>::quiet_NaN();
  // The singular values of this k x k product are the cosines: 1 and 0 with k = 2 give 0.5.
  const Eigen::MatrixXd M = thin_Q(A).transpose() * thin_Q(B);
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(M);
  return svd.singularValues().squaredNorm() / static_cast<double>(k);
}

double proj_overlap(const Eigen::MatrixXd& Pa, const Eigen::MatrixXd& Pb, int L) {
  if (Pa.rows() != Pa.cols() || Pb.rows() != Pb.cols()) {
    throw std::runtime_error("proj_overlap: projectors must be square");
  }
  if (Pa.rows() != Pb.rows()) throw std::runtime_error("proj_overlap: dim mismatch");
  if (L < 1 || L > Pa.rows()) throw std::runtime_error("proj_overlap: need 1 <= L <= nrow(P)");
  if (!all_finite(Pa) || !all_finite(Pb)) throw std::runtime_error("proj_overlap: non-finite projector entry");
  assert_sym(Pa, "proj_overlap(Pa)");
  assert_sym(Pb, "proj_overlap(Pb)");
  // For symmetric matrices this sum is trace(Pa Pb). Two rank-2 projectors sharing one direction
  // and otherwise orthogonal give 1 / 2 = 0.5.
  return Pa.cwiseProduct(Pb).sum() / static_cast<double>(L);
}

}  // namespace reliability
}  // namespace zelqa
