// Test-only routines for the package's dataset object. Built by the test
// suite with CORVANE_TEST_SEAM.
#include "frame/frame.h"
#include "frame/zelqa_dataset.h"

using namespace zelqa::frame;

extern "C" {

// Asks for the HDF5 dataset before opening it, then opens it and asks again;
// returns the dataset's name as HDF5 knows it.
SEXP t_zelqa_dataset_handle(SEXP path, SEXP group, SEXP name, SEXP open_first) {
  return call([&]() -> SEXP {
    zelqa::zelqaDataset ds(as_string(path), as_string(group), as_string(name));
    if (as_bool(open_first)) ds.openDataset();
    return Rcpp::wrap(ds.getH5Dataset().getObjName());
  });
}

}
