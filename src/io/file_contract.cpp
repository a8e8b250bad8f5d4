#include "common/memory.hpp"
#include "common/error.hpp"
#include "storage/call_changes.hpp"
#include "storage/hdf5_dataset.hpp"
#include "storage/hdf5_dims.hpp"
#include "storage/hdf5_file.hpp"
#include "storage/hdf5_group.hpp"
#include "storage/hdf5_subset.hpp"
#include "journal/rollback_journal.hpp"
#include "common/r_alloc.hpp"
#include "common/r_strings.hpp"

#include "io/file_contract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace zelqa {

namespace {

std::string with_context(const char* context, const std::string& rest) {
  return context == nullptr ? rest : std::string(context) + ": " + rest;
}

// Reads the whole extent {cols, rows} of an opened dataset into a
// column-major buffer of rows x cols doubles. A zero dimension reads nothing.
void read_whole(Corvane::hdf5Dataset& ds, double* buffer) {
  const hsize_t cols = ds.ncols(), rows = ds.nrows();
  if (rows == 0 || cols == 0) return;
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
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(ds.nrows()), static_cast<std::uint64_t>(ds.ncols()),
                             &elements) ||
      elements > std::numeric_limits<std::uint64_t>::max() / sizeof(double) ||
      static_cast<double>(elements) * 8.0 / 1048576.0 > limit_mb) {
    throw std::runtime_error(with_context(context, "'" + ds.getDatasetPath() + "' is " + shape_text(ds) +
                                                       ", more than " + rule + " allows"));
  }
}

Rcpp::CharacterVector names_or_empty(const Rcpp::Nullable<Rcpp::CharacterVector>& names) {
  if (names.isNull()) return Rcpp::CharacterVector(0);
  return Corvane::r_character(names.get());
}

// The attribute that marked a staged copy of a table (see
// remove_leftover_copies); its value is the name of the table the copy was to
// replace.
constexpr const char* kStagedFor = "replaces";

// Whether the object at `path` is a dataset that carries exactly the mark
// replace_table gave a staged copy of the table `name`: the attribute
// "replaces", one-dimensional with one element, of HDF5's fixed-length string
// type of the name's length in bytes (its default character set and padding),
// holding the name. A user's object of the same hidden name, with a mark that
// differs in any of these (two elements, another type, another value), is not
// a leftover of this library and is never removed. Anything that cannot be
// read as such counts as "no".
bool is_staged_copy(H5::H5File* f, const std::string& path, const std::string& name) {
  try {
    if (f->childObjType(path) != H5O_TYPE_DATASET) return false;
    H5::DataSet ds = f->openDataSet(path);
    if (!ds.attrExists(kStagedFor)) return false;
    H5::Attribute mark = ds.openAttribute(kStagedFor);
    H5::DataSpace space = mark.getSpace();
    hsize_t extent[1] = {0};
    if (!space.isSimple() || space.getSimpleExtentNdims() != 1) return false;
    space.getSimpleExtentDims(extent);
    if (extent[0] != 1 || mark.getTypeClass() != H5T_STRING) return false;
    H5::StrType ours(H5::PredType::C_S1, name.size());
    H5::StrType stored = mark.getStrType();
    if (!(stored == ours)) return false;
    std::string value(name.size(), '\0');
    mark.read(stored, &value[0]);
    return value == name;
  } catch (H5::Exception&) {
    return false;
  }
}

// What stands at `path` (a hard or soft link) cannot be replaced as a table:
// the refusal's text, or "" when it can (nothing there, or a dataset whose
// object header can be read, as its removal needs).
std::string replace_refusal(H5::H5File* f, const std::string& path) {
  if (!Corvane::exists_HDF5_element(f, path)) return std::string();
  H5O_type_t type = H5O_TYPE_UNKNOWN;
  try {
    type = f->childObjType(path);
  } catch (H5::Exception&) {
    return "cannot remove the stored '" + path + "' to replace it: its object header cannot be read";
  }
  if (type == H5O_TYPE_DATASET) return std::string();
  if (type == H5O_TYPE_GROUP) return "'" + path + "' is a group, not a table";
  return "'" + path + "' is not a table";
}

// The copies that replace_table of earlier versions of this library staged
// under a hidden name beside a table ("." + its last path element +
// "_replacing", a number from the second try on), left in the file by a call
// that was killed before the journal made every call all or nothing: each one
// that carries exactly the library's mark for this table is removed with its
// names. Tables are no longer staged, so nothing else under these names is
// touched: any other object there is the user's (its names group included).
void remove_leftover_copies(H5::H5File* f, const std::string& group, const std::string& name) {
  const std::string::size_type slash = name.find_last_of('/');
  const std::string stem = (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) + "." +
                           (slash == std::string::npos ? name : name.substr(slash + 1)) + "_replacing";
  for (int k = 1; k <= 1000; ++k) {
    const std::string candidate = k == 1 ? stem : stem + std::to_string(k);
    const std::string path = group + "/" + candidate;
    // A staged copy stood at the first free name only.
    if (!Corvane::exists_HDF5_element(f, path)) return;
    if (!is_staged_copy(f, path, name)) continue;
    // A leftover that cannot be removed stays: it is hidden and harms nothing.
    if (!Corvane::remove_link_reported(f, path).empty()) continue;
    const std::string names = Corvane::detail::names_group_path(group, candidate);
    if (Corvane::exists_HDF5_element(f, names)) (void)Corvane::remove_link_reported(f, names);
  }
}

// Stops the iteration of a group's links at the first member whose header
// cannot be read.
herr_t member_readable(hid_t group, const char* member, const H5L_info_t* link, void* data) {
  if (link->type == H5L_TYPE_HARD && Corvane::detail::object_key(group, member).empty()) {
    *static_cast<bool*>(data) = false;
    return 1;
  }
  return 0;
}

// Whether the object at `path` can be read as its removal reads it: its
// header, and for a group its links and the header of every member in it. A
// removal that fails on damage halfway may already have changed the file.
bool removable(H5::H5File* f, const std::string& path) {
  if (!Corvane::exists_HDF5_element(f, path)) return true;
  H5O_type_t type = H5O_TYPE_UNKNOWN;
  try {
    type = f->childObjType(path);
  } catch (H5::Exception&) {
    return false;
  }
  if (type != H5O_TYPE_GROUP) return true;
  Corvane::OwnedId<H5Gclose> g(H5Gopen2(f->getId(), path.c_str(), H5P_DEFAULT));
  if (!g.valid()) return false;
  H5G_info_t info;
  if (H5Gget_info(g.id(), &info) < 0) return false;
  bool ok = true;
  hsize_t at = 0;
  if (H5Literate(g.id(), H5_INDEX_NAME, H5_ITER_NATIVE, &at, member_readable, &ok) < 0) return false;
  return ok;
}

// Whether the dataset at `path` is stored with the extent {cols, rows} (a
// table of rows x cols as this library stores it).
bool stored_extent_is(H5::H5File* f, const std::string& path, hsize_t rows, hsize_t cols) {
  try {
    H5::DataSet old = f->openDataSet(path);
    H5::DataSpace space = old.getSpace();
    if (space.getSimpleExtentNdims() != 2) return false;
    hsize_t d[2] = {0, 0};
    space.getSimpleExtentDims(d);
    return d[0] == cols && d[1] == rows;
  } catch (H5::Exception&) {
    return false;
  }
}

// Room on disk for a table about to be written: the bytes it can take at most
// are allocated behind the file's end before HDF5 writes anything. A full
// disk or a file-size limit is then met here, with nothing written, rather
// than halfway through HDF5's writes, which leaves a file whose recorded end
// lies beyond its real one (HDF5 then refuses to open it at all). trim() gives
// back what the table did not use. Where the file system cannot allocate
// ahead, writing goes on without the room.
class DiskRoom {
 public:
  DiskRoom(const std::string& path, std::uint64_t bytes, const std::string& target) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      release();
      return;
    }
    size_ = st.st_size;
    // The file's journal is made first: a rollback cuts the room off again.
    const int journal_err = Corvane::journal::before_write(Corvane::detail::FileKey(st.st_dev, st.st_ino), path,
                                                           false, 0, 0);
    if (journal_err > 0) {
      release();
      throw std::runtime_error("'" + target + "' could not be written to the file '" + path +
                               "': " + std::strerror(journal_err));
    }
    const off_t most = std::numeric_limits<off_t>::max() - size_;
    const int err = ::posix_fallocate(fd_, size_, static_cast<off_t>(std::min<std::uint64_t>(bytes, most)));
    if (err == 0) return;
    // What a partial allocation added; a failure leaves only unused room.
    if (::ftruncate(fd_, size_) != 0) errno = 0;
    release();
    if (err == EINVAL || err == EOPNOTSUPP || err == ENODEV || err == ESPIPE) return;
    throw std::runtime_error("'" + target + "' could not be written to the file '" + path + "': " + std::strerror(err));
  }
  DiskRoom(const DiskRoom&) = delete;
  DiskRoom& operator=(const DiskRoom&) = delete;
  ~DiskRoom() { release(); }

  // Cuts the file back to the end of what HDF5 has allocated in it (never
  // below the size it had); call after a flush.
  void trim(hid_t file) {
    haddr_t eoa = 0;
    struct stat st;
    if (fd_ < 0 || H5Fget_eoa(file, &eoa) < 0 || ::fstat(fd_, &st) != 0) return;
    const off_t keep = std::max<off_t>(size_, static_cast<off_t>(eoa));
    // A failure leaves only unused room behind the file's end.
    if (st.st_size > keep && ::ftruncate(fd_, keep) != 0) errno = 0;
  }

 private:
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  off_t size_ = 0;
};

// The most a table of rows x cols doubles with its names can take in the
// file: the values uncompressed (deflate may add a little), a 64-byte record
// per name, and room for the objects' headers and indexes.
std::uint64_t table_bytes_at_most(hsize_t rows, hsize_t cols) {
  std::uint64_t values = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(cols), &values) ||
      __builtin_mul_overflow(values, static_cast<std::uint64_t>(sizeof(double)), &values)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  const std::uint64_t names = (static_cast<std::uint64_t>(rows) + cols) * 64;
  const std::uint64_t total = values + values / 64 + names + (std::uint64_t(1) << 20);
  return total < values ? std::numeric_limits<std::uint64_t>::max() : total;
}

// Writes everything of the file that HDF5 still holds in memory.
void flush_or_throw(H5::H5File* f, const std::string& target) {
  if (H5Fflush(f->getId(), H5F_SCOPE_LOCAL) < 0) {
    std::string name = "?";
    try {
      name = f->getFileName();
    } catch (H5::Exception&) {
    }
    throw std::runtime_error("'" + target + "' could not be written to the file '" + name + "'");
  }
}

}  // namespace

void check_dataset_names(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!Corvane::is_dataset_name(name)) throw std::runtime_error("'" + name + "' is not a valid dataset name");
  }
}

std::unique_ptr<Corvane::hdf5File> open_for_reading(const std::string& filename, const std::string& group,
                                                    const std::string& name) {
  std::unique_ptr<Corvane::hdf5File> file(new Corvane::hdf5File(filename, false));
  file->openFile("r");
  if (!Corvane::exists_HDF5_element(file->getFileptr(), group + "/" + name)) {
    // Missing because a refused write dropped it: the failure is named.
    if (Corvane::write_failed()) {
      Corvane::raise_storage_error("'" + group + "/" + name + "' could not be written to '" + filename + "'");
    }
    Corvane::raise_storage_error("please create Dataset before proceed");
  }
  return file;
}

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

void check_numeric(const Corvane::hdf5Dataset& ds, const std::string& path) {
  if (ds.getType() != "real") {
    throw std::runtime_error("'" + Corvane::detail::normalise_element_path(path) + "' is not a numeric dataset");
  }
}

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

std::unique_ptr<Corvane::hdf5Dataset> open_on(Corvane::hdf5File* file, const std::string& group,
                                              const std::string& name, const char* context) {
  check_readable(file, group, name, context);
  std::unique_ptr<Corvane::hdf5Dataset> ds = open_dataset(file, group, name);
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
  const hsize_t most = static_cast<hsize_t>(std::numeric_limits<int>::max());
  if (rows > most || cols > most) {
    throw std::runtime_error(
        with_context("read_matrix", "'" + ds->getDatasetPath() + "' is " + shape_text(*ds) + ", more than an R matrix can hold"));
  }
  check_matrix_bytes(*ds, Corvane::memory_limit_mb(Corvane::getAvailableMemoryMB()), "read_matrix", "the memory rule");
  // An allocation that fails anyway unwinds, so the file is closed.
  Rcpp::NumericMatrix out(Corvane::alloc_r_matrix(REALSXP, static_cast<int>(rows), static_cast<int>(cols)));
  read_whole(*ds, out.begin());
  return out;
}

Eigen::MatrixXd read_full(const std::string& filename, const std::string& group,
                          const std::string& name) {
  std::unique_ptr<Corvane::hdf5File> file = open_for_reading(filename, group, name);
  std::unique_ptr<Corvane::hdf5Dataset> ds = open_dataset(file.get(), group, name);
  if (ds->getDatasetptr() == nullptr) {
    throw std::runtime_error("cannot open " + group + "/" + name);
  }
  // The size comes from the file: refuse what memory cannot hold at all.
  check_matrix_bytes(*ds, static_cast<double>(Corvane::getAvailableMemoryMB()), "read_full", "the available memory");
  Eigen::MatrixXd out(static_cast<Eigen::Index>(ds->nrows()), static_cast<Eigen::Index>(ds->ncols()));
  read_whole(*ds, out.data());
  return out;
}

Rcpp::CharacterVector read_rownames(Corvane::hdf5File* file, const std::string& group,
                                    const std::string& name) {
  std::unique_ptr<Corvane::hdf5Dataset> ds = open_on(file, group, name, "read_dimnames");
  Rcpp::List dimnames = ds->readDimnames();
  return Rcpp::as<Rcpp::CharacterVector>(dimnames["rownames"]);
}

Rcpp::CharacterVector read_rownames(const std::string& filename, const std::string& group,
                                    const std::string& name) {
  std::unique_ptr<Corvane::hdf5File> file = open_for_reading(filename, group, name);
  Rcpp::List dimnames = open_dataset(file.get(), group, name)->readDimnames();
  return Rcpp::as<Rcpp::CharacterVector>(dimnames["rownames"]);
}

void check_fail_closed(Corvane::hdf5Dataset* dataset, const std::string& filename,
                       const std::string& group, const std::string& name, const char* context) {
  if (dataset == nullptr || dataset->getFileptr() == nullptr) return;
  if (Corvane::exists_HDF5_element(dataset->getFileptr(), group + "/" + name)) {
    throw std::runtime_error(with_context(
        context, "dataset '" + group + "/" + name + "' already exists in '" + filename +
                     "'; refusing to overwrite it (fail-closed)"));
  }
}

void check_replaceable(Corvane::hdf5File* file, const std::string& group, const std::vector<std::string>& names) {
  H5::H5File* f = file->getFileptr();
  if (f == nullptr) throw std::runtime_error("cannot open " + file->getFullPath());
  if (!Corvane::exists_HDF5_element(f, group)) return;
  for (const std::string& name : names) {
    const std::string target = group + "/" + name;
    std::string refusal = replace_refusal(f, target);
    // The names group goes with the table: it must be removable too (its
    // header, its links and the headers of the names in it can be read).
    const std::string names_group = Corvane::detail::names_group_path(group, name);
    if (refusal.empty() && !removable(f, names_group)) {
      refusal = "cannot remove the stored names of '" + target +
                "' to replace them: the object header, the links or a member of their group cannot be read";
    }
    if (!refusal.empty()) throw std::runtime_error(refusal);
  }
}

void replace_table(Corvane::hdf5File* file, const std::string& group, const std::string& name, hsize_t rows,
                   hsize_t cols, const std::string& type, int level,
                   const std::function<void(Corvane::hdf5Dataset&)>& write_content,
                   bool keep_names_of_same_shape) {
  H5::H5File* f = file->getFileptr();
  if (f == nullptr) throw std::runtime_error("cannot open " + file->getFullPath());
  const std::string target = group + "/" + name;
  check_replaceable(file, group, {name});
  DiskRoom room(file->getFullPath(), table_bytes_at_most(rows, cols), target);
  remove_leftover_copies(f, group, name);

  // The old table goes first, then its names (unless kept), and the new
  // table is written into the space they gave back. A failure from here on
  // fails the call, which is then rolled back whole: the deletions are
  // changes to what existed (call_changes.hpp).
  const std::string names = Corvane::detail::names_group_path(group, name);
  const bool old_table = Corvane::exists_HDF5_element(f, target);
  const bool keep_names = old_table && keep_names_of_same_shape && stored_extent_is(f, target, rows, cols);
  if (old_table && !Corvane::remove_link_reported(f, target).empty()) {
    throw std::runtime_error("cannot remove the stored '" + target + "' to replace it");
  }
  if (!keep_names && Corvane::exists_HDF5_element(f, names) && !Corvane::remove_link_reported(f, names).empty()) {
    throw std::runtime_error("cannot remove the stored names of '" + target + "' to replace them");
  }
  {
    Corvane::hdf5Dataset ds(file, group, name, false);
    ds.setCompressionLevel(level);
    ds.createDataset(rows, cols, type, -1);
    if (ds.getDatasetptr() == nullptr) {
      throw std::runtime_error("cannot create '" + target + "' in " + file->getFullPath());
    }
    write_content(ds);
  }
  flush_or_throw(f, target);
  room.trim(f->getId());
}

void write_full(const std::string& filename, const std::string& group, const std::string& name,
                const Eigen::MatrixXd& X, int compression_level,
                Rcpp::Nullable<Rcpp::CharacterVector> rownames,
                Rcpp::Nullable<Rcpp::CharacterVector> colnames, bool overwrite) {
  // Read both optional arguments first: one that was never set fails before
  // the file is touched.
  const bool has_rownames = !rownames.isNull();
  const bool has_colnames = !colnames.isNull();
  const Rcpp::CharacterVector rn = names_or_empty(rownames);
  const Rcpp::CharacterVector cn = names_or_empty(colnames);
  // A missing name is refused before the dataset is replaced, and so is any
  // name of a side the names writer will store (one per row, one per column)
  // that it would refuse.
  if (has_rownames) Corvane::detail::refuse_missing_identifiers(rn);
  if (has_colnames) Corvane::detail::refuse_missing_identifiers(cn);
  if (rn.size() > 0 && rn.size() == X.rows()) Corvane::detail::refuse_unstorable_names(rn);
  if (cn.size() > 0 && cn.size() == X.cols()) Corvane::detail::refuse_unstorable_names(cn);
  // The dataset object opens the file; the table is written through it.
  Corvane::hdf5Dataset ds(filename, group, name, overwrite);
  if (!overwrite) check_fail_closed(&ds, filename, group, name, "write_full");
  replace_table(&ds, group, name, static_cast<hsize_t>(X.rows()), static_cast<hsize_t>(X.cols()), "real",
                compression_level,
                [&](Corvane::hdf5Dataset& table) {
                  table.writeDataset(Rcpp::wrap(X));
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
    Corvane::hdf5File file(filename, false);
    // A file made here is kept by a failed call only once a table is finished in it.
    if (file.createFile() == 0) Corvane::note_created_file(file.getFullPath());
  }
  write_full(filename, group, name, X, compression_level, rownames, colnames, overwrite);
}

}  // namespace zelqa
