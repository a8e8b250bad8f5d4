// TEMPORARY in-memory stand-ins; see pending_algebra16.h.
#include "pending_algebra16.h"

#include <stdexcept>
#include <string>

namespace Corvane {

namespace {

// Loads a dataset as an R-oriented matrix. The counts go in as columns then rows because the file
// holds the transpose, which matches Eigen's column-major buffer without reordering. An empty
// dataset skips the read.
Eigen::MatrixXd read_all(hdf5Dataset* ds) {
  Eigen::MatrixXd out(static_cast<Eigen::Index>(ds->nrows()), static_cast<Eigen::Index>(ds->ncols()));
  if (out.size() > 0) ds->readDatasetBlock({0, 0}, {ds->ncols(), ds->nrows()}, {1, 1}, {1, 1}, out.data());
  return out;
}

void create_and_write(hdf5Dataset* A, hdf5Dataset* C, const Eigen::MatrixXd& value) {
  if (C->getCompressionLevel() < 0) C->setCompressionLevel(A->getCompressionLevel());
  // Creation comes before the empty check, so an empty product still leaves its dataset behind.
  C->createDataset(static_cast<hsize_t>(value.rows()), static_cast<hsize_t>(value.cols()), "real", -1);
  if (value.size() == 0) return;
  std::vector<double> buffer(value.data(), value.data() + value.size());
  C->writeDatasetBlock(buffer, {0, 0}, {static_cast<hsize_t>(value.cols()), static_cast<hsize_t>(value.rows())},
                       {1, 1}, {1, 1});
}

}  // namespace

// Sizes are checked before any values are loaded. A of 5 x 3 and B of 5 x 2 give a 3 x 2 result.
// isSymmetric only adds a column check; the product is computed in full either way.
void crossprod(hdf5Dataset* A, hdf5Dataset* B, hdf5Dataset* C, bool isSymmetric,
               hsize_t hdf5_block, bool paral, Rcpp::Nullable<int> threads) {
  (void)paral;
  (void)threads;
  try {
    if (hdf5_block == 0) throw std::range_error("crossprod: hdf5_block must be greater than zero");
    if (A->nrows() != B->nrows()) throw std::range_error("non-conformable arguments");
    if (isSymmetric && A->ncols() != B->ncols())
      throw std::range_error("Symmetric crossprod requires square result matrix");
    Eigen::MatrixXd a = read_all(A), b = read_all(B);
    Eigen::MatrixXd c = a.transpose() * b;
    create_and_write(A, C, c);
  } catch (std::exception& e) {
    // HDF5 exceptions do not derive from std::exception, so they pass through without this prefix.
    throw std::runtime_error(std::string("crossprod: ") + e.what());
  }
}

void multiplication(hdf5Dataset* A, hdf5Dataset* B, hdf5Dataset* C, bool transA, bool transB,
                    Rcpp::Nullable<bool> paral, Rcpp::Nullable<int> block_size,
                    Rcpp::Nullable<int> threads) {
  (void)paral;
  (void)block_size;
  (void)threads;
  try {
    Eigen::MatrixXd a = read_all(A), b = read_all(B);
    // In-place transposition resizes the matrix without the aliasing of a = a.transpose().
    if (transA) a.transposeInPlace();
    if (transB) b.transposeInPlace();
    // Compared after the transpositions: a 3 x 5 A with transA fits a 3 x 2 B.
    if (a.cols() != b.rows()) throw std::range_error("multiplication error: non-conformable arguments");
    Eigen::MatrixXd c = a * b;
    create_and_write(A, C, c);
  } catch (std::exception& e) {
    throw std::runtime_error(std::string("multiplication: ") + e.what());
  }
}

}  // namespace Corvane
