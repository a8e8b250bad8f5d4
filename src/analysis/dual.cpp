// Dual route: for each table, the Gram matrix G = X X' (out of core), its
// eigendecomposition in memory and the operator Mi = U diag(w) U'.
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/interrupt.hpp"
#include "common/memory.hpp"
#include "algebra/products.hpp"
#include "algebra/symmetric_eigen.hpp"
#include "common/threads.hpp"
#include "storage/hdf5_dataset.hpp"

#include "analysis/front_ends.h"
#include "analysis/pipeline.h"
#include "frame/front_end.h"
#include "io/file_contract.h"

namespace zelqa {

namespace {

// The per-table work of both entries; `gram_threads` goes to the block
// tcrossprod.
void dual_tables(const std::string& file, const std::string& group, const std::vector<std::string>& tables,
                 int inv_method, const std::vector<double>& lambda, Rcpp::Nullable<int> gram_threads,
                 HeldOperators* held) {
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const std::string& t = tables[i];
    Corvane::check_interrupt();
    // G as written when the product ran in memory (no read-back then).
    Eigen::MatrixXd U;
    {
      std::unique_ptr<Corvane::hdf5Dataset> left(new Corvane::hdf5Dataset(file, group + "/X", t, false));
      left->openDataset();
      std::unique_ptr<Corvane::hdf5Dataset> right(new Corvane::hdf5Dataset(file, group + "/X", t, false));
      right->openDataset();
      std::unique_ptr<Corvane::hdf5Dataset> G(new Corvane::hdf5Dataset(file, group + "/G", t, true));
      G->setCompressionLevel(left->getCompressionLevel());
      const int p = static_cast<int>(left->ncols());
      const int m = static_cast<int>(left->nrows());
      const int block = Corvane::getMaxBlockSize(p, m, p, m, 2, analysis::no_int());
      Corvane::tcrossprod(left.get(), right.get(), G.get(), true, static_cast<hsize_t>(block < 0 ? 0 : block),
                          false, gram_threads, &U);
    }
    // G is decomposed in place: its storage becomes U. (LAPACK's
    // decomposition is one call: an interrupt is seen before and after it.)
    if (U.size() == 0) U = read_full(file, group + "/G", t);
    Corvane::check_interrupt();
    Eigen::VectorXd l;
    if (!Corvane::symmetric_eigen_all(U, l, true)) {
      throw std::runtime_error("run_svd: the eigendecomposition of G/" + t + " did not succeed");
    }
    Corvane::check_interrupt();
    const Eigen::Index m = l.size();
    // Weight of each eigen-direction: 0 at or below the cutoff (a zero
    // eigenvalue, where the ridge's l / (l + lambda) is 0/0 for lambda 0),
    // above it l / (l + lambda) for the ridge and 1 otherwise. Both routes
    // then give the same operator.
    Eigen::VectorXd w(m);
    const double tol = analysis::eigen_cutoff(l);
    const double lam = inv_method == 2 ? lambda[i] : 0.0;
    for (Eigen::Index k = 0; k < m; ++k) {
      w[k] = !(l[k] > tol) ? 0.0 : inv_method == 2 ? l[k] / (l[k] + lam) : 1.0;
    }
    Eigen::MatrixXd Mi;
    analysis::weighted_projection(U, w, Mi);
    Corvane::check_interrupt();
    write_full(file, group + "/Mi", t, Mi, 0, analysis::no_names(), analysis::no_names(), true);
    if (held != nullptr) held->add(t, Mi);
    Mi.resize(0, 0);
    write_full(file, group + "/U", t, U, 0, analysis::no_names(), analysis::no_names(), true);
    write_full(file, group + "/lambda", t, l.transpose(), 0, analysis::no_names(), analysis::no_names(), true);
  }
}

}  // namespace

// The thread count is accepted and not used.
void run_svd(const std::string& file, const std::string& group, const std::vector<std::string>& tables,
             int inv_method, const std::vector<double>& lambda, Rcpp::Nullable<int>, HeldOperators* held) {
  if (inv_method == 2 && lambda.size() != tables.size()) {
    throw std::runtime_error("penalized needs lambda of length #tables");
  }
  dual_tables(file, group, tables, inv_method, lambda, analysis::no_int(), held);
}

}  // namespace zelqa

Rcpp::List zelqa_svd_rcpp(std::string file, std::string group, std::vector<std::string> tables,
                          int inv_method, Rcpp::Nullable<std::vector<double>> lambda,
                          std::string svd_method, Rcpp::Nullable<int> threads) {
  zelqa::frame::guarded("zelqa_svd_rcpp", zelqa::frame::kSubsystem, [&]() {
    // Every word names the one decomposition of the route: the eigenpairs of
    // the Gram matrix X X', which are the left singular vectors of X and the
    // squares of its singular values.
    if (svd_method != "auto" && svd_method != "eigen" && svd_method != "svd") {
      throw std::runtime_error("svd_method must be 'auto', 'eigen' or 'svd', not '" + svd_method + "'");
    }
    const std::vector<double> values = zelqa::analysis::ridge_values(inv_method, lambda, tables.size());
    zelqa::analysis::check_route_call(group, tables, inv_method, values, true);
    // The aligned tables the route reads, named with the file when missing.
    if (!tables.empty()) zelqa::analysis::require_tables(file, group + "/X", tables);
    // The front end's thread count reaches the block tcrossprod, which runs
    // without a parallel region here; the decomposition and the products
    // run on the budget's thread count.
    const ScopedCallThreads call_threads(region_threads(zelqa::analysis::no_int(), zelqa::analysis::no_bool()));
    zelqa::dual_tables(file, group, tables, inv_method, values, threads, nullptr);
  });
  return Rcpp::List::create(Rcpp::Named("filename") = file, Rcpp::Named("tmp_group") = group,
                            Rcpp::Named("datasets") = tables, Rcpp::Named("inv_method") = inv_method,
                            Rcpp::Named("svd_method") = svd_method);
}
