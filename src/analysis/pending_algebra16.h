// TEMPORARY stand-ins for the block products of the algebra library, with
// their final signatures, computed whole in memory. Remove this file (and
// pending_algebra16.cpp) when corvane/algebra provides the real routines.
#ifndef ZELQA_ANALYSIS_PENDING_ALGEBRA16_H
#define ZELQA_ANALYSIS_PENDING_ALGEBRA16_H

#include <Corvane>

namespace Corvane {

// C = t(A) B.
void crossprod(hdf5Dataset* A, hdf5Dataset* B, hdf5Dataset* C, bool isSymmetric,
               hsize_t hdf5_block, bool paral, Rcpp::Nullable<int> threads);

// C = op(A) op(B).
void multiplication(hdf5Dataset* A, hdf5Dataset* B, hdf5Dataset* C, bool transA, bool transB,
                    Rcpp::Nullable<bool> paral, Rcpp::Nullable<int> block_size,
                    Rcpp::Nullable<int> threads);

}  // namespace Corvane

#endif
