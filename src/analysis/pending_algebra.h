// TEMPORARY in-memory stand-ins for block-algebra routines that have not
// landed yet, with the signatures the analysis calls. Each is deleted as soon
// as the real routine is available from <Corvane>; nothing here is out of core.
#ifndef ZELQA_ANALYSIS_PENDING_ALGEBRA_H
#define ZELQA_ANALYSIS_PENDING_ALGEBRA_H

#include <Corvane>

#include <string>

namespace Corvane {

void RcppNormalizeHdf5(hdf5Dataset* in, hdf5Dataset* out, Eigen::MatrixXd stats, Rcpp::Nullable<int> wsize,
                       bool center, bool scale, bool byrows, bool corr, bool bparal, Rcpp::Nullable<int> threads);
void RcppPseudoinvHdf5(hdf5Dataset* in, hdf5Dataset* out, Rcpp::Nullable<int> threads);

}  // namespace Corvane

#endif
