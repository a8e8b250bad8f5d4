// Eigen step: sums the tables' operators into Msum, weights it by the
// availability D = diag(Ksum^-1/2) into MKsum05, takes its leading eigenpairs
// (dense in memory when small enough, else iteratively) and writes the
// consensus Y = sqrt(J) D V.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/interrupt.hpp"
#include "algebra/eigen.hpp"
#include "algebra/products_blocks.hpp"
#include "common/memory.hpp"
#include "algebra/symmetric_eigen.hpp"
#include "common/test_seam.hpp"
#include "common/threads.hpp"
#include "common/error.hpp"
#include "storage/hdf5_dataset.hpp"
#include "storage/hdf5_dims.hpp"

#include "analysis/front_ends.h"
#include "analysis/pipeline.h"
#include "frame/frame.h"
#include "frame/front_end.h"
#include "io/file_contract.h"

namespace zelqa {

namespace {

const char* const kEigenGroup = "EIGEN/MKsum05";

// Rows per block of the streamed passes over the m x m matrix `ds` (each
// block holds about 4,000,000 values), rounded to whole chunks so that its
// block transfers move whole chunks on the store's parallel path.
hsize_t row_block(const Corvane::hdf5Dataset* ds, hsize_t m) {
  const hsize_t budget = Corvane::test_seam::value("pipeline_block_elements", hsize_t(4000000));
  return static_cast<hsize_t>(
      Corvane::detail::chunk_aligned_step(ds, 1, std::max<hsize_t>(1, budget / std::max<hsize_t>(m, 1))));
}

// ZELQA_EIGEN_DIRECT_MAX: the leading integer of the value when it is above
// 0 (values beyond the int range count as the largest int), else 8192.
int direct_max() {
  const char* s = std::getenv("ZELQA_EIGEN_DIRECT_MAX");
  if (s == nullptr || *s == '\0') return 8192;
  const long v = std::strtol(s, nullptr, 10);
  if (v <= 0) return 8192;
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// ZELQA_EIGEN_MAX_MB: the leading number of the value when it is above 0,
// else 4096 MB (NaN included).
double max_mb() {
  const char* s = std::getenv("ZELQA_EIGEN_MAX_MB");
  if (s == nullptr || *s == '\0') return 4096.0;
  const double v = std::strtod(s, nullptr);
  return v > 0 ? v : 4096.0;
}

double residual_rule(double nAV, double nR) {
  if (nAV <= 1e-30) return nR <= 1e-30 ? 0.0 : NA_REAL;
  return nR / nAV;
}

Eigen::MatrixXd scalar(double v) {
  Eigen::MatrixXd out(1, 1);
  out(0, 0) = v;
  return out;
}

void save_results(const std::string& file, const Eigen::VectorXd& values, const Eigen::MatrixXd& vectors,
                  int nfac, double residual) {
  const int k = static_cast<int>(values.size());
  const Rcpp::Nullable<Rcpp::CharacterVector> none = analysis::no_names();
  write_full(file, kEigenGroup, "values", values.transpose(), 0, none, none, true);
  write_full(file, kEigenGroup, "vectors", vectors, 0, none, none, true);
  double gap = NA_REAL, gap_rel = NA_REAL;
  if (nfac < k) {
    gap = values[nfac - 1] - values[nfac];
    gap_rel = gap / std::max(1e-300, std::fabs(values[nfac - 1]));
  }
  write_full(file, kEigenGroup, "eiggap", scalar(gap), 0, none, none, true);
  write_full(file, kEigenGroup, "eiggap_rel", scalar(gap_rel), 0, none, none, true);
  write_full(file, kEigenGroup, "eig_residual", scalar(residual), 0, none, none, true);
}

// Dense path: the k largest eigenpairs of the whole MKsum05, in descending
// order, with the residual of the first nfac in memory. A is MKsum05 when the
// caller still holds it, else empty and read from the file. The pairs are
// stored and handed back in `values` and `vectors`.
void direct_solve(const std::string& file, const std::string& group, int nfac, int k, Eigen::MatrixXd A,
                  Eigen::VectorXd& values, Eigen::MatrixXd& vectors) {
  if (A.size() == 0) A = read_full(file, group, "MKsum05");
  Corvane::check_interrupt();
  Eigen::VectorXd asc;
  Eigen::MatrixXd Z;
  {
    Eigen::MatrixXd work = A;  // the solver's work space; A is needed for the residual
    // (A test build can have the partial solver count as failed.)
    if (Corvane::test_seam::value("eigen_partial_solver_fails", 0.0) != 0.0 ||
        !Corvane::symmetric_eigen_largest(work, k, asc, Z)) {
      // The partial solver's inverse iteration can fail on a cluster of
      // equal eigenvalues: tables that share no individual each give the
      // eigenvalue 1 as often as their rank. Divide and conquer computes
      // every pair of such a matrix; the k largest are kept.
      work = A;
      Eigen::VectorXd all;
      if (!Corvane::symmetric_eigen_all(work, all, true)) {
        const std::string size = std::to_string(A.rows());
        throw std::runtime_error("run_eigen: SelfAdjointEigenSolver did not succeed: LAPACK found no "
                                 "eigendecomposition of the " + size + " x " + size + " operator " + group +
                                 "/MKsum05 (" +
                                 (A.allFinite() ? "the solver did not converge" : "it holds values that are not finite") +
                                 ")");
      }
      asc = all.tail(k);
      Z = work.rightCols(k);
    }
  }
  // (LAPACK's decomposition is one call: an interrupt is seen after it.)
  Corvane::check_interrupt();
  values = asc.reverse();
  vectors = Z.rowwise().reverse();
  Eigen::MatrixXd V = vectors.leftCols(nfac);
  Eigen::MatrixXd AV(A.rows(), nfac);
  AV.noalias() = A * V;
  A.resize(0, 0);
  Eigen::MatrixXd R = AV - V * values.head(nfac).asDiagonal();
  Corvane::check_interrupt();
  save_results(file, values, vectors, nfac, residual_rule(AV.norm(), R.norm()));
}

}  // namespace

Rcpp::NumericVector run_eigen(const std::string& file, const std::string& group,
                              const std::vector<std::string>& datasets, int nfac, const std::string& out,
                              const HeldOperators* operators) {
  if (datasets.empty()) throw std::runtime_error("run_eigen: no tables given");
  const std::size_t J = datasets.size();

  // 1. Availability weights.
  Eigen::VectorXd Ksum;
  Eigen::Index m = 0;
  // Each input is named with its group and file when missing, before it is
  // first read (and before anything is written).
  analysis::require_tables(file, group + "/K", datasets);
  for (std::size_t t = 0; t < J; ++t) {
    Eigen::MatrixXd K = read_full(file, group + "/K", datasets[t]);
    if (t == 0) {
      m = K.rows();
      Ksum = Eigen::VectorXd::Zero(m);
    }
    if (K.rows() != m || K.cols() < 1) {
      throw std::runtime_error("run_eigen: presence vector " + group + "/K/" + datasets[t] + " has " +
                               std::to_string(K.rows()) + " rows, the first table's has " + std::to_string(m));
    }
    Ksum += K.col(0);
  }
  // 2. Universe.
  analysis::require_tables(file, group + "/X", {datasets[0]});
  Rcpp::CharacterVector universe = read_rownames(file, group + "/X", datasets[0]);
  // 3. Component count.
  if (nfac < 1 || nfac > m) {
    throw std::runtime_error("run_eigen: nfac (" + frame::shown_int(nfac, "nfac") + ") must be in 1.." +
                             std::to_string(m) + " (number of individuals)");
  }
  for (Eigen::Index i = 0; i < m; ++i) {
    if (!(Ksum[i] > 0)) {
      const std::string who = i < universe.size() ? std::string(CHAR(STRING_ELT(universe, i)))
                                                  : std::to_string(i + 1);
      throw std::runtime_error("run_eigen: individual '" + who + "' is present in none of the tables");
    }
  }
  Eigen::VectorXd D = Ksum.array().pow(-0.5);

  // The choice of solver (step 8) is known now. The dense path holds
  // MKsum05 whole, so it is taken only when the memory rule lets an m x m
  // matrix be held, and MKsum05 is then kept in memory as it is written.
  const int DIRECT_MAX = direct_max();
  const double MAX_MB = max_mb();
  const double need = 5.0 * static_cast<double>(m) * static_cast<double>(m) * 8.0 / 1048576.0;
  const int k = static_cast<int>(std::min<Eigen::Index>(nfac + 1, m));
  bool direct = m <= DIRECT_MAX && need <= MAX_MB &&
                Corvane::fits_in_memory(static_cast<std::uint64_t>(m), static_cast<std::uint64_t>(m));
  Eigen::MatrixXd held;
  if (direct) held.resize(m, m);

  // 4-7. Msum and MKsum05, row block by row block.
  const hsize_t mm = static_cast<hsize_t>(m);
  {
    // Every table's operator, from memory when held (the same m x m values
    // as stored; a held one of another shape is not used).
    std::vector<std::unique_ptr<Corvane::hdf5Dataset>> Mi;
    std::vector<const Eigen::MatrixXd*> in_memory;
    analysis::require_tables(file, group + "/Mi", datasets);
    for (const std::string& t : datasets) {
      Mi.emplace_back(new Corvane::hdf5Dataset(file, group + "/Mi", t, false));
      Mi.back()->openDataset();
      const Eigen::MatrixXd* h = operators != nullptr ? operators->find(t) : nullptr;
      in_memory.push_back(h != nullptr && h->rows() == m && h->cols() == m ? h : nullptr);
    }
    std::unique_ptr<Corvane::hdf5Dataset> Msum(new Corvane::hdf5Dataset(file, group, "Msum", true));
    Msum->createDataset(mm, mm, "real", -1);
    std::unique_ptr<Corvane::hdf5Dataset> MK(new Corvane::hdf5Dataset(file, group, "MKsum05", true));
    MK->createDataset(mm, mm, "real", -1);
    const hsize_t block = row_block(Msum.get(), mm);
    for (hsize_t r0 = 0; r0 < mm; r0 += block) {
      Corvane::check_interrupt();
      const hsize_t nr = std::min(block, mm - r0);
      Eigen::MatrixXd B = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(nr), m);
      for (std::size_t t = 0; t < Mi.size(); ++t) {
        if (in_memory[t] != nullptr) {
          B += in_memory[t]->middleRows(static_cast<Eigen::Index>(r0), static_cast<Eigen::Index>(nr));
        } else {
          B += analysis::read_rows(*Mi[t], r0, nr);
        }
      }
      analysis::write_rows(*Msum, r0, B);
      B = D.segment(static_cast<Eigen::Index>(r0), static_cast<Eigen::Index>(nr)).asDiagonal() * B *
          D.asDiagonal();
      analysis::write_rows(*MK, r0, B);
      if (direct) held.middleRows(static_cast<Eigen::Index>(r0), static_cast<Eigen::Index>(nr)) = B;
    }
    Corvane::check_interrupt();
    Corvane::hdf5Dims names(Msum.get(), true);
    names.writeDimnames(universe, universe);
  }
  Corvane::check_interrupt();

  // 8. Solver: the leading pairs, as stored, in values and vectors.
  Eigen::VectorXd values;
  Eigen::MatrixXd vectors;
  if (!direct) {
    // 9. Iterative path; any failure of the solver falls back to the dense
    // solve when it fits the budget. A user interrupt and the storage
    // layer's errors are not solver failures: they pass unchanged.
    bool solved = false;
    try {
      // The defaults of the options are this step's ("LM", tolerance 1e-10,
      // 1000 iterations, vectors written over earlier results).
      Corvane::StoredEigenOptions options;
      options.k = k;
      Corvane::RcppzqvEigen_hdf5(file, group, "MKsum05", options);
      solved = true;
    } catch (...) {
      Corvane::rethrow_if_pass_through();
      if (!(need <= MAX_MB)) {
        throw std::runtime_error(
            "run_eigen: iterative eigensolver did not converge (near-degenerate operator) and the m x m direct "
            "fallback exceeds the RAM budget; raise ZELQA_EIGEN_MAX_MB or use an appropriately scaled ridge");
      }
    }
    if (solved) {
      Eigen::MatrixXd stored = read_full(file, kEigenGroup, "values");
      vectors = read_full(file, kEigenGroup, "vectors");
      const Eigen::Index count = stored.size();
      const Eigen::Index kept = std::min<Eigen::Index>(count, k);
      if (kept < nfac || vectors.cols() < nfac || vectors.rows() != m) {
        throw std::runtime_error("run_eigen: the iterative eigensolver stored " + std::to_string(kept) +
                                 " eigenpairs, fewer than nfac (" + std::to_string(nfac) + ")");
      }
      values.resize(kept);
      for (Eigen::Index i = 0; i < kept; ++i) values[i] = stored.data()[i];
      const Eigen::MatrixXd V = vectors.leftCols(nfac);
      // Streamed residual of the first nfac pairs.
      double sAV = 0.0, sR = 0.0;
      {
        Corvane::hdf5Dataset MK(file, group, "MKsum05", false);
        MK.openDataset();
        const hsize_t block = row_block(&MK, mm);
        for (hsize_t r0 = 0; r0 < mm; r0 += block) {
          Corvane::check_interrupt();
          const hsize_t nr = std::min(block, mm - r0);
          const Eigen::MatrixXd rows = analysis::read_rows(MK, r0, nr);
          Eigen::MatrixXd AVb(rows.rows(), nfac);
          AVb.noalias() = rows * V;
          const Eigen::MatrixXd Rb =
              AVb - V.middleRows(static_cast<Eigen::Index>(r0), static_cast<Eigen::Index>(nr)) *
                        values.head(nfac).asDiagonal();
          sAV += AVb.squaredNorm();
          sR += Rb.squaredNorm();
        }
      }
      save_results(file, values, vectors, nfac, residual_rule(std::sqrt(sAV), std::sqrt(sR)));
    } else {
      direct = true;
    }
  }
  // 10. Dense path (also the fallback).
  if (direct) direct_solve(file, group, nfac, k, std::move(held), values, vectors);

  // 13. Consensus.
  Corvane::check_interrupt();
  Eigen::MatrixXd Y = std::sqrt(static_cast<double>(J)) * D.asDiagonal() * vectors.leftCols(nfac);
  Rcpp::CharacterVector comps(nfac);
  for (int c = 0; c < nfac; ++c) comps[c] = "comp" + std::to_string(c + 1);
  write_full(file, out, "Y", Y, 0, Rcpp::Nullable<Rcpp::CharacterVector>(universe),
             Rcpp::Nullable<Rcpp::CharacterVector>(comps), true);

  // 14. The leading eigenvalues, as stored.
  Rcpp::NumericVector result(nfac);
  for (int c = 0; c < nfac; ++c) result[c] = values[c];
  return result;
}

}  // namespace zelqa

Rcpp::List zelqa_eigen_rcpp(std::string file, std::string group, std::vector<std::string> datasets,
                            int nfac, std::string out, Rcpp::Nullable<int>) {
  Rcpp::NumericVector values = zelqa::frame::guarded("zelqa_eigen_rcpp", zelqa::frame::kSubsystem, [&]() {
    zelqa::analysis::CallPlan plan;
    plan.tables = datasets;
    plan.no_tables_text = "run_eigen: no tables given";
    for (const std::string& t : datasets) {
      for (const char* kind : {"/K", "/X", "/Mi"}) plan.read(group + kind, t);
    }
    zelqa::analysis::plan_steps(plan, group, out, zelqa::analysis::kEigen, {}, {});
    zelqa::analysis::check_call(plan);
    // The decomposition and the products run on the budget's thread count.
    const ScopedCallThreads call_threads(region_threads(zelqa::analysis::no_int(), zelqa::analysis::no_bool()));
    return zelqa::run_eigen(file, group, datasets, nfac, out);
  });
  return Rcpp::List::create(Rcpp::Named("filename") = file, Rcpp::Named("nfac") = nfac,
                            Rcpp::Named("eig_values") = values, Rcpp::Named("Y_path") = out + "/Y");
}
