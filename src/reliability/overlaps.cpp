// Front ends of the two subspace overlaps.
#include "front_ends.h"
#include "helpers.h"

using zelqa::reliability::FrontEndKind;

double reliability_subspace_overlap(Rcpp::NumericMatrix A, Rcpp::NumericMatrix B) {
  return zelqa::reliability::front_end("reliability_subspace_overlap", FrontEndKind::memory, [&]() -> double {
    const Eigen::MatrixXd a = Rcpp::as<Eigen::MatrixXd>(A);
    const Eigen::MatrixXd b = Rcpp::as<Eigen::MatrixXd>(B);
    const double overlap = zelqa::reliability::subspace_overlap(a, b);
    // Undefined (a rank-deficient frame) is R's NA, not NaN.
    return std::isnan(overlap) ? R_NaReal : overlap;
  });
}

double reliability_proj_overlap(Rcpp::NumericMatrix Pa, Rcpp::NumericMatrix Pb, int L) {
  return zelqa::reliability::front_end("reliability_proj_overlap", FrontEndKind::memory, [&]() -> double {
    const Eigen::MatrixXd a = Rcpp::as<Eigen::MatrixXd>(Pa);
    const Eigen::MatrixXd b = Rcpp::as<Eigen::MatrixXd>(Pb);
    return zelqa::reliability::proj_overlap(a, b, L);
  });
}
