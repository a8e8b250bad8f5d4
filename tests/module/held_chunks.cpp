// Test-only routines over the chunks the store holds between strips: every
// block road of the algebra run in one call on datasets of small deflated
// chunks, with the memory rule at its normal limit unless a knob replaces it,
// two objects of one dataset reading and writing in one call, a pass of
// strips stopped by an interrupt or a refused write (a held file's too, whose
// chunks are written back at the call's end), and a file closed in the
// middle of a call that holds another file's chunks.
// Built by the test suite with CORVANE_TEST_SEAM.
#include <unistd.h>

#include <Corvane>

#include "frame/frame.h"
#include "module_helpers.h"
#include "tables/held_files.cpp"

#include <memory>
#include <stdexcept>

using namespace zelqa::frame;

namespace {

// Test-seam knobs of a named numeric vector for one call, restored on every
// way out.
struct Knobs {
  explicit Knobs(SEXP knobs) {
    Corvane::test_seam::clear_all();
    if (Rf_isNull(knobs) || Rf_length(knobs) == 0) return;
    Rcpp::NumericVector v(knobs);
    Rcpp::CharacterVector names = v.names();
    for (R_xlen_t i = 0; i < v.size(); ++i) Corvane::test_seam::set(Rcpp::as<std::string>(names[i]), v[i]);
  }
  ~Knobs() { Corvane::test_seam::clear_all(); }
};

// Test-seam knobs set for one call and kept after it, so that what the
// call's end does is counted too; t_hc_seen() reads the counts and clears.
void set_knobs(SEXP knobs) {
  Corvane::test_seam::clear_all();
  if (Rf_isNull(knobs) || Rf_length(knobs) == 0) return;
  Rcpp::NumericVector v(knobs);
  Rcpp::CharacterVector names = v.names();
  for (R_xlen_t i = 0; i < v.size(); ++i) Corvane::test_seam::set(Rcpp::as<std::string>(names[i]), v[i]);
}

template <class D>
std::unique_ptr<D> open_as(const std::string& file, const std::string& path) {
  std::unique_ptr<D> ds(new D(file, path, false));
  ds->openDataset();
  return ds;
}

// An R matrix as R sees a dataset: element [p][q] at row q + 1, column p + 1.
Rcpp::NumericMatrix read_all(Corvane::hdf5Dataset& ds) {
  const hsize_t d0 = ds.getDims()[0], d1 = ds.getDims()[1];
  Rcpp::NumericMatrix out(d1, d0);
  if (d0 * d1 > 0) ds.readDatasetBlock({0, 0}, {d0, d1}, ONES, ONES, out.begin());
  return out;
}

// Rows [r0, r0 + k) of the dataset (HDF5 order) set to `value` + their
// position, through `ds`, as one block write.
void write_rows(Corvane::hdf5Dataset& ds, hsize_t r0, hsize_t k, double value) {
  const hsize_t d1 = ds.getDims()[1];
  std::vector<double> buf(static_cast<std::size_t>(k * d1));
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = value + static_cast<double>(i);
  ds.writeDatasetBlock(buf, {r0, 0}, {k, d1}, ONES, ONES);
}

}  // namespace

extern "C" {

// Creates in `file` (made when missing) the double dataset `path` of HDF5
// extent (cols(x), rows(x)), chunks `chunk` (HDF5 order), shuffle and deflate
// `level` (0: none), and writes x as one block write of the whole extent.
SEXP t_hc_make(SEXP file, SEXP path, SEXP x, SEXP chunk, SEXP level) {
  return call([&]() -> SEXP {
    const std::string f = as_string(file), p = as_string(path);
    Rcpp::NumericMatrix m(x);
    {
      // Made by HDF5 itself, with the store's default fill, so that the
      // chunk transfers (and the table of decoded chunks) apply.
      H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
      const bool exists = ::access(f.c_str(), F_OK) == 0;
      const hid_t fid = exists ? H5Fopen(f.c_str(), H5F_ACC_RDWR, H5P_DEFAULT)
                               : H5Fcreate(f.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT);
      if (fid < 0) throw std::runtime_error("cannot open " + f);
      std::vector<hsize_t> c = as_hsize(chunk);
      const hsize_t dims[2] = {static_cast<hsize_t>(m.ncol()), static_cast<hsize_t>(m.nrow())};
      const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
      H5Pset_chunk(dcpl, 2, c.data());
      if (as_int(level) > 0) {
        H5Pset_shuffle(dcpl);
        H5Pset_deflate(dcpl, static_cast<unsigned>(as_int(level)));
      }
      const hid_t space = H5Screate_simple(2, dims, nullptr);
      const hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
      H5Pset_create_intermediate_group(lcpl, 1);
      const hid_t ds = H5Dcreate2(fid, p.c_str(), H5T_NATIVE_DOUBLE, space, lcpl, dcpl, H5P_DEFAULT);
      H5Pclose(lcpl);
      H5Sclose(space);
      H5Pclose(dcpl);
      if (ds >= 0) H5Dclose(ds);
      H5Fclose(fid);
      if (ds < 0) throw std::runtime_error("H5Dcreate2 failed");
    }
    Corvane::hdf5Dataset ds(f, p, false);
    ds.openDataset();
    // R's column-major order is the stored extent's row-major order.
    std::vector<double> v(m.begin(), m.end());
    if (!v.empty()) ds.writeDatasetBlock(v, {0, 0}, {ds.getDims()[0], ds.getDims()[1]}, ONES, ONES);
    return R_NilValue;
  });
}

// The whole dataset as R sees it.
SEXP t_hc_read(SEXP file, SEXP path) {
  return call([&]() -> SEXP {
    std::unique_ptr<Corvane::hdf5Dataset> ds = open_as<Corvane::hdf5Dataset>(as_string(file), as_string(path));
    return read_all(*ds);
  });
}

// One block road of the algebra in one call, from dataset `in` into the
// existing dataset `out` (both of `file`), with `threads` threads and the
// seam knobs `knobs`. `extra` carries what a road needs beyond them.
//   chol_router     Rcpp_InvCholesky_hdf5 (full), road chosen by the knobs
//   chol_blockwise  the three block-wise stages and the mirror
//   chol_tiled      the three tiled stages and the mirror
//   tiled_factor    the tiled factor alone
//   crossprod, tcrossprod, multiply   C = A'B, AB', AB with A = in, B = extra
//                   (a dataset path), on the parallel block path with blocks
//                   of 4; C is created by the product
//   normalize       RcppNormalizeHdf5 by columns, statistics `extra`, blocks
//                   of width 3 on the threads
//   set_diagonal    setDiagonalMatrix of `out` to `extra`
//   mirror          setUpperTriangularMatrix of `out`, strips of `extra`
//                   elements
//   pinv            RcppPseudoinvHdf5 (creates `out`)
SEXP t_hc_road(SEXP road, SEXP file, SEXP in, SEXP out, SEXP extra, SEXP threads, SEXP knobs) {
  return call([&]() -> SEXP {
    Knobs scope(knobs);
    const std::string r = as_string(road), f = as_string(file);
    const Rcpp::Nullable<int> t = as_optional_int(threads);
    if (r == "set_diagonal" || r == "mirror") {
      std::unique_ptr<Corvane::hdf5Dataset> o = open_as<Corvane::hdf5Dataset>(f, as_string(out));
      if (r == "set_diagonal") {
        Corvane::setDiagonalMatrix(o.get(), Rcpp::NumericVector(extra));
      } else {
        Corvane::setUpperTriangularMatrix(o.get(), static_cast<std::uint64_t>(as_double(extra)));
      }
      return R_NilValue;
    }
    std::unique_ptr<Corvane::hdf5Dataset> a = open_as<Corvane::hdf5Dataset>(f, as_string(in));
    if (r == "crossprod" || r == "tcrossprod" || r == "multiply" || r == "pinv") {
      // These create their output (chunks of their own choice), unopened here.
      Corvane::hdf5Dataset c(f, as_string(out), true);
      if (r == "pinv") {
        Corvane::RcppPseudoinvHdf5(a.get(), &c, t);
        return R_NilValue;
      }
      std::unique_ptr<Corvane::hdf5Dataset> b = open_as<Corvane::hdf5Dataset>(f, as_string(extra));
      if (r == "crossprod") {
        Corvane::crossprod(a.get(), b.get(), &c, false, 4, true, t);
      } else if (r == "tcrossprod") {
        Corvane::tcrossprod(a.get(), b.get(), &c, false, 4, true, t);
      } else {
        Corvane::multiplication(a.get(), b.get(), &c, false, false, Rcpp::Nullable<bool>(Rcpp::wrap(true)),
                                Rcpp::Nullable<int>(Rcpp::wrap(4)), t);
      }
      return R_NilValue;
    }
    std::unique_ptr<Corvane::hdf5DatasetInternal> o = open_as<Corvane::hdf5DatasetInternal>(f, as_string(out));
    const int n = static_cast<int>(a->getDims()[0]);
    if (r == "chol_router") {
      Corvane::Rcpp_InvCholesky_hdf5(a.get(), o.get(), true, 64, t);
    } else if (r == "chol_blockwise") {
      if (Corvane::Cholesky_decomposition_intermediate_hdf5(a.get(), o.get(), n, n, 64, t) != 0) {
        throw std::runtime_error("not positive definite");
      }
      Corvane::Inverse_of_Cholesky_decomposition_intermediate_hdf5(o.get(), n, n, 64, t);
      Corvane::Inverse_Matrix_Cholesky_intermediate_hdf5(o.get(), n, n, t);
      Corvane::setUpperTriangularMatrix(o.get(), 64);
    } else if (r == "chol_tiled" || r == "tiled_factor") {
      if (Corvane::cholesky_detail::tiled_factor(a.get(), o.get(), n, t) >= 0) {
        throw std::runtime_error("not positive definite");
      }
      if (r == "chol_tiled") {
        Corvane::Inverse_of_Cholesky_decomposition_outofcore_hdf5(o.get(), n, t);
        Corvane::Inverse_Matrix_Cholesky_outofcore_hdf5(o.get(), n, n, t);
        Corvane::setUpperTriangularMatrix(o.get(), 64);
      }
    } else if (r == "normalize") {
      Corvane::RcppNormalizeHdf5(a.get(), o.get(), Rcpp::as<Eigen::MatrixXd>(extra),
                                 Rcpp::Nullable<int>(Rcpp::wrap(3)), true, true, false, false, true, t);
    } else {
      Rcpp::stop("unknown road");
    }
    return R_NilValue;
  });
}

// Two objects A and B of one dataset (HDF5 extent at least 7 rows) in one
// call: A writes rows 0-2 (value 1000 + position) and keeps its chunks held,
// then B does `what`: "whole" writes every row (value 2000 + position), "rows"
// rows 4-6 (3000 + position), "same" rows 0-2 (4000 + position), "read"
// reads the whole dataset; A is destroyed after B ("a_first": A before B).
// Returns what B read (NULL unless "read").
SEXP t_hc_two_objects(SEXP file, SEXP path, SEXP what, SEXP order) {
  return call([&]() -> SEXP {
    const std::string f = as_string(file), p = as_string(path), w = as_string(what);
    std::unique_ptr<Corvane::hdf5Dataset> a = open_as<Corvane::hdf5Dataset>(f, p);
    std::unique_ptr<Corvane::hdf5Dataset> b = open_as<Corvane::hdf5Dataset>(f, p);
    write_rows(*a, 0, 3, 1000);
    SEXP seen = R_NilValue;
    if (w == "whole") {
      write_rows(*b, 0, b->getDims()[0], 2000);
    } else if (w == "rows") {
      write_rows(*b, 4, 3, 3000);
    } else if (w == "same") {
      write_rows(*b, 0, 3, 4000);
    } else if (w == "read") {
      seen = read_all(*b);
    } else {
      Rcpp::stop("unknown step");
    }
    Rcpp::RObject keep(seen);
    if (as_string(order) == "a_first") {
      a.reset();
      b.reset();
    } else {
      b.reset();
      a.reset();
    }
    return keep;
  });
}

// An object writes rows 0-2 (1000 + position). `mode` "caught": it is
// destroyed while an exception unwinds that the body catches, and the body
// returns normally; "caught_then_fail": the same, then the body fails with
// its own message; "fail_while_held": the body fails with its own message
// while the object holds its chunks.
SEXP t_hc_caught(SEXP file, SEXP path, SEXP mode) {
  return call([&]() -> SEXP {
    const std::string f = as_string(file), p = as_string(path), m = as_string(mode);
    if (m == "fail_while_held") {
      std::unique_ptr<Corvane::hdf5Dataset> a = open_as<Corvane::hdf5Dataset>(f, p);
      write_rows(*a, 0, 3, 1000);
      throw std::runtime_error("the body's own failure");
    }
    if (m == "interrupt_caught") {
      // The body writes, then catches an interrupt and ends as if nothing
      // had happened.
      std::unique_ptr<Corvane::hdf5Dataset> a = open_as<Corvane::hdf5Dataset>(f, p);
      write_rows(*a, 0, 3, 1000);
      Corvane::test_seam::clear_all();
      Corvane::test_seam::set("interrupt_after_checks", 1);
      try {
        Corvane::check_interrupt();
      } catch (Rcpp::internal::InterruptedException&) {
      }
      Corvane::test_seam::clear_all();
      return R_NilValue;
    }
    try {
      std::unique_ptr<Corvane::hdf5Dataset> a = open_as<Corvane::hdf5Dataset>(f, p);
      write_rows(*a, 0, 3, 1000);
      throw std::runtime_error("caught inside the body");
    } catch (const std::runtime_error&) {
    }
    if (m == "caught_then_fail") throw std::runtime_error("the body's own failure");
    return R_NilValue;
  });
}

// A pass of strips of `strip` rows (HDF5 order) over the whole of dataset
// `path`, each strip's values 5000 + its position in the dataset, with an
// interrupt check between strips, as a long write makes; the knobs `knobs`
// stay set after the call (t_hc_seen()). The counts are kept at the body's
// end, its object destroyed (the moment "body_end"). `file`: a file name, or
// the handle of a held file (t_hc_hold()), written through the hold's own
// file object: no close of the body writes its chunks back, the call's end
// does.
SEXP t_hc_pass(SEXP file, SEXP path, SEXP strip, SEXP knobs) {
  return call([&]() -> SEXP {
    set_knobs(knobs);
    std::unique_ptr<Corvane::hdf5Dataset> ds;
    if (TYPEOF(file) == EXTPTRSXP) {
      Corvane::hdf5File* held = static_cast<Corvane::hdf5File*>(R_ExternalPtrAddr(file));
      if (held == nullptr) Rcpp::stop("not a held file");
      // Locked and noted for writing by the call, as an open of it by name
      // for writing does: its rollback closes and reopens the hold.
      held->lockForWriting();
      held->note_writing();
      const Corvane::ElementPath at = Corvane::SplitElementName(as_string(path));
      ds.reset(new Corvane::hdf5Dataset(held, at.path, at.element, false));
      ds->openDataset();
    } else {
      ds = open_as<Corvane::hdf5Dataset>(as_string(file), as_string(path));
    }
    const hsize_t rows = ds->getDims()[0], cols = ds->getDims()[1], s = static_cast<hsize_t>(as_int(strip));
    for (hsize_t r = 0; r < rows; r += s) {
      Corvane::check_interrupt();
      const hsize_t k = std::min(s, rows - r);
      std::vector<double> buf(static_cast<std::size_t>(k * cols));
      for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = 5000 + static_cast<double>(r * cols + i);
      ds->writeDatasetBlock(buf, {r, 0}, {k, cols}, ONES, ONES);
    }
    ds.reset();
    Corvane::test_seam::snapshot("body_end");
    return R_NilValue;
  });
}

// A held file (src/tables/held_files.cpp): kept open across calls.
SEXP t_hc_hold(SEXP file) {
  return call([&]() -> SEXP { return zelqa_hold_file_rcpp(as_string(file)); });
}
SEXP t_hc_release(SEXP handle) {
  return call([&]() -> SEXP {
    zelqa_release_file_rcpp(handle);
    return R_NilValue;
  });
}

// What the last t_hc_pass or t_hc_other_close did: chunks encoded in all,
// and encoded when the interrupt was raised and when the fault was injected
// (-1 when none was); the operations of the file driver and the journal,
// and the interrupt checks, in all and by the end of t_hc_pass's body.
// Clears the knobs.
SEXP t_hc_seen() {
  namespace ts = Corvane::test_seam;
  Rcpp::NumericVector out = Rcpp::NumericVector::create(
      Rcpp::_["encoded"] = ts::read_count("strip_chunk_encodes"),
      Rcpp::_["at_interrupt"] = ts::read_count_at("interrupt", "strip_chunk_encodes"),
      Rcpp::_["at_fault"] = ts::read_count_at("fault", "strip_chunk_encodes"),
      Rcpp::_["operations"] = ts::read_count("fault_write_number"),
      Rcpp::_["checks"] = ts::read_count("interrupt_after_checks"),
      Rcpp::_["checks_in_body"] = ts::read_count_at("body_end", "interrupt_after_checks"));
  ts::clear_all();
  return out;
}

// In one call: dataset `path` of `file` written in strips of 4 rows (its
// chunks held), then `what`:
//   "reader"  a file object opens `other` read-only, reads its dataset
//             `other_path` in strips of 4 rows and is destroyed;
//   "reopen"  the writer is destroyed (its file closed), and a new object
//             of the same dataset reads it whole.
// Returns the chunks encoded by that step, then what was read.
SEXP t_hc_other_close(SEXP file, SEXP path, SEXP other, SEXP other_path, SEXP what) {
  return call([&]() -> SEXP {
    set_knobs(R_NilValue);
    const std::string f = as_string(file), p = as_string(path), w = as_string(what);
    std::unique_ptr<Corvane::hdf5Dataset> ds = open_as<Corvane::hdf5Dataset>(f, p);
    const hsize_t rows = ds->getDims()[0], cols = ds->getDims()[1];
    for (hsize_t r = 0; r < rows; r += 4) {
      const hsize_t k = std::min<hsize_t>(4, rows - r);
      std::vector<double> buf(static_cast<std::size_t>(k * cols));
      for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = 5000 + static_cast<double>(r * cols + i);
      ds->writeDatasetBlock(buf, {r, 0}, {k, cols}, ONES, ONES);
    }
    const long before = Corvane::test_seam::read_count("strip_chunk_encodes");
    Rcpp::NumericMatrix seen;
    if (w == "reader") {
      Corvane::hdf5File reader(as_string(other), false);
      reader.openFile("r");
      const Corvane::ElementPath at = Corvane::SplitElementName(as_string(other_path));
      Corvane::hdf5Dataset o(&reader, at.path, at.element, false);
      o.openDataset();
      const hsize_t orows = o.getDims()[0], ocols = o.getDims()[1];
      seen = Rcpp::NumericMatrix(ocols, orows);
      for (hsize_t r = 0; r < orows; r += 4) {
        const hsize_t k = std::min<hsize_t>(4, orows - r);
        o.readDatasetBlock({r, 0}, {k, ocols}, ONES, ONES, seen.begin() + r * ocols);
      }
    } else if (w == "reopen") {
      ds.reset();
      std::unique_ptr<Corvane::hdf5Dataset> again = open_as<Corvane::hdf5Dataset>(f, p);
      seen = read_all(*again);
    } else {
      Rcpp::stop("unknown step");
    }
    const long step = Corvane::test_seam::read_count("strip_chunk_encodes") - before;
    return Rcpp::List::create(Rcpp::_["encoded"] = static_cast<double>(step), Rcpp::_["seen"] = seen);
  });
}

}  // extern "C"
