// Helpers shared by the result steps of the analysis.
#ifndef ZELQA_ANALYSIS_RESULT_HELPERS_H
#define ZELQA_ANALYSIS_RESULT_HELPERS_H

#include <Corvane>

#include <string>

namespace zelqa {

// "comp1" .. "comp<ncomp>" (empty when ncomp <= 0).
Rcpp::CharacterVector component_names(int ncomp);

// Refuses group/name when its stored row count is not `rows`: the steps
// index it by the rows of the consensus.
void check_rows(const std::string& file, const std::string& group, const std::string& name,
                hsize_t rows, const char* context);

// The stored column names of group/name (empty when none are stored).
Rcpp::CharacterVector stored_colnames(const std::string& file, const std::string& group,
                                      const std::string& name);

}  // namespace zelqa

#endif
