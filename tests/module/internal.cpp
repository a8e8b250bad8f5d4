// Test-only routines over internal datasets (Corvane::hdf5DatasetInternal) and
// the subset, move and copy of matrix datasets. Built by the test suite with
// CORVANE_TEST_SEAM.
#include <Corvane>

#include "frame/frame.h"
#include "module_helpers.h"

#include <memory>

#ifdef _OPENMP
#include <omp.h>
#endif

using namespace zelqa::frame;

namespace {

// Makes sure an HDF5 file exists at `path` (created empty when missing).
void ensure_file(const std::string& path) {
  Corvane::hdf5File f(path, false);
  f.createFile();
}

Rcpp::List describe(const Corvane::hdf5Dataset& ds) {
  return Rcpp::List::create(Rcpp::Named("stored") = pair(ds.getDims()),
                            Rcpp::Named("working") = pair(ds.getWorkingDims()),
                            Rcpp::Named("unlimited") = ds.isUnlimited(), Rcpp::Named("internal") = ds.isInternal(),
                            Rcpp::Named("open") = ds.getDatasetptr() != nullptr);
}

bool file_handle_open(const Corvane::hdf5Dataset& ds) {
  return ds.getFileptr() != nullptr && H5Iis_valid(ds.getFileptr()->getId()) > 0;
}

}  // namespace

extern "C" {

// ---- internal datasets ----

// Space freed by a removed dataset is reused by the next one: a new dataset
// of either class (at `level`) written only in one block must read as zeros
// everywhere else, whatever the freed space held.
SEXP t_fresh_reads_zero(SEXP path, SEXP level, SEXP internal) {
  return call([&]() -> SEXP {
    ensure_file(as_string(path));
    const hsize_t n = 64;
    Corvane::hdf5File file(as_string(path), false);
    file.openFile("rw");
    {
      Corvane::hdf5Dataset old(&file, "g", "old", true);
      old.createDataset(n, n, "real", as_int(level));
      std::vector<double> junk(n * n, 1e300);
      old.writeDatasetBlock(junk, {0, 0}, {n, n}, ONES, ONES);
      old.remove();
    }
    std::unique_ptr<Corvane::hdf5Dataset> ds;
    if (as_bool(internal)) ds.reset(new Corvane::hdf5DatasetInternal(as_string(path), "g/new", true));
    else ds.reset(new Corvane::hdf5Dataset(&file, "g", "new", true));
    ds->createDataset(n, n, "real", as_int(level));
    std::vector<double> one(4, 7.0);
    ds->writeDatasetBlock(one, {3, 5}, {2, 2}, ONES, ONES);
    Rcpp::NumericMatrix out(n, n);
    ds->readDatasetBlock({0, 0}, {n, n}, ONES, ONES, out.begin());
    return out;
  });
}


// createDataset(m, n, type, level) on an internal object whose own level is
// objlevel. A thrown failure is returned as "error" together with whether
// the file handle is still open; otherwise the object's dimension pairs.
SEXP t_int_create(SEXP path, SEXP dspath, SEXP m, SEXP n, SEXP type, SEXP level, SEXP objlevel, SEXP overwrite) {
  return call([&]() -> SEXP {
    ensure_file(as_string(path));
    Corvane::hdf5DatasetInternal ds(as_string(path), as_string(dspath), as_bool(overwrite));
    ds.setCompressionLevel(as_int(objlevel));
    try {
      ds.createDataset(static_cast<hsize_t>(as_double(m)), static_cast<hsize_t>(as_double(n)), as_string(type),
                       as_int(level));
    } catch (std::runtime_error& e) {
      return Rcpp::List::create(Rcpp::Named("error") = std::string(e.what()),
                                Rcpp::Named("file_open") = file_handle_open(ds));
    }
    return describe(ds);
  });
}

// createDataset(like, type, level) on an internal object: the base's form
// through the virtual table, so the sized override runs.
SEXP t_int_create_like(SEXP path, SEXP likepath, SEXP dspath) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset like(as_string(path), as_string(likepath), false);
    like.openDataset();
    Corvane::hdf5DatasetInternal ds(as_string(path), as_string(dspath), true);
    ds.createDataset(&like, "real", 0);
    return describe(ds);
  });
}

// createUnlimitedDataset(m, n, type, level), then extendUnlimitedDataset(a, b)
// when given. Returns the dimension pairs after each step.
SEXP t_int_unlimited(SEXP path, SEXP dspath, SEXP m, SEXP n, SEXP level, SEXP objlevel, SEXP overwrite, SEXP ab) {
  return call([&]() -> SEXP {
    ensure_file(as_string(path));
    Corvane::hdf5DatasetInternal ds(as_string(path), as_string(dspath), as_bool(overwrite));
    ds.setCompressionLevel(as_int(objlevel));
    ds.createUnlimitedDataset(static_cast<hsize_t>(as_double(m)), static_cast<hsize_t>(as_double(n)), "real",
                              as_int(level));
    Rcpp::List created = describe(ds);
    std::vector<hsize_t> grow = as_hsize(ab);
    if (grow.size() == 2) ds.extendUnlimitedDataset(grow[0], grow[1]);
    return Rcpp::List::create(Rcpp::Named("created") = created, Rcpp::Named("extended") = describe(ds));
  });
}

// Extends an existing dataset through an internal object that opened it.
SEXP t_int_extend_opened(SEXP path, SEXP dspath, SEXP a, SEXP b) {
  return call([&]() -> SEXP {
    Corvane::hdf5DatasetInternal ds(as_string(path), as_string(dspath), true);
    ds.openDataset();
    ds.extendUnlimitedDataset(static_cast<hsize_t>(as_double(a)), static_cast<hsize_t>(as_double(b)));
    return describe(ds);
  });
}

// The whole write of an R object into an existing dataset.
SEXP t_int_write(SEXP path, SEXP dspath, SEXP value) {
  return call([&]() -> SEXP {
    Corvane::hdf5DatasetInternal ds(as_string(path), as_string(dspath), true);
    ds.openDataset();
    ds.writeDataset(Rcpp::RObject(value));
    return R_NilValue;
  });
}

// The R-object block write into an existing dataset.
SEXP t_int_write_block(SEXP path, SEXP dspath, SEXP value, SEXP offset, SEXP count, SEXP transposed) {
  return call([&]() -> SEXP {
    Corvane::hdf5DatasetInternal ds(as_string(path), as_string(dspath), true);
    ds.openDataset();
    ds.writeDatasetBlock(Rcpp::RObject(value), as_hsize(offset), as_hsize(count), ONES, ONES, as_bool(transposed));
    return R_NilValue;
  });
}

// The vector block write into an existing dataset.
SEXP t_int_write_vector(SEXP path, SEXP dspath, SEXP values, SEXP offset, SEXP count) {
  return call([&]() -> SEXP {
    Corvane::hdf5DatasetInternal ds(as_string(path), as_string(dspath), true);
    ds.openDataset();
    ds.writeDatasetBlock(Rcpp::as<std::vector<double>>(values), as_hsize(offset), as_hsize(count), ONES, ONES);
    return R_NilValue;
  });
}

// Several threads write the blocks of an internal dataset of extent {m, n}
// (bands of `band` positions of the first dimension, value = 1000 * band
// index + position in the band) through the vector block write, the way the
// tiled inverse does: inside a parallel region, under the HDF5 lock alone.
// The band numbered `failing` is aimed past the end and is refused on its
// worker; the failure is recorded, the other bands go on, and it is
// raised after the region on this thread. Returns the number of threads that
// took part when nothing failed.
SEXP t_int_parallel_blocks(SEXP path, SEXP dspath, SEXP m, SEXP n, SEXP band, SEXP threads, SEXP failing) {
  return call([&]() -> SEXP {
    ensure_file(as_string(path));
    const hsize_t M = static_cast<hsize_t>(as_double(m)), N = static_cast<hsize_t>(as_double(n));
    const hsize_t B = static_cast<hsize_t>(as_double(band));
    const int nthreads = std::max(1, as_int(threads));
    const long long bad = static_cast<long long>(as_int(failing));
    Corvane::hdf5DatasetInternal ds(as_string(path), as_string(dspath), true);
    ds.createDataset(M, N, "real", 0);

    const long long nbands = static_cast<long long>((M + B - 1) / B);
    Corvane::ParallelFailure failure;
    int used = 1;
#pragma omp parallel num_threads(nthreads)
    {
#pragma omp single
      {
#ifdef _OPENMP
        used = omp_get_num_threads();
#endif
      }
#pragma omp for schedule(dynamic, 1)
      for (long long k = 0; k < nbands; ++k) {
        if (failure.failed()) continue;
        try {
          const hsize_t start = static_cast<hsize_t>(k) * B;
          const hsize_t rows = std::min(B, M - start);
          std::vector<double> values(static_cast<size_t>(rows * N));
          for (size_t i = 0; i < values.size(); ++i) values[i] = 1000.0 * static_cast<double>(k) + i;
          const hsize_t first = (k == bad) ? M : start;  // past the end for the failing band
          ds.writeDatasetBlock(values, {first, 0}, {rows, N}, ONES, ONES);
        } catch (...) {
          failure.record();
        }
      }
    }
    failure.raise_if_failed();
    return Rcpp::wrap(used);
  });
}

// ---- subset, move, copy ----

// A fixture: creates (replacing) the dataset group/name of a matrix's shape
// with the given type, writes the matrix and, when given, its names through
// the names writer hdf5Dims (which records the names paths on the object).
SEXP t_fixture(SEXP path, SEXP group, SEXP name, SEXP matrix, SEXP type, SEXP rownames, SEXP colnames) {
  return call([&]() -> SEXP {
    ensure_file(as_string(path));
    Corvane::hdf5File file(as_string(path), false);
    file.openFile("rw");
    Corvane::hdf5Dataset ds(&file, as_string(group), as_string(name), true);
    ds.createDataset(Rf_nrows(matrix), Rf_ncols(matrix), as_string(type), 0);
    ds.writeDataset(Rcpp::RObject(matrix));
    Rcpp::StringVector rn(rownames), cn(colnames);
    if (rn.size() > 0 || cn.size() > 0) {
      Corvane::hdf5Dims dims(&ds, true);
      dims.writeDimnames(rn, cn);
    }
    return R_NilValue;
  });
}

// createSubsetDataset on the opened dataset at dspath.
SEXP t_subset(SEXP path, SEXP dspath, SEXP indices, SEXP byRows, SEXP group, SEXP name) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), as_string(dspath), false);
    ds.openDataset();
    ds.createSubsetDataset(Rcpp::as<std::vector<int>>(indices), as_bool(byRows), as_string(group),
                           as_string(name));
    return R_NilValue;
  });
}

// createSubsetDataset on an object that has not opened its dataset.
SEXP t_subset_unopened(SEXP path, SEXP dspath) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), as_string(dspath), false);
    ds.createSubsetDataset({0}, true, "", "");
    return R_NilValue;
  });
}

// moveDataset on the opened dataset at dspath (or on an unopened object when
// open is false). With names given, they are first written through hdf5Dims
// on the same object, so its names paths are set. Returns where the object
// then stands and what it reads.
SEXP t_move(SEXP path, SEXP dspath, SEXP newPath, SEXP overwrite, SEXP open, SEXP rownames, SEXP colnames) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), as_string(dspath), false);
    if (as_bool(open)) ds.openDataset();
    Rcpp::StringVector rn(rownames), cn(colnames);
    if (rn.size() > 0 || cn.size() > 0) {
      Corvane::hdf5Dims dims(&ds, true);
      dims.writeDimnames(rn, cn);
    }
    ds.moveDataset(as_string(newPath), as_bool(overwrite));
    Rcpp::NumericVector values;
    if (ds.getDatasetptr() != nullptr) {
      values = Rcpp::NumericVector(static_cast<R_xlen_t>(ds.getDims()[0] * ds.getDims()[1]));
      ds.readDatasetBlock({0, 0}, {ds.getDims()[0], ds.getDims()[1]}, ONES, ONES, values.begin());
    }
    return Rcpp::List::create(Rcpp::Named("group") = ds.getGroup(), Rcpp::Named("name") = ds.getDatasetName(),
                              Rcpp::Named("stored") = pair(ds.getDims()), Rcpp::Named("values") = values,
                              Rcpp::Named("rownames_path") = ds.getRownamesPath(),
                              Rcpp::Named("colnames_path") = ds.getColnamesPath(),
                              Rcpp::Named("dimnames") = ds.readDimnames());
  });
}

// copyToFile of the opened dataset at dspath (or of an unopened object).
SEXP t_copy(SEXP path, SEXP dspath, SEXP file, SEXP group, SEXP name, SEXP blockRows, SEXP overwrite, SEXP open) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), as_string(dspath), false);
    if (as_bool(open)) ds.openDataset();
    ds.copyToFile(as_string(file), as_string(group), as_string(name), static_cast<hsize_t>(as_double(blockRows)),
                  as_bool(overwrite));
    return R_NilValue;
  });
}

}  // extern "C"
