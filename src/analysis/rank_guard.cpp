// The rank guard: before a run with the ordinary inverse ("solve"), explains
// which covariance-route table has no ordinary inverse of X'X, and why.
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/hdf5_dataset.hpp"
#include "storage/hdf5_file.hpp"

#include "analysis/front_ends.h"
#include "analysis/pipeline.h"
#include "analysis/result_steps.h"
#include "frame/front_end.h"
#include "io/file_contract.h"

namespace zelqa {

namespace {

const char* const GUARD_CONTEXT = "zelqa_solve_rank_guard_rcpp";

// Centres every column by its mean and divides it by its sample standard
// deviation. A column with no variation is the zero column (its centred
// values), not 0 / 0, so that it lowers the rank instead of turning the
// cross-product into NaN.
void standardise(Eigen::Map<Eigen::MatrixXd>& X) {
  const double n = static_cast<double>(X.rows());
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    X.col(j).array() -= X.col(j).sum() / n;
    const double ss = X.col(j).squaredNorm();
    if (ss == 0) continue;
    X.col(j) /= std::sqrt(ss / (n - 1));
  }
}

}  // namespace

void check_solve_rank(Corvane::hdf5File* file, const std::string& group, const std::string& table,
                      bool scale) {
  hsize_t n = 0, p = 0;
  {
    std::unique_ptr<Corvane::hdf5Dataset> ds = open_on(file, group, table, GUARD_CONTEXT);
    n = ds->nrows();
    p = ds->ncols();
  }
  std::string reason;
  if (n < p) {
    reason = too_few_individuals(p, n);
  } else {
    Rcpp::NumericMatrix stored = read_matrix(file, group, table);
    Eigen::Map<Eigen::MatrixXd> X(stored.begin(), stored.nrow(), stored.ncol());
    if (scale) standardise(X);
    const Eigen::MatrixXd A = X.transpose() * X;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(A, Eigen::EigenvaluesOnly);
    if (solver.info() != Eigen::Success) {
      throw std::runtime_error("block '" + table + "': the eigenvalues of its cross-product could not be computed");
    }
    const Eigen::VectorXd& ev = solver.eigenvalues();
    const double threshold = analysis::eigen_cutoff(ev);
    hsize_t rank = 0;
    for (Eigen::Index i = 0; i < ev.size(); ++i) {
      if (ev(i) > threshold) ++rank;
    }
    if (rank == p) return;
    reason = "its " + std::to_string(p) + " variables have numerical rank " + std::to_string(rank) +
             " on its " + std::to_string(n) +
             " measured individuals (too few individuals, a constant or a repeated variable)";
  }
  throw std::runtime_error(solve_refusal(table, reason));
}

}  // namespace zelqa

SEXP zelqa_solve_rank_guard_rcpp(std::string file, std::string group, std::vector<std::string> tables,
                                 bool scale, std::string route) {
  H5::Exception::dontPrint();
  // Errors are reported under the analysis driver's name: the guard runs as
  // the first step of an analysis.
  zelqa::frame::guarded("zelqa_rcpp", zelqa::frame::kSubsystem, [&] {
    // The driver's route words; on the dual route no table is examined and
    // the file is not opened.
    if (route != "auto" && route != "cov" && route != "dual") {
      throw std::runtime_error("route must be 'auto', 'cov' or 'dual'");
    }
    if (route == "dual") return;
    std::unique_ptr<Corvane::hdf5File> h5(new Corvane::hdf5File(file, false));
    h5->openFile("r");  // it writes nothing
    zelqa::check_readable(h5.get(), group, "", zelqa::GUARD_CONTEXT);
    std::set<std::string> universe;
    for (const std::string& t : tables) {
      const Rcpp::CharacterVector names = zelqa::read_rownames(h5.get(), group, t);
      for (R_xlen_t i = 0; i < names.size(); ++i) universe.insert(Rcpp::as<std::string>(names[i]));
    }
    const hsize_t N = universe.size();
    for (const std::string& t : tables) {
      Corvane::check_interrupt();
      hsize_t p = 0;
      {
        std::unique_ptr<Corvane::hdf5Dataset> ds = zelqa::open_on(h5.get(), group, t, zelqa::GUARD_CONTEXT);
        p = ds->ncols();
      }
      if (route == "cov" || p < N) zelqa::check_solve_rank(h5.get(), group, t, scale);
    }
  });
  return R_NilValue;
}
