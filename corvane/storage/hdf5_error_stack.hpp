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

// The deepest entry of an error stack that is not a search for a plugin:
// its description and the classes (major: the HDF5 component that failed,
// minor: how) that tell a damaged piece of the file from a wrong request.
// A filter that is not built in is searched for among the plugins first, and
// the search's own failures ("can't open directory") lie below the one that
// names the filter; `plugin_missing` tells that such a search failed.
struct Hdf5ErrorRecord {
  std::string desc;
  hid_t major = -1;
  hid_t minor = -1;
  bool plugin_missing = false;
  bool empty() const { return desc.empty(); }
};

namespace detail {

inline herr_t keep_innermost_record(unsigned, const H5E_error2_t* err, void* out) {
  if (err == nullptr) return 0;
  Hdf5ErrorRecord* rec = static_cast<Hdf5ErrorRecord*>(out);
  if (err->maj_num == H5E_PLUGIN) {
    rec->plugin_missing = true;
  } else if (rec->major == -1) {
    if (err->desc != nullptr) rec->desc = err->desc;
    rec->major = err->maj_num;
    rec->minor = err->min_num;
  }
  return 0;
}

}  // namespace detail

inline Hdf5ErrorRecord innermost_hdf5_record(hid_t stack = H5E_DEFAULT) {
  Hdf5ErrorRecord rec;
  (void)H5Ewalk2(stack, H5E_WALK_UPWARD, detail::keep_innermost_record, &rec);
  return rec;
}

// While alive, keeps the deepest entry of the first HDF5 call that fails on
// this thread, and prints nothing. A C++ exception of HDF5's C++ API comes
// too late to ask: the objects it unwinds (a dataspace) close through HDF5,
// which clears the stack. Use it under the HDF5 lock.
class FirstHdf5Failure {
 public:
  FirstHdf5Failure() {
    if (H5Eget_auto2(H5E_DEFAULT, &old_func_, &old_data_) < 0) {
      old_func_ = nullptr;
      old_data_ = nullptr;
    }
    (void)H5Eset_auto2(H5E_DEFAULT, keep, &found_);
  }
  ~FirstHdf5Failure() { (void)H5Eset_auto2(H5E_DEFAULT, old_func_, old_data_); }
  FirstHdf5Failure(const FirstHdf5Failure&) = delete;
  FirstHdf5Failure& operator=(const FirstHdf5Failure&) = delete;
  const Hdf5ErrorRecord& found() const { return found_; }

 private:
  static herr_t keep(hid_t stack, void* data) {
    Hdf5ErrorRecord* found = static_cast<Hdf5ErrorRecord*>(data);
    if (found->empty()) *found = innermost_hdf5_record(stack);
    return 0;
  }
  H5E_auto2_t old_func_ = nullptr;
  void* old_data_ = nullptr;
  Hdf5ErrorRecord found_;
};

// The deepest description on the error stack `stack` (by default the calling
// thread's current one); empty when it holds none.
inline std::string innermost_hdf5_error(hid_t stack = H5E_DEFAULT) {
  std::string cause;
  (void)H5Ewalk2(stack, H5E_WALK_UPWARD, detail::keep_innermost_error, &cause);
  return cause;
}

}  // namespace Corvane

#endif
