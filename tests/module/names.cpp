// Test-only routines over string datasets and the names group of a matrix
// dataset. Built by the test suite with CORVANE_TEST_SEAM.
#include <Corvane>

#include "frame/frame.h"
#include "storage/hdf5_dataset.hpp"

using namespace zelqa::frame;

namespace {

// The text of each record, up to its first zero byte.
Rcpp::CharacterVector records_text(const std::vector<Corvane::StringRecord>& records) {
  Rcpp::CharacterVector out(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    std::string s(records[i].chr, strnlen(records[i].chr, Corvane::MAXSTRING));
    out[i] = s;
  }
  return out;
}

Rcpp::StringVector as_names(SEXP x) { return Rcpp::StringVector(x); }

}  // namespace

extern "C" {

// Packs `values` for a rows x cols string dataset (full mode) or one record
// per string (plain mode); returns the records' texts.
SEXP t_pack(SEXP path, SEXP rows, SEXP cols, SEXP values, SEXP full) {
  return call([&]() -> SEXP {
    Corvane::hdf5File file(as_string(path), true);
    file.createFile();
    Corvane::hdf5Dataset ds(&file, "g", "s", false);
    ds.createDataset(as_double(rows), as_double(cols), "string", 0);
    return records_text(ds.convert_DataFrame_to_RangeList(Rcpp::RObject(values), as_bool(full)));
  });
}

// One-dimensional string datasets at a full path of an existing file.
SEXP t_write_strings(SEXP path, SEXP dspath, SEXP values) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), "/", "unused", false);
    ds.writeStringDataset(as_string(dspath), as_names(values));
    return R_NilValue;
  });
}

SEXP t_read_strings(SEXP path, SEXP dspath) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), "/", "unused", false);
    return ds.readStringDataset(as_string(dspath));
  });
}

// Creates (overwriting) the numeric dataset group/name with the matrix's
// shape and writes it whole, on a file object as the package's writers do.
SEXP t_write_matrix(SEXP path, SEXP group, SEXP name, SEXP matrix) {
  return call([&]() -> SEXP {
    Corvane::hdf5File file(as_string(path), false);
    if (file.createFile() == 2) file.openFile("rw");
    Corvane::hdf5Dataset ds(&file, as_string(group), as_string(name), true);
    ds.createDataset(static_cast<hsize_t>(Rf_nrows(matrix)), static_cast<hsize_t>(Rf_ncols(matrix)), "real", 0);
    ds.writeDataset(Rcpp::RObject(matrix));
    return R_NilValue;
  });
}

// Writes names on the existing dataset group/name: through the dataset's own
// writer (via = "dataset") or through an hdf5Dims built with create set
// (via = "dims"), which is called once per element of `calls` (a list of
// list(rownames, colnames)). Returns the dataset's names paths afterwards.
SEXP t_write_names(SEXP path, SEXP group, SEXP name, SEXP via, SEXP calls) {
  return call([&]() -> SEXP {
    Corvane::hdf5File file(as_string(path), false);
    file.openFile("rw");
    Corvane::hdf5Dataset ds(&file, as_string(group), as_string(name), false);
    ds.openDataset();
    Rcpp::List todo(calls);
    if (as_string(via) == "dataset") {
      for (R_xlen_t i = 0; i < todo.size(); ++i) {
        Rcpp::List c = todo[i];
        ds.writeDimnames(as_names(c[0]), as_names(c[1]));
      }
    } else {
      Corvane::hdf5Dims dims(&ds, true);
      for (R_xlen_t i = 0; i < todo.size(); ++i) {
        Rcpp::List c = todo[i];
        dims.writeDimnames(as_names(c[0]), as_names(c[1]));
      }
    }
    return Rcpp::CharacterVector::create(ds.getRownamesPath(), ds.getColnamesPath(), ds.getGroup());
  });
}

// Reads the whole numeric dataset group/name as an R matrix (R rows x R
// columns) and its stored names.
SEXP t_read_matrix(SEXP path, SEXP group, SEXP name) {
  return call([&]() -> SEXP {
    Corvane::hdf5File file(as_string(path), false);
    file.openFile("r");
    Corvane::hdf5Dataset ds(&file, as_string(group), as_string(name), false);
    ds.openDataset();
    const hsize_t rows = ds.nrows(), cols = ds.ncols();
    Rcpp::NumericMatrix values(static_cast<int>(rows), static_cast<int>(cols));
    ds.readDatasetBlock({0, 0}, {cols, rows}, {1, 1}, {1, 1}, values.begin());
    Rcpp::List names = ds.readDimnames();
    return Rcpp::List::create(Rcpp::Named("values") = values, Rcpp::Named("dimnames") = names);
  });
}

}  // extern "C"
