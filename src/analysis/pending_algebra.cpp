// TEMPORARY in-memory stand-ins of block-algebra routines (see
// pending_algebra.h). They read whole datasets, compute with plain Eigen and
// write whole results.
#include <stdexcept>

#include "frame/file_contract.h"
#include "pending_algebra.h"
#include "pipeline.h"

namespace Corvane {

namespace {

// Takes the compression level from A only when C's is still negative, so a level chosen by the
// caller survives.
void create_like(hdf5Dataset* C, hdf5Dataset* A, hsize_t rows, hsize_t cols) {
  if (C->getCompressionLevel() < 0) C->setCompressionLevel(A->getCompressionLevel());
  C->createDataset(rows, cols, "real", -1);
}

void store(hdf5Dataset* C, const Eigen::MatrixXd& X) { zelqa::analysis::write_rows(*C, 0, X); }

}  // namespace

// Row 0 of stats holds the value subtracted from each column and row 1 its divisor. The result is
// only written, never created, so out must already exist with the size of in.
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
  // The cutoff is absolute: 0.5 becomes 2, while 1e-10 becomes 0 and its direction drops out
  // instead of blowing up.
  for (Eigen::Index i = 0; i < s.size(); ++i) s[i] = s[i] > 1e-9 ? 1.0 / s[i] : 0.0;
  // An n x p input has a p x n pseudoinverse, hence the swapped sizes.
  create_like(out, in, x.cols(), x.rows());
  store(out, svd.matrixV() * s.asDiagonal() * svd.matrixU().transpose());
}

}  // namespace Corvane
