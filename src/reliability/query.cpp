// Query diagnostics against a reference subspace (alignment T, coordinates w,
// coupling coefficients C) and the block inputs of the sensitivity
// statistics. Their front ends.
#include "frame/front_end.h"
#include "reliability/fits.h"
#include "reliability/front_ends.h"
#include "reliability/helpers.h"

namespace zelqa {
namespace reliability {

namespace {

// |q|^2, refused unless positive (all zeros, empty, or holding a NaN).
double query_norm2(const Eigen::VectorXd& q) {
  const double b = q.squaredNorm();
  if (!(b > 0.0)) throw std::runtime_error("the query is zero on every participant");
  return b;
}

}  // namespace

Eigen::MatrixXd perturbation_C(const RefFit& fit, const Eigen::VectorXd& q, int L) {
  const double b = query_norm2(q);
  const Eigen::VectorXd c = fit.V.transpose() * q;
  const int n = static_cast<int>(fit.V.rows());
  Eigen::MatrixXd C(L, n - L);
  // No guard on mu_j = mu_k: the IEEE quotient (+-Inf, or NaN) is the result.
  for (int k = L; k < n; ++k) {
    for (int j = 0; j < L; ++j) {
      C(j, k - L) = ((c(j) * c(k) / b) * 2.0) / (fit.mu(j) - fit.mu(k));
    }
  }
  return C;
}

}  // namespace reliability
}  // namespace zelqa


Rcpp::List reliability_query(Rcpp::NumericMatrix V, Rcpp::NumericVector s, Rcpp::NumericVector q, int L) {
  return zelqa::frame::guarded("reliability_query", zelqa::frame::kInMemory, [&]() -> Rcpp::List {
    // The sizes are checked first: the products below read V, s and q by n.
    const R_xlen_t n = V.nrow();
    if (V.ncol() != n) throw std::runtime_error("V must be square (n x n)");
    if (s.size() != n) throw std::runtime_error("s must have n = nrow(V) entries");
    if (q.size() != n) throw std::runtime_error("q must have n = nrow(V) entries");
    if (L < 0 || L > n) throw std::runtime_error("L must satisfy 0 <= L <= n");

    zelqa::reliability::RefFit fit;
    fit.V = zelqa::frame::eigen_matrix(V);
    fit.mu = zelqa::frame::eigen_vector(s);
    const Eigen::VectorXd qv = zelqa::frame::eigen_vector(q);
    // w = V_L' q
    const Eigen::VectorXd w = fit.V.leftCols(L).transpose() * qv;
    // C before T: a zero query fails in perturbation_C. T = |V_L' q|^2 / |q|^2.
    const Eigen::MatrixXd C = zelqa::reliability::perturbation_C(fit, qv, L);
    const double T = w.squaredNorm() / qv.squaredNorm();
    return Rcpp::List::create(Rcpp::Named("T") = T, Rcpp::Named("C") = C, Rcpp::Named("w") = w);
  });
}

Rcpp::List reliability_block_inputs(Rcpp::NumericMatrix X, Rcpp::NumericVector s, Rcpp::NumericMatrix V, int L) {
  const R_xlen_t n = V.nrow();
  // Raised without the front end's prefix: thrown outside its translation.
  if (L < 1 || L >= n) throw std::runtime_error("L must satisfy 1 <= L < n");
  return zelqa::frame::guarded("reliability_block_inputs", zelqa::frame::kInMemory, [&]() -> Rcpp::List {
    // The products below read X, s and V by n.
    if (V.ncol() != n) throw std::runtime_error("V must be square (n x n)");
    if (s.size() != n) throw std::runtime_error("s must have n = nrow(V) entries");
    if (X.ncol() != n) throw std::runtime_error("X must have n = nrow(V) columns");
    const Eigen::MatrixXd x = zelqa::frame::eigen_matrix(X);
    const Eigen::VectorXd sv = zelqa::frame::eigen_vector(s);
    // M = diag(s) V
    const Eigen::MatrixXd M = sv.asDiagonal() * zelqa::frame::eigen_matrix(V);
    const Eigen::MatrixXd Sm = x * M.rightCols(n - L);
    const Eigen::MatrixXd Rr = x * M.leftCols(L);
    return Rcpp::List::create(Rcpp::Named("Rr") = Rr, Rcpp::Named("Sm") = Sm);
  });
}
