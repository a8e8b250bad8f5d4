// Test-only routines for the dataset object the attribute routines use.
// Built by the test suite with CORVANE_TEST_SEAM.
#include <Corvane>

#include "frame/frame.h"
#include "tables/attributes.cpp"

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

// Writes the named list as attributes of the group, or of the dataset
// group/dataset, in one routine call through the writer of many attributes,
// then fails the call with "injected failure" when `fail` is TRUE. Unlike the
// front end, nothing is checked against the object before the first write, so
// a value HDF5 refuses fails the call midway.
SEXP t_write_attrs_then_fail(SEXP path, SEXP group, SEXP dataset, SEXP attrs, SEXP fail) {
  return call([&]() -> SEXP {
    Corvane::hdf5File file(as_string(path), false);
    file.openFile("rw");
    const Rcpp::List values(attrs);
    const Rcpp::CharacterVector names = zelqa::named_list_names(values, "attrs");
    const std::string d = as_string(dataset);
    if (d.empty()) {
      H5::Group g = file.getFileptr()->openGroup(as_string(group));
      zelqa::attr::writeAttributes(g, values, names);
    } else {
      H5::DataSet ds = file.getFileptr()->openDataSet(as_string(group) + "/" + d);
      zelqa::attr::writeAttributes(ds, values, names);
    }
    if (as_bool(fail)) throw std::runtime_error("injected failure");
    return R_NilValue;
  });
}

}
