// Helpers shared by the analysis steps: whole and row-block transfers of open
// dataset objects, and the weighted projection of the dual route.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "common/interrupt.hpp"
#include "storage/hdf5_dataset.hpp"

#include "analysis/pipeline.h"

// BLAS of the library R links against.
#include <R_ext/BLAS.h>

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

void weighted_projection(const Eigen::MatrixXd& U, const Eigen::VectorXd& w, Eigen::MatrixXd& out) {
  const Eigen::Index m = U.rows();
  out.resize(m, m);
  if (m == 0) return;
  std::vector<Eigen::Index> pos, neg;
  bool plain = true;  // every kept weight is exactly 1
  for (Eigen::Index k = 0; k < w.size(); ++k) {
    if (w[k] > 0 || std::isnan(w[k])) {
      pos.push_back(k);
      plain = plain && w[k] == 1.0;
    } else if (w[k] < 0) {
      neg.push_back(k);
    }
  }
  const int n = static_cast<int>(m);
  bool written = false;  // the first update overwrites, the next one adds
  // The lower triangle a strip of 512 columns at a time (the strip's diagonal
  // block, then the rows below it), with a check for the user's interrupt
  // between strips: one update of a large m takes seconds.
  auto update = [&](const double* a, Eigen::Index k, double alpha) {
    if (k == 0) return;
    const int kk = static_cast<int>(k);
    const double beta = written ? 1.0 : 0.0;
    const Eigen::Index S = 512;
    for (Eigen::Index c0 = 0; c0 < m; c0 += S) {
      Corvane::check_interrupt();
      const int nc = static_cast<int>(std::min(S, m - c0));
      const int below = static_cast<int>(m - c0 - nc);
      double* strip = out.data() + c0 * m + c0;
      F77_CALL(dsyrk)("L", "N", &nc, &kk, &alpha, a + c0, &n, &beta, strip, &n FCONE FCONE);
      if (below > 0) {
        F77_CALL(dgemm)("N", "T", &below, &nc, &kk, &alpha, a + c0 + nc, &n, a + c0, &n, &beta, strip + nc,
                        &n FCONE FCONE);
      }
    }
    written = true;
  };
  // Weights of 1 on a run of trailing columns (the indicator weights of
  // ascending eigenvalues): U's own columns, no copy.
  const bool trailing = plain && neg.empty() && !pos.empty() &&
                        pos.front() == w.size() - static_cast<Eigen::Index>(pos.size());
  if (trailing) {
    update(U.data() + pos.front() * m, static_cast<Eigen::Index>(pos.size()), 1.0);
  } else {
    for (int sign = 0; sign < 2; ++sign) {
      const std::vector<Eigen::Index>& cols = sign == 0 ? pos : neg;
      if (cols.empty()) continue;
      Eigen::MatrixXd scaled(m, static_cast<Eigen::Index>(cols.size()));
      for (std::size_t c = 0; c < cols.size(); ++c) {
        scaled.col(static_cast<Eigen::Index>(c)) = U.col(cols[c]) * std::sqrt(std::fabs(w[cols[c]]));
      }
      update(scaled.data(), scaled.cols(), sign == 0 ? 1.0 : -1.0);
    }
  }
  if (!written) {
    out.setZero();
    return;
  }
  // The upper triangle from the lower one, a strip of columns at a time.
  const Eigen::Index T = 256;
  for (Eigen::Index c0 = 0; c0 < m; c0 += T) {
    const Eigen::Index nc = std::min(T, m - c0);
    const Eigen::MatrixXd diag = out.block(c0, c0, nc, nc);
    out.block(c0, c0, nc, nc).triangularView<Eigen::StrictlyUpper>() = diag.transpose();
    const Eigen::Index rest = m - c0 - nc;
    if (rest > 0) out.block(c0, c0 + nc, nc, rest) = out.block(c0 + nc, c0, rest, nc).transpose();
  }
}

}  // namespace analysis
}  // namespace zelqa
