// Helpers shared by the analysis steps: whole and row-block transfers of open
// dataset objects, and the symmetric eigensolver of the dense paths.
#include <cmath>
#include <stdexcept>
#include <vector>

#include "pipeline.h"

// LAPACK's symmetric eigensolver (Relatively Robust Representations), from the
// LAPACK library R links against. Declared here with the hidden lengths of the
// three character arguments that gfortran passes.
extern "C" void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a,
                        const int* lda, const double* vl, const double* vu, const int* il, const int* iu,
                        const double* abstol, int* m, double* w, double* z, const int* ldz, int* isuppz,
                        double* work, const int* lwork, int* iwork, const int* liwork, int* info,
                        size_t jobz_len, size_t range_len, size_t uplo_len);

namespace zelqa {
namespace analysis {

Eigen::MatrixXd read_rows(Corvane::hdf5Dataset& ds, hsize_t r0, hsize_t nr) {
  const hsize_t cols = ds.ncols();
  Eigen::MatrixXd out(static_cast<Eigen::Index>(nr), static_cast<Eigen::Index>(cols));
  if (nr == 0 || cols == 0) return out;
  // Dataset order {cols, rows}: the row-major buffer of count {cols, nr} is
  // the column-major nr x cols matrix.
  ds.readDatasetBlock({0, r0}, {cols, nr}, {1, 1}, {1, 1}, out.data());
  return out;
}

void write_rows(Corvane::hdf5Dataset& ds, hsize_t r0, const Eigen::MatrixXd& block) {
  const hsize_t nr = static_cast<hsize_t>(block.rows());
  const hsize_t cols = static_cast<hsize_t>(block.cols());
  if (nr == 0 || cols == 0) return;
  std::vector<double> values(block.data(), block.data() + block.size());
  ds.writeDatasetBlock(std::move(values), {0, r0}, {cols, nr}, {1, 1}, {1, 1});
}

bool symmetric_eigen(const Eigen::MatrixXd& A, int count, Eigen::VectorXd& values,
                     Eigen::MatrixXd& vectors) {
  const int n = static_cast<int>(A.rows());
  if (A.cols() != A.rows()) return false;
  if (n == 0) {
    values.resize(0);
    vectors.resize(0, 0);
    return true;
  }
  if (!A.allFinite()) return false;
  const bool all = count >= n;
  const int k = all ? n : (count < 1 ? 1 : count);
  Eigen::MatrixXd a = A;  // dsyevr destroys its input
  const char jobz = 'V', range = all ? 'A' : 'I', uplo = 'L';
  const double vl = 0.0, vu = 0.0, abstol = 0.0;
  const int il = n - k + 1, iu = n;
  int found = 0, info = 0;
  Eigen::VectorXd w(n);
  Eigen::MatrixXd z(n, k);
  std::vector<int> isuppz(2 * static_cast<size_t>(k));
  // Workspace query, then the decomposition.
  double work_size = 0.0;
  int iwork_size = 0;
  const int query = -1;
  dsyevr_(&jobz, &range, &uplo, &n, a.data(), &n, &vl, &vu, &il, &iu, &abstol, &found, w.data(), z.data(),
          &n, isuppz.data(), &work_size, &query, &iwork_size, &query, &info, 1, 1, 1);
  if (info != 0) return false;
  const int lwork = static_cast<int>(work_size);
  const int liwork = iwork_size;
  std::vector<double> work(static_cast<size_t>(lwork > 1 ? lwork : 1));
  std::vector<int> iwork(static_cast<size_t>(liwork > 1 ? liwork : 1));
  dsyevr_(&jobz, &range, &uplo, &n, a.data(), &n, &vl, &vu, &il, &iu, &abstol, &found, w.data(), z.data(),
          &n, isuppz.data(), work.data(), &lwork, iwork.data(), &liwork, &info, 1, 1, 1);
  if (info != 0 || found != k) return false;
  values = w.head(k);
  vectors = z;
  return values.allFinite() && vectors.allFinite();
}

}  // namespace analysis
}  // namespace zelqa
