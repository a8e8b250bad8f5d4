// The in-memory fits of the reliability diagnostics and the statistics built
// on them: the reference fit of block Grams, the subspace fit over stored
// Grams, the sensitivity of a fit to one table's data, and the query
// diagnostics against a reference subspace.
//
// Orientation: every Gram is n x n over one universe of participants, in R's
// order (row i = participant i). Index vectors are 0-based. Failures are
// std::runtime_error with fixed texts; a pending interrupt throws Rcpp's
// interrupt exception.
#ifndef ZELQA_RELIABILITY_FITS_H
#define ZELQA_RELIABILITY_FITS_H

#include <RcppEigen.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelqa {
namespace reliability {

// A reference fit: the weighted operator with its eigenpairs (descending),
// the availability weights, the block resolvents and the balancing figures.
struct RefFit {
  Eigen::MatrixXd S;                  // n x n weighted operator, symmetric
  Eigen::MatrixXd V;                  // n x n eigenvectors, column i for mu[i]
  Eigen::VectorXd mu;                 // n eigenvalues, descending
  Eigen::VectorXd D;                  // n availability weights 1/sqrt(K_i)
  std::vector<Eigen::MatrixXd> Rlist; // J resolvents (G_j + lambda_j I)^-1
  double gap = 0;                     // mu[L-1] - mu[L]
  Eigen::VectorXd w;                  // J balancing weights (ones when unbalanced)
  Eigen::VectorXd cL;                 // J top-L ceilings (NaN when unbalanced)
  std::vector<int32_t> rank_num;      // J numerical ranks (-1 when unbalanced)
};

// Fits the common top-L subspace of J in-memory Grams. `present` holds one
// mask per block (non-zero = present; only the first n entries are read and a
// shorter mask is refused); `labels` name blocks in messages (may be short or
// empty: the 1-based block number is used then).
RefFit reference_fit(const std::vector<Eigen::MatrixXd>& Glist, const std::vector<std::vector<uint8_t>>& present,
                     const std::vector<double>& lambda, int L, bool balanced,
                     const std::vector<std::string>& labels, double eps, double rank_tol);

// L x (n - L) first-order coupling coefficients of the query q between each
// retained eigenvector j < L and each discarded k >= L:
// C(j, k-L) = ((c_j c_k / |q|^2) * 2) / (mu_j - mu_k), c = V' q, unguarded.
Eigen::MatrixXd perturbation_C(const RefFit& fit, const Eigen::VectorXd& q, int L);

// The subspace fit over stored Grams, with its diagnostics.
struct SubspaceFit {
  bool eligible = false;
  int32_t n = 0;
  int32_t J = 0;
  int32_t L = 0;
  Eigen::VectorXd D;
  Eigen::VectorXd lambda;
  std::vector<int32_t> rank_num;
  Eigen::VectorXd cL;
  Eigen::VectorXd w;    // empty when not eligible
  Eigen::VectorXd q;    // empty when not eligible
  Eigen::VectorXd mu0;
  Eigen::VectorXd mu;   // empty when not eligible
  Eigen::MatrixXd V0;   // n x L
  Eigen::MatrixXd V;    // n x L, empty when not eligible
  Eigen::MatrixXd P0;   // n x n
  Eigen::MatrixXd P;    // n x n, empty when not eligible
  double gap0 = 0;
  double gap = 0;
  Eigen::VectorXd solve_rho;
  Eigen::VectorXd solve_rmax;
  Eigen::VectorXd symB;
  std::vector<uint8_t> solve_ok;
  Eigen::VectorXd symG;
  Eigen::VectorXd eig_min;
  Eigen::VectorXd eig_max;
  Eigen::VectorXd lam_sum_raw;
  Eigen::VectorXd lam_sum_clip;
  std::vector<int32_t> n_clipped;
  double symS0 = 0;
  double symSbal = 0;
  double P_sym = 0;
  double P_idem = 0;
  double trP = 0;
  double sumq = 0;
  double meanw = 0;
  std::vector<Eigen::MatrixXd> B;
};

// Reads the J Grams group/names[j] of `file` whole and fits them. Texts begin
// with "subspace: "; the storage layer's errors pass unchanged.
SubspaceFit fit_from_grams(const std::string& file, const std::string& group, const std::vector<std::string>& names,
                           const std::vector<std::vector<uint8_t>>& masks, int L, double gamma, double eps,
                           double rank_tol, double sym_tol, double pad_tol);

// Sensitivity statistics of one table's Gram under a first-order perturbation.
struct SensitivityResult {
  double trbH = 0;
  double trtH = 0;
  double normD2 = 0;
  double sym_err = 0;
  Eigen::MatrixXd accB;  // n_pr x n_fit
  Eigen::MatrixXd accX;  // n_pr x n_fit
  int n_fit = 0;
  int n_pr = 0;
  int L = 0;
  int n_meth = 0;
  int n_grp = 0;
  double e_qmm = 0;
};

SensitivityResult sensitivity_from_gram_matrix(const Eigen::MatrixXd& K1, const std::vector<int>& mids_to_fit,
                                               const Eigen::MatrixXd& Rr, const Eigen::MatrixXd& Sm,
                                               const Eigen::MatrixXd& C, double alpha,
                                               const std::vector<uint8_t>& present, const std::vector<int>& prm,
                                               const std::vector<int>& grp, double tol);

Rcpp::List sensitivity_to_list(const SensitivityResult& r);

}  // namespace reliability
}  // namespace zelqa

#endif
