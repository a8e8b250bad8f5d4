// The subspace fit over J stored block Grams: a ridge per block from its own
// spectrum, the availability-weighted unbalanced operator, the per-block
// top-L shares and, when every block qualifies, the balanced operator with
// each block's share of its subspace. Its front end.
#include "algebra/symmetric_eigen.hpp"
#include "frame/front_end.h"
#include "io/file_contract.h"
#include "reliability/fits.h"
#include "reliability/front_ends.h"
#include "reliability/helpers.h"

#include <algorithm>
#include <cmath>

namespace zelqa {
namespace reliability {

namespace {

// Each refusal the fit raises itself goes through here, so its message starts with "subspace: ".
// It does not return, so code after a failed check can rely on the condition having held.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error("subspace: " + text); }

// Eigenvalues of the symmetric matrix M, descending; the failure of eig_desc.
// The shares need no eigenvectors.
Eigen::VectorXd eigenvalues_desc(const Eigen::MatrixXd& M) {
  // The solver is handed a copy because M is const and the caller still needs M_j intact for the
  // shares q.
  Eigen::MatrixXd work = M;
  Eigen::VectorXd values;
  if (!Corvane::symmetric_eigen_all(work, values, false)) fail("eigensolver failed");
  // Callers rely on largest first: e(0) sets the rank cutoff and head(L) takes the top L.
  return values.reverse();
}

// gap at L: mu[L-1] - mu[L], or mu[L-1] when L = n.
double gap_at(const Eigen::VectorXd& mu, int L) { return L < mu.size() ? mu(L - 1) - mu(L) : mu(L - 1); }

}  // namespace

// Works in stages: validate all Grams, regularise each block into B_j, combine them into the
// unbalanced operator, then attempt the balanced one. Bad input or a numerical failure throws. A
// block too weak for balancing does not: the fit comes back with eligible false.
SubspaceFit fit_from_grams(const std::string& file, const std::string& group, const std::vector<std::string>& names,
                           const std::vector<std::vector<uint8_t>>& masks, int L, double gamma, double eps,
                           double rank_tol, double sym_tol, double pad_tol) {
  const std::size_t J = names.size();
  if (J == 0) fail("need >= 1 block");
  if (masks.size() != J) fail("masks length != J");
  if (L < 1) fail("L < 1");
  if (!std::isfinite(gamma) || !(gamma > 0)) fail("gamma must be finite > 0");
  if (!std::isfinite(eps) || !(eps > 0)) fail("eps must be finite > 0");
  // The rank cutoff is rank_tol times the largest eigenvalue, so a value of 1 or more would reject
  // even that eigenvalue.
  if (!std::isfinite(rank_tol) || !(rank_tol > 0) || !(rank_tol < 1)) fail("rank_tol must be finite in (0,1)");
  if (!std::isfinite(sym_tol) || sym_tol < 0) fail("sym_tol must be finite >= 0");
  if (!std::isfinite(pad_tol) || pad_tol < 0) fail("pad_tol must be finite >= 0");

  SubspaceFit fit;
  const Eigen::Index nJ = static_cast<Eigen::Index>(J);
  fit.symG.resize(nJ);

  // Read and validate every Gram before any ridge is computed.
  std::vector<Eigen::MatrixXd> grams(J);
  // Taken from the first Gram; every later Gram and every mask must match it.
  int n = 0;
  for (std::size_t j = 0; j < J; ++j) {
    Corvane::check_interrupt();
    grams[j] = zelqa::read_full(file, group, names[j]);
    const Eigen::MatrixXd& G = grams[j];
    if (G.rows() < 1 || G.cols() < 1) fail("empty Gram");
    if (G.rows() != G.cols()) fail("Gram not square");
    if (j == 0) {
      n = static_cast<int>(G.rows());
    } else if (G.rows() != n) {
      fail("Gram dims differ across blocks");
    }
    if (!all_finite(G)) fail("non-finite Gram entry");
    if (masks[j].size() != static_cast<std::size_t>(n)) fail("mask length != n");
    fit.symG(j) = asymmetry(G);
    // Scale for both tolerances, floored at 1. With a largest entry of 500, a sym_tol of 1e-8
    // allows an asymmetry of 5e-6; with a largest entry of 0.01 it still allows 1e-8.
    const double s = std::max(1.0, G.cwiseAbs().maxCoeff());
    if (fit.symG(j) > sym_tol * s) {
      fail("input Gram materially asymmetric (block " + std::to_string(j) + ")");
    }
    // The operators sum every B_j without consulting the masks again, so an absent participant
    // must already contribute nothing. Row and column are both examined because the Gram is only
    // symmetric within tolerance.
    for (int i = 0; i < n; ++i) {
      if (masks[j][i] != 0) continue;
      const double pad = std::max(G.row(i).cwiseAbs().maxCoeff(), G.col(i).cwiseAbs().maxCoeff());
      if (pad > pad_tol * s) fail("absent participant has non-zero Gram row/col (bad zero-padding)");
    }
  }
  // L = n is allowed. A larger L would read past the spectrum in gap_at and past the columns of U.
  if (n < 1 || n < L) fail("bad n / L>n");
  fit.n = n;
  fit.J = static_cast<int32_t>(J);
  fit.L = L;

  // Availability weights D_i = 1/sqrt(K_i).
  Eigen::VectorXd K = Eigen::VectorXd::Zero(n);
  for (std::size_t j = 0; j < J; ++j) {
    for (int i = 0; i < n; ++i) {
      if (masks[j][i] != 0) K(i) += 1.0;
    }
  }
  // A count of zero would make the weight 1/sqrt(0) infinite. Someone present in 4 blocks gets
  // 0.5, someone present in one gets 1.
  if ((K.array() < 1.0).any()) fail("participant present in ZERO blocks (K<1)");
  fit.D = K.array().sqrt().inverse().matrix();
  if (!fit.D.allFinite()) fail("non-finite D");
  const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(n, n);

  fit.lambda.resize(nJ);
  fit.solve_rho.resize(nJ);
  fit.solve_rmax.resize(nJ);
  fit.symB.resize(nJ);
  fit.solve_ok.assign(J, 0);
  fit.eig_min.resize(nJ);
  fit.eig_max.resize(nJ);
  fit.lam_sum_raw.resize(nJ);
  fit.lam_sum_clip.resize(nJ);
  fit.n_clipped.assign(J, 0);
  fit.B.resize(J);

  for (std::size_t j = 0; j < J; ++j) {
    Corvane::check_interrupt();
    const Eigen::MatrixXd& G = grams[j];
    Eigen::VectorXd e;
    {
      Eigen::MatrixXd work = sym_part(G);
      if (!Corvane::symmetric_eigen_all(work, e, false)) fail("G_j eigenvalues failed");
    }
    // Negative eigenvalues, which rounding can produce in a Gram, are clipped so they cannot
    // reduce the ridge. The raw sum and the number clipped are kept as diagnostics.
    const Eigen::ArrayXd c = e.array().max(0.0);
    const double maxpos = c.maxCoeff();
    fit.lam_sum_clip(j) = c.sum();
    fit.n_clipped[j] = static_cast<int32_t>((e.array() < 0.0).count());
    fit.eig_min(j) = e.minCoeff();
    fit.eig_max(j) = e.maxCoeff();
    fit.lam_sum_raw(j) = e.sum();
    if (!std::isfinite(maxpos) || !(maxpos > 0)) fail("G_j max eigenvalue non-positive/non-finite");
    // k counts the eigenvalues that matter, so the ridge is gamma times roughly their mean. For a
    // spectrum of 6, 3 and 1e-14 with rank_tol 1e-10, k is 2, and gamma 0.1 gives 0.1 * 9 / 2 =
    // 0.45.
    const Eigen::Index k = (c > rank_tol * maxpos).count();
    if (k == 0) fail("G_j numeric rank 0");
    // lambda_j = gamma * (sum of the clipped spectrum) / k
    const double lam = gamma * fit.lam_sum_clip(j) / static_cast<double>(k);
    if (!std::isfinite(lam) || !(lam > 0)) fail("\xce\xbb_j non-positive/non-finite");
    fit.lambda(j) = lam;

    // A_j = G_j + lambda_j I; R_j = sym(A_j)^-1 by Cholesky.
    Eigen::MatrixXd A = G;
    A.diagonal().array() += lam;
    // Eigen's LLT reads only the lower triangle by default; symmetrising first lets both halves of
    // the stored Gram count.
    Eigen::LLT<Eigen::MatrixXd> llt(sym_part(A));
    fit.solve_ok[j] = llt.info() == Eigen::Success ? 1 : 0;
    if (!fit.solve_ok[j]) fail("SPD factorisation of (G_j+\xce\xbb_jI) failed");
    // Solving against the identity gives the explicit inverse, which both B_j and the residual
    // need. For a symmetric Gram, B_j turns an eigenvalue g into g / (g + lambda_j): with a ridge
    // of 1, 9 becomes 0.9 and 1 becomes 0.5.
    const Eigen::MatrixXd R = llt.solve(I);
    if (!all_finite(R)) fail("R_j non-finite");
    // B_j = G_j R_j with the stored Gram; E_j = A_j R_j - I with the raw A_j.
    fit.B[j] = G * R;
    if (!all_finite(fit.B[j])) fail("B_j non-finite");
    // R inverts the symmetrised matrix while A is left raw, so this residual shows the stored
    // asymmetry as well as the solver's rounding.
    const Eigen::MatrixXd E = A * R - I;
    // The stored Gram is not needed any more: A_j holds what E_j needs.
    grams[j].resize(0, 0);
    // G refers to the Gram just emptied, so it must not be read from here on. The residual is
    // divided by ||I|| + ||A|| ||R||, with sqrt(n) as the Frobenius norm of I, which makes it
    // comparable across blocks of different scale.
    fit.solve_rho(j) = E.norm() / std::max(1e-300, std::sqrt(static_cast<double>(n)) + A.norm() * R.norm());
    fit.solve_rmax(j) = E.cwiseAbs().maxCoeff();
    fit.symB(j) = asymmetry(fit.B[j]);
    if (!std::isfinite(fit.solve_rho(j)) || !std::isfinite(fit.solve_rmax(j)) || !std::isfinite(fit.symB(j))) {
      fail("non-finite solve diagnostic");
    }
  }

  // Unbalanced operator S0 = D (sum_j B_j) D.
  Eigen::MatrixXd sum = Eigen::MatrixXd::Zero(n, n);
  for (const Eigen::MatrixXd& B : fit.B) sum += B;
  // Entry (i, k) of the sum is divided by sqrt(K_i K_k), so participants seen in many blocks do
  // not dominate. For counts 4 and 1 the factor is 0.5 * 1 = 0.5.
  const Eigen::MatrixXd S0 = fit.D.asDiagonal() * sum * fit.D.asDiagonal();
  fit.symS0 = asymmetry(S0);
  Eigen::MatrixXd U;
  eig_desc(S0, fit.mu0, U);
  if (!fit.mu0.allFinite() || !all_finite(U)) fail("non-finite unbalanced spectrum");
  fit.V0 = U.leftCols(L);
  // Eigenvectors have arbitrary signs; the projector does not depend on them.
  fit.P0 = fit.V0 * fit.V0.transpose();
  // With eigenvalues 0.9, 0.7, 0.2 and L = 2 the gap is 0.5. A gap near zero means the top-L
  // subspace is poorly determined.
  fit.gap0 = gap_at(fit.mu0, L);

  // Per-block scaled summands M_j = sym(D B_j D) and their top-L shares.
  std::vector<Eigen::MatrixXd> M(J);
  fit.rank_num.assign(J, 0);
  fit.cL.resize(nJ);
  // One failing block clears this, but the loop goes on so that rank_num and cL are filled for
  // every block.
  bool eligible = true;
  for (std::size_t j = 0; j < J; ++j) {
    Corvane::check_interrupt();
    const Eigen::MatrixXd scaled = fit.D.asDiagonal() * fit.B[j] * fit.D.asDiagonal();
    M[j] = sym_part(scaled);
    const Eigen::VectorXd e = eigenvalues_desc(M[j]);
    fit.rank_num[j] = static_cast<int32_t>((e.array() > rank_tol * e(0)).count());
    // The sum of the top L eigenvalues is the largest trace of M_j that any L-dimensional subspace
    // can capture.
    fit.cL(j) = e.head(L).sum();
    // Written as a negated conjunction so a NaN share also disqualifies the block. The eps bound
    // keeps 1/cL_j from blowing up in the weights.
    if (!(fit.rank_num[j] >= L && std::isfinite(fit.cL(j)) && fit.cL(j) > eps)) eligible = false;
  }
  fit.eligible = eligible;
  // The balanced fields (w, mu, V, P, q and their diagnostics) are not computed on this path, so
  // callers must look at eligible before using them.
  if (!eligible) return fit;

  // Balanced operator: w_j = (1/cL_j) J / sum_b 1/cL_b.
  const double inv_sum = fit.cL.array().inverse().sum();
  fit.w.resize(nJ);
  for (std::size_t j = 0; j < J; ++j) {
    // Weights are inverse to the shares and average 1, so w_j * cL_j is equal across blocks.
    // Shares 2 and 1 give inv_sum 1.5 and weights 0.667 and 1.333, both products being 1.333.
    fit.w(j) = (1.0 / fit.cL(j)) * static_cast<double>(J) / inv_sum;
    if (!std::isfinite(fit.w(j)) || !(fit.w(j) > 0)) fail("non-finite/non-positive weights");
  }
  fit.meanw = fit.w.sum() / static_cast<double>(J);
  Eigen::MatrixXd weighted = Eigen::MatrixXd::Zero(n, n);
  for (std::size_t j = 0; j < J; ++j) weighted += fit.w(j) * fit.B[j];
  const Eigen::MatrixXd S_bal = fit.D.asDiagonal() * weighted * fit.D.asDiagonal();
  fit.symSbal = asymmetry(S_bal);
  // U is overwritten here; V0 was copied out of it earlier.
  eig_desc(S_bal, fit.mu, U);
  if (!fit.mu.allFinite() || !all_finite(U)) fail("non-finite balanced spectrum");
  fit.V = U.leftCols(L);
  fit.P = fit.V * fit.V.transpose();
  fit.gap = gap_at(fit.mu, L);

  // T = <P, S_bal>; q_j = w_j <P, M_j> / T.
  const double T = fit.P.cwiseProduct(S_bal).sum();
  // T divides every q_j below, so a vanishing trace is refused first.
  if (!std::isfinite(T) || std::abs(T) < 1e-300) fail("tr(P S_bal) ~ 0");
  fit.q.resize(nJ);
  for (std::size_t j = 0; j < J; ++j) {
    // P is symmetric, so using the symmetrised M_j gives the same product as the raw D B_j D. The
    // q_j therefore add up to 1 apart from rounding, which sumq records.
    fit.q(j) = fit.w(j) * fit.P.cwiseProduct(M[j]).sum() / T;
    if (!std::isfinite(fit.q(j))) fail("non-finite q");
  }
  fit.sumq = fit.q.sum();
  fit.P_sym = asymmetry(fit.P);
  // With orthonormal columns in V, P * P equals P and the trace equals L; departures from either
  // measure lost orthogonality.
  fit.P_idem = (fit.P * fit.P - fit.P).cwiseAbs().maxCoeff();
  fit.trP = fit.P.trace();
  return fit;
}

}  // namespace reliability
}  // namespace zelqa


Rcpp::List reliability_subspace_fit(std::string file, std::string group, Rcpp::CharacterVector names,
                                    Rcpp::IntegerMatrix masks, int L, double gamma, double eps, double rank_tol,
                                    double sym_tol, double pad_tol, bool return_B) {
  return zelqa::frame::guarded("reliability_subspace_fit", zelqa::frame::kSubsystem, [&]() -> Rcpp::List {
    const R_xlen_t J = names.size();
    // Only the column count can be checked here. The number of rows is compared with the Gram size
    // once the Grams are read.
    if (masks.ncol() != J) throw std::runtime_error("masks must be n x J (one column per block)");
    const std::vector<std::string> blocks = Rcpp::as<std::vector<std::string>>(names);
    const int n = masks.nrow();
    std::vector<std::vector<uint8_t>> mask_bytes(J, std::vector<uint8_t>(n));
    for (R_xlen_t j = 0; j < J; ++j) {
      for (int i = 0; i < n; ++i) {
        const int v = masks(i, j);
        // Tested before the narrowing cast, which would turn 256 into 0. An R NA is neither 0 nor
        // 1 and is refused too.
        if (v != 0 && v != 1) throw std::runtime_error("masks must be binary (0/1)");
        mask_bytes[j][i] = static_cast<uint8_t>(v);
      }
    }
    const zelqa::reliability::SubspaceFit fit = zelqa::reliability::fit_from_grams(
        file, group, blocks, mask_bytes, L, gamma, eps, rank_tol, sym_tol, pad_tol);

    Rcpp::LogicalVector solve_ok(fit.solve_ok.size());
    // A failed factorisation throws inside the fit, so every entry is TRUE in a result that gets
    // this far.
    for (std::size_t j = 0; j < fit.solve_ok.size(); ++j) solve_ok[j] = fit.solve_ok[j] != 0;
    Rcpp::List diagnostics = Rcpp::List::create(
        Rcpp::Named("solve_rho") = fit.solve_rho, Rcpp::Named("solve_rmax") = fit.solve_rmax,
        Rcpp::Named("symB") = fit.symB, Rcpp::Named("solve_ok") = solve_ok, Rcpp::Named("symS0") = fit.symS0,
        Rcpp::Named("symSbal") = fit.symSbal, Rcpp::Named("P_sym") = fit.P_sym, Rcpp::Named("P_idem") = fit.P_idem,
        Rcpp::Named("trP") = fit.trP, Rcpp::Named("sumq") = fit.sumq, Rcpp::Named("meanw") = fit.meanw,
        Rcpp::Named("symG") = fit.symG, Rcpp::Named("eig_min") = fit.eig_min, Rcpp::Named("eig_max") = fit.eig_max,
        Rcpp::Named("lam_sum_raw") = fit.lam_sum_raw, Rcpp::Named("lam_sum_clip") = fit.lam_sum_clip,
        Rcpp::Named("n_clipped") = Rcpp::wrap(fit.n_clipped));

    // 19 or 20 entries: more than Rcpp's List::create takes, so entry by
    // entry (each value is protected by the list as soon as it is stored).
    const char* keys[] = {"eligible", "n",   "J",   "L",  "D",    "lambda", "rank_num",
                          "cL",       "w",   "q",   "mu0", "mu",  "V0",     "V",
                          "P0",       "P",   "gap0", "gap", "diagnostics", "B"};
    // B is the last key, so leaving it out only shortens the list and the other positions stay
    // put.
    const R_xlen_t size = return_B ? 20 : 19;
    Rcpp::List out(size);
    R_xlen_t at = 0;
    // The values are stored by position and named afterwards, so this sequence must follow the
    // order of keys exactly.
    out[at++] = fit.eligible;
    out[at++] = static_cast<double>(fit.n);
    out[at++] = static_cast<double>(fit.J);
    out[at++] = static_cast<double>(fit.L);
    out[at++] = Rcpp::wrap(fit.D);
    out[at++] = Rcpp::wrap(fit.lambda);
    out[at++] = Rcpp::wrap(fit.rank_num);
    out[at++] = Rcpp::wrap(fit.cL);
    out[at++] = Rcpp::wrap(fit.w);
    out[at++] = Rcpp::wrap(fit.q);
    out[at++] = Rcpp::wrap(fit.mu0);
    out[at++] = Rcpp::wrap(fit.mu);
    out[at++] = Rcpp::wrap(fit.V0);
    out[at++] = Rcpp::wrap(fit.V);
    out[at++] = Rcpp::wrap(fit.P0);
    out[at++] = Rcpp::wrap(fit.P);
    out[at++] = fit.gap0;
    out[at++] = fit.gap;
    out[at++] = diagnostics;
    if (return_B) {
      Rcpp::List B(fit.B.size());
      for (std::size_t j = 0; j < fit.B.size(); ++j) B[j] = Rcpp::wrap(fit.B[j]);
      out[at++] = B;
    }
    Rcpp::CharacterVector out_names(size);
    // Bounded by size, not by the length of keys, so the name "B" is skipped when its matrices are
    // not returned.
    for (R_xlen_t i = 0; i < size; ++i) out_names[i] = keys[i];
    out.names() = out_names;
    return out;
  });
}
