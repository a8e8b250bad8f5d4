// Replacing a dataset in place: Corvane::replace_dataset writes the dataset
// <group>/<name> in place of one stored there, with its names group, in one
// call of the store: the checks that its removal can be made whole, the room
// on disk, the cleanup of copies staged by earlier versions, the removals,
// the creation, the caller's writes of the content and the flush.
// Corvane::check_replaceable is its check alone, for callers that must refuse
// before their own first write. Everything here runs on R's thread, outside
// parallel regions, and never calls R.
#ifndef CORVANE_STORAGE_HDF5_REPLACE_HPP
#define CORVANE_STORAGE_HDF5_REPLACE_HPP

#include <H5Cpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "../journal/rollback_journal.hpp"
#include "call_changes.hpp"
#include "hdf5_dataset.hpp"
#include "hdf5_file.hpp"
#include "hdf5_group.hpp"
#include "hdf5_id.hpp"
#include "hdf5_names.hpp"

namespace Corvane {

namespace detail {

// The attribute that marked a staged copy of a table (see
// remove_leftover_copies); its value is the name of the table the copy was to
// replace.
constexpr const char* kStagedFor = "replaces";

// Whether the object at `path` is a dataset that carries exactly the mark
// replace_dataset gave a staged copy of the table `name`: the attribute
// "replaces", one-dimensional with one element, of HDF5's fixed-length string
// type of the name's length in bytes (its default character set and padding),
// holding the name. A user's object of the same hidden name, with a mark that
// differs in any of these (two elements, another type, another value), is not
// a leftover of this library and is never removed. Anything that cannot be
// read as such counts as "no".
inline bool is_staged_copy(H5::H5File* f, const std::string& path, const std::string& name) {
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
inline std::string replace_refusal(H5::H5File* f, const std::string& path) {
  if (!exists_HDF5_element(f, path)) return std::string();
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

// The copies that earlier versions of this library staged under a hidden name
// beside a table they replaced ("." + its last path element + "_replacing",
// a number from the second try on), left in the file by a call that was
// killed before the journal made every call all or nothing: each one that
// carries exactly the library's mark for this table is removed with its
// names. Tables are no longer staged, so nothing else under these names is
// touched: any other object there is the user's (its names group included).
inline void remove_leftover_copies(H5::H5File* f, const std::string& group, const std::string& name) {
  const std::string::size_type slash = name.find_last_of('/');
  const std::string stem = (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) + "." +
                           (slash == std::string::npos ? name : name.substr(slash + 1)) + "_replacing";
  for (int k = 1; k <= 1000; ++k) {
    const std::string candidate = k == 1 ? stem : stem + std::to_string(k);
    const std::string path = group + "/" + candidate;
    // A staged copy stood at the first free name only.
    if (!exists_HDF5_element(f, path)) return;
    if (!is_staged_copy(f, path, name)) continue;
    // A leftover that cannot be removed stays: it is hidden and harms nothing.
    if (!remove_link_reported(f, path).empty()) continue;
    const std::string names = names_group_path(group, candidate);
    if (exists_HDF5_element(f, names)) (void)remove_link_reported(f, names);
  }
}

// Stops the iteration of a group's links at the first member whose header
// cannot be read.
inline herr_t member_readable(hid_t group, const char* member, const H5L_info_t* link, void* data) {
  if (link->type == H5L_TYPE_HARD && object_key(group, member).empty()) {
    *static_cast<bool*>(data) = false;
    return 1;
  }
  return 0;
}

// Whether the object at `path` can be read as its removal reads it: its
// header, and for a group its links and the header of every member in it. A
// removal that fails on damage halfway may already have changed the file.
inline bool removable(H5::H5File* f, const std::string& path) {
  if (!exists_HDF5_element(f, path)) return true;
  H5O_type_t type = H5O_TYPE_UNKNOWN;
  try {
    type = f->childObjType(path);
  } catch (H5::Exception&) {
    return false;
  }
  if (type != H5O_TYPE_GROUP) return true;
  OwnedId<H5Gclose> g(H5Gopen2(f->getId(), path.c_str(), H5P_DEFAULT));
  if (!g.valid()) return false;
  H5G_info_t info;
  if (H5Gget_info(g.id(), &info) < 0) return false;
  bool ok = true;
  hsize_t at = 0;
  if (H5Literate(g.id(), H5_INDEX_NAME, H5_ITER_NATIVE, &at, member_readable, &ok) < 0) return false;
  return ok;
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
    const int journal_err = journal::before_write(FileKey(st.st_dev, st.st_ino), path, false, 0, 0);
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
inline std::uint64_t table_bytes_at_most(hsize_t rows, hsize_t cols) {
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
inline void flush_or_throw(H5::H5File* f, const std::string& target) {
  if (H5Fflush(f->getId(), H5F_SCOPE_LOCAL) < 0) {
    std::string name = "?";
    try {
      name = f->getFileName();
    } catch (H5::Exception&) {
    }
    throw std::runtime_error("'" + target + "' could not be written to the file '" + name + "'");
  }
}

// The open handle of `file`, or the refusal "cannot open <file>".
inline H5::H5File* open_handle(hdf5File* file) {
  H5::H5File* f = file->getFileptr();
  if (f == nullptr) throw std::runtime_error("cannot open " + file->getFullPath());
  return f;
}

}  // namespace detail

// Refuses, before anything is written, a dataset of `names` in `group` that
// replace_dataset could not replace: a group or another object that is not a
// dataset stands at its path ("'g/a' is a group, not a table"), or the stored
// dataset or its names group cannot be removed whole (an object header, a
// link or a name in the group that cannot be read: their removal would fail
// halfway through the call). A missing group passes. Changes nothing.
inline void check_replaceable(hdf5File* file, const std::string& group, const std::vector<std::string>& names) {
  H5::H5File* f = detail::open_handle(file);
  if (!exists_HDF5_element(f, group)) return;
  for (const std::string& name : names) {
    const std::string target = group + "/" + name;
    std::string refusal = detail::replace_refusal(f, target);
    // The names group goes with the table: it must be removable too (its
    // header, its links and the headers of the names in it can be read).
    const std::string names_group = detail::names_group_path(group, name);
    if (refusal.empty() && !detail::removable(f, names_group)) {
      refusal = "cannot remove the stored names of '" + target +
                "' to replace them: the object header, the links or a member of their group cannot be read";
    }
    if (!refusal.empty()) throw std::runtime_error(refusal);
  }
}

// Writes the dataset <group>/<name> in place of one stored there: after
// check_replaceable, room for it is claimed on disk (a full disk is refused
// before anything is deleted), copies staged beside it by earlier versions of
// this library that carry exactly their mark are removed, the old dataset is
// removed, then its names group (kept with keep_names_of_same_shape when the
// old dataset has the new shape), and the new one (element type `type`,
// `rows` x `cols`, compression `level`) is created in the space they gave
// back; `write_content` writes its values and its names, and the file is
// flushed. A failure after the first removal fails the routine call, which
// is rolled back whole (call_changes.hpp), so the file holds the complete old
// dataset or the complete new one.
inline void replace_dataset(hdf5File* file, const std::string& group, const std::string& name, hsize_t rows,
                            hsize_t cols, const std::string& type, int level,
                            const std::function<void(hdf5Dataset&)>& write_content,
                            bool keep_names_of_same_shape) {
  H5::H5File* f = detail::open_handle(file);
  const std::string target = group + "/" + name;
  check_replaceable(file, group, {name});
  detail::DiskRoom room(file->getFullPath(), detail::table_bytes_at_most(rows, cols), target);
  detail::remove_leftover_copies(f, group, name);

  const std::string names = detail::names_group_path(group, name);
  const bool old_table = exists_HDF5_element(f, target);
  const bool keep_names = old_table && keep_names_of_same_shape && detail::stored_extent_is(f, target, cols, rows);
  if (old_table && !remove_link_reported(f, target).empty()) {
    throw std::runtime_error("cannot remove the stored '" + target + "' to replace it");
  }
  if (!keep_names && exists_HDF5_element(f, names) && !remove_link_reported(f, names).empty()) {
    throw std::runtime_error("cannot remove the stored names of '" + target + "' to replace them");
  }
  {
    hdf5Dataset ds(file, group, name, false);
    ds.setCompressionLevel(level);
    ds.createDataset(rows, cols, type, -1);
    if (ds.getDatasetptr() == nullptr) {
      throw std::runtime_error("cannot create '" + target + "' in " + file->getFullPath());
    }
    write_content(ds);
  }
  detail::flush_or_throw(f, target);
  room.trim(f->getId());
}

}  // namespace Corvane

#endif
