// Subset, move and copy of a matrix dataset that a Corvane::hdf5Dataset holds
// open: createSubsetDataset (selected rows or columns into a new dataset of the
// same file), moveDataset (rename or move inside the file, names included) and
// copyToFile (block by block into another HDF5 file).
//
// All three run on R's thread, outside parallel regions, and report failures as
// the storage layer's error (an R error with exactly the text). Nothing is
// rolled back: a subset or copy interrupted by a failure leaves its partly
// written output in the file.
#ifndef CORVANE_STORAGE_HDF5_SUBSET_HPP
#define CORVANE_STORAGE_HDF5_SUBSET_HPP

#include <H5Cpp.h>
#include <RcppEigen.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../common/error.hpp"
#include "../common/interrupt.hpp"
#include "hdf5_chunk_io.hpp"
#include "hdf5_dataset_class.hpp"
#include "hdf5_lock.hpp"
#include "hdf5_names.hpp"
#include "hdf5_pipeline.hpp"

namespace Corvane {

namespace detail {

// A path inside a file in one spelling: runs of "/" count as one separator and
// leading and trailing "/" are dropped, so "//x", "/x" and "x" are the same
// link, and so are "g/x" and "/g//x/". The root itself becomes "".
inline std::string normalise_element_path(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && (out.empty() || out.back() == '/')) continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Whether the normalised path `outer` is `inner` itself or a group above it.
inline bool path_is_or_contains(const std::string& outer, const std::string& inner) {
  if (outer.empty()) return true;  // the root group holds everything
  if (outer == inner) return true;
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
         inner[outer.size()] == '/';
}

// Whether something (an ordinary file, a directory, ...) exists at the path.
inline bool file_system_entry_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Whether the file named `other` is the file behind `open` (a handle of this
// process) or at `openPath` (the name it was opened under, which may be
// empty). Names are compared as "already open in this process" compares them
// (letter case and the kind of separator aside); two existing names that
// lead to the same file on disk (another spelling of its directory, a link)
// are the same file too.
inline bool is_same_file(H5::H5File* open, const std::string& openPath, const std::string& other) {
  std::vector<std::string> names;
  if (!openPath.empty()) names.push_back(openPath);
  std::string openName;
  if (open != nullptr && H5Iis_valid(open->getId()) > 0 && h5_file_name(open->getId(), openName)) {
    names.push_back(openName);
  }
  struct stat otherStat;
  const bool otherExists = ::stat(other.c_str(), &otherStat) == 0;
  const std::string wanted = normalise_file_name(other);
  for (const std::string& n : names) {
    if (normalise_file_name(n) == wanted) return true;
    struct stat st;
    if (otherExists && ::stat(n.c_str(), &st) == 0 && st.st_dev == otherStat.st_dev && st.st_ino == otherStat.st_ino) {
      return true;
    }
  }
  return false;
}

// The refusal of an output that would replace the dataset it is made from:
// `outFull` (as given) is the source `sourceFull` itself or a group that holds
// it, and creating the output with overwrite would delete that link first.
inline void refuse_output_holding_source(const std::string& outFull, const std::string& sourceFull) {
  if (path_is_or_contains(normalise_element_path(outFull), normalise_element_path(sourceFull))) {
    raise_storage_error("Destination " + outFull + " holds the dataset " + sourceFull +
                        " and cannot be replaced by it");
  }
}

inline std::string format_index_out_of_bounds(int index) {
  return "Index " + std::to_string(index) + " out of bounds";
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Subset
// ---------------------------------------------------------------------------

// Copies the R rows (byRows) or R columns at the 0-based positions `indices`
// into a new dataset <group>/<name> of the same file: output position i takes
// source position indices[i]; duplicates and any order are allowed. An empty
// group means this object's group, an empty name this object's name followed
// by "_subset". An existing dataset there is replaced. The output is created
// with this object's element type name and the default level (chunks, deflate
// 6, shuffle); values travel as doubles.
//
// The matrix shape is read from the working dimensions as opening leaves them:
// R columns = first value, R rows = second (dataset order).
//
// An output path that is the source itself or a group holding it (in any
// spelling) is refused before anything is created: replacing it would delete
// the source.
//
// WARNING: the output is created before the HDF5 lock is taken (a replacing
// creation writes its zeros under that lock, which is not re-entrant); the
// transfers then call HDF5 directly under the lock rather than through the
// block read and write, which take the lock themselves.
inline void hdf5Dataset::createSubsetDataset(std::vector<int> indices, bool byRows, std::string outGroup,
                                             std::string outName) {
  if (pdataset == nullptr || indices.empty()) raise_storage_error("Dataset not open or indices empty");

  const hsize_t rCols = dimDatasetinFile[0];
  const hsize_t rRows = dimDatasetinFile[1];
  const hsize_t bound = byRows ? rRows : rCols;
  for (int k : indices) {
    if (k < 0 || static_cast<hsize_t>(k) >= bound) raise_storage_error(detail::format_index_out_of_bounds(k));
  }

  if (outGroup.empty()) outGroup = groupname;
  if (outName.empty()) outName = name + "_subset";
  detail::refuse_output_holding_source(outGroup + "/" + outName, groupname + "/" + name);
  check_dataset_name("createSubsetDataset", outName);
  const hsize_t n = static_cast<hsize_t>(indices.size());

  // Shares this object's file handle; never closes the file.
  std::unique_ptr<hdf5Dataset> out(new hdf5Dataset(pfile, outGroup, outName, true));
  if (byRows) {
    out->createDataset(n, rCols, type, -1);  // extent {R columns, n}
  } else {
    out->createDataset(rRows, n, type, -1);  // extent {n, R rows}
  }

  std::string failure;
  // HDF5's pipeline copies the rows: what the store holds is written first.
  pipeline::Door door(-1, pipeline::Door::Held::Every);
  if (!door.open()) raise_storage_error("createSubsetDataset: the chunks held for a dataset could not be written");
  {
    HDF5LockGuard lock;
    try {
      H5::Exception::dontPrint();
      H5::DataSpace sourceSpace = pdataset->getSpace();
      H5::DataSpace outSpace = out->pdataset->getSpace();
      const hsize_t count[2] = {byRows ? rCols : 1, byRows ? 1 : rRows};
      H5::DataSpace memspace(2, count);
      std::vector<double> buffer(static_cast<size_t>(count[0] * count[1]), 0.0);
      for (hsize_t i = 0; i < n; ++i) {
        const hsize_t k = static_cast<hsize_t>(indices[static_cast<size_t>(i)]);
        const hsize_t sourceOffset[2] = {byRows ? 0 : k, byRows ? k : 0};
        const hsize_t outOffset[2] = {byRows ? 0 : i, byRows ? i : 0};
        sourceSpace.selectHyperslab(H5S_SELECT_SET, count, sourceOffset);
        outSpace.selectHyperslab(H5S_SELECT_SET, count, outOffset);
        door.read(*pdataset, buffer.data(), H5::PredType::NATIVE_DOUBLE, memspace, sourceSpace);
        door.write(*out->pdataset, buffer.data(), H5::PredType::NATIVE_DOUBLE, memspace, outSpace);
      }
    } catch (H5::DataSetIException&) {
      failure = "createSubsetDataset (DataSet IException)";
    }
    // A failed copy leaves the output unfinished (call_changes.hpp).
    if (!failure.empty()) out->writing_.abandon();
    // The output's dataset handle closes here, still under the lock; the
    // shared file stays open.
    out.reset();
  }
  if (!failure.empty()) {
    close_dataset_file();
    raise_storage_error(failure);
  }
}

// ---------------------------------------------------------------------------
// Move
// ---------------------------------------------------------------------------

// Moves the dataset's link to newPath (a full path inside the same file) and
// leaves the object open on it. With overwrite an existing dataset at newPath
// is replaced; without it a note is printed and nothing changes.
//
// Rules that keep the data safe:
//  1. Paths are compared in one spelling (normalise_element_path), so "//x"
//     and "/x", or "g/x" and "/g/x", are the dataset's own location: nothing
//     is deleted and nothing moves.
//  2. The destination deleted for overwrite is never the dataset itself nor a
//     group that holds it: such a move is refused before anything changes.
//  3. The names group "<group>/.<name>_dimnames" moves with the dataset; a
//     names group already standing at the new place (left by a replaced
//     dataset, or stale) is dropped first, so the moved dataset never shows
//     another dataset's names.
inline void hdf5Dataset::moveDataset(std::string newPath, bool overwriteExisting) {
  H5::Exception::dontPrint();
  if (newPath.empty()) raise_storage_error("New path cannot be empty");
  if (pdataset == nullptr) raise_storage_error("Dataset is not open");

  const ElementPath target = SplitElementName(newPath);
  const std::string oldGroup = groupname;
  const std::string oldName = name;
  const std::string oldFull = oldGroup + "/" + oldName;
  const std::string newFull = target.path + "/" + target.element;
  const std::string oldNorm = detail::normalise_element_path(oldFull);
  const std::string newNorm = detail::normalise_element_path(newFull);

  if (oldNorm == newNorm) {
    Rcpp::Rcout << "Dataset is already at the specified location" << std::endl;
    return;
  }
  // A path ending in "/" (or in "." or "..") names no dataset: replacing
  // "it" would delete the group at that path.
  check_dataset_name("moveDataset", newPath);

  try {
    if (target.path != "/" && !exists_HDF5_element(pfile, target.path)) {
      // create_HDF5_groups makes its path this object's group path: the
      // object stays on its old group until the move has succeeded.
      create_HDF5_groups(target.path);
      groupname = oldGroup;
    }

    if (exists_HDF5_element(pfile, newFull)) {
      if (!overwriteExisting) {
        Rcpp::Rcout << "Destination dataset already exists: " << newFull << ". Set overwrite = TRUE to replace it."
                    << std::endl;
        return;
      }
      if (detail::path_is_or_contains(newNorm, oldNorm)) {
        raise_storage_error("Destination " + newFull + " holds the dataset " + oldFull +
                            " and cannot be replaced by it");
      }
      // A destination that cannot be removed fails the move (which is then
      // rolled back whole), without a note on the console.
      const std::string kept = remove_link_reported(pfile, newFull);
      if (!kept.empty()) raise_storage_error("moveDataset: " + kept);
    }

    // What the store holds is written before the link moves (the dataset's
    // own chunks, and those of any dataset below the names group that follows it).
    pipeline::Door door = pipeline::Door::for_links();
    if (!door.open()) {
      raise_storage_error("moveDataset: the chunks held for '" + oldFull + "' could not be written");
    }
    try {
      if (H5Iis_valid(pdataset->getId()) > 0) pdataset->close();
    } catch (...) {
    }
    delete pdataset;
    pdataset = nullptr;

    // Moving a link is a change to what existed (call_changes.hpp).
    note_removal(pfile->getId(), oldFull);
    if (door.move_link(pfile->getId(), oldFull.c_str(), pfile->getId(), newFull.c_str()) < 0) {
      raise_storage_error("Failed to move dataset from " + oldFull + " to " + newFull);
    }

    // The names group follows the dataset.
    const std::string oldNames = detail::names_group_path(oldGroup, oldName);
    const std::string newNames = detail::names_group_path(target.path, target.element);
    if (exists_HDF5_element(pfile, newNames)) {
      const std::string kept = remove_link_reported(pfile, newNames);
      if (!kept.empty()) raise_storage_error("moveDataset: " + kept);
    }
    const bool hasRownames = exists_HDF5_element(pfile, oldNames + "/1");
    const bool hasColnames = exists_HDF5_element(pfile, oldNames + "/2");
    if (!hasRownames) Rcpp::Rcout << "\nNo rownames to move";
    if (!hasColnames) Rcpp::Rcout << "\nNo colnames to move";
    bool namesMoved = false;
    if (exists_HDF5_element(pfile, oldNames)) {
      note_removal(pfile->getId(), oldNames);
      namesMoved =
          door.move_link(pfile->getId(), oldNames.c_str(), pfile->getId(), newNames.c_str()) >= 0;
      if (!namesMoved) {
        if (hasRownames) Rcpp::Rcerr << "Warning: Failed to move rownames dataset" << std::endl;
        if (hasColnames) Rcpp::Rcerr << "Warning: Failed to move colnames dataset" << std::endl;
      }
    }
    rownamesDataset = (namesMoved && hasRownames) ? newNames + "/1" : std::string();
    colnamesDataset = (namesMoved && hasColnames) ? newNames + "/2" : std::string();

    groupname = target.path;
    name = target.element;
    pdataset = new H5::DataSet(chunk_io::open_with_cache(pfile, newFull));
    getDimensExistingDataset();
  } catch (H5::Exception&) {
    const std::string suffix = detail::h5_class_suffix();
    if (suffix.empty()) throw;
    close_dataset_file();
    raise_storage_error("moveDataset" + suffix);
  }
}

// ---------------------------------------------------------------------------
// Copy to another file
// ---------------------------------------------------------------------------

// Copies the dataset to <group>/<name> of the HDF5 file `file`, blockRows
// positions of the first HDF5 dimension (R columns) at a time. A missing file
// is created empty; an existing file is never truncated. The destination is a
// double dataset of the same extent; names and attributes are not copied.
// blockRows must be positive (0 would make no progress). With overwrite, a
// destination in the source's own file that is the source itself or a group
// holding it is refused before anything is created or deleted.
inline void hdf5Dataset::copyToFile(std::string file, std::string group, std::string outName, hsize_t blockRows,
                                    bool overwriteExisting) {
  H5::Exception::dontPrint();
  if (pdataset == nullptr) raise_storage_error("copyToFile: source dataset is not open");
  if (blockRows == 0) raise_storage_error("copyToFile: blockRows must be positive");
  check_dataset_name("copyToFile", outName);

  if (overwriteExisting && detail::is_same_file(pfile, fullPath, file)) {
    detail::refuse_output_holding_source(group + "/" + outName, groupname + "/" + name);
  }

  const hsize_t d0 = dimDataset[0];
  const hsize_t d1 = dimDataset[1];
  std::string failure;
  try {
    if (!detail::file_system_entry_exists(file)) {
      // Exclusive creation: a file that appears meanwhile is not truncated.
      detail::enable_hdf5_locking_once();
      H5::H5File created(file, H5F_ACC_EXCL);
      created.close();
      note_created_file(file);
    }

    // Owned here and destroyed on every way out, failures included.
    std::unique_ptr<hdf5Dataset> dest(new hdf5Dataset(file, group, outName, overwriteExisting));
    dest->createDataset(d1, d0, "real", -1);  // extent {d0, d1}
    if (dest->getDatasetptr() == nullptr) {
      raise_storage_error("copyToFile: cannot create destination '" + group + "/" + outName + "' in '" + file + "'");
    }

    const std::vector<hsize_t> stride = {1, 1}, block = {1, 1};
    for (hsize_t start = 0; start < d0;) {
      check_interrupt();
      const hsize_t r = std::min(blockRows, d0 - start);
      std::vector<double> buffer(static_cast<size_t>(r * d1), 0.0);
      const std::vector<hsize_t> offset = {start, 0}, count = {r, d1};
      readDatasetBlock(offset, count, stride, block, buffer.data());
      Eigen::Map<RowMajorMatrixXd> view(buffer.data(), static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(d1));
      dest->writeRowMajorDatasetBlock(view, offset, count, stride, block);
      start += r;
    }
  } catch (H5::FileIException& e) {
    failure = "copyToFile (File IException): " + e.getDetailMsg();
  } catch (H5::DataSetIException& e) {
    failure = "copyToFile (DataSet IException): " + e.getDetailMsg();
  } catch (H5::DataSpaceIException& e) {
    failure = "copyToFile (DataSpace IException): " + e.getDetailMsg();
  } catch (std::exception& e) {
    failure = std::string("copyToFile: ") + e.what();
  }
  if (!failure.empty()) raise_storage_error(failure);
}

}  // namespace Corvane

#endif
