// Test-only check of a file's raw data against HDF5's record of its space:
// every dataset's stored chunks (or contiguous storage) lie within the end of
// allocation the superblock records, and no two of them share a byte. Opens
// the file read-only through HDF5 alone, outside any call of the store.
#include <R.h>
#include <Rinternals.h>
#include <hdf5.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace {

// A half-open byte range [from, to) in the file; `what` labels it in messages.
struct Span {
  haddr_t from, to;
  std::string what;
};

// State handed through H5Lvisit's void pointer. Spans from the whole file are gathered before any
// is judged, since an overlap can lie between two datasets.
struct Visit {
  hid_t file;
  std::vector<Span> spans;
  std::vector<std::string> problems;
};

// Offsets are element coordinates, not bytes: path "g/d" with offset {0, 100} gives "g/d[0,100]".
std::string chunk_name(const std::string& path, const hsize_t* offset, int rank) {
  std::string s = path + "[";
  for (int d = 0; d < rank; ++d) s += (d ? "," : "") + std::to_string(offset[d]);
  return s + "]";
}

void spans_of(Visit& v, hid_t dset, const std::string& path) {
  const hid_t dcpl = H5Dget_create_plist(dset);
  const H5D_layout_t layout = dcpl >= 0 ? H5Pget_layout(dcpl) : H5D_LAYOUT_ERROR;
  if (dcpl >= 0) H5Pclose(dcpl);
  if (layout == H5D_CONTIGUOUS) {
    // Contiguous storage is a single span; one with no space allocated yet has no address and is
    // skipped.
    const haddr_t addr = H5Dget_offset(dset);
    const hsize_t size = H5Dget_storage_size(dset);
    if (addr != HADDR_UNDEF && size > 0) v.spans.push_back({addr, addr + size, path});
    return;
  }
  // A compact dataset keeps its data in the object header, so it has no span of its own.
  if (layout != H5D_CHUNKED) return;
  const hid_t space = H5Dget_space(dset);
  const int rank = space >= 0 ? H5Sget_simple_extent_ndims(space) : -1;
  hsize_t n = 0;
  // The bound of 8 matches the `offset` array below, which HDF5 fills with one entry per
  // dimension.
  if (rank <= 0 || rank > 8 || H5Dget_num_chunks(dset, space, &n) < 0) {
    v.problems.push_back(path + ": its chunk index cannot be read");
    if (space >= 0) H5Sclose(space);
    return;
  }
  for (hsize_t i = 0; i < n; ++i) {
    hsize_t offset[8] = {0};
    unsigned mask = 0;
    haddr_t addr = HADDR_UNDEF;
    hsize_t size = 0;
    if (H5Dget_chunk_info(dset, space, i, offset, &mask, &addr, &size) < 0) {
      v.problems.push_back(path + ": chunk " + std::to_string(i) + " cannot be read");
      continue;
    }
    // `size` is the chunk's stored size after filters such as deflate, so the span covers the
    // bytes really taken in the file.
    if (addr != HADDR_UNDEF && size > 0) v.spans.push_back({addr, addr + size, chunk_name(path, offset, rank)});
  }
  H5Sclose(space);
}

// Returns 0 even after a failure, because any other value would end the visit and leave later
// datasets unchecked.
herr_t visit_link(hid_t group, const char* name, const H5L_info_t* info, void* data) {
  Visit& v = *static_cast<Visit*>(data);
  if (info->type != H5L_TYPE_HARD) return 0;
  const hid_t obj = H5Oopen(group, name, H5P_DEFAULT);
  if (obj < 0) {
    v.problems.push_back(std::string(name) + ": cannot be opened");
    return 0;
  }
  if (H5Iget_type(obj) == H5I_DATASET) spans_of(v, obj, name);
  H5Oclose(obj);
  return 0;
}

}  // namespace

extern "C" {

// The problems found in `path`: chunks past the end of allocation, chunks
// sharing bytes; an empty character vector when there are none.
SEXP t_alloc_problems(SEXP path) {
  const std::string file_name = CHAR(STRING_ELT(path, 0));
  // Silences HDF5's own error printing; failures are reported through `problems` instead.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  Visit v;
  v.file = H5Fopen(file_name.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (v.file < 0) {
    v.problems.push_back("the file cannot be opened");
  } else {
    haddr_t eoa = HADDR_UNDEF;
    if (H5Fget_eoa(v.file, &eoa) < 0) v.problems.push_back("its end of allocation cannot be read");
    if (H5Lvisit(v.file, H5_INDEX_NAME, H5_ITER_NATIVE, visit_link, &v) < 0) {
      v.problems.push_back("its links cannot be visited");
    }
    H5Fclose(v.file);
    // Ordered by start, any overlap implies one between neighbours, so comparing adjacent spans is
    // enough to detect it.
    std::sort(v.spans.begin(), v.spans.end(),
              [](const Span& a, const Span& b) { return std::tie(a.from, a.to) < std::tie(b.from, b.to); });
    char text[160];
    for (std::size_t i = 0; i < v.spans.size(); ++i) {
      const Span& s = v.spans[i];
      // `to` is exclusive, so a span ending exactly at the end of allocation passes.
      if (eoa != HADDR_UNDEF && s.to > eoa) {
        std::snprintf(text, sizeof text, " lies at [%llu, %llu), past the end of allocation %llu",
                      static_cast<unsigned long long>(s.from), static_cast<unsigned long long>(s.to),
                      static_cast<unsigned long long>(eoa));
        v.problems.push_back(s.what + text);
      }
      // [100, 200) then [200, 300) only touch; [100, 200) then [150, 300) is reported.
      if (i > 0 && v.spans[i - 1].to > s.from) v.problems.push_back(v.spans[i - 1].what + " overlaps " + s.what);
    }
  }
  // Protected because each Rf_mkChar below may trigger garbage collection.
  SEXP out = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(v.problems.size())));
  for (std::size_t i = 0; i < v.problems.size(); ++i) {
    SET_STRING_ELT(out, static_cast<R_xlen_t>(i), Rf_mkChar(v.problems[i].c_str()));
  }
  UNPROTECT(1);
  return out;
}

}  // extern "C"
