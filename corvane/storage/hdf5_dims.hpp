// Corvane::hdf5Dims: the names writer of a matrix dataset (layout and rules
// of the names group: hdf5_names.hpp).
#ifndef CORVANE_STORAGE_HDF5_DIMS_HPP
#define CORVANE_STORAGE_HDF5_DIMS_HPP

#include <H5Cpp.h>
#include <Rcpp.h>

#include <stdexcept>
#include <string>

#include "../common/warning.hpp"
#include "hdf5_dataset_class.hpp"
#include "hdf5_group.hpp"
#include "hdf5_names.hpp"

namespace Corvane {

// Writes the row and column names of a dataset into its names group
// "<group>/.<name>_dimnames", through a read-write handle of its own on the
// dataset's file (the file layer makes it share the already open file).
// Failures are thrown (std::runtime_error), not raised as R errors.
class hdf5Dims : public hdf5Group {
 public:
  // With create set, replaces the names group by an empty one. Without it the
  // group must already exist for the writes to succeed. Failures of opening
  // the file and of deleting or creating the group reach the caller as they
  // are raised.
  hdf5Dims(hdf5Dataset* dataset, bool create)
      : hdf5Group(dataset->getFullPath(), detail::names_group_path(dataset->getGroup(), dataset->getDatasetName())),
        pdataset(dataset),
        pRowNames(nullptr),
        pColNames(nullptr),
        rownamesName("1"),
        colnamesName("2") {
    dimsColnames[0] = dimsColnames[1] = 0;
    dimsRownames[0] = dimsRownames[1] = 0;
    if (create) {
      if (exists_HDF5_element(pfile, groupname)) {
        const std::string kept = remove_link_reported(pdataset->getFileptr(), groupname);
        if (!kept.empty()) throw std::runtime_error("hdf5Dims: " + kept);
      }
      create_HDF5_groups(groupname);
    }
  }

  hdf5Dims(const hdf5Dims&) = delete;
  hdf5Dims& operator=(const hdf5Dims&) = delete;

  // Closes the own file handle (hdf5File's destructor); closes no dataset.
  virtual ~hdf5Dims() {}

  // Writes the row names as "1" when there is one per R row of the dataset and
  // the column names as "2" when there is one per R column; a vector of any
  // other length is skipped. A names dataset already there is replaced, with
  // a warning. Both vectors empty: a warning and nothing written.
  void writeDimnames(Rcpp::StringVector rownames, Rcpp::StringVector colnames) {
    const R_xlen_t a = rownames.size();
    const R_xlen_t b = colnames.size();
    if (a == 0 && b == 0) {
      raise_r_warning("Data not provided to write dimensions");
      return;
    }
    if (static_cast<hsize_t>(a) == pdataset->dimDataset[1]) detail::refuse_missing_identifiers(rownames);
    if (static_cast<hsize_t>(b) == pdataset->dimDataset[0]) detail::refuse_missing_identifiers(colnames);
    try {
      if (static_cast<hsize_t>(a) == pdataset->dimDataset[1]) {
        const std::string P = groupname + "/" + rownamesName;
        dimsRownames[0] = static_cast<hsize_t>(a);
        dimsRownames[1] = 1;
        if (exists_HDF5_element(pfile, P)) {
          raise_r_warning("Rownames already exits and will be overwritten");
          const std::string kept = remove_link_reported(pdataset->getFileptr(), P);
          if (!kept.empty()) throw std::runtime_error("writeDimnames: " + kept);
        }
        pdataset->rownamesDataset = P;
        writeStringVector(pRowNames, P, rownames);
      }
      if (static_cast<hsize_t>(b) == pdataset->dimDataset[0]) {
        const std::string P = groupname + "/" + colnamesName;
        dimsColnames[0] = static_cast<hsize_t>(b);
        dimsColnames[1] = 1;
        if (exists_HDF5_element(pfile, P)) {
          raise_r_warning("Colnames already exist and will be overwritten");
          const std::string kept = remove_link_reported(pdataset->getFileptr(), P);
          if (!kept.empty()) throw std::runtime_error("writeDimnames: " + kept);
        }
        pdataset->colnamesDataset = P;
        writeStringVector(pColNames, P, colnames);
      }
    } catch (H5::FileIException&) {
      close_datasets();
      throw std::runtime_error("writeDimnames (File IException)");
    } catch (H5::DataSetIException&) {
      close_datasets();
      throw std::runtime_error("writeDimnames (DataSet IException)");
    } catch (H5::GroupIException&) {
      close_datasets();
      throw std::runtime_error("writeDimnames (Group IException)");
    } catch (H5::DataSpaceIException&) {
      close_datasets();
      throw std::runtime_error("writeDimnames (DataSpace IException)");
    } catch (H5::DataTypeIException&) {
      close_datasets();
      throw std::runtime_error("writeDimnames (Data TypeIException)");
    }
  }

  // Creates the names dataset at the full path strPath in this object's file
  // (double-quote characters removed from every name, a name still of 64
  // bytes or more refused before anything is created) and writes it in
  // slices of 32. The handle argument is not used.
  void writeStringVector(H5::DataSet* handle, std::string strPath, Rcpp::StringVector values) {
    (void)handle;
    detail::write_names_dataset(pfile, strPath, values);
  }

  // Closes whichever of the two names dataset handles is set (no operation
  // sets them).
  void close_datasets() {
    for (H5::DataSet* d : {pRowNames, pColNames}) {
      if (d != nullptr) {
        try {
          d->close();
        } catch (...) {
        }
      }
    }
  }

 private:
  hdf5Dataset* pdataset;       // the dataset whose names are written; not owned
  H5::DataSet* pRowNames;      // not set by any operation
  H5::DataSet* pColNames;      // not set by any operation
  std::string rownamesName;    // "1"
  std::string colnamesName;    // "2"
  hsize_t dimsColnames[2];     // {number of column names, 1}, as last written
  hsize_t dimsRownames[2];     // {number of row names, 1}, as last written
};

}  // namespace Corvane

#endif
