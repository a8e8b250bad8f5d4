// Weights and scores of the tables on the covariance route (from the inverse
// XKX) and on the dual route (from the eigen results of the Gram matrix).
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/pipeline.h"
#include "analysis/result_helpers.h"
#include "analysis/results.h"
#include "frame/file_contract.h"
#include "frame/front_ends.h"

namespace zelqa {

namespace {

typedef std::unique_ptr<Corvane::hdf5Dataset> Dataset;

Dataset open_input(const std::string& file, const std::string& group, const std::string& name) {
  Dataset ds(new Corvane::hdf5Dataset(file, group, name, false));
  ds->openDataset();
  return ds;
}

// The object of an output dataset that replaces group/name, with the deflate
// level of its first operand.
Dataset output_like(const std::string& file, const std::string& group, const std::string& name,
                    const Corvane::hdf5Dataset& first) {
  Dataset ds(new Corvane::hdf5Dataset(file, group, name, true));
  ds->setCompressionLevel(first.getCompressionLevel());
  return ds;
}

// c_group/c = a_group/a b_group/b with the block product (its own block sizes
// and thread rule).
void product(const std::string& file, const std::string& a_group, const std::string& b_group,
             const std::string& c_group, const std::string& t) {
  Dataset A = open_input(file, a_group, t);
  Dataset B = open_input(file, b_group, t);
  Dataset C = output_like(file, c_group, t, *A);
  Corvane::multiplication(A.get(), B.get(), C.get(), false, false, Rcpp::Nullable<bool>(R_NilValue),
                          Rcpp::Nullable<int>(R_NilValue), Rcpp::Nullable<int>(R_NilValue));
}

// c_group/c_name = t(w/X/t) b_group/b_name with the block cross-product, on
// one thread.
void cross_with_x(const std::string& file, const std::string& w, const std::string& t,
                  const std::string& b_group, const std::string& b_name, const std::string& c_group) {
  Dataset X = open_input(file, w + "/X", t);
  Dataset B = open_input(file, b_group, b_name);
  Dataset C = output_like(file, c_group, t, *X);
  const int block = Corvane::getMaxBlockSize(static_cast<int>(X->ncols()), static_cast<int>(X->nrows()),
                                             static_cast<int>(B->ncols()), static_cast<int>(B->nrows()), 2,
                                             Rcpp::Nullable<int>(R_NilValue));
  Corvane::crossprod(X.get(), B.get(), C.get(), false, static_cast<hsize_t>(block), false,
                     Rcpp::Nullable<int>(R_NilValue));
}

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

// From f/A/t on, the work shared by both routes: KXA, weights, scores, the
// names of A and the absent rows.
void finish_scores(const std::string& file, const std::string& w, const std::string& f,
                   const std::string& t, int ncomp, const Rcpp::CharacterVector& identifiers,
                   const Rcpp::CharacterVector& variables, const Rcpp::CharacterVector& comps) {
  product(file, w + "/X", f + "/A", w + "/KXA", t);
  const Eigen::MatrixXd A = read_full(file, f + "/A", t);
  const Eigen::MatrixXd KXA = read_full(file, w + "/KXA", t);
  const std::vector<int> present = present_positions(file, w, t);
  const Eigen::MatrixXd W = scale_by_present_sd(A, KXA, present, ncomp, t);
  write_full(file, f + "/weights", t, W, 0, Rcpp::wrap(variables), Rcpp::wrap(comps), true);
  product(file, w + "/X", f + "/weights", f + "/scores", t);
  {
    Dataset stored = open_input(file, f + "/A", t);
    Corvane::hdf5Dims names(stored.get(), true);
    names.writeDimnames(variables, comps);
  }
  mark_absent_scores(file, f, t, present, identifiers, comps);
}

}  // namespace

Eigen::MatrixXd scale_by_present_sd(const Eigen::MatrixXd& A, const Eigen::MatrixXd& KXA,
                                    const std::vector<int>& present, int ncomp,
                                    const std::string& table) {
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
  Eigen::MatrixXd W = A;
  for (int c = 0; c < ncomp; ++c) {
    double sum = 0;
    for (int i : present) sum += KXA(i, c);
    const double mean = sum / static_cast<double>(n);
    double ss = 0;
    for (int i : present) ss += (KXA(i, c) - mean) * (KXA(i, c) - mean);
    W.col(c) /= std::sqrt(ss / static_cast<double>(n - 1));
  }
  return W;
}

void mark_absent_scores(const std::string& file, const std::string& out, const std::string& table,
                        const std::vector<int>& present, Rcpp::CharacterVector rownames,
                        Rcpp::CharacterVector colnames) {
  Eigen::MatrixXd S = read_full(file, out + "/scores", table);
  if (static_cast<Eigen::Index>(static_cast<int>(present.size())) < S.rows()) {
    check_positions(present, S.rows(), table);
    std::vector<unsigned char> mask(static_cast<std::size_t>(S.rows()), 0);
    for (int i : present) mask[static_cast<std::size_t>(i)] = 1;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (Eigen::Index i = 0; i < S.rows(); ++i) {
      if (!mask[static_cast<std::size_t>(i)]) S.row(i).setConstant(nan);
    }
  }
  write_full(file, out + "/scores", table, S, 0, Rcpp::wrap(rownames), Rcpp::wrap(colnames), true);
}

void run_scores(const std::string& file, const std::string& group,
                const std::vector<std::string>& tables, int ncomp, const std::string& out) {
  const Rcpp::CharacterVector comps = component_names(ncomp);
  if (tables.empty()) return;
  check_ncomp(ncomp, open_input(file, out, "Y")->ncols(), "run_scores");
  for (const std::string& t : tables) {
    Rcpp::checkUserInterrupt();
    const Rcpp::CharacterVector identifiers = read_rownames(file, group + "/X", t);
    const Rcpp::CharacterVector variables = stored_colnames(file, group + "/X", t);
    cross_with_x(file, group, t, out, "Y", group + "/XtY");
    product(file, group + "/XKX", group + "/XtY", out + "/A", t);
    finish_scores(file, group, out, t, ncomp, identifiers, variables, comps);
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
  if (!tables.empty()) check_ncomp(ncomp, static_cast<hsize_t>(Y.cols()), "run_scores_svd");
  for (std::size_t ti = 0; ti < tables.size(); ++ti) {
    const std::string& t = tables[ti];
    Rcpp::checkUserInterrupt();
    const Rcpp::CharacterVector identifiers = read_rownames(file, group + "/X", t);
    const Rcpp::CharacterVector variables = stored_colnames(file, group + "/X", t);
    const Eigen::MatrixXd U = read_full(file, group + "/U", t);
    const Eigen::MatrixXd l = read_full(file, group + "/lambda", t);
    if (U.rows() != Y.rows() || U.cols() != l.size()) {
      throw std::runtime_error("run_scores_svd: block '" + t + "': its eigenvectors (" +
                               std::to_string(U.rows()) + " x " + std::to_string(U.cols()) + ") and " +
                               std::to_string(l.size()) + " eigenvalues do not match the " +
                               std::to_string(Y.rows()) + " rows of Y");
    }
    // The factors of the eigen-directions: the ridge's 1 / (l + lambda), or
    // 1 / l above the tolerance of the dual route's operator (NaN skipped).
    Eigen::VectorXd d(l.size());
    if (inv_method == 2) {
      for (Eigen::Index j = 0; j < l.size(); ++j) d(j) = 1.0 / (l(j) + lambda[ti]);
    } else {
      const double tol = analysis::eigen_cutoff(l);
      for (Eigen::Index j = 0; j < l.size(); ++j) d(j) = l(j) > tol ? 1.0 / l(j) : 0.0;
    }
    // U'Y first: m x k work, never an m x m product.
    const Eigen::MatrixXd UtY = d.asDiagonal() * (U.transpose() * Y);
    const Eigen::MatrixXd inner = U * UtY;
    const Rcpp::Nullable<Rcpp::CharacterVector> none(R_NilValue);
    write_full(file, group + "/inner", t, inner, 0, none, none, true);
    cross_with_x(file, group, t, group + "/inner", t, out + "/A");
    finish_scores(file, group, out, t, ncomp, identifiers, variables, comps);
  }
}

}  // namespace zelqa

Rcpp::List zelqa_scores_rcpp(std::string file, std::string group, std::vector<std::string> tables,
                             int ncomp, std::string out) {
  H5::Exception::dontPrint();
  zelqa::analysis::guarded("zelqa_scores_rcpp", [&] {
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
    zelqa::run_scores(file, group, tables, ncomp, out);
  });
  return Rcpp::List::create(Rcpp::Named("filename") = file);
}

Rcpp::List zelqa_scores_svd_rcpp(std::string file, std::string group, std::vector<std::string> tables,
                                 int inv_method, int ncomp, Rcpp::Nullable<std::vector<double>> lambda,
                                 std::string out) {
  H5::Exception::dontPrint();
  zelqa::analysis::guarded("zelqa_scores_svd_rcpp", [&] {
    const std::vector<double> values = zelqa::analysis::ridge_values(inv_method, lambda);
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
    zelqa::run_scores_svd(file, group, tables, inv_method, values, ncomp, out);
  });
  return Rcpp::List::create(Rcpp::Named("filename") = file);
}
