// Routine of the out-of-core benchmark (bench/analysis_out_of_core.R): writes
// a table larger than memory should hold, column block by column block,
// through Corvane::hdf5Dataset, in the layout the package's own writer gives.
#include <Corvane>

#include "frame/frame.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace zelqa::frame;

extern "C" {

// group/name = latent W + noise, an n x p table (n = rows of `latent`, an
// n x r matrix), with W r x p standard normal, written in blocks of `block`
// columns at the store's default level, then named with `rownames` and
// `colnames`. Values carry three decimals, as measured values do.
//
// With `noise` > 0 the noise is normal with that standard deviation and each
// value is rounded to three decimals. With `noise` = 0 the table has rank r
// exactly: latent and W are rounded to integers (x 100 and x 10) whose
// product is exact in double precision, and each value is that integer
// divided by 1000, so rounding adds no direction outside latent's columns.
SEXP b_write_table(SEXP path, SEXP group, SEXP name, SEXP latent, SEXP rownames, SEXP colnames, SEXP block,
                   SEXP seed, SEXP noise) {
  return call([&]() -> SEXP {
    const Eigen::Index n = Rf_nrows(latent), r = Rf_ncols(latent);
    const Eigen::Index p = Rf_xlength(colnames);
    const Eigen::Index b = as_int(block);
    const double sd = Rf_asReal(noise);
    if (!(sd >= 0)) throw std::runtime_error("noise must be 0 or more");
    const bool exact = sd == 0;
    Eigen::MatrixXd L = Eigen::Map<const Eigen::MatrixXd>(REAL(latent), n, r);
    if (exact) L = (L * 100.0).array().round().matrix();
    {
      Corvane::hdf5File file(as_string(path), false);
      file.createFile();  // an existing file is kept
    }
    Corvane::hdf5Dataset ds(as_string(path), as_string(group), as_string(name), true);
    ds.createDataset(static_cast<hsize_t>(n), static_cast<hsize_t>(p), "real", -1);
    std::mt19937_64 rng(static_cast<std::uint64_t>(as_int(seed)));
    std::normal_distribution<double> normal(0.0, 1.0);
    for (Eigen::Index c = 0; c < p; c += b) {
      Rcpp::checkUserInterrupt();
      const Eigen::Index w = std::min(b, p - c);
      Eigen::MatrixXd W(r, w);
      for (Eigen::Index i = 0; i < W.size(); ++i) {
        W.data()[i] = exact ? std::round(normal(rng) * 10.0) : normal(rng);
      }
      Eigen::MatrixXd X = L * W;
      for (Eigen::Index i = 0; i < X.size(); ++i) {
        X.data()[i] = exact ? X.data()[i] / 1000.0 : std::round((X.data()[i] + sd * normal(rng)) * 1000.0) / 1000.0;
      }
      std::vector<double> values(X.data(), X.data() + X.size());
      ds.writeDatasetBlock(std::move(values), {static_cast<hsize_t>(c), 0},
                           {static_cast<hsize_t>(w), static_cast<hsize_t>(n)}, {1, 1}, {1, 1});
    }
    ds.writeDimnames(Rcpp::StringVector(rownames), Rcpp::StringVector(colnames));
    return R_NilValue;
  });
}

}  // extern "C"
