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

// The deepest description on the error stack `stack` (by default the calling
// thread's current one); empty when it holds none.
inline std::string innermost_hdf5_error(hid_t stack = H5E_DEFAULT) {
  std::string cause;
  (void)H5Ewalk2(stack, H5E_WALK_UPWARD, detail::keep_innermost_error, &cause);
  return cause;
}

}  // namespace Corvane

#endif
