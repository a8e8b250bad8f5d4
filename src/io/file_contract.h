// The package's whole-matrix file work: validated opening of stored datasets,
// whole reads into memory or into R, row names, and whole writes that refuse
// to overwrite unless asked (fail-closed).
//
// Ownership: a function given a file name opens the file itself (read-write)
// and closes it before it returns; a function given an open Corvane::hdf5File
// shares its handle and never closes the file.
// Failures are std::runtime_error with texts that begin with the caller's
// context and ": ", except the storage layer's own errors, which pass
// unchanged.
#ifndef ZELQA_IO_FILE_CONTRACT_H
#define ZELQA_IO_FILE_CONTRACT_H

#include <RcppEigen.h>
#include <H5Cpp.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/hdf5_dataset.hpp"
#include "storage/hdf5_file.hpp"

namespace zelqa {

// Refuses, with "'<name>' is not a valid dataset name", the first name that
// cannot name a dataset (empty, ".", "..", ending in "/"; see
// Corvane::is_dataset_name). Touches no file.
void check_dataset_names(const std::vector<std::string>& names);

// Opens the file read-only (reading needs no write access; a file this
// process already holds open is shared as it is) and requires the dataset
// group/name to exist, else raises the storage error "please create Dataset
// before proceed". The caller opens the dataset on the returned file object.
std::unique_ptr<Corvane::hdf5File> open_for_reading(const std::string& filename, const std::string& group,
                                                    const std::string& name);

// Refuses a missing file, group or dataset (an empty name checks the group
// only), the refusal led by "<context>: ". A null context leads with nothing,
// for a caller whose own guard already puts its name before the refusal.
void check_readable(Corvane::hdf5File* file, const std::string& group, const std::string& name,
                    const char* context);

// The dataset group/name, opened: on its own read-write handle of the file
// (closed with the object), or sharing the handle of an open file object,
// which must outlive it. The storage layer's errors pass unchanged.
std::unique_ptr<Corvane::hdf5Dataset> open_dataset(const std::string& filename, const std::string& group,
                                                   const std::string& name);
std::unique_ptr<Corvane::hdf5Dataset> open_dataset(Corvane::hdf5File* file, const std::string& group,
                                                   const std::string& name);

// Refuses, with "'<path>' is not a numeric dataset", an open dataset whose
// elements are not numbers (path as group/name).
void check_numeric(const Corvane::hdf5Dataset& ds, const std::string& path);

// The refusal of a table holding NaN, Inf or NA.
struct NonFinite : std::runtime_error {
  explicit NonFinite(const std::string& what) : std::runtime_error(what) {}
};

// Refuses a block of columns first_col .. of a stored table (rows as the user
// sees them) holding a value that is not finite, naming its first such cell
// (1-based, column by column).
void check_finite(const Eigen::Ref<const Eigen::MatrixXd>& block, hsize_t first_col, const std::string& table);

// Opens an existing dataset on the caller's open file after check_readable;
// the object shares the file's handle, and deleting it closes only the dataset.
std::unique_ptr<Corvane::hdf5Dataset> open_on(Corvane::hdf5File* file, const std::string& group,
                                              const std::string& name, const char* context);

// The whole stored matrix as an R numeric matrix (rows x cols), on an open file.
Rcpp::NumericMatrix read_matrix(Corvane::hdf5File* file, const std::string& group,
                                const std::string& name);

// The whole stored matrix in memory, opening and closing the file itself.
Eigen::MatrixXd read_full(const std::string& filename, const std::string& group,
                          const std::string& name);

// The stored row names (empty when none are stored).
Rcpp::CharacterVector read_rownames(Corvane::hdf5File* file, const std::string& group,
                                    const std::string& name);
Rcpp::CharacterVector read_rownames(const std::string& filename, const std::string& group,
                                    const std::string& name);

// Refuses an existing dataset at group/name in the object's file.
void check_fail_closed(Corvane::hdf5Dataset* dataset, const std::string& filename,
                       const std::string& group, const std::string& name, const char* context);

// Writes the table <group>/<name> in place of a table stored there, as the
// store replaces a dataset (Corvane::replace_dataset, storage/hdf5_replace.hpp):
// refused before anything is written when the old table or its names could
// not be removed whole (Corvane::check_replaceable), then the old table and
// its names group are removed and the new table (element type `type`, `rows`
// x `cols`, at the given compression level) is created and `write_content`
// writes its values and its names, into the space the old one gave back:
// re-saving a table does not grow the file. When `write_content` writes no
// names group, the old names are dropped, except with
// keep_names_of_same_shape when the old table has the new shape. The routine
// call is all or nothing: the file holds the complete old table or the
// complete new one.
void replace_table(Corvane::hdf5File* file, const std::string& group, const std::string& name, hsize_t rows,
                   hsize_t cols, const std::string& type, int level,
                   const std::function<void(Corvane::hdf5Dataset&)>& write_content,
                   bool keep_names_of_same_shape);

// Writes a whole matrix (element type "real") into an existing file, with
// optional names; without overwrite an existing dataset is refused. A stored
// table is replaced as replace_table does it; names that the names writer
// would refuse are refused before anything is written.
void write_full(const std::string& filename, const std::string& group, const std::string& name,
                const Eigen::MatrixXd& X, int compression_level,
                Rcpp::Nullable<Rcpp::CharacterVector> rownames,
                Rcpp::Nullable<Rcpp::CharacterVector> colnames, bool overwrite);

// As write_full, creating the file first when it does not exist (an existing
// file is never truncated: overwrite applies to the dataset only).
void write_full_create(const std::string& filename, const std::string& group,
                       const std::string& name, const Eigen::MatrixXd& X, int compression_level,
                       Rcpp::Nullable<Rcpp::CharacterVector> rownames,
                       Rcpp::Nullable<Rcpp::CharacterVector> colnames, bool overwrite);

}  // namespace zelqa

#endif
