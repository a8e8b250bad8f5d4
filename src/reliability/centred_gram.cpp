// Double centring of a participant Gram over the participants a block
// observed, from R or from the file, and the whole-matrix reader of the
// reliability tests.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/front_end.h"
#include "io/file_contract.h"
#include "reliability/front_ends.h"
#include "reliability/grams.h"
#include "reliability/helpers.h"

namespace zelqa {
namespace reliability {

namespace {

// The presence mask of an R integer vector: only 0 and 1 (NA is negative).
std::vector<std::uint8_t> to_present_mask(const Rcpp::IntegerVector& present) {
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(present.size()));
  for (R_xlen_t i = 0; i < present.size(); ++i) {
    const int value = present[i];
    if (value != 0 && value != 1) throw std::runtime_error("present must contain only non-missing 0/1 values");
    mask[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
  }
  return mask;
}

}  // namespace

Eigen::MatrixXd gramc_core(const Eigen::MatrixXd& G, const std::vector<std::uint8_t>& present, const char* ctx) {
  const std::string c(ctx);
  const Eigen::Index n = G.rows();
  if (n < 2) throw std::runtime_error(c + ": Gram must contain at least 2 participants");
  if (G.cols() != n) throw std::runtime_error(c + ": Gsid not square");
  if (static_cast<Eigen::Index>(present.size()) != n) {
    throw std::runtime_error(c + ": present length != nrow(Gsid)");
  }
  if (!all_finite(G)) throw std::runtime_error(c + ": non-finite Gram entry");
  assert_sym(G, ctx);
  std::vector<Eigen::Index> idx;
  for (Eigen::Index i = 0; i < n; ++i) {
    const std::uint8_t b = present[static_cast<std::size_t>(i)];
    if (b > 1) throw std::runtime_error(c + ": present must be 0/1");
    if (b == 1) idx.push_back(i);
  }
  const Eigen::Index m = static_cast<Eigen::Index>(idx.size());
  if (m < 2) throw std::runtime_error(c + ": fewer than 2 observed participants (ineligible block)");

  Eigen::MatrixXd S(m, m);
  for (Eigen::Index b = 0; b < m; ++b) {
    for (Eigen::Index a = 0; a < m; ++a) S(a, b) = G(idx[a], idx[b]);
  }
  // Separate row and column means, so a Gram symmetric only within the
  // tolerance is centred with its own means.
  const double dm = static_cast<double>(m);
  const Eigen::VectorXd r = S.rowwise().sum() / dm;
  const Eigen::RowVectorXd col = S.colwise().sum() / dm;
  const double g = S.sum() / (dm * dm);
  // ((S - r) - c) + g, in that order for every entry.
  S.colwise() -= r;
  S.rowwise() -= col;
  S.array() += g;

  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(n, n);
  for (Eigen::Index b = 0; b < m; ++b) {
    for (Eigen::Index a = 0; a < m; ++a) out(idx[a], idx[b]) = S(a, b);
  }
  return out;
}

}  // namespace reliability
}  // namespace zelqa


Rcpp::NumericMatrix reliability_gramc_block_mem(Rcpp::NumericMatrix G, Rcpp::IntegerVector present) {
  return zelqa::frame::guarded("reliability_gramc_block_mem", zelqa::frame::kInMemory,
                                       [&]() -> Rcpp::NumericMatrix {
    // The mask is validated before the Gram is looked at.
    const std::vector<std::uint8_t> mask = zelqa::reliability::to_present_mask(present);
    const Eigen::MatrixXd g = zelqa::frame::eigen_matrix(G);
    return Rcpp::wrap(zelqa::reliability::gramc_core(g, mask, "gramc_block_mem"));
  });
}

Rcpp::List reliability_gramc_block_hdf5(std::string file, std::string group, std::string dataset,
                                        std::string out_group, std::string out_dataset,
                                        Rcpp::IntegerVector present, int level) {
  return zelqa::frame::guarded("reliability_gramc_block_hdf5", zelqa::frame::kSubsystem, [&]() -> Rcpp::List {
    const std::vector<std::uint8_t> mask = zelqa::reliability::to_present_mask(present);
    const Eigen::MatrixXd G = zelqa::read_full(file, group, dataset);
    const Eigen::MatrixXd C = zelqa::reliability::gramc_core(G, mask, "gramc_block_hdf5");
    // Without names, and refusing an existing output (fail-closed).
    const Rcpp::Nullable<Rcpp::CharacterVector> no_names(R_NilValue);
    zelqa::write_full_create(file, out_group, out_dataset, C, level, no_names, no_names, false);
    return Rcpp::List::create(Rcpp::Named("file") = file, Rcpp::Named("path") = out_group + "/" + out_dataset);
  });
}

Rcpp::NumericMatrix reliability_read_full_test(std::string file, std::string group, std::string dataset) {
  return zelqa::frame::guarded("reliability_read_full_test", zelqa::frame::kSubsystem,
                                       [&]() -> Rcpp::NumericMatrix {
    H5::Exception::dontPrint();
    return Rcpp::wrap(zelqa::read_full(file, group, dataset));
  });
}
