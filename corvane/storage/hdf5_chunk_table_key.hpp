// The key of the table of decoded chunks (hdf5_chunk_table.hpp) of a
// stored dataset, and how it is read.
#ifndef CORVANE_STORAGE_HDF5_CHUNK_TABLE_KEY_HPP
#define CORVANE_STORAGE_HDF5_CHUNK_TABLE_KEY_HPP

#include <H5Cpp.h>

#include <cstring>

#include "hdf5_chunk_io.hpp"
#include "hdf5_lock.hpp"

namespace Corvane {
namespace chunk_io {

// The key of a stored dataset's table: the number HDF5 gives its file in
// the process and the dataset's object token (its address before HDF5
// 1.12), the same for every handle of it. A key is never reused while the
// table holds chunks under it. The file's number (H5O_info's fileno, that of
// H5Fget_fileno) is the serial number of the file driver's handle of the
// open file: HDF5 takes it from a counter of its own, raised at every open
// of a file by its driver and never lowered while the library stays
// initialised (the store never ends it), in 1.10 as in 1.14. So it is never
// that of another file opened in the process, before or after, nor of the
// same file opened again after a close. Within the file, the table holds a
// reference of its own to the dataset (DatasetTable::dset, taken with
// H5Iinc_ref when the table is made, table_of(); a table that could not take
// one is written back and forgotten by the next transfer of its key,
// current_table()), so the dataset stays open, and an object's token is not
// given to another object while the object exists. Its file stays open as
// long, so that reference stays good to write back through: the store closes
// a file (strong close, which would close the table's reference too) only
// after writing back and forgetting that file's tables, giving their
// references back (close_file_chunks()). Keys are ordered as their bytes
// are: the order in which tables are written back.
struct TableKey {
  unsigned long fileno = 0;
#if H5_VERSION_GE(1, 12, 0)
  H5O_token_t object{};
#else
  haddr_t object = HADDR_UNDEF;
#endif
  bool operator<(const TableKey& o) const {
    const int f = std::memcmp(&fileno, &o.fileno, sizeof(fileno));
    if (f != 0) return f < 0;
    return std::memcmp(&object, &o.object, sizeof(object)) < 0;
  }
};

namespace detail {

// The key of the stored dataset `dset` (TableKey). Takes the HDF5 lock.
// False when it cannot be read.
inline bool table_key(hid_t dset, TableKey& key) {
  HDF5LockGuard lock;
  quiet_hdf5();
#if H5_VERSION_GE(1, 12, 0)
  H5O_info2_t info;
  if (H5Oget_info3(dset, &info, H5O_INFO_BASIC) < 0) return false;
  key.object = info.token;
#else
  H5O_info_t info;
  if (H5Oget_info2(dset, &info, H5O_INFO_BASIC) < 0) return false;
  key.object = info.addr;
#endif
  key.fileno = info.fileno;
  return true;
}

// The number HDF5 gives the open file `fid` in the process: the file number
// of the keys of its datasets' tables (table_key()). False when it cannot be
// read.
inline bool file_number(hid_t fid, unsigned long& fileno) {
  HDF5LockGuard lock;
  quiet_hdf5();
#if H5_VERSION_GE(1, 12, 0)
  H5O_info2_t info;
  if (H5Oget_info3(fid, &info, H5O_INFO_BASIC) < 0) return false;
#else
  H5O_info_t info;
  if (H5Oget_info2(fid, &info, H5O_INFO_BASIC) < 0) return false;
#endif
  fileno = info.fileno;
  return true;
}

}  // namespace detail

}  // namespace chunk_io
}  // namespace Corvane

#endif
