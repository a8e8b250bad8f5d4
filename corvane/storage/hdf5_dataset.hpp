// Corvane::hdf5Dataset, whole: the class (hdf5_dataset_class.hpp) and the
// definitions of its operations, one file per concern, in dependency order.
// This is the header to include for the dataset class.
#ifndef CORVANE_STORAGE_HDF5_DATASET_HPP
#define CORVANE_STORAGE_HDF5_DATASET_HPP

#include "hdf5_dataset_class.hpp"
#include "hdf5_dataset_attributes.hpp"
#include "hdf5_dataset_lifecycle.hpp"
#include "hdf5_dataset_marshal.hpp"
#include "hdf5_dataset_io.hpp"
#include "hdf5_dataset_names.hpp"
#include "hdf5_subset.hpp"

#endif
