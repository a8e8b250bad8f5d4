// Why the object at a path of a file cannot be opened as what a caller
// wanted: what the link at that path is and where it leads. Failure texts
// name this cause after the object and the file ("a soft link to 'x', whose
// target is missing"), so that a user can tell a dangling or looping link,
// an external link, an object of another kind and a damaged object header
// apart. Nothing here throws or changes the file.
#ifndef CORVANE_STORAGE_HDF5_LINK_CAUSE_HPP
#define CORVANE_STORAGE_HDF5_LINK_CAUSE_HPP

#include <H5Cpp.h>

#include <string>
#include <vector>

#include "hdf5_error_stack.hpp"

namespace Corvane {

namespace detail {

// The object kind as failure texts name it.
inline const char* object_kind_text(H5O_type_t type) {
  switch (type) {
    case H5O_TYPE_GROUP:
      return "a group";
    case H5O_TYPE_DATASET:
      return "a dataset";
    case H5O_TYPE_NAMED_DATATYPE:
      return "a named datatype";
    default:
      return "an object of unknown kind";
  }
}

// The value of the soft or external link at `path` (its raw bytes); false
// when HDF5 cannot give it.
inline bool link_value(hid_t loc, const std::string& path, std::size_t size, std::vector<char>& value) {
  value.assign(size + 1, '\0');
  return H5Lget_val(loc, path.c_str(), value.data(), value.size(), H5P_DEFAULT) >= 0;
}

}  // namespace detail

// The cause why the object at `path` (from the file or group `loc`) cannot
// be opened as an object of the kind `wanted`; empty when nothing more can
// be told than that HDF5 refused it.
inline std::string unopenable_cause(hid_t loc, const std::string& path, H5O_type_t wanted) {
  std::string cause;
  H5E_BEGIN_TRY {
#if H5_VERSION_GE(1, 12, 0)
    H5L_info2_t link;
    const herr_t linked = H5Lget_info2(loc, path.c_str(), &link, H5P_DEFAULT);
#else
    H5L_info_t link;
    const herr_t linked = H5Lget_info(loc, path.c_str(), &link, H5P_DEFAULT);
#endif
    if (linked < 0) {
      cause = "the path cannot be followed to it";
    } else if (link.type == H5L_TYPE_SOFT) {
      std::vector<char> value;
      if (detail::link_value(loc, path, link.u.val_size, value)) {
        const std::string target(value.data());
        // A relative target is looked up from the group that holds the link.
        const std::string::size_type slash = path.find_last_of('/');
        const std::string from = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
        const std::string full = target.empty() || target[0] == '/' ? target : from + target;
        if (H5Lexists(loc, full.c_str(), H5P_DEFAULT) > 0) {
          cause = "a soft link to '" + target + "', which cannot be followed (the links loop or nest too deep)";
        } else {
          cause = "a soft link to '" + target + "', whose target is missing";
        }
      } else {
        cause = "a soft link that cannot be read";
      }
    } else if (link.type == H5L_TYPE_EXTERNAL) {
      std::vector<char> value;
      unsigned flags = 0;
      const char* file = nullptr;
      const char* object = nullptr;
      if (detail::link_value(loc, path, link.u.val_size, value) &&
          H5Lunpack_elink_val(value.data(), value.size(), &flags, &file, &object) >= 0 && file != nullptr &&
          object != nullptr) {
        cause = "an external link to '" + std::string(object) + "' in the file '" + std::string(file) +
                "', which cannot be opened";
      } else {
        cause = "an external link that cannot be read";
      }
    } else if (link.type == H5L_TYPE_HARD) {
#if H5_VERSION_GE(1, 12, 0)
      H5O_info2_t info;
      const herr_t got = H5Oget_info_by_name3(loc, path.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT);
#else
      H5O_info_t info;
      const herr_t got = H5Oget_info_by_name2(loc, path.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT);
#endif
      if (got < 0) {
        cause = "its object header cannot be read (the file is damaged)";
      } else if (info.type != wanted) {
        cause = std::string(detail::object_kind_text(info.type)) + ", not " + detail::object_kind_text(wanted);
      }
    } else {
      cause = "a link of a kind this library does not follow";
    }
  }
  H5E_END_TRY;
  return cause;
}

// The cause why an open of the object at `path` (from `loc`) as an object
// of the kind `wanted` failed just now: what the link there is and where it
// leads, or, when that tells nothing (an object of the wanted kind whose
// header reads), what HDF5 itself reported of the failed open. Call it first
// after the failed call: HDF5's report is gone after its next call.
inline std::string failed_open_cause(hid_t loc, const std::string& path, H5O_type_t wanted) {
  const std::string reported = innermost_hdf5_error();
  const std::string cause = unopenable_cause(loc, path, wanted);
  return cause.empty() ? reported : cause;
}

}  // namespace Corvane

#endif
