// Test-only routines for hostile and unusual input: the memory-rule knobs of
// this module's code, the "already open in this process" test, a whole read
// on an open file and a removal without opening.
#include <Corvane>

#include "frame/frame.h"
#include "io/file_contract.cpp"

using namespace zelqa::frame;

extern "C" {

SEXP t_h_seam_set(SEXP name, SEXP value) {
  return call([&]() -> SEXP {
    Corvane::test_seam::set(as_string(name), as_double(value));
    return R_NilValue;
  });
}

SEXP t_h_seam_clear() {
  return call([&]() -> SEXP {
    Corvane::test_seam::clear_all();
    return R_NilValue;
  });
}

SEXP t_h_is_open(SEXP path) {
  return call([&]() -> SEXP {
    Corvane::hdf5File f(as_string(path), false);
    return Rcpp::wrap(f.isOpenInCurrentProcess());
  });
}

// zelqa::read_matrix on a file object opened read-only for the call.
SEXP t_h_read_matrix(SEXP path, SEXP group, SEXP name) {
  return call([&]() -> SEXP {
    Corvane::hdf5File f(as_string(path), false);
    f.openFile("r");
    return zelqa::read_matrix(&f, as_string(group), as_string(name));
  });
}

// remove() on a dataset object that never opened its dataset.
SEXP t_h_remove(SEXP path, SEXP group, SEXP name) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(path), as_string(group), as_string(name), false);
    ds.remove();
    return R_NilValue;
  });
}

}  // extern "C"
