// Tiled road of the Cholesky inverse, for orders too large for the block-wise
// road: square tiles of side t (10000), nt = ceil(n / t) per side, tile a
// covering indices a*t .. a*t + b_a - 1 with b_a = min(t, n - a*t). Tile
// (a, c) is read at offset {a*t, c*t} with count {b_a, b_c} into a row-major
// buffer (cholesky_common.hpp) and written back the same way; edge tiles are
// handled like square ones. Only tiles on and below the diagonal are read or
// written, and diagonal tiles of the factor and its inverse are written with
// zeros above their diagonal.
//
//   1. tiled_factor: the lower factor L, right-looking, through the temporary
//      ".tmp_chol_A_<A's name>" that holds A and its Schur complements.
//   2. Inverse_of_Cholesky_decomposition_outofcore_hdf5: X = L^-1 over L,
//      from the last tile column back to the first.
//   3. Inverse_Matrix_Cholesky_outofcore_hdf5: the tiles of A^-1 = X^T X on
//      and below the diagonal, through the temporary ".tmp_inverse_<name>".
//
// Tiles are read and written inside the parallel regions, under the storage
// layer's HDF5 lock alone. No task of a region writes a tile that another
// task of the same region reads. Each region's thread count is the thread
// rule's, lowered so that the tiles its tasks hold at once stay within the
// memory rule (tile_threads): a full tile is 800 MB.
#ifndef CORVANE_ALGEBRA_CHOLESKY_TILED_HPP
#define CORVANE_ALGEBRA_CHOLESKY_TILED_HPP

#include <H5Cpp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <RcppEigen.h>

#include "../common/parallel_failure.hpp"
#include "../common/threads.hpp"
#include "../storage/hdf5_dataset_internal.hpp"
#include "../storage/hdf5_lock.hpp"
#include "../storage/hdf5_pipeline.hpp"
#include "cholesky_common.hpp"

namespace Corvane {

// Block read of an internal dataset that throws instead of raising an R
// error: the hyperslab of offset, count, stride and block, as doubles, into
// `buffer`, under the HDF5 lock. A dataset whose elements are not numbers is
// refused with "readDatasetBlock (Data type not allowed, maybe are trying to
// read string matrix?)"; an HDF5 failure closes the dataset and its file
// (not inside a parallel region, where other threads may be in HDF5) and
// throws "readDatasetBlock_Internal (File IException)", "(DataSet
// IException)", "(Group IException)", "(DataSpace IException)" or "(Data
// TypeIException)".
inline void readDatasetBlock_Internal(hdf5DatasetInternal* ds, std::vector<hsize_t> offset,
                                      std::vector<hsize_t> count, std::vector<hsize_t> stride,
                                      std::vector<hsize_t> block, double* buffer) {
  if (ds->getDatasetptr() == nullptr) {
    throw std::runtime_error("readDatasetBlock_Internal: the dataset is not open");
  }
  // HDF5's pipeline reads the block: what the store holds of the dataset is
  // written first (inside a parallel region too: the other threads wait).
  pipeline::Door door(ds->getDatasetptr()->getId());
  if (!door.open()) {
    throw std::runtime_error("readDatasetBlock_Internal (DataSet IException): the chunks held for the dataset "
                             "could not be written");
  }
  const hsize_t o[2] = {offset[0], offset[1]};
  const hsize_t c[2] = {count[0], count[1]};
  const hsize_t s[2] = {stride[0], stride[1]};
  const hsize_t b[2] = {block[0], block[1]};
  bool wrongType = false;
  std::string failure;
  {
    HDF5LockGuard lock;
    try {
      H5::Exception::dontPrint();
      H5::DataSet* d = ds->getDatasetptr();
      H5::DataSpace memspace(2, c);
      H5::DataSpace filespace = d->getSpace();
      filespace.selectHyperslab(H5S_SELECT_SET, c, o, s, b);
      const H5T_class_t cls = d->getTypeClass();
      if (cls != H5T_INTEGER && cls != H5T_FLOAT) {
        wrongType = true;
      } else {
        door.read(*d, buffer, H5::PredType::NATIVE_DOUBLE, memspace, filespace);
      }
    } catch (H5::Exception&) {
      const std::string suffix = detail::h5_class_suffix();
      failure = "readDatasetBlock_Internal" + (suffix.empty() ? std::string(" (unknown reason)") : suffix);
    }
  }
  if (wrongType) {
    throw std::runtime_error("readDatasetBlock (Data type not allowed, maybe are trying to read string matrix?)");
  }
  if (!failure.empty()) {
    if (!detail::in_parallel_region()) ds->close_dataset_file();
    throw std::runtime_error(failure);
  }
}

namespace cholesky_detail {

// The tile grid of an order-n matrix.
struct Tiles {
  std::int64_t n, t, nt;
  explicit Tiles(std::int64_t order) : n(order), t(tile_size()), nt((order + t - 1) / t) {}
  std::int64_t at(std::int64_t a) const { return a * t; }
  std::int64_t size(std::int64_t a) const { return std::min(t, n - a * t); }
};

// Tile (a, c) of a dataset; inside a region pass the region's failure holder.
inline std::vector<double> read_tile(hdf5Dataset* ds, const Tiles& g, std::int64_t a, std::int64_t c,
                                     ParallelFailure* failure = nullptr) {
  return read_block(ds, g.at(a), g.at(c), g.size(a), g.size(c), failure);
}

inline void write_tile(hdf5Dataset* ds, std::vector<double>&& buf, const Tiles& g, std::int64_t a, std::int64_t c,
                       ParallelFailure* failure = nullptr) {
  write_block(ds, std::move(buf), g.at(a), g.at(c), g.size(a), g.size(c), failure);
}

// A temporary internal dataset beside `like` (same file and group), named
// prefix + like's name, replacing one left by an earlier run, with the
// extent and compression level of `shape`.
inline std::unique_ptr<hdf5DatasetInternal> create_temporary(hdf5Dataset* like, const std::string& prefix,
                                                             hdf5Dataset* shape) {
  std::unique_ptr<hdf5DatasetInternal> tmp(new hdf5DatasetInternal(
      like->getFullPath(), like->getGroup() + "/" + prefix + like->getDatasetName(), true));
  if (tmp->getCompressionLevel() < 0) tmp->setCompressionLevel(shape->getCompressionLevel());
  tmp->createDataset(shape->getDims()[0], shape->getDims()[1], "real", -1);
  return tmp;
}

// Deletes the temporary. A temporary that stays in the file (its link could
// not be deleted) is a failure of the call, not a note: the file would keep
// a stray dataset while the call reported success.
inline void remove_temporary(std::unique_ptr<hdf5DatasetInternal>& tmp) {
  const std::string path = tmp->getDatasetPath();
  const std::string failure = remove_link_reported(tmp->getFileptr(), path);
  tmp.reset();
  if (!failure.empty()) throw std::runtime_error(failure);
}

// Tiled factorisation of A into `out`. Returns -1 when the factor is complete,
// or the index of the first diagonal tile that is not positive definite (the
// temporary is then removed, the console told, and the factor's tile columns
// before it stay in `out`).
inline std::int64_t tiled_factor(hdf5Dataset* in, hdf5Dataset* out, std::int64_t n, Rcpp::Nullable<int> threads) {
  const Tiles g(n);
  std::unique_ptr<hdf5DatasetInternal> tmp = create_temporary(in, ".tmp_chol_A_", in);
  // The tiles of A on and below the diagonal: the only ones ever read.
  for (std::int64_t a = 0; a < g.nt; ++a) {
    for (std::int64_t c = 0; c <= a; ++c) write_tile(tmp.get(), read_tile(in, g, a, c), g, a, c);
  }
  const int T = region_threads(threads, Rcpp::Nullable<bool>(R_NilValue));
  const EigenThreads eigen_threads(T);
  const int panel_threads = tile_threads(T, g.t, 2);
  const int update_threads = tile_threads(T, g.t, 4);
  for (std::int64_t k = 0; k < g.nt; ++k) {
    const std::int64_t bk = g.size(k);
    std::vector<double> buf = read_tile(tmp.get(), g, k, k);
    RowMap tile(buf.data(), bk, bk);
    Eigen::MatrixXd Lkk = tile;
    if (!factor_in_place(Lkk)) {
      remove_temporary(tmp);
      Rcpp::Rcout << "\nMatrix not positive definite at tile " << k << "\n";
      return k;
    }
    Lkk.triangularView<Eigen::StrictlyUpper>().setZero();
    tile = Lkk;
    write_tile(out, std::move(buf), g, k, k);

    const std::int64_t below = g.nt - k - 1;
    // Panel: L_ik = A_ik L_kk^-T, a triangular solve from the right.
    ParallelFailure panel;
    parallel_tasks(panel, below, panel_threads, [&](std::int64_t x) {
      const std::int64_t i = k + 1 + x;
      std::vector<double> y = read_tile(tmp.get(), g, i, k, &panel);
      RowMap Y(y.data(), g.size(i), bk);
      Lkk.triangularView<Eigen::Lower>().transpose().solveInPlace<Eigen::OnTheRight>(Y);
      write_tile(out, std::move(y), g, i, k, &panel);
    });
    // Trailing update of tile row j: A_ji -= L_jk L_ik^T for i = k+1 .. j.
    // Reads tile column k of the output (no task writes it here) and writes
    // only the temporary's tiles of its own row. The longest rows go first.
    ParallelFailure update;
    parallel_tasks(update, below, update_threads, [&](std::int64_t x) {
      const std::int64_t j = g.nt - 1 - x;
      std::vector<double> ljk = read_tile(out, g, j, k, &update);
      const RowMap Ljk(ljk.data(), g.size(j), bk);
      for (std::int64_t i = k + 1; i <= j; ++i) {
        std::vector<double> lik = read_tile(out, g, i, k, &update);
        const RowMap Lik(lik.data(), g.size(i), bk);
        std::vector<double> a = read_tile(tmp.get(), g, j, i, &update);
        RowMap Aji(a.data(), g.size(j), g.size(i));
        Aji.noalias() -= Ljk * Lik.transpose();
        write_tile(tmp.get(), std::move(a), g, j, i, &update);
      }
    });
  }
  remove_temporary(tmp);
  return -1;
}

}  // namespace cholesky_detail

// Replaces the tiled factor L in `out` (lower tiles) by X = L^-1, tile column
// by tile column from the last one back. In the pass of column k,
//   X_kk = L_kk^-1,  X_ik = -(sum over j = k+1 .. i of X_ij L_jk) X_kk,
// one task per tile row i. X_ij come from earlier passes; the factor tiles
// L_jk of column k are overwritten by this pass, so the rows are taken in
// batches from the last row up, each batch's results written only after all
// its tasks have read: a batch reads L_jk only for j up to its own rows,
// which no earlier batch has written. Correct under any thread count.
inline void Inverse_of_Cholesky_decomposition_outofcore_hdf5(hdf5Dataset* out, int n,
                                                             Rcpp::Nullable<int> threads) {
  using namespace cholesky_detail;
  run_reporting("Inverse_of_Cholesky_decomposition_outofcore_hdf5", Forms::StandardOnly, [&]() {
    if (n < 1) return;
    const Tiles g(n);
    const int T = tile_threads(region_threads(threads, Rcpp::Nullable<bool>(R_NilValue)), g.t, 4);
    const EigenThreads eigen_threads(T);
    for (std::int64_t k = g.nt - 1; k >= 0; --k) {
      const std::int64_t bk = g.size(k);
      std::vector<double> buf = read_tile(out, g, k, k);
      RowMap tile(buf.data(), bk, bk);
      Eigen::MatrixXd Xkk = Eigen::MatrixXd::Identity(bk, bk);
      tile.triangularView<Eigen::Lower>().solveInPlace(Xkk);
      Xkk.triangularView<Eigen::StrictlyUpper>().setZero();
      tile = Xkk;
      write_tile(out, std::move(buf), g, k, k);

      for (std::int64_t hi = g.nt - 1; hi > k; hi -= T) {
        const std::int64_t lo = std::max(k + 1, hi - T + 1);
        std::vector<std::vector<double>> results(static_cast<std::size_t>(hi - lo + 1));
        ParallelFailure failure;
        parallel_tasks(failure, hi - lo + 1, T, [&](std::int64_t x) {
          const std::int64_t i = hi - x;
          Eigen::MatrixXd acc = Eigen::MatrixXd::Zero(g.size(i), bk);
          for (std::int64_t j = k + 1; j <= i; ++j) {
            std::vector<double> xij = read_tile(out, g, i, j, &failure);
            std::vector<double> ljk = read_tile(out, g, j, k, &failure);
            acc.noalias() += RowMap(xij.data(), g.size(i), g.size(j)) * RowMap(ljk.data(), g.size(j), bk);
          }
          std::vector<double> r(static_cast<std::size_t>(g.size(i) * bk));
          RowMap(r.data(), g.size(i), bk).noalias() = -(acc * Xkk.triangularView<Eigen::Lower>());
          results[static_cast<std::size_t>(x)] = std::move(r);
        });
        for (std::int64_t x = 0; x <= hi - lo; ++x) {
          write_tile(out, std::move(results[static_cast<std::size_t>(x)]), g, hi - x, k);
        }
      }
    }
  });
}

// Replaces the tiles on and below the diagonal of the inverse factor X in
// `out` by those of A^-1 = X^T X: tile (i, c) = sum over j >= i of X_ji^T X_jc,
// computed by one task per tile row into the temporary ".tmp_inverse_<name>"
// (so every task reads the unchanged X), then copied back on the calling
// thread from the last tile, and the temporary removed. The tiles above the
// diagonal are not touched. After a failure the temporary stays.
inline void Inverse_Matrix_Cholesky_outofcore_hdf5(hdf5DatasetInternal* out, int n, int ncols,
                                                   Rcpp::Nullable<int> threads) {
  using namespace cholesky_detail;
  (void)ncols;  // the temporary takes the output's own extent
  run_reporting("Inverse_Matrix_Cholesky_outofcore_hdf5", Forms::StandardOnly, [&]() {
    if (n < 1) return;
    const Tiles g(n);
    std::unique_ptr<hdf5DatasetInternal> tmp = create_temporary(out, ".tmp_inverse_", out);
    const int T = tile_threads(region_threads(threads, Rcpp::Nullable<bool>(R_NilValue)), g.t, 3);
    const EigenThreads eigen_threads(T);
    hdf5DatasetInternal* product = tmp.get();
    ParallelFailure failure;
    parallel_tasks(failure, g.nt, T, [&](std::int64_t i) {
      for (std::int64_t c = 0; c <= i; ++c) {
        std::vector<double> r(static_cast<std::size_t>(g.size(i) * g.size(c)), 0.0);
        RowMap R(r.data(), g.size(i), g.size(c));
        for (std::int64_t j = i; j < g.nt; ++j) {
          std::vector<double> xji = read_tile(out, g, j, i, &failure);
          const RowMap Xji(xji.data(), g.size(j), g.size(i));
          if (c == i) {
            R.noalias() += Xji.transpose() * Xji;
          } else {
            std::vector<double> xjc = read_tile(out, g, j, c, &failure);
            R.noalias() += Xji.transpose() * RowMap(xjc.data(), g.size(j), g.size(c));
          }
        }
        write_tile(product, std::move(r), g, i, c, &failure);
      }
    });
    for (std::int64_t i = g.nt - 1; i >= 0; --i) {
      for (std::int64_t c = i; c >= 0; --c) {
        std::vector<double> r(static_cast<std::size_t>(g.size(i) * g.size(c)));
        readDatasetBlock_Internal(product, {hsize_t(g.at(i)), hsize_t(g.at(c))},
                                  {hsize_t(g.size(i)), hsize_t(g.size(c))}, ones(), ones(), r.data());
        write_tile(out, std::move(r), g, i, c);
      }
    }
    remove_temporary(tmp);
  });
}

}  // namespace Corvane

#endif
