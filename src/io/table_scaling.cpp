// The normalisation of stored tables: the column means and standard
// deviations of each table, stored as its statistics, and its centred and
// scaled copy.
#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/memory.hpp"
#include "storage/hdf5_dataset.hpp"
#include "storage/hdf5_dims.hpp"

#include "algebra/normalize.hpp"
#include "io/file_contract.h"
#include "io/table_scaling.h"
#include "storage/hdf5_names.hpp"

namespace zelqa {

namespace {

// Means (row 0) and standard deviations with divisor n - 1 (row 1) of the
// columns of an open n x p dataset, read in blocks of whole columns; a block
// holding a value that is not finite is refused before any arithmetic. The
// first column whose values are all equal is noted in `first_constant`.
Eigen::MatrixXd column_mean_sd(Corvane::hdf5Dataset& src, const std::string& table, hsize_t* first_constant) {
  // Rows are observations and columns variables, as R sees the table; the block reads below give
  // the column offset first because the file stores the columns on its first dimension.
  const hsize_t n = src.nrows();
  const hsize_t p = src.ncols();
  Eigen::MatrixXd stats(2, static_cast<Eigen::Index>(p));
  try {
    const hsize_t limit = 1073741823;  // 2^30 - 1 values
    // Keeps width times the longer side within the limit. For n = 1000 and p = 50000 this gives
    // 1073741823 / 50000 = 21474 columns, so the loop reads 21474, 21474 and 7052. The inner
    // maximum with 1 avoids a division by zero for an empty table.
    hsize_t width = n > limit ? 1 : limit / std::max<hsize_t>(std::max<hsize_t>(n, p), 1);
    // The block also stays within the memory rule's budget.
    const double budget_values = Corvane::memory_limit_mb(Corvane::getAvailableMemoryMB()) * 1048576.0 / 8.0;
    // The lower bound of 1.0 means a single column larger than the budget is still read, one
    // column at a time.
    const hsize_t fit = static_cast<hsize_t>(std::max(1.0, budget_values / std::max<double>(1.0, n)));
    // The width must be at least 1, since the loop advances by it; with p above the limit the
    // division above gives 0.
    width = std::max<hsize_t>(1, std::min(width, fit));
    Eigen::MatrixXd block;
    for (hsize_t c = 0; c < p; c += width) {
      const hsize_t k = std::min(width, p - c);
      block.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(k));
      if (n > 0) src.readDatasetBlock({c, 0}, {k, n}, {1, 1}, {1, 1}, block.data());
      // Passing c turns a position inside the block into the table's own column number in the
      // message.
      check_finite(block, c, table);
      const double dn = static_cast<double>(n);
      for (hsize_t j = 0; j < k; ++j) {
        const Eigen::Index col = static_cast<Eigen::Index>(j);
        const double mean = block.col(col).sum() / dn;
        // The mean is subtracted before squaring. For the values 1, 2, 3 the mean is 2, the sum of
        // squares 2 and the standard deviation sqrt(2 / 2) = 1.
        const double ss = (block.col(col).array() - mean).square().sum();
        stats(0, static_cast<Eigen::Index>(c + j)) = mean;
        stats(1, static_cast<Eigen::Index>(c + j)) = std::sqrt(ss / (dn - 1.0));
        // A value of p in first_constant means none found yet, so later constant columns do not
        // replace the first. Smallest and largest are compared exactly because a rounded mean can
        // leave a constant column with a tiny nonzero deviation. The test on n keeps minCoeff away
        // from an empty column.
        if (first_constant != nullptr && *first_constant == p && n > 0 &&
            block.col(col).minCoeff() == block.col(col).maxCoeff()) {
          *first_constant = c + j;
        }
      }
    }
  } catch (NonFinite&) {
    // Handlers are tried in order and NonFinite is a std::exception, so without this one the last
    // handler would turn it into a plain runtime_error and callers could not tell it apart.
    throw;
  } catch (H5::FileIException&) {
    // The HDF5 C++ exceptions do not derive from std::exception, so the general handler would not
    // catch them.
    throw std::runtime_error("get_HDF5_mean_sd_by_column (File IException)");
  } catch (H5::DataSetIException&) {
    throw std::runtime_error("get_HDF5_mean_sd_by_column (DataSet IException)");
  } catch (std::exception& e) {
    throw std::runtime_error(std::string("get_HDF5_mean_sd_by_column function: ") + e.what());
  }
  return stats;
}

}  // namespace

TableStatistics column_statistics(const std::string& file, const std::string& group,
                                  const std::string& table) {
  std::unique_ptr<Corvane::hdf5Dataset> src = open_dataset(file, group, table);
  if (src->getDatasetptr() == nullptr)
    throw std::runtime_error("run_normalize: cannot open " + group + "/" + table);
  TableStatistics out;
  out.rows = src->nrows();
  // The column count is the marker column_mean_sd expects for none found; it is turned into the
  // public value `none` once the scan is over.
  out.first_constant = src->ncols();
  out.values = column_mean_sd(*src, table, &out.first_constant);
  if (out.first_constant == src->ncols()) out.first_constant = TableStatistics::none;
  return out;
}

// Tables are handled one after another, so a failure at the third leaves this loop with the first
// two already processed. A given `statistics` is matched to `tables` by position and must have an
// entry for each of them.
void run_normalize(const std::string& file, const std::string& in_group, const std::string& out_group,
                   const std::string& stats_group, const std::vector<std::string>& tables, bool center,
                   bool scale, Rcpp::Nullable<int> threads, const std::vector<TableStatistics>* statistics) {
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const std::string& t = tables[i];
    // Asked once per table, before any work on it begins.
    Corvane::check_interrupt();
    std::unique_ptr<Corvane::hdf5Dataset> src = open_dataset(file, in_group, t);
    if (src->getDatasetptr() == nullptr) {
      throw std::runtime_error("run_normalize: cannot open " + in_group + "/" + t);
    }
    const hsize_t n = src->nrows();
    const hsize_t p = src->ncols();
    Eigen::MatrixXd stats =
        statistics != nullptr ? (*statistics)[i].values : column_mean_sd(*src, t, nullptr);

    // The column names label the rows of the statistics table and both lists label the scaled
    // copy, so they are read before either is written.
    Rcpp::List dimnames = src->readDimnames();
    Rcpp::CharacterVector rownames = dimnames["rownames"];
    Rcpp::CharacterVector colnames = dimnames["colnames"];
    // The transpose turns 2 x p into p x 2: a table of 4 columns gets 4 rows named after them,
    // with the mean under "center" and the deviation under "scale". An earlier statistics table is
    // replaced.
    write_full(file, stats_group, t, stats.transpose(), 0, Rcpp::Nullable<Rcpp::CharacterVector>(colnames),
               Rcpp::Nullable<Rcpp::CharacterVector>(Rcpp::CharacterVector::create("center", "scale")), true);

    std::unique_ptr<Corvane::hdf5Dataset> out(new Corvane::hdf5Dataset(file, out_group, t, true));
    // HDF5 fixes a dataset's filters when it is created, so the source's compression level has to
    // be set before createDataset.
    out->setCompressionLevel(src->getCompressionLevel());
    out->createDataset(n, p, "real", -1);
    if (out->getDatasetptr() == nullptr) {
      throw std::runtime_error("run_normalize: cannot create " + out_group + "/" + t);
    }
    // This call takes the statistics in their 2 x p form, not the transposed form that was stored.
    Corvane::RcppNormalizeHdf5(src.get(), out.get(), stats, Rcpp::Nullable<int>(R_NilValue), center, scale,
                               false, false, false, threads);
    {
      // The inner braces destroy the names writer before the dataset it points to.
      Corvane::hdf5Dims names(out.get(), true);
      names.writeDimnames(rownames, colnames);
    }
  }
}

}  // namespace zelqa
