// Test-only routines over the chunk cache and the chunk transfers of the
// matrix store. Reference datasets are made and written with HDF5's C API
// (its own filter pipeline), store datasets through Corvane::hdf5Dataset.
// Built by the test suite with CORVANE_TEST_SEAM.
#include <Corvane>

#include "frame/frame.h"
#include "module_helpers.h"

#include <functional>
#include <map>
#include <memory>

using namespace zelqa::frame;

namespace {

hid_t open_file(const std::string& path, bool create) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  if (create) return H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  return H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
}

struct File {
  hid_t id;
  File(const std::string& path, bool create) : id(open_file(path, create)) {
    if (id < 0) throw std::runtime_error("cannot open " + path);
  }
  ~File() { H5Fclose(id); }
};

struct Plist {
  hid_t id;
  explicit Plist(hid_t cls) : id(H5Pcreate(cls)) {}
  ~Plist() { H5Pclose(id); }
};

}  // namespace

extern "C" {

// Creates (or adds to) `path` a double dataset `name` of HDF5 extent `dims`.
// `chunk` of length 0 makes it contiguous; `filters` names the filters in
// pipeline order: "deflateN", "shuffle", "fletcher32".
SEXP t_cio_make(SEXP path, SEXP name, SEXP dims, SEXP chunk, SEXP filters, SEXP create) {
  return call([&]() -> SEXP {
    File f(as_string(path), as_bool(create));
    std::vector<hsize_t> d = as_hsize(dims), c = as_hsize(chunk);
    Plist dcpl(H5P_DATASET_CREATE);
    if (!c.empty()) H5Pset_chunk(dcpl.id, 2, c.data());
    for (const std::string& flt : Rcpp::as<std::vector<std::string>>(filters)) {
      if (flt == "shuffle") {
        H5Pset_shuffle(dcpl.id);
      } else if (flt == "fletcher32") {
        H5Pset_fletcher32(dcpl.id);
      } else {
        H5Pset_deflate(dcpl.id, static_cast<unsigned>(std::stoi(flt.substr(7))));
      }
    }
    hid_t space = H5Screate_simple(2, d.data(), nullptr);
    hid_t ds = H5Dcreate2(f.id, as_string(name).c_str(), H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl.id,
                          H5P_DEFAULT);
    H5Sclose(space);
    if (ds < 0) throw std::runtime_error("H5Dcreate2 failed");
    H5Dclose(ds);
    return R_NilValue;
  });
}

// The normal write: H5Dwrite of `values` (row-major over the block) at
// offset/count of the HDF5 extent.
SEXP t_cio_h5write(SEXP path, SEXP name, SEXP values, SEXP offset, SEXP count) {
  return call([&]() -> SEXP {
    File f(as_string(path), false);
    hid_t ds = H5Dopen2(f.id, as_string(name).c_str(), H5P_DEFAULT);
    std::vector<hsize_t> off = as_hsize(offset), cnt = as_hsize(count);
    std::vector<double> v = Rcpp::as<std::vector<double>>(values);
    hid_t fs = H5Dget_space(ds);
    H5Sselect_hyperslab(fs, H5S_SELECT_SET, off.data(), nullptr, cnt.data(), nullptr);
    hid_t ms = H5Screate_simple(2, cnt.data(), nullptr);
    herr_t rc = H5Dwrite(ds, H5T_NATIVE_DOUBLE, ms, fs, H5P_DEFAULT, v.data());
    H5Sclose(ms);
    H5Sclose(fs);
    H5Dclose(ds);
    if (rc < 0) throw std::runtime_error("H5Dwrite failed");
    return R_NilValue;
  });
}

// Every stored chunk of a dataset: "o0,o1" -> raw bytes, with its filter mask
// as attribute "mask". Chunks never written are absent.
SEXP t_cio_raw_chunks(SEXP path, SEXP name) {
  return call([&]() -> SEXP {
    File f(as_string(path), false);
    hid_t ds = H5Dopen2(f.id, as_string(name).c_str(), H5P_DEFAULT);
    // HDF5 1.10 wants the dataset's own dataspace here, not H5S_ALL.
    const hid_t space = ds < 0 ? -1 : H5Dget_space(ds);
    hsize_t n = 0;
    if (space < 0 || H5Dget_num_chunks(ds, space, &n) < 0) {
      if (space >= 0) H5Sclose(space);
      if (ds >= 0) H5Dclose(ds);
      throw std::runtime_error("cannot list the chunks of " + as_string(name));
    }
    std::map<std::string, Rcpp::RawVector> chunks;
    for (hsize_t i = 0; i < n; ++i) {
      hsize_t off[2];
      unsigned mask;
      haddr_t addr;
      hsize_t size;
      H5Dget_chunk_info(ds, space, i, off, &mask, &addr, &size);
      Rcpp::RawVector raw(static_cast<R_xlen_t>(size));
      uint32_t fm = 0;
      H5Dread_chunk(ds, H5P_DEFAULT, off, &fm, raw.begin());
      raw.attr("mask") = static_cast<int>(fm);
      chunks[std::to_string(off[0]) + "," + std::to_string(off[1])] = raw;
    }
    H5Sclose(space);
    H5Dclose(ds);
    Rcpp::List out(chunks.size());
    Rcpp::CharacterVector keys(chunks.size());
    R_xlen_t k = 0;
    for (auto& kv : chunks) {
      out[k] = kv.second;
      keys[k++] = kv.first;
    }
    out.attr("names") = keys;
    return out;
  });
}

// Store writes: a whole write (`count` NULL) or a block write of the vector
// of doubles, at offset/count of the HDF5 extent.
SEXP t_cio_store_write(SEXP path, SEXP name, SEXP values, SEXP offset, SEXP count) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), "/", as_string(name), false);
    ds.openDataset();
    if (Rf_isNull(count)) {
      ds.writeDataset(Rcpp::RObject(values));
    } else {
      ds.writeDatasetBlock(Rcpp::as<std::vector<double>>(values), as_hsize(offset), as_hsize(count), ONES, ONES);
    }
    return R_NilValue;
  });
}

// Store block read of offset/count (HDF5 order), row-major values.
SEXP t_cio_store_read(SEXP path, SEXP name, SEXP offset, SEXP count) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), "/", as_string(name), false);
    ds.openDataset();
    std::vector<hsize_t> c = as_hsize(count);
    Rcpp::NumericVector out(static_cast<R_xlen_t>(c[0] * c[1]));
    ds.readDatasetBlock(as_hsize(offset), c, ONES, ONES, out.begin());
    return out;
  });
}

// Transfers of one open dataset, alternating between the calling thread (chunk
// transfers) and a parallel region (HDF5's own path through the chunk cache):
//   1. whole write of v1 inside the region (chunks left dirty in the cache)
//   2. whole read on the calling thread                       -> "a"
//   3. whole read inside the region (fills the cache)
//   4. whole write of v2 on the calling thread
//   5. whole read inside the region                           -> "b"
//   6. write of v3 at offset/count inside the region, then
//      whole read on the calling thread                       -> "c"
SEXP t_cio_mixed(SEXP path, SEXP name, SEXP v1, SEXP v2, SEXP v3, SEXP offset, SEXP count) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), "/", as_string(name), false);
    ds.openDataset();
    const std::vector<hsize_t> all = {ds.getDims()[0], ds.getDims()[1]}, zero = {0, 0};
    const std::size_t n = static_cast<std::size_t>(all[0] * all[1]);
    std::vector<double> a1 = Rcpp::as<std::vector<double>>(v1), a2 = Rcpp::as<std::vector<double>>(v2),
                        a3 = Rcpp::as<std::vector<double>>(v3);
    std::vector<double> ra(n), rb(n), rc(n), scratch(n);
    Corvane::ParallelFailure failure;
    auto in_region = [&](const std::function<void()>& work) {
#pragma omp parallel num_threads(2)
      {
        if (omp_get_thread_num() == 0 && omp_in_parallel()) {
          try {
            work();
          } catch (...) {
            failure.record();
          }
        }
      }
      failure.raise_if_failed();
    };
    in_region([&]() { ds.writeDatasetBlock(a1, zero, all, ONES, ONES); });
    ds.readDatasetBlock(zero, all, ONES, ONES, ra.data());
    in_region([&]() { ds.readDatasetBlock(zero, all, ONES, ONES, scratch.data()); });
    ds.writeDatasetBlock(a2, zero, all, ONES, ONES);
    in_region([&]() { ds.readDatasetBlock(zero, all, ONES, ONES, rb.data()); });
    in_region([&]() { ds.writeDatasetBlock(a3, as_hsize(offset), as_hsize(count), ONES, ONES); });
    ds.readDatasetBlock(zero, all, ONES, ONES, rc.data());
    return Rcpp::List::create(Rcpp::Named("a") = ra, Rcpp::Named("b") = rb, Rcpp::Named("c") = rc);
  });
}

// The chunk cache (bytes, slots) of a dataset opened by the store, or created
// by it (rows x cols, level) when `create` is TRUE; `limit_mb` replaces the
// memory rule's limit when not NULL.
SEXP t_cio_cache(SEXP path, SEXP name, SEXP create, SEXP rows, SEXP cols, SEXP level, SEXP internal,
                 SEXP limit_mb) {
  return call([&]() -> SEXP {
    if (!Rf_isNull(limit_mb)) Corvane::test_seam::set("memory_limit_mb", Rcpp::as<double>(limit_mb));
    if (as_bool(create)) File(as_string(path), true);  // a new, empty file
    std::unique_ptr<Corvane::hdf5Dataset> ds;
    if (as_bool(internal)) {
      ds.reset(new Corvane::hdf5DatasetInternal(as_string(path), "/" + as_string(name), true));
    } else {
      ds.reset(new Corvane::hdf5Dataset(as_string(path), "/", as_string(name), true));
    }
    if (as_bool(create)) {
      ds->createDataset(static_cast<hsize_t>(Rcpp::as<double>(rows)), static_cast<hsize_t>(Rcpp::as<double>(cols)),
                        "real", as_int(level));
    } else {
      ds->openDataset();
    }
    Corvane::test_seam::clear("memory_limit_mb");
    hid_t dapl = H5Dget_access_plist(ds->getDatasetptr()->getId());
    std::size_t slots = 0, bytes = 0;
    double w0 = 0;
    H5Pget_chunk_cache(dapl, &slots, &bytes, &w0);
    H5Pclose(dapl);
    return Rcpp::NumericVector::create(static_cast<double>(bytes), static_cast<double>(slots));
  });
}

// How many chunk transfers ran so far (each reads its thread count once);
// sets that count, and the strip reader's and writer's, when `threads` is not
// NULL.
SEXP t_cio_transfers(SEXP threads) {
  return call([&]() -> SEXP {
    const long reads = Corvane::test_seam::read_count("chunk_transfer_threads");
    Corvane::test_seam::clear("chunk_transfer_threads");
    Corvane::test_seam::clear("strip_transfer_threads");
    if (!Rf_isNull(threads)) {
      Corvane::test_seam::set("chunk_transfer_threads", Rcpp::as<double>(threads));
      Corvane::test_seam::set("strip_transfer_threads", Rcpp::as<double>(threads));
    }
    return Rcpp::wrap(static_cast<double>(reads));
  });
}

}  // extern "C"

extern "C" {

// Stores `raw` as chunk `offset` of a dataset with filter mask `mask`
// (H5Dwrite_chunk: the bytes are taken as they are).
SEXP t_cio_put_raw(SEXP path, SEXP name, SEXP offset, SEXP raw, SEXP mask) {
  return call([&]() -> SEXP {
    File f(as_string(path), false);
    hid_t ds = H5Dopen2(f.id, as_string(name).c_str(), H5P_DEFAULT);
    std::vector<hsize_t> off = as_hsize(offset);
    Rcpp::RawVector bytes(raw);
    herr_t rc = H5Dwrite_chunk(ds, H5P_DEFAULT, static_cast<uint32_t>(as_int(mask)), off.data(),
                               static_cast<size_t>(bytes.size()), bytes.begin());
    H5Dclose(ds);
    if (rc < 0) throw std::runtime_error("H5Dwrite_chunk failed");
    return R_NilValue;
  });
}

}  // extern "C"

extern "C" {

// Writes each vector of `steps` (row-major over the whole extent) through one
// dataset the store keeps open, and after each write reads the dataset back
// whole through every reader of the process: the store's reader, H5Dread and
// the C++ API's DataSet::read on the store's own handle, H5Dread on a second
// handle of the same file open all along, and on a handle opened afresh. A reader
// that fails gives NULL.
SEXP t_cio_readers(SEXP path, SEXP name, SEXP steps) {
  return call([&]() -> SEXP {
    const std::string file = as_string(path), dset = as_string(name);
    Corvane::hdf5Dataset ds(file, "/", dset, false);
    ds.openDataset();
    // The second file handle shares the store's open file (same access list).
    struct FileHandle {
      hid_t id;
      ~FileHandle() {
        if (id >= 0) H5Fclose(id);
      }
    };
    const FileHandle other{H5Fopen(file.c_str(), H5F_ACC_RDWR, Corvane::detail::strong_close_access_list().getId())};
    if (other.id < 0) throw std::runtime_error("H5Fopen failed");
    struct Handle {
      hid_t id;
      ~Handle() {
        if (id >= 0) H5Dclose(id);
      }
    };
    const Handle kept{H5Dopen2(other.id, dset.c_str(), H5P_DEFAULT)};
    if (kept.id < 0) throw std::runtime_error("H5Dopen2 failed");
    const std::vector<hsize_t> all = {ds.getDims()[0], ds.getDims()[1]}, zero = {0, 0};
    const R_xlen_t n = static_cast<R_xlen_t>(all[0] * all[1]);
    auto h5read = [&](hid_t id) -> Rcpp::RObject {
      Rcpp::NumericVector v(n);
      if (H5Dread(id, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.begin()) < 0) return R_NilValue;
      return v;
    };
    Rcpp::List values(steps), out(values.size());
    for (R_xlen_t i = 0; i < values.size(); ++i) {
      ds.writeDatasetBlock(Rcpp::as<std::vector<double>>(values[i]), zero, all, ONES, ONES);
      Rcpp::RObject store, cpp;
      try {
        Rcpp::NumericVector v(n);
        ds.readDatasetBlock(zero, all, ONES, ONES, v.begin());
        store = v;
      } catch (...) {
      }
      try {
        Rcpp::NumericVector v(n);
        ds.getDatasetptr()->read(v.begin(), H5::PredType::NATIVE_DOUBLE);
        cpp = v;
      } catch (...) {
      }
      Rcpp::RObject fresh_values;
      {
        const Handle fresh{H5Dopen2(other.id, dset.c_str(), H5P_DEFAULT)};
        if (fresh.id >= 0) fresh_values = h5read(fresh.id);
      }
      Rcpp::RObject own = h5read(ds.getDatasetptr()->getId()), second = h5read(kept.id);
      out[i] = Rcpp::List::create(Rcpp::Named("store") = store, Rcpp::Named("h5dread") = own,
                                  Rcpp::Named("cpp") = cpp, Rcpp::Named("second") = second,
                                  Rcpp::Named("fresh") = fresh_values);
    }
    return out;
  });
}

}  // extern "C"

namespace {

// Offset and count of strip `k` of `s` elements along dimension `d` of `ext`.
void strip_block(const hsize_t ext[2], int d, hsize_t s, int k, std::vector<hsize_t>& off,
                 std::vector<hsize_t>& cnt) {
  off = {0, 0};
  cnt = {ext[0], ext[1]};
  off[d] = static_cast<hsize_t>(k) * s;
  cnt[d] = std::min(s, ext[d] - off[d]);
}

}  // namespace

extern "C" {

// Reads dataset `name` through one store object in strips of `strip`
// elements along HDF5 dimension `dim` (0 or 1), taking the strips in the
// order of `order` (strip numbers from 0), with the memory rule's limit set to
// `limit_mb` when not NULL. Returns the extent's values row-major and the
// chunks the strip reader decoded.
SEXP t_cio_read_strips(SEXP path, SEXP name, SEXP dim, SEXP strip, SEXP order, SEXP limit_mb) {
  return call([&]() -> SEXP {
    if (!Rf_isNull(limit_mb)) Corvane::test_seam::set("memory_limit_mb", Rcpp::as<double>(limit_mb));
    const long decoded_before = Corvane::test_seam::read_count("strip_chunk_decodes");
    Corvane::hdf5Dataset ds(as_string(path), "/", as_string(name), false);
    ds.openDataset();
    const hsize_t ext[2] = {ds.getDims()[0], ds.getDims()[1]};
    const int d = as_int(dim);
    const hsize_t s = static_cast<hsize_t>(Rcpp::as<double>(strip));
    Rcpp::NumericVector out(static_cast<R_xlen_t>(ext[0] * ext[1]));
    std::vector<double> buf;
    for (int k : Rcpp::as<std::vector<int>>(order)) {
      std::vector<hsize_t> off, cnt;
      strip_block(ext, d, s, k, off, cnt);
      buf.assign(static_cast<size_t>(cnt[0] * cnt[1]), -1.0);
      ds.readDatasetBlock(off, cnt, ONES, ONES, buf.data());
      for (hsize_t i = 0; i < cnt[0]; ++i) {
        std::copy(buf.begin() + i * cnt[1], buf.begin() + (i + 1) * cnt[1],
                  out.begin() + (off[0] + i) * ext[1] + off[1]);
      }
    }
    const double decodes =
        static_cast<double>(Corvane::test_seam::read_count("strip_chunk_decodes") - decoded_before);
    Corvane::test_seam::clear("memory_limit_mb");
    return Rcpp::List::create(Rcpp::Named("values") = out, Rcpp::Named("decodes") = decodes);
  });
}

// Writes `values` (row-major over the whole extent) into dataset `name`
// through one store object in strips of `strip` elements along HDF5
// dimension `dim`, in the order of `order`, with the memory rule's limit set
// to `limit_mb` when not NULL and the user's interrupt raised at check
// `interrupt_at` when it is not NULL. Returns the chunks the strip writer
// encoded (those still held are written when the object is destroyed).
SEXP t_cio_write_strips(SEXP path, SEXP name, SEXP values, SEXP dim, SEXP strip, SEXP order, SEXP limit_mb,
                        SEXP interrupt_at) {
  return call([&]() -> SEXP {
    struct Seams {
      ~Seams() {
        Corvane::test_seam::clear("memory_limit_mb");
        Corvane::test_seam::clear("interrupt_after_checks");
        Corvane::test_seam::clear("strip_transfer_threads");
      }
    } seams;
    if (!Rf_isNull(limit_mb)) Corvane::test_seam::set("memory_limit_mb", Rcpp::as<double>(limit_mb));
    const long encoded_before = Corvane::test_seam::read_count("strip_chunk_encodes");
    std::unique_ptr<Corvane::hdf5Dataset> held(new Corvane::hdf5Dataset(as_string(path), "/", as_string(name), false));
    Corvane::hdf5Dataset& ds = *held;
    ds.openDataset();
    const hsize_t ext[2] = {ds.getDims()[0], ds.getDims()[1]};
    const int d = as_int(dim);
    const hsize_t s = static_cast<hsize_t>(Rcpp::as<double>(strip));
    const Rcpp::NumericVector v(values);
    if (!Rf_isNull(interrupt_at)) {
      // One chunk at a time, and the nth check from here on interrupted.
      Corvane::test_seam::set("strip_transfer_threads", 1);
      Corvane::test_seam::set("interrupt_after_checks",
                              static_cast<double>(Corvane::test_seam::read_count("interrupt_after_checks")) +
                                  Rcpp::as<double>(interrupt_at));
    }
    std::vector<double> buf;
    for (int k : Rcpp::as<std::vector<int>>(order)) {
      std::vector<hsize_t> off, cnt;
      strip_block(ext, d, s, k, off, cnt);
      buf.resize(static_cast<size_t>(cnt[0] * cnt[1]));
      for (hsize_t i = 0; i < cnt[0]; ++i) {
        std::copy(v.begin() + (off[0] + i) * ext[1] + off[1], v.begin() + (off[0] + i) * ext[1] + off[1] + cnt[1],
                  buf.begin() + i * cnt[1]);
      }
      ds.writeDatasetBlock(buf, off, cnt, ONES, ONES);
    }
    held.reset();  // the chunks still held are written here
    return Rcpp::wrap(static_cast<double>(Corvane::test_seam::read_count("strip_chunk_encodes") - encoded_before));
  });
}

}  // extern "C"

extern "C" {

// The chunk decoder's Adler-32 of `raw` after `start`, and zlib's.
SEXP t_cio_adler(SEXP raw, SEXP start) {
  return call([&]() -> SEXP {
    Rcpp::RawVector bytes(raw);
    const std::uint32_t s = static_cast<std::uint32_t>(Rcpp::as<double>(start));
    const std::uint32_t fast = Corvane::chunk_io::adler32_fast(s, bytes.begin(), bytes.size());
    const uLong zlib = adler32(s, bytes.begin(), static_cast<uInt>(bytes.size()));
    return Rcpp::NumericVector::create(fast, static_cast<double>(zlib));
  });
}

// The chunk decoder's inflation of the zlib stream `raw` into `cap` bytes,
// beside uncompress(): list(rc, bytes, zlib_rc, zlib_bytes).
SEXP t_cio_inflate(SEXP raw, SEXP cap) {
  return call([&]() -> SEXP {
    Rcpp::RawVector in(raw);
    const std::size_t n = static_cast<std::size_t>(as_int(cap));
    std::vector<unsigned char> a(n + 1), b(n + 1);
    std::size_t got = 0;
    const int rc = Corvane::chunk_io::inflate_checked(a.data(), n, in.begin(), in.size(), got);
    uLongf dn = static_cast<uLongf>(n);
    const int zrc = uncompress(b.data(), &dn, in.begin(), static_cast<uLong>(in.size()));
    return Rcpp::List::create(rc, Rcpp::RawVector(a.begin(), a.begin() + (rc == Z_OK ? got : 0)), zrc,
                              Rcpp::RawVector(b.begin(), b.begin() + (zrc == Z_OK ? dn : 0)));
  });
}

}  // extern "C"
