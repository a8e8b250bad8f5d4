// TEMPORARY stand-ins: the correlation and scores steps are built elsewhere.
// Until they land these write nothing, so an analysis leaves no correlations,
// weights or scores in the file.
#include "pending_results.h"

namespace zelqa {

void run_cor_ave(const std::string&, const std::string&, const std::vector<std::string>&, int,
                 const std::string&) {}
void run_scores(const std::string&, const std::string&, const std::vector<std::string>&, int,
                const std::string&) {}
void run_scores_svd(const std::string&, const std::string&, const std::vector<std::string>&, int,
                    const std::vector<double>&, int, const std::string&) {}

}  // namespace zelqa
