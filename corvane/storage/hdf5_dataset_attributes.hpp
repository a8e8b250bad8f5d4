// Attributes of a Corvane::hdf5Dataset: one scalar attribute (a string, an
// integer or a double) added to the open dataset.
#ifndef CORVANE_STORAGE_HDF5_DATASET_ATTRIBUTES_HPP
#define CORVANE_STORAGE_HDF5_DATASET_ATTRIBUTES_HPP

#include <H5Cpp.h>
#include <Rcpp.h>

#include <string>

#include "../common/error.hpp"
#include "../common/r_values.hpp"
#include "hdf5_dataset_class.hpp"
// The causes that the opening of a dataset names when HDF5 refuses an object.
#include "hdf5_link_cause.hpp"

namespace Corvane {

// Stores one R value as an attribute of the dataset that pdataset holds, so the dataset must be
// opened or created first. The value's R type picks a branch, which creates the attribute, writes
// it and closes it. HDF5 exceptions of four classes become storage errors naming the class.
inline void hdf5Dataset::addAttribute(std::string strAttributeName, Rcpp::RObject attr_data) {
  try {
    H5::Exception::dontPrint();
    hsize_t dims[1] = {1};
    H5::DataSpace attr_dataspace(1, dims);
    if (Rf_isString(attr_data)) {
      std::string value = r_values::scalar_string(attr_data);
      // Fixed-length type of exactly the text's bytes, with no room for a terminator: "real" takes
      // 4.
      H5::StrType strtype(H5::PredType::C_S1, value.size());
      // HDF5 refuses a name the dataset already carries, so a repeated call ends in the Attribute
      // handler instead of replacing the value.
      H5::Attribute attr = pdataset->createAttribute(strAttributeName, strtype, attr_dataspace);
      attr.write(strtype, value.data());
      attr.close();
    } else if (Rf_isInteger(attr_data) && !Rf_isFactor(attr_data)) {
      int value = r_values::scalar_int(attr_data);
      H5::Attribute attr = pdataset->createAttribute(strAttributeName, H5::PredType::NATIVE_INT, attr_dataspace);
      attr.write(H5::PredType::NATIVE_INT, &value);
      attr.close();
    } else if (Rf_isNumeric(attr_data) || Rf_isLogical(attr_data)) {
      // Logicals share this branch, so their attribute has a double type.
      double value = r_values::scalar_double(attr_data);
      H5::Attribute attr =
          pdataset->createAttribute(strAttributeName, H5::PredType::NATIVE_DOUBLE, attr_dataspace);
      attr.write(H5::PredType::NATIVE_DOUBLE, &value);
      attr.close();
    }
    // Reached only when no HDF5 call above threw.
    note_added();
  } catch (H5::DataSpaceIException&) {
    raise_storage_error("addAttribute (DataSpace IException)");
  } catch (H5::AttributeIException&) {
    raise_storage_error("addAttribute (Attribute IException)");
  } catch (H5::DataSetIException&) {
    raise_storage_error("addAttribute (DataSet IException)");
  } catch (H5::FileIException&) {
    raise_storage_error("addAttribute (File IException)");
  }
}

}  // namespace Corvane

#endif
