// The analysis pipeline's steps and their front ends: alignment, normalisation,
// covariance and dual routes, eigen step and the driver that runs them.
//
// Steps pass data to each other only as datasets in the file:
//   w/X/t, w/K/t               aligned table and presence vector (alignment)
//   w/IN/t, f/scaling/t        normalised table and its statistics
//   w/M/t, w/XKX/t, w/Xxkx/t   covariance route: X'X, its inverse, X XKX
//   w/G/t, w/U/t, w/lambda/t   dual route: X X', its eigenvectors and values
//   w/Mi/t                     the table's operator on the individuals
//   w/Msum, w/MKsum05          sum of the operators, weighted by presence
//   EIGEN/MKsum05/...          leading eigenpairs and diagnostics (file root)
//   f/Y                        the consensus
// (w the work group, f the results group, t a table name).
#ifndef ZELQA_ANALYSIS_PIPELINE_H
#define ZELQA_ANALYSIS_PIPELINE_H

#include <RcppEigen.h>
#include <H5Cpp.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/file_contract.h"
#include "storage/hdf5_dataset.hpp"

namespace zelqa {

// Alignment: writes w/X/t and w/K/t for every table and returns the universe
// of individuals (the row names of every aligned table).
Rcpp::CharacterVector run_getK(const std::string& file, const std::string& group,
                               const std::vector<std::string>& tables, const std::string& out_group);

// The 0-based rows of w/K/t whose presence entry is not exactly 0.0.
std::vector<int> present_positions(const std::string& file, const std::string& group,
                                   const std::string& table);

// The tables' operators Mi as the routes wrote them, handed to the eigen step
// in memory so that it reads none of them back. A route adds the operator of
// a table only when `keep` is set and the operator was computed in memory.
struct HeldOperators {
  bool keep = false;
  std::vector<std::string> tables;
  std::vector<Eigen::MatrixXd> values;

  void add(const std::string& table, Eigen::MatrixXd& mi) {
    if (!keep || mi.size() == 0) return;
    tables.push_back(table);
    values.emplace_back();
    values.back().swap(mi);
  }
  // The held operator of `table`, or null.
  const Eigen::MatrixXd* find(const std::string& table) const {
    for (std::size_t i = 0; i < tables.size(); ++i) {
      if (tables[i] == table) return &values[i];
    }
    return nullptr;
  }
};

// Covariance route: M/t, XKX/t, Xxkx/t and Mi/t of every listed table.
void run_XKX(const std::string& file, const std::string& group, const std::vector<std::string>& tables,
             int inv_method, const std::vector<double>& lambda, Rcpp::Nullable<int> threads,
             HeldOperators* held = nullptr);

// Dual route: G/t, Mi/t, U/t and lambda/t of every listed table.
void run_svd(const std::string& file, const std::string& group, const std::vector<std::string>& tables,
             int inv_method, const std::vector<double>& lambda, Rcpp::Nullable<int> threads,
             HeldOperators* held = nullptr);

// Eigen step: Msum, MKsum05, EIGEN/MKsum05 and out/Y; returns the nfac
// leading eigenvalues. The operators held in `operators` are taken from
// memory (they must be those stored in Mi), the others read from the file.
Rcpp::NumericVector run_eigen(const std::string& file, const std::string& group,
                              const std::vector<std::string>& datasets, int nfac, const std::string& out,
                              const HeldOperators* operators = nullptr);

namespace analysis {

// An R NULL optional: what the steps pass where an argument is "not given"
// (a default-built Nullable would make the block algebra fail).
inline Rcpp::Nullable<int> no_int() { return Rcpp::Nullable<int>(R_NilValue); }
inline Rcpp::Nullable<bool> no_bool() { return Rcpp::Nullable<bool>(R_NilValue); }
inline Rcpp::Nullable<Rcpp::CharacterVector> no_names() {
  return Rcpp::Nullable<Rcpp::CharacterVector>(R_NilValue);
}

// The cutoff below which an eigenvalue counts as zero: 1e-12 times the
// largest eigenvalue when that is positive, else 1e-12 (NaN skipped).
inline double eigen_cutoff(const Eigen::VectorXd& values) {
  double largest = 0;
  for (Eigen::Index i = 0; i < values.size(); ++i) {
    if (values(i) > largest) largest = values(i);
  }
  return largest > 0 ? 1e-12 * largest : 1e-12;
}

// What one analysis call reads and writes, checked as a whole by check_call
// before the call writes anything.
struct CallPlan {
  std::vector<std::string> tables;              // as listed: each at most once
  const char* no_tables_text = nullptr;         // set: an empty list is refused with this text
  const std::vector<double>* lambda = nullptr;  // set: one ridge value per table, finite and >= 0
  const char* lambda_length_text = nullptr;     // set: the refusal of a lambda of another length
  const char* components_name = nullptr;        // set: `components` must not be NA or below 0
  int components = 0;
  std::vector<std::string> reads;   // datasets and names groups read (group/name)
  std::vector<std::string> writes;  // datasets and names groups created or replaced

  // group/name and its names group.
  void read(const std::string& group, const std::string& name);
  void write(const std::string& group, const std::string& name);
  // group/kind/t for every kind and every t.
  void write_each(const std::string& group, std::initializer_list<const char*> kinds,
                  const std::vector<std::string>& names);
};

// The steps whose outputs plan_steps adds.
enum : unsigned { kNormalize = 1, kAlign = 2, kRoutes = 4, kEigen = 8, kCorAve = 16, kScores = 32 };

// Adds to `plan` the datasets the given steps write, with w the work group and
// f the results group: the per-table ones for plan.tables, the route and
// scores ones for the tables of each route (`cov`, `dual`).
void plan_steps(CallPlan& plan, const std::string& w, const std::string& f, unsigned steps,
                const std::vector<std::string>& cov, const std::vector<std::string>& dual);

// Refuses, in this order: an empty list where one is required, a table listed
// twice, a lambda of the wrong length or not finite and >= 0, a component
// count that is NA or negative, and any output that would land on an input
// (the same path, or a group holding the other), on another output, or be a
// dataset where another output needs a group.
void check_call(const CallPlan& plan);

// The ridge values a step front end was given: none unless inv_method is 2,
// and then lambda must be given ("penalized needs lambda"), one value per
// table, its length checked before any of it is read.
std::vector<double> ridge_values(int inv_method, const Rcpp::Nullable<std::vector<double>>& lambda,
                                 std::size_t tables);

// check_call for a route front end on the work group w: the aligned tables
// it reads, the outputs of the covariance route (dual false) or of the dual
// route, and the ridge values when inv_method is 2.
void check_route_call(const std::string& w, const std::vector<std::string>& tables, int inv_method,
                      const std::vector<double>& lambda, bool dual);

// A stored table the alignment reads: its row names and stored size.
struct Source {
  std::vector<std::string> ids;
  hsize_t rows = 0;
  hsize_t cols = 0;
};

// Refuses, naming it in `file`, a table name that cannot name a dataset, a
// missing group, a missing table and a table that is not a dataset (a
// group), before anything is opened as a dataset. `sources`: the group holds
// the tables to analyse (else a group an earlier step writes), which the
// refusal of a missing group tells.
void require_tables(const std::string& file, const std::string& group, const std::vector<std::string>& tables,
                    bool sources = false);

// Refuses the group of the tables to analyse when it is missing from `file`,
// as require_tables does (a call that names too few tables is told first
// that their group is missing).
void require_source_group(const std::string& file, const std::string& group);

// Reads the row names of every listed table and refuses a table that is not
// numeric, whose row-name count differs from its stored rows or whose row
// names repeat (one individual would silently overwrite another). Reads no
// values and writes nothing.
std::vector<Source> check_sources(const std::string& file, const std::string& group,
                                  const std::vector<std::string>& tables);

// Refuses a table the analysis cannot use, naming it: no individuals (rows)
// or no variables (columns); when it is to be normalised, a single
// individual (its standard deviations are undefined).
void check_shapes(const std::vector<Source>& sources, const std::vector<std::string>& tables, bool normalize);

// The number of distinct row names over all sources.
std::size_t universe_size(const std::vector<Source>& sources);

// The stored-table checks of the file contract, by their names in the steps.
using zelqa::check_finite;
using zelqa::check_numeric;
using zelqa::NonFinite;

// Reads and writes of row ranges of an open dataset object, in R's
// orientation (rows x cols, column-major).
// Rows r0 .. r0 + nr - 1, all columns, as an nr x cols matrix.
Eigen::MatrixXd read_rows(Corvane::hdf5Dataset& ds, hsize_t r0, hsize_t nr);
// Writes an nr x cols matrix into rows r0 .. of an open dataset.
void write_rows(Corvane::hdf5Dataset& ds, hsize_t r0, const Eigen::MatrixXd& block);

// out = U diag(w) U' (m x m, symmetric) as symmetric rank-k updates: the
// columns of positive weight scaled by sqrt(w) and those of negative weight by
// sqrt(-w) (subtracted); columns of weight 0 take no part, a NaN weight
// spreads as it would in the plain product. Half the arithmetic of the
// general product, less when weights are 0.
void weighted_projection(const Eigen::MatrixXd& U, const Eigen::VectorXd& w, Eigen::MatrixXd& out);

}  // namespace analysis
}  // namespace zelqa

#endif
