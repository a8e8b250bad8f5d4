// TEMPORARY in-memory stand-ins of block-algebra routines (see
// pending_algebra.h). They read whole datasets, compute with plain Eigen and
// write whole results.
#include <stdexcept>

#include "frame/file_contract.h"
#include "pending_algebra.h"
#include "pipeline.h"

namespace Corvane {

namespace {

void create_like(hdf5Dataset* C, hdf5Dataset* A, hsize_t rows, hsize_t cols) {
  if (C->getCompressionLevel() < 0) C->setCompressionLevel(A->getCompressionLevel());
  C->createDataset(rows, cols, "real", -1);
}

void store(hdf5Dataset* C, const Eigen::MatrixXd& X) { zelqa::analysis::write_rows(*C, 0, X); }

}  // namespace

void RcppNormalizeHdf5(hdf5Dataset* in, hdf5Dataset* out, Eigen::MatrixXd stats, Rcpp::Nullable<int>,
                       bool center, bool scale, bool, bool, bool, Rcpp::Nullable<int>) {
  Eigen::MatrixXd x = zelqa::analysis::read_whole(*in);
  if (center) x.rowwise() -= stats.row(0);
  if (scale) x = x.array().rowwise() / stats.row(1).array();
  store(out, x);
}

void RcppPseudoinvHdf5(hdf5Dataset* in, hdf5Dataset* out, Rcpp::Nullable<int>) {
  Eigen::MatrixXd x = zelqa::analysis::read_whole(*in);
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(x, Eigen::ComputeThinU | Eigen::ComputeThinV);
  Eigen::VectorXd s = svd.singularValues();
  for (Eigen::Index i = 0; i < s.size(); ++i) s[i] = s[i] > 1e-9 ? 1.0 / s[i] : 0.0;
  create_like(out, in, x.cols(), x.rows());
  store(out, svd.matrixV() * s.asDiagonal() * svd.matrixU().transpose());
}

void RcppzqvEigen_hdf5(std::string file, std::string group, std::string dataset, int k, std::string, int,
                       bool, bool, double, int, bool, bool) {
  Eigen::MatrixXd x = zelqa::read_full(file, group, dataset);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(x);
  if (es.info() != Eigen::Success) throw std::runtime_error("RcppzqvEigen_hdf5: failed");
  const Eigen::Index n = x.rows();
  Eigen::VectorXd values = es.eigenvalues().tail(k).reverse();
  Eigen::MatrixXd vectors = es.eigenvectors().rightCols(k).rowwise().reverse();
  const auto none = Rcpp::Nullable<Rcpp::CharacterVector>(R_NilValue);
  zelqa::write_full(file, "EIGEN/" + dataset, "values", values.transpose(), 0, none, none, true);
  zelqa::write_full(file, "EIGEN/" + dataset, "vectors", vectors, 0, none, none, true);
  (void)n;
}

}  // namespace Corvane
