// The stored block Grams under the test seam: the memory rule's limit set to
// 0 MB sends their cross-products down the block-wise path.
#include <Corvane>

#include "frame/frame.h"
#include "io/file_contract.cpp"
#include "reliability/helpers.cpp"
#include "analysis/common.cpp"
#include "analysis/validate.cpp"
#include "io/table_scaling.cpp"
#include "reliability/stored_gram.cpp"

using namespace zelqa::frame;

extern "C" {

// The limit outlives this call: it stays in force for the routines below until t_clear_seam runs
// or another call here replaces it, so a test must clear it even when a step between fails.
SEXP t_set_memory_limit_mb(SEXP mb) {
  return call([&]() -> SEXP {
    Corvane::test_seam::clear_all();
    Corvane::test_seam::set("memory_limit_mb", as_double(mb));
    return R_NilValue;
  });
}

SEXP t_clear_seam() {
  return call([&]() -> SEXP {
    // Taken before the knobs are cleared, so the number covers reads made under the limit; above
    // zero means the memory rule was consulted.
    const long reads = Corvane::test_seam::read_count("memory_limit_mb");
    Corvane::test_seam::clear_all();
    return Rcpp::wrap(static_cast<double>(reads));
  });
}

// Sets no knob itself, so the path taken depends on the limit left by t_set_memory_limit_mb.
SEXP t_gram_block(SEXP file, SEXP group, SEXP dataset, SEXP out, SEXP block, SEXP standardize) {
  return call([&]() -> SEXP {
    return reliability_gram_block(as_string(file), as_string(group), as_string(dataset), as_string(out),
                                  as_int(block), Rcpp::Nullable<int>(R_NilValue), as_bool(standardize));
  });
}

SEXP t_tcrossprod_hdf5(SEXP file, SEXP group, SEXP dataset, SEXP out_group, SEXP out_dataset) {
  return call([&]() -> SEXP {
    // The optional integer is fixed to R NULL, so callers cannot choose it.
    return reliability_tcrossprod_hdf5(as_string(file), as_string(group), as_string(dataset),
                                       as_string(out_group), as_string(out_dataset), Rcpp::Nullable<int>(R_NilValue));
  });
}

}  // extern "C"
