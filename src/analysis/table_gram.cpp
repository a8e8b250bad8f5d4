// The block Gram: the n x n Gram matrix over the individuals of a stored
// table, streamed in chunks of whole columns, raw or standardised with a drop
// rule for columns of too small a standard deviation. Nothing is written.
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/r_alloc.hpp"
#include "storage/hdf5_dataset.hpp"
#include "storage/hdf5_file.hpp"

#include "analysis/front_ends.h"
#include "analysis/result_steps.h"
#include "frame/front_end.h"
#include "io/file_contract.h"

namespace zelqa {
namespace lambda {

namespace {

// Statistics of one column of n values.
struct ColumnStats {
  double m1;  // mean from the extended-precision sum
  double sd;  // sample standard deviation around the refined mean
};

ColumnStats column_stats(const double* x, hsize_t n) {
  long double sum = 0;
  for (hsize_t k = 0; k < n; ++k) sum += x[k];
  const long double m2 = sum / static_cast<long double>(n);
  const double m1 = static_cast<double>(m2);
  // One correction pass refines the mean, as R's mean() does.
  double mr = m1;
  if (std::isfinite(m1)) {
    long double correction = 0;
    for (hsize_t k = 0; k < n; ++k) correction += x[k] - m2;
    mr = static_cast<double>(m2 + correction / static_cast<long double>(n));
  }
  long double ss = 0;
  for (hsize_t k = 0; k < n; ++k) {
    const double d = x[k] - mr;
    ss += d * d;
  }
  const double var = static_cast<double>(ss) / static_cast<double>(n - 1);
  return {m1, std::sqrt(var)};
}

}  // namespace

void check_sd_min(bool standardize, double sd_min) {
  // Every comparison with NaN is false: every column would be dropped, and
  // the table reported as having no variance at all.
  if (standardize && std::isnan(sd_min)) {
    throw std::runtime_error("scaled_block_gram: sd_min is " + std::string(R_IsNA(sd_min) ? "NA" : "NaN") +
                             "; it must be a number (the columns whose standard deviation exceeds it are kept)");
  }
}

BlockGram scaled_block_gram(Corvane::hdf5File* file, const std::string& group,
                            const std::string& name, int chunk, bool standardize, double sd_min,
                            bool keep_center_scale) {
  if (chunk < 1) throw std::runtime_error("scaled_block_gram: chunk_cols must be >= 1");
  check_sd_min(standardize, sd_min);
  std::unique_ptr<Corvane::hdf5Dataset> ds = open_on(file, group, name, "scaled_block_gram");
  const hsize_t n = ds->nrows(), p = ds->ncols();
  const std::string where = "scaled_block_gram: '" + group + "/" + name + "'";
  if (n < 2) throw std::runtime_error(where + " has fewer than two individuals; a block scale is undefined");
  if (p < 1) throw std::runtime_error(where + " has no variables");
  // The record counts in 32-bit integers; a larger stored table is refused
  // before anything is allocated.
  if (n > static_cast<hsize_t>(INT_MAX) || p > static_cast<hsize_t>(INT_MAX)) {
    throw std::runtime_error(where + " is too large for a block Gram");
  }

  BlockGram out;
  out.n = static_cast<int>(n);
  out.p = static_cast<int>(p);
  out.sd_min_kept = std::numeric_limits<double>::infinity();
  out.sd_max_dropped = 0;
  out.chunk_cols = static_cast<int>(std::min<hsize_t>(p, static_cast<hsize_t>(chunk)));
  const Eigen::Index rows = static_cast<Eigen::Index>(n);
  const Eigen::Index width = out.chunk_cols;
  out.G = Eigen::MatrixXd::Zero(rows, rows);
  Eigen::MatrixXd raw(rows, width);
  Eigen::MatrixXd W;
  if (standardize) W.resize(rows, width);

  for (hsize_t c = 0; c < p; c += static_cast<hsize_t>(width)) {
    Corvane::check_interrupt();
    const Eigen::Index w = static_cast<Eigen::Index>(std::min<hsize_t>(width, p - c));
    ds->readDatasetBlock({c, 0}, {static_cast<hsize_t>(w), n}, {1, 1}, {1, 1}, raw.data());
    if (!standardize) {
      out.G.noalias() += raw.leftCols(w) * raw.leftCols(w).transpose();
      out.n_kept += static_cast<int>(w);
    } else {
      Eigen::Index kept = 0;
      for (Eigen::Index j = 0; j < w; ++j) {
        const ColumnStats s = column_stats(raw.col(j).data(), n);
        bool keep = false;
        if (!std::isfinite(s.m1)) {
          if (std::isfinite(s.sd)) out.sd_max_dropped = std::max(out.sd_max_dropped, s.sd);
        } else if (!std::isfinite(s.sd)) {
        } else if (s.sd > sd_min) {
          keep = true;
        } else {
          out.sd_max_dropped = std::max(out.sd_max_dropped, s.sd);
        }
        if (!keep) {
          ++out.n_dropped;
          continue;
        }
        out.sd_min_kept = std::min(out.sd_min_kept, s.sd);
        W.col(kept) = (raw.col(j).array() - s.m1) / s.sd;
        if (keep_center_scale) {
          out.center.push_back(s.m1);
          out.scale.push_back(s.sd);
        }
        ++kept;
      }
      if (kept > 0) out.G.noalias() += W.leftCols(kept) * W.leftCols(kept).transpose();
      out.n_kept += static_cast<int>(kept);
    }
    ++out.n_chunks;
    out.last_chunk = static_cast<int>(w);
  }
  if (out.n_kept == 0) throw std::runtime_error(where + " has no column with non-zero variance");

  const Eigen::MatrixXd Gt = out.G.transpose();
  out.sym_err = (out.G - Gt).cwiseAbs().maxCoeff();
  out.G = (out.G + Gt) / 2;
  return out;
}

}  // namespace lambda
}  // namespace zelqa

Rcpp::List zelqa_lambda_gram_rcpp(std::string file, std::string group, std::vector<std::string> tables,
                                  int chunk, bool standardize, double sd_min, bool keep_center_scale) {
  H5::Exception::dontPrint();
  const char* me = "zelqa_lambda_gram_rcpp";
  Rcpp::List result(tables.size());
  // The storage layer's error and a user interrupt pass with their own
  // texts; every other failure is reported under this front end's name.
  zelqa::frame::guarded(me, zelqa::frame::kFileLayer, [&] {
    if (tables.empty()) throw std::runtime_error("no dataset named");
    // Refused before the file is opened.
    zelqa::lambda::check_sd_min(standardize, sd_min);
    std::unique_ptr<Corvane::hdf5File> h5(new Corvane::hdf5File(file, false));
    h5->openFile("r");  // it writes nothing
    zelqa::check_readable(h5.get(), group, "", nullptr);
    for (std::size_t i = 0; i < tables.size(); ++i) {
      zelqa::lambda::BlockGram g = zelqa::lambda::scaled_block_gram(h5.get(), group, tables[i], chunk,
                                                                    standardize, sd_min, keep_center_scale);
      Rcpp::NumericMatrix G(Corvane::alloc_r_matrix(REALSXP, static_cast<int>(g.n), static_cast<int>(g.n)));
      std::copy(g.G.data(), g.G.data() + g.G.size(), G.begin());
      g.G.resize(0, 0);
      Rcpp::List item = Rcpp::List::create(
          Rcpp::Named("G") = G, Rcpp::Named("n") = static_cast<double>(g.n),
          Rcpp::Named("p") = static_cast<double>(g.p), Rcpp::Named("n_kept") = static_cast<double>(g.n_kept),
          Rcpp::Named("n_dropped") = static_cast<double>(g.n_dropped),
          Rcpp::Named("chunk_cols") = static_cast<double>(g.chunk_cols),
          Rcpp::Named("n_chunks") = Rcpp::IntegerVector::create(g.n_chunks),
          Rcpp::Named("last_chunk") = static_cast<double>(g.last_chunk), Rcpp::Named("sym_err") = g.sym_err,
          Rcpp::Named("sd_min_kept") = g.sd_min_kept, Rcpp::Named("sd_max_dropped") = g.sd_max_dropped);
      if (keep_center_scale) {
        item.push_back(Rcpp::wrap(g.center), "center");
        item.push_back(Rcpp::wrap(g.scale), "scale");
      }
      result[i] = item;
    }
  });
  result.names() = Rcpp::wrap(tables);
  return result;
}
