// TEMPORARY stand-in; see pending_pipeline16.h.
#include "pending_pipeline16.h"

#include "frame/file_contract.h"

namespace zelqa {

// Scans the first column of the presence dataset from the top, which keeps the positions
// increasing. Entries 1, 0, NaN give 0 and 2.
std::vector<int> present_positions(const std::string& file, const std::string& group,
                                   const std::string& table) {
  Eigen::MatrixXd K = read_full(file, group + "/K", table);
  std::vector<int> out;
  for (Eigen::Index i = 0; i < K.rows(); ++i) {
    if (!(K(i, 0) == 0.0)) out.push_back(static_cast<int>(i));
  }
  return out;
}

}  // namespace zelqa
