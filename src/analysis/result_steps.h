// The result steps of the analysis: correlations with the consensus and the
// average variance explained, weights and scores on the covariance and dual
// routes, the rank guard of the ordinary inverse, and the standardised block
// Gram of a stored table.
//
// Datasets are named group/name/table: w is the work group (aligned tables
// X, presence vectors K, per-table operators), f the results group (consensus
// "Y", correlations, weights, scores). Every step reads its inputs by name
// and replaces the datasets it writes. Failures are runtime errors; the
// storage layer's own errors and R interrupts pass unchanged.
#ifndef ZELQA_ANALYSIS_RESULTS_H
#define ZELQA_ANALYSIS_RESULTS_H

#include <RcppEigen.h>

#include <string>
#include <vector>

#include "storage/hdf5_file.hpp"

namespace zelqa {

// Writes f/corsY/t and f/pval/t (p_t x ncomp, correlation of every variable
// with every component over the individuals present in t, and its two-sided
// p-value) and f/AVE/"AVE_X", "AVE_outer", "AVE_inner".
void run_cor_ave(const std::string& file, const std::string& group,
                 const std::vector<std::string>& tables, int ncomp, const std::string& out);

// Covariance route: w/XtY/t = X'Y, f/A/t = XKX XtY, w/KXA/t = X A,
// f/weights/t and f/scores/t (absent individuals NaN). X is read once when it
// fits the memory rule, else in two passes of column blocks; the scores come
// from KXA.
void run_scores(const std::string& file, const std::string& group,
                const std::vector<std::string>& tables, int ncomp, const std::string& out);

// Dual route: w/inner/t = U diag(d) U'Y from the stored eigen results of the
// table's Gram matrix, f/A/t = X' inner, then as run_scores; A and KXA come
// from one pass over X. `lambda` holds
// one ridge value per table and is read only for inv_method 2.
void run_scores_svd(const std::string& file, const std::string& group,
                    const std::vector<std::string>& tables, int inv_method,
                    const std::vector<double>& lambda, int ncomp, const std::string& out);

// A copy of A whose first ncomp columns are divided by the sample standard
// deviation (divisor n - 1) of the matching KXA column over the present rows.
Eigen::MatrixXd scale_by_present_sd(const Eigen::MatrixXd& A, const Eigen::MatrixXd& KXA,
                                    const std::vector<int>& present, int ncomp,
                                    const std::string& table);

// Sets the rows of f/scores/table of absent individuals to a quiet NaN and
// rewrites the dataset uncompressed with the given names.
void mark_absent_scores(const std::string& file, const std::string& out, const std::string& table,
                        const std::vector<int>& present, Rcpp::CharacterVector rownames,
                        Rcpp::CharacterVector colnames);

// Throws the explanatory error when the stored table has no ordinary inverse
// of its cross-product (too few individuals, or numerical rank below its
// number of variables).
void check_solve_rank(Corvane::hdf5File* file, const std::string& group, const std::string& table,
                      bool scale);

// The explanation of a table without an ordinary inverse of X'X, for the
// guard, the driver and the covariance route: the table, the reason, and
// the methods that do not need that inverse.
std::string solve_refusal(const std::string& table, const std::string& reason);
// The reason of a table with fewer measured individuals than variables.
std::string too_few_individuals(hsize_t variables, hsize_t individuals);

namespace lambda {

// The Gram matrix over the individuals of one stored table, with the
// counters and statistics of its chunked computation.
struct BlockGram {
  Eigen::MatrixXd G;
  int n = 0;
  int p = 0;
  int n_kept = 0;
  int n_dropped = 0;
  int chunk_cols = 0;
  int n_chunks = 0;
  int last_chunk = 0;
  double sym_err = 0.0;
  double sd_min_kept = 0.0;
  double sd_max_dropped = 0.0;
  std::vector<double> center;
  std::vector<double> scale;
};

// Refuses an sd_min that keeps no column by any comparison (NaN or NA) when
// columns are standardised: "scaled_block_gram: sd_min is NaN; ...".
void check_sd_min(bool standardize, double sd_min);

// Streams group/name of the open file in chunks of whole columns and returns
// sum of w w' over its used columns (raw, or standardised with the drop rule
// sd > sd_min), symmetrised.
BlockGram scaled_block_gram(Corvane::hdf5File* file, const std::string& group,
                            const std::string& name, int chunk, bool standardize, double sd_min,
                            bool keep_center_scale);

}  // namespace lambda
}  // namespace zelqa

#endif
