// What HDF5 itself found wrong when one of its calls failed: the deepest
// description on an error stack, below the API function that failed ("bad
// version number for layout message", "not a group"). HDF5 clears the
// calling thread's stack at the start of its next API call, so a failure
// text takes it first thing after the failed call, before anything else
// asks HDF5 about the object.
#ifndef CORVANE_STORAGE_HDF5_ERROR_STACK_HPP
#define CORVANE_STORAGE_HDF5_ERROR_STACK_HPP

#include <H5Cpp.h>

#include <string>

namespace Corvane {

namespace detail {

// Walking upward, entry 0 is the deepest one.
inline herr_t keep_innermost_error(unsigned n, const H5E_error2_t* err, void* out) {
  if (n == 0 && err != nullptr && err->desc != nullptr) *static_cast<std::string*>(out) = err->desc;
  return 0;
}

}  // namespace detail

// The deepest entry of an error stack: its description and the classes
// (major: the part of HDF5 that failed, minor: how) that tell a damaged or
// missing piece of the file from a wrong request.
struct Hdf5ErrorRecord {
  std::string desc;
  hid_t major = -1;
  hid_t minor = -1;
  bool empty() const { return desc.empty(); }
};

namespace detail {

inline herr_t keep_innermost_record(unsigned n, const H5E_error2_t* err, void* out) {
  if (n != 0 || err == nullptr) return 0;
  Hdf5ErrorRecord* rec = static_cast<Hdf5ErrorRecord*>(out);
  if (err->desc != nullptr) rec->desc = err->desc;
  rec->major = err->maj_num;
  rec->minor = err->min_num;
  return 0;
}

}  // namespace detail

inline Hdf5ErrorRecord innermost_hdf5_record(hid_t stack = H5E_DEFAULT) {
  Hdf5ErrorRecord rec;
  (void)H5Ewalk2(stack, H5E_WALK_UPWARD, detail::keep_innermost_record, &rec);
  return rec;
}

// The deepest description on the error stack `stack` (by default the calling
// thread's current one); empty when it holds none.
inline std::string innermost_hdf5_error(hid_t stack = H5E_DEFAULT) {
  std::string cause;
  (void)H5Ewalk2(stack, H5E_WALK_UPWARD, detail::keep_innermost_error, &cause);
  return cause;
}

}  // namespace Corvane

#endif
