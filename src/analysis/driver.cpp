// The whole analysis in one call: normalisation (optional), alignment, the
// route of each table, the covariance and dual routes, the eigen step, the
// correlations and (optional) the scores. The driver computes nothing itself;
// the steps hand their results to each other as datasets in the file.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/interrupt.hpp"
#include "common/error.hpp"
#include "common/threads.hpp"
#include "storage/call_changes.hpp"
#include "storage/hdf5_driver.hpp"
#include "journal/file_writer_lock.hpp"

#include "analysis/front_ends.h"
#include "analysis/pipeline.h"
#include "analysis/result_steps.h"
#include "frame/frame.h"
#include "frame/front_end.h"
#include "io/table_scaling.h"

namespace {

// The column statistics of every listed table of `group` (read, nothing
// written), refusing a value that is not finite and a constant column, which
// cannot be scaled.
std::vector<zelqa::TableStatistics> checked_statistics(const std::string& file, const std::string& group,
                                                       const std::vector<std::string>& tables) {
  std::vector<zelqa::TableStatistics> out;
  out.reserve(tables.size());
  for (const std::string& t : tables) {
    Corvane::check_interrupt();
    out.push_back(zelqa::column_statistics(file, group, t));
    const hsize_t c = out.back().first_constant;
    if (c == zelqa::TableStatistics::none) continue;
    std::string column = "column " + std::to_string(c + 1);
    {
      std::unique_ptr<Corvane::hdf5Dataset> src = zelqa::open_dataset(file, group, t);
      const Rcpp::List dimnames = src->readDimnames();
      const Rcpp::CharacterVector colnames = dimnames["colnames"];
      if (static_cast<hsize_t>(colnames.size()) == src->ncols()) {
        column = "column '" + std::string(CHAR(STRING_ELT(colnames, static_cast<R_xlen_t>(c)))) + "'";
      }
    }
    throw std::runtime_error(column + " of table '" + t + "' is constant: it cannot be scaled (normalize)");
  }
  return out;
}

}  // namespace

Rcpp::List zelqa_rcpp(std::string file, std::string group, std::vector<std::string> tables, int nfac,
                      int inv_method, Rcpp::Nullable<std::vector<double>> lambda, bool scores,
                      bool normalize, std::string route, std::string out_group, std::string final_group,
                      Rcpp::Nullable<int> threads) {
  return zelqa::frame::guarded("zelqa_rcpp", zelqa::frame::kSubsystem, [&]() {
    // One writer for the whole run (its steps open the file many times): it
    // waits for another process's writing call, in turn.
    Corvane::FileWriterLock writer;
    if (!Corvane::lock_for_call(file)) writer.acquire(file);
    // Checks that touch no file.
    if (route != "auto" && route != "cov" && route != "dual") {
      throw std::runtime_error("route must be 'auto', 'cov' or 'dual'");
    }
    std::vector<double> lambdas;
    if (inv_method == 2) {
      if (lambda.isNull()) throw std::runtime_error("penalized (inv_method=2) requires lambda");
      lambdas = zelqa::frame::optional_doubles(lambda, "lambda", tables.size(), "table");
    }

    if (inv_method != 1 && inv_method != 2 && inv_method != 3) {
      throw std::runtime_error("inv_method must be 1, 2 or 3");
    }
    if (tables.size() < 2) {
      // A missing group is the cause to name, not the count of its tables.
      zelqa::analysis::require_source_group(file, group);
      throw std::runtime_error("need at least two tables");
    }

    // Everything else that can be checked, before the first write: the
    // tables' names, type and sizes (normalisation keeps them), the
    // component count against the number of individuals, lambda and the
    // datasets the run would write.
    const std::vector<zelqa::analysis::Source> sources = zelqa::analysis::check_sources(file, group, tables);
    const hsize_t m = static_cast<hsize_t>(zelqa::analysis::universe_size(sources));
    if (nfac == NA_INTEGER || nfac < 1 || static_cast<hsize_t>(nfac) > m) {
      throw std::runtime_error("run_eigen: nfac (" +
                               zelqa::frame::shown_int(nfac, "nfac") +
                               ") must be in 1.." + std::to_string(m) + " (number of individuals)");
    }
    zelqa::analysis::check_shapes(sources, tables, normalize);
    // Route of each table: dual when it has at least as many variables as
    // there are individuals (route "auto"), or always for "dual".
    std::vector<unsigned char> dual(tables.size(), 0);
    std::vector<std::string> cov_tables, dual_tables;
    std::vector<double> cov_lambdas, dual_lambdas;
    for (std::size_t i = 0; i < tables.size(); ++i) {
      dual[i] = route == "dual" || (route == "auto" && sources[i].cols >= m);
      (dual[i] ? dual_tables : cov_tables).push_back(tables[i]);
      if (inv_method == 2) (dual[i] ? dual_lambdas : cov_lambdas).push_back(lambdas[i]);
      // The ordinary inverse of X'X needs at least as many individuals as
      // variables: known from the stored sizes, so refused before writing.
      if (inv_method == 1 && !dual[i] && sources[i].rows < sources[i].cols) {
        throw std::runtime_error(
            zelqa::solve_refusal(tables[i], zelqa::too_few_individuals(sources[i].cols, sources[i].rows)));
      }
    }
    {
      zelqa::analysis::CallPlan plan;
      plan.tables = tables;
      if (inv_method == 2) plan.lambda = &lambdas;
      for (const std::string& t : tables) plan.read(group, t);
      unsigned steps = zelqa::analysis::kAlign | zelqa::analysis::kRoutes | zelqa::analysis::kEigen |
                       zelqa::analysis::kCorAve;
      if (normalize) steps |= zelqa::analysis::kNormalize;
      if (scores) steps |= zelqa::analysis::kScores;
      zelqa::analysis::plan_steps(plan, out_group, final_group, steps, cov_tables, dual_tables);
      zelqa::analysis::check_call(plan);
    }

    // BLAS, LAPACK and Eigen beside the steps' regions run on the call's
    // thread count too.
    const ScopedCallThreads call_threads(region_threads(threads, zelqa::analysis::no_bool()));

    // The statistics of the normalisation are read, and the tables' values
    // checked, before the first write.
    std::vector<zelqa::TableStatistics> statistics;
    if (normalize) statistics = checked_statistics(file, group, tables);

    // A write refused by the operating system surfaces in a later step as a
    // dataset that is not in the file: the error names the step.
    auto step = [](const char* name, const std::function<void()>& run) {
      try {
        run();
      } catch (Corvane::StorageError& e) {
        if (!Corvane::write_failed()) throw;
        Corvane::raise_storage_error(std::string("the ") + name + " step: " + e.message());
      }
    };

    // From the first write on, the run's work and results are kept only
    // whole: a run that fails midway is rolled back (call_changes.hpp), never
    // leaving a part of its tree of work and results.
    const Corvane::UnfinishedWork whole_run;

    std::string input = group;
    if (normalize) {
      input = out_group + "/IN";
      step("normalisation", [&] {
        zelqa::run_normalize(file, group, input, final_group + "/scaling", tables, true, true, threads,
                             &statistics);
      });
    }
    // The universe has the m individuals counted above.
    step("alignment", [&] { zelqa::run_getK(file, input, tables, out_group); });

    // The routes hand their operators to the eigen step in memory when the
    // memory rule lets all of them be held beside the step's own m x m work.
    zelqa::HeldOperators held;
    held.keep = Corvane::fits_in_memory(m, m * (static_cast<hsize_t>(tables.size()) + 2));
    if (!cov_tables.empty()) {
      step("covariance",
           [&] { zelqa::run_XKX(file, out_group, cov_tables, inv_method, cov_lambdas, threads, &held); });
    }
    if (!dual_tables.empty()) {
      step("dual",
           [&] { zelqa::run_svd(file, out_group, dual_tables, inv_method, dual_lambdas, threads, &held); });
    }
    Rcpp::NumericVector values;
    step("eigen", [&] { values = zelqa::run_eigen(file, out_group, tables, nfac, final_group, &held); });
    held = zelqa::HeldOperators();
    step("correlation", [&] { zelqa::run_cor_ave(file, out_group, tables, nfac, final_group); });
    if (scores) {
      step("scores", [&] {
        if (!cov_tables.empty()) zelqa::run_scores(file, out_group, cov_tables, nfac, final_group);
        if (!dual_tables.empty()) {
          zelqa::run_scores_svd(file, out_group, dual_tables, inv_method, dual_lambdas, nfac, final_group);
        }
      });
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
