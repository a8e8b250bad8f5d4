// The property lists a file is opened and created with: the store's file
// driver with strong close, and persisted free-space tracking with the rule
// of when an open for writing may trust it.
//
// Files are created with persisted free-space tracking, so that the space a
// call frees (a replaced work table, a removed group) is reused by the calls
// that follow instead of growing the file at every rerun. HDF5 writes that
// information when it closes a file, and it goes stale when a writer ends
// without closing (a killed process, another program that crashed): new
// objects would then be allocated over live ones, or the file could not be
// closed at all (its free-space header lying beyond the file's end). So an
// open for writing trusts the information only when the file's last writer
// closed it (the superblock's open-for-writing mark, which HDF5 sets at an
// open for writing and clears at the close, is clear); otherwise it is dropped
// at the open (the space it listed is not reused) and HDF5 writes it afresh at
// the close. (Dropping it does not make every such file safe: HDF5 still frees
// the space after the end the information recorded, which a writer that died
// may have used.) This library never leaves such a file: a call killed before
// its commit is rolled back by the journal to the file its last writer closed,
// and a file held across calls is committed closed and opened again
// (flush_for_commit()). Files made without the tracking (by older versions of
// this library, or by another program with HDF5's defaults) keep it off: HDF5
// fixes it when a file is created.
//
// Everything here runs on R's thread, outside parallel regions.
#ifndef CORVANE_STORAGE_HDF5_FILE_ACCESS_HPP
#define CORVANE_STORAGE_HDF5_FILE_ACCESS_HPP

#include <H5Cpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../common/test_seam.hpp"
#include "../journal/journal_file.hpp"
#include "../journal/journal_first_page.hpp"
#include "hdf5_chunk_table.hpp"
#include "hdf5_driver.hpp"

namespace Corvane {
namespace detail {

// Closes every object still open in the file `fid` but the file itself,
// after writing the decoded chunks the store holds of that file (a failure
// to write them fails the call: chunk_io::take_held_failure()), or dropping
// them when the call is sure to roll back. Never throws.
inline void close_open_objects(hid_t fid) noexcept {
  (void)chunk_io::close_file_chunks(fid);
  try {
    const ssize_t count = H5Fget_obj_count(fid, H5F_OBJ_ALL);
    if (count <= 0) return;
    std::vector<hid_t> ids(static_cast<size_t>(count), 0);
    const ssize_t got = H5Fget_obj_ids(fid, H5F_OBJ_ALL, static_cast<size_t>(count), ids.data());
    for (ssize_t i = 0; i < got && i < count; ++i) {
      if (H5Iis_valid(ids[i]) != 0 && H5Iget_type(ids[i]) != H5I_FILE) H5Oclose(ids[i]);
    }
  } catch (...) {
  }
}

// The access list of every file the store opens or creates: strong close, the
// store's file driver (hdf5_driver.hpp: a refused write freezes the file
// instead of poisoning HDF5's handles), and no sieve buffer, so that reads and
// writes of contiguous datasets go straight to the file (a sieve buffer reads
// back the region of each small write and reads 64 KiB for each run of a
// strided read).
inline H5::FileAccPropList strong_close_access_list() {
  H5::FileAccPropList fapl;
  use_guarded_driver(fapl.getId());
  fapl.setFcloseDegree(H5F_CLOSE_STRONG);
  (void)H5Pset_sieve_buf_size(fapl.getId(), 0);
  return fapl;
}

// Whether the open file `file` keeps persisted free-space information (the rule
// above). False when that cannot be told.
inline bool handle_persists_free_space(hid_t file) {
#if H5_VERSION_GE(1, 10, 1)
  bool persist = false;
  const hid_t fcpl = H5Fget_create_plist(file);
  if (fcpl >= 0) {
    H5F_fspace_strategy_t strategy;
    hbool_t persisted = 0;
    hsize_t threshold = 0;
    if (H5Pget_file_space_strategy(fcpl, &strategy, &persisted, &threshold) >= 0) persist = persisted != 0;
    (void)H5Pclose(fcpl);
  }
  return persist;
#else
  (void)file;
  return false;
#endif
}

// Whether the file at `path` keeps persisted free-space information, read
// through a read-only open. False when that cannot be told.
inline bool persists_free_space(const std::string& path) {
#if H5_VERSION_GE(1, 10, 1)
  H5::FileAccPropList fapl = strong_close_access_list();
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl.getId());
  if (file < 0) return false;
  const bool persist = handle_persists_free_space(file);
  (void)H5Fclose(file);
  return persist;
#else
  (void)path;
  return false;
#endif
}

// Makes an open through `fapl` ignore the file's persisted free-space
// information (HDF5's "null_fsm_addr" access property, where the library has
// it).
inline void ignore_persisted_free_space(hid_t fapl) {
  if (H5Pexist(fapl, "null_fsm_addr") <= 0) return;
  hbool_t yes = 1;
  (void)H5Pset(fapl, "null_fsm_addr", &yes);
}

// Whether the superblock of the file at `path` carries HDF5's
// open-for-writing mark (the rule above): its last writer did not close it.
// Read as the current call sees the file (the first page the call keeps
// until its commit, journal_first_page.hpp, over the bytes on disk). A file
// whose superblock cannot be found or read counts as marked; a superblock of
// version 0 or 1 (which cannot persist the information) as unmarked.
inline bool left_open_for_writing(const std::string& path) {
  static const unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat st;
  bool marked = true;
  if (::fstat(fd, &st) == 0) {
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // HDF5 looks for the superblock at 0, 512, 1024, 2048, ... (a user block
    // before it).
    for (std::uint64_t at = 0; at + 12 <= size; at = at == 0 ? 512 : 2 * at) {
      unsigned char head[12];
      if (!journal::read_all(fd, head, sizeof head, at)) break;
      if (at + sizeof head <= journal::kPage) {
        journal::read_first_page(journal::FileKey(st.st_dev, st.st_ino), at, sizeof head, head);
      }
      if (std::memcmp(head, signature, sizeof signature) != 0) continue;
      // Versions 2 and 3 keep their flags in the byte after the sizes.
      marked = head[8] >= 2 && (head[11] & 0x01) != 0;
      break;
    }
  }
  (void)::close(fd);
  return marked;
}

// The access list of an open for writing of the file at `path`: the file's
// persisted free-space information is dropped when its last writer did not
// close it.
inline H5::FileAccPropList write_access_list(const std::string& path) {
  H5::FileAccPropList fapl = strong_close_access_list();
  // (The test build can keep the information, as a library without the
  // property would, to reach the failing close.)
  if (test_seam::value("trust_persisted_free_space", 0.0) == 0 && persists_free_space(path) &&
      left_open_for_writing(path)) {
    ignore_persisted_free_space(fapl.getId());
  }
  return fapl;
}

}  // namespace detail
}  // namespace Corvane

#endif
