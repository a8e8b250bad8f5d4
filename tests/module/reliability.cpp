// Test-only routines over the reliability helpers that R cannot reach through
// a front end, and a fixture writer for named stored tables.
#include <Corvane>

#include "frame/frame.h"
#include "io/file_contract.cpp"
#include "reliability/helpers.cpp"
#include "reliability/centred_gram.cpp"

using namespace zelqa::frame;
namespace rel = zelqa::reliability;

extern "C" {

// Writes the R matrix `m` as group/name of `file` (created when missing, the
// dataset replaced) at deflate `level`, with optional row and column names.
SEXP t_write_table(SEXP file, SEXP group, SEXP name, SEXP m, SEXP level, SEXP rn, SEXP cn) {
  return call([&]() -> SEXP {
    zelqa::write_full_create(as_string(file), as_string(group), as_string(name), Rcpp::as<Eigen::MatrixXd>(m),
                             as_int(level), Rcpp::Nullable<Rcpp::CharacterVector>(rn),
                             Rcpp::Nullable<Rcpp::CharacterVector>(cn), true);
    return R_NilValue;
  });
}

SEXP t_assert_sym(SEXP m, SEXP context) {
  return call([&]() -> SEXP {
    rel::assert_sym(Rcpp::as<Eigen::MatrixXd>(m), as_string(context).c_str());
    return R_NilValue;
  });
}

SEXP t_qr_rank(SEXP a) {
  return call([&]() -> SEXP { return Rcpp::wrap(rel::qr_rank(Rcpp::as<Eigen::MatrixXd>(a))); });
}

SEXP t_thin_Q(SEXP a) {
  return call([&]() -> SEXP { return Rcpp::wrap(rel::thin_Q(Rcpp::as<Eigen::MatrixXd>(a))); });
}

SEXP t_eig_desc(SEXP s) {
  return call([&]() -> SEXP {
    Eigen::VectorXd values;
    Eigen::MatrixXd vectors;
    rel::eig_desc(Rcpp::as<Eigen::MatrixXd>(s), values, vectors);
    return Rcpp::List::create(Rcpp::Named("values") = values, Rcpp::Named("vectors") = vectors);
  });
}

SEXP t_read_dimname(SEXP file, SEXP group, SEXP name, SEXP which) {
  return call([&]() -> SEXP {
    Corvane::hdf5Dataset ds(as_string(file), as_string(group), as_string(name), false);
    ds.openDataset();
    return Rcpp::wrap(rel::read_dimname(ds.readDimnames(), as_string(which).c_str()));
  });
}

SEXP t_asymmetry_and_sym(SEXP m) {
  return call([&]() -> SEXP {
    const Eigen::MatrixXd x = Rcpp::as<Eigen::MatrixXd>(m);
    return Rcpp::List::create(Rcpp::Named("asym") = rel::asymmetry(x), Rcpp::Named("sym") = rel::sym_part(x),
                              Rcpp::Named("finite") = rel::all_finite(x));
  });
}

}  // extern "C"

extern "C" {

// gramc_core with a mask of raw bytes, which R's integer masks cannot carry.
SEXP t_gramc_core(SEXP g, SEXP mask, SEXP ctx) {
  return call([&]() -> SEXP {
    Rcpp::RawVector raw(mask);
    std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
    return Rcpp::wrap(rel::gramc_core(Rcpp::as<Eigen::MatrixXd>(g), bytes, as_string(ctx).c_str()));
  });
}

}  // extern "C"
