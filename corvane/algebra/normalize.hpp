// Centring and scaling of matrices: in memory with statistics computed here
// (RcppNormalizeColwise) or given by the caller (RcppNormalize_Data_R_hdf5).
//
// A standard deviation of 0 is not tested: the division gives +-Inf, or NaN
// where the centred value is 0 too.
#ifndef CORVANE_ALGEBRA_NORMALIZE_HPP
#define CORVANE_ALGEBRA_NORMALIZE_HPP

#include <cmath>

#include <RcppEigen.h>

namespace Corvane {

namespace detail {

// Centres and/or scales the units of X in place: its rows when `rows_are_units`,
// else its columns. Unit u uses mean stats(0, u) and standard deviation
// stats(1, u) of the columns `stats` holds for the units, in order:
//   center and scale: (x - mean) / sd;  center only: x - mean;
//   scale only: x / sd;  neither: x unchanged.
// X may be any Eigen matrix or map (row-major block buffers included).
template <class Derived, class Stats>
void normalize_units(Eigen::MatrixBase<Derived>& X, const Eigen::MatrixBase<Stats>& stats, bool center,
                     bool scale, bool rows_are_units) {
  if (!center && !scale) return;
  if (rows_are_units) {
    if (center) X.array().colwise() -= stats.row(0).transpose().array();
    if (scale) X.array().colwise() /= stats.row(1).transpose().array();
  } else {
    if (center) X.array().rowwise() -= stats.row(0).array();
    if (scale) X.array().rowwise() /= stats.row(1).array();
  }
}

}  // namespace detail

// X normalised with the 2-row table `stats` (row 0 the means, row 1 the
// standard deviations, one column per unit): with btransp false the units are
// X's columns (column j uses stats column j), with btransp true X's rows
// (row i uses stats column i). The table is not checked: it must hold a
// column for every unit.
inline Eigen::MatrixXd RcppNormalize_Data_R_hdf5(const Eigen::MatrixXd& X, bool center, bool scale, bool btransp,
                                                 const Eigen::MatrixXd& stats) {
  Eigen::MatrixXd out = X;
  detail::normalize_units(out, stats, center, scale, btransp);
  return out;
}

// X (n rows) with each column centred by its mean (sum / n) when `center`,
// and divided by its standard deviation when `scale`: with centring the
// sample standard deviation sqrt(sum((x - mean)^2) / (n - 1)), without it the
// root mean square about zero sqrt(sum(x^2) / (n - 1)).
inline Eigen::MatrixXd RcppNormalizeColwise(const Eigen::MatrixXd& X, bool center, bool scale) {
  Eigen::MatrixXd out = X;
  const double n = static_cast<double>(X.rows());
  if (center) {
    const Eigen::RowVectorXd means = X.colwise().sum() / n;
    out.rowwise() -= means;
  }
  if (scale) {
    const Eigen::RowVectorXd sds = (out.colwise().squaredNorm() / (n - 1)).cwiseSqrt();
    out.array().rowwise() /= sds.array();
  }
  return out;
}

}  // namespace Corvane

#endif
