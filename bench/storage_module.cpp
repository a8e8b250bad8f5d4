// Routines of the storage benchmark (bench/storage.R): whole and strip
// transfers of an R matrix through Corvane::hdf5Dataset; a pass of strips
// that fills the store's table of decoded chunks (bench/interrupt_latency.R).
#include <Corvane>

#include "frame/frame.h"

#include <algorithm>
#include <memory>
#include <vector>

using namespace zelqa::frame;

namespace {

const std::vector<hsize_t> ONE = {1, 1};

// Creates dataset `name` of the R matrix's shape at `level` and returns it open.
void create(Corvane::hdf5Dataset& ds, SEXP m, int level) {
  ds.createDataset(static_cast<hsize_t>(Rf_nrows(m)), static_cast<hsize_t>(Rf_ncols(m)), "real", level);
}

}  // namespace

extern "C" {

SEXP b_write_whole(SEXP path, SEXP name, SEXP m, SEXP level) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), "/", as_string(name), true);
    create(ds, m, as_int(level));
    ds.writeDataset(Rcpp::RObject(m));
    return R_NilValue;
  });
}

// Rows [i, i + strip) of the R matrix are the dataset block {0, i} of count {cols, n}.
SEXP b_write_row_strips(SEXP path, SEXP name, SEXP m, SEXP level, SEXP strip) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), "/", as_string(name), true);
    create(ds, m, as_int(level));
    const hsize_t rows = Rf_nrows(m), cols = Rf_ncols(m), s = as_int(strip);
    Eigen::Map<Eigen::MatrixXd> x(REAL(m), rows, cols);
    Eigen::MatrixXd buf;
    for (hsize_t i = 0; i < rows; i += s) {
      const hsize_t n = std::min(s, rows - i);
      buf = x.middleRows(i, n);  // column-major n x cols: row-major {cols, n}
      Eigen::Map<Corvane::RowMajorMatrixXd> view(buf.data(), cols, n);
      ds.writeRowMajorDatasetBlock(view, {0, i}, {cols, n}, ONE, ONE);
    }
    return R_NilValue;
  });
}

// Columns [j, j + strip) are the dataset block {j, 0} of count {n, rows}: a
// contiguous run of the R matrix.
SEXP b_write_col_strips(SEXP path, SEXP name, SEXP m, SEXP level, SEXP strip) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), "/", as_string(name), true);
    create(ds, m, as_int(level));
    const hsize_t rows = Rf_nrows(m), cols = Rf_ncols(m), s = as_int(strip);
    for (hsize_t j = 0; j < cols; j += s) {
      const hsize_t n = std::min(s, cols - j);
      Eigen::Map<Corvane::RowMajorMatrixXd> view(REAL(m) + j * rows, n, rows);
      ds.writeRowMajorDatasetBlock(view, {j, 0}, {n, rows}, ONE, ONE);
    }
    return R_NilValue;
  });
}

// Reads the whole dataset into the R matrix `m` of its shape, whose memory
// is in use already: a whole read without the first touch of new memory.
SEXP b_read_whole_into(SEXP path, SEXP name, SEXP m) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), "/", as_string(name), false);
    ds.openDataset();
    const hsize_t rows = ds.nrows(), cols = ds.ncols();
    if (static_cast<hsize_t>(Rf_nrows(m)) != rows || static_cast<hsize_t>(Rf_ncols(m)) != cols) {
      Rcpp::stop("the matrix is not of the dataset's shape");
    }
    ds.readDatasetBlock({0, 0}, {cols, rows}, ONE, ONE, REAL(m));
    return R_NilValue;
  });
}

// A new rows x cols R matrix, made ready as a whole read makes its own:
// allocated by R (which may collect garbage first), given the same huge-page
// advice, and its pages faulted in by the store's threads (or by a write to
// each 4 KiB page, as a one-thread read's own writes fault them in).
SEXP b_new_matrix(SEXP rows, SEXP cols) {
  return call([&]() -> SEXP {
    Rcpp::NumericMatrix out(Rcpp::no_init(as_int(rows), as_int(cols)));
    const std::uint64_t bytes = static_cast<std::uint64_t>(out.size()) * sizeof(double);
    Corvane::advise_huge_pages(out.begin(), bytes);
    Corvane::fault_in_pages(out.begin(), bytes, clamp_region_threads(initDTthreads()));
    // With one thread the read's own first writes fault the pages in.
    for (R_xlen_t i = 0; i < out.size(); i += 512) out[i] = 0;
    return out;
  });
}

SEXP b_read_whole(SEXP path, SEXP name) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), "/", as_string(name), false);
    ds.openDataset();
    const hsize_t rows = ds.nrows(), cols = ds.ncols();
    Rcpp::NumericMatrix out(Rcpp::no_init(static_cast<int>(rows), static_cast<int>(cols)));
    ds.readDatasetBlock({0, 0}, {cols, rows}, ONE, ONE, out.begin());
    return out;
  });
}

// Reads the dataset in strips of `strip` rows (by_rows) or columns into one
// reused buffer; returns the sum of the values read.
SEXP b_read_strips(SEXP path, SEXP name, SEXP strip, SEXP by_rows) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), "/", as_string(name), false);
    ds.openDataset();
    const hsize_t rows = ds.nrows(), cols = ds.ncols(), s = as_int(strip);
    const bool r = as_bool(by_rows);
    // Not zero-filled, as the whole read's R matrix is not: the first strip
    // read faults its pages in.
    std::unique_ptr<double[]> buf(new double[static_cast<size_t>(s * (r ? cols : rows))]);
    double total = 0;
    const hsize_t along = r ? rows : cols;
    for (hsize_t i = 0; i < along; i += s) {
      const hsize_t n = std::min(s, along - i);
      if (r) {
        ds.readDatasetBlock({0, i}, {cols, n}, ONE, ONE, buf.get());
      } else {
        ds.readDatasetBlock({i, 0}, {n, rows}, ONE, ONE, buf.get());
      }
      total += buf[0];
    }
    return Rcpp::wrap(total);
  });
}

// Copies dataset `from` into a new dataset `to` of its shape (deflate 6) in
// strips of `strip` rows through one buffer, in one call; returns the
// table budget of decoded chunks in MB.
SEXP b_copy_strips(SEXP path, SEXP from, SEXP to, SEXP strip, SEXP by_columns) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset in(as_string(path), "/", as_string(from), false);
    in.openDataset();
    const hsize_t rows = in.nrows(), cols = in.ncols(), s = as_int(strip);
    Corvane::hdf5Dataset out(in.getFileptr(), "/", as_string(to), true);
    out.createDataset(rows, cols, "real", 6);
    const bool columns = as_bool(by_columns);
    std::vector<double> buf(static_cast<size_t>(s * (columns ? rows : cols)));
    // A strip of rows (or of columns) of the table at a time.
    const hsize_t along = columns ? cols : rows;
    for (hsize_t i = 0; i < along; i += s) {
      const hsize_t n = std::min(s, along - i);
      const std::vector<hsize_t> off = columns ? std::vector<hsize_t>{i, 0} : std::vector<hsize_t>{0, i};
      const std::vector<hsize_t> cnt = columns ? std::vector<hsize_t>{n, rows} : std::vector<hsize_t>{cols, n};
      in.readDatasetBlock(off, cnt, ONE, ONE, buf.data());
      Eigen::Map<Corvane::RowMajorMatrixXd> view(buf.data(), cnt[0], cnt[1]);
      out.writeRowMajorDatasetBlock(view, off, cnt, ONE, ONE);
    }
    return Rcpp::wrap(static_cast<double>(Corvane::chunk_io::table_budget_bytes()) / 1048576.0);
  });
}

// Writes new values over the existing dataset `name` in strips of `strip`
// rows (HDF5 order), each across half of its columns, the left half first:
// blocks that never span the whole extent, so that the store holds their
// chunks until its budget of decoded chunks is full (bench/interrupt_latency.R).
SEXP b_write_half_strips(SEXP path, SEXP name, SEXP strip) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), "/", as_string(name), false);
    ds.openDataset();
    const hsize_t d0 = ds.getDims()[0], d1 = ds.getDims()[1], s = as_int(strip);
    const hsize_t half = (d1 + 1) / 2;
    std::vector<double> buf;
    for (hsize_t c0 = 0; c0 < d1; c0 += half) {
      const hsize_t w = std::min(half, d1 - c0);
      for (hsize_t r = 0; r < d0; r += s) {
        Corvane::check_interrupt();  // between strips, as a long write checks
        const hsize_t k = std::min(s, d0 - r);
        buf.resize(static_cast<std::size_t>(k * w));
        for (hsize_t i = 0; i < k; ++i) {
          for (hsize_t j = 0; j < w; ++j) buf[i * w + j] = static_cast<double>(((r + i) * 31 + c0 + j) % 997) / 8.0;
        }
        ds.writeDatasetBlock(buf, {r, c0}, {k, w}, ONE, ONE);
      }
    }
    return Rcpp::wrap(static_cast<double>(Corvane::chunk_io::table_budget_bytes()) / 1048576.0);
  });
}

// Bytes the store has written to rollback journals in this process.
SEXP b_journal_bytes() {
  return call([&]() -> SEXP { return Rf_ScalarReal(static_cast<double>(Corvane::journal::journal_bytes_written())); });
}

}  // extern "C"
