// Helpers shared by the result steps of the analysis.
#ifndef ZELQA_ANALYSIS_RESULT_HELPERS_H
#define ZELQA_ANALYSIS_RESULT_HELPERS_H

#include <RcppEigen.h>
#include <H5Cpp.h>

#include <algorithm>
#include <memory>
#include <string>

#include "storage/hdf5_dataset.hpp"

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

// The values one block of a streamed pass may hold under the memory rule: a
// quarter of its limit, at most 16,000,000.
double block_budget_elements();

// A stored matrix read in blocks of whole columns or whole rows, for the
// passes of the result steps over tables and square matrices. When the whole
// matrix fits the memory rule it is read once, on the first pass, and held for
// the passes after it. Otherwise every pass reads it block by block in order,
// each block holding at most block_budget_elements() values, cut on chunk
// boundaries where the budget allows. A pass polls for a user interrupt
// before each block.
class StoredBlocks {
 public:
  enum Cut { by_columns, by_rows };

  StoredBlocks(const std::string& file, const std::string& group, const std::string& name, Cut cut);

  Eigen::Index rows() const { return rows_; }
  Eigen::Index cols() const { return cols_; }
  Corvane::hdf5Dataset& dataset() { return *ds_; }

  // Calls body(offset, block) for every block in order: `block` holds all
  // rows of the columns offset .. offset + block.cols() - 1 (by_columns), or
  // all columns of the rows offset .. offset + block.rows() - 1 (by_rows).
  template <class Body>
  void each(Body&& body) {
    if (held_) {
      if (!read_) {
        whole_ = read_block(0, cut_ == by_columns ? cols_ : rows_);
        read_ = true;
      }
      body(Eigen::Index(0), static_cast<const Eigen::MatrixXd&>(whole_));
      return;
    }
    const Eigen::Index length = cut_ == by_columns ? cols_ : rows_;
    const Eigen::Index step = block_length();
    for (Eigen::Index at = 0; at < length; at += step) {
      Corvane::check_interrupt();
      const Eigen::MatrixXd block = read_block(at, std::min(step, length - at));
      body(at, block);
    }
  }

 private:
  Eigen::MatrixXd read_block(Eigen::Index at, Eigen::Index count);
  Eigen::Index block_length();

  std::unique_ptr<Corvane::hdf5Dataset> ds_;
  Cut cut_;
  Eigen::Index rows_ = 0, cols_ = 0;
  bool held_ = false, read_ = false;
  Eigen::MatrixXd whole_;
};

}  // namespace zelqa

#endif
