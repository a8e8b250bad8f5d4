// What a routine call did to the objects that stood in its files before it.
//
// A call that fails keeps what it added (new datasets, groups, attributes),
// but one that removed or changed anything that existed before it is rolled
// back whole by the call's journal: its failure must never leave a table
// deleted, half overwritten or renamed. The store notes such a change here:
//  - every deletion or move of a link to an object the call did not create
//    (note_removal, or note_existing_changed where the object is not known),
//  - every write of values into a dataset the call did not create
//    (note_write_to), names datasets included,
//  - every attribute removed or written over (note_existing_changed).
// The R call frame clears the note when an outermost routine call starts
// (clear_call_changes) and reads it when the call fails
// (call_changed_existing): then the call is rolled back.
//
// Objects the call created are known by their file and address (recorded by
// note_created when they are linked), so that a call's work on its own new
// objects (a result written in blocks, a temporary deleted again) does not
// count. When the object of a change cannot be told, the change counts.
//
// Nothing here calls R or throws; every function is safe from any thread.
#ifndef CORVANE_STORAGE_CALL_CHANGES_HPP
#define CORVANE_STORAGE_CALL_CHANGES_HPP

#include <H5Cpp.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Corvane {

namespace detail {

struct CallChanges {
  std::atomic<bool> changed{false};
  std::mutex mutex;
  std::set<std::string> created;  // object_key of every object created in the call
};

inline CallChanges& call_changes() {
  static CallChanges* changes = new CallChanges();  // never destroyed: used until the process ends
  return *changes;
}

// The name the object's file was opened with, then its address in that file;
// empty when HDF5 cannot tell.
inline std::string file_name_key(hid_t object) {
  const ssize_t length = H5Fget_name(object, nullptr, 0);
  if (length <= 0) return std::string();
  std::vector<char> name(static_cast<std::size_t>(length) + 1, '\0');
  if (H5Fget_name(object, name.data(), name.size()) < 0) return std::string();
  return std::string(name.data(), static_cast<std::size_t>(length));
}

inline std::string address_key(const std::string& file, const void* address, std::size_t size) {
  if (file.empty()) return std::string();
  std::string key = file;
  key.push_back('\0');
  key.append(static_cast<const char*>(address), size);
  return key;
}

// The key of the open object `object`, or of the object at `path` from the
// location `loc` (path non-null); empty when it cannot be read.
inline std::string object_key(hid_t loc, const char* path) {
#if H5_VERSION_GE(1, 12, 0)
  H5O_info2_t info;
  const herr_t got = path == nullptr ? H5Oget_info3(loc, &info, H5O_INFO_BASIC)
                                     : H5Oget_info_by_name3(loc, path, &info, H5O_INFO_BASIC, H5P_DEFAULT);
  if (got < 0) return std::string();
  return address_key(file_name_key(loc), &info.token, sizeof(info.token));
#else
  H5O_info_t info;
  const herr_t got = path == nullptr ? H5Oget_info2(loc, &info, H5O_INFO_BASIC)
                                     : H5Oget_info_by_name2(loc, path, &info, H5O_INFO_BASIC, H5P_DEFAULT);
  if (got < 0) return std::string();
  return address_key(file_name_key(loc), &info.addr, sizeof(info.addr));
#endif
}

inline bool created_in_call(const std::string& key) {
  if (key.empty()) return false;
  CallChanges& c = call_changes();
  std::lock_guard<std::mutex> guard(c.mutex);
  return c.created.count(key) > 0;
}

}  // namespace detail

// Notes that the current call removed or changed something that existed
// before it (a link, a dataset's values or names, an attribute).
inline void note_existing_changed() noexcept { detail::call_changes().changed.store(true); }

// The same note, under the name the design of the rollback rule uses.
inline void note_destructive_change() noexcept { note_existing_changed(); }

// Whether the current call removed or changed anything that existed before it.
inline bool call_changed_existing() noexcept { return detail::call_changes().changed.load(); }

// Forgets the notes of the previous call; the frame calls it when an
// outermost routine call starts.
inline void clear_call_changes() noexcept {
  detail::CallChanges& c = detail::call_changes();
  c.changed.store(false);
  try {
    std::lock_guard<std::mutex> guard(c.mutex);
    c.created.clear();
  } catch (...) {
  }
}

// Records the open object `object` as created by the current call.
inline void note_created(hid_t object) noexcept {
  try {
    const std::string key = detail::object_key(object, nullptr);
    if (key.empty()) return;
    detail::CallChanges& c = detail::call_changes();
    std::lock_guard<std::mutex> guard(c.mutex);
    c.created.insert(key);
  } catch (...) {
  }
}

// Before the link `path` (from the location `loc`) is deleted or moved: a
// link to an object the call did not create counts as a change.
inline void note_removal(hid_t loc, const std::string& path) noexcept {
  if (call_changed_existing()) return;
  bool own = false;
  try {
    H5E_BEGIN_TRY {
      H5L_info_t link;
      // A soft or external link is the user's, whatever it points to.
      own = H5Lexists(loc, path.c_str(), H5P_DEFAULT) > 0 &&
            H5Lget_info(loc, path.c_str(), &link, H5P_DEFAULT) >= 0 && link.type == H5L_TYPE_HARD &&
            detail::created_in_call(detail::object_key(loc, path.c_str()));
    }
    H5E_END_TRY;
  } catch (...) {
    own = false;
  }
  if (!own) note_existing_changed();
}

// Before values are written into the open dataset `dataset`: one the call
// did not create counts as a change.
inline void note_write_to(hid_t dataset) noexcept {
  if (call_changed_existing()) return;
  bool own = false;
  try {
    std::string key;
    H5E_BEGIN_TRY { key = detail::object_key(dataset, nullptr); }
    H5E_END_TRY;
    own = detail::created_in_call(key);
  } catch (...) {
    own = false;
  }
  if (!own) note_existing_changed();
}

}  // namespace Corvane

#endif
