// Corvane::hdf5Group: a file object plus the path of one group in that file,
// and the path functions that every storage operation uses (link test, group
// creation, link removal).
//
// Everything here runs on R's thread, outside parallel regions, and takes no
// HDF5 lock. Failures are std::runtime_error with fixed texts; a link that the
// removal routines cannot delete is no failure but a note on R's console
// (steps of larger calls use remove_link_reported, which prints nothing).
// Every object created is recorded as the call's own, every link deleted
// that is not noted as a change to what existed (call_changes.hpp).
//
// Accessor: getGroup() returns the group path exactly as it was given.
#ifndef CORVANE_STORAGE_HDF5_GROUP_HPP
#define CORVANE_STORAGE_HDF5_GROUP_HPP

#include <H5Cpp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Rcpp.h>

#include "../common/error.hpp"
#include "call_changes.hpp"
#include "hdf5_error_stack.hpp"
#include "hdf5_file.hpp"
#include "hdf5_id.hpp"
#include "hdf5_pipeline.hpp"

namespace Corvane {

namespace detail {

// The path of the group a link path lies in: what precedes its last "/", runs
// of "/" dropped; "/" for a link of the root, "" for a link of the location
// itself.
inline std::string parent_group_path(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  path.resize(slash);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path.empty() ? std::string("/") : path;
}

// Whether the group at `path` (relative to `loc`; "" for `loc` itself), whose
// link exists, is a group whose links HDF5 should be able to read. A link to
// something else (a dataset, a dangling soft or external link) is not.
// Raises the damage error when the object of a hard link cannot be opened.
inline bool link_is_group(hid_t loc, const std::string& path, const std::string& file) {
  if (path.empty()) {
    const H5I_type_t t = H5Iget_type(loc);
    return t == H5I_FILE || t == H5I_GROUP;
  }
  const hid_t obj = H5Oopen(loc, path.c_str(), H5P_DEFAULT);
  if (obj < 0) {
    H5L_info_t link;
    if (path != "/" && H5Lget_info(loc, path.c_str(), &link, H5P_DEFAULT) >= 0 && link.type != H5L_TYPE_HARD) {
      return false;
    }
    raise_storage_error(file + " is damaged: the object '" + path + "' cannot be read");
  }
  const bool group = H5Iget_type(obj) == H5I_GROUP;
  H5Oclose(obj);
  return group;
}

// A path in the file as one spelling: no leading, doubled or trailing "/".
inline std::string shown_link_path(const std::string& path) {
  std::string shown;
  for (char c : path) {
    if (c == '/' && (shown.empty() || shown.back() == '/')) continue;
    shown.push_back(c);
  }
  if (!shown.empty() && shown.back() == '/') shown.pop_back();
  return shown;
}

// The name of the file of an identifier, for messages ("the file" when HDF5
// gives none).
inline std::string file_name_of(hid_t loc) {
  std::string name;
  return h5_file_name(loc, name) ? name : std::string("the file");
}

}  // namespace detail

// Raises the storage error of a group that exists but whose links HDF5
// cannot read: "<file> is damaged: the group '<group>' cannot be read".
[[noreturn]] inline void raise_damaged_group(hid_t loc, const std::string& group) {
  raise_storage_error(detail::file_name_of(loc) + " is damaged: the group '" + group + "' cannot be read");
}

// The link test: whether a link exists at the path, relative to the location.
// H5Lexists reports a missing intermediate level (and the empty path) as an
// error (< 0), which counts as "no link", and so does a level that is no
// group. A group on the path whose links HDF5 cannot read (a damaged file) is
// no missing link: it raises the storage error "<file> is damaged: ...", so
// that nothing is ever created over what the damaged group still holds.
static inline bool pathExists(hid_t loc, const std::string& path) {
  try {
    htri_t res = H5Lexists(loc, path.c_str(), H5P_DEFAULT);
    if (res >= 0) return res > 0;
    if (path.find_first_not_of('/') == std::string::npos) return false;
    const std::string parent = detail::parent_group_path(path);
    if (!parent.empty() && parent != "/" && !pathExists(loc, parent)) return false;
    if (!detail::link_is_group(loc, parent, detail::file_name_of(loc))) return false;
    raise_damaged_group(loc, parent.empty() ? std::string("/") : parent);
  } catch (StorageError&) {
    throw;
  } catch (H5::FileIException&) {
    throw std::runtime_error("pathExists (File IException)");
  } catch (std::exception& e) {
    throw std::runtime_error(std::string("pathExists: ") + e.what());
  } catch (...) {
    throw std::runtime_error("pathExists (unknown reason)");
  }
}

// A new object that was made but could not be linked at its path (a level on
// the way that is a dataset or a soft link to nowhere, a group whose links a
// damaged file cannot take), or a new dataset that HDF5 refused to make (an
// extent, type or layout it does not take): the file exception, whose detail
// names the object, its path and its file, and HDF5's own cause of a refused
// dataset, for the creation's own failure text.
class LinkFailure : public H5::FileIException {
 public:
  LinkFailure(const char* func, const std::string& message) : H5::FileIException(func, message) {}
};

// Object creation that never leaves a half-made object open inside HDF5.
// H5Dcreate2 and H5Gcreate2 make the object, then link it: when the link
// cannot be made (in a group of a damaged file), HDF5 keeps the unlinked
// object open for good, the file's close then fails, and HDF5 frees the file
// but keeps its identifier, which the next close, or HDF5's own shutdown at
// the process's exit, reads freed memory through. Here the object is made
// without a link, then linked; when linking fails it is closed here, and HDF5
// drops an object that no link reaches. Failures are the file exception, as
// those of the file handle's own creation functions; a failed link is the
// LinkFailure, naming what could not be linked where.
inline hid_t link_new_object(hid_t object, H5::H5File* file, const std::string& path, const char* what) {
  if (object < 0) throw H5::FileIException(what, "creation failed");
  if (H5Olink(object, file->getId(), path.c_str(), H5P_DEFAULT, H5P_DEFAULT) < 0) {
    const char* kind = H5Iget_type(object) == H5I_GROUP ? "group" : "dataset";
    (void)H5Oclose(object);
    throw LinkFailure(what, std::string(kind) + " '" + detail::shown_link_path(path) + "' of file '" +
                                detail::file_name_of(file->getId()) + "' could not be linked");
  }
  note_created(object);
  return object;
}

// Call right after HDF5 refused to make the dataset `path` (H5Dcreate_anon
// returned a negative identifier), before any other HDF5 call clears the
// refusal from the error stack: throws the LinkFailure that names the
// dataset, its file and what HDF5 found wrong ("filters can only be used
// with chunked layout").
[[noreturn]] inline void refuse_new_dataset(H5::H5File* file, const std::string& path, const char* what) {
  const std::string cause = innermost_hdf5_error();
  throw LinkFailure(what, "dataset '" + detail::shown_link_path(path) + "' of file '" +
                              detail::file_name_of(file->getId()) + "' could not be created" +
                              (cause.empty() ? std::string() : ": " + cause));
}

// A new dataset at `path` of the file.
inline H5::DataSet create_dataset_at(H5::H5File* file, const std::string& path, const H5::DataType& type,
                                     const H5::DataSpace& space,
                                     const H5::DSetCreatPropList& dcpl = H5::DSetCreatPropList::DEFAULT,
                                     const H5::DSetAccPropList& dapl = H5::DSetAccPropList::DEFAULT) {
  const hid_t anon = H5Dcreate_anon(file->getId(), type.getId(), space.getId(), dcpl.getId(), dapl.getId());
  if (anon < 0) refuse_new_dataset(file, path, "createDataSet");
  const hid_t id = link_new_object(anon, file, path, "createDataSet");
  H5::DataSet dataset(id);  // takes a reference of its own
  (void)H5Idec_ref(id);
  return dataset;
}

// A new group at `path` of the file, closed at once.
inline void create_group_at(H5::H5File* file, const std::string& path) {
  const hid_t id = link_new_object(H5Gcreate_anon(file->getId(), H5P_DEFAULT, H5P_DEFAULT), file, path,
                                   "createGroup");
  (void)H5Gclose(id);
}

// Whether a link exists at the path of the open file. One trailing "/" is
// dropped (the root "/" stays whole). Does not switch error printing off: the
// front ends have done it.
inline bool exists_HDF5_element(H5::H5File* file, std::string element) {
  try {
    if (element.size() > 1 && element.back() == '/') element.pop_back();
    return pathExists(file->getId(), element);
  } catch (StorageError&) {
    throw;
  } catch (H5::FileIException&) {
    try {
      file->close();
    } catch (...) {
    }
    throw std::runtime_error("exists_HDF5_element (File IException)");
  } catch (std::exception& e) {
    throw std::runtime_error(std::string("exists_HDF5_element: ") + e.what());
  } catch (...) {
    throw std::runtime_error("exists_HDF5_element (unknown reason)");
  }
}

// Whether `name` can name a dataset. The last element of the path (after its
// last separator) must be a real link name: an empty one (an empty name, a
// path ending in "/") would address the group itself, and deleting or
// replacing "it" would delete the whole group; "." and ".." are not names
// either.
inline bool is_dataset_name(const std::string& name) {
  const std::string element = SplitElementName(name).element;
  return !element.empty() && element != "." && element != "..";
}

namespace detail {

// The refusal text of a name that cannot name a dataset, or "" when it can.
inline std::string dataset_name_refusal(const std::string& op, const std::string& name) {
  if (is_dataset_name(name)) return std::string();
  return op + ": '" + name + "' is not a valid dataset name";
}

}  // namespace detail

// Raises the storage error when `name` cannot name a dataset (see
// detail::dataset_name_refusal). Call before anything is touched.
inline void check_dataset_name(const std::string& op, const std::string& name) {
  std::string refusal = detail::dataset_name_refusal(op, name);
  if (!refusal.empty()) raise_storage_error(refusal);
}

namespace detail {

// Maps the HDF5 exception kinds of the removals to their texts.
[[noreturn]] inline void rethrow_removal_failure() {
  try {
    throw;
  } catch (H5::FileIException&) {
    throw std::runtime_error("remove_HDF5_multiple_elements_ptr (File IException)");
  } catch (H5::GroupIException&) {
    throw std::runtime_error("remove_HDF5_multiple_elements_ptr (Group IException)");
  } catch (H5::DataSetIException&) {
    throw std::runtime_error("remove_HDF5_multiple_elements_ptr (DataSet IException)");
  } catch (H5::DataSpaceIException&) {
    throw std::runtime_error("remove_HDF5_multiple_elements_ptr (DataSpace IException)");
  } catch (std::exception& e) {
    throw std::runtime_error(std::string("remove_HDF5_multiple_elements_ptr: ") + e.what());
  } catch (...) {
    throw std::runtime_error("remove_HDF5_multiple_elements_ptr (unknown reason)");
  }
}

}  // namespace detail

// Deletes the group itself when `elements` is empty, else each listed member
// (group, "/", member) in order. A link that cannot be deleted (a missing one)
// leaves a note on R's console and the removal goes on.
static inline void remove_HDF5_multiple_elements_ptr(H5::H5File* file, std::string strGroup,
                                                     Rcpp::StringVector elements) {
  try {
    H5::Exception::dontPrint();
    // The decoded chunks the store holds are written before links go.
    pipeline::Door door = pipeline::Door::for_links();
    if (!door.open()) throw std::runtime_error("the chunks held for a dataset could not be written");
    if (elements.size() == 0) {
      note_removal(file->getId(), strGroup);
      if (door.delete_link(file->getId(), strGroup.c_str()) < 0) {
        Rcpp::Rcout << "\n Error removing group: " << strGroup << "\n";
      }
      return;
    }
    for (R_xlen_t i = 0; i < elements.size(); ++i) {
      std::string element = strGroup + "/" + std::string(CHAR(STRING_ELT(elements, i)));
      note_removal(file->getId(), element);
      if (door.delete_link(file->getId(), element.c_str()) < 0) {
        Rcpp::Rcout << "\n Error removing : " << element << "\n";
      }
    }
  } catch (...) {
    detail::rethrow_removal_failure();
  }
}

// Deletes the one link at the full path inside the file.
static inline void remove_HDF5_multiple_elements_ptr(H5::H5File* file, std::string element) {
  try {
    H5::Exception::dontPrint();
    pipeline::Door door = pipeline::Door::for_links();
    if (!door.open()) throw std::runtime_error("the chunks held for a dataset could not be written");
    note_removal(file->getId(), element);
    if (door.delete_link(file->getId(), element.c_str()) < 0) {
      Rcpp::Rcout << "\n Error removing : " << element << "\n";
    }
  } catch (...) {
    detail::rethrow_removal_failure();
  }
}

// Deletes the one link at the full path `element`, as the one-element removal
// does, but a link that cannot be deleted is the caller's failure, not a
// note: returns "" on success, else the note's text without its line ends
// ("Error removing : <path>"), and prints nothing. For steps of a larger
// call, which must not report success after a removal that did not happen.
inline std::string remove_link_reported(H5::H5File* file, const std::string& element) {
  H5::Exception::dontPrint();
  pipeline::Door door = pipeline::Door::for_links();
  if (!door.open()) return "Error removing : " + element + ": the chunks held for a dataset could not be written";
  note_removal(file->getId(), element);
  if (door.delete_link(file->getId(), element.c_str()) >= 0) return std::string();
  return "Error removing : " + element;
}

class hdf5Group : public hdf5File {
 public:
  // On a file object: shares its handle (never owned) and creates the
  // group's missing levels.
  hdf5Group(hdf5File* file, std::string group)
      : hdf5File(file->getFilePath(), file->getFilename(), file->getFileptr(), false), groupname() {
    // The shared handle is that file's, so is the full path. Rebuilding it from
    // directory and name would lose the root of a file directly under "/"
    // ("/x.h5" splits into "" and "x.h5"), and objects that reopen the file by
    // this path (the names writer) would open "x.h5" relative to the working
    // directory instead.
    fullPath = file->getFullPath();
    if (pfile == nullptr) throw std::runtime_error("file pointer is null");
    if (!exists_HDF5_element(pfile, group)) create_HDF5_groups(group);
    groupname = group;
  }

  // On a full file path: opens its own read-write handle (owned). The group
  // is neither tested nor created.
  hdf5Group(std::string path, std::string group) : hdf5File(path, false), groupname() {
    openAndTakeGroup(true, group);
  }

  // On a bare handle: shares it (never owned). A null handle is replaced by
  // opening the (empty) full path, which fails as any unopenable file does.
  hdf5Group(H5::H5File* handle, std::string group)
      : hdf5File(std::string(), std::string(), handle, false), groupname() {
    openAndTakeGroup(pfile == nullptr, group);
  }

  // Creates every missing level of the path in this object's file, then makes
  // the path this object's group path. Runs of "/" count as one separator and
  // "." components name the level they stand in; levels are resolved from the
  // root. A level that exists is left alone, whatever it is (a dataset there
  // makes the next level fail). Each level is opened or created relative to
  // the one above it, so a path of L levels costs L link lookups, not the
  // L * (L + 1) / 2 of resolving every prefix from the root.
  void create_HDF5_groups(std::string path) {
    try {
      H5::Exception::dontPrint();
      std::vector<std::string> levels;
      std::string::size_type pos = 0;
      const std::string::size_type n = path.size();
      while (pos < n) {
        while (pos < n && path[pos] == '/') ++pos;
        if (pos >= n) break;
        std::string::size_type end = path.find('/', pos);
        if (end == std::string::npos) end = n;
        if (path.compare(pos, end - pos, ".") != 0) levels.push_back(path.substr(pos, end - pos));
        pos = end;
      }
      // The level reached so far: the root, then each group opened below it.
      // A dataset on the way cannot be opened as a group, and this fails as
      // creating below it always did; the last level, when it exists, is left
      // as it is (not even opened). A new level is made unlinked, then linked
      // (see link_new_object); a level whose links cannot be read is damage,
      // never a missing level.
      std::string reached;
      std::unique_ptr<OwnedId<H5Gclose>> level(new OwnedId<H5Gclose>(H5Gopen2(pfile->getId(), "/", H5P_DEFAULT)));
      if (!level->valid()) throw H5::FileIException("create_HDF5_groups", "H5Gopen2 failed");
      for (std::size_t i = 0; i < levels.size(); ++i) {
        const hid_t at = level->id();
        const char* component = levels[i].c_str();
        const htri_t found = H5Lexists(at, component, H5P_DEFAULT);
        if (found < 0) raise_damaged_group(at, reached.empty() ? std::string("/") : reached);
        const bool there = found > 0;
        reached = reached.empty() ? levels[i] : reached + "/" + levels[i];
        if (there && i + 1 == levels.size()) break;
        hid_t next = -1;
        if (there) {
          next = H5Gopen2(at, component, H5P_DEFAULT);
        } else {
          next = H5Gcreate_anon(pfile->getId(), H5P_DEFAULT, H5P_DEFAULT);
          if (next >= 0 && H5Olink(next, at, component, H5P_DEFAULT, H5P_DEFAULT) < 0) {
            (void)H5Gclose(next);
            throw LinkFailure("create_HDF5_groups", "group '" + reached + "' of file '" +
                                                        detail::file_name_of(pfile->getId()) + "' could not be linked");
          }
          if (next >= 0) note_created(next);
        }
        level.reset(new OwnedId<H5Gclose>(next));
        if (!level->valid()) throw H5::FileIException("create_HDF5_groups", "cannot open or create a group level");
      }
      groupname = path;
    } catch (LinkFailure& e) {
      throw std::runtime_error(with_system_cause("create_HDF5_groups_ptr (File IException): " + e.getDetailMsg()));
    } catch (H5::FileIException&) {
      throw std::runtime_error("create_HDF5_groups_ptr (File IException)");
    } catch (H5::GroupIException&) {
      throw std::runtime_error("create_HDF5_groups_ptr (Group IException)");
    }
  }

  const std::string& getGroup() const { return groupname; }

 protected:
  std::string groupname;  // the group path, exactly as the caller gave it

 private:
  // Opens the file read-write when `open`, then keeps the group path; failures carry the constructors' texts.
  void openAndTakeGroup(bool open, const std::string& group) {
    try {
      if (open) openFile("rw");
      groupname = group;
    } catch (H5::FileIException&) {
      throw std::runtime_error("hdf5Group (File IException)");
    } catch (H5::DataSetIException&) {
      throw std::runtime_error("hdf5Group (DataSet IException)");
    } catch (std::exception& e) {
      throw std::runtime_error(std::string("hdf5Group: ") + e.what());
    }
  }
};

}  // namespace Corvane

#endif
