// Correlations of every variable with the consensus components, their
// p-values and the average variance explained.
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algebra/products_blocks.hpp"
#include "common/test_seam.hpp"
#include "storage/hdf5_dataset.hpp"
#include "storage/hdf5_dims.hpp"

#include "analysis/front_ends.h"
#include "analysis/pipeline.h"
#include "analysis/result_helpers.h"
#include "analysis/result_steps.h"
#include "frame/front_end.h"
#include "io/file_contract.h"

namespace zelqa {

namespace {

// Centres every column by its mean and divides it by its Euclidean norm when
// that is positive, so that the product of two such columns is their Pearson
// correlation. A constant column stays zero, a column with a NaN becomes NaN.
void standardise_columns(Eigen::MatrixXd& M) {
  const double n = static_cast<double>(M.rows());
  for (Eigen::Index j = 0; j < M.cols(); ++j) {
    M.col(j).array() -= M.col(j).sum() / n;
    const double norm = M.col(j).norm();
    if (norm > 0) M.col(j) /= norm;
  }
}

// Maximal runs of consecutive positions, as (first row, length).
std::vector<std::pair<Eigen::Index, Eigen::Index>> runs_of(const std::vector<int>& present) {
  std::vector<std::pair<Eigen::Index, Eigen::Index>> runs;
  for (std::size_t i = 0; i < present.size();) {
    std::size_t j = i + 1;
    while (j < present.size() && present[j] == present[j - 1] + 1) ++j;
    runs.emplace_back(present[i], static_cast<Eigen::Index>(j - i));
    i = j;
  }
  return runs;
}

// The present rows of the first `cols` columns of M, in order, copied run by run.
Eigen::MatrixXd rows_of(const Eigen::MatrixXd& M, const std::vector<std::pair<Eigen::Index, Eigen::Index>>& runs,
                        Eigen::Index n, Eigen::Index cols) {
  Eigen::MatrixXd out(n, cols);
  Eigen::Index at = 0;
  for (const auto& run : runs) {
    out.middleRows(at, run.second) = M.block(run.first, 0, run.second, cols);
    at += run.second;
  }
  return out;
}

}  // namespace

void run_cor_ave(const std::string& file, const std::string& group,
                 const std::vector<std::string>& tables, int ncomp, const std::string& out) {
  const Eigen::MatrixXd Y = read_full(file, out, "Y");
  const Eigen::Index m = Y.rows();
  const Eigen::MatrixXd values = read_full(file, "EIGEN/MKsum05", "values");

  // Everything the reads below index is checked before anything is written.
  const Eigen::Index most = std::min<Eigen::Index>(Y.cols(), values.size());
  if (ncomp < 1 || ncomp > most) {
    throw std::runtime_error("run_cor_ave: ncomp (" + std::to_string(ncomp) + ") must be in 1.." +
                             std::to_string(most) + " (columns of Y and stored eigenvalues)");
  }
  for (const std::string& t : tables) {
    check_rows(file, group + "/X", t, static_cast<hsize_t>(m), "run_cor_ave");
    check_rows(file, group + "/K", t, static_cast<hsize_t>(m), "run_cor_ave");
  }

  const std::size_t J = tables.size();
  Eigen::MatrixXd AVE_X = Eigen::MatrixXd::Zero(ncomp, static_cast<Eigen::Index>(J));
  std::vector<double> counts(J, 0.0);
  const Rcpp::CharacterVector comps = component_names(ncomp);
  // Column blocks of X of at most 4,000,000 values, fewer when the memory
  // rule allows less.
  const double block_elements = Corvane::test_seam::value(
      "cor_ave_block_elements", std::min(4000000.0, block_budget_elements()));
  const Eigen::Index width_wanted =
      std::max<Eigen::Index>(1, static_cast<Eigen::Index>(block_elements / std::max<Eigen::Index>(m, 1)));

  for (std::size_t ti = 0; ti < J; ++ti) {
    const std::string& t = tables[ti];
    Corvane::check_interrupt();
    std::unique_ptr<Corvane::hdf5Dataset> X(new Corvane::hdf5Dataset(file, group + "/X", t, false));
    X->openDataset();
    const Eigen::Index p = static_cast<Eigen::Index>(X->ncols());
    const Rcpp::CharacterVector variables =
        Rcpp::as<Rcpp::CharacterVector>(X->readDimnames()["colnames"]);
    counts[ti] = static_cast<double>(p);
    // Whole chunks per block where the width allows (each chunk is then
    // decompressed once).
    const Eigen::Index width = std::max<Eigen::Index>(
        1, std::min<Eigen::Index>(std::max<Eigen::Index>(p, 1),
                                  static_cast<Eigen::Index>(Corvane::detail::chunk_aligned_step(
                                      X.get(), 0, static_cast<std::uint64_t>(width_wanted)))));

    const std::vector<int> present = present_positions(file, group, t);
    const int n = static_cast<int>(present.size());
    if (n - 2 <= 0) {
      throw std::runtime_error("run_cor_ave: block '" + t +
                               "' has fewer than three present individuals; no p-value is defined");
    }
    const auto runs = runs_of(present);
    Eigen::MatrixXd Zy = rows_of(Y, runs, n, ncomp);
    standardise_columns(Zy);

    std::unique_ptr<Corvane::hdf5Dataset> cors(new Corvane::hdf5Dataset(file, out + "/corsY", t, true));
    std::unique_ptr<Corvane::hdf5Dataset> pval(new Corvane::hdf5Dataset(file, out + "/pval", t, true));
    cors->createDataset(static_cast<hsize_t>(p), static_cast<hsize_t>(ncomp), "real", -1);
    pval->createDataset(static_cast<hsize_t>(p), static_cast<hsize_t>(ncomp), "real", -1);

    const double df = static_cast<double>(n - 2);
    const double sqrt_df = std::sqrt(df);
    Eigen::MatrixXd block(m, std::min(width, std::max<Eigen::Index>(p, 1)));
    for (Eigen::Index c = 0; c < p; c += width) {
      Corvane::check_interrupt();
      const Eigen::Index D = std::min(width, p - c);
      X->readDatasetBlock({static_cast<hsize_t>(c), 0}, {static_cast<hsize_t>(D), static_cast<hsize_t>(m)},
                          {1, 1}, {1, 1}, block.data());
      Eigen::MatrixXd Zx = rows_of(block, runs, n, D);
      standardise_columns(Zx);
      const Eigen::MatrixXd corr = Zx.transpose() * Zy;  // D x ncomp
      std::vector<double> r(corr.data(), corr.data() + corr.size());
      std::vector<double> pv(r.size());
      for (Eigen::Index k = 0; k < ncomp; ++k) {
        for (Eigen::Index j = 0; j < D; ++j) {
          const double rjk = corr(j, k);
          const double s = sqrt_df * rjk / std::sqrt(1 - rjk * rjk);
          pv[static_cast<std::size_t>(k * D + j)] = 2 * R::pt(std::fabs(s), df, 0, 0);
          AVE_X(k, static_cast<Eigen::Index>(ti)) += rjk * rjk;
        }
      }
      // The D x ncomp column-major buffers are the rows c .. c + D - 1 of the
      // p x ncomp results in dataset order.
      const std::vector<hsize_t> offset = {0, static_cast<hsize_t>(c)};
      const std::vector<hsize_t> count = {static_cast<hsize_t>(ncomp), static_cast<hsize_t>(D)};
      cors->writeDatasetBlock(r, offset, count, {1, 1}, {1, 1});
      pval->writeDatasetBlock(pv, offset, count, {1, 1}, {1, 1});
    }
    AVE_X.col(static_cast<Eigen::Index>(ti)) /= static_cast<double>(p);

    {
      Corvane::hdf5Dims names(cors.get(), true);
      names.writeDimnames(variables, comps);
    }
    {
      Corvane::hdf5Dims names(pval.get(), true);
      names.writeDimnames(variables, comps);
    }
  }

  Eigen::MatrixXd AVE_outer = Eigen::MatrixXd::Zero(ncomp, 1);
  double total = 0;
  for (std::size_t ti = 0; ti < J; ++ti) {
    AVE_outer.col(0) += counts[ti] * AVE_X.col(static_cast<Eigen::Index>(ti));
    total += counts[ti];
  }
  AVE_outer /= total;
  const Eigen::MatrixXd AVE_inner = Eigen::Map<const Eigen::MatrixXd>(values.data(), ncomp, 1);

  const Rcpp::Nullable<Rcpp::CharacterVector> none(R_NilValue);
  write_full(file, out + "/AVE", "AVE_X", AVE_X, 0, none, none, true);
  write_full(file, out + "/AVE", "AVE_outer", AVE_outer, 0, none, none, true);
  write_full(file, out + "/AVE", "AVE_inner", AVE_inner, 0, none, none, true);
}

}  // namespace zelqa

Rcpp::List zelqa_cor_ave_rcpp(std::string file, std::string group, std::vector<std::string> tables,
                              int ncomp, std::string out) {
  zelqa::frame::guarded("zelqa_cor_ave_rcpp", zelqa::frame::kSubsystem, [&] {
    zelqa::analysis::CallPlan plan;
    plan.tables = tables;
    plan.no_tables_text = "run_cor_ave: no tables given";
    plan.read(out, "Y");
    plan.read("EIGEN/MKsum05", "values");
    for (const std::string& t : tables) {
      plan.read(group + "/X", t);
      plan.read(group + "/K", t);
    }
    zelqa::analysis::plan_steps(plan, group, out, zelqa::analysis::kCorAve, {}, {});
    zelqa::analysis::check_call(plan);
    // Everything it reads, named with the file when missing.
    zelqa::analysis::require_tables(file, out, {"Y"});
    zelqa::analysis::require_tables(file, "EIGEN/MKsum05", {"values"});
    for (const char* kind : {"/X", "/K"}) zelqa::analysis::require_tables(file, group + kind, tables);
    zelqa::run_cor_ave(file, group, tables, ncomp, out);
  });
  return Rcpp::List::create(Rcpp::Named("filename") = file);
}
