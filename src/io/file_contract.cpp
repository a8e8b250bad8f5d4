/*
 * Moves whole matrices between HDF5 files and memory, where they are rows x cols while the stored
 * extent is {cols, rows}. A matrix read goes from an existence check to an opened dataset, then
 * through a size check on the stored dimensions, and ends in one block read into a column-major
 * buffer. A write settles the names and the overwrite question first, then hands the replacement
 * to the storage layer with a callback that fills the new table. Datasets opened on a file object
 * borrow its handle, so that object has to outlive them.
 */
#include "common/memory.hpp"
#include "common/error.hpp"
#include "storage/call_changes.hpp"
#include "storage/hdf5_dataset.hpp"
#include "storage/hdf5_dims.hpp"
#include "storage/hdf5_file.hpp"
#include "storage/hdf5_group.hpp"
#include "storage/hdf5_replace.hpp"
#include "storage/hdf5_subset.hpp"
#include "common/r_alloc.hpp"
#include "common/r_strings.hpp"
#include "common/r_values.hpp"

#include "io/file_contract.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace zelqa {

namespace {

// A null context returns the text unchanged; otherwise "read_matrix" and "the file is not open"
// become "read_matrix: the file is not open".
std::string with_context(const char* context, const std::string& rest) {
  return context == nullptr ? rest : std::string(context) + ": " + rest;
}

// Reads the whole extent {cols, rows} of an opened dataset into a
// column-major buffer of rows x cols doubles. A zero dimension reads nothing.
void read_whole(Corvane::hdf5Dataset& ds, double* buffer) {
  // HDF5 varies the last dimension fastest, so an extent of {cols, rows} lays the values down
  // column after column, as Eigen and R hold them. A 3 x 2 matrix is stored as {2, 3} and fills
  // the buffer with the three values of column 0, then those of column 1, without a transpose.
  const hsize_t cols = ds.ncols(), rows = ds.nrows();
  if (rows == 0 || cols == 0) return;
  ds.readDatasetBlock({0, 0}, {cols, rows}, {1, 1}, {1, 1}, buffer);
}

// The stored size of an opened dataset as "<rows> x <cols>".
std::string shape_text(const Corvane::hdf5Dataset& ds) {
  // Rows come first here, the reverse of the stored extent, so messages show the shape as an R
  // user knows it.
  return std::to_string(ds.nrows()) + " x " + std::to_string(ds.ncols());
}

// Refuses, before anything is allocated, a stored matrix whose element count
// overflows or whose doubles exceed `limit_mb` (sizes come from the file and
// are untrusted).
void check_matrix_bytes(const Corvane::hdf5Dataset& ds, double limit_mb, const char* context,
                        const char* rule) {
  // The tests run left to right and the order matters: the product is meaningful only once the
  // multiplication is known not to overflow, and the division then shows that elements * 8 still
  // fits 64 bits. For 100000 x 100000 the count is 1e10, about 76294 MB, which a limit of 16384
  // refuses. A size equal to the limit passes, and so does an empty matrix.
  std::uint64_t elements = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(ds.nrows()), static_cast<std::uint64_t>(ds.ncols()),
                             &elements) ||
      elements > std::numeric_limits<std::uint64_t>::max() / sizeof(double) ||
      static_cast<double>(elements) * 8.0 / 1048576.0 > limit_mb) {
    throw std::runtime_error(with_context(context, "'" + ds.getDatasetPath() + "' is " + shape_text(ds) +
                                                       ", more than " + rule + " allows"));
  }
}

// Null becomes a zero-length vector, so the length tests in write_full can treat absent names and
// empty names alike.
Rcpp::CharacterVector names_or_empty(const Rcpp::Nullable<Rcpp::CharacterVector>& names) {
  if (names.isNull()) return Rcpp::CharacterVector(0);
  return Corvane::r_character(names.get());
}

}  // namespace

// Stops at the first bad name, so later ones go unreported; an empty list passes.
void check_dataset_names(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!Corvane::is_dataset_name(name)) throw std::runtime_error("'" + name + "' is not a valid dataset name");
  }
}

// The unique_ptr owns the file object from the start, so an exception from the open or the lookup
// deletes it on the way out.
std::unique_ptr<Corvane::hdf5File> open_for_reading(const std::string& filename, const std::string& group,
                                                    const std::string& name) {
  std::unique_ptr<Corvane::hdf5File> file(new Corvane::hdf5File(filename, false));
  file->openFile("r");
  if (!Corvane::exists_HDF5_element(file->getFileptr(), group + "/" + name)) {
    // Missing because a refused write dropped it: the failure is named.
    if (Corvane::write_failed()) {
      Corvane::raise_storage_error("'" + group + "/" + name + "' could not be written to '" + filename + "'");
    }
    // The general case: nothing records a failed write, so the dataset was simply not there to
    // read.
    Corvane::raise_storage_error("please create Dataset before proceed");
  }
  return file;
}

// The checks go from file to group to dataset, so the message names the outermost part that is
// absent, and the lookups run only on a file pointer known not to be null.
void check_readable(Corvane::hdf5File* file, const std::string& group, const std::string& name,
                    const char* context) {
  if (file == nullptr || file->getFileptr() == nullptr) {
    throw std::runtime_error(with_context(context, "the file is not open"));
  }
  if (!Corvane::exists_HDF5_element(file->getFileptr(), group)) {
    throw std::runtime_error(with_context(context, "'" + group + "' is not in the file"));
  }
  if (name.empty()) return;
  if (!Corvane::exists_HDF5_element(file->getFileptr(), group + "/" + name)) {
    throw std::runtime_error(with_context(context, "'" + group + "/" + name + "' is not in the file"));
  }
}

// Returning does not prove that the dataset opened: callers that go on to use it test
// getDatasetptr() for null and word the failure themselves.
std::unique_ptr<Corvane::hdf5Dataset> open_dataset(const std::string& filename, const std::string& group,
                                                   const std::string& name) {
  std::unique_ptr<Corvane::hdf5Dataset> ds(new Corvane::hdf5Dataset(filename, group, name, false));
  ds->openDataset();
  return ds;
}

std::unique_ptr<Corvane::hdf5Dataset> open_dataset(Corvane::hdf5File* file, const std::string& group,
                                                   const std::string& name) {
  std::unique_ptr<Corvane::hdf5Dataset> ds(new Corvane::hdf5Dataset(file, group, name, false));
  ds->openDataset();
  return ds;
}

// The path serves the message alone; the decision rests on the element type the open dataset
// reports.
void check_numeric(const Corvane::hdf5Dataset& ds, const std::string& path) {
  if (ds.getType() != "real") {
    throw std::runtime_error("'" + Corvane::detail::normalise_element_path(path) + "' is not a numeric dataset");
  }
}

// A clean block costs one pass. Otherwise whole columns are skipped until one fails, and just that
// column is searched cell by cell. With first_col = 10, a NaN at i = 4, j = 2 of the block is
// reported as row 5, column 13.
void check_finite(const Eigen::Ref<const Eigen::MatrixXd>& block, hsize_t first_col, const std::string& table) {
  if (block.allFinite()) return;
  for (Eigen::Index j = 0; j < block.cols(); ++j) {
    if (block.col(j).allFinite()) continue;
    for (Eigen::Index i = 0; i < block.rows(); ++i) {
      if (!std::isfinite(block(i, j))) {
        throw NonFinite("table '" + table + "' holds non-finite values (NaN/Inf/NA) at row " +
                        std::to_string(i + 1) + ", column " + std::to_string(first_col + j + 1));
      }
    }
  }
}

// check_readable has to come first: it turns a null file or an absent element into a message with
// the caller's context before the file pointer is used to open anything.
std::unique_ptr<Corvane::hdf5Dataset> open_on(Corvane::hdf5File* file, const std::string& group,
                                              const std::string& name, const char* context) {
  check_readable(file, group, name, context);
  std::unique_ptr<Corvane::hdf5Dataset> ds = open_dataset(file, group, name);
  // An element can exist and still not open as a dataset, which shows here as a null pointer.
  if (ds->getDatasetptr() == nullptr) {
    throw std::runtime_error(with_context(context, "cannot open '" + group + "/" + name + "'"));
  }
  return ds;
}

Rcpp::NumericMatrix read_matrix(Corvane::hdf5File* file, const std::string& group,
                                const std::string& name) {
  std::unique_ptr<Corvane::hdf5Dataset> ds = open_on(file, group, name, "read_matrix");
  // Sizes come from the file: both sides must fit an R matrix, and the whole
  // matrix the memory rule, before anything is allocated.
  const hsize_t rows = ds->nrows(), cols = ds->ncols();
  // R matrix dimensions are int, so a side above 2147483647 would be altered by the casts in the
  // allocation below; it is refused while still an hsize_t.
  const hsize_t most = static_cast<hsize_t>(std::numeric_limits<int>::max());
  if (rows > most || cols > most) {
    throw std::runtime_error(
        with_context("read_matrix", "'" + ds->getDatasetPath() + "' is " + shape_text(*ds) + ", more than an R matrix can hold"));
  }
  check_matrix_bytes(*ds, Corvane::memory_limit_mb(Corvane::getAvailableMemoryMB()), "read_matrix", "the memory rule");
  // An allocation that fails anyway unwinds, so the file is closed.
  Rcpp::NumericMatrix out(Corvane::alloc_r_matrix(REALSXP, static_cast<int>(rows), static_cast<int>(cols)));
  // R stores matrices column-major, so the file's values go straight into R's memory with no
  // second buffer.
  read_whole(*ds, out.begin());
  return out;
}

// The file object is declared before the dataset that borrows its handle; locals are destroyed in
// reverse order, so the dataset closes first. Swapping the declarations would break that.
Eigen::MatrixXd read_full(const std::string& filename, const std::string& group,
                          const std::string& name) {
  std::unique_ptr<Corvane::hdf5File> file = open_for_reading(filename, group, name);
  std::unique_ptr<Corvane::hdf5Dataset> ds = open_dataset(file.get(), group, name);
  if (ds->getDatasetptr() == nullptr) {
    throw std::runtime_error("cannot open " + group + "/" + name);
  }
  // The size comes from the file: refuse what memory cannot hold at all.
  check_matrix_bytes(*ds, static_cast<double>(Corvane::getAvailableMemoryMB()), "read_full", "the available memory");
  // The casts to Eigen's signed index come after the size check, which has already bounded the
  // element count. A stored matrix with a zero side gives an empty result of the same shape.
  Eigen::MatrixXd out(static_cast<Eigen::Index>(ds->nrows()), static_cast<Eigen::Index>(ds->ncols()));
  read_whole(*ds, out.data());
  return out;
}

// Refusals here begin with "read_dimnames: ", not with this function's own name. Both name lists
// are read and the column names are dropped.
Rcpp::CharacterVector read_rownames(Corvane::hdf5File* file, const std::string& group,
                                    const std::string& name) {
  std::unique_ptr<Corvane::hdf5Dataset> ds = open_on(file, group, name, "read_dimnames");
  Rcpp::List dimnames = ds->readDimnames();
  return Corvane::r_values::character(dimnames["rownames"]);
}

Rcpp::CharacterVector read_rownames(const std::string& filename, const std::string& group,
                                    const std::string& name) {
  std::unique_ptr<Corvane::hdf5File> file = open_for_reading(filename, group, name);
  // The temporary dataset lives until the end of this statement, so it is gone before the file
  // object it borrows from.
  Rcpp::List dimnames = open_dataset(file.get(), group, name)->readDimnames();
  return Corvane::r_values::character(dimnames["rownames"]);
}

void check_fail_closed(Corvane::hdf5Dataset* dataset, const std::string& filename,
                       const std::string& group, const std::string& name, const char* context) {
  // With no open file there is nothing to look up, so the function returns without refusing; a
  // normal return therefore does not show that the file could be opened.
  if (dataset == nullptr || dataset->getFileptr() == nullptr) return;
  if (Corvane::exists_HDF5_element(dataset->getFileptr(), group + "/" + name)) {
    throw std::runtime_error(with_context(
        context, "dataset '" + group + "/" + name + "' already exists in '" + filename +
                     "'; refusing to overwrite it (fail-closed)"));
  }
}

// Adds no checks of its own: a caller that must not overwrite calls check_fail_closed beforehand,
// as write_full does.
void replace_table(Corvane::hdf5File* file, const std::string& group, const std::string& name, hsize_t rows,
                   hsize_t cols, const std::string& type, int level,
                   const std::function<void(Corvane::hdf5Dataset&)>& write_content,
                   bool keep_names_of_same_shape) {
  Corvane::replace_dataset(file, group, name, rows, cols, type, level, write_content, keep_names_of_same_shape);
}

void write_full(const std::string& filename, const std::string& group, const std::string& name,
                const Eigen::MatrixXd& X, int compression_level,
                Rcpp::Nullable<Rcpp::CharacterVector> rownames,
                Rcpp::Nullable<Rcpp::CharacterVector> colnames, bool overwrite) {
  // Read both optional arguments first: one that was never set fails before
  // the file is touched.
  const bool has_rownames = !rownames.isNull();
  // These flags record whether an argument was given, which differs from its length: a given but
  // empty vector sets the flag and still leads to a names write below.
  const bool has_colnames = !colnames.isNull();
  const Rcpp::CharacterVector rn = names_or_empty(rownames);
  const Rcpp::CharacterVector cn = names_or_empty(colnames);
  // A missing name is refused before the dataset is replaced, and so is any
  // name of a side the names writer will store (one per row, one per column)
  // that it would refuse.
  if (has_rownames) Corvane::detail::refuse_missing_identifiers(rn);
  if (has_colnames) Corvane::detail::refuse_missing_identifiers(cn);
  // Only a vector whose length matches its side is tested. For a 100 x 5 matrix, 100 row names are
  // tested here and 99 are not.
  if (rn.size() > 0 && rn.size() == X.rows()) Corvane::detail::refuse_unstorable_names(rn);
  if (cn.size() > 0 && cn.size() == X.cols()) Corvane::detail::refuse_unstorable_names(cn);
  // The dataset object opens the file; the table is written through it.
  Corvane::hdf5Dataset ds(filename, group, name, overwrite);
  // This has to precede replace_table, which would otherwise remove the stored table.
  if (!overwrite) check_fail_closed(&ds, filename, group, name, "write_full");
  replace_table(&ds, group, name, static_cast<hsize_t>(X.rows()), static_cast<hsize_t>(X.cols()), "real",
                compression_level,
                [&](Corvane::hdf5Dataset& table) {
                  // wrap copies the matrix into an R object, so the write needs memory for a
                  // second copy of X.
                  table.writeDataset(Rcpp::wrap(X));
                  // With neither argument given no names are written, and the final true lets the
                  // old names survive when the old table had the same shape.
                  if (has_rownames || has_colnames) {
                    Corvane::hdf5Dims dims(&table, true);
                    dims.writeDimnames(rn, cn);
                  }
                },
                true);
}

void write_full_create(const std::string& filename, const std::string& group,
                       const std::string& name, const Eigen::MatrixXd& X, int compression_level,
                       Rcpp::Nullable<Rcpp::CharacterVector> rownames,
                       Rcpp::Nullable<Rcpp::CharacterVector> colnames, bool overwrite) {
  {
    // The braces end this file object's life before write_full opens the same file by name. A
    // nonzero result from createFile does not stop the call; it just leaves the file out of the
    // note of created files.
    Corvane::hdf5File file(filename, false);
    // A file made here is kept by a failed call only once a table is finished in it.
    if (file.createFile() == 0) Corvane::note_created_file(file.getFullPath());
  }
  write_full(filename, group, name, X, compression_level, rownames, colnames, overwrite);
}

}  // namespace zelqa
