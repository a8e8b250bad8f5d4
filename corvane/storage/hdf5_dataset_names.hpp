// String datasets and names of a Corvane::hdf5Dataset: the string datasets
// at a full path of the dataset's file, and the rebuild and read of the
// dataset's names group (layout and rules: hdf5_names.hpp).
#ifndef CORVANE_STORAGE_HDF5_DATASET_NAMES_HPP
#define CORVANE_STORAGE_HDF5_DATASET_NAMES_HPP

#include <H5Cpp.h>
#include <Rcpp.h>

#include <stdexcept>
#include <string>

#include "../common/error.hpp"
#include "hdf5_dataset_class.hpp"
#include "hdf5_names.hpp"

namespace Corvane {

// Creates the one-dimensional string dataset at the full path strPath of this
// object's file and writes the strings in one transfer. A string of 64 bytes
// or more is refused (identifiers are never cut) before anything is created.
inline void hdf5Dataset::writeStringDataset(std::string strPath, Rcpp::StringVector DatasetValues) {
  detail::write_string_dataset(pfile, strPath, DatasetValues);
}

// Reads the one-dimensional string dataset at the full path strPath of this
// object's file; no dataset there gives an empty vector.
inline Rcpp::StringVector hdf5Dataset::readStringDataset(std::string strPath) {
  return detail::read_string_dataset(pfile, strPath);
}

// Rebuilds this dataset's names group: deletes it, creates it empty, then
// writes the row names as "1" when there is one per R row and the column
// names as "2" when there is one per R column (any other length is skipped).
// Nothing is rolled back: after a refused name the group keeps what was
// written before it.
inline void hdf5Dataset::writeDimnames(Rcpp::StringVector rownames, Rcpp::StringVector colnames) {
  const std::string G = detail::names_group_path(groupname, name);
  const std::string rowPath = G + "/1";
  const std::string colPath = G + "/2";
  const std::string savedGroup = groupname;
  const bool writeRows = rownames.size() > 0 && static_cast<hsize_t>(rownames.size()) == dimDataset[1];
  const bool writeCols = colnames.size() > 0 && static_cast<hsize_t>(colnames.size()) == dimDataset[0];
  try {
    H5::Exception::dontPrint();
    if (writeRows) detail::refuse_missing_identifiers(rownames);
    if (writeCols) detail::refuse_missing_identifiers(colnames);
    if (exists_HDF5_element(pfile, G)) {
      // Names left in place would be written over in part and read back as
      // the new ones: a group that cannot be removed stops the write.
      const std::string kept = remove_link_reported(pfile, G);
      if (!kept.empty()) throw std::runtime_error(kept);
    }
    // create_HDF5_groups makes G this object's group path: put it back.
    create_HDF5_groups(G);
    groupname = savedGroup;
    if (writeRows) writeStringDataset(rowPath, rownames);
    if (writeCols) writeStringDataset(colPath, colnames);
  } catch (H5::FileIException&) {
    groupname = savedGroup;
    raise_storage_error("hdf5Dataset::writeDimnames (File IException)");
  } catch (H5::DataSetIException&) {
    groupname = savedGroup;
    raise_storage_error("hdf5Dataset::writeDimnames (DataSet IException)");
  } catch (H5::GroupIException&) {
    groupname = savedGroup;
    raise_storage_error("hdf5Dataset::writeDimnames (Group IException)");
  } catch (std::exception& e) {
    groupname = savedGroup;
    raise_storage_error(std::string("hdf5Dataset::writeDimnames: ") + e.what());
  }
}

// The stored names as list(rownames = <"1">, colnames = <"2">); a names
// dataset that does not exist gives an empty character vector, one whose
// count differs from the dataset's rows (columns) is refused.
inline Rcpp::List hdf5Dataset::readDimnames() {
  const std::string G = detail::names_group_path(groupname, name);
  Rcpp::StringVector rownames, colnames;
  try {
    H5::Exception::dontPrint();
    // Each side must hold one name per position: names of another count are
    // not this dataset's (and a hostile count is refused before allocating).
    colnames = detail::read_string_dataset(pfile, G + "/2", static_cast<long long>(dimDataset[0]));
    rownames = detail::read_string_dataset(pfile, G + "/1", static_cast<long long>(dimDataset[1]));
  } catch (H5::FileIException&) {
    raise_storage_error("hdf5Dataset::readDimnames (File IException)");
  } catch (H5::DataSetIException&) {
    raise_storage_error("hdf5Dataset::readDimnames (DataSet IException)");
  } catch (std::exception& e) {
    raise_storage_error(std::string("hdf5Dataset::readDimnames: ") + e.what());
  }
  return Rcpp::List::create(Rcpp::Named("rownames") = rownames, Rcpp::Named("colnames") = colnames);
}

}  // namespace Corvane

#endif
