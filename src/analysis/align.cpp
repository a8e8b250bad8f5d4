// Alignment: J stored tables with overlapping sets of individuals become J
// tables over one universe of m individuals (w/X/t, zero rows where a table
// lacks an individual) with their presence vectors (w/K/t).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "algebra/products_blocks.hpp"
#include "common/r_alloc.hpp"
#include "common/test_seam.hpp"
#include "storage/hdf5_dataset.hpp"
#include "storage/hdf5_dims.hpp"

#include "analysis/front_ends.h"
#include "analysis/pipeline.h"
#include "frame/front_end.h"
#include "io/file_contract.h"

namespace zelqa {

namespace {

// Values held by one column block of the copy (the source block and the
// padded block are each at most about this many doubles).
constexpr hsize_t kCopyBlockElements = 4000000;

}  // namespace

Rcpp::CharacterVector run_getK(const std::string& file, const std::string& group,
                               const std::vector<std::string>& tables, const std::string& out_group) {
  if (tables.size() < 2) {
    // A missing group is the cause to name, not the count of its tables.
    analysis::require_source_group(file, group);
    throw std::runtime_error("need at least two tables");
  }
  const std::size_t J = tables.size();

  // Row names, type and size of every table, checked before anything is
  // written: the copy indexes the names by the stored rows.
  const std::vector<analysis::Source> sources = analysis::check_sources(file, group, tables);

  // Union in order of first appearance.
  std::vector<std::string> universe;
  std::unordered_map<std::string, std::int32_t> position;
  std::size_t min_count = std::numeric_limits<std::size_t>::max(), max_count = 0;
  for (std::size_t t = 0; t < J; ++t) {
    min_count = std::min(min_count, sources[t].ids.size());
    max_count = std::max(max_count, sources[t].ids.size());
    for (const std::string& id : sources[t].ids) {
      if (position.count(id)) continue;
      if (universe.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::runtime_error("run_getK: more than 2147483647 individuals");
      }
      position.emplace(id, static_cast<std::int32_t>(universe.size()));
      universe.push_back(id);
    }
  }
  // Tables of unequal row-name counts: byte-wise sorted universe
  // (std::string compares as unsigned bytes, a prefix first).
  if (min_count != max_count && !universe.empty()) {
    std::sort(universe.begin(), universe.end());
    for (std::size_t i = 0; i < universe.size(); ++i) position[universe[i]] = static_cast<std::int32_t>(i);
  }
  const hsize_t m = universe.size();
  // Made while the file is open: a refused allocation unwinds C++.
  Rcpp::CharacterVector rn = Corvane::r_guarded([&]() {
    Rcpp::CharacterVector v(universe.size());
    for (std::size_t i = 0; i < universe.size(); ++i) v[i] = universe[i];
    return v;
  });

  for (std::size_t t = 0; t < J; ++t) {
    Corvane::check_interrupt();
    const std::string& name = tables[t];
    // Opened and checked against its row names by the first pass.
    std::unique_ptr<Corvane::hdf5Dataset> src(new Corvane::hdf5Dataset(file, group, name, false));
    src->openDataset();
    const hsize_t n = src->nrows();
    const hsize_t p = src->ncols();
    Rcpp::List dimnames = src->readDimnames();
    Rcpp::CharacterVector colnames = dimnames["colnames"];

    std::vector<std::int32_t> rows(n);
    std::vector<double> presence(m, 0.0);
    for (hsize_t r = 0; r < n; ++r) {
      rows[r] = position.at(sources[t].ids[r]);
      presence[rows[r]] = 1.0;
    }

    std::unique_ptr<Corvane::hdf5Dataset> x(new Corvane::hdf5Dataset(file, out_group + "/X", name, true));
    x->setCompressionLevel(src->getCompressionLevel());
    x->createDataset(m, p, "real", -1);

    // Column blocks sized by the larger of the source's and the universe's
    // row counts, so that neither buffer exceeds the block budget, then
    // rounded to whole chunks of the copy: each block write then covers whole
    // chunks and goes to the store's parallel chunk writer.
    const hsize_t budget = Corvane::test_seam::value("pipeline_block_elements", kCopyBlockElements);
    const hsize_t tall = std::max<hsize_t>(std::max<hsize_t>(n, m), 1);
    const hsize_t width = static_cast<hsize_t>(
        Corvane::detail::chunk_aligned_step(x.get(), 0, std::max<hsize_t>(1, budget / tall)));
    std::vector<double> in, padded;
    for (hsize_t c = 0; c < p; c += width) {
      Corvane::check_interrupt();
      const hsize_t k = std::min(width, p - c);
      in.resize(n * k);
      if (n > 0) src->readDatasetBlock({c, 0}, {k, n}, {1, 1}, {1, 1}, in.data());
      analysis::check_finite(Eigen::Map<const Eigen::MatrixXd>(in.data(), static_cast<Eigen::Index>(n),
                                                               static_cast<Eigen::Index>(k)),
                             c, name);
      padded.assign(m * k, 0.0);
      for (hsize_t j = 0; j < k; ++j) {
        const double* from = in.data() + j * n;
        double* to = padded.data() + j * m;
        for (hsize_t r = 0; r < n; ++r) to[rows[r]] = from[r];
      }
      if (m > 0) x->writeDatasetBlock(std::move(padded), {c, 0}, {k, m}, {1, 1}, {1, 1});
      padded.clear();
    }
    {
      Corvane::hdf5Dims names(x.get(), true);
      names.writeDimnames(rn, colnames);
    }

    std::unique_ptr<Corvane::hdf5Dataset> K(new Corvane::hdf5Dataset(file, out_group + "/K", name, true));
    K->setCompressionLevel(src->getCompressionLevel());
    K->createDataset(m, 1, "real", -1);
    if (m > 0) K->writeDatasetBlock(std::move(presence), {0, 0}, {1, m}, {1, 1}, {1, 1});
  }
  return rn;
}

std::vector<int> present_positions(const std::string& file, const std::string& group,
                                   const std::string& table) {
  Eigen::MatrixXd K = read_full(file, group + "/K", table);
  std::vector<int> out;
  const int m = static_cast<int>(K.rows());
  if (K.cols() < 1) return out;
  for (int i = 0; i < m; ++i) {
    if (!(K(i, 0) == 0.0)) out.push_back(i);
  }
  return out;
}

}  // namespace zelqa

Rcpp::List zelqa_getK_rcpp(std::string file, std::string group, std::vector<std::string> tables,
                           std::string out_group) {
  Rcpp::CharacterVector rn = zelqa::frame::guarded("zelqa_getK_rcpp", zelqa::frame::kSubsystem, [&]() {
    zelqa::analysis::CallPlan plan;
    plan.tables = tables;
    for (const std::string& t : tables) plan.read(group, t);
    zelqa::analysis::plan_steps(plan, out_group, "", zelqa::analysis::kAlign, {}, {});
    zelqa::analysis::check_call(plan);
    return zelqa::run_getK(file, group, tables, out_group);
  });
  return Rcpp::List::create(Rcpp::Named("filename") = file, Rcpp::Named("out_group") = out_group,
                            Rcpp::Named("datasets") = tables,
                            Rcpp::Named("m") = static_cast<int>(rn.size()), Rcpp::Named("rn") = rn);
}
