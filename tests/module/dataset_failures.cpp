// Test-only routines over failing and refused dataset operations: HDF5
// failures in the write forms, operations on an object without a dataset
// handle, and the note path of the internal extendible creation.
// Built by the test suite with CORVANE_TEST_SEAM.
#include <Corvane>

#include "frame/frame.h"
#include "module_helpers.h"

#include <memory>

#ifdef _OPENMP
#include <omp.h>
#endif

using namespace zelqa::frame;

namespace {

// Runs `body` and returns the text of the failure it ends with ("" when it
// succeeds). Both the storage error and standard exceptions are caught.
template <class Body>
std::string failure_text(Body body) {
  try {
    body();
  } catch (Corvane::StorageError& e) {
    return e.message();
  } catch (std::exception& e) {
    return e.what();
  }
  return std::string();
}

// Whether the HDF5 lock can be taken by another thread at this moment. It is
// probed with a non-blocking test from a worker, so a lock left held shows as
// false instead of hanging the test.
bool hdf5_lock_free() {
  Corvane::HDF5ThreadSafety::initLock();
  bool free_now = false;
#ifdef _OPENMP
#pragma omp parallel num_threads(2)
  {
#pragma omp single
    {
      if (omp_test_lock(&Corvane::HDF5ThreadSafety::getHDF5Lock())) {
        omp_unset_lock(&Corvane::HDF5ThreadSafety::getHDF5Lock());
        free_now = true;
      }
    }
  }
#else
  free_now = true;
#endif
  return free_now;
}

bool valid(H5::IdComponent* p) { return p != nullptr && H5Iis_valid(p->getId()) > 0; }

// One write of the given form on `ds`, with the given selection. `values`
// holds count[0] * count[1] values (R's column-major order of an R matrix of
// count[0] rows for the R-object forms).
void write_form(Corvane::hdf5Dataset& ds, const std::string& form, const std::vector<double>& values,
                const std::vector<hsize_t>& offset, const std::vector<hsize_t>& count,
                const std::vector<hsize_t>& stride, const std::vector<hsize_t>& block) {
  const Eigen::Index r = static_cast<Eigen::Index>(count[0]), c = static_cast<Eigen::Index>(count[1]);
  if (form == "whole") {
    Rcpp::NumericMatrix m(static_cast<int>(r), static_cast<int>(c), values.begin());
    ds.writeDataset(Rcpp::RObject(static_cast<SEXP>(m)));
  } else if (form == "block") {
    Rcpp::NumericMatrix m(static_cast<int>(r), static_cast<int>(c), values.begin());
    ds.writeDatasetBlock(Rcpp::RObject(static_cast<SEXP>(m)), offset, count, stride, block, false);
  } else if (form == "vector") {
    ds.writeDatasetBlock(values, offset, count, stride, block);
  } else if (form == "rowmajor") {
    std::vector<double> v(values);
    Eigen::Map<Corvane::RowMajorMatrixXd> view(v.data(), r, c);
    ds.writeRowMajorDatasetBlock(view, offset, count, stride, block);
  } else if (form == "colmajor") {
    Eigen::MatrixXd m = Eigen::Map<const Eigen::MatrixXd>(values.data(), r, c);
    ds.writeColMajorDatasetBlock(m, offset, stride, block);
  } else if (form == "read") {
    std::vector<double> out(static_cast<size_t>(r * c));
    ds.readDatasetBlock(offset, count, stride, block, out.data());
  } else if (form == "extend") {
    ds.extendUnlimitedDataset(count[0], count[1]);
  } else {
    Rcpp::stop("unknown form");
  }
}

}  // namespace

extern "C" {

// Opens the dataset at dspath (an internal object when `internal`, otherwise
// the base class) and runs one write of the given form with the given
// selection, on this thread or, when `in_region`, on a worker of a parallel
// region. Returns the failure's text, whether the dataset and file handles
// were open right after it, whether the HDF5 lock was free, and whether a
// following whole write of `next` through another object on `nextpath`
// (dataset "g/ok" of next's shape, replaced) succeeded and reads back.
SEXP t_f_failed_write(SEXP path, SEXP dspath, SEXP internal, SEXP form, SEXP values, SEXP offset, SEXP count,
                      SEXP stride, SEXP block, SEXP in_region, SEXP nextpath, SEXP next) {
  return call([&]() -> SEXP {
    std::unique_ptr<Corvane::hdf5Dataset> ds;
    if (as_bool(internal)) {
      ds.reset(new Corvane::hdf5DatasetInternal(as_string(path), as_string(dspath), false));
    } else {
      ds.reset(new Corvane::hdf5Dataset(as_string(path), as_string(dspath), false));
    }
    ds->openDataset();
    const std::string f = as_string(form);
    const std::vector<double> v = Rcpp::as<std::vector<double>>(values);
    const std::vector<hsize_t> o = as_hsize(offset), c = as_hsize(count), s = as_hsize(stride), b = as_hsize(block);

    std::string text;
    Corvane::ParallelFailure failure;
    if (as_bool(in_region)) {
#pragma omp parallel for num_threads(2) schedule(dynamic, 1)
      for (int t = 0; t < 2; ++t) {
        if (failure.failed()) continue;
        try {
          if (t == 0) write_form(*ds, f, v, o, c, s, b);
        } catch (...) {
          failure.record();
        }
      }
      text = failure_text([&] { failure.raise_if_failed(); });
    } else {
      text = failure_text([&] { write_form(*ds, f, v, o, c, s, b); });
    }
    const bool dataset_open = valid(ds->getDatasetptr());
    const bool file_open = valid(ds->getFileptr());
    if (as_bool(in_region)) ds->close_dataset_file();  // the calling thread closes after the region

    const bool lock_free = hdf5_lock_free();
    bool next_ok = false;
    if (lock_free) {
      Rcpp::NumericMatrix nm(next);
      Corvane::hdf5Dataset other(as_string(nextpath), "g", "ok", true);
      other.createDataset(static_cast<hsize_t>(nm.nrow()), static_cast<hsize_t>(nm.ncol()), "real", 0);
      other.writeDataset(Rcpp::RObject(static_cast<SEXP>(nm)));
      std::vector<double> back(static_cast<size_t>(nm.size()));
      other.readDatasetBlock({0, 0}, {static_cast<hsize_t>(nm.ncol()), static_cast<hsize_t>(nm.nrow())}, ONES, ONES,
                             back.data());
      next_ok = std::equal(back.begin(), back.end(), nm.begin());
    }
    return Rcpp::List::create(Rcpp::Named("text") = text, Rcpp::Named("dataset_open") = dataset_open,
                              Rcpp::Named("file_open") = file_open, Rcpp::Named("lock_free") = lock_free,
                              Rcpp::Named("next_ok") = next_ok);
  });
}

// An internal object with overwrite false over the existing dataset at
// dspath, which it first opens when `open`. createUnlimitedDataset(m, n)
// meets the existing dataset (a console note, nothing created); then the
// operation `form` runs with `count` (for "extend": the growth {a, b}).
// Returns the creation's and the operation's failure texts, the object's
// dimension pairs and unlimited flag, and whether it holds a dataset handle.
SEXP t_f_internal_note_then(SEXP path, SEXP dspath, SEXP open, SEXP m, SEXP n, SEXP form, SEXP values,
                            SEXP count) {
  return call([&]() -> SEXP {
    Corvane::hdf5DatasetInternal ds(as_string(path), as_string(dspath), false);
    if (as_bool(open)) ds.openDataset();
    const std::string created = failure_text([&] {
      ds.createUnlimitedDataset(static_cast<hsize_t>(as_double(m)), static_cast<hsize_t>(as_double(n)), "real", -1);
    });
    const std::vector<hsize_t> c = as_hsize(count);
    const std::string text = failure_text(
        [&] { write_form(ds, as_string(form), Rcpp::as<std::vector<double>>(values), {0, 0}, c, ONES, ONES); });
    return Rcpp::List::create(Rcpp::Named("created") = created, Rcpp::Named("text") = text,
                              Rcpp::Named("stored") = pair(ds.getDims()),
                              Rcpp::Named("working") = pair(ds.getWorkingDims()),
                              Rcpp::Named("unlimited") = ds.isUnlimited(),
                              Rcpp::Named("open") = ds.getDatasetptr() != nullptr);
  });
}

// A base object with overwrite false over the existing dataset group/name:
// createUnlimitedDataset is refused (the file closed, no dataset handle);
// then the operation `form` runs with `count`. Returns both failure texts.
SEXP t_f_base_refused_then(SEXP path, SEXP group, SEXP name, SEXP form, SEXP values, SEXP count) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), as_string(group), as_string(name), false);
    const std::string created = failure_text([&] { ds.createUnlimitedDataset(2, 2, "real", 0); });
    const std::vector<hsize_t> c = as_hsize(count);
    const std::string text = failure_text(
        [&] { write_form(ds, as_string(form), Rcpp::as<std::vector<double>>(values), {0, 0}, c, ONES, ONES); });
    return Rcpp::List::create(Rcpp::Named("created") = created, Rcpp::Named("text") = text);
  });
}

}  // extern "C"
