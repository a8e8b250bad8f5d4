// Front ends of the two subspace overlaps.
#include "frame/front_end.h"
#include "reliability/front_ends.h"
#include "reliability/helpers.h"


// Mismatched shapes and non-finite entries throw inside the guarded call; only rank deficiency
// comes back as a value.
double reliability_subspace_overlap(Rcpp::NumericMatrix A, Rcpp::NumericMatrix B) {
  return zelqa::frame::guarded("reliability_subspace_overlap", zelqa::frame::kInMemory, [&]() -> double {
    const Eigen::MatrixXd a = zelqa::frame::eigen_matrix(A);
    const Eigen::MatrixXd b = zelqa::frame::eigen_matrix(B);
    const double overlap = zelqa::reliability::subspace_overlap(a, b);
    // Undefined (a rank-deficient frame) is R's NA, not NaN.
    return std::isnan(overlap) ? R_NaReal : overlap;
  });
}

// L is purely the divisor and is not compared with the projectors' rank: two equal projectors of
// rank 3 give 1 with L = 3 but 0.5 with L = 6.
double reliability_proj_overlap(Rcpp::NumericMatrix Pa, Rcpp::NumericMatrix Pb, int L) {
  return zelqa::frame::guarded("reliability_proj_overlap", zelqa::frame::kInMemory, [&]() -> double {
    const Eigen::MatrixXd a = zelqa::frame::eigen_matrix(Pa);
    const Eigen::MatrixXd b = zelqa::frame::eigen_matrix(Pb);
    return zelqa::reliability::proj_overlap(a, b, L);
  });
}
