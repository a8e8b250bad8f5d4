// Centring and scaling of matrices: in memory with statistics computed here
// (RcppNormalizeColwise) or given by the caller (RcppNormalize_Data_R_hdf5),
// and of a stored matrix into another one (RcppNormalizeHdf5), whole in
// memory or in blocks of whole columns or rows.
//
// A standard deviation of 0 is not tested: the division gives +-Inf, or NaN
// where the centred value is 0 too.
#ifndef CORVANE_ALGEBRA_NORMALIZE_HPP
#define CORVANE_ALGEBRA_NORMALIZE_HPP

#include <H5Cpp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <RcppEigen.h>

#include "../common/error.hpp"
#include "../common/r_values.hpp"
#include "../common/memory.hpp"
#include "../common/openmp.hpp"
#include "../common/parallel_failure.hpp"
#include "../common/threads.hpp"
#include "../storage/hdf5_dataset.hpp"

namespace Corvane {

namespace detail {

// Centres and/or scales the units of X in place: its rows when `rows_are_units`,
// else its columns. Unit u uses mean stats(0, u) and standard deviation
// stats(1, u) of the columns `stats` holds for the units, in order:
//   center and scale: (x - mean) / sd;  center only: x - mean;
//   scale only: x / sd;  neither: x unchanged.
// X may be any Eigen matrix or map (row-major block buffers included).
template <class Derived, class Stats>
void normalize_units(Eigen::MatrixBase<Derived>& X, const Eigen::MatrixBase<Stats>& stats, bool center,
                     bool scale, bool rows_are_units) {
  // One pass over X for each case.
  if (rows_are_units) {
    const auto mean = stats.row(0).transpose().array();
    const auto sd = stats.row(1).transpose().array();
    if (center && scale) {
      X.array() = (X.array().colwise() - mean).colwise() / sd;
    } else if (center) {
      X.array().colwise() -= mean;
    } else if (scale) {
      X.array().colwise() /= sd;
    }
  } else {
    const auto mean = stats.row(0).array();
    const auto sd = stats.row(1).array();
    if (center && scale) {
      X.array() = (X.array().rowwise() - mean).rowwise() / sd;
    } else if (center) {
      X.array().rowwise() -= mean;
    } else if (scale) {
      X.array().rowwise() /= sd;
    }
  }
}

}  // namespace detail

// X normalised with the 2-row table `stats` (row 0 the means, row 1 the
// standard deviations, one column per unit): with btransp false the units are
// X's columns (column j uses stats column j), with btransp true X's rows
// (row i uses stats column i). The table is not checked: it must hold a
// column for every unit.
inline Eigen::MatrixXd RcppNormalize_Data_R_hdf5(const Eigen::MatrixXd& X, bool center, bool scale, bool btransp,
                                                 const Eigen::MatrixXd& stats) {
  Eigen::MatrixXd out = X;
  detail::normalize_units(out, stats, center, scale, btransp);
  return out;
}

// X (n rows) with each column centred by its mean (sum / n) when `center`,
// and divided by its standard deviation when `scale`: with centring the
// sample standard deviation sqrt(sum((x - mean)^2) / (n - 1)), without it the
// root mean square about zero sqrt(sum(x^2) / (n - 1)).
inline Eigen::MatrixXd RcppNormalizeColwise(const Eigen::MatrixXd& X, bool center, bool scale) {
  Eigen::MatrixXd out = X;
  const double n = static_cast<double>(X.rows());
  if (center) {
    const Eigen::RowVectorXd means = X.colwise().sum() / n;
    out.rowwise() -= means;
  }
  if (scale) {
    const Eigen::RowVectorXd sds = (out.colwise().squaredNorm() / (n - 1)).cwiseSqrt();
    out.array().rowwise() /= sds.array();
  }
  return out;
}

namespace detail {

// Default block width of RcppNormalizeHdf5, in units: a block holds at most
// 1073741823 values (floor(1073741823 / max(rows, cols)) units; 1 when the
// stored matrix has more than 1073741823 columns); never below 1.
inline std::uint64_t default_normalize_width(std::uint64_t rows, std::uint64_t cols) {
  const std::uint64_t limit = 1073741823;
  const std::uint64_t longest = std::max(rows, cols);
  if (cols > limit || longest == 0) return 1;
  return std::max<std::uint64_t>(1, limit / longest);
}

}  // namespace detail

// Writes into `out` the stored matrix `in` (r rows, c columns; dataset
// extent {c, r}) centred and/or scaled by the 2-row table `stats` (row 0 the
// means, row 1 the standard deviations, one column per unit), and times
// 1 / sqrt(n - 1) when `corr` (n the length of a unit). Units are the
// columns, or the rows when `byrows`. `out` has been created with in's shape.
//
// Roads:
//   bparal: blocks on T threads, T = the thread budget, or the smaller of the
//           budget and `threads` compared as unsigned numbers (a negative
//           count gives the budget; 0 the OpenMP runtime's default);
//   else, when the matrix fits the memory rule: whole in memory;
//   else: blocks on one thread.
// A block is `wsize` whole units (R NULL: detail::default_normalize_width),
// read and written in the dataset's order inside the critical section
// accessFile; the arithmetic runs outside it.
//
// Failures: HDF5 file, dataset, dataspace and datatype exceptions become
// "RcppNormalizeHdf5 (File IException)", "(DataSet IException)",
// "(DataSpace IException)", "(DataType IException)"; other standard
// exceptions "RcppNormalizeHdf5: <message>" (an optional never set gives
// "Not initialized", a wsize below 1 and a statistics table without a column
// for every unit are refused); anything else "RcppNormalizeHdf5 (unknown
// reason)". The storage layer's own errors pass unchanged; a failure in a
// block is raised after the region, and the blocks written before it stay.
inline void RcppNormalizeHdf5(hdf5Dataset* in, hdf5Dataset* out, const Eigen::MatrixXd& stats,
                              Rcpp::Nullable<int> wsize, bool center, bool scale, bool byrows, bool corr,
                              bool bparal, Rcpp::Nullable<int> threads) {
  try {
    const hsize_t c = in->getDims()[0];
    const hsize_t r = in->getDims()[1];
    const hsize_t units = byrows ? r : c;

    std::uint64_t width;
    if (wsize.isNull()) {
      width = detail::default_normalize_width(r, c);
    } else {
      const int given = r_values::scalar_int(wsize.get());
      if (given < 1) throw std::invalid_argument("wsize must be at least 1, not " + std::to_string(given));
      width = static_cast<std::uint64_t>(given);
    }
    const double factor = corr ? 1.0 / std::sqrt(static_cast<double>(byrows ? c : r) - 1.0) : 1.0;

    bool in_memory = false;
    int nthreads = 1;
    if (bparal) {
      const int budget = initDTthreads();
      if (threads.isNull()) {
        nthreads = budget;
      } else {
        const int given = r_values::scalar_int(threads.get());
        nthreads = static_cast<unsigned>(given) < static_cast<unsigned>(budget) ? given : budget;
      }
      // A count of 0 means the OpenMP runtime's default.
      if (nthreads == 0) nthreads = omp_get_max_threads();
    } else if (fits_in_memory(r, c)) {
      in_memory = true;
    } else {
      initDTthreads();
    }

    // A table without a column for every unit would be read past its end.
    if (stats.rows() < 2 || static_cast<hsize_t>(stats.cols()) < units) {
      throw std::invalid_argument("the statistics table has " + std::to_string(stats.rows()) + " x " +
                                  std::to_string(stats.cols()) + " values, it needs 2 rows and " +
                                  std::to_string(units) + " columns");
    }
    if (r == 0 || c == 0) return;
    const std::vector<hsize_t> ones = {1, 1};

    if (in_memory) {
      // The whole matrix in dataset order: row i of the view is stored column i.
      RowMajorMatrixXd all(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(r));
      in->readDatasetBlock({0, 0}, {c, r}, ones, ones, all.data());
      detail::normalize_units(all, stats.leftCols(static_cast<Eigen::Index>(units)), center, scale, !byrows);
      if (corr) all *= factor;
      out->writeRowMajorDatasetBlock(Eigen::Map<RowMajorMatrixXd>(all.data(), all.rows(), all.cols()), {0, 0},
                                     {c, r}, ones, ones);
      return;
    }

    const std::uint64_t nblocks = (units - 1) / width + 1;
    ParallelFailure failure;
#pragma omp parallel num_threads(nthreads)
    {
      RowMajorMatrixXd block;
#pragma omp for schedule(dynamic, 1)
      for (std::uint64_t b = 0; b < nblocks; ++b) {
        failure.run([&]() {
          const hsize_t u = b * width;
          const hsize_t w = std::min<hsize_t>(width, units - u);
          const std::vector<hsize_t> offset = byrows ? std::vector<hsize_t>{0, u} : std::vector<hsize_t>{u, 0};
          const std::vector<hsize_t> count = byrows ? std::vector<hsize_t>{c, w} : std::vector<hsize_t>{w, r};
          block.resize(static_cast<Eigen::Index>(count[0]), static_cast<Eigen::Index>(count[1]));
          if (!run_under_access_file(failure, [&]() {
                failure.storage(in, [&]() { in->readDatasetBlock(offset, count, ones, ones, block.data()); });
              })) {
            return;
          }
          detail::normalize_units(block, stats.middleCols(static_cast<Eigen::Index>(u), static_cast<Eigen::Index>(w)),
                                  center, scale, !byrows);
          if (corr) block *= factor;
          run_under_access_file(failure, [&]() {
            failure.storage(out, [&]() {
              out->writeRowMajorDatasetBlock(Eigen::Map<RowMajorMatrixXd>(block.data(), block.rows(), block.cols()),
                                             offset, count, ones, ones);
            });
          });
        });
      }
    }
    failure.raise_if_failed();
  } catch (H5::FileIException&) {
    throw std::runtime_error("RcppNormalizeHdf5 (File IException)");
  } catch (H5::DataSetIException&) {
    throw std::runtime_error("RcppNormalizeHdf5 (DataSet IException)");
  } catch (H5::DataSpaceIException&) {
    throw std::runtime_error("RcppNormalizeHdf5 (DataSpace IException)");
  } catch (H5::DataTypeIException&) {
    throw std::runtime_error("RcppNormalizeHdf5 (DataType IException)");
  } catch (std::exception& e) {
    throw std::runtime_error(std::string("RcppNormalizeHdf5: ") + e.what());
  } catch (...) {
    rethrow_if_pass_through();
    throw std::runtime_error("RcppNormalizeHdf5 (unknown reason)");
  }
}

}  // namespace Corvane

#endif
