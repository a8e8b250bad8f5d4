// TEMPORARY stand-in for the alignment step's reader of presence vectors,
// with its final signature. Remove this file (and pending_pipeline16.cpp)
// when the pipeline's shared declarations provide it.
#ifndef ZELQA_ANALYSIS_PENDING_PIPELINE16_H
#define ZELQA_ANALYSIS_PENDING_PIPELINE16_H

#include <string>
#include <vector>

namespace zelqa {

// 0-based increasing positions of the individuals present in w/K/table
// (an entry counts as present unless it is exactly 0.0).
std::vector<int> present_positions(const std::string& file, const std::string& group,
                                   const std::string& table);

}  // namespace zelqa

#endif
