// R_init_zelqa and the R-callable routines. Each routine is the frame of
// frame.h around one front end: it converts its arguments by the kinds of the
// registration table, calls the front end and hands the result to R.
// R finds the routines only through the table (dynamic lookup is off).
#include <R_ext/Rdynload.h>

#include "analysis/front_ends.h"
#include "frame/frame.h"
#include "reliability/front_ends.h"
#include "tables/front_ends.h"


using namespace zelqa::frame;

extern "C" {

SEXP _zelqa_zelqa_XKX_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP tablesSEXP, SEXP inv_methodSEXP,
                           SEXP lambdaSEXP, SEXP threadsSEXP) {
  return call([&]() -> SEXP {
    return zelqa_XKX_rcpp(as_string(fileSEXP), as_string(groupSEXP), as_strings(tablesSEXP),
                          as_int(inv_methodSEXP), as_optional_doubles(lambdaSEXP),
                          as_optional_int(threadsSEXP));
  });
}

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

SEXP _zelqa_zelqa_cor_ave_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP tablesSEXP, SEXP ncompSEXP,
                               SEXP outSEXP) {
  return call([&]() -> SEXP {
    return zelqa_cor_ave_rcpp(as_string(fileSEXP), as_string(groupSEXP), as_strings(tablesSEXP),
                              as_int(ncompSEXP), as_string(outSEXP));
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

SEXP _zelqa_zelqa_lambda_gram_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP tablesSEXP, SEXP chunkSEXP,
                                   SEXP standardizeSEXP, SEXP sdMinSEXP, SEXP keepSEXP) {
  return call([&]() -> SEXP {
    return zelqa_lambda_gram_rcpp(as_string(fileSEXP), as_string(groupSEXP), as_strings(tablesSEXP),
                                  as_int(chunkSEXP), as_bool(standardizeSEXP), as_double(sdMinSEXP),
                                  as_bool(keepSEXP));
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

SEXP _zelqa_reliability_gram_hdf5(SEXP fileSEXP, SEXP groupSEXP, SEXP datasetSEXP, SEXP idsSEXP, SEXP chunkSEXP,
                                   SEXP var_epsSEXP, SEXP out_fileSEXP, SEXP out_groupSEXP,
                                   SEXP out_datasetSEXP, SEXP compressionSEXP) {
  return call([&]() -> SEXP {
    return reliability_gram_hdf5(as_string(fileSEXP), as_string(groupSEXP), as_string(datasetSEXP),
                                 as_strings(idsSEXP), as_int(chunkSEXP), as_double(var_epsSEXP),
                                 as_string(out_fileSEXP), as_string(out_groupSEXP), as_string(out_datasetSEXP),
                                 as_int(compressionSEXP));
  });
}

SEXP _zelqa_reliability_gram_block(SEXP fileSEXP, SEXP groupSEXP, SEXP datasetSEXP, SEXP outSEXP, SEXP blockSEXP,
                                    SEXP threadsSEXP, SEXP standardizeSEXP) {
  return call([&]() -> SEXP {
    return reliability_gram_block(as_string(fileSEXP), as_string(groupSEXP), as_string(datasetSEXP),
                                  as_string(outSEXP), as_int(blockSEXP), as_optional_int(threadsSEXP),
                                  as_bool(standardizeSEXP));
  });
}

SEXP _zelqa_reliability_reference_fit(SEXP GlistSEXP, SEXP presentSEXP, SEXP lambdaSEXP, SEXP LSEXP,
                                      SEXP balancedSEXP) {
  return call([&]() -> SEXP {
    return reliability_reference_fit(Rcpp::as<Rcpp::List>(GlistSEXP), Rcpp::as<Rcpp::List>(presentSEXP),
                                     Rcpp::as<Rcpp::NumericVector>(lambdaSEXP), as_int(LSEXP),
                                     as_bool(balancedSEXP));
  });
}

SEXP _zelqa_reliability_block_inputs(SEXP XSEXP, SEXP sSEXP, SEXP VSEXP, SEXP LSEXP) {
  return call([&]() -> SEXP {
    return reliability_block_inputs(Rcpp::as<Rcpp::NumericMatrix>(XSEXP), Rcpp::as<Rcpp::NumericVector>(sSEXP),
                                    Rcpp::as<Rcpp::NumericMatrix>(VSEXP), as_int(LSEXP));
  });
}

SEXP _zelqa_reliability_query(SEXP VSEXP, SEXP sSEXP, SEXP qSEXP, SEXP LSEXP) {
  return call([&]() -> SEXP {
    return reliability_query(Rcpp::as<Rcpp::NumericMatrix>(VSEXP), Rcpp::as<Rcpp::NumericVector>(sSEXP),
                             Rcpp::as<Rcpp::NumericVector>(qSEXP), as_int(LSEXP));
  });
}

SEXP _zelqa_reliability_sensitivity_gram(SEXP fileSEXP, SEXP groupSEXP, SEXP datasetSEXP, SEXP midsSEXP,
                                         SEXP RrSEXP, SEXP SmSEXP, SEXP CSEXP, SEXP alphaSEXP, SEXP presentSEXP,
                                         SEXP prmSEXP, SEXP grpSEXP, SEXP tolSEXP) {
  return call([&]() -> SEXP {
    return reliability_sensitivity_gram(
        as_string(fileSEXP), as_string(groupSEXP), as_string(datasetSEXP), Rcpp::as<Rcpp::IntegerVector>(midsSEXP),
        Rcpp::as<Rcpp::NumericMatrix>(RrSEXP), Rcpp::as<Rcpp::NumericMatrix>(SmSEXP),
        Rcpp::as<Rcpp::NumericMatrix>(CSEXP), as_double(alphaSEXP), Rcpp::as<Rcpp::LogicalVector>(presentSEXP),
        Rcpp::as<Rcpp::IntegerVector>(prmSEXP), Rcpp::as<Rcpp::IntegerVector>(grpSEXP), as_double(tolSEXP));
  });
}

SEXP _zelqa_reliability_sensitivity_gram_matrix(SEXP K1SEXP, SEXP midsSEXP, SEXP RrSEXP, SEXP SmSEXP, SEXP CSEXP,
                                                SEXP alphaSEXP, SEXP presentSEXP, SEXP prmSEXP, SEXP grpSEXP,
                                                SEXP tolSEXP) {
  return call([&]() -> SEXP {
    return reliability_sensitivity_gram_matrix(
        Rcpp::as<Rcpp::NumericMatrix>(K1SEXP), Rcpp::as<Rcpp::IntegerVector>(midsSEXP),
        Rcpp::as<Rcpp::NumericMatrix>(RrSEXP), Rcpp::as<Rcpp::NumericMatrix>(SmSEXP),
        Rcpp::as<Rcpp::NumericMatrix>(CSEXP), as_double(alphaSEXP), Rcpp::as<Rcpp::LogicalVector>(presentSEXP),
        Rcpp::as<Rcpp::IntegerVector>(prmSEXP), Rcpp::as<Rcpp::IntegerVector>(grpSEXP), as_double(tolSEXP));
  });
}

SEXP _zelqa_reliability_gramc_block_hdf5(SEXP fileSEXP, SEXP groupSEXP, SEXP datasetSEXP, SEXP out_groupSEXP,
                                          SEXP out_datasetSEXP, SEXP presentSEXP, SEXP levelSEXP) {
  return call([&]() -> SEXP {
    return reliability_gramc_block_hdf5(as_string(fileSEXP), as_string(groupSEXP), as_string(datasetSEXP),
                                        as_string(out_groupSEXP), as_string(out_datasetSEXP),
                                        Rcpp::as<Rcpp::IntegerVector>(presentSEXP), as_int(levelSEXP));
  });
}

SEXP _zelqa_reliability_gramc_block_mem(SEXP GSEXP, SEXP presentSEXP) {
  return call([&]() -> SEXP {
    return reliability_gramc_block_mem(Rcpp::as<Rcpp::NumericMatrix>(GSEXP),
                                       Rcpp::as<Rcpp::IntegerVector>(presentSEXP));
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

SEXP _zelqa_reliability_tcrossprod_hdf5(SEXP fileSEXP, SEXP groupSEXP, SEXP datasetSEXP, SEXP out_groupSEXP,
                                        SEXP out_datasetSEXP, SEXP threadsSEXP) {
  return call([&]() -> SEXP {
    return reliability_tcrossprod_hdf5(as_string(fileSEXP), as_string(groupSEXP), as_string(datasetSEXP),
                                       as_string(out_groupSEXP), as_string(out_datasetSEXP),
                                       as_optional_int(threadsSEXP));
  });
}

SEXP _zelqa_reliability_subspace_fit(SEXP fileSEXP, SEXP groupSEXP, SEXP namesSEXP, SEXP masksSEXP, SEXP LSEXP,
                                     SEXP gammaSEXP, SEXP epsSEXP, SEXP rank_tolSEXP, SEXP sym_tolSEXP,
                                     SEXP pad_tolSEXP, SEXP return_BSEXP) {
  return call([&]() -> SEXP {
    return reliability_subspace_fit(as_string(fileSEXP), as_string(groupSEXP),
                                    Rcpp::as<Rcpp::CharacterVector>(namesSEXP),
                                    Rcpp::as<Rcpp::IntegerMatrix>(masksSEXP), as_int(LSEXP), as_double(gammaSEXP),
                                    as_double(epsSEXP), as_double(rank_tolSEXP), as_double(sym_tolSEXP),
                                    as_double(pad_tolSEXP), as_bool(return_BSEXP));
  });
}

SEXP _zelqa_reliability_read_full_test(SEXP fileSEXP, SEXP groupSEXP, SEXP datasetSEXP) {
  return call([&]() -> SEXP {
    return reliability_read_full_test(as_string(fileSEXP), as_string(groupSEXP), as_string(datasetSEXP));
  });
}

SEXP _zelqa_zelqa_scores_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP tablesSEXP, SEXP ncompSEXP,
                              SEXP outSEXP) {
  return call([&]() -> SEXP {
    return zelqa_scores_rcpp(as_string(fileSEXP), as_string(groupSEXP), as_strings(tablesSEXP),
                             as_int(ncompSEXP), as_string(outSEXP));
  });
}

SEXP _zelqa_zelqa_scores_svd_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP tablesSEXP, SEXP invMethodSEXP,
                                  SEXP ncompSEXP, SEXP lambdaSEXP, SEXP outSEXP) {
  return call([&]() -> SEXP {
    return zelqa_scores_svd_rcpp(as_string(fileSEXP), as_string(groupSEXP), as_strings(tablesSEXP),
                                 as_int(invMethodSEXP), as_int(ncompSEXP), as_optional_doubles(lambdaSEXP),
                                 as_string(outSEXP));
  });
}

SEXP _zelqa_zelqa_solve_rank_guard_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP tablesSEXP, SEXP scaleSEXP,
                                        SEXP routeSEXP) {
  return call([&]() -> SEXP {
    return zelqa_solve_rank_guard_rcpp(as_string(fileSEXP), as_string(groupSEXP), as_strings(tablesSEXP),
                                       as_bool(scaleSEXP), as_string(routeSEXP));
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

static const R_CallMethodDef CallEntries[] = {
    {"_zelqa_zelqa_XKX_rcpp", (DL_FUNC)&_zelqa_zelqa_XKX_rcpp, 6},
    {"_zelqa_zelqa_write_attrs_rcpp", (DL_FUNC)&_zelqa_zelqa_write_attrs_rcpp, 4},
    {"_zelqa_zelqa_read_attrs_rcpp", (DL_FUNC)&_zelqa_zelqa_read_attrs_rcpp, 3},
    {"_zelqa_zelqa_list_group_rcpp", (DL_FUNC)&_zelqa_zelqa_list_group_rcpp, 2},
    {"_zelqa_zelqa_write_manifest_rcpp", (DL_FUNC)&_zelqa_zelqa_write_manifest_rcpp, 5},
    {"_zelqa_zelqa_read_manifest_rcpp", (DL_FUNC)&_zelqa_zelqa_read_manifest_rcpp, 3},
    {"_zelqa_zelqa_read_audit_rcpp", (DL_FUNC)&_zelqa_zelqa_read_audit_rcpp, 3},
    {"_zelqa_zelqa_save_audit_rcpp", (DL_FUNC)&_zelqa_zelqa_save_audit_rcpp, 4},
    {"_zelqa_zelqa_cor_ave_rcpp", (DL_FUNC)&_zelqa_zelqa_cor_ave_rcpp, 5},
    {"_zelqa_zelqa_eigen_rcpp", (DL_FUNC)&_zelqa_zelqa_eigen_rcpp, 6},
    {"_zelqa_zelqa_getK_rcpp", (DL_FUNC)&_zelqa_zelqa_getK_rcpp, 4},
    {"_zelqa_zelqa_hold_file_rcpp", (DL_FUNC)&_zelqa_zelqa_hold_file_rcpp, 1},
    {"_zelqa_zelqa_release_file_rcpp", (DL_FUNC)&_zelqa_zelqa_release_file_rcpp, 1},
    {"_zelqa_zelqa_file_is_open_rcpp", (DL_FUNC)&_zelqa_zelqa_file_is_open_rcpp, 1},
    {"_zelqa_zelqa_lambda_gram_rcpp", (DL_FUNC)&_zelqa_zelqa_lambda_gram_rcpp, 7},
    {"_zelqa_zelqa_rcpp", (DL_FUNC)&_zelqa_zelqa_rcpp, 12},
    {"_zelqa_zelqa_read_blocks_rcpp", (DL_FUNC)&_zelqa_zelqa_read_blocks_rcpp, 3},
    {"_zelqa_zelqa_read_rownames_rcpp", (DL_FUNC)&_zelqa_zelqa_read_rownames_rcpp, 3},
    {"_zelqa_zelqa_read_dimensions_rcpp", (DL_FUNC)&_zelqa_zelqa_read_dimensions_rcpp, 3},
    {"_zelqa_reliability_gram_hdf5", (DL_FUNC)&_zelqa_reliability_gram_hdf5, 10},
    {"_zelqa_reliability_gram_block", (DL_FUNC)&_zelqa_reliability_gram_block, 7},
    {"_zelqa_reliability_reference_fit", (DL_FUNC)&_zelqa_reliability_reference_fit, 5},
    {"_zelqa_reliability_block_inputs", (DL_FUNC)&_zelqa_reliability_block_inputs, 4},
    {"_zelqa_reliability_query", (DL_FUNC)&_zelqa_reliability_query, 4},
    {"_zelqa_reliability_sensitivity_gram", (DL_FUNC)&_zelqa_reliability_sensitivity_gram, 12},
    {"_zelqa_reliability_sensitivity_gram_matrix", (DL_FUNC)&_zelqa_reliability_sensitivity_gram_matrix, 10},
    {"_zelqa_reliability_gramc_block_hdf5", (DL_FUNC)&_zelqa_reliability_gramc_block_hdf5, 7},
    {"_zelqa_reliability_gramc_block_mem", (DL_FUNC)&_zelqa_reliability_gramc_block_mem, 2},
    {"_zelqa_reliability_subspace_overlap", (DL_FUNC)&_zelqa_reliability_subspace_overlap, 2},
    {"_zelqa_reliability_proj_overlap", (DL_FUNC)&_zelqa_reliability_proj_overlap, 3},
    {"_zelqa_reliability_tcrossprod_hdf5", (DL_FUNC)&_zelqa_reliability_tcrossprod_hdf5, 6},
    {"_zelqa_reliability_subspace_fit", (DL_FUNC)&_zelqa_reliability_subspace_fit, 11},
    {"_zelqa_reliability_read_full_test", (DL_FUNC)&_zelqa_reliability_read_full_test, 3},
    {"_zelqa_zelqa_scores_rcpp", (DL_FUNC)&_zelqa_zelqa_scores_rcpp, 5},
    {"_zelqa_zelqa_scores_svd_rcpp", (DL_FUNC)&_zelqa_zelqa_scores_svd_rcpp, 7},
    {"_zelqa_zelqa_solve_rank_guard_rcpp", (DL_FUNC)&_zelqa_zelqa_solve_rank_guard_rcpp, 5},
    {"_zelqa_zelqa_svd_rcpp", (DL_FUNC)&_zelqa_zelqa_svd_rcpp, 7},
    {NULL, NULL, 0}};

// Called by R_init_zelqa (src/init.cpp) when R loads the library.
void zelqa_register_routines(DllInfo* dll) {
  R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
