// Weights and scores of the tables on the covariance route (from the inverse
// XKX) and on the dual route (from the eigen results of the Gram matrix).
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/interrupt.hpp"
#include "algebra/blas.hpp"
#include "storage/hdf5_dataset.hpp"

#include "analysis/front_ends.h"
#include "analysis/pipeline.h"
#include "analysis/result_helpers.h"
#include "analysis/result_steps.h"
#include "frame/front_end.h"
#include "io/file_contract.h"

namespace zelqa {

namespace {

typedef std::unique_ptr<Corvane::hdf5Dataset> Dataset;

// Refuses positions outside the rows of a matrix built from the table.
void check_positions(const std::vector<int>& present, Eigen::Index rows, const std::string& table) {
  for (int i : present) {
    if (i < 0 || i >= rows) {
      throw std::runtime_error("scores: block '" + table + "': its presence vector has more rows than its " +
                               std::to_string(rows) + " aligned rows");
    }
  }
}

// Refuses a component count above the columns of the consensus.
void check_ncomp(int ncomp, hsize_t k, const char* context) {
  if (ncomp > 0 && static_cast<hsize_t>(ncomp) > k) {
    throw std::runtime_error(std::string(context) + ": ncomp (" + std::to_string(ncomp) +
                             ") exceeds the " + std::to_string(k) + " columns of Y");
  }
}

// The sample standard deviations (divisor n - 1) of the first ncomp columns
// of KXA over the present rows, after the checks of the scaling.
Eigen::VectorXd present_sd(const Eigen::MatrixXd& A, const Eigen::MatrixXd& KXA, const std::vector<int>& present,
                           int ncomp, const std::string& table) {
  const std::size_t n = present.size();
  if (n < 2) {
    throw std::runtime_error("scores: block '" + table +
                             "' has fewer than two present individuals; its scores cannot be scaled");
  }
  check_positions(present, KXA.rows(), table);
  if (ncomp > std::min(A.cols(), KXA.cols())) {
    throw std::runtime_error("scores: block '" + table + "': ncomp (" + std::to_string(ncomp) +
                             ") exceeds the columns of its weights");
  }
  Eigen::VectorXd sd(ncomp > 0 ? ncomp : 0);
  for (int c = 0; c < ncomp; ++c) {
    double sum = 0;
    for (int i : present) sum += KXA(i, c);
    const double mean = sum / static_cast<double>(n);
    double ss = 0;
    for (int i : present) ss += (KXA(i, c) - mean) * (KXA(i, c) - mean);
    sd(c) = std::sqrt(ss / static_cast<double>(n - 1));
  }
  return sd;
}

// Sets the rows of S of absent individuals to a quiet NaN.
void mark_absent_rows(Eigen::MatrixXd& S, const std::vector<int>& present, const std::string& table) {
  if (static_cast<Eigen::Index>(present.size()) >= S.rows()) return;
  check_positions(present, S.rows(), table);
  std::vector<unsigned char> mask(static_cast<std::size_t>(S.rows()), 0);
  for (int i : present) mask[static_cast<std::size_t>(i)] = 1;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (Eigen::Index i = 0; i < S.rows(); ++i) {
    if (!mask[static_cast<std::size_t>(i)]) S.row(i).setConstant(nan);
  }
}

// From A and KXA = X A on, the work shared by both routes: the weights and
// the scores. X W is KXA with its first ncomp columns divided by the same
// deviations as the weights, so the scores need no further pass over X.
void finish_scores(const std::string& file, const std::string& w, const std::string& f,
                   const std::string& t, int ncomp, const Eigen::MatrixXd& A, const Eigen::MatrixXd& KXA,
                   const Rcpp::CharacterVector& identifiers, const Rcpp::CharacterVector& variables,
                   const Rcpp::CharacterVector& comps) {
  const std::vector<int> present = present_positions(file, w, t);
  const Eigen::VectorXd sd = present_sd(A, KXA, present, ncomp, t);
  Eigen::MatrixXd W = A;
  Eigen::MatrixXd S = KXA;
  for (int c = 0; c < ncomp; ++c) {
    W.col(c) /= sd(c);
    S.col(c) /= sd(c);
  }
  write_full(file, f + "/weights", t, W, 0, Rcpp::wrap(variables), Rcpp::wrap(comps), true);
  mark_absent_rows(S, present, t);
  write_full(file, f + "/scores", t, S, 0, Rcpp::wrap(identifiers), Rcpp::wrap(comps), true);
}

// KXA = X A, A's rows taken block by block along X's columns.
Eigen::MatrixXd times_blocks(StoredBlocks& X, const Eigen::MatrixXd& A) {
  Eigen::MatrixXd KXA = Eigen::MatrixXd::Zero(X.rows(), A.cols());
  X.each([&](Eigen::Index c, const Eigen::MatrixXd& B) {
    Corvane::blas::gemm(false, false, B, A.middleRows(c, B.cols()), KXA, 1.0);
  });
  return KXA;
}

}  // namespace

Eigen::MatrixXd scale_by_present_sd(const Eigen::MatrixXd& A, const Eigen::MatrixXd& KXA,
                                    const std::vector<int>& present, int ncomp,
                                    const std::string& table) {
  const Eigen::VectorXd sd = present_sd(A, KXA, present, ncomp, table);
  Eigen::MatrixXd W = A;
  for (int c = 0; c < ncomp; ++c) W.col(c) /= sd(c);
  return W;
}

void mark_absent_scores(const std::string& file, const std::string& out, const std::string& table,
                        const std::vector<int>& present, Rcpp::CharacterVector rownames,
                        Rcpp::CharacterVector colnames) {
  Eigen::MatrixXd S = read_full(file, out + "/scores", table);
  mark_absent_rows(S, present, table);
  write_full(file, out + "/scores", table, S, 0, Rcpp::wrap(rownames), Rcpp::wrap(colnames), true);
}

void run_scores(const std::string& file, const std::string& group,
                const std::vector<std::string>& tables, int ncomp, const std::string& out) {
  const Rcpp::CharacterVector comps = component_names(ncomp);
  if (tables.empty()) return;
  check_ncomp(ncomp, open_dataset(file, out, "Y")->ncols(), "run_scores");
  const Eigen::MatrixXd Y = read_full(file, out, "Y");
  const Rcpp::Nullable<Rcpp::CharacterVector> none(R_NilValue);
  for (const std::string& t : tables) {
    Corvane::check_interrupt();
    const Rcpp::CharacterVector identifiers = read_rownames(file, group + "/X", t);
    const Rcpp::CharacterVector variables = stored_colnames(file, group + "/X", t);
    // X is held when it fits the memory rule, else read in column blocks
    // twice: once for X'Y and once for X A.
    StoredBlocks X(file, group + "/X", t, StoredBlocks::by_columns);
    check_rows(file, group + "/X", t, static_cast<hsize_t>(Y.rows()), "run_scores");
    const int level = X.dataset().getCompressionLevel();
    Eigen::MatrixXd XtY(X.cols(), Y.cols());
    X.each([&](Eigen::Index c, const Eigen::MatrixXd& B) {
      Corvane::blas::gemm(true, false, B, Y, XtY.middleRows(c, B.cols()), 0.0);
    });
    write_full(file, group + "/XtY", t, XtY, level, none, none, true);

    StoredBlocks XKX(file, group + "/XKX", t, StoredBlocks::by_rows);
    if (XKX.rows() != X.cols() || XKX.cols() != X.cols()) {
      throw std::runtime_error("run_scores: block '" + t + "': its inverse is " + std::to_string(XKX.rows()) +
                               " x " + std::to_string(XKX.cols()) + " for " + std::to_string(X.cols()) +
                               " variables");
    }
    Eigen::MatrixXd A(X.cols(), Y.cols());
    XKX.each([&](Eigen::Index r, const Eigen::MatrixXd& B) {
      Corvane::blas::gemm(false, false, B, XtY, A.middleRows(r, B.rows()), 0.0);
    });
    write_full(file, out + "/A", t, A, XKX.dataset().getCompressionLevel(), Rcpp::wrap(variables),
               Rcpp::wrap(comps), true);

    const Eigen::MatrixXd KXA = times_blocks(X, A);
    write_full(file, group + "/KXA", t, KXA, level, none, none, true);
    finish_scores(file, group, out, t, ncomp, A, KXA, identifiers, variables, comps);
  }
}

void run_scores_svd(const std::string& file, const std::string& group,
                    const std::vector<std::string>& tables, int inv_method,
                    const std::vector<double>& lambda, int ncomp, const std::string& out) {
  if (inv_method == 2 && lambda.size() != tables.size()) {
    throw std::runtime_error("penalized needs lambda of length #tables");
  }
  const Eigen::MatrixXd Y = read_full(file, out, "Y");
  const Rcpp::CharacterVector comps = component_names(ncomp);
  const Rcpp::Nullable<Rcpp::CharacterVector> none(R_NilValue);
  if (!tables.empty()) check_ncomp(ncomp, static_cast<hsize_t>(Y.cols()), "run_scores_svd");
  for (std::size_t ti = 0; ti < tables.size(); ++ti) {
    const std::string& t = tables[ti];
    Corvane::check_interrupt();
    const Rcpp::CharacterVector identifiers = read_rownames(file, group + "/X", t);
    const Rcpp::CharacterVector variables = stored_colnames(file, group + "/X", t);
    StoredBlocks U(file, group + "/U", t, StoredBlocks::by_rows);
    const Eigen::MatrixXd l = read_full(file, group + "/lambda", t);
    if (U.rows() != Y.rows() || U.cols() != l.size()) {
      throw std::runtime_error("run_scores_svd: block '" + t + "': its eigenvectors (" +
                               std::to_string(U.rows()) + " x " + std::to_string(U.cols()) + ") and " +
                               std::to_string(l.size()) + " eigenvalues do not match the " +
                               std::to_string(Y.rows()) + " rows of Y");
    }
    // The factors of the eigen-directions above the cutoff of the dual
    // route's operator: the ridge's 1 / (l + lambda), else 1 / l. At or below
    // it (and for NaN) the factor is 0, as the operator's weight is there: with
    // lambda 0 the ridge's 1 / (l + lambda) would divide by a zero eigenvalue.
    const double tol = analysis::eigen_cutoff(l);
    const double lam = inv_method == 2 ? lambda[ti] : 0.0;
    Eigen::VectorXd d(l.size());
    for (Eigen::Index j = 0; j < l.size(); ++j) d(j) = l(j) > tol ? 1.0 / (l(j) + lam) : 0.0;
    // U'Y first: m x k work, never an m x m product. U is held when it fits
    // the memory rule, else read in row blocks twice.
    Eigen::MatrixXd UtY = Eigen::MatrixXd::Zero(U.cols(), Y.cols());
    U.each([&](Eigen::Index r, const Eigen::MatrixXd& B) {
      Corvane::blas::gemm(true, false, B, Y.middleRows(r, B.rows()), UtY, 1.0);
    });
    UtY = d.asDiagonal() * UtY;
    Eigen::MatrixXd inner(U.rows(), Y.cols());
    U.each([&](Eigen::Index r, const Eigen::MatrixXd& B) {
      Corvane::blas::gemm(false, false, B, UtY, inner.middleRows(r, B.rows()), 0.0);
    });
    write_full(file, group + "/inner", t, inner, 0, none, none, true);

    // One pass over X gives both A = X' inner and KXA = X A.
    StoredBlocks X(file, group + "/X", t, StoredBlocks::by_columns);
    check_rows(file, group + "/X", t, static_cast<hsize_t>(Y.rows()), "run_scores_svd");
    Eigen::MatrixXd A(X.cols(), Y.cols());
    Eigen::MatrixXd KXA = Eigen::MatrixXd::Zero(X.rows(), Y.cols());
    X.each([&](Eigen::Index c, const Eigen::MatrixXd& B) {
      auto rows = A.middleRows(c, B.cols());
      Corvane::blas::gemm(true, false, B, inner, rows, 0.0);
      Corvane::blas::gemm(false, false, B, rows, KXA, 1.0);
    });
    const int level = X.dataset().getCompressionLevel();
    write_full(file, out + "/A", t, A, level, Rcpp::wrap(variables), Rcpp::wrap(comps), true);
    write_full(file, group + "/KXA", t, KXA, level, none, none, true);
    finish_scores(file, group, out, t, ncomp, A, KXA, identifiers, variables, comps);
  }
}

}  // namespace zelqa

Rcpp::List zelqa_scores_rcpp(std::string file, std::string group, std::vector<std::string> tables,
                             int ncomp, std::string out) {
  zelqa::frame::guarded("zelqa_scores_rcpp", zelqa::frame::kSubsystem, [&] {
    zelqa::analysis::CallPlan plan;
    plan.tables = tables;
    plan.components_name = "ncomp";
    plan.components = ncomp;
    plan.read(out, "Y");
    for (const std::string& t : tables) {
      plan.read(group + "/X", t);
      plan.read(group + "/XKX", t);
    }
    zelqa::analysis::plan_steps(plan, group, out, zelqa::analysis::kScores, tables, {});
    zelqa::analysis::check_call(plan);
    // Everything it reads, named with the file when missing (no table: it
    // reads nothing).
    if (!tables.empty()) {
      zelqa::analysis::require_tables(file, out, {"Y"});
      for (const char* kind : {"/X", "/XKX", "/K"}) zelqa::analysis::require_tables(file, group + kind, tables);
    }
    zelqa::run_scores(file, group, tables, ncomp, out);
  });
  return Rcpp::List::create(Rcpp::Named("filename") = file);
}

Rcpp::List zelqa_scores_svd_rcpp(std::string file, std::string group, std::vector<std::string> tables,
                                 int inv_method, int ncomp, Rcpp::Nullable<std::vector<double>> lambda,
                                 std::string out) {
  zelqa::frame::guarded("zelqa_scores_svd_rcpp", zelqa::frame::kSubsystem, [&] {
    const std::vector<double> values = zelqa::analysis::ridge_values(inv_method, lambda, tables.size());
    zelqa::analysis::CallPlan plan;
    plan.tables = tables;
    if (inv_method == 2) {
      plan.lambda = &values;
      plan.lambda_length_text = "penalized needs lambda of length #tables";
    }
    plan.components_name = "ncomp";
    plan.components = ncomp;
    plan.read(out, "Y");
    for (const std::string& t : tables) {
      for (const char* kind : {"/X", "/U", "/lambda"}) plan.read(group + kind, t);
    }
    zelqa::analysis::plan_steps(plan, group, out, zelqa::analysis::kScores, {}, tables);
    zelqa::analysis::check_call(plan);
    // Everything it reads, named with the file when missing (no table: Y only).
    zelqa::analysis::require_tables(file, out, {"Y"});
    if (!tables.empty()) {
      for (const char* kind : {"/X", "/U", "/lambda", "/K"}) {
        zelqa::analysis::require_tables(file, group + kind, tables);
      }
    }
    zelqa::run_scores_svd(file, group, tables, inv_method, values, ncomp, out);
  });
  return Rcpp::List::create(Rcpp::Named("filename") = file);
}
