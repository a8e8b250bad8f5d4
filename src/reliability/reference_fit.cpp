// The reference fit: ridge summands of J in-memory block Grams, weighted by
// availability, optionally balanced to equal top-L shares, and the
// eigendecomposition of the weighted operator. Its front end.
#include "common/interrupt.hpp"
#include "frame/front_end.h"
#include "reliability/fits.h"
#include "reliability/front_ends.h"
#include "reliability/helpers.h"

#include <cmath>
#include <limits>

namespace zelqa {
namespace reliability {

namespace {

// The 1-based block number when the block has no (non-empty) label.
std::string block_label(const std::vector<std::string>& labels, std::size_t k) {
  if (k < labels.size() && !labels[k].empty()) return labels[k];
  return std::to_string(k + 1);
}

}  // namespace

RefFit reference_fit(const std::vector<Eigen::MatrixXd>& Glist, const std::vector<std::vector<uint8_t>>& present,
                     const std::vector<double>& lambda, int L, bool balanced,
                     const std::vector<std::string>& labels, double eps, double rank_tol) {
  const std::size_t J = Glist.size();
  if (J == 0) throw std::runtime_error("no blocks supplied");
  if (present.size() != J || lambda.size() != J) {
    throw std::runtime_error("Glist, present and lambda must have the same length");
  }
  const Eigen::Index n_rows = Glist[0].rows();
  for (const Eigen::MatrixXd& G : Glist) {
    if (G.rows() != n_rows || G.cols() != n_rows) {
      throw std::runtime_error("every block Gram must be n x n over the universe");
    }
  }
  // n fits 32 bits: it is an R matrix dimension.
  const int n = static_cast<int>(n_rows);
  if (L < 1 || L >= n) throw std::runtime_error("L must satisfy 1 <= L < n");

  // A mask shorter than n would be read past its end: refuse it. A longer
  // one has its tail ignored.
  for (std::size_t j = 0; j < J; ++j) {
    if (present[j].size() < static_cast<std::size_t>(n)) {
      throw std::runtime_error("present[[" + std::to_string(j + 1) + "]] must have at least n = " +
                               std::to_string(n) + " entries");
    }
  }
  Eigen::VectorXd K = Eigen::VectorXd::Zero(n);
  for (std::size_t j = 0; j < J; ++j) {
    for (int i = 0; i < n; ++i) {
      if (present[j][i] != 0) K(i) += 1.0;
    }
  }
  if ((K.array() < 1.0).any()) {
    throw std::runtime_error("participant present in no block: the availability weight 1/sqrt(K) is not defined");
  }
  const Eigen::VectorXd D = K.array().sqrt().inverse().matrix();

  RefFit fit;
  fit.Rlist.resize(J);
  fit.w = Eigen::VectorXd::Ones(static_cast<Eigen::Index>(J));
  fit.cL = Eigen::VectorXd::Constant(static_cast<Eigen::Index>(J), std::numeric_limits<double>::quiet_NaN());
  fit.rank_num.assign(J, -1);
  Eigen::MatrixXd S_raw = Eigen::MatrixXd::Zero(n, n);
  std::vector<Eigen::MatrixXd> summands;
  if (balanced) summands.resize(J);
  const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(n, n);

  for (std::size_t j = 0; j < J; ++j) {
    Corvane::check_interrupt();
    // A_j = G_j + lambda_j I; lambda_j and the symmetry of G_j are the caller's.
    Eigen::MatrixXd A = Glist[j];
    A.diagonal().array() += lambda[j];
    // LDL' with symmetric pivoting reads the lower triangle of A_j.
    Eigen::LDLT<Eigen::MatrixXd> ldlt(A);
    // The factorisation also "succeeds" on a singular matrix (an all-zero
    // Gram with ridge 0 among them), and its solve then returns zeros in the
    // null directions: the resolvent needs every pivot clear of zero. NaN
    // pivots fail the comparison as well.
    const Eigen::ArrayXd pivots = ldlt.vectorD().array().abs();
    const double largest = pivots.size() > 0 && pivots.allFinite() ? pivots.maxCoeff() : 0.0;
    const double floor = static_cast<double>(n) * std::numeric_limits<double>::epsilon() * largest;
    if (ldlt.info() != Eigen::Success || !(largest > 0) || !(pivots > floor).all()) {
      throw std::runtime_error("block resolvent: the ridged Gram is not decomposable");
    }
    fit.Rlist[j] = ldlt.solve(I);
    // T_j = G_j R_j, with the Gram itself, not the ridged one.
    Eigen::MatrixXd T = Glist[j] * fit.Rlist[j];
    if (balanced) {
      summands[j] = std::move(T);
    } else {
      S_raw += T;
    }
  }

  if (balanced) {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es;
    for (std::size_t k = 0; k < J; ++k) {
      Corvane::check_interrupt();
      const std::string label = block_label(labels, k);
      // sym(Y_k), Y_k = diag(D) T_k diag(D)
      const Eigen::MatrixXd Y = D.asDiagonal() * summands[k] * D.asDiagonal();
      es.compute(sym_part(Y), Eigen::EigenvaluesOnly);
      if (es.info() != Eigen::Success) {
        throw std::runtime_error("block '" + label + "': the eigenvalues of its summand could not be computed");
      }
      const Eigen::VectorXd ev = es.eigenvalues().reverse();
      const int rank = static_cast<int>((ev.array() > rank_tol * ev(0)).count());
      const double cL = ev.head(L).sum();
      fit.rank_num[k] = rank;
      fit.cL(k) = cL;
      if (rank < L) {
        throw std::runtime_error("block '" + label + "' cannot be balanced: its summand has numerical rank " +
                                 std::to_string(rank) + ", below L = " + std::to_string(L) +
                                 ", so its top-L ceiling is not defined. Lower L, or leave this block out.");
      }
      if (!std::isfinite(cL) || cL <= eps) {
        throw std::runtime_error("block '" + label +
                                 "' cannot be balanced: the sum of the L largest eigenvalues of its summand is "
                                 "zero or not finite, so its balancing weight is not defined.");
      }
    }
    // w_k = ((1/cL_k) J) / sum_m 1/cL_m: the weights sum to J.
    const double inv_sum = fit.cL.array().inverse().sum();
    for (std::size_t k = 0; k < J; ++k) {
      fit.w(k) = ((1.0 / fit.cL(k)) * static_cast<double>(J)) / inv_sum;
    }
    // Every weight is checked for finiteness before any is checked for sign.
    if (!fit.w.allFinite() || !(fit.w.array() > 0.0).all()) {
      throw std::runtime_error("the balancing weights are not finite and positive");
    }
    for (std::size_t k = 0; k < J; ++k) S_raw += fit.w(k) * summands[k];
  }

  // S = sym(diag(D) S_raw diag(D)), symmetrised from the unsymmetrised values.
  const Eigen::MatrixXd scaled = D.asDiagonal() * S_raw * D.asDiagonal();
  fit.S = sym_part(scaled);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(fit.S, Eigen::ComputeEigenvectors);
  if (es.info() != Eigen::Success) throw std::runtime_error("eigendecomposition of the weighted operator failed");
  fit.mu = es.eigenvalues().reverse();
  // Reversing every row reverses the order of the columns.
  fit.V = es.eigenvectors().rowwise().reverse();
  fit.D = D;
  fit.gap = fit.mu(L - 1) - fit.mu(L);
  return fit;
}

}  // namespace reliability
}  // namespace zelqa


Rcpp::List reliability_reference_fit(Rcpp::List Glist, Rcpp::List present, Rcpp::NumericVector lambda, int L,
                                     bool balanced) {
  H5::Exception::dontPrint();
  // Raised without the front end's prefix: thrown outside its translation.
  if (present.size() != Glist.size() || lambda.size() != Glist.size()) {
    throw std::runtime_error("Glist, present and lambda must have the same length");
  }
  return zelqa::frame::guarded("reliability_reference_fit", zelqa::frame::kInMemory, [&]() -> Rcpp::List {
    const R_xlen_t J = Glist.size();
    std::vector<Eigen::MatrixXd> grams;
    std::vector<std::vector<uint8_t>> masks;
    std::vector<double> lambdas;
    grams.reserve(J);
    masks.reserve(J);
    lambdas.reserve(J);
    for (R_xlen_t j = 0; j < J; ++j) {
      grams.push_back(Rcpp::as<Eigen::MatrixXd>(Glist[j]));
      // R's coercion to logical; TRUE and NA count as present.
      const Rcpp::LogicalVector mask = Rcpp::as<Rcpp::LogicalVector>(present[j]);
      std::vector<uint8_t> bytes(mask.size());
      for (R_xlen_t i = 0; i < mask.size(); ++i) bytes[i] = mask[i] != 0 ? 1 : 0;
      masks.push_back(std::move(bytes));
      lambdas.push_back(lambda[j]);
    }
    std::vector<std::string> labels;
    SEXP names = Rf_getAttrib(Glist, R_NamesSymbol);
    if (names != R_NilValue) labels = Rcpp::as<std::vector<std::string>>(names);

    const zelqa::reliability::RefFit fit =
        zelqa::reliability::reference_fit(grams, masks, lambdas, L, balanced, labels, 1e-8, 1e-8);

    Rcpp::List Rlist(fit.Rlist.size());
    for (std::size_t j = 0; j < fit.Rlist.size(); ++j) Rlist[j] = Rcpp::wrap(fit.Rlist[j]);
    Rcpp::NumericVector cL = Rcpp::wrap(fit.cL);
    for (R_xlen_t j = 0; j < cL.size(); ++j) {
      if (std::isnan(cL[j])) cL[j] = NA_REAL;
    }
    return Rcpp::List::create(
        Rcpp::Named("S") = fit.S, Rcpp::Named("V") = fit.V, Rcpp::Named("mu") = fit.mu, Rcpp::Named("D") = fit.D,
        Rcpp::Named("Rlist") = Rlist, Rcpp::Named("gap") = fit.gap, Rcpp::Named("L") = L,
        Rcpp::Named("w") = fit.w, Rcpp::Named("cL") = cL, Rcpp::Named("rank_num") = Rcpp::wrap(fit.rank_num),
        Rcpp::Named("balanced") = balanced);
  });
}
