// Test-only routines over the diagonal and triangle operations of the block
// algebra. Built by the test suite with CORVANE_TEST_SEAM.
#include <Corvane>

#include "frame/frame.h"
#include "matrix_fixtures.h"

using namespace zelqa::frame;

extern "C" {

SEXP t_get_diagonal(SEXP path, SEXP dspath, SEXP internal) {
  return call([&]() -> SEXP {
    auto ds = open_matrix(as_string(path), as_string(dspath), as_bool(internal));
    return Corvane::getDiagonalfromMatrix(ds.get());
  });
}

SEXP t_set_diagonal(SEXP path, SEXP dspath, SEXP d, SEXP internal) {
  return call([&]() -> SEXP {
    auto ds = open_matrix(as_string(path), as_string(dspath), as_bool(internal));
    Corvane::setDiagonalMatrix(ds.get(), Rcpp::NumericVector(d));
    return R_NilValue;
  });
}

// setDiagonalMatrix on a file opened read-only, so that the write fails.
SEXP t_set_diagonal_readonly(SEXP path, SEXP dspath, SEXP d) {
  return call([&]() -> SEXP {
    Corvane::hdf5File f(as_string(path), false);
    f.openFile("r");
    Corvane::ElementPath e = Corvane::SplitElementName(as_string(dspath));
    Corvane::hdf5Dataset ds(&f, e.path, e.element, false);
    ds.openDataset();
    Corvane::setDiagonalMatrix(&ds, Rcpp::NumericVector(d));
    return R_NilValue;
  });
}

// The failure texts of the triangle operations for each kind of failure
// their body may meet.
SEXP t_triangle_failure(SEXP kind) {
  return call([&]() -> SEXP {
    const std::string k = as_string(kind);
    Corvane::detail::with_triangle_failures("setUpperTriangularMatrix", [&]() {
      if (k == "file") throw H5::FileIException("f", "d");
      if (k == "dataset") throw H5::DataSetIException("f", "d");
      if (k == "dataspace") throw H5::DataSpaceIException("f", "d");
      if (k == "standard") throw std::runtime_error("inner");
      if (k == "storage") Corvane::raise_storage_error("storage text");
    });
    return R_NilValue;
  });
}

// setUpperTriangularMatrix (upper TRUE) or setLowerTriangularMatrix with the
// block-elements hint `hint` and the memory limit `limit_mb` (NULL: normal).
SEXP t_mirror(SEXP path, SEXP dspath, SEXP upper, SEXP hint, SEXP limit_mb, SEXP internal) {
  return call([&]() -> SEXP {
    SeamKnobs knobs;
    knobs.set("memory_limit_mb", limit_mb);
    auto ds = open_matrix(as_string(path), as_string(dspath), as_bool(internal));
    const std::uint64_t h = static_cast<std::uint64_t>(as_double(hint));
    if (as_bool(upper)) {
      Corvane::setUpperTriangularMatrix(ds.get(), h);
    } else {
      Corvane::setLowerTriangularMatrix(ds.get(), h);
    }
    return R_NilValue;
  });
}

// Rows of the successive mirror strips of an n x n matrix for an element budget.
SEXP t_mirror_strips(SEXP n, SEXP budget) {
  return call([&]() -> SEXP {
    const hsize_t size = static_cast<hsize_t>(as_double(n));
    std::vector<double> rows;
    for (hsize_t p0 = 0; p0 < size;) {
      const hsize_t w = Corvane::detail::mirror_strip_rows(size, p0, static_cast<std::uint64_t>(as_double(budget)));
      rows.push_back(static_cast<double>(w));
      p0 += w;
    }
    return Rcpp::wrap(rows);
  });
}

}  // extern "C"

extern "C" {

// The peer of the mirror benchmark: the square dataset read whole and written
// back whole, no arithmetic.
SEXP t_rewrite_whole(SEXP path, SEXP dspath) {
  return call([&]() -> SEXP {
    auto ds = open_matrix(as_string(path), as_string(dspath), false);
    const hsize_t c = ds->getDims()[0], r = ds->getDims()[1];
    const std::vector<hsize_t> ones = {1, 1};
    Corvane::RowMajorMatrixXd all(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(r));
    ds->readDatasetBlock({0, 0}, {c, r}, ones, ones, all.data());
    ds->writeRowMajorDatasetBlock(Eigen::Map<Corvane::RowMajorMatrixXd>(all.data(), all.rows(), all.cols()), {0, 0},
                                  {c, r}, ones, ones);
    return R_NilValue;
  });
}

}  // extern "C"
