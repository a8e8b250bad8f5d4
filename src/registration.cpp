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

// .Call passes arguments by position, so the parameter order here is the contract with the R side.
// The conversions run inside the lambda, which puts a refused argument under the same frame as a
// failure in the front end.
SEXP _zelqa_zelqa_XKX_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP tablesSEXP, SEXP inv_methodSEXP,
                           SEXP lambdaSEXP, SEXP threadsSEXP) {
  // __func__ is evaluated outside the lambda and so gives the routine's name; inside the lambda it
  // would be "operator()". The explicit SEXP return type makes the front end's result convert
  // before it leaves the lambda.
  return call(__func__, [&]() -> SEXP {
    // The quoted text is the name handed to the converter. C++ does not fix the order in which
    // function arguments are evaluated, so with two bad arguments either may be the one refused.
    return zelqa_XKX_rcpp(as_path(fileSEXP, "file"), as_string(groupSEXP, "group"),
                          as_strings(tablesSEXP, "tables"), as_int(inv_methodSEXP, "inv_method"),
                          as_optional_doubles(lambdaSEXP), as_optional_int(threadsSEXP, "threads"));
  });
}

// The attributes arrive as one R list and are passed on whole; nothing at this level looks at its
// elements.
SEXP _zelqa_zelqa_write_attrs_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP datasetSEXP, SEXP attrsSEXP) {
  return call(__func__, [&]() -> SEXP {
    zelqa_write_attrs_rcpp(as_path(filenameSEXP, "filename"), as_string(groupSEXP, "group"),
                           as_string(datasetSEXP, "dataset"), as_list(attrsSEXP, "attrs"));
    // The front end's result is not used, and a .Call routine must still return an R object, so R
    // receives NULL.
    return R_NilValue;
  });
}

// Takes the same three leading arguments as the attribute writer, which locate the dataset; the
// front end's result goes back to R directly.
SEXP _zelqa_zelqa_read_attrs_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP datasetSEXP) {
  return call(__func__, [&]() -> SEXP {
    return zelqa_read_attrs_rcpp(as_path(filenameSEXP, "filename"), as_string(groupSEXP, "group"),
                                 as_string(datasetSEXP, "dataset"));
  });
}

// The group is a single string, so one call lists one group.
SEXP _zelqa_zelqa_list_group_rcpp(SEXP filenameSEXP, SEXP groupSEXP) {
  return call(__func__, [&]() -> SEXP {
    return zelqa_list_group_rcpp(as_path(filenameSEXP, "filename"), as_string(groupSEXP, "group"));
  });
}

// Two groups and two attribute lists travel together. The members of each pair have the same kind,
// so the compiler would not notice them swapped; group goes with attrs, and dataset_group with
// dataset_attrs.
SEXP _zelqa_zelqa_write_manifest_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP attrsSEXP,
                                      SEXP datasetGroupSEXP, SEXP datasetAttrsSEXP) {
  return call(__func__, [&]() -> SEXP {
    zelqa_write_manifest_rcpp(as_path(filenameSEXP, "filename"), as_string(groupSEXP, "group"),
                              as_list(attrsSEXP, "attrs"), as_string(datasetGroupSEXP, "dataset_group"),
                              as_list(datasetAttrsSEXP, "dataset_attrs"));
    return R_NilValue;
  });
}

// The order of the two group names matches the manifest writer's, with the attribute lists left
// out.
SEXP _zelqa_zelqa_read_manifest_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP datasetGroupSEXP) {
  return call(__func__, [&]() -> SEXP {
    return zelqa_read_manifest_rcpp(as_path(filenameSEXP, "filename"), as_string(groupSEXP, "group"),
                                    as_string(datasetGroupSEXP, "dataset_group"));
  });
}

// Here `tables` is a vector of names, while the routine that saves an audit takes a list under the
// same argument name.
SEXP _zelqa_zelqa_read_audit_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP tablesSEXP) {
  return call(__func__, [&]() -> SEXP {
    return zelqa_read_audit_rcpp(as_path(filenameSEXP, "filename"), as_string(groupSEXP, "group"),
                                 as_strings(tablesSEXP, "tables"));
  });
}

// `tables` is an R list here, so its contents travel with the call; the converter for name vectors
// would not fit.
SEXP _zelqa_zelqa_save_audit_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP tablesSEXP, SEXP attrsSEXP) {
  return call(__func__, [&]() -> SEXP {
    zelqa_save_audit_rcpp(as_path(filenameSEXP, "filename"), as_string(groupSEXP, "group"),
                          as_list(tablesSEXP, "tables"), as_list(attrsSEXP, "attrs"));
    return R_NilValue;
  });
}

// ncomp uses the plain integer converter, not the optional one, so this layer offers no way of
// leaving it out.
SEXP _zelqa_zelqa_cor_ave_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP tablesSEXP, SEXP ncompSEXP, SEXP outSEXP) {
  return call(__func__, [&]() -> SEXP {
    return zelqa_cor_ave_rcpp(as_path(fileSEXP, "file"), as_string(groupSEXP, "group"),
                              as_strings(tablesSEXP, "tables"), as_int(ncompSEXP, "ncomp"),
                              as_string(outSEXP, "out"));
  });
}

// The optional converter for threads is given the argument's name, unlike the optional converter
// for lambda used elsewhere, which takes just the value.
SEXP _zelqa_zelqa_eigen_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP datasetsSEXP, SEXP nfacSEXP, SEXP outSEXP,
                             SEXP threadsSEXP) {
  return call(__func__, [&]() -> SEXP {
    return zelqa_eigen_rcpp(as_path(fileSEXP, "file"), as_string(groupSEXP, "group"),
                            as_strings(datasetsSEXP, "datasets"), as_int(nfacSEXP, "nfac"),
                            as_string(outSEXP, "out"), as_optional_int(threadsSEXP, "threads"));
  });
}

// out_group is a plain string like group, and it comes last; exchanging the two would still
// compile.
SEXP _zelqa_zelqa_getK_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP tablesSEXP, SEXP out_groupSEXP) {
  return call(__func__, [&]() -> SEXP {
    return zelqa_getK_rcpp(as_path(fileSEXP, "file"), as_string(groupSEXP, "group"),
                           as_strings(tablesSEXP, "tables"), as_string(out_groupSEXP, "out_group"));
  });
}

// The front end's return value is itself the R object handed back, so no wrap is needed.
SEXP _zelqa_zelqa_hold_file_rcpp(SEXP filenameSEXP) {
  return call(__func__, [&]() -> SEXP { return zelqa_hold_file_rcpp(as_path(filenameSEXP, "filename")); });
}

// The handle is passed on without a converter, so any check of what R supplied has to happen in
// the front end.
SEXP _zelqa_zelqa_release_file_rcpp(SEXP handleSEXP) {
  return call(__func__, [&]() -> SEXP {
    zelqa_release_file_rcpp(handleSEXP);
    return R_NilValue;
  });
}

// The front end takes the raw handle and returns a plain C++ value; wrap makes the R object that
// the lambda's return type requires.
SEXP _zelqa_zelqa_file_is_open_rcpp(SEXP handleSEXP) {
  return call(__func__, [&]() -> SEXP { return Rcpp::wrap(zelqa_file_is_open_rcpp(handleSEXP)); });
}

// chunk, standardize, sd_min and keep are an integer, a flag, a number and a flag. C++ converts
// between these silently, so an exchanged pair would compile and pass wrong values.
SEXP _zelqa_zelqa_lambda_gram_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP tablesSEXP, SEXP chunkSEXP,
                                   SEXP standardizeSEXP, SEXP sdMinSEXP, SEXP keepSEXP) {
  return call(__func__, [&]() -> SEXP {
    return zelqa_lambda_gram_rcpp(as_path(fileSEXP, "file"), as_string(groupSEXP, "group"),
                                  as_strings(tablesSEXP, "tables"), as_int(chunkSEXP, "chunk"),
                                  as_bool(standardizeSEXP, "standardize"), as_double(sdMinSEXP, "sd_min"),
                                  as_bool(keepSEXP, "keep"));
  });
}

// The longest argument list in this file, with 12 values. scores and normalize are neighbouring
// flags, and route, out_group and final_group are neighbouring strings, so a change to the front
// end's signature has to be followed here by position, and the count in the table kept in step.
SEXP _zelqa_zelqa_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP tablesSEXP, SEXP nfacSEXP, SEXP inv_methodSEXP,
                       SEXP lambdaSEXP, SEXP scoresSEXP, SEXP normalizeSEXP, SEXP routeSEXP,
                       SEXP out_groupSEXP, SEXP final_groupSEXP, SEXP threadsSEXP) {
  return call(__func__, [&]() -> SEXP {
    return zelqa_rcpp(as_path(fileSEXP, "file"), as_string(groupSEXP, "group"),
                      as_strings(tablesSEXP, "tables"), as_int(nfacSEXP, "nfac"),
                      as_int(inv_methodSEXP, "inv_method"), as_optional_doubles(lambdaSEXP),
                      as_bool(scoresSEXP, "scores"), as_bool(normalizeSEXP, "normalize"),
                      as_string(routeSEXP, "route"), as_string(out_groupSEXP, "out_group"),
                      as_string(final_groupSEXP, "final_group"), as_optional_int(threadsSEXP, "threads"));
  });
}

// This routine and the two after it take the same three arguments. Since their counts agree as
// well, a table row pointing at the wrong one of them would not be caught by R's argument count.
SEXP _zelqa_zelqa_read_blocks_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP datasetsSEXP) {
  return call(__func__, [&]() -> SEXP {
    return zelqa_read_blocks_rcpp(as_path(filenameSEXP, "filename"), as_string(groupSEXP, "group"),
                                  as_strings(datasetsSEXP, "datasets"));
  });
}

// The datasets are given as a vector of names, so one call covers several of them in one group.
SEXP _zelqa_zelqa_read_rownames_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP datasetsSEXP) {
  return call(__func__, [&]() -> SEXP {
    return zelqa_read_rownames_rcpp(as_path(filenameSEXP, "filename"), as_string(groupSEXP, "group"),
                                    as_strings(datasetsSEXP, "datasets"));
  });
}

// Needs the names alone; no table contents cross from R in this call.
SEXP _zelqa_zelqa_read_dimensions_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP datasetsSEXP) {
  return call(__func__, [&]() -> SEXP {
    return zelqa_read_dimensions_rcpp(as_path(filenameSEXP, "filename"), as_string(groupSEXP, "group"),
                                      as_strings(datasetsSEXP, "datasets"));
  });
}

// The first three arguments locate the input, the last four the output and its compression. `file`
// goes through as_path, while out_file is converted as a plain string, so what as_path does is not
// applied to it.
SEXP _zelqa_reliability_gram_hdf5(SEXP fileSEXP, SEXP groupSEXP, SEXP datasetSEXP, SEXP idsSEXP,
                                  SEXP chunkSEXP, SEXP var_epsSEXP, SEXP out_fileSEXP, SEXP out_groupSEXP,
                                  SEXP out_datasetSEXP, SEXP compressionSEXP) {
  return call(__func__, [&]() -> SEXP {
    return reliability_gram_hdf5(
        as_path(fileSEXP, "file"), as_string(groupSEXP, "group"), as_string(datasetSEXP, "dataset"),
        as_strings(idsSEXP, "ids"), as_int(chunkSEXP, "chunk"), as_double(var_epsSEXP, "var_eps"),
        as_string(out_fileSEXP, "out_file"), as_string(out_groupSEXP, "out_group"),
        as_string(out_datasetSEXP, "out_dataset"), as_int(compressionSEXP, "compression"));
  });
}

// `out` is a single string, in contrast to the routine above, which spells out file, group and
// dataset for its output. The block size is required and the thread count optional.
SEXP _zelqa_reliability_gram_block(SEXP fileSEXP, SEXP groupSEXP, SEXP datasetSEXP, SEXP outSEXP,
                                   SEXP blockSEXP, SEXP threadsSEXP, SEXP standardizeSEXP) {
  return call(__func__, [&]() -> SEXP {
    return reliability_gram_block(as_path(fileSEXP, "file"), as_string(groupSEXP, "group"),
                                  as_string(datasetSEXP, "dataset"), as_string(outSEXP, "out"),
                                  as_int(blockSEXP, "block"), as_optional_int(threadsSEXP, "threads"),
                                  as_bool(standardizeSEXP, "standardize"));
  });
}

// `present` is a list here, whereas the sensitivity routines take a logical vector and the gramc
// routines an integer vector under that name.
SEXP _zelqa_reliability_reference_fit(SEXP GlistSEXP, SEXP presentSEXP, SEXP lambdaSEXP, SEXP LSEXP,
                                      SEXP balancedSEXP) {
  return call(__func__, [&]() -> SEXP {
    // lambda holds one ridge per Gram of Glist, its length checked first.
    const Rcpp::List glist = as_list(GlistSEXP, "Glist");
    // glist is a named local because its length is needed while lambda is converted, and the order
    // of conversions inside one call is not fixed. With 3 Grams in Glist, lambda is checked
    // against a length of 3. The local also keeps the list protected from R's garbage collector
    // during the fit.
    return reliability_reference_fit(glist, as_list(presentSEXP, "present"),
                                     as_r<Rcpp::NumericVector>(lambdaSEXP, "lambda", glist.size(), "block of Glist"),
                                     as_int(LSEXP, "L"), as_bool(balancedSEXP, "balanced"));
  });
}

// Works on objects already in R, with no file involved. The order is X, s, V, L.
SEXP _zelqa_reliability_block_inputs(SEXP XSEXP, SEXP sSEXP, SEXP VSEXP, SEXP LSEXP) {
  return call(__func__, [&]() -> SEXP {
    return reliability_block_inputs(as_r<Rcpp::NumericMatrix>(XSEXP, "X"),
                                    as_r<Rcpp::NumericVector>(sSEXP, "s"),
                                    as_r<Rcpp::NumericMatrix>(VSEXP, "V"), as_int(LSEXP, "L"));
  });
}

// V comes before s here, the reverse of the block inputs routine, so argument lists cannot be
// copied from one to the other.
SEXP _zelqa_reliability_query(SEXP VSEXP, SEXP sSEXP, SEXP qSEXP, SEXP LSEXP) {
  return call(__func__, [&]() -> SEXP {
    return reliability_query(as_r<Rcpp::NumericMatrix>(VSEXP, "V"), as_r<Rcpp::NumericVector>(sSEXP, "s"),
                             as_r<Rcpp::NumericVector>(qSEXP, "q"), as_int(LSEXP, "L"));
  });
}

// mids, prm and grp are integer vectors and present is a logical one. prm and grp are neighbours
// of the same type, as are the matrices Rr, Sm and C, so their order is held by position alone.
SEXP _zelqa_reliability_sensitivity_gram(SEXP fileSEXP, SEXP groupSEXP, SEXP datasetSEXP, SEXP midsSEXP,
                                         SEXP RrSEXP, SEXP SmSEXP, SEXP CSEXP, SEXP alphaSEXP,
                                         SEXP presentSEXP, SEXP prmSEXP, SEXP grpSEXP, SEXP tolSEXP) {
  return call(__func__, [&]() -> SEXP {
    return reliability_sensitivity_gram(
        as_path(fileSEXP, "file"), as_string(groupSEXP, "group"), as_string(datasetSEXP, "dataset"),
        as_r<Rcpp::IntegerVector>(midsSEXP, "mids"), as_r<Rcpp::NumericMatrix>(RrSEXP, "Rr"),
        as_r<Rcpp::NumericMatrix>(SmSEXP, "Sm"), as_r<Rcpp::NumericMatrix>(CSEXP, "C"),
        as_double(alphaSEXP, "alpha"), as_r<Rcpp::LogicalVector>(presentSEXP, "present"),
        as_r<Rcpp::IntegerVector>(prmSEXP, "prm"), as_r<Rcpp::IntegerVector>(grpSEXP, "grp"),
        as_double(tolSEXP, "tol"));
  });
}

// The in-memory counterpart of the routine above: the matrix K1 stands in for file, group and
// dataset, which makes 10 arguments out of 12. The remaining nine keep their order and types, so a
// change to one list belongs in both.
SEXP _zelqa_reliability_sensitivity_gram_matrix(SEXP K1SEXP, SEXP midsSEXP, SEXP RrSEXP, SEXP SmSEXP,
                                                SEXP CSEXP, SEXP alphaSEXP, SEXP presentSEXP, SEXP prmSEXP,
                                                SEXP grpSEXP, SEXP tolSEXP) {
  return call(__func__, [&]() -> SEXP {
    return reliability_sensitivity_gram_matrix(
        as_r<Rcpp::NumericMatrix>(K1SEXP, "K1"), as_r<Rcpp::IntegerVector>(midsSEXP, "mids"),
        as_r<Rcpp::NumericMatrix>(RrSEXP, "Rr"), as_r<Rcpp::NumericMatrix>(SmSEXP, "Sm"),
        as_r<Rcpp::NumericMatrix>(CSEXP, "C"), as_double(alphaSEXP, "alpha"),
        as_r<Rcpp::LogicalVector>(presentSEXP, "present"), as_r<Rcpp::IntegerVector>(prmSEXP, "prm"),
        as_r<Rcpp::IntegerVector>(grpSEXP, "grp"), as_double(tolSEXP, "tol"));
  });
}

// `present` is an integer vector here, unlike the logical one of the sensitivity routines. The
// output is named by group and dataset, with no second file argument.
SEXP _zelqa_reliability_gramc_block_hdf5(SEXP fileSEXP, SEXP groupSEXP, SEXP datasetSEXP, SEXP out_groupSEXP,
                                         SEXP out_datasetSEXP, SEXP presentSEXP, SEXP levelSEXP) {
  return call(__func__, [&]() -> SEXP {
    return reliability_gramc_block_hdf5(
        as_path(fileSEXP, "file"), as_string(groupSEXP, "group"), as_string(datasetSEXP, "dataset"),
        as_string(out_groupSEXP, "out_group"), as_string(out_datasetSEXP, "out_dataset"),
        as_r<Rcpp::IntegerVector>(presentSEXP, "present"), as_int(levelSEXP, "level"));
  });
}

// Takes the matrix itself and the same integer `present` as the file version; the output names and
// the level have no use here.
SEXP _zelqa_reliability_gramc_block_mem(SEXP GSEXP, SEXP presentSEXP) {
  return call(__func__, [&]() -> SEXP {
    return reliability_gramc_block_mem(as_r<Rcpp::NumericMatrix>(GSEXP, "G"),
                                       as_r<Rcpp::IntegerVector>(presentSEXP, "present"));
  });
}

// Both arguments are numeric matrices, so the compiler cannot tell A from B; wrap turns the C++
// result into an R object.
SEXP _zelqa_reliability_subspace_overlap(SEXP ASEXP, SEXP BSEXP) {
  return call(__func__, [&]() -> SEXP {
    return Rcpp::wrap(reliability_subspace_overlap(as_r<Rcpp::NumericMatrix>(ASEXP, "A"),
                                                   as_r<Rcpp::NumericMatrix>(BSEXP, "B")));
  });
}

// L comes as a separate integer alongside the two matrices, whereas the routine above is given no
// such value.
SEXP _zelqa_reliability_proj_overlap(SEXP PaSEXP, SEXP PbSEXP, SEXP LSEXP) {
  return call(__func__, [&]() -> SEXP {
    return Rcpp::wrap(reliability_proj_overlap(as_r<Rcpp::NumericMatrix>(PaSEXP, "Pa"),
                                               as_r<Rcpp::NumericMatrix>(PbSEXP, "Pb"), as_int(LSEXP, "L")));
  });
}

// Input and output are both given by group and dataset, four strings in a row, so the input pair
// must stay ahead of the output pair.
SEXP _zelqa_reliability_tcrossprod_hdf5(SEXP fileSEXP, SEXP groupSEXP, SEXP datasetSEXP, SEXP out_groupSEXP,
                                        SEXP out_datasetSEXP, SEXP threadsSEXP) {
  return call(__func__, [&]() -> SEXP {
    return reliability_tcrossprod_hdf5(
        as_path(fileSEXP, "file"), as_string(groupSEXP, "group"), as_string(datasetSEXP, "dataset"),
        as_string(out_groupSEXP, "out_group"), as_string(out_datasetSEXP, "out_dataset"),
        as_optional_int(threadsSEXP, "threads"));
  });
}

// gamma, eps, rank_tol, sym_tol and pad_tol are five doubles in a row: swapping any two compiles
// without a warning and changes the fit's settings. names goes through as_character, not the
// as_strings used for table names elsewhere, and masks must convert to an integer matrix.
SEXP _zelqa_reliability_subspace_fit(SEXP fileSEXP, SEXP groupSEXP, SEXP namesSEXP, SEXP masksSEXP,
                                     SEXP LSEXP, SEXP gammaSEXP, SEXP epsSEXP, SEXP rank_tolSEXP,
                                     SEXP sym_tolSEXP, SEXP pad_tolSEXP, SEXP return_BSEXP) {
  return call(__func__, [&]() -> SEXP {
    return reliability_subspace_fit(as_path(fileSEXP, "file"), as_string(groupSEXP, "group"),
                                    as_character(namesSEXP, "names"),
                                    as_r<Rcpp::IntegerMatrix>(masksSEXP, "masks"), as_int(LSEXP, "L"),
                                    as_double(gammaSEXP, "gamma"), as_double(epsSEXP, "eps"),
                                    as_double(rank_tolSEXP, "rank_tol"), as_double(sym_tolSEXP, "sym_tol"),
                                    as_double(pad_tolSEXP, "pad_tol"), as_bool(return_BSEXP, "return_B"));
  });
}

// Reads a single dataset, so the last name is one string and not a vector.
SEXP _zelqa_reliability_read_full_test(SEXP fileSEXP, SEXP groupSEXP, SEXP datasetSEXP) {
  return call(__func__, [&]() -> SEXP {
    return reliability_read_full_test(as_path(fileSEXP, "file"), as_string(groupSEXP, "group"),
                                      as_string(datasetSEXP, "dataset"));
  });
}

// The arguments have the same kinds and order as those of the cor_ave routine; the two differ in
// the front end they reach.
SEXP _zelqa_zelqa_scores_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP tablesSEXP, SEXP ncompSEXP, SEXP outSEXP) {
  return call(__func__, [&]() -> SEXP {
    return zelqa_scores_rcpp(as_path(fileSEXP, "file"), as_string(groupSEXP, "group"),
                             as_strings(tablesSEXP, "tables"), as_int(ncompSEXP, "ncomp"),
                             as_string(outSEXP, "out"));
  });
}

// inv_method and ncomp are neighbouring integers, with inv_method first. lambda follows them here,
// while in the XKX and svd routines it comes straight after inv_method.
SEXP _zelqa_zelqa_scores_svd_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP tablesSEXP, SEXP invMethodSEXP,
                                  SEXP ncompSEXP, SEXP lambdaSEXP, SEXP outSEXP) {
  return call(__func__, [&]() -> SEXP {
    return zelqa_scores_svd_rcpp(as_path(fileSEXP, "file"), as_string(groupSEXP, "group"),
                                 as_strings(tablesSEXP, "tables"), as_int(invMethodSEXP, "inv_method"),
                                 as_int(ncompSEXP, "ncomp"), as_optional_doubles(lambdaSEXP),
                                 as_string(outSEXP, "out"));
  });
}

// `scale` is a single flag for the whole call, not one per table, and route is passed on as text
// for the front end to interpret.
SEXP _zelqa_zelqa_solve_rank_guard_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP tablesSEXP, SEXP scaleSEXP,
                                        SEXP routeSEXP) {
  return call(__func__, [&]() -> SEXP {
    return zelqa_solve_rank_guard_rcpp(as_path(fileSEXP, "file"), as_string(groupSEXP, "group"),
                                       as_strings(tablesSEXP, "tables"), as_bool(scaleSEXP, "scale"),
                                       as_string(routeSEXP, "route"));
  });
}

// The first five arguments match those of the XKX routine; svd_method is a string placed before
// the optional thread count, while inv_method is an integer.
SEXP _zelqa_zelqa_svd_rcpp(SEXP fileSEXP, SEXP groupSEXP, SEXP tablesSEXP, SEXP inv_methodSEXP,
                           SEXP lambdaSEXP, SEXP svd_methodSEXP, SEXP threadsSEXP) {
  return call(__func__, [&]() -> SEXP {
    return zelqa_svd_rcpp(as_path(fileSEXP, "file"), as_string(groupSEXP, "group"),
                          as_strings(tablesSEXP, "tables"), as_int(inv_methodSEXP, "inv_method"),
                          as_optional_doubles(lambdaSEXP), as_string(svd_methodSEXP, "svd_method"),
                          as_optional_int(threadsSEXP, "threads"));
  });
}

// Each row gives the name R looks up, the function's address and its number of arguments. The cast
// to DL_FUNC discards the parameter list, so the compiler cannot check the count; R compares it
// with what .Call passes. Adding a parameter to a routine therefore means changing its row too.
// The row of NULLs ends the table, and R reads no further.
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
  // The NULL arguments stand for the .C, .Fortran and .External tables, which this library does
  // not fill. The function sits inside extern "C" because init.cpp declares it that way, and the
  // two must agree for the library to link.
  R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
  // With FALSE, a routine left out of CallEntries cannot be found by name even though it is
  // compiled into the library.
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
