// Sensitivity of a fitted subspace to one table: the table's Gram K1 embedded
// in the fit's universe, the symmetric first-order perturbation D, and the
// total and between-group spread of a cohort's rows of K D. Its two front
// ends (K1 in memory, K1 read from a file).
#include "frame/front_end.h"
#include "io/file_contract.h"
#include "reliability/fits.h"
#include "reliability/front_ends.h"
#include "reliability/helpers.h"

#include <algorithm>
#include <cmath>

namespace zelqa {
namespace reliability {

SensitivityResult sensitivity_from_gram_matrix(const Eigen::MatrixXd& K1, const std::vector<int>& mids_to_fit,
                                               const Eigen::MatrixXd& Rr, const Eigen::MatrixXd& Sm,
                                               const Eigen::MatrixXd& C, double alpha,
                                               const std::vector<uint8_t>& present, const std::vector<int>& prm,
                                               const std::vector<int>& grp, double tol) {
  if (K1.rows() != K1.cols()) throw std::runtime_error("K1 Gram is not square");
  if (!all_finite(K1)) throw std::runtime_error("K1 Gram has non-finite entries");
  const Eigen::Index n_fit = Rr.rows();
  const Eigen::Index L = Rr.cols();
  const Eigen::Index n_meth = K1.rows();
  if (Sm.rows() != n_fit || Sm.cols() != n_fit - L) throw std::runtime_error("Sm dims != n_fit x (n_fit-L)");
  if (C.rows() != L || C.cols() != n_fit - L) throw std::runtime_error("C dims != L x (n_fit-L)");
  if (static_cast<Eigen::Index>(present.size()) != n_fit) throw std::runtime_error("present length != n_fit");
  if (static_cast<Eigen::Index>(mids_to_fit.size()) != n_meth) {
    throw std::runtime_error("mids_to_fit length != n_meth");
  }
  if (!all_finite(Rr) || !all_finite(Sm) || !all_finite(C) || !std::isfinite(alpha)) {
    throw std::runtime_error("non-finite Rr/Sm/C/alpha");
  }
  const Eigen::Index n_pr = static_cast<Eigen::Index>(prm.size());
  if (n_pr < 2 || grp.size() != prm.size()) throw std::runtime_error("prm/grp length mismatch (n_pr>=2)");
  for (int m : mids_to_fit) {
    if (m < 0 || m >= n_fit) throw std::runtime_error("mids_to_fit index out of range");
  }

  // K = K1 embedded at mids_to_fit; with repeated positions the later row and
  // column win.
  Eigen::MatrixXd K = Eigen::MatrixXd::Zero(n_fit, n_fit);
  for (Eigen::Index a = 0; a < n_meth; ++a) {
    Corvane::check_interrupt();
    const int ra = mids_to_fit[a];
    for (Eigen::Index b = 0; b < n_meth; ++b) K(ra, mids_to_fit[b]) = K1(a, b);
  }

  // D = ((Rr C) Sm' + its transpose) alpha: symmetric by construction.
  const Eigen::MatrixXd A = (Rr * C) * Sm.transpose();
  const Eigen::MatrixXd D = (A + A.transpose()) * alpha;
  SensitivityResult r;
  r.sym_err = asymmetry(D);

  // Kp = the cohort's rows of K.
  Eigen::MatrixXd Kp(n_pr, n_fit);
  for (Eigen::Index i = 0; i < n_pr; ++i) {
    if (prm[i] < 0 || prm[i] >= n_fit) throw std::runtime_error("prm index out of range");
    Kp.row(i) = K.row(prm[i]);
  }
  // B = Kp D, absent participants' columns zeroed.
  Eigen::MatrixXd B = Kp * D;
  for (Eigen::Index j = 0; j < n_fit; ++j) {
    if (present[j] == 0) B.col(j).setZero();
  }
  const Eigen::RowVectorXd m = B.colwise().sum() / static_cast<double>(n_pr);

  // Group codes index the rows of the group sums: a negative code is refused,
  // and a code at or above n_pr leaves some code without a row (checked
  // before the group sums are allocated).
  for (int g : grp) {
    if (g < 0) throw std::runtime_error("grp codes must be non-negative");
  }
  const int max_code = *std::max_element(grp.begin(), grp.end());
  if (max_code >= n_pr) throw std::runtime_error("empty cohort group");
  const int n_grp = max_code + 1;
  Eigen::MatrixXd sums = Eigen::MatrixXd::Zero(n_grp, n_fit);
  std::vector<Eigen::Index> counts(n_grp, 0);
  for (Eigen::Index i = 0; i < n_pr; ++i) {
    sums.row(grp[i]) += B.row(i);
    ++counts[grp[i]];
  }
  for (int g = 0; g < n_grp; ++g) {
    if (counts[g] == 0) throw std::runtime_error("empty cohort group");
    sums.row(g) /= static_cast<double>(counts[g]);
  }

  r.accX = B.rowwise() - m;
  r.accB.resize(n_pr, n_fit);
  for (Eigen::Index i = 0; i < n_pr; ++i) r.accB.row(i) = sums.row(grp[i]) - m;
  r.trtH = r.accX.squaredNorm();
  r.trbH = r.accB.squaredNorm();

  // normD2 = <Dm K, Dm> = trace(Dm K Dm'), Dm = D with absent rows zeroed.
  Eigen::MatrixXd Dm = D;
  for (Eigen::Index i = 0; i < n_fit; ++i) {
    if (present[i] == 0) Dm.row(i).setZero();
  }
  r.normD2 = (Dm * K).cwiseProduct(Dm).sum();
  if (!std::isfinite(r.normD2)) throw std::runtime_error("||D||^2 non-finite");
  if (r.normD2 < -tol * std::max(1.0, std::abs(r.normD2))) {
    throw std::runtime_error("||D||^2 materially negative (not FP noise)");
  }

  // e_qmm = ||K[mids, mids] - K1||_F / max(||K1||_F, 1e-12): what repeated
  // positions lost.
  if (n_meth > 0) {
    double diff2 = 0.0;
    for (Eigen::Index b = 0; b < n_meth; ++b) {
      for (Eigen::Index a = 0; a < n_meth; ++a) {
        const double d = K(mids_to_fit[a], mids_to_fit[b]) - K1(a, b);
        diff2 += d * d;
      }
    }
    r.e_qmm = std::sqrt(diff2) / std::max(K1.norm(), 1e-12);
  }

  r.n_fit = static_cast<int>(n_fit);
  r.n_pr = static_cast<int>(n_pr);
  r.L = static_cast<int>(L);
  r.n_meth = static_cast<int>(n_meth);
  r.n_grp = n_grp;
  return r;
}

Rcpp::List sensitivity_to_list(const SensitivityResult& r) {
  return Rcpp::List::create(
      Rcpp::Named("trbH") = r.trbH, Rcpp::Named("trtH") = r.trtH, Rcpp::Named("normD2") = r.normD2,
      Rcpp::Named("sym_err") = r.sym_err, Rcpp::Named("e_qmm") = r.e_qmm, Rcpp::Named("accB") = r.accB,
      Rcpp::Named("accX") = r.accX, Rcpp::Named("n_fit") = static_cast<double>(r.n_fit),
      Rcpp::Named("n_pr") = static_cast<double>(r.n_pr), Rcpp::Named("L") = static_cast<double>(r.L),
      Rcpp::Named("n_meth") = static_cast<double>(r.n_meth), Rcpp::Named("n_grp") = static_cast<double>(r.n_grp));
}

}  // namespace reliability
}  // namespace zelqa

namespace {

// The nine in-memory arguments shared by both front ends, converted.
struct SensitivityInputs {
  std::vector<int> mids, prm, grp;
  Eigen::MatrixXd Rr, Sm, C;
  std::vector<uint8_t> present;

  SensitivityInputs(const Rcpp::IntegerVector& mids_to_fit, const Rcpp::NumericMatrix& rr,
                    const Rcpp::NumericMatrix& sm, const Rcpp::NumericMatrix& c, const Rcpp::LogicalVector& pres,
                    const Rcpp::IntegerVector& prm_, const Rcpp::IntegerVector& grp_)
      : mids(mids_to_fit.begin(), mids_to_fit.end()),
        prm(prm_.begin(), prm_.end()),
        grp(grp_.begin(), grp_.end()),
        Rr(Rcpp::as<Eigen::MatrixXd>(rr)),
        Sm(Rcpp::as<Eigen::MatrixXd>(sm)),
        C(Rcpp::as<Eigen::MatrixXd>(c)),
        present(pres.size()) {
    // Every element that is not FALSE is present; R's NA among them.
    for (R_xlen_t i = 0; i < pres.size(); ++i) present[i] = pres[i] != 0 ? 1 : 0;
  }

  Rcpp::List run(const Eigen::MatrixXd& K1, double alpha, double tol) const {
    return zelqa::reliability::sensitivity_to_list(
        zelqa::reliability::sensitivity_from_gram_matrix(K1, mids, Rr, Sm, C, alpha, present, prm, grp, tol));
  }
};

}  // namespace


Rcpp::List reliability_sensitivity_gram_matrix(Rcpp::NumericMatrix K1, Rcpp::IntegerVector mids_to_fit,
                                               Rcpp::NumericMatrix Rr, Rcpp::NumericMatrix Sm,
                                               Rcpp::NumericMatrix C, double alpha, Rcpp::LogicalVector present,
                                               Rcpp::IntegerVector prm, Rcpp::IntegerVector grp, double tol) {
  return zelqa::frame::guarded("reliability_sensitivity_gram_matrix", zelqa::frame::kInMemory,
                                       [&]() -> Rcpp::List {
    const SensitivityInputs in(mids_to_fit, Rr, Sm, C, present, prm, grp);
    return in.run(Rcpp::as<Eigen::MatrixXd>(K1), alpha, tol);
  });
}

Rcpp::List reliability_sensitivity_gram(std::string file, std::string group, std::string dataset,
                                        Rcpp::IntegerVector mids_to_fit, Rcpp::NumericMatrix Rr,
                                        Rcpp::NumericMatrix Sm, Rcpp::NumericMatrix C, double alpha,
                                        Rcpp::LogicalVector present, Rcpp::IntegerVector prm,
                                        Rcpp::IntegerVector grp, double tol) {
  return zelqa::frame::guarded("reliability_sensitivity_gram", zelqa::frame::kSubsystem, [&]() -> Rcpp::List {
    const SensitivityInputs in(mids_to_fit, Rr, Sm, C, present, prm, grp);
    const Eigen::MatrixXd K1 = zelqa::read_full(file, group, dataset);
    return in.run(K1, alpha, tol);
  });
}
