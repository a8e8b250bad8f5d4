// Test-only routines for the dataset object the attribute routines use.
// Built by the test suite with CORVANE_TEST_SEAM.
#include <Corvane>

#include "frame/frame.h"

using namespace zelqa::frame;

extern "C" {

// The dataset object's HDF5 dataset, asked for before or after opening it:
// its name as HDF5 knows it, or NULL while the dataset is not open.
SEXP t_zelqa_dataset_handle(SEXP path, SEXP group, SEXP name, SEXP open_first) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), as_string(group), as_string(name), false);
    if (as_bool(open_first)) ds.openDataset();
    if (ds.getDatasetptr() == nullptr) return R_NilValue;
    return Rcpp::wrap(ds.getDatasetptr()->getObjName());
  });
}

}
