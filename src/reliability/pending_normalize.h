// Stand-in for the analysis normalisation step until it is part of the
// library: same signature as zelqa::run_normalize of the analysis pipeline.
#ifndef ZELQA_RELIABILITY_PENDING_NORMALIZE_H
#define ZELQA_RELIABILITY_PENDING_NORMALIZE_H

#include <Corvane>

#include <string>
#include <vector>

namespace zelqa {
void run_normalize(const std::string& file, const std::string& in_group, const std::string& out_group,
                   const std::string& stats_group, const std::vector<std::string>& tables, bool center,
                   bool scale, Rcpp::Nullable<int> threads);
}

#endif
