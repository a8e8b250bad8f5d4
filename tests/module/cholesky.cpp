// Test-only routines over the Cholesky inverse of a stored matrix: the router,
// each stage on its own, and the throwing block read of internal datasets.
// Built by the test suite with CORVANE_TEST_SEAM; every routine takes a named
// numeric vector of seam knobs that hold for the call only.
#include <Corvane>

#include "frame/frame.h"
#include "module_helpers.h"

#include <memory>

using namespace zelqa::frame;

namespace {

// Sets the knobs of a named numeric vector for one call; restores them all
// on every way out.
struct Knobs {
  explicit Knobs(SEXP knobs) {
    Corvane::test_seam::clear_all();
    if (Rf_isNull(knobs)) return;
    Rcpp::NumericVector v(knobs);
    Rcpp::CharacterVector names = v.names();
    for (R_xlen_t i = 0; i < v.size(); ++i) {
      Corvane::test_seam::set(Rcpp::as<std::string>(names[i]), v[i]);
    }
  }
  ~Knobs() { Corvane::test_seam::clear_all(); }
};

void ensure_file(const std::string& path) {
  Corvane::hdf5File f(path, false);
  f.createFile();
}

std::unique_ptr<Corvane::hdf5Dataset> open_plain(const std::string& file, const std::string& path) {
  std::unique_ptr<Corvane::hdf5Dataset> ds(new Corvane::hdf5Dataset(file, path, false));
  ds->openDataset();
  return ds;
}

std::unique_ptr<Corvane::hdf5DatasetInternal> open_internal(const std::string& file, const std::string& path) {
  std::unique_ptr<Corvane::hdf5DatasetInternal> ds(new Corvane::hdf5DatasetInternal(file, path, false));
  ds->openDataset();
  return ds;
}

// The output as the covariance route makes it: an internal "real" dataset of
// the input's extent and compression level, replacing one of the same name.
std::unique_ptr<Corvane::hdf5DatasetInternal> create_output(const std::string& file, const std::string& path,
                                                            Corvane::hdf5Dataset* like) {
  std::unique_ptr<Corvane::hdf5DatasetInternal> ds(new Corvane::hdf5DatasetInternal(file, path, true));
  ds->setCompressionLevel(like->getCompressionLevel());
  ds->createDataset(like->getDims()[0], like->getDims()[1], "real", -1);
  return ds;
}

}  // namespace

extern "C" {

// Writes an R numeric matrix as a plain dataset of the given deflate level.
SEXP t_chol_write(SEXP file, SEXP path, SEXP x, SEXP level) {
  return call([&]() -> SEXP {
    ensure_file(as_string(file));
    Rcpp::NumericMatrix m(x);
    Corvane::hdf5Dataset ds(as_string(file), as_string(path), true);
    ds.createDataset(m.nrow(), m.ncol(), "real", as_int(level));
    ds.writeDataset(m);
    return R_NilValue;
  });
}

// Reads a whole dataset as R sees it: element [p][q] at row q + 1, column p + 1.
SEXP t_chol_read(SEXP file, SEXP path) {
  return call([&]() -> SEXP {
    std::unique_ptr<Corvane::hdf5Dataset> ds = open_plain(as_string(file), as_string(path));
    const hsize_t d0 = ds->getDims()[0], d1 = ds->getDims()[1];
    Rcpp::NumericMatrix out(d1, d0);
    if (d0 * d1 > 0) ds->readDatasetBlock({0, 0}, {d0, d1}, ONES, ONES, out.begin());
    return out;
  });
}

// Rcpp_InvCholesky_hdf5 from the dataset `in` into a new internal output
// `out` of the same file.
SEXP t_chol_inverse(SEXP file, SEXP in, SEXP out, SEXP full, SEXP budget, SEXP threads, SEXP knobs) {
  return call([&]() -> SEXP {
    Knobs scope(knobs);
    const std::string f = as_string(file);
    std::unique_ptr<Corvane::hdf5Dataset> a = open_plain(f, as_string(in));
    std::unique_ptr<Corvane::hdf5DatasetInternal> o = create_output(f, as_string(out), a.get());
    Corvane::Rcpp_InvCholesky_hdf5(a.get(), o.get(), as_bool(full), as_int(budget), as_optional_int(threads));
    return R_NilValue;
  });
}

// One stage on its own. "factor" creates `out` from `in` and returns the
// status; "invert" and "product" (block-wise), "tiled_invert" and
// "tiled_product" work on the existing `out`; "tiled_factor" creates `out`
// and returns the failing tile or -1. n and ncols are passed as given.
SEXP t_chol_stage(SEXP stage, SEXP file, SEXP in, SEXP out, SEXP n, SEXP ncols, SEXP budget, SEXP threads,
                  SEXP knobs) {
  return call([&]() -> SEXP {
    Knobs scope(knobs);
    const std::string s = as_string(stage), f = as_string(file);
    const Rcpp::Nullable<int> t = as_optional_int(threads);
    if (s == "factor" || s == "tiled_factor") {
      std::unique_ptr<Corvane::hdf5Dataset> a = open_plain(f, as_string(in));
      std::unique_ptr<Corvane::hdf5DatasetInternal> o = create_output(f, as_string(out), a.get());
      if (s == "factor") {
        return Rcpp::wrap(Corvane::Cholesky_decomposition_intermediate_hdf5(a.get(), o.get(), as_int(n),
                                                                            as_int(ncols), as_int(budget), t));
      }
      return Rcpp::wrap(static_cast<int>(Corvane::cholesky_detail::tiled_factor(a.get(), o.get(), as_int(n), t)));
    }
    std::unique_ptr<Corvane::hdf5DatasetInternal> o = open_internal(f, as_string(out));
    if (s == "invert") {
      Corvane::Inverse_of_Cholesky_decomposition_intermediate_hdf5(o.get(), as_int(n), as_int(ncols),
                                                                   as_int(budget), t);
    } else if (s == "product") {
      Corvane::Inverse_Matrix_Cholesky_intermediate_hdf5(o.get(), as_int(n), as_int(ncols), t);
    } else if (s == "tiled_invert") {
      Corvane::Inverse_of_Cholesky_decomposition_outofcore_hdf5(o.get(), as_int(n), t);
    } else if (s == "tiled_product") {
      Corvane::Inverse_Matrix_Cholesky_outofcore_hdf5(o.get(), as_int(n), as_int(ncols), t);
    } else {
      Rcpp::stop("unknown stage");
    }
    return R_NilValue;
  });
}

// readDatasetBlock_Internal of a block of an internal dataset, as R sees it.
SEXP t_chol_read_internal(SEXP file, SEXP path, SEXP offset, SEXP count) {
  return call([&]() -> SEXP {
    std::unique_ptr<Corvane::hdf5DatasetInternal> ds = open_internal(as_string(file), as_string(path));
    std::vector<hsize_t> o = as_hsize(offset), c = as_hsize(count);
    Rcpp::NumericMatrix out(c[1], c[0]);
    Corvane::readDatasetBlock_Internal(ds.get(), o, c, ONES, ONES, out.begin());
    return out;
  });
}

// The strip sizes of the block-wise stages for order n: the end columns of
// stage 1 and 2 strips and the row counts of stage 3 strips.
SEXP t_chol_strips(SEXP n, SEXP budget, SEXP knobs) {
  return call([&]() -> SEXP {
    Knobs scope(knobs);
    const std::int64_t N = as_int(n);
    const std::int64_t M = std::max<std::int64_t>(as_int(budget), 2 * N);
    std::vector<double> ends, rows;
    for (std::int64_t i = 0; i < N;) {
      i = Corvane::cholesky_detail::strip_end(i, N, M);
      ends.push_back(static_cast<double>(i));
    }
    for (std::int64_t i = 0; i < N;) {
      const std::int64_t k = Corvane::cholesky_detail::product_strip_rows(i, N);
      rows.push_back(static_cast<double>(k));
      i += k;
    }
    return Rcpp::List::create(Rcpp::Named("ends") = ends, Rcpp::Named("rows") = rows);
  });
}

}  // extern "C"
