// Test-only routines over the package file contract.
#include <Corvane>

#include "frame/frame.h"
#include "io/file_contract.cpp"

using namespace zelqa::frame;

namespace {
Rcpp::Nullable<Rcpp::CharacterVector> optional_names(SEXP x) {
  return Rcpp::Nullable<Rcpp::CharacterVector>(x);
}
}  // namespace

extern "C" {

SEXP t_write_full(SEXP file, SEXP group, SEXP name, SEXP x, SEXP level, SEXP rn, SEXP cn,
                  SEXP overwrite) {
  return call([&]() -> SEXP {
    Eigen::MatrixXd X = Rcpp::as<Eigen::MatrixXd>(x);
    zelqa::write_full(as_string(file), as_string(group), as_string(name), X, as_int(level),
                      optional_names(rn), optional_names(cn), as_bool(overwrite));
    return R_NilValue;
  });
}

SEXP t_write_full_create(SEXP file, SEXP group, SEXP name, SEXP x, SEXP level, SEXP rn, SEXP cn,
                         SEXP overwrite) {
  return call([&]() -> SEXP {
    Eigen::MatrixXd X = Rcpp::as<Eigen::MatrixXd>(x);
    zelqa::write_full_create(as_string(file), as_string(group), as_string(name), X, as_int(level),
                             optional_names(rn), optional_names(cn), as_bool(overwrite));
    return R_NilValue;
  });
}

// write_full with optional names that were never set.
SEXP t_write_full_unset_names(SEXP file) {
  return call([&]() -> SEXP {
    Eigen::MatrixXd X = Eigen::MatrixXd::Zero(2, 2);
    zelqa::write_full(as_string(file), "g", "unset", X, -1, Rcpp::Nullable<Rcpp::CharacterVector>(),
                      Rcpp::Nullable<Rcpp::CharacterVector>(), false);
    return R_NilValue;
  });
}

SEXP t_read_full(SEXP file, SEXP group, SEXP name) {
  return call([&]() -> SEXP {
    return Rcpp::wrap(zelqa::read_full(as_string(file), as_string(group), as_string(name)));
  });
}

// read_matrix and read_rownames on an open file, and check_readable.
SEXP t_on_open_file(SEXP file, SEXP what, SEXP group, SEXP name) {
  return call([&]() -> SEXP {
    Corvane::hdf5File f(as_string(file), false);
    f.openFile("r");
    std::string w = as_string(what);
    if (w == "read_matrix") return zelqa::read_matrix(&f, as_string(group), as_string(name));
    if (w == "read_rownames") return zelqa::read_rownames(&f, as_string(group), as_string(name));
    zelqa::check_readable(&f, as_string(group), as_string(name), "ctx");
    return R_NilValue;
  });
}

SEXP t_read_rownames_by_name(SEXP file, SEXP group, SEXP name) {
  return call([&]() -> SEXP {
    return zelqa::read_rownames(as_string(file), as_string(group), as_string(name));
  });
}

// Names written through hdf5Dims on a dataset built on a file object: the
// names writer reopens the file by the dataset's full path.
SEXP t_dims_on_file_object(SEXP file, SEXP rownames) {
  return call([&]() -> SEXP {
    Corvane::hdf5File f(as_string(file), false);
    f.openFile("rw");
    Corvane::hdf5Dataset ds(&f, "g", "x", true);
    Rcpp::CharacterVector rn(rownames);
    ds.createDataset(static_cast<hsize_t>(rn.size()), 1, "real", -1);
    Corvane::hdf5Dims dims(&ds, true);
    dims.writeDimnames(rn, Rcpp::CharacterVector(0));
    return Rcpp::wrap(ds.getFullPath());
  });
}

SEXP t_check_readable_null() {
  return call([&]() -> SEXP {
    zelqa::check_readable(nullptr, "g", "x", "ctx");
    return R_NilValue;
  });
}

}  // extern "C"
