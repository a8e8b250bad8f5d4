// The normalisation of stored tables, shared by the analysis and the
// diagnostics: column statistics and the centred and scaled copy.
#ifndef ZELQA_IO_TABLE_SCALING_H
#define ZELQA_IO_TABLE_SCALING_H

#include <RcppEigen.h>
#include <H5Cpp.h>

#include <limits>
#include <string>
#include <vector>

namespace zelqa {

// The column statistics of one stored table, read without writing anything.
struct TableStatistics {
  static constexpr hsize_t none = std::numeric_limits<hsize_t>::max();
  Eigen::MatrixXd values;        // 2 x p: means, then standard deviations (divisor n - 1)
  hsize_t rows = 0;              // n
  hsize_t first_constant = none;  // the first column whose values are all equal (0-based)
};

// Reads group/table in blocks of whole columns and returns its statistics;
// a value that is not finite is refused (NonFinite).
TableStatistics column_statistics(const std::string& file, const std::string& group,
                                  const std::string& table);

// Column statistics (mean, sd with divisor n - 1) into stats_group/t and the
// centred and scaled copy into out_group/t. With `statistics` (one per table,
// from column_statistics) the tables' statistics are not read again.
void run_normalize(const std::string& file, const std::string& in_group, const std::string& out_group,
                   const std::string& stats_group, const std::vector<std::string>& tables, bool center,
                   bool scale, Rcpp::Nullable<int> threads,
                   const std::vector<TableStatistics>* statistics = nullptr);

}  // namespace zelqa

#endif
