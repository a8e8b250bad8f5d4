// The whole analysis in one call: normalisation (optional), alignment, the
// route of each table, the covariance and dual routes, the eigen step, the
// correlations and (optional) the scores. The driver computes nothing itself;
// the steps hand their results to each other as datasets in the file.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline.h"
#include "results.h"

Rcpp::List zelqa_rcpp(std::string file, std::string group, std::vector<std::string> tables, int nfac,
                      int inv_method, Rcpp::Nullable<std::vector<double>> lambda, bool scores,
                      bool normalize, std::string route, std::string out_group, std::string final_group,
                      Rcpp::Nullable<int> threads) {
  return zelqa::analysis::guarded("zelqa_rcpp", [&]() {
    // Checks that touch no file.
    if (route != "auto" && route != "cov" && route != "dual") {
      throw std::runtime_error("route must be 'auto', 'cov' or 'dual'");
    }
    std::vector<double> lambdas;
    if (inv_method == 2) {
      if (lambda.isNull()) throw std::runtime_error("penalized (inv_method=2) requires lambda");
      lambdas = Rcpp::as<std::vector<double>>(lambda.get());
      if (lambdas.size() != tables.size()) {
        throw std::runtime_error("lambda length must equal the number of tables");
      }
    }

    // BLAS, LAPACK and Eigen beside the steps' regions run on the call's
    // thread count too.
    const ScopedCallThreads call_threads(region_threads(threads, zelqa::analysis::no_bool()));

    std::string input = group;
    if (normalize) {
      input = out_group + "/IN";
      zelqa::run_normalize(file, group, input, final_group + "/scaling", tables, true, true, threads);
    }
    Rcpp::CharacterVector universe = zelqa::run_getK(file, input, tables, out_group);
    const hsize_t m = static_cast<hsize_t>(universe.size());

    // Route of each table: dual when it has at least as many variables as
    // there are individuals (route "auto"), or always for "dual".
    std::vector<unsigned char> dual(tables.size(), 0);
    std::vector<std::string> cov_tables, dual_tables;
    std::vector<double> cov_lambdas, dual_lambdas;
    for (std::size_t i = 0; i < tables.size(); ++i) {
      hsize_t p = 0;
      {
        Corvane::hdf5Dataset X(file, out_group + "/X", tables[i], false);
        X.openDataset();
        p = X.getDims()[0];
      }
      dual[i] = route == "dual" || (route == "auto" && p >= m);
      (dual[i] ? dual_tables : cov_tables).push_back(tables[i]);
      if (inv_method == 2) (dual[i] ? dual_lambdas : cov_lambdas).push_back(lambdas[i]);
    }

    if (!cov_tables.empty()) zelqa::run_XKX(file, out_group, cov_tables, inv_method, cov_lambdas, threads);
    if (!dual_tables.empty()) zelqa::run_svd(file, out_group, dual_tables, inv_method, dual_lambdas, threads);
    Rcpp::NumericVector values = zelqa::run_eigen(file, out_group, tables, nfac, final_group);
    zelqa::run_cor_ave(file, out_group, tables, nfac, final_group);
    if (scores) {
      if (!cov_tables.empty()) zelqa::run_scores(file, out_group, cov_tables, nfac, final_group);
      if (!dual_tables.empty()) {
        zelqa::run_scores_svd(file, out_group, dual_tables, inv_method, dual_lambdas, nfac, final_group);
      }
    }

    Rcpp::LogicalVector route_dual(tables.size());
    for (std::size_t i = 0; i < tables.size(); ++i) route_dual[i] = dual[i] != 0;
    route_dual.names() = Rcpp::wrap(tables);
    return Rcpp::List::create(Rcpp::Named("filename") = file, Rcpp::Named("datasets") = tables,
                              Rcpp::Named("nfac") = nfac, Rcpp::Named("m") = static_cast<int>(m),
                              Rcpp::Named("eig_values") = values, Rcpp::Named("scores") = scores,
                              Rcpp::Named("route") = route, Rcpp::Named("route_dual") = route_dual,
                              Rcpp::Named("final_group") = final_group);
  });
}
