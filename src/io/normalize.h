// The normalisation of stored tables, shared by the analysis and the
// diagnostics: column statistics and the centred and scaled copy.
#ifndef ZELQA_IO_NORMALIZE_H
#define ZELQA_IO_NORMALIZE_H

#include <Rcpp.h>

#include <string>
#include <vector>

namespace zelqa {

// Column statistics (mean, sd with divisor n - 1) into stats_group/t and the
// centred and scaled copy into out_group/t.
void run_normalize(const std::string& file, const std::string& in_group, const std::string& out_group,
                   const std::string& stats_group, const std::vector<std::string>& tables, bool center,
                   bool scale, Rcpp::Nullable<int> threads);

}  // namespace zelqa

#endif
