// Test-only routines for the failed calls that leave something unfinished and
// for the user's interrupt during a long write: the package's writers run
// with a failure injected midway or with the Nth interrupt check acting as
// an interrupt. Built by the test suite with CORVANE_TEST_SEAM.
#include <Corvane>

#include "frame/frame.h"
#include "io/file_contract.cpp"
#include "tables/attributes.cpp"
#include "tables/attribute_front_ends.cpp"
#include "tables/audit.cpp"
#include "tables/held_files.cpp"

using namespace zelqa::frame;

namespace {

const Rcpp::Nullable<Rcpp::CharacterVector> kNoNames(R_NilValue);

// Runs one case on the file `path` (group "src" holds tables "a" and "b"):
//   resave       re-saves table "b" with `x` (the audit's save)
//   new_table    writes `x` as the new table "src/t9" (whole write)
//   named_table  writes `x` with its row and column names as the new table
//                "src/t9" (the names in slices of 32 records)
//   half_table   writes the new table "src/t9" through replace_table, whose
//                writer fails after its first column
//   nan_names    writes `x` as "src/t9" into a file it creates, a missing
//                row name refused after the file was made
//   kept         writes `x` as the new table "src/t8" whole, then fails
//   kept_file    writes `x` into the new file `path`, then fails
void run_case(const std::string& what, const std::string& path, SEXP x) {
  if (what == "resave") {
    zelqa_save_audit_rcpp(path, "src", Rcpp::List::create(Rcpp::Named("b") = x), Rcpp::List());
    return;
  }
  const Eigen::MatrixXd X = Rcpp::as<Eigen::MatrixXd>(x);
  if (what == "new_table") {
    zelqa::write_full(path, "src", "t9", X, 6, kNoNames, kNoNames, false);
  } else if (what == "named_table") {
    const SEXP names = Rf_getAttrib(x, R_DimNamesSymbol);
    zelqa::write_full(path, "src", "t9", X, 6, Rcpp::Nullable<Rcpp::CharacterVector>(VECTOR_ELT(names, 0)),
                      Rcpp::Nullable<Rcpp::CharacterVector>(VECTOR_ELT(names, 1)), false);
  } else if (what == "half_table") {
    Corvane::hdf5File file(path, false);
    file.openFile("rw");
    zelqa::replace_table(&file, "src", "t9", static_cast<hsize_t>(X.rows()), static_cast<hsize_t>(X.cols()), "real",
                         6,
                         [&](Corvane::hdf5Dataset& ds) {
                           std::vector<double> first(X.data(), X.data() + X.rows());
                           ds.writeDatasetBlock(first, {0, 0}, {1, static_cast<hsize_t>(X.rows())}, {1, 1}, {1, 1});
                           throw std::runtime_error("injected failure");
                         },
                         false);
  } else if (what == "nan_names") {
    Rcpp::CharacterVector rn(X.rows());
    rn[0] = NA_STRING;
    zelqa::write_full_create(path, "src", "t9", X, 6, Rcpp::Nullable<Rcpp::CharacterVector>(rn), kNoNames, false);
  } else if (what == "kept") {
    zelqa::write_full(path, "src", "t8", X, 6, kNoNames, kNoNames, false);
    throw std::runtime_error("injected failure");
  } else if (what == "kept_file") {
    zelqa::write_full_create(path, "src", "t8", X, 6, kNoNames, kNoNames, false);
    throw std::runtime_error("injected failure");
  } else {
    throw std::invalid_argument("unknown case " + what);
  }
}

}  // namespace

extern "C" {

// Runs the case `what` on `path` with `x`, on one chunk-transfer thread (a
// write of whole chunks of 1 MiB or more then checks for an interrupt before
// every chunk); with `nth` > 0 the nth interrupt check acts as the user's
// interrupt. Returns the number of checks the call made.
SEXP t_unfinished_case(SEXP what, SEXP path, SEXP x, SEXP nth) {
  return call([&]() -> SEXP {
    Corvane::test_seam::clear_all();
    struct Clear {
      ~Clear() { Corvane::test_seam::clear_all(); }
    } clear;
    Corvane::test_seam::set("chunk_transfer_threads", 1);
    const double at = as_double(nth);
    Corvane::test_seam::set("interrupt_after_checks", at > 0 ? at : 1e15);
    run_case(as_string(what), as_string(path), x);
    return Rf_ScalarReal(static_cast<double>(Corvane::test_seam::read_count("interrupt_after_checks")));
  });
}

}  // extern "C"
