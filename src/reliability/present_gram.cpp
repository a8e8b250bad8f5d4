// Present-only Gram: the participant x participant Gram of one stored
// features x participants table over a given list of participants, streamed
// in chunks of features, with one ledger row per chunk and the invariants of
// a correctly centred and scaled Gram.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/hdf5_dataset.hpp"

#include "frame/front_end.h"
#include "io/file_contract.h"
#include "reliability/front_ends.h"
#include "reliability/grams.h"
#include "reliability/helpers.h"

namespace zelqa {
namespace reliability {

namespace {

const char* const ABORTED = " -- run ABORTED, no partial Gram returned";

// Column positions of the listed ids in the stored column names.
std::vector<Eigen::Index> id_positions(const std::vector<std::string>& colnames,
                                       const std::vector<std::string>& ids) {
  std::unordered_map<std::string, Eigen::Index> where;
  where.reserve(colnames.size());
  for (std::size_t c = 0; c < colnames.size(); ++c) {
    if (!where.emplace(colnames[c], static_cast<Eigen::Index>(c)).second) {
      throw std::runtime_error("duplicate participant id in dataset colnames: " + colnames[c]);
    }
  }
  std::vector<Eigen::Index> pos;
  pos.reserve(ids.size());
  std::unordered_set<std::string> seen;
  for (const std::string& id : ids) {
    auto it = where.find(id);
    if (it == where.end()) throw std::runtime_error("present id not found in dataset: " + id);
    if (!seen.insert(id).second) throw std::runtime_error("duplicate present id supplied: " + id);
    pos.push_back(it->second);
  }
  return pos;
}

}  // namespace

GramResult present_only_gram(const std::string& file, const std::string& group, const std::string& dataset,
                             const std::vector<std::string>& ids, int chunk, double var_eps) {
  if (chunk < 1) throw std::runtime_error("chunk must be >= 1");
  if (ids.size() < 2) throw std::runtime_error("n_pr must be >= 2 (present participants)");

  // Opened for reading: the routine writes only its optional result, after
  // this file object is gone.
  std::unique_ptr<Corvane::hdf5File> h5 = open_for_reading(file, group, dataset);
  std::unique_ptr<Corvane::hdf5Dataset> opened = open_dataset(h5.get(), group, dataset);
  Corvane::hdf5Dataset& ds = *opened;
  if (ds.getDatasetptr() == nullptr) throw std::runtime_error("cannot open " + group + "/" + dataset);
  // Sizes come from the file. The result counts features and participants in
  // 32-bit integers, so larger tables are refused before anything is read.
  const std::uint64_t p = ds.nrows();
  const std::uint64_t N_all = ds.ncols();
  if (p < 1) throw std::runtime_error("dataset has no features");
  const std::uint64_t int_max = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  if (p > int_max || N_all > int_max || ids.size() > int_max) {
    throw std::runtime_error("dataset has more than " + std::to_string(int_max) + " features or participants");
  }

  const Rcpp::List dimnames = ds.readDimnames();
  const std::vector<std::string> rownames = read_dimname(dimnames, "rownames");
  const std::vector<std::string> colnames = read_dimname(dimnames, "colnames");
  if (rownames.size() != p) throw std::runtime_error("rownames length != nrows (feature dimnames mismatch)");
  if (colnames.size() != N_all) throw std::runtime_error("colnames length != ncols (dimnames/dataset mismatch)");
  const std::vector<Eigen::Index> pos = id_positions(colnames, ids);

  const Eigen::Index n_pr = static_cast<Eigen::Index>(ids.size());
  GramResult r;
  r.G = Eigen::MatrixXd::Zero(n_pr, n_pr);
  r.ids = ids;
  r.p_eff = static_cast<int>(p);
  r.n_pr = static_cast<int>(n_pr);
  r.N_all = static_cast<int>(N_all);
  r.chunk = chunk;
  r.n_chunks = 0;
  r.last_chunk = 0;
  const double v = static_cast<double>(n_pr - 1);

  Eigen::MatrixXd buffer;  // w x N_all: feature i of the chunk, stored participant c
  Eigen::MatrixXd Z;       // w x n_pr
  // 64-bit counters: f_start + chunk may pass the int range on the last chunk.
  for (std::uint64_t f_start = 0; f_start < p; f_start += static_cast<std::uint64_t>(chunk)) {
    Corvane::check_interrupt();
    const std::uint64_t w = std::min<std::uint64_t>(static_cast<std::uint64_t>(chunk), p - f_start);
    const Eigen::Index rows = static_cast<Eigen::Index>(w);
    // One contiguous hyperslab of all stored participants: the dataset's
    // row-major buffer {N_all, w} is the column-major w x N_all matrix.
    buffer.resize(rows, static_cast<Eigen::Index>(N_all));
    if (N_all > 0) ds.readDatasetBlock({0, f_start}, {N_all, w}, {1, 1}, {1, 1}, buffer.data());
    Z.resize(rows, n_pr);
    for (Eigen::Index j = 0; j < n_pr; ++j) Z.col(j) = buffer.col(pos[static_cast<std::size_t>(j)]);

    // Listed participants first, then features: the first bad value in that
    // order is the one reported.
    for (Eigen::Index j = 0; j < n_pr; ++j) {
      for (Eigen::Index i = 0; i < rows; ++i) {
        if (!std::isfinite(Z(i, j))) {
          throw std::runtime_error("non-finite value (NA/NaN/Inf) in present block at feature logical index " +
                                   std::to_string(f_start + static_cast<std::uint64_t>(i)) + " (id '" +
                                   rownames[f_start + static_cast<std::uint64_t>(i)] + "'), participant '" +
                                   ids[static_cast<std::size_t>(j)] + "'" + ABORTED);
        }
      }
    }

    const Eigen::VectorXd mean = Z.rowwise().sum() / static_cast<double>(n_pr);
    Z.colwise() -= mean;
    const Eigen::VectorXd sd = (Z.rowwise().squaredNorm() / v).cwiseSqrt();
    Eigen::VectorXd inv(rows);
    for (Eigen::Index i = 0; i < rows; ++i) {
      inv(i) = 1.0 / sd(i);
      // A zero standard deviation is refused whatever var_eps is: with a
      // negative var_eps it would turn the whole Gram into NaN.
      // A mean or sd that overflowed (values near the largest double) is
      // refused too: an infinite sd would pass the test and zero the row.
      if (!(sd(i) > var_eps) || sd(i) == 0.0 || !std::isfinite(inv(i)) || !std::isfinite(sd(i)) ||
          !std::isfinite(mean(i))) {
        throw std::runtime_error("degenerate feature (sd <= var_eps) at logical index " +
                                 std::to_string(f_start + static_cast<std::uint64_t>(i)) + " (id '" +
                                 rownames[f_start + static_cast<std::uint64_t>(i)] +
                                 "'); constant features must be removed before the analysis" + ABORTED);
      }
    }
    Z.array().colwise() *= inv.array();
    r.G.noalias() += Z.transpose() * Z;

    const Eigen::VectorXd ss = Z.rowwise().squaredNorm();
    LedgerRow row;
    row.f_start = static_cast<int>(f_start);
    row.f_end = static_cast<int>(f_start + w - 1);
    row.n_features = static_cast<int>(w);
    row.max_abs_row_sum = Z.rowwise().sum().cwiseAbs().maxCoeff();
    row.max_abs_ss_dev = (ss.array() - v).abs().maxCoeff();
    row.trace_contrib = ss.sum();
    r.ledger.push_back(row);
    r.n_chunks += 1;
    r.last_chunk = static_cast<int>(w);
  }

  r.sym_err = asymmetry(r.G);
  r.G = sym_part(r.G);
  const double pv = static_cast<double>(r.p_eff) * v;
  r.e_trace = std::abs(r.G.trace() - pv) / pv;
  r.e_center = (r.G * Eigen::VectorXd::Ones(n_pr)).norm() / (r.G.norm() * std::sqrt(static_cast<double>(n_pr)));
  // Only the values are needed; the solver's status is not consulted.
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(r.G, Eigen::EigenvaluesOnly);
  const Eigen::VectorXd lambda = es.eigenvalues();
  double g = lambda.maxCoeff();
  if (!(g > 0.0)) g = 1.0;
  double negative = 0.0;
  int rank = 0;
  for (Eigen::Index i = 0; i < lambda.size(); ++i) {
    if (lambda(i) < 0.0) negative += lambda(i);
    if (lambda(i) > 1e-8 * g) ++rank;
  }
  r.neg_mass = negative / g;
  r.num_rank = rank;
  r.min_eig_ratio = lambda.minCoeff() / g;
  r.eigen_threads = Eigen::nbThreads();
  return r;
}

}  // namespace reliability
}  // namespace zelqa


Rcpp::List reliability_gram_hdf5(std::string file, std::string group, std::string dataset,
                                 std::vector<std::string> ids, int chunk, double var_eps,
                                 std::string out_file, std::string out_group, std::string out_dataset,
                                 int compression) {
  return zelqa::frame::guarded("reliability_gram_hdf5", zelqa::frame::kSubsystem, [&]() -> Rcpp::List {
    const zelqa::reliability::GramResult r =
        zelqa::reliability::present_only_gram(file, group, dataset, ids, chunk, var_eps);
    Rcpp::CharacterVector id_names = Rcpp::wrap(r.ids);
    Rcpp::NumericMatrix G = Rcpp::wrap(r.G);
    G.attr("dimnames") = Rcpp::List::create(id_names, id_names);
    // Written only now that the whole computation has succeeded; an existing
    // dataset is refused.
    if (!out_file.empty() && !out_dataset.empty()) {
      zelqa::write_full_create(out_file, out_group, out_dataset, r.G, compression,
                               Rcpp::Nullable<Rcpp::CharacterVector>(id_names),
                               Rcpp::Nullable<Rcpp::CharacterVector>(id_names), false);
    }
    const std::size_t nl = r.ledger.size();
    Rcpp::IntegerVector f_start(nl), f_end(nl), n_features(nl);
    Rcpp::NumericVector row_sum(nl), ss_dev(nl), trace(nl);
    for (std::size_t c = 0; c < nl; ++c) {
      const zelqa::reliability::LedgerRow& row = r.ledger[c];
      f_start[c] = row.f_start;
      f_end[c] = row.f_end;
      n_features[c] = row.n_features;
      row_sum[c] = row.max_abs_row_sum;
      ss_dev[c] = row.max_abs_ss_dev;
      trace[c] = row.trace_contrib;
    }
    Rcpp::DataFrame ledger = Rcpp::DataFrame::create(
        Rcpp::Named("f_start") = f_start, Rcpp::Named("f_end") = f_end, Rcpp::Named("n_features") = n_features,
        Rcpp::Named("max_abs_row_sum") = row_sum, Rcpp::Named("max_abs_ss_dev") = ss_dev,
        Rcpp::Named("trace_contrib") = trace, Rcpp::Named("stringsAsFactors") = false);
    Rcpp::List invariants = Rcpp::List::create(
        Rcpp::Named("e_trace") = r.e_trace, Rcpp::Named("e_center") = r.e_center,
        Rcpp::Named("sym_err") = r.sym_err, Rcpp::Named("neg_mass") = r.neg_mass,
        Rcpp::Named("min_eig_ratio") = r.min_eig_ratio,
        Rcpp::Named("num_rank") = static_cast<double>(r.num_rank));
    return Rcpp::List::create(
        Rcpp::Named("G") = G, Rcpp::Named("ids") = id_names,
        Rcpp::Named("p_eff") = static_cast<double>(r.p_eff), Rcpp::Named("n_pr") = static_cast<double>(r.n_pr),
        Rcpp::Named("N_all") = static_cast<double>(r.N_all), Rcpp::Named("chunk") = static_cast<double>(r.chunk),
        Rcpp::Named("n_chunks") = r.n_chunks, Rcpp::Named("last_chunk") = static_cast<double>(r.last_chunk),
        Rcpp::Named("eigen_threads") = r.eigen_threads, Rcpp::Named("invariants") = invariants,
        Rcpp::Named("ledger") = ledger);
  });
}
