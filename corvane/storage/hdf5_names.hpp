// String datasets and the names group of a matrix dataset.
// (Filled in by the names work; included at the end of hdf5_dataset.hpp.)
#ifndef CORVANE_STORAGE_HDF5_NAMES_HPP
#define CORVANE_STORAGE_HDF5_NAMES_HPP
#endif
