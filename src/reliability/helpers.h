// Numeric and reading helpers shared by the reliability diagnostics and the
// two subspace overlaps.
//
// Everything here works in memory on the calling thread and keeps no state.
// Failures are std::runtime_error with fixed texts; texts that depend on a
// caller begin with the caller's context word.
#ifndef ZELQA_RELIABILITY_HELPERS_H
#define ZELQA_RELIABILITY_HELPERS_H

#include <RcppEigen.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zelqa {
namespace reliability {

// Largest |X(a,b) - X(b,a)| over all positions of a square matrix (0 when empty).
double asymmetry(const Eigen::MatrixXd& X);

// The symmetric part (X + X') / 2 of a square matrix, as a new matrix.
Eigen::MatrixXd sym_part(const Eigen::MatrixXd& X);

// True when every entry is finite (neither NaN nor infinite).
bool all_finite(const Eigen::MatrixXd& X);

// Throws "<context>: input matrix materially asymmetric" when
// asymmetry(M) > 1e-8 * max(1, max |M|). Callers pass non-empty, square,
// finite matrices.
void assert_sym(const Eigen::MatrixXd& M, const char* context);

// Numerical rank: column-pivoted Householder QR with threshold 1e-7 (pivots
// above 1e-7 times the largest pivot count).
int qr_rank(const Eigen::MatrixXd& A);

// The first k columns of Q of an unpivoted Householder QR of the rows x k
// matrix A: an orthonormal basis of its column space when A has full rank.
Eigen::MatrixXd thin_Q(const Eigen::MatrixXd& A);

// Eigenpairs of the symmetric part of S, values descending, column i of
// `vectors` for values(i). Throws "subspace: eigensolver failed".
void eig_desc(const Eigen::MatrixXd& S, Eigen::VectorXd& values, Eigen::MatrixXd& vectors);

// One name vector ("rownames" or "colnames") of the dimnames a dataset's
// readDimnames() returned; empty when none is stored. Throws "dataset has no
// <which>" for any other name.
std::vector<std::string> read_dimname(const Rcpp::List& dimnames, const char* which);

// Mean squared cosine of the principal angles between the column spaces of
// two n x k frames, in [0, 1]; a quiet NaN when either frame has rank < k.
double subspace_overlap(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B);

// sum(Pa * Pb) / L for two n x n symmetric projectors and 1 <= L <= n.
double proj_overlap(const Eigen::MatrixXd& Pa, const Eigen::MatrixXd& Pb, int L);

}  // namespace reliability
}  // namespace zelqa

#endif
