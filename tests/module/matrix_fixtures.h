// Stored-matrix fixtures of the block-algebra test modules: write an R matrix
// as a dataset and open a dataset as a plain or internal object.
#ifndef ZELQA_TEST_MATRIX_FIXTURES_H
#define ZELQA_TEST_MATRIX_FIXTURES_H

#include <memory>
#include <string>

#include <Corvane>

namespace {

// Writes the R matrix `m` as the dataset `dspath` of `path` (the file is
// created when missing, the dataset replaced) with deflate level `level`.
inline void write_matrix(const std::string& path, const std::string& dspath, SEXP m, int level) {
  {
    Corvane::hdf5File f(path, false);
    f.createFile();
  }
  Corvane::hdf5Dataset ds(path, dspath, true);
  ds.createDataset(static_cast<hsize_t>(Rf_nrows(m)), static_cast<hsize_t>(Rf_ncols(m)), "real", level);
  ds.writeDataset(Rcpp::RObject(m));
}

// The existing dataset `dspath` of `path`, opened, as a plain or an internal
// object (each holds its own file handle).
inline std::unique_ptr<Corvane::hdf5Dataset> open_matrix(const std::string& path, const std::string& dspath,
                                                         bool internal) {
  std::unique_ptr<Corvane::hdf5Dataset> ds;
  if (internal) {
    ds.reset(new Corvane::hdf5DatasetInternal(path, dspath, false));
  } else {
    ds.reset(new Corvane::hdf5Dataset(path, dspath, false));
  }
  ds->openDataset();
  return ds;
}

}  // namespace

#endif
