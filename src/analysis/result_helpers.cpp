#include "analysis/result_helpers.h"

#include <memory>
#include <stdexcept>

namespace zelqa {

Rcpp::CharacterVector component_names(int ncomp) {
  Rcpp::CharacterVector out(ncomp > 0 ? ncomp : 0);
  for (int k = 0; k < ncomp; ++k) out[k] = "comp" + std::to_string(k + 1);
  return out;
}

void check_rows(const std::string& file, const std::string& group, const std::string& name,
                hsize_t rows, const char* context) {
  Corvane::hdf5Dataset ds(file, group, name, false);
  ds.openDataset();
  if (ds.nrows() != rows) {
    throw std::runtime_error(std::string(context) + ": '" + group + "/" + name + "' has " +
                             std::to_string(ds.nrows()) + " rows but Y has " + std::to_string(rows));
  }
}

Rcpp::CharacterVector stored_colnames(const std::string& file, const std::string& group,
                                      const std::string& name) {
  Corvane::hdf5Dataset ds(file, group, name, false);
  ds.openDataset();
  return Rcpp::as<Rcpp::CharacterVector>(ds.readDimnames()["colnames"]);
}

}  // namespace zelqa
