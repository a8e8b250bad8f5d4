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

// Runs the listed steps on the file in one routine call, then fails it with
// "injected failure" (unless `fail` is FALSE). The steps, on the tables "a",
// "b" and "c" of group "g":
//   replace  write_full over "b" (overwrite)
//   values   a block of "c" written over
//   remove   "c" removed
//   create   "c" created again with overwrite
//   unlimited an extendible "u" created
//   extend   "u" extended
//   move     "a" moved onto "c" with overwrite
//   add      a new table "n" written, then a block of it written again, and
//            a temporary "tmp" created and removed again: only additions
SEXP t_steps_then_fail(SEXP file, SEXP steps, SEXP fail) {
  return call([&]() -> SEXP {
    const std::string f = as_string(file);
    const Rcpp::Nullable<Rcpp::CharacterVector> none(R_NilValue);
    for (const std::string& step : as_strings(steps)) {
      if (step == "replace") {
        zelqa::write_full(f, "g", "b", Eigen::MatrixXd::Constant(3, 2, 7.5), -1, none, none, true);
      } else if (step == "values") {
        Corvane::hdf5Dataset ds(f, "g", "c", false);
        ds.openDataset();
        ds.writeDatasetBlock(std::vector<double>{9.0}, {0, 0}, {1, 1}, {1, 1}, {1, 1});
      } else if (step == "remove") {
        Corvane::hdf5Dataset ds(f, "g", "c", false);
        ds.remove();
      } else if (step == "create") {
        Corvane::hdf5Dataset ds(f, "g", "c", true);
        ds.createDataset(4, 4, "real", -1);
      } else if (step == "unlimited") {
        Corvane::hdf5Dataset ds(f, "g", "u", false);
        ds.createUnlimitedDataset(2, 2, "real", 0);
      } else if (step == "extend") {
        Corvane::hdf5Dataset ds(f, "g", "u", false);
        ds.openDataset();
        ds.extendUnlimitedDataset(0, 1);
      } else if (step == "move") {
        Corvane::hdf5Dataset ds(f, "g", "a", false);
        ds.openDataset();
        ds.moveDataset("g/c", true);
      } else if (step == "add") {
        zelqa::write_full(f, "g", "n", Eigen::MatrixXd::Constant(2, 2, 1.5), -1, none, none, false);
        Corvane::hdf5Dataset ds(f, "g", "n", false);
        ds.openDataset();
        ds.writeDatasetBlock(std::vector<double>{2.5}, {0, 0}, {1, 1}, {1, 1}, {1, 1});
        Corvane::hdf5Dataset tmp(f, "g", "tmp", false);
        tmp.createDataset(2, 2, "real", -1);
        tmp.remove();
      } else {
        throw std::invalid_argument("unknown step " + step);
      }
    }
    if (as_bool(fail)) throw std::runtime_error("injected failure");
    return R_NilValue;
  });
}

}  // extern "C"
