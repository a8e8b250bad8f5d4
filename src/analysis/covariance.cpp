// Covariance route: for each table, M = X'X, its inverse XKX (ordinary,
// ridge or generalised), Xxkx = X XKX and the operator Mi = Xxkx X', all out
// of core through the block algebra.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/interrupt.hpp"
#include "algebra/cholesky.hpp"
#include "algebra/diagonal.hpp"
#include "common/memory.hpp"
#include "algebra/products.hpp"
#include "algebra/pseudoinverse.hpp"
#include "common/threads.hpp"
#include "storage/hdf5_dataset.hpp"
#include "storage/hdf5_dataset_internal.hpp"

#include "analysis/front_ends.h"
#include "analysis/pipeline.h"
#include "analysis/result_steps.h"
#include "frame/front_end.h"

namespace zelqa {

namespace {

using Dataset = std::unique_ptr<Corvane::hdf5Dataset>;

// HDF5 fixes a dataset's compression when the dataset is created, so the level is set on the
// handle here, before a product or inverse fills it.
Dataset new_output(const std::string& file, const std::string& group, const std::string& name, int level) {
  Dataset ds(new Corvane::hdf5Dataset(file, group, name, true));
  ds->setCompressionLevel(level);
  return ds;
}

// The Cholesky inverse of M (+ lambda on its diagonal for the ridge) into an
// internal XKX. The ridge's diagonal is put back on every exit, so M/t holds
// X'X again whether the inverse succeeds or fails.
void cholesky_inverse(const std::string& file, const std::string& group, const std::string& t,
                      bool ridge, double lambda, Rcpp::Nullable<int> threads) {
  Dataset M = open_dataset(file, group + "/M", t);
  Rcpp::NumericVector d;
  if (ridge) {
    d = Corvane::getDiagonalfromMatrix(M.get());
    // Copying a NumericVector shares its storage, so without the clone the shift would also change
    // d, the saved diagonal. With a diagonal entry of 4 and lambda 0.5, the file gets 4.5 while d
    // keeps 4 for the restore.
    Rcpp::NumericVector shifted = Rcpp::clone(d);
    for (R_xlen_t i = 0; i < shifted.size(); ++i) shifted[i] += lambda;
    Corvane::setDiagonalMatrix(M.get(), shifted);
  }
  try {
    // XKX lives only inside the try block, so its handle is gone before either path below writes
    // M's diagonal back.
    std::unique_ptr<Corvane::hdf5DatasetInternal> XKX(
        new Corvane::hdf5DatasetInternal(file, group + "/XKX/" + t, true));
    XKX->setCompressionLevel(M->getCompressionLevel());
    XKX->createDataset(M->nrows(), M->ncols(), "real", -1);
    Corvane::Rcpp_InvCholesky_hdf5(M.get(), XKX.get(), true, 1073741823, threads);
  } catch (...) {
    if (ridge) {
      // Best effort: the inverse's own failure is the one reported.
      try {
        // A fresh handle is used because the failed inverse may have left M without an open
        // dataset.
        Dataset restore = open_dataset(file, group + "/M", t);
        Corvane::setDiagonalMatrix(restore.get(), d);
      } catch (...) {
      }
    }
    // Rethrows the original exception, whose text run_XKX searches to recognise a matrix that is
    // not positive definite.
    throw;
  }
  if (ridge) {
    // The inverse can return with M's dataset closed, so it is reopened before the diagonal is
    // written.
    if (M->getDatasetptr() == nullptr) M = open_dataset(file, group + "/M", t);
    Corvane::setDiagonalMatrix(M.get(), d);
  }
}

}  // namespace

// Each step reads what the one before it stored, so the order M, XKX, Xxkx, Mi is fixed. The inner
// blocks destroy their handles before the next step opens the same datasets. The aligned table
// must already be under group/X, and lambda runs parallel to tables.
void run_XKX(const std::string& file, const std::string& group, const std::vector<std::string>& tables,
             int inv_method, const std::vector<double>& lambda, Rcpp::Nullable<int> threads,
             HeldOperators* held) {
  if (inv_method == 2 && lambda.size() != tables.size()) {
    throw std::runtime_error("penalized needs lambda of length #tables");
  }
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const std::string& t = tables[i];
    Corvane::check_interrupt();
    {
      Dataset left = open_dataset(file, group + "/X", t);
      Dataset right = open_dataset(file, group + "/X", t);
      Dataset M = new_output(file, group + "/M", t, left->getCompressionLevel());
      const int p = static_cast<int>(left->ncols());
      const int m = static_cast<int>(left->nrows());
      const int block = Corvane::getMaxBlockSize(p, m, p, m, 2, analysis::no_int());
      // A negative block size becomes 0 before the cast: hsize_t is unsigned, so -1 would turn
      // into an enormous block.
      Corvane::crossprod(left.get(), right.get(), M.get(), true, static_cast<hsize_t>(block < 0 ? 0 : block),
                         false, threads);
    }
    if (inv_method != 1 && inv_method != 2 && inv_method != 3) {
      throw std::runtime_error("inv_method must be 1, 2 or 3");
    }
    // A pseudoinverse exists for a singular M too, for example with more variables than
    // individuals, so this branch has no positive-definite refusal to translate.
    if (inv_method == 3) {
      Dataset M = open_dataset(file, group + "/M", t);
      Dataset XKX = new_output(file, group + "/XKX", t, M->getCompressionLevel());
      Corvane::RcppPseudoinvHdf5(M.get(), XKX.get(), threads);
    } else {
      try {
        // lambda may be empty unless inv_method is 2, so it is indexed only then.
        cholesky_inverse(file, group, t, inv_method == 2, inv_method == 2 ? lambda[i] : 0.0, threads);
      } catch (std::runtime_error& e) {
        // The inverse names neither the table nor the cause.
        const std::string what = e.what();
        // The cause is recognised by this text alone, so it must match the wording of the
        // inverse's message. Other errors pass on unchanged.
        if (what.find("not positive definite") == std::string::npos) throw;
        if (inv_method == 1) {
          throw std::runtime_error(solve_refusal(
              t, "its cross-product is not positive definite (too few individuals, a constant or a repeated "
                 "variable) [" + what + "]"));
        }
        throw std::runtime_error("table '" + t + "': X'X + lambda I is not positive definite (a singular X'X "
                                 "needs a lambda above 0) [" + what + "]");
      }
    }
    {
      Dataset X = open_dataset(file, group + "/X", t);
      Dataset XKX = open_dataset(file, group + "/XKX", t);
      Dataset Xxkx = new_output(file, group + "/Xxkx", t, X->getCompressionLevel());
      // With m individuals and p variables, m x p times p x p gives an m x p result; neither
      // factor is transposed.
      Corvane::multiplication(X.get(), XKX.get(), Xxkx.get(), false, false, analysis::no_bool(),
                              analysis::no_int(), threads);
    }
    {
      Dataset Xxkx = open_dataset(file, group + "/Xxkx", t);
      Dataset X = open_dataset(file, group + "/X", t);
      Dataset Mi = new_output(file, group + "/Mi", t, X->getCompressionLevel());
      Eigen::MatrixXd kept;
      // The second flag transposes X, so m x p times p x m gives the m x m operator. kept is
      // filled only when the caller asked to hold operators; otherwise it stays empty, and
      // run_eigen, which accepts only an m x m held matrix, reads Mi from the file.
      Corvane::multiplication(Xxkx.get(), X.get(), Mi.get(), false, true, analysis::no_bool(),
                              analysis::no_int(), threads, held != nullptr && held->keep ? &kept : nullptr);
      if (held != nullptr) held->add(t, kept);
    }
  }
}

}  // namespace zelqa

Rcpp::List zelqa_XKX_rcpp(std::string file, std::string group, std::vector<std::string> tables,
                          int inv_method, Rcpp::Nullable<std::vector<double>> lambda,
                          Rcpp::Nullable<int> threads) {
  zelqa::frame::guarded("zelqa_XKX_rcpp", zelqa::frame::kSubsystem, [&]() {
    const std::vector<double> values = zelqa::analysis::ridge_values(inv_method, lambda, tables.size());
    // Refused before any dataset is written.
    if (inv_method != 1 && inv_method != 2 && inv_method != 3) {
      throw std::runtime_error("inv_method must be 1, 2 or 3");
    }
    zelqa::analysis::check_route_call(group, tables, inv_method, values, false);
    // The aligned tables the route reads, named with the file when missing.
    if (!tables.empty()) zelqa::analysis::require_tables(file, group + "/X", tables);
    // The thread setting lasts as long as this object, so it must stay a named local that outlives
    // run_XKX.
    const ScopedCallThreads call_threads(region_threads(threads, zelqa::analysis::no_bool()));
    zelqa::run_XKX(file, group, tables, inv_method, values, threads);
  });
  return Rcpp::List::create(Rcpp::Named("filename") = file, Rcpp::Named("tmp_group") = group,
                            Rcpp::Named("datasets") = tables, Rcpp::Named("inv_method") = inv_method);
}
