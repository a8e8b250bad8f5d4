// Test-only routines over groups, path functions and matrix datasets.
// Built by the test suite with CORVANE_TEST_SEAM.
#include <Corvane>

#include "frame/frame.h"
#include "module_helpers.h"

#include <memory>

using namespace zelqa::frame;

namespace {

// A file object on `path`, created when nothing is there yet, else opened
// read-write.
std::unique_ptr<Corvane::hdf5File> open_rw(const std::string& path) {
  std::unique_ptr<Corvane::hdf5File> f(new Corvane::hdf5File(path, false));
  if (f->createFile() == 2) f->openFile("rw");
  return f;
}

Rcpp::List describe(const Corvane::hdf5Dataset& ds) {
  return Rcpp::List::create(
      Rcpp::Named("type") = ds.getType(), Rcpp::Named("stored") = pair(ds.getDims()),
      Rcpp::Named("working") = pair(ds.getWorkingDims()), Rcpp::Named("nrows") = static_cast<double>(ds.nrows()),
      Rcpp::Named("ncols") = static_cast<double>(ds.ncols()), Rcpp::Named("unlimited") = ds.isUnlimited(),
      Rcpp::Named("level") = ds.getCompressionLevel());
}

}  // namespace

extern "C" {

// ---- groups and path functions ----

// Group object on a file object; returns the group path it keeps.
SEXP t_group_on_file(SEXP path, SEXP group) {
  return call([&]() -> SEXP {
    auto f = open_rw(as_string(path));
    Corvane::hdf5Group g(f.get(), as_string(group));
    return Rcpp::wrap(g.getGroup());
  });
}

// Group object on a file object whose handle is null.
SEXP t_group_on_null_file(SEXP group) {
  return call([&]() -> SEXP {
    Corvane::hdf5File f(std::string("nothing.h5"), false);
    Corvane::hdf5Group g(&f, as_string(group));
    return R_NilValue;
  });
}

// Group object on a full path: it owns its handle and creates nothing.
// Returns the group path, whether it owns the file, and whether the file is
// still open once the object is gone.
SEXP t_group_on_path(SEXP path, SEXP group) {
  return call([&]() -> SEXP {
    std::string p = as_string(path);
    bool owns;
    std::string gp;
    {
      Corvane::hdf5Group g(p, as_string(group));
      owns = g.getOwnsFile();
      gp = g.getGroup();
    }
    Corvane::hdf5File probe(p, false);
    return Rcpp::List::create(Rcpp::Named("group") = gp, Rcpp::Named("owns") = owns,
                              Rcpp::Named("still_open") = probe.isOpenInCurrentProcess());
  });
}

// A group built on a file object leaves that file open when it goes.
SEXP t_group_keeps_shared_file(SEXP path, SEXP group) {
  return call([&]() -> SEXP {
    auto f = open_rw(as_string(path));
    { Corvane::hdf5Group g(f.get(), as_string(group)); }
    return Rcpp::wrap(H5Iis_valid(f->getFileptr()->getId()) > 0);
  });
}

SEXP t_exists(SEXP path, SEXP element) {
  return call([&]() -> SEXP {
    auto f = open_rw(as_string(path));
    return Rcpp::wrap(Corvane::exists_HDF5_element(f->getFileptr(), as_string(element)));
  });
}

SEXP t_remove_members(SEXP path, SEXP group, SEXP members) {
  return call([&]() -> SEXP {
    auto f = open_rw(as_string(path));
    Corvane::remove_HDF5_multiple_elements_ptr(f->getFileptr(), as_string(group), Rcpp::StringVector(members));
    return R_NilValue;
  });
}

SEXP t_remove_one(SEXP path, SEXP element) {
  return call([&]() -> SEXP {
    auto f = open_rw(as_string(path));
    Corvane::remove_HDF5_multiple_elements_ptr(f->getFileptr(), as_string(element));
    return R_NilValue;
  });
}

// ---- datasets ----

// Creates (fixed size, or extendible when `unlimited`) a dataset of a
// rows x cols matrix on a file object. `objlevel` is the object's own level
// before the creation. Returns the object's view afterwards.
SEXP t_ds_create(SEXP path, SEXP group, SEXP name, SEXP rows, SEXP cols, SEXP type, SEXP level,
                 SEXP overwrite, SEXP objlevel, SEXP unlimited) {
  return call([&]() -> SEXP {
    auto f = open_rw(as_string(path));
    Corvane::hdf5Dataset ds(f.get(), as_string(group), as_string(name), as_bool(overwrite));
    ds.setCompressionLevel(as_int(objlevel));
    if (as_bool(unlimited)) {
      ds.createUnlimitedDataset(static_cast<hsize_t>(as_double(rows)), static_cast<hsize_t>(as_double(cols)),
                                as_string(type), as_int(level));
    } else {
      ds.createDataset(static_cast<hsize_t>(as_double(rows)), static_cast<hsize_t>(as_double(cols)),
                       as_string(type), as_int(level));
    }
    return describe(ds);
  });
}

// Opens an existing dataset (its level taken from the file), then creates a
// second dataset through it with level -1: the "level held by the object"
// rule.
SEXP t_ds_create_after_open(SEXP path, SEXP group, SEXP from, SEXP name, SEXP rows, SEXP cols) {
  return call([&]() -> SEXP {
    auto f = open_rw(as_string(path));
    Corvane::hdf5Dataset src(f.get(), as_string(group), as_string(from), false);
    src.openDataset();
    Corvane::hdf5Dataset ds(f.get(), as_string(group), as_string(name), true);
    ds.setCompressionLevel(src.getCompressionLevel());
    ds.createDataset(static_cast<hsize_t>(as_double(rows)), static_cast<hsize_t>(as_double(cols)), "real", -1);
    return describe(ds);
  });
}

// createDataset(like, ...) with `like` opened on an existing dataset.
SEXP t_ds_create_like(SEXP path, SEXP group, SEXP like, SEXP name) {
  return call([&]() -> SEXP {
    auto f = open_rw(as_string(path));
    Corvane::hdf5Dataset src(f.get(), as_string(group), as_string(like), false);
    src.openDataset();
    Corvane::hdf5Dataset ds(f.get(), as_string(group), as_string(name), true);
    ds.createDataset(&src, "real", 0);
    return describe(ds);
  });
}

// Opens a dataset through the file-name constructor (own handle).
SEXP t_ds_open(SEXP path, SEXP group, SEXP name) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), as_string(group), as_string(name), false);
    ds.openDataset();
    return describe(ds);
  });
}

// The constructor on a file name and a dataset path.
SEXP t_ds_open_path(SEXP path, SEXP dspath) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), as_string(dspath), false);
    ds.openDataset();
    return Rcpp::List::create(Rcpp::Named("group") = ds.getGroup(), Rcpp::Named("name") = ds.getDatasetName(),
                              Rcpp::Named("info") = describe(ds));
  });
}

SEXP t_ds_extend(SEXP path, SEXP group, SEXP name, SEXP rows, SEXP cols) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), as_string(group), as_string(name), false);
    ds.openDataset();
    ds.extendUnlimitedDataset(static_cast<hsize_t>(as_double(rows)), static_cast<hsize_t>(as_double(cols)));
    return describe(ds);
  });
}

SEXP t_ds_remove(SEXP path, SEXP group, SEXP name) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), as_string(group), as_string(name), false);
    ds.openDataset();
    ds.remove();
    return R_NilValue;
  });
}

// Writes the given values as attributes, in order, on an open dataset.
SEXP t_ds_add_attributes(SEXP path, SEXP group, SEXP name, SEXP attrs) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), as_string(group), as_string(name), false);
    ds.openDataset();
    Rcpp::List l(attrs);
    Rcpp::CharacterVector names = l.names();
    for (R_xlen_t i = 0; i < l.size(); ++i) {
      ds.addAttribute(Rcpp::as<std::string>(names[i]), Rcpp::RObject(l[i]));
    }
    return R_NilValue;
  });
}

SEXP t_ds_write(SEXP path, SEXP group, SEXP name, SEXP values) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), as_string(group), as_string(name), false);
    ds.openDataset();
    ds.writeDataset(Rcpp::RObject(values));
    return R_NilValue;
  });
}

// Reads one block; the result has count[0] * count[1] values.
SEXP t_ds_read_block(SEXP path, SEXP group, SEXP name, SEXP offset, SEXP count, SEXP stride, SEXP block) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), as_string(group), as_string(name), false);
    ds.openDataset();
    std::vector<hsize_t> c = as_hsize(count);
    std::vector<double> out(static_cast<size_t>(c[0] * c[1]));
    ds.readDatasetBlock(as_hsize(offset), c, as_hsize(stride), as_hsize(block), out.data());
    return Rcpp::wrap(out);
  });
}

// Reads a dataset of an R matrix rows x cols back in blocks of b x b (ragged
// at the ends) and assembles the R matrix.
SEXP t_ds_read_by_blocks(SEXP path, SEXP group, SEXP name, SEXP b) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), as_string(group), as_string(name), false);
    ds.openDataset();
    const hsize_t rows = ds.nrows(), cols = ds.ncols(), bs = static_cast<hsize_t>(as_int(b));
    Rcpp::NumericMatrix out(static_cast<int>(rows), static_cast<int>(cols));
    std::vector<hsize_t> one = {1, 1};
    for (hsize_t j = 0; j < cols; j += bs) {
      for (hsize_t i = 0; i < rows; i += bs) {
        hsize_t nc = std::min(bs, cols - j), nr = std::min(bs, rows - i);
        std::vector<double> buf(static_cast<size_t>(nc * nr));
        ds.readDatasetBlock({j, i}, {nc, nr}, one, one, buf.data());
        for (hsize_t jj = 0; jj < nc; ++jj)
          for (hsize_t ii = 0; ii < nr; ++ii) out(i + ii, j + jj) = buf[jj * nr + ii];
      }
    }
    return out;
  });
}

SEXP t_ds_write_block(SEXP path, SEXP group, SEXP name, SEXP values, SEXP offset, SEXP count, SEXP stride,
                      SEXP block, SEXP transposed) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), as_string(group), as_string(name), false);
    ds.openDataset();
    ds.writeDatasetBlock(Rcpp::RObject(values), as_hsize(offset), as_hsize(count), as_hsize(stride),
                         as_hsize(block), as_bool(transposed));
    return R_NilValue;
  });
}

SEXP t_ds_write_block_vector(SEXP path, SEXP group, SEXP name, SEXP values, SEXP offset, SEXP count) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), as_string(group), as_string(name), false);
    ds.openDataset();
    ds.writeDatasetBlock(Rcpp::as<std::vector<double>>(values), as_hsize(offset), as_hsize(count), {1, 1}, {1, 1});
    return R_NilValue;
  });
}

// Row-major view over the given values: `count` gives the view's shape
// {rows along dimension 0, columns along dimension 1} unless `shape` is given.
SEXP t_ds_write_rowmajor(SEXP path, SEXP group, SEXP name, SEXP values, SEXP shape, SEXP offset, SEXP count) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), as_string(group), as_string(name), false);
    ds.openDataset();
    std::vector<double> v = Rcpp::as<std::vector<double>>(values);
    std::vector<hsize_t> s = as_hsize(shape);
    Eigen::Map<Corvane::RowMajorMatrixXd> view(v.data(), static_cast<Eigen::Index>(s[0]),
                                               static_cast<Eigen::Index>(s[1]));
    ds.writeRowMajorDatasetBlock(view, as_hsize(offset), as_hsize(count), {1, 1}, {1, 1});
    return R_NilValue;
  });
}

// Column-major matrix m (element (i, j) goes to {offset[0] + i, offset[1] + j}).
SEXP t_ds_write_colmajor(SEXP path, SEXP group, SEXP name, SEXP m, SEXP offset) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), as_string(group), as_string(name), false);
    ds.openDataset();
    Eigen::MatrixXd x = Rcpp::as<Eigen::MatrixXd>(m);
    ds.writeColMajorDatasetBlock(x, as_hsize(offset), {1, 1}, {1, 1});
    return R_NilValue;
  });
}

// A failing block read, on the calling thread or inside a parallel region.
// Returns whether the dataset and file handles were still open after the
// failure, and the failure's text.
SEXP t_ds_failed_read(SEXP path, SEXP group, SEXP name, SEXP in_region) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), as_string(group), as_string(name), false);
    ds.openDataset();
    std::vector<double> buf(4);
    // Selection of twice as many elements as the memory side holds.
    std::vector<hsize_t> off = {0, 0}, cnt = {1, 2}, stride = {2, 1}, blk = {2, 1};
    std::string text;
    Corvane::ParallelFailure failure;
    if (as_bool(in_region)) {
#pragma omp parallel for num_threads(2) schedule(dynamic, 1)
      for (int t = 0; t < 2; ++t) {
        if (failure.failed()) continue;
        try {
          if (t == 0) ds.readDatasetBlock(off, cnt, stride, blk, buf.data());
        } catch (...) {
          failure.record();
        }
      }
    } else {
      try {
        ds.readDatasetBlock(off, cnt, stride, blk, buf.data());
      } catch (...) {
        failure.record();
      }
    }
    bool dataset_open = H5Iis_valid(ds.getDatasetptr()->getId()) > 0;
    bool file_open = H5Iis_valid(ds.getFileptr()->getId()) > 0;
    try {
      failure.raise_if_failed();
    } catch (Corvane::StorageError& e) {
      text = e.message();
    }
    if (as_bool(in_region)) ds.close_dataset_file();  // the calling thread closes after the region
    return Rcpp::List::create(Rcpp::Named("dataset_open") = dataset_open, Rcpp::Named("file_open") = file_open,
                              Rcpp::Named("text") = text);
  });
}

// Sets the zero fill's largest transfer (elements); returns the old value.
SEXP t_set_zero_fill_max(SEXP n) {
  return call([&]() -> SEXP {
    hsize_t old = Corvane::detail::zero_fill_max_elements();
    Corvane::detail::zero_fill_max_elements() = static_cast<hsize_t>(as_double(n));
    return Rcpp::wrap(static_cast<double>(old));
  });
}

}  // extern "C"
