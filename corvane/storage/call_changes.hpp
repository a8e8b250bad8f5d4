// What a routine call did to the objects that stood in its files before it.
//
// A call that fails keeps what it added (new datasets, groups, attributes);
// one that added nothing is rolled back (what HDF5 wrote of its own while the
// file was open for writing goes too: a refused call leaves the file as it
// was, byte for byte). One that removed or changed anything that existed
// before it is rolled back whole by the call's journal: its failure must never leave a table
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
// What a failed call keeps must be whole: it never keeps a dataset whose
// writing did not finish (created, then left half written or holding only
// its zero fill), nor a file it created with nothing finished in it. A
// WriteMark, held by the object that writes a dataset (hdf5Dataset, the
// names writers), marks a dataset the call created as being written from
// its creation or its first write until the mark ends: ended while an
// exception unwinds the writer, the dataset is unfinished; ended on the
// normal way out, it is finished (and a later writer that finishes it
// normally makes it whole again). A front end whose results make sense only
// all together (the analysis's tree of results) holds an UnfinishedWork for
// the span of its writes. note_created_file records a file the call
// created. When the call fails, call_left_unfinished() tells the frame to
// roll it back whole (the journal then removes the files it created).
//
// Nothing here calls R or throws; every function is safe from any thread.
#ifndef CORVANE_STORAGE_CALL_CHANGES_HPP
#define CORVANE_STORAGE_CALL_CHANGES_HPP

#include <H5Cpp.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Corvane {

namespace detail {

struct CallChanges {
  std::atomic<bool> changed{false};
  std::atomic<bool> work_abandoned{false};  // an UnfinishedWork ended by an exception
  std::atomic<bool> added{false};           // an object or an attribute was added
  std::mutex mutex;
  std::set<std::string> created;  // object_key of every object created in the call
  // Datasets the call created whose writer was ended by an exception, with
  // the step at which it was.
  std::map<std::string, unsigned long> unfinished;
  std::set<std::string> created_files;   // file_identity of every file the call created
  std::set<std::string> finished_files;  // those that hold a dataset whose writing finished
  unsigned long step = 0;                // orders the begins and ends of writers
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

// The device and inode of the file at `path` ("" when it cannot be read):
// the same file whatever name it was opened under.
inline std::string path_identity(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::string();
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// The identity of the file of the open object `object`.
inline std::string file_identity(hid_t object) { return path_identity(file_name_key(object)); }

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
  c.work_abandoned.store(false);
  c.added.store(false);
  try {
    std::lock_guard<std::mutex> guard(c.mutex);
    c.created.clear();
    c.unfinished.clear();
    c.created_files.clear();
    c.finished_files.clear();
  } catch (...) {
  }
}

// Whether the current call leaves something unfinished: a dataset it created
// whose writing an exception ended, a file it created in which no dataset's
// writing finished, or work that must be kept whole (UnfinishedWork) that an
// exception ended. A call that fails so is rolled back whole.
inline bool call_left_unfinished() noexcept {
  detail::CallChanges& c = detail::call_changes();
  if (c.work_abandoned.load()) return true;
  try {
    std::lock_guard<std::mutex> guard(c.mutex);
    if (!c.unfinished.empty()) return true;
    for (const std::string& file : c.created_files) {
      if (c.finished_files.count(file) == 0) return true;
    }
    return false;
  } catch (...) {
    return true;
  }
}

// Records the file at `path` as created by the current call (a file it
// truncated counts too): kept by a failed call only when a dataset's writing
// finished in it.
inline void note_created_file(const std::string& path) noexcept {
  try {
    const std::string id = detail::path_identity(path);
    if (id.empty()) return;
    detail::CallChanges& c = detail::call_changes();
    std::lock_guard<std::mutex> guard(c.mutex);
    c.created_files.insert(id);
  } catch (...) {
  }
}

// The writing of one dataset by one writer (see the top of this file). Not
// shared between threads: a writer whose writes run on several threads
// begins it under a lock of its own (hdf5Dataset: the HDF5 lock).
class WriteMark {
 public:
  WriteMark() noexcept : exceptions_(std::uncaught_exceptions()) {}
  ~WriteMark() { end(); }
  WriteMark(const WriteMark&) = delete;
  WriteMark& operator=(const WriteMark&) = delete;

  // The writer is about to create or write the open dataset `object`: one
  // the call created is being written until end(). A mark on another dataset
  // ends first, as on the normal way out.
  void begin(hid_t object) noexcept {
    if (begun_ && object == id_) return;
    end();
    try {
      begun_ = true;
      id_ = object;
      key_ = detail::object_key(object, nullptr);
      if (!detail::created_in_call(key_)) {
        key_.clear();  // a dataset that stood before the call: its writes count as changes
        return;
      }
      file_ = detail::file_identity(object);
      detail::CallChanges& c = detail::call_changes();
      std::lock_guard<std::mutex> guard(c.mutex);
      step_ = ++c.step;
    } catch (...) {
      key_.clear();
    }
  }

  // Ends the mark: the dataset is unfinished when an exception that was not
  // in flight when the writer was made is unwinding, else finished.
  void end() noexcept { finish(false); }

  // Ends the mark with the dataset unfinished: for a writer that reports its
  // failure after it has closed the dataset.
  void abandon() noexcept { finish(true); }

 private:
  void finish(bool failed) noexcept {
    if (!begun_) return;
    begun_ = false;
    id_ = -1;
    if (key_.empty()) return;
    const bool unwinding = failed || std::uncaught_exceptions() > exceptions_;
    try {
      detail::CallChanges& c = detail::call_changes();
      std::lock_guard<std::mutex> guard(c.mutex);
      if (unwinding) {
        c.unfinished[key_] = ++c.step;
      } else {
        std::map<std::string, unsigned long>::iterator it = c.unfinished.find(key_);
        // Left unfinished by a writer ended before this one began: written
        // again from its start since, and finished now.
        if (it != c.unfinished.end() && it->second < step_) c.unfinished.erase(it);
        if (!file_.empty()) c.finished_files.insert(file_);
      }
    } catch (...) {
      detail::call_changes().work_abandoned.store(true);  // cannot be told: counts as unfinished
    }
    key_.clear();
  }

  int exceptions_;
  bool begun_ = false;
  hid_t id_ = -1;
  unsigned long step_ = 0;
  std::string key_;   // object_key of a dataset the call created; empty otherwise
  std::string file_;  // file_identity of its file
};

// Work whose writes are kept only all together: while it is alive, an
// exception that ends it makes the call's failure roll the call back whole.
class UnfinishedWork {
 public:
  UnfinishedWork() noexcept : exceptions_(std::uncaught_exceptions()) {}
  ~UnfinishedWork() {
    if (std::uncaught_exceptions() > exceptions_) detail::call_changes().work_abandoned.store(true);
  }
  UnfinishedWork(const UnfinishedWork&) = delete;
  UnfinishedWork& operator=(const UnfinishedWork&) = delete;

 private:
  int exceptions_;
};

// Notes that the current call added an attribute (objects are noted by
// note_created()).
inline void note_added() noexcept { detail::call_changes().added.store(true); }

// Whether the current call added anything to its files: a failed call that
// added nothing has nothing to keep, and is rolled back, so that what HDF5
// itself wrote while the file was open for writing (its free-space records,
// the times of the objects holding them) goes too.
inline bool call_added_any() noexcept { return detail::call_changes().added.load(); }

// Records the open object `object` as created by the current call.
inline void note_created(hid_t object) noexcept {
  note_added();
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
    std::string key;
    H5E_BEGIN_TRY {
      H5L_info_t link;
      // A soft or external link is the user's, whatever it points to.
      if (H5Lexists(loc, path.c_str(), H5P_DEFAULT) > 0 && H5Lget_info(loc, path.c_str(), &link, H5P_DEFAULT) >= 0 &&
          link.type == H5L_TYPE_HARD) {
        key = detail::object_key(loc, path.c_str());
      }
    }
    H5E_END_TRY;
    own = detail::created_in_call(key);
    if (own) {
      // An unfinished dataset of the call that the call removes again is
      // left in no file.
      detail::CallChanges& c = detail::call_changes();
      std::lock_guard<std::mutex> guard(c.mutex);
      c.unfinished.erase(key);
    }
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
