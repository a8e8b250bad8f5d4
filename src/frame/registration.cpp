// R_init_zelqa and the R-callable routines. Each routine is the frame of
// frame.h around one front end: it converts its arguments by the kinds of the
// registration table, calls the front end and hands the result to R.
// R finds the routines only through the table (dynamic lookup is off).
#include <R_ext/Rdynload.h>

#include "frame.h"
#include "front_ends.h"
#include "reliability/front_ends.h"

using namespace zelqa::frame;

extern "C" {

// The routines R reaches through .Call, together with the table that publishes them. Control takes
// the same path in each: R passes SEXP arguments, the routine hands a lambda to call(), and the
// lambda converts the arguments, runs one front end and yields a SEXP. Conversions sit inside the
// lambda, not before it, so a failure in one arises within call() just as a failure of the front
// end does. The lambdas capture parameters by reference, so they may run only while their routine
// is active. CallEntries must stay in step with the signatures, and zelqa_register_routines must
// run before R can find the routines.
SEXP _zelqa_zelqa_write_attrs_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP datasetSEXP,
                                   SEXP attrsSEXP) {
  return call([&]() -> SEXP {
    zelqa_write_attrs_rcpp(as_string(filenameSEXP), as_string(groupSEXP), as_string(datasetSEXP),
                           Rcpp::as<Rcpp::List>(attrsSEXP));
    // The front end yields nothing, but .Call needs a SEXP back, so R receives NULL.
    return R_NilValue;
  });
}

SEXP _zelqa_zelqa_read_attrs_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP datasetSEXP) {
  // The explicit SEXP return type fixes what the lambda hands to call(): the front end's result
  // must itself be a SEXP or convert to one here.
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
    // C++ leaves the order in which these arguments are converted unspecified. If two of them are
    // invalid, which one is reported can depend on the compiler, so nothing should rely on a
    // left-to-right order.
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
    // Here tables is a character vector of strings, while the save routine below takes an argument
    // of the same name as a list. The two can't be passed interchangeably.
    return zelqa_read_audit_rcpp(as_string(filenameSEXP), as_string(groupSEXP),
                                 as_strings(tablesSEXP));
  });
}

SEXP _zelqa_zelqa_save_audit_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP tablesSEXP,
                                  SEXP attrsSEXP) {
  return call([&]() -> SEXP {
    // Rcpp::as<Rcpp::List> keeps an R list as it is and converts other values through as.list, so
    // an atomic vector can arrive as a list with one element per value. Any check on the contents
    // has to happen in the front end.
    zelqa_save_audit_rcpp(as_string(filenameSEXP), as_string(groupSEXP),
                          Rcpp::as<Rcpp::List>(tablesSEXP), Rcpp::as<Rcpp::List>(attrsSEXP));
    return R_NilValue;
  });
}

SEXP _zelqa_zelqa_hold_file_rcpp(SEXP filenameSEXP) {
  // The result is the handle that the release and is-open routines take. It goes to R as the front
  // end made it, with no wrapping here.
  return call([&]() -> SEXP { return zelqa_hold_file_rcpp(as_string(filenameSEXP)); });
}

SEXP _zelqa_zelqa_release_file_rcpp(SEXP handleSEXP) {
  return call([&]() -> SEXP {
    // The handle is passed on as a raw SEXP, unlike the file name that opened it. No type check
    // happens at this level, so a wrong kind of object reaches the front end as it is.
    zelqa_release_file_rcpp(handleSEXP);
    return R_NilValue;
  });
}

SEXP _zelqa_zelqa_file_is_open_rcpp(SEXP handleSEXP) {
  // A C++ bool does not convert to a SEXP by itself, so wrap turns it into a logical vector of
  // length one.
  return call([&]() -> SEXP { return Rcpp::wrap(zelqa_file_is_open_rcpp(handleSEXP)); });
}

SEXP _zelqa_zelqa_read_blocks_rcpp(SEXP filenameSEXP, SEXP groupSEXP, SEXP blocksSEXP) {
  return call([&]() -> SEXP {
    // The block names become C++ strings before the front end starts, so it works on copies and
    // not on R's character vector. The two routines that follow convert their arguments in the
    // same way.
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

SEXP _zelqa_reliability_reference_fit(SEXP GlistSEXP, SEXP presentSEXP, SEXP lambdaSEXP, SEXP LSEXP,
                                      SEXP balancedSEXP) {
  return call([&]() -> SEXP {
    // Here present is a list, whereas the sensitivity routines take an argument of that name as a
    // logical vector.
    return reliability_reference_fit(Rcpp::as<Rcpp::List>(GlistSEXP), Rcpp::as<Rcpp::List>(presentSEXP),
                                     Rcpp::as<Rcpp::NumericVector>(lambdaSEXP), as_int(LSEXP),
                                     as_bool(balancedSEXP));
  });
}

SEXP _zelqa_reliability_block_inputs(SEXP XSEXP, SEXP sSEXP, SEXP VSEXP, SEXP LSEXP) {
  return call([&]() -> SEXP {
    // A double matrix or vector is not copied by Rcpp::as: the Rcpp object refers to R's own
    // memory, so a front end that wrote into it would change the caller's data. An integer input
    // is first coerced to a new double object. A NumericMatrix also needs a dim attribute of
    // length two, so a plain vector is refused.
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
    // Integer vectors go through R's coercion, which truncates doubles: a value of 1.9 in mids
    // arrives as 1. The scalars alpha and tol use the frame's own converters instead.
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
    // Takes the arguments of the file-based routine above, except that the matrix K1 replaces
    // file, group and dataset: 12 - 3 + 1 gives the 10 registered for it. A change to the shared
    // arguments belongs in both routines.
    return reliability_sensitivity_gram_matrix(
        Rcpp::as<Rcpp::NumericMatrix>(K1SEXP), Rcpp::as<Rcpp::IntegerVector>(midsSEXP),
        Rcpp::as<Rcpp::NumericMatrix>(RrSEXP), Rcpp::as<Rcpp::NumericMatrix>(SmSEXP),
        Rcpp::as<Rcpp::NumericMatrix>(CSEXP), as_double(alphaSEXP), Rcpp::as<Rcpp::LogicalVector>(presentSEXP),
        Rcpp::as<Rcpp::IntegerVector>(prmSEXP), Rcpp::as<Rcpp::IntegerVector>(grpSEXP), as_double(tolSEXP));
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
    // wrap makes an R object from the front end's C++ result, as in the routine above.
    return Rcpp::wrap(reliability_proj_overlap(Rcpp::as<Rcpp::NumericMatrix>(PaSEXP),
                                               Rcpp::as<Rcpp::NumericMatrix>(PbSEXP), as_int(LSEXP)));
  });
}

SEXP _zelqa_reliability_subspace_fit(SEXP fileSEXP, SEXP groupSEXP, SEXP namesSEXP, SEXP masksSEXP, SEXP LSEXP,
                                     SEXP gammaSEXP, SEXP epsSEXP, SEXP rank_tolSEXP, SEXP sym_tolSEXP,
                                     SEXP pad_tolSEXP, SEXP return_BSEXP) {
  return call([&]() -> SEXP {
    // The names stay an R character vector here, not the C++ strings that the block readers
    // receive. The five doubles from gamma to pad_tol follow one another, so swapping two of them
    // would still compile.
    return reliability_subspace_fit(as_string(fileSEXP), as_string(groupSEXP),
                                    Rcpp::as<Rcpp::CharacterVector>(namesSEXP),
                                    Rcpp::as<Rcpp::IntegerMatrix>(masksSEXP), as_int(LSEXP), as_double(gammaSEXP),
                                    as_double(epsSEXP), as_double(rank_tolSEXP), as_double(sym_tolSEXP),
                                    as_double(pad_tolSEXP), as_bool(return_BSEXP));
  });
}

// Each entry holds the name R looks up, the address and the number of arguments. The cast to
// DL_FUNC erases the signature, so the compiler can't check the count; R compares it with the
// arguments given to .Call and raises an error on a mismatch. Adding a parameter to a routine
// therefore means raising its number here too. The row of NULLs ends the table, and R reads no
// further.
static const R_CallMethodDef CallEntries[] = {
    {"_zelqa_zelqa_write_attrs_rcpp", (DL_FUNC)&_zelqa_zelqa_write_attrs_rcpp, 4},
    {"_zelqa_zelqa_read_attrs_rcpp", (DL_FUNC)&_zelqa_zelqa_read_attrs_rcpp, 3},
    {"_zelqa_zelqa_list_group_rcpp", (DL_FUNC)&_zelqa_zelqa_list_group_rcpp, 2},
    {"_zelqa_zelqa_write_manifest_rcpp", (DL_FUNC)&_zelqa_zelqa_write_manifest_rcpp, 5},
    {"_zelqa_zelqa_read_manifest_rcpp", (DL_FUNC)&_zelqa_zelqa_read_manifest_rcpp, 3},
    {"_zelqa_zelqa_read_audit_rcpp", (DL_FUNC)&_zelqa_zelqa_read_audit_rcpp, 3},
    {"_zelqa_zelqa_save_audit_rcpp", (DL_FUNC)&_zelqa_zelqa_save_audit_rcpp, 4},
    {"_zelqa_zelqa_hold_file_rcpp", (DL_FUNC)&_zelqa_zelqa_hold_file_rcpp, 1},
    {"_zelqa_zelqa_release_file_rcpp", (DL_FUNC)&_zelqa_zelqa_release_file_rcpp, 1},
    {"_zelqa_zelqa_file_is_open_rcpp", (DL_FUNC)&_zelqa_zelqa_file_is_open_rcpp, 1},
    {"_zelqa_zelqa_read_blocks_rcpp", (DL_FUNC)&_zelqa_zelqa_read_blocks_rcpp, 3},
    {"_zelqa_zelqa_read_rownames_rcpp", (DL_FUNC)&_zelqa_zelqa_read_rownames_rcpp, 3},
    {"_zelqa_zelqa_read_dimensions_rcpp", (DL_FUNC)&_zelqa_zelqa_read_dimensions_rcpp, 3},
    {"_zelqa_reliability_reference_fit", (DL_FUNC)&_zelqa_reliability_reference_fit, 5},
    {"_zelqa_reliability_block_inputs", (DL_FUNC)&_zelqa_reliability_block_inputs, 4},
    {"_zelqa_reliability_query", (DL_FUNC)&_zelqa_reliability_query, 4},
    {"_zelqa_reliability_sensitivity_gram", (DL_FUNC)&_zelqa_reliability_sensitivity_gram, 12},
    {"_zelqa_reliability_sensitivity_gram_matrix", (DL_FUNC)&_zelqa_reliability_sensitivity_gram_matrix, 10},
    {"_zelqa_reliability_subspace_overlap", (DL_FUNC)&_zelqa_reliability_subspace_overlap, 2},
    {"_zelqa_reliability_proj_overlap", (DL_FUNC)&_zelqa_reliability_proj_overlap, 3},
    {"_zelqa_reliability_subspace_fit", (DL_FUNC)&_zelqa_reliability_subspace_fit, 11},
    {NULL, NULL, 0}};

// Called by R_init_zelqa (src/init.cpp) when R loads the library.
void zelqa_register_routines(DllInfo* dll) {
  // The slots after dll are for .C, .Call, .Fortran and .External routines in that order, so the
  // table must stay in the second one.
  R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
  // With FALSE, R no longer searches the library's exported symbols by name, so a routine left out
  // of CallEntries can't be called even though it is compiled in.
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
