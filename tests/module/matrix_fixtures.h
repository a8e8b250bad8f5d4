// Stored-matrix fixtures of the block-algebra test modules: write an R matrix
// as a dataset and open a dataset as a plain or internal object. Each module
// that includes it also exports the routine t_write_matrix.
#ifndef ZELQA_TEST_MATRIX_FIXTURES_H
#define ZELQA_TEST_MATRIX_FIXTURES_H

#include <memory>
#include <string>

#include <Corvane>

#include "frame/frame.h"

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

// Test-seam knobs replaced for one call: every knob is restored when the
// object goes, also when the call fails.
struct SeamKnobs {
  SeamKnobs() = default;
  SeamKnobs(const SeamKnobs&) = delete;
  SeamKnobs& operator=(const SeamKnobs&) = delete;
  ~SeamKnobs() { Corvane::test_seam::clear_all(); }
  // Replaces knob `name` by the R number `value`; R NULL keeps the normal value.
  void set(const char* name, SEXP value) {
    if (!Rf_isNull(value)) Corvane::test_seam::set(name, Rcpp::as<double>(value));
  }
};

}  // namespace

extern "C" SEXP t_write_matrix(SEXP path, SEXP dspath, SEXP m, SEXP level) {
  return zelqa::frame::call([&]() -> SEXP {
    write_matrix(Rcpp::as<std::string>(path), Rcpp::as<std::string>(dspath), m, Rcpp::as<int>(level));
    return R_NilValue;
  });
}

#endif
