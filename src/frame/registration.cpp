// R_init_zelqa and the R-callable routines. Each routine is the frame of
// frame.h around one front end: it converts its arguments by the kinds of the
// registration table, calls the front end and hands the result to R.
// R finds the routines only through the table (dynamic lookup is off).
#include <R_ext/Rdynload.h>

#include "frame.h"
#include "front_ends.h"
#include "analysis/pipeline.h"
#include "reliability/front_ends.h"

using namespace zelqa::frame;

extern "C" {

SEXP _zelqa_zelqa_write_attrs_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP datasetSEXP,
                                   SEXP attrsSEXP) {
  return call([&]() -> SEXP {
    zelqa_write_attrs_rcpp(as_string(filenameSEXP), as_string(groupSEXP), as_string(datasetSEXP),
                           Rcpp::as<Rcpp::List>(attrsSEXP));
    return R_NilValue;
  });
}

SEXP _zelqa_zelqa_read_attrs_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP datasetSEXP) {
  return call([&]() -> SEXP {
    return zelqa_read_attrs_rcpp(as_string(filenameSEXP), as_string(groupSEXP),
                                 as_string(datasetSEXP));
  });
}

SEXP _zelqa_zelqa_list_group_rcpp(SEXP filenameSEXP, SEXP groupSEXP) {
  return call([&]() -> SEXP {
    return zelqa_list_group_rcpp(as_string(filenameSEXP), as_string(groupSEXP));
  });
}

SEXP _zelqa_zelqa_write_manifest_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP attrsSEXP,
                                      SEXP datasetGroupSEXP, SEXP datasetAttrsSEXP) {
  return call([&]() -> SEXP {
    zelqa_write_manifest_rcpp(as_string(filenameSEXP), as_string(groupSEXP),
                              Rcpp::as<Rcpp::List>(attrsSEXP), as_string(datasetGroupSEXP),
                              Rcpp::as<Rcpp::List>(datasetAttrsSEXP));
    return R_NilValue;
  });
}

SEXP _zelqa_zelqa_read_manifest_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP datasetGroupSEXP) {
  return call([&]() -> SEXP {
    return zelqa_read_manifest_rcpp(as_string(filenameSEXP), as_string(groupSEXP),
                                    as_string(datasetGroupSEXP));
  });
}

SEXP _zelqa_zelqa_read_audit_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP tablesSEXP) {
  return call([&]() -> SEXP {
    return zelqa_read_audit_rcpp(as_string(filenameSEXP), as_string(groupSEXP),
                                 as_strings(tablesSEXP));
  });
}

SEXP _zelqa_zelqa_save_audit_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP tablesSEXP,
                                  SEXP attrsSEXP) {
  return call([&]() -> SEXP {
    zelqa_save_audit_rcpp(as_string(filenameSEXP), as_string(groupSEXP),
                          Rcpp::as<Rcpp::List>(tablesSEXP), Rcpp::as<Rcpp::List>(attrsSEXP));
    return R_NilValue;
  });
}

SEXP _zelqa_zelqa_hold_file_rcpp(SEXP filenameSEXP) {
  return call([&]() -> SEXP { return zelqa_hold_file_rcpp(as_string(filenameSEXP)); });
}

SEXP _zelqa_zelqa_release_file_rcpp(SEXP handleSEXP) {
  return call([&]() -> SEXP {
    zelqa_release_file_rcpp(handleSEXP);
    return R_NilValue;
  });
}

SEXP _zelqa_zelqa_file_is_open_rcpp(SEXP handleSEXP) {
  return call([&]() -> SEXP { return Rcpp::wrap(zelqa_file_is_open_rcpp(handleSEXP)); });
}

SEXP _zelqa_zelqa_read_blocks_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP blocksSEXP) {
  return call([&]() -> SEXP {
    return zelqa_read_blocks_rcpp(as_string(filenameSEXP), as_string(groupSEXP),
                                  as_strings(blocksSEXP));
  });
}

SEXP _zelqa_zelqa_read_rownames_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP blocksSEXP) {
  return call([&]() -> SEXP {
    return zelqa_read_rownames_rcpp(as_string(filenameSEXP), as_string(groupSEXP),
                                    as_strings(blocksSEXP));
  });
}

SEXP _zelqa_zelqa_read_dimensions_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP blocksSEXP) {
  return call([&]() -> SEXP {
    return zelqa_read_dimensions_rcpp(as_string(filenameSEXP), as_string(groupSEXP),
                                      as_strings(blocksSEXP));
  });
}

SEXP _zelqa_zelqa_XKX_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP tablesSEXP, SEXP inv_methodSEXP,
                           SEXP lambdaSEXP, SEXP threadsSEXP) {
  return call([&]() -> SEXP {
    return zelqa_XKX_rcpp(as_string(fileSEXP), as_string(groupSEXP), as_strings(tablesSEXP),
                          as_int(inv_methodSEXP), as_optional_doubles(lambdaSEXP),
                          as_optional_int(threadsSEXP));
  });
}

SEXP _zelqa_zelqa_eigen_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP datasetsSEXP, SEXP nfacSEXP, SEXP outSEXP,
                             SEXP threadsSEXP) {
  return call([&]() -> SEXP {
    return zelqa_eigen_rcpp(as_string(fileSEXP), as_string(groupSEXP), as_strings(datasetsSEXP),
                            as_int(nfacSEXP), as_string(outSEXP), as_optional_int(threadsSEXP));
  });
}

SEXP _zelqa_zelqa_getK_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP tablesSEXP, SEXP out_groupSEXP) {
  return call([&]() -> SEXP {
    return zelqa_getK_rcpp(as_string(fileSEXP), as_string(groupSEXP), as_strings(tablesSEXP),
                           as_string(out_groupSEXP));
  });
}

SEXP _zelqa_zelqa_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP tablesSEXP, SEXP nfacSEXP, SEXP inv_methodSEXP,
                       SEXP lambdaSEXP, SEXP scoresSEXP, SEXP normalizeSEXP, SEXP routeSEXP,
                       SEXP out_groupSEXP, SEXP final_groupSEXP, SEXP threadsSEXP) {
  return call([&]() -> SEXP {
    return zelqa_rcpp(as_string(fileSEXP), as_string(groupSEXP), as_strings(tablesSEXP), as_int(nfacSEXP),
                      as_int(inv_methodSEXP), as_optional_doubles(lambdaSEXP), as_bool(scoresSEXP),
                      as_bool(normalizeSEXP), as_string(routeSEXP), as_string(out_groupSEXP),
                      as_string(final_groupSEXP), as_optional_int(threadsSEXP));
  });
}

SEXP _zelqa_zelqa_svd_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP tablesSEXP, SEXP inv_methodSEXP,
                           SEXP lambdaSEXP, SEXP svd_methodSEXP, SEXP threadsSEXP) {
  return call([&]() -> SEXP {
    return zelqa_svd_rcpp(as_string(fileSEXP), as_string(groupSEXP), as_strings(tablesSEXP),
                          as_int(inv_methodSEXP), as_optional_doubles(lambdaSEXP), as_string(svd_methodSEXP),
                          as_optional_int(threadsSEXP));
  });
}

SEXP _zelqa_reliability_subspace_overlap(SEXP ASEXP, SEXP BSEXP) {
  return call([&]() -> SEXP {
    return Rcpp::wrap(reliability_subspace_overlap(Rcpp::as<Rcpp::NumericMatrix>(ASEXP),
                                                   Rcpp::as<Rcpp::NumericMatrix>(BSEXP)));
  });
}

SEXP _zelqa_reliability_proj_overlap(SEXP PaSEXP, SEXP PbSEXP, SEXP LSEXP) {
  return call([&]() -> SEXP {
    return Rcpp::wrap(reliability_proj_overlap(Rcpp::as<Rcpp::NumericMatrix>(PaSEXP),
                                               Rcpp::as<Rcpp::NumericMatrix>(PbSEXP), as_int(LSEXP)));
  });
}

static const R_CallMethodDef CallEntries[] = {
    {"_zelqa_zelqa_XKX_rcpp", (DL_FUNC)&_zelqa_zelqa_XKX_rcpp, 6},
    {"_zelqa_zelqa_write_attrs_rcpp", (DL_FUNC)&_zelqa_zelqa_write_attrs_rcpp, 4},
    {"_zelqa_zelqa_read_attrs_rcpp", (DL_FUNC)&_zelqa_zelqa_read_attrs_rcpp, 3},
    {"_zelqa_zelqa_list_group_rcpp", (DL_FUNC)&_zelqa_zelqa_list_group_rcpp, 2},
    {"_zelqa_zelqa_write_manifest_rcpp", (DL_FUNC)&_zelqa_zelqa_write_manifest_rcpp, 5},
    {"_zelqa_zelqa_read_manifest_rcpp", (DL_FUNC)&_zelqa_zelqa_read_manifest_rcpp, 3},
    {"_zelqa_zelqa_read_audit_rcpp", (DL_FUNC)&_zelqa_zelqa_read_audit_rcpp, 3},
    {"_zelqa_zelqa_save_audit_rcpp", (DL_FUNC)&_zelqa_zelqa_save_audit_rcpp, 4},
    {"_zelqa_zelqa_eigen_rcpp", (DL_FUNC)&_zelqa_zelqa_eigen_rcpp, 6},
    {"_zelqa_zelqa_getK_rcpp", (DL_FUNC)&_zelqa_zelqa_getK_rcpp, 4},
    {"_zelqa_zelqa_hold_file_rcpp", (DL_FUNC)&_zelqa_zelqa_hold_file_rcpp, 1},
    {"_zelqa_zelqa_release_file_rcpp", (DL_FUNC)&_zelqa_zelqa_release_file_rcpp, 1},
    {"_zelqa_zelqa_file_is_open_rcpp", (DL_FUNC)&_zelqa_zelqa_file_is_open_rcpp, 1},
    {"_zelqa_zelqa_rcpp", (DL_FUNC)&_zelqa_zelqa_rcpp, 12},
    {"_zelqa_zelqa_read_blocks_rcpp", (DL_FUNC)&_zelqa_zelqa_read_blocks_rcpp, 3},
    {"_zelqa_zelqa_read_rownames_rcpp", (DL_FUNC)&_zelqa_zelqa_read_rownames_rcpp, 3},
    {"_zelqa_zelqa_read_dimensions_rcpp", (DL_FUNC)&_zelqa_zelqa_read_dimensions_rcpp, 3},
    {"_zelqa_reliability_subspace_overlap", (DL_FUNC)&_zelqa_reliability_subspace_overlap, 2},
    {"_zelqa_reliability_proj_overlap", (DL_FUNC)&_zelqa_reliability_proj_overlap, 3},
    {"_zelqa_zelqa_svd_rcpp", (DL_FUNC)&_zelqa_zelqa_svd_rcpp, 7},
    {NULL, NULL, 0}};

// Called by R_init_zelqa (src/init.cpp) when R loads the library.
void zelqa_register_routines(DllInfo* dll) {
  R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
