// Participant-by-participant Gram matrices of the reliability diagnostics: the
// streamed present-only Gram of a features x participants table, the double
// centring of a Gram over its present participants, and the stored Gram of a
// participants x features block.
#ifndef ZELQA_RELIABILITY_GRAMS_H
#define ZELQA_RELIABILITY_GRAMS_H

#include <RcppEigen.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelqa {
namespace reliability {

// One chunk of features of the present-only Gram.
struct LedgerRow {
  int f_start;             // 0-based index of the chunk's first feature
  int f_end;               // 0-based index of its last feature (inclusive)
  int n_features;          // features in the chunk
  double max_abs_row_sum;  // largest |sum_j z_fj| (0 after exact centring)
  double max_abs_ss_dev;   // largest |sum_j z_fj^2 - (n_pr - 1)| (0 after exact scaling)
  double trace_contrib;    // sum of all z^2 of the chunk (n_features * (n_pr - 1) exactly)
};

struct GramResult {
  Eigen::MatrixXd G;  // n_pr x n_pr, rows and columns in the order of ids
  std::vector<std::string> ids;
  int p_eff;   // features of the stored table
  int n_pr;    // listed participants
  int N_all;   // stored participants
  int chunk;   // features per chunk asked for
  int n_chunks;
  int last_chunk;  // features in the last chunk
  double e_trace;
  double e_center;
  double sym_err;
  double neg_mass;
  double min_eig_ratio;
  int num_rank;
  int eigen_threads;
  std::vector<LedgerRow> ledger;
};

// The Gram of the listed participants of the stored p x N_all table
// group/dataset (features as rows, named participants as columns), each
// feature centred and scaled over exactly those participants, streamed
// `chunk` features at a time. Any bad value aborts the whole run.
GramResult present_only_gram(const std::string& file, const std::string& group, const std::string& dataset,
                             const std::vector<std::string>& ids, int chunk, double var_eps);

// The n x n Gram G double-centred over the participants whose mask byte is 1;
// rows and columns of the others are exactly 0. Every message begins with ctx.
Eigen::MatrixXd gramc_core(const Eigen::MatrixXd& G, const std::vector<std::uint8_t>& present, const char* ctx);

// Writes X X' of the stored block group/dataset (optionally of its
// standardised copy, written into out + "_Z") as out/dataset, replacing an
// existing one; returns the row names of the block that was multiplied.
Rcpp::CharacterVector gram_block(const std::string& file, const std::string& group, const std::string& dataset,
                                 const std::string& out, int block, Rcpp::Nullable<int> threads, bool standardize);

}  // namespace reliability
}  // namespace zelqa

#endif
