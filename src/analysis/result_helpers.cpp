/*
 * Opens stored datasets to check their row counts, read their column names and serve them as
 * blocks of whole columns or rows. The StoredBlocks constructor fixes the dimensions and decides
 * whether the matrix is held whole. A held matrix goes through read_block once at full length;
 * otherwise block_length sets the step from the memory budget and read_block is called for each
 * offset in turn.
 */
#include "common/memory.hpp"
#include "algebra/products_blocks.hpp"
#include "common/r_values.hpp"
#include "common/test_seam.hpp"
#include "storage/hdf5_dataset.hpp"

#include "analysis/result_helpers.h"

#include <cstdint>
#include <limits>

#include <memory>
#include <stdexcept>

#include "analysis/pipeline.h"

namespace zelqa {

Rcpp::CharacterVector component_names(int ncomp) {
  Rcpp::CharacterVector out(ncomp > 0 ? ncomp : 0);
  for (int k = 0; k < ncomp; ++k) out[k] = "comp" + std::to_string(k + 1);
  return out;
}

void check_rows(const std::string& file, const std::string& group, const std::string& name,
                hsize_t rows, const char* context) {
  Corvane::hdf5Dataset ds(file, group, name, false);
  ds.openDataset();
  if (ds.nrows() != rows) {
    throw std::runtime_error(std::string(context) + ": '" + group + "/" + name + "' has " +
                             std::to_string(ds.nrows()) + " rows but Y has " + std::to_string(rows));
  }
}

Rcpp::CharacterVector stored_colnames(const std::string& file, const std::string& group,
                                      const std::string& name) {
  Corvane::hdf5Dataset ds(file, group, name, false);
  ds.openDataset();
  return Corvane::r_values::character(ds.readDimnames()["colnames"]);
}

StoredBlocks::StoredBlocks(const std::string& file, const std::string& group, const std::string& name,
                           Cut cut)
    : ds_(new Corvane::hdf5Dataset(file, group, name, false)), cut_(cut) {
  ds_->openDataset();
  const std::uint64_t r = ds_->nrows(), c = ds_->ncols();
  // The sizes come from the file: a product that overflows never fits.
  const bool overflows = r > 0 && c > std::numeric_limits<std::uint64_t>::max() / 8 / r;
  // Eigen::Index is signed, so this test must come before the casts below, which could otherwise
  // give negative dimensions.
  if (r > static_cast<std::uint64_t>(std::numeric_limits<Eigen::Index>::max()) ||
      c > static_cast<std::uint64_t>(std::numeric_limits<Eigen::Index>::max())) {
    throw std::runtime_error("'" + group + "/" + name + "' is too large to index");
  }
  rows_ = static_cast<Eigen::Index>(r);
  cols_ = static_cast<Eigen::Index>(c);
  // The overflow test comes first, so fits_in_memory is asked only about sizes whose byte count r
  // * c * 8 fits in 64 bits.
  held_ = !overflows && Corvane::fits_in_memory(r, c);
}

double block_budget_elements() {
  const double limit_mb = Corvane::memory_limit_mb(Corvane::getAvailableMemoryMB());
  // A limit of 400 MB gives 400 * 1048576 / 32 = 13,107,200 values; from about 488 MB the cap
  // applies. A negative limit counts as 0.
  return std::min(16000000.0, std::max(0.0, limit_mb) * 1048576.0 / 8.0 / 4.0);
}

Eigen::Index StoredBlocks::block_length() {
  const double elements = Corvane::test_seam::value("result_block_elements", block_budget_elements());
  const Eigen::Index across = std::max<Eigen::Index>(1, cut_ == by_columns ? rows_ : cols_);
  const Eigen::Index length = std::max<Eigen::Index>(1, cut_ == by_columns ? cols_ : rows_);
  // With 1,000,000 rows cut by columns, 16,000,000 values give a step of 16 columns. A column
  // longer than the budget is still read whole, as a step of 1.
  Eigen::Index step = static_cast<Eigen::Index>(std::max(1.0, elements / static_cast<double>(across)));
  step = static_cast<Eigen::Index>(
      Corvane::detail::chunk_aligned_step(ds_.get(), cut_ == by_columns ? 0 : 1, static_cast<std::uint64_t>(step)));
  // The step stays at least 1 even for an empty matrix, because the loop in each() advances by it
  // and would never end on 0.
  return std::max<Eigen::Index>(1, std::min(step, length));
}

Eigen::MatrixXd StoredBlocks::read_block(Eigen::Index at, Eigen::Index count) {
  if (cut_ == by_rows) return analysis::read_rows(*ds_, static_cast<hsize_t>(at), static_cast<hsize_t>(count));
  Eigen::MatrixXd out(rows_, count);
  if (rows_ == 0 || count == 0) return out;
  // Dataset order {cols, rows}: the buffer of count {count, rows} is the
  // column-major rows x count matrix.
  ds_->readDatasetBlock({static_cast<hsize_t>(at), 0}, {static_cast<hsize_t>(count), static_cast<hsize_t>(rows_)},
                        {1, 1}, {1, 1}, out.data());
  return out;
}

}  // namespace zelqa
