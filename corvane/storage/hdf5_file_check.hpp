// The names and causes of the store's file opens: how two file names are
// compared, whether a path is an HDF5 file, what the file system says when a
// file cannot be opened or created (a dangling or looping link, a folder, a
// missing folder, no permission), and the format check that every open of a
// file not yet open in the process passes first (hdf5_file.hpp).
#ifndef CORVANE_STORAGE_HDF5_FILE_CHECK_HPP
#define CORVANE_STORAGE_HDF5_FILE_CHECK_HPP

#include <H5Cpp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "../common/error.hpp"
#include "hdf5_error_stack.hpp"
#include "hdf5_file_access.hpp"

namespace Corvane {
namespace detail {

// Lower-cased copy with every backslash read as "/": the form under which two
// file names are compared for "already open in this process".
inline std::string normalise_file_name(const std::string& name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// > 0 when the path names a readable HDF5 file, 0 when it does not, < 0 on a
// failure (a missing file, an empty path).
inline htri_t file_is_hdf5(const std::string& path) {
#if H5_VERSION_GE(1, 12, 0)
  return H5Fis_accessible(path.c_str(), H5P_DEFAULT);
#else
  return H5Fis_hdf5(path.c_str());
#endif
}

// The name under which HDF5 opened the file of identifier `id`. The length
// is asked for first, so a name of any length is read whole and nothing is
// read beyond what HDF5 wrote. False when HDF5 gives no name.
inline bool h5_file_name(hid_t id, std::string& name) {
  ssize_t len = H5Fget_name(id, nullptr, 0);
  if (len <= 0) return false;
  std::vector<char> buf(static_cast<size_t>(len) + 1, '\0');
  ssize_t got = H5Fget_name(id, buf.data(), buf.size());
  if (got <= 0) return false;
  name.assign(buf.data(), static_cast<size_t>(got < len ? got : len));
  return true;
}

// Whether something other than a regular file (a named pipe, a device, a
// directory, a socket) stands at the path. Opening a named pipe would block
// until another process writes to it, so such paths are refused before any
// open; a path that cannot be examined is left to HDF5.
inline bool is_special_file(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// Whether nothing stands at the path: a missing file or a symbolic link whose
// target is missing. An empty path, or one whose existence cannot be
// established, is left to the format check.
inline bool is_missing_file(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

// The file's name as failure texts show it: quoted, so that an empty name
// and one with blanks read as what they are.
inline std::string quoted_file(const std::string& path) { return "'" + path + "'"; }

// The folder a path names a file in ("." for a bare name).
inline std::string folder_of(const std::string& path) {
  const std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Why nothing can be made or opened at the path, as far as the file system
// tells: an empty name, a symbolic link to nowhere or in a loop of symbolic
// links, something that is not a regular file, a folder that is missing or
// may not be written, a file that may not be read or written. Empty when
// none of these holds. `write` says whether the file is to be created or
// written (else read).
inline std::string path_failure_cause(const std::string& path, bool write) {
  if (path.empty()) return "the file name is empty";
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) {
    const bool loop = errno == ELOOP;
    std::vector<char> target(4096, '\0');
    const ssize_t len = ::readlink(path.c_str(), target.data(), target.size() - 1);
    const std::string to = len > 0 ? " '" + std::string(target.data(), static_cast<size_t>(len)) + "'" : std::string();
    // A chain of links that comes back to itself leads nowhere either, but
    // nothing is missing in it.
    if (loop) {
      return "it is a symbolic link to" + (to.empty() ? std::string(" a target") : to) +
             " in a loop of symbolic links (" + std::strerror(ELOOP) + ")";
    }
    return "it is a symbolic link whose target" + to + " is missing";
  }
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (::access(path.c_str(), write ? (R_OK | W_OK) : R_OK) != 0) return std::strerror(errno);
    return std::string();
  }
  const std::string folder = folder_of(path);
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return "the folder '" + folder + "' does not exist";
    return std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
  if (write && ::access(folder.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return std::string();
}

// Whether HDF5 refused to open a file because its superblock (version 3, as
// HDF5's newest format writes it) carries the open-for-writing mark of
// another program: set while a writer, or a SWMR writer, has the file open,
// and left set when that program ended without closing it. HDF5 1.10 and
// 1.14 say "file is already open for write (may use <h5clear file> to clear
// file consistency flags)" (1.14 says "write/SWMR write") on the error stack.
inline bool refused_as_open_for_writing(const Hdf5ErrorRecord& found) {
  return found.desc.find("already open for write") != std::string::npos;
}

// The cause of that refusal, and what clears the mark.
inline std::string open_for_writing_mark_cause(const std::string& path) {
  return "it is marked open for writing by another program (its HDF5 superblock's open-for-writing flag is "
         "set); if no program has it open any more, clear the mark with 'h5clear -s " + path + "'";
}

// The format check's open of the file, read-only through `fapl`. When HDF5
// refuses it, `refusal` holds what HDF5 found wrong and the file exception of
// HDF5's C++ API is thrown ("H5Fopen failed"). The store's file driver makes
// HDF5 calls of its own while HDF5 undoes a failed open, which clear the
// error stack of all but the last entry ("unable to open file"): HDF5's
// cause is read from a second read-only open through HDF5's default driver,
// right after it fails.
inline H5::H5File open_for_check(const std::string& path, const H5::FileAccPropList& fapl,
                                 Hdf5ErrorRecord& refusal) {
  const hid_t id = H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl.getId());
  if (id < 0) {
    refusal = innermost_hdf5_record();
    const hid_t plain = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (plain < 0) {
      refusal = innermost_hdf5_record();
    } else {
      (void)H5Fclose(plain);
    }
    throw H5::FileIException("H5File constructor", "H5Fopen failed");
  }
  H5::H5File file(id);  // takes a reference of its own
  (void)H5Idec_ref(id);
  return file;
}

// ": <cause>" when there is one, else nothing.
inline std::string with_cause(const std::string& cause) { return cause.empty() ? cause : ": " + cause; }

// The format check: the file must be an HDF5 file whose root group opens.
// Returns only when it passed; otherwise throws the storage error.
inline void checkHDF5File(const std::string& path) {
  try {
    H5::Exception::dontPrint();
    if (file_is_hdf5(path) <= 0) {
      const std::string cause = path_failure_cause(path, false);
      raise_storage_error(path.empty() ? "File is not in HDF5 format: " + cause
                                       : "File is not in HDF5 format: " + quoted_file(path) + with_cause(cause));
    }
    Hdf5ErrorRecord refusal;
    try {
      H5::FileAccPropList fapl = strong_close_access_list();
      H5::H5File trial = open_for_check(path, fapl, refusal);
      // Why the root group does not open: what HDF5 found wrong (taken first,
      // before another HDF5 call clears it), else what the file system says.
      const auto root_cause = [&path]() {
        std::string cause = innermost_hdf5_error();
        if (cause.empty()) cause = path_failure_cause(path, false);
        return with_cause(cause.empty() ? cause : "the root group cannot be opened: " + cause);
      };
      try {
        H5::Group root = trial.openGroup("/");
        root.close();
      } catch (H5::GroupIException& e) {
        const std::string cause = root_cause();
        raise_storage_error("(checkHDF5File) Root group access failed: " + e.getDetailMsg() + ": " + quoted_file(path) +
                            cause);
      } catch (H5::Exception& e) {
        const std::string cause = root_cause();
        raise_storage_error("(checkHDF5File) Structure validation failed: " + e.getDetailMsg() + ": " +
                            quoted_file(path) + cause);
      }
      trial.close();
    } catch (H5::FileIException& e) {
      const std::string cause = refused_as_open_for_writing(refusal) ? open_for_writing_mark_cause(path)
                                                                             : path_failure_cause(path, false);
      raise_storage_error("(checkHDF5File) Cannot open file: " + e.getDetailMsg() + ": " + quoted_file(path) +
                          with_cause(cause));
    } catch (H5::Exception& e) {
      raise_storage_error("HDF5 Exception during file opening: " + e.getDetailMsg() + ": " + quoted_file(path));
    }
  } catch (StorageError&) {
    throw;
  } catch (std::exception& e) {
    raise_storage_error(std::string("(checkHDF5File): ") + e.what());
  } catch (...) {
    raise_storage_error("(checkHDF5File): Unknown exception occurred");
  }
}

}  // namespace detail
}  // namespace Corvane

#endif
