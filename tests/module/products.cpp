// Test-only routines over the block products (crossprod, tcrossprod,
// multiplication), their block lists and the failure path of their parallel
// regions. Built by the test suite with CORVANE_TEST_SEAM.
#include <Corvane>

#include "frame/frame.h"
#include "module_helpers.h"

#include <memory>

using namespace zelqa::frame;

namespace {

// Sets the memory rule's limit (MB) for the life of the object; NA leaves
// the normal rule. Always restores the knobs.
struct MemoryLimit {
  explicit MemoryLimit(SEXP mb) {
    Corvane::test_seam::clear_all();
    double v = as_double(mb);
    if (!ISNAN(v)) Corvane::test_seam::set("memory_limit_mb", v);
  }
  ~MemoryLimit() { Corvane::test_seam::clear_all(); }
};

// An output dataset whose block writes of doubles fail once `allowed` of
// them have succeeded: the failing write first closes its dataset handle, so
// the storage layer meets a genuine HDF5 failure.
class FailingOutput : public Corvane::hdf5Dataset {
 public:
  FailingOutput(std::string file, std::string path, int allowed)
      : Corvane::hdf5Dataset(file, path, true), allowed_(allowed) {}
  void writeDatasetBlock(std::vector<double> values, std::vector<hsize_t> offset, std::vector<hsize_t> count,
                         std::vector<hsize_t> stride, std::vector<hsize_t> block) override {
    if (allowed_-- <= 0 && getDatasetptr() != nullptr) getDatasetptr()->close();
    Corvane::hdf5Dataset::writeDatasetBlock(values, offset, count, stride, block);
  }
  using Corvane::hdf5Dataset::writeDatasetBlock;

 private:
  int allowed_;
};

// An output dataset whose creation creates nothing.
class UncreatedOutput : public Corvane::hdf5Dataset {
 public:
  UncreatedOutput(std::string file, std::string path) : Corvane::hdf5Dataset(file, path, true) {}
  void createDataset(hsize_t, hsize_t, std::string, int) override {}
  using Corvane::hdf5Dataset::createDataset;
};

std::unique_ptr<Corvane::hdf5Dataset> open_operand(const std::string& file, const std::string& path) {
  std::unique_ptr<Corvane::hdf5Dataset> ds(new Corvane::hdf5Dataset(file, path, false));
  ds->openDataset();
  return ds;
}

// The output object: "plain", "internal", "fail:<n>" (fails after n block
// writes) or "uncreated"; `level` is its own compression level.
std::unique_ptr<Corvane::hdf5Dataset> make_output(const std::string& file, const std::string& path,
                                                  const std::string& kind, int level) {
  std::unique_ptr<Corvane::hdf5Dataset> c;
  if (kind == "internal") {
    c.reset(new Corvane::hdf5DatasetInternal(file, path, true));
  } else if (kind.compare(0, 5, "fail:") == 0) {
    c.reset(new FailingOutput(file, path, std::stoi(kind.substr(5))));
  } else if (kind == "uncreated") {
    c.reset(new UncreatedOutput(file, path));
  } else {
    c.reset(new Corvane::hdf5Dataset(file, path, true));
  }
  c->setCompressionLevel(level);
  return c;
}

// Operand objects of one call; "close_a" closes A's dataset handle under it.
struct Operands {
  std::unique_ptr<Corvane::hdf5Dataset> a, b, c;
  Operands(SEXP file, SEXP a_path, SEXP b_path, SEXP c_path, SEXP c_kind, SEXP c_level, SEXP fault) {
    const std::string f = as_string(file);
    a = open_operand(f, as_string(a_path));
    b = as_string(b_path) == as_string(a_path) ? open_operand(f, as_string(a_path)) : open_operand(f, as_string(b_path));
    c = make_output(f, as_string(c_path), as_string(c_kind), as_int(c_level));
    if (as_string(fault) == "close_a") a->getDatasetptr()->close();
  }
};

Rcpp::NumericMatrix as_table(const std::vector<Corvane::BlockRange>& blocks) {
  Rcpp::NumericMatrix out(static_cast<int>(blocks.size()), 2);
  for (size_t i = 0; i < blocks.size(); ++i) {
    out(i, 0) = static_cast<double>(blocks[i].offset);
    out(i, 1) = static_cast<double>(blocks[i].size);
  }
  return out;
}

Rcpp::Nullable<int> optional_int(SEXP x) { return Rcpp::Nullable<int>(x); }

}  // namespace

extern "C" {

// Stores the R matrix x as a "real" dataset at `path` with deflate `level`.
SEXP t_store(SEXP file, SEXP path, SEXP x, SEXP level) {
  return call([&]() -> SEXP {
    {
      Corvane::hdf5File f(as_string(file), false);
      if (f.createFile() == 2) f.openFile("rw");
    }
    Corvane::hdf5Dataset ds(as_string(file), as_string(path), true);
    ds.createDataset(Rf_nrows(x), Rf_ncols(x), "real", as_int(level));
    if (Rf_nrows(x) > 0 && Rf_ncols(x) > 0) ds.writeDataset(Rcpp::RObject(x));
    return R_NilValue;
  });
}

// The block lists: kind "partition" (one-element tail merged) or "plain".
SEXP t_blocks(SEXP m, SEXP b, SEXP kind) {
  return call([&]() -> SEXP {
    const std::uint64_t mm = static_cast<std::uint64_t>(as_double(m));
    const std::uint64_t bb = static_cast<std::uint64_t>(as_double(b));
    return as_table(as_string(kind) == "plain" ? Corvane::plain_blocks(mm, bb) : Corvane::block_partition(mm, bb));
  });
}

// The pairs (i, j) of the upper triangle of an n x n grid, in pair order.
SEXP t_upper_pairs(SEXP n) {
  return call([&]() -> SEXP {
    const std::uint64_t nn = static_cast<std::uint64_t>(as_int(n));
    Rcpp::IntegerMatrix out(static_cast<int>(nn * (nn + 1) / 2), 2);
    for (std::uint64_t t = 0; t < nn * (nn + 1) / 2; ++t) {
      std::uint64_t i, j;
      Corvane::decode_upper_pair(t, nn, i, j);
      out(t, 0) = static_cast<int>(i);
      out(t, 1) = static_cast<int>(j);
    }
    return out;
  });
}

// crossprod or tcrossprod (`which`) of A and B into C. `limit` is the memory
// rule's limit in MB (0 sends every operand to the block path; NA = normal).
SEXP t_cross(SEXP which, SEXP file, SEXP a_path, SEXP b_path, SEXP c_path, SEXP sym, SEXP block, SEXP paral,
             SEXP threads, SEXP limit, SEXP c_kind, SEXP c_level, SEXP fault) {
  return call([&]() -> SEXP {
    MemoryLimit memory(limit);
    Operands op(file, a_path, b_path, c_path, c_kind, c_level, fault);
    const hsize_t b = static_cast<hsize_t>(as_double(block));
    if (as_string(which) == "tcrossprod") {
      Corvane::tcrossprod(op.a.get(), op.b.get(), op.c.get(), as_bool(sym), b, as_bool(paral), optional_int(threads));
    } else {
      Corvane::crossprod(op.a.get(), op.b.get(), op.c.get(), as_bool(sym), b, as_bool(paral), optional_int(threads));
    }
    return Rcpp::wrap(Corvane::test_seam::read_count("memory_limit_mb") > 0);
  });
}

// multiplication of A and B into C; `block` NULL or a size; `paral` NULL or
// a flag. Returns whether the call consulted the memory rule.
SEXP t_multiply(SEXP file, SEXP a_path, SEXP b_path, SEXP c_path, SEXP transA, SEXP transB, SEXP paral,
                SEXP block, SEXP threads, SEXP limit, SEXP c_kind, SEXP c_level, SEXP fault) {
  return call([&]() -> SEXP {
    MemoryLimit memory(limit);
    Operands op(file, a_path, b_path, c_path, c_kind, c_level, fault);
    Corvane::multiplication(op.a.get(), op.b.get(), op.c.get(), as_bool(transA), as_bool(transB),
                            Rcpp::Nullable<bool>(paral), optional_int(block), optional_int(threads));
    return Rcpp::wrap(Corvane::test_seam::read_count("memory_limit_mb") > 0);
  });
}

// multiplication with an optional that was never set ("block" or "paral").
SEXP t_multiply_unset(SEXP file, SEXP a_path, SEXP b_path, SEXP c_path, SEXP unset) {
  return call([&]() -> SEXP {
    Operands op(file, a_path, b_path, c_path, Rf_mkString("plain"), Rf_ScalarInteger(-1), Rf_mkString(""));
    const bool no_block = as_string(unset) == "block";
    Corvane::multiplication(op.a.get(), op.b.get(), op.c.get(), false, false,
                            no_block ? Rcpp::Nullable<bool>(R_NilValue) : Rcpp::Nullable<bool>(),
                            no_block ? Rcpp::Nullable<int>() : Rcpp::Nullable<int>(R_NilValue),
                            Rcpp::Nullable<int>(R_NilValue));
    return R_NilValue;
  });
}

// The block length of the summed dimension for block size b along dataset
// dimension `dim` of a stored dataset.
SEXP t_chunk_step(SEXP file, SEXP path, SEXP dim, SEXP b) {
  return call([&]() -> SEXP {
    auto ds = open_operand(as_string(file), as_string(path));
    return Rcpp::wrap(static_cast<double>(
        Corvane::detail::chunk_aligned_step(ds.get(), as_int(dim), static_cast<std::uint64_t>(as_double(b)))));
  });
}

// Whether the HDF5 lock is free (taken and given back at once).
SEXP t_hdf5_lock_free() {
  return call([&]() -> SEXP {
    Corvane::HDF5ThreadSafety::initLock();
    const bool free = omp_test_lock(&Corvane::HDF5ThreadSafety::getHDF5Lock()) != 0;
    if (free) omp_unset_lock(&Corvane::HDF5ThreadSafety::getHDF5Lock());
    return Rcpp::wrap(free);
  });
}

// The OpenMP runtime's default thread count of the calling thread.
SEXP t_max_threads() {
  return call([&]() -> SEXP { return Rcpp::wrap(omp_get_max_threads()); });
}

}  // extern "C"
