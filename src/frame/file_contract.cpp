/*
 * Moves whole matrices of doubles and their row names between HDF5 datasets and R or Eigen memory,
 * refusing bad requests with an error that names the dataset. Readers come in two kinds: those
 * given an open file leave it to the caller and go through open_on, while those given a file name
 * open it read-only through open_for_reading and drop it on return. Both matrix readers check the
 * stored size before they allocate, then fill the result through read_whole. Writers check the
 * dimnames first, then the target, and only then create the dataset, write its values and add the
 * names.
 */
#include "file_contract.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace zelqa {

namespace {

std::string with_context(const char* context, const std::string& rest) {
  return std::string(context) + ": " + rest;
}

// Reads the whole extent {cols, rows} of an opened dataset into a
// column-major buffer of rows x cols doubles. A zero dimension reads nothing.
void read_whole(Corvane::hdf5Dataset& ds, double* buffer) {
  const hsize_t cols = ds.ncols(), rows = ds.nrows();
  if (rows == 0 || cols == 0) return;
  // HDF5 varies the last dimension fastest, so asking for {cols, rows} lays each matrix column out
  // contiguously. A 3 x 2 matrix is read as {2, 3}: three values of the first column, then three
  // of the second.
  ds.readDatasetBlock({0, 0}, {cols, rows}, {1, 1}, {1, 1}, buffer);
}

// The stored size of an opened dataset as "<rows> x <cols>".
std::string shape_text(const Corvane::hdf5Dataset& ds) {
  return std::to_string(ds.nrows()) + " x " + std::to_string(ds.ncols());
}

// Refuses, before anything is allocated, a stored matrix whose element count
// overflows or whose doubles exceed `limit_mb` (sizes come from the file and
// are untrusted).
void check_matrix_bytes(const Corvane::hdf5Dataset& ds, double limit_mb, const char* context,
                        const char* rule) {
  std::uint64_t elements = 0;
  // The tests short-circuit in order: the product must fit 64 bits, then its byte count, and only
  // then is the size in MB compared. A 50000 x 20000 matrix has 1e9 elements, about 7629 MB, so a
  // limit of 4096 refuses it; a size exactly at the limit passes.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(ds.nrows()), static_cast<std::uint64_t>(ds.ncols()),
                             &elements) ||
      elements > std::numeric_limits<std::uint64_t>::max() / sizeof(double) ||
      static_cast<double>(elements) * 8.0 / 1048576.0 > limit_mb) {
    throw std::runtime_error(with_context(context, "'" + ds.getDatasetPath() + "' is " + shape_text(ds) +
                                                       ", more than " + rule + " allows"));
  }
}

// NULL becomes a zero-length vector, so write_full can hand over both name sets even when just one
// was given.
Rcpp::CharacterVector names_or_empty(const Rcpp::Nullable<Rcpp::CharacterVector>& names) {
  if (names.isNull()) return Rcpp::CharacterVector(0);
  return Rcpp::as<Rcpp::CharacterVector>(names.get());
}

}  // namespace

// Stops at the first bad name, which the error quotes; an empty vector passes.
void check_dataset_names(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!Corvane::is_dataset_name(name)) throw std::runtime_error("'" + name + "' is not a valid dataset name");
  }
}

// The caller must keep the returned pointer alive for as long as it uses a dataset built on it,
// since datasets receive only the raw pointer.
std::unique_ptr<Corvane::hdf5File> open_for_reading(const std::string& filename, const std::string& group,
                                                    const std::string& name) {
  std::unique_ptr<Corvane::hdf5File> file(new Corvane::hdf5File(filename, false));
  file->openFile("r");
  if (!Corvane::exists_HDF5_element(file->getFileptr(), group + "/" + name)) {
    Corvane::raise_storage_error("please create Dataset before proceed");
  }
  return file;
}

void check_readable(Corvane::hdf5File* file, const std::string& group, const std::string& name,
                    const char* context) {
  // Comes first because every later test goes through this pointer.
  if (file == nullptr || file->getFileptr() == nullptr) {
    throw std::runtime_error(with_context(context, "the file is not open"));
  }
  // The group is tested separately so that the error tells a missing group from a missing dataset.
  if (!Corvane::exists_HDF5_element(file->getFileptr(), group)) {
    throw std::runtime_error(with_context(context, "'" + group + "' is not in the file"));
  }
  // An empty name asks about the group alone.
  if (name.empty()) return;
  if (!Corvane::exists_HDF5_element(file->getFileptr(), group + "/" + name)) {
    throw std::runtime_error(with_context(context, "'" + group + "/" + name + "' is not in the file"));
  }
}

std::unique_ptr<Corvane::hdf5Dataset> open_on(Corvane::hdf5File* file, const std::string& group,
                                              const std::string& name, const char* context) {
  // Gives the caller a specific reason before any dataset object is built. The file stays the
  // caller's and must outlive the returned dataset.
  check_readable(file, group, name, context);
  std::unique_ptr<Corvane::hdf5Dataset> ds(new Corvane::hdf5Dataset(file, group, name, false));
  ds->setCompressionLevel(-1);
  ds->openDataset();
  // Opening may leave a null handle without throwing; testing it here spares the callers that
  // check.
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
  // R matrix dimensions are ints, and both sides are cast to int below. The limit is per side:
  // 50000 x 50000 passes here although its 2.5e9 elements exceed the int range, and is then left
  // to the memory check.
  const hsize_t most = static_cast<hsize_t>(std::numeric_limits<int>::max());
  if (rows > most || cols > most) {
    throw std::runtime_error(
        with_context("read_matrix", "'" + ds->getDatasetPath() + "' is " + shape_text(*ds) + ", more than an R matrix can hold"));
  }
  // The limit is what memory_limit_mb derives from the available memory, whereas read_full
  // compares with the available memory itself.
  check_matrix_bytes(*ds, Corvane::memory_limit_mb(Corvane::getAvailableMemoryMB()), "read_matrix", "the memory rule");
  // An allocation that fails anyway unwinds, so the file is closed.
  Rcpp::NumericMatrix out(Corvane::alloc_r_matrix(REALSXP, static_cast<int>(rows), static_cast<int>(cols)));
  read_whole(*ds, out.begin());
  return out;
}

Eigen::MatrixXd read_full(const std::string& filename, const std::string& group,
                          const std::string& name) {
  std::unique_ptr<Corvane::hdf5File> file = open_for_reading(filename, group, name);
  // Declared after the file, so it is destroyed before it on return or on an exception.
  Corvane::hdf5Dataset ds(file.get(), group, name, false);
  ds.openDataset();
  if (ds.getDatasetptr() == nullptr) {
    throw std::runtime_error("cannot open " + group + "/" + name);
  }
  // The size comes from the file: refuse what memory cannot hold at all.
  check_matrix_bytes(ds, static_cast<double>(Corvane::getAvailableMemoryMB()), "read_full", "the available memory");
  // Eigen's default storage is column-major, the layout read_whole fills. With a zero dimension
  // the matrix is returned empty, without a read.
  Eigen::MatrixXd out(static_cast<Eigen::Index>(ds.nrows()), static_cast<Eigen::Index>(ds.ncols()));
  read_whole(ds, out.data());
  return out;
}

Rcpp::CharacterVector read_rownames(Corvane::hdf5File* file, const std::string& group,
                                    const std::string& name) {
  // Errors raised while opening carry the prefix "read_dimnames", not this function's name.
  std::unique_ptr<Corvane::hdf5Dataset> ds = open_on(file, group, name, "read_dimnames");
  Rcpp::List dimnames = ds->readDimnames();
  return Rcpp::as<Rcpp::CharacterVector>(dimnames["rownames"]);
}

// Same result as the overload above, but it opens the file itself, so a missing dataset is
// reported in open_for_reading's words.
Rcpp::CharacterVector read_rownames(const std::string& filename, const std::string& group,
                                    const std::string& name) {
  std::unique_ptr<Corvane::hdf5File> file = open_for_reading(filename, group, name);
  Corvane::hdf5Dataset ds(file.get(), group, name, false);
  ds.openDataset();
  Rcpp::List dimnames = ds.readDimnames();
  return Rcpp::as<Rcpp::CharacterVector>(dimnames["rownames"]);
}

void check_fail_closed(Corvane::hdf5Dataset* dataset, const std::string& filename,
                       const std::string& group, const std::string& name, const char* context) {
  if (dataset == nullptr || dataset->getFileptr() == nullptr) return;
  // The lookup uses the file the dataset object has open; the file name serves only the message.
  if (Corvane::exists_HDF5_element(dataset->getFileptr(), group + "/" + name)) {
    throw std::runtime_error(with_context(
        context, "dataset '" + group + "/" + name + "' already exists in '" + filename +
                     "'; refusing to overwrite it (fail-closed)"));
  }
}

void write_full(const std::string& filename, const std::string& group, const std::string& name,
                const Eigen::MatrixXd& X, int compression_level,
                Rcpp::Nullable<Rcpp::CharacterVector> rownames,
                Rcpp::Nullable<Rcpp::CharacterVector> colnames, bool overwrite) {
  // Read both optional arguments first: one that was never set fails before
  // the file is touched.
  const bool has_rownames = !rownames.isNull();
  const bool has_colnames = !colnames.isNull();
  // A missing name is refused before the dataset is replaced.
  if (has_rownames) Corvane::detail::refuse_missing_identifiers(names_or_empty(rownames));
  if (has_colnames) Corvane::detail::refuse_missing_identifiers(names_or_empty(colnames));
  Corvane::hdf5Dataset ds(filename, group, name, overwrite);
  // Must precede createDataset, so that an existing dataset is refused before anything is created
  // under its name.
  if (!overwrite) check_fail_closed(&ds, filename, group, name, "write_full");
  ds.setCompressionLevel(compression_level);
  // Takes rows before columns, the reverse of the {cols, rows} order used for block reads.
  ds.createDataset(static_cast<hsize_t>(X.rows()), static_cast<hsize_t>(X.cols()), "real", -1);
  // Wrapping copies X into an R matrix, so both exist at once: a 10000 x 5000 matrix takes 400 MB
  // twice.
  ds.writeDataset(Rcpp::wrap(X));
  // Names are attached once the dataset and its values are written. If only row names were given,
  // the column names go in as a zero-length vector.
  if (has_rownames || has_colnames) {
    Corvane::hdf5Dims dims(&ds, true);
    dims.writeDimnames(names_or_empty(rownames), names_or_empty(colnames));
  }
}

void write_full_create(const std::string& filename, const std::string& group,
                       const std::string& name, const Eigen::MatrixXd& X, int compression_level,
                       Rcpp::Nullable<Rcpp::CharacterVector> rownames,
                       Rcpp::Nullable<Rcpp::CharacterVector> colnames, bool overwrite) {
  {
    // The inner scope destroys this file object before write_full opens the same file by name. The
    // overwrite flag plays no part here; it is passed on and governs the dataset.
    Corvane::hdf5File file(filename, false);
    file.createFile();
  }
  write_full(filename, group, name, X, compression_level, rownames, colnames, overwrite);
}

}  // namespace zelqa
