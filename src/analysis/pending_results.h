// TEMPORARY stand-ins for the correlation and scores steps until they land
// (see pending_results.cpp): same signatures as the real steps.
#ifndef ZELQA_ANALYSIS_PENDING_RESULTS_H
#define ZELQA_ANALYSIS_PENDING_RESULTS_H

#include <Corvane>

#include <string>
#include <vector>

namespace zelqa {

void run_cor_ave(const std::string& file, const std::string& group, const std::vector<std::string>& tables,
                 int ncomp, const std::string& out);
void run_scores(const std::string& file, const std::string& group, const std::vector<std::string>& tables,
                int ncomp, const std::string& out);
void run_scores_svd(const std::string& file, const std::string& group, const std::vector<std::string>& tables,
                    int inv_method, const std::vector<double>& lambda, int ncomp, const std::string& out);

}  // namespace zelqa

#endif
