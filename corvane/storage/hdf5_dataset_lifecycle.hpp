// Lifecycle of a Corvane::hdf5Dataset: opening an existing dataset, the
// fixed and extendible creations (one body each, shared with the internal
// class through detail::CreationRules), the zero fill of a replaced dataset,
// extension and closing.
#ifndef CORVANE_STORAGE_HDF5_DATASET_LIFECYCLE_HPP
#define CORVANE_STORAGE_HDF5_DATASET_LIFECYCLE_HPP

#include <H5Cpp.h>
#include <Rcpp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/error.hpp"
#include "../common/interrupt.hpp"
#include "call_changes.hpp"
#include "hdf5_chunk_io.hpp"
#include "hdf5_dataset_attributes.hpp"
#include "hdf5_dataset_class.hpp"
#include "hdf5_id.hpp"
#include "hdf5_link_cause.hpp"
#include "hdf5_lock.hpp"
#include "hdf5_names.hpp"
#include "hdf5_pipeline.hpp"
#include "string_record.hpp"

namespace Corvane {

namespace detail {


// Largest number of elements the zero fill of a replaced dataset writes in
// one transfer (8 MiB of doubles). Test builds may lower it.
#ifdef CORVANE_TEST_SEAM
inline hsize_t& zero_fill_max_elements() {
  static hsize_t max_elements = hsize_t(1) << 20;
  return max_elements;
}
#else
inline hsize_t zero_fill_max_elements() { return hsize_t(1) << 20; }
#endif

// Creates the dataset at `path` in place of the one standing there, in the
// file's own space: the new dataset is made unlinked first (an extent, type
// or layout HDF5 refuses fails here, with nothing changed), then
// `remove_old` deletes the old link (and what goes with it), and the new
// dataset is linked at the path. Its values are allocated only when written,
// in the space the old dataset gave back, so a replaced dataset does not
// grow the file. A failure of `remove_old` drops the unlinked dataset; what
// it had deleted by then is restored by the call's rollback (a deletion is
// a change to what existed, call_changes.hpp).
template <class RemoveOld>
inline H5::DataSet create_dataset_replacing(H5::H5File* file, const std::string& path, const H5::DataType& type,
                                            const H5::DataSpace& space, const H5::DSetCreatPropList& dcpl,
                                            const H5::DSetAccPropList& dapl, RemoveOld&& remove_old) {
  const hid_t anon = H5Dcreate_anon(file->getId(), type.getId(), space.getId(), dcpl.getId(), dapl.getId());
  if (anon < 0) refuse_new_dataset(file, path, "createDataSet");
  try {
    remove_old();
  } catch (...) {
    (void)H5Dclose(anon);
    throw;
  }
  const hid_t id = link_new_object(anon, file, path, "createDataSet");
  H5::DataSet dataset(id);  // takes a reference of its own
  (void)H5Idec_ref(id);
  return dataset;
}

// What differs between the creations of the plain and the internal dataset
// classes. Both creation bodies (hdf5Dataset::createFixed and
// createExtendible) are called with the sizes (a, b) their caller was given.
struct CreationRules {
  // Extent made of (a, b): {a, b} as given when true, else {b, a} (a matrix
  // of a rows and b columns stored transposed). The working pair is {a, b}.
  bool extentAsGiven;
  // A negative level means the object's level; when that is negative too the
  // level is 6 if this is set, else no compression.
  bool levelDefaultsToSix;
  // Failures are the storage error (an R error) when set, else thrown as
  // std::runtime_error (no R call).
  bool storageError;
  // A refused data type, an extendible creation that meets an existing
  // dataset without overwrite, and a failed HDF5 call close the object's file.
  bool closeFileOnFailure;
  // "dataframe" makes a dataset of doubles; else it is refused.
  bool acceptsDataframe;
  // A replaced dataset of another extent loses its names group.
  bool dropsNamesOfOtherShape;
  // The extendible creation sets the flag and both dimension pairs before it
  // creates anything when set, else only once the new dataset stands.
  bool extendibleSettlesFirst;
  const char* internalValue;     // value of the attribute "internal"
  const char* fixedExists;       // an existing dataset without overwrite
  const char* extendibleExists;  // the same for the extendible creation; null:
                                 // a console note, and nothing is created
  const char* zeroFillFailure;   // prefix of a failed zero fill
  const char* fixedHdf5[3];      // HDF5 failures: File, Group, DataSet class
  const char* extendibleHdf5[3];

  [[noreturn]] void fail(const std::string& text) const {
    if (storageError) raise_storage_error(text);
    throw std::runtime_error(text);
  }

  // Refuses a dataset name that cannot name a dataset, before anything is touched.
  void check_name(const char* op, const std::string& name) const {
    const std::string refusal = dataset_name_refusal(op, name);
    if (!refusal.empty()) fail(refusal);
  }

  // The deflate level of a creation given `given` by an object holding `held`.
  int level(int given, int held) const {
    const int level = given < 0 ? held : given;
    return (level < 0 && levelDefaultsToSix) ? 6 : level;
  }
};

// From a catch block of H5::Exception: the index of the creation failure's
// HDF5 class (0 File, 1 Group, 2 DataSet), or -1 for any other class.
inline int creation_failure_class() {
  try {
    throw;
  } catch (H5::FileIException&) {
    return 0;
  } catch (H5::GroupIException&) {
    return 1;
  } catch (H5::DataSetIException&) {
    return 2;
  } catch (...) {
    return -1;
  }
}

// The creations of hdf5Dataset.
inline const CreationRules& plain_creation() {
  static const CreationRules rules = {
      false,  // extent {cols, rows} of (rows, cols)
      true,   // a negative level is the object's, else 6
      true,   // failures are the storage error
      true,   // a failure closes the file
      true,   // "dataframe" makes doubles
      true,   // names of a replaced dataset of another shape go
      true,   // the extendible creation settles first
      "0",
      "Dataset already exits, please set overwrite = true to overwrite the existing dataset (DataSet IException)",
      "Dataset exits, please set overwrite = true to overwrite the existing dataset (createUnlimitedDataset)",
      "writeDataset",
      {"createDataset (File IException)", "createDataset (Group IException)", "createDataset (DataSet IException)"},
      {"createUnlimitedDataset (File IException)", "createUnlimitedDataset (Group IException)",
       "createUnlimitedDataset (DataSet IException)"}};
  return rules;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

inline void hdf5Dataset::openDataset() {
  std::string path = groupname + "/" + name;
  if (pfile == nullptr) raise_storage_error("Please create file before proceed");
  try {
    H5::Exception::dontPrint();
    if (!exists_HDF5_element(pfile, path)) {
      // Missing because a refused write dropped it: the failure is named.
      const std::string text = write_failed() ? "'" + path + "' could not be written to '" + pfile->getFileName() + "'"
                                              : std::string("please create Dataset before proceed");
      close_file();
      raise_storage_error(text);
    }
    if (pdataset == nullptr) {
      pdataset = new H5::DataSet(chunk_io::open_with_cache(pfile, path));
    }
    try {
      H5T_class_t cls = pdataset->getTypeClass();
      if (cls == H5T_INTEGER || cls == H5T_FLOAT) {
        type = "real";
      } else if (cls == H5T_STRING) {
        type = "string";
      } else {
        type = "unknown";
      }
    } catch (H5::Exception&) {
      type = "unknown";
    }
    getDimensExistingDataset();

    const PropertyListId dcpl = creation_list_of(pdataset->getId());
    if (dcpl.valid()) {
      compressionLevel = 0;
      int nfilters = H5Pget_nfilters(dcpl.id());
      for (int i = 0; i < nfilters; ++i) {
        unsigned flags = 0;
        size_t nelmts = 1;
        unsigned values[1] = {0};
        char fname[64];
        unsigned config = 0;
        H5Z_filter_t id = H5Pget_filter2(dcpl.id(), static_cast<unsigned>(i), &flags, &nelmts, values,
                                         sizeof(fname), fname, &config);
        if (id == H5Z_FILTER_DEFLATE && nelmts >= 1) {
          compressionLevel = static_cast<int>(values[0]);
          break;
        }
      }
    }
  } catch (H5::FileIException&) {
    // What stands at the path, and the file, follow the fixed text; a
    // dataset whose header reads but that HDF5 cannot open is named by what
    // HDF5 reported ("bad version number for layout message").
    const std::string cause = failed_open_cause(pfile->getId(), path, H5O_TYPE_DATASET);
    const std::string text = "openDataset (File IException) '" + shown_path() + "' of '" + pfile->getFileName() + "'" +
                             (cause.empty() ? std::string() : ": " + cause);
    close_file();
    raise_storage_error(text);
  } catch (H5::GroupIException&) {
    close_file();
    raise_storage_error("openDataset (File GroupIException)");
  } catch (H5::DataSetIException&) {
    close_file();
    raise_storage_error("openDataset (File DataSetIException)");
  }
}

inline void hdf5Dataset::getDimensExistingDataset() {
  try {
    H5::Exception::dontPrint();
    H5::DataSpace space = pdataset->getSpace();
    int rank = space.getSimpleExtentNdims();
    // A numeric dataset is a matrix only with one or two dimensions: a scalar
    // would read as a 0 x 0 matrix, and a block read of a higher rank would
    // pass two-element offsets to a selection that expects more.
    H5T_class_t cls = pdataset->getTypeClass();
    if ((cls == H5T_INTEGER || cls == H5T_FLOAT) && (rank < 1 || rank > 2)) {
      raise_storage_error("getDimensExistingDataset: '" + groupname + "/" + name + "' has " +
                          std::to_string(rank) + " dimensions; a matrix dataset has two");
    }
    if (rank <= 0) return;
    std::vector<hsize_t> dims(static_cast<size_t>(rank)), maxdims(static_cast<size_t>(rank));
    int got = space.getSimpleExtentDims(dims.data(), maxdims.data());
    if (got <= 0) return;
    if (maxdims[0] == H5S_UNLIMITED) unlimited = true;
    if (got == 1) {
      dimDataset[0] = dims[0];
      dimDataset[1] = 1;
    } else {
      dimDataset[0] = dims[0];
      dimDataset[1] = dims[1];
    }
    dimDatasetinFile[0] = dimDataset[0];
    dimDatasetinFile[1] = dimDataset[1];
  } catch (H5::FileIException&) {
    raise_storage_error("getDimensExistingDataset (File IException)");
  } catch (H5::DataSetIException&) {
    raise_storage_error("getDimensExistingDataset (DataSet IException)");
  } catch (H5::GroupIException&) {
    raise_storage_error("getDimensExistingDataset (Group IException)");
  } catch (H5::DataSpaceIException&) {
    raise_storage_error("getDimensExistingDataset (DataSpace IException)");
  }
}

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------

inline void hdf5Dataset::createDataset(hsize_t rows, hsize_t cols, std::string strdatatype,
                                       int compression_level) {
  createFixed(detail::plain_creation(), rows, cols, strdatatype, compression_level);
}

inline void hdf5Dataset::createUnlimitedDataset(hsize_t rows, hsize_t cols, std::string strdatatype,
                                                int compression_level) {
  createExtendible(detail::plain_creation(), rows, cols, strdatatype, compression_level);
}

inline void hdf5Dataset::refuseCreation(const detail::CreationRules& rules, const std::string& text) {
  if (rules.closeFileOnFailure) close_file();
  rules.fail(text);
}

inline void hdf5Dataset::createFixed(const detail::CreationRules& rules, hsize_t a, hsize_t b,
                                     const std::string& strdatatype, int compression_level) {
  rules.check_name("createDataset", name);
  try {
    H5::Exception::dontPrint();
    const std::string path = groupname + "/" + name;
    const int level = rules.level(compression_level, compressionLevel);

    dimDataset[0] = rules.extentAsGiven ? a : b;
    dimDataset[1] = rules.extentAsGiven ? b : a;
    dimDatasetinFile[0] = a;
    dimDatasetinFile[1] = b;

    // Every argument is checked before the file changes: a refused creation
    // leaves an existing dataset, its names and the groups as they were.
    const bool replacing = exists_HDF5_element(pfile, path);
    if (replacing && !overwriteDataset) rules.fail(rules.fixedExists);

    type = strdatatype;

    H5::DataType datatype;
    bool numeric = true;
    if (type == "int" || type == "logic" || type == "factor") {
      datatype = H5::PredType::NATIVE_INT;
    } else if (type == "numeric" || type == "real" || (type == "dataframe" && rules.acceptsDataframe)) {
      datatype = H5::PredType::NATIVE_DOUBLE;
    } else if (type == "string") {
      datatype = string_record_type();
      numeric = false;
    } else {
      refuseCreation(rules, "Dataset data type not allowed or no matrix defined (createDataset)");
    }

    if (!exists_HDF5_element(pfile, groupname)) create_HDF5_groups(groupname);

    H5::DataSpace dataspace(2, dimDataset, dimDataset);

    H5::DSetCreatPropList plist = chunk_io::zero_fill_creation_list();
    if (level > 0) {
      // The C setters: their refusals (a zero chunk dimension, a level above
      // 9) are ignored; HDF5 then refuses what cannot be created.
      hsize_t chunk[2] = {std::min<hsize_t>(dimDataset[0], 1024), std::min<hsize_t>(dimDataset[1], 1024)};
      (void)H5Pset_chunk(plist.getId(), 2, chunk);
      (void)H5Pset_deflate(plist.getId(), static_cast<unsigned>(level));
      (void)H5Pset_shuffle(plist.getId());
    }

    // The names of a replaced dataset of another shape are not the new
    // dataset's: they go with it (names of the same shape stay).
    const bool dropNames = rules.dropsNamesOfOtherShape && replacing && !same_stored_extent(path);
    const H5::DSetAccPropList access = chunk_io::creation_access_list(plist, dimDataset, datatype);
    if (replacing) {
      // The old dataset is removed, then the new one made in its space.
      adoptDataset(detail::create_dataset_replacing(pfile, path, datatype, dataspace, plist, access, [&]() {
        const std::string failure = remove_link_reported(pfile, path);
        if (!failure.empty()) rules.fail("createDataset: " + failure);
        const std::string namesGroup = detail::names_group_path(groupname, name);
        if (dropNames && exists_HDF5_element(pfile, namesGroup)) {
          const std::string kept = remove_link_reported(pfile, namesGroup);
          if (!kept.empty()) rules.fail("createDataset: " + kept);
        }
      }));
    } else {
      adoptDataset(create_dataset_at(pfile, path, datatype, dataspace, plist, access));
    }
    // Unfinished until this object is done with it (its values, its names).
    writing_.begin(pdataset->getId());

    if (replacing && numeric) {
      // The replaced dataset reads as zeros, written tile by tile so that the
      // memory used does not grow with the dataset.
      try {
        writeZerosByTiles();
      } catch (H5::Exception&) {
        const std::string suffix = detail::h5_class_suffix();
        if (suffix.empty()) throw;
        const std::string text = write_failure_text(rules.zeroFillFailure + suffix);
        close_dataset_file();
        rules.fail(text);
      }
    }
  } catch (LinkFailure& e) {
    // The file's failure, with what could not be linked where, and why when
    // the operating system said.
    refuseCreation(rules, with_system_cause(std::string(rules.fixedHdf5[0]) + ": " + e.getDetailMsg()));
  } catch (H5::Exception&) {
    const int failed = detail::creation_failure_class();
    if (failed < 0) throw;
    refuseCreation(rules, rules.fixedHdf5[failed]);
  }
  addAttribute("internal", Rcpp::CharacterVector::create(rules.internalValue));
}

inline void hdf5Dataset::createExtendible(const detail::CreationRules& rules, hsize_t a, hsize_t b,
                                          const std::string& strdatatype, int compression_level) {
  rules.check_name("createUnlimitedDataset", name);
  try {
    H5::Exception::dontPrint();
    const std::string path = groupname + "/" + name;
    const int level = rules.level(compression_level, compressionLevel);

    const hsize_t extent[2] = {rules.extentAsGiven ? a : b, rules.extentAsGiven ? b : a};
    // Without the early settling, the flag and the dimension pairs change
    // only once the new dataset is the object's handle: the note below
    // returns having created nothing, and an object that holds a dataset open
    // must keep that dataset's pairs (an extension after the note would
    // otherwise resize it to the refused extent, losing data).
    const auto settle = [&]() {
      unlimited = true;
      dimDataset[0] = extent[0];
      dimDataset[1] = extent[1];
      dimDatasetinFile[0] = a;
      dimDatasetinFile[1] = b;
    };
    if (rules.extendibleSettlesFirst) settle();

    hsize_t maxdims[2] = {H5S_UNLIMITED, H5S_UNLIMITED};
    H5::DataSpace dataspace(2, extent, maxdims);

    // Chunks of the whole initial size, in the order of the arguments, uncapped.
    H5::DSetCreatPropList plist = chunk_io::zero_fill_creation_list();
    hsize_t chunk[2] = {a, b};
    if (H5Pset_chunk(plist.getId(), 2, chunk) < 0) rules.fail("createUnlimitedDataset (setting chunk IException)");
    if (level > 0) {
      (void)H5Pset_deflate(plist.getId(), static_cast<unsigned>(level));
      (void)H5Pset_shuffle(plist.getId());
    }

    if (!exists_HDF5_element(pfile, groupname)) create_HDF5_groups(groupname);

    const bool replacing = exists_HDF5_element(pfile, path);
    if (replacing && !overwriteDataset) {
      if (rules.extendibleExists == nullptr) {
        // A note, not a failure: nothing is created and the call returns.
        Rcpp::Rcout << "\n Dataset exits, please set overwrite = true to overwrite data \n";
        return;
      }
      refuseCreation(rules, rules.extendibleExists);
    }

    H5::DataType datatype = (strdatatype == "int") ? H5::PredType::NATIVE_INT : H5::PredType::NATIVE_DOUBLE;
    const H5::DSetAccPropList access = chunk_io::creation_access_list(plist, extent, datatype);
    if (replacing) {
      // The old dataset is removed, then the new one made in its space.
      adoptDataset(detail::create_dataset_replacing(pfile, path, datatype, dataspace, plist, access, [&]() {
        const std::string failure = remove_link_reported(pfile, path);
        if (!failure.empty()) rules.fail("createUnlimitedDataset: " + failure);
      }));
    } else {
      adoptDataset(create_dataset_at(pfile, path, datatype, dataspace, plist, access));
    }
    writing_.begin(pdataset->getId());
    if (!rules.extendibleSettlesFirst) settle();
  } catch (LinkFailure& e) {
    // The file's failure, with what could not be linked where, and why when
    // the operating system said.
    refuseCreation(rules, with_system_cause(std::string(rules.extendibleHdf5[0]) + ": " + e.getDetailMsg()));
  } catch (H5::Exception&) {
    const int failed = detail::creation_failure_class();
    if (failed < 0) throw;
    refuseCreation(rules, rules.extendibleHdf5[failed]);
  }
  addAttribute("internal", Rcpp::CharacterVector::create(rules.internalValue));
}

inline void hdf5Dataset::writeZerosByTiles() {
  const hsize_t d0 = dimDataset[0], d1 = dimDataset[1];
  if (d0 == 0 || d1 == 0) return;

  // Preferred tile: one chunk for a chunked dataset, the whole extent
  // otherwise; then bounded in elements.
  hsize_t t0 = d0, t1 = d1;
  {
    const PropertyListId dcpl = creation_list_of(pdataset->getId());
    hsize_t chunk[2] = {0, 0};
    if (dcpl.valid() && H5Pget_layout(dcpl.id()) == H5D_CHUNKED && H5Pget_chunk(dcpl.id(), 2, chunk) == 2 &&
        chunk[0] > 0 && chunk[1] > 0) {
      t0 = std::min(chunk[0], d0);
      t1 = std::min(chunk[1], d1);
    }
  }
  const hsize_t maxel = std::max<hsize_t>(1, detail::zero_fill_max_elements());
  if (t1 > maxel) t1 = maxel;
  if (t0 > maxel / t1) t0 = std::max<hsize_t>(1, maxel / t1);

  std::vector<double> zeros(static_cast<size_t>(t0 * t1), 0.0);
  // Zeros over the whole dataset: what the store held of it is superseded.
  pipeline::Door door(pdataset->getId(), pipeline::Door::Held::Supersede);
  (void)door.open();
  for (hsize_t o0 = 0; o0 < d0; o0 += t0) {
    for (hsize_t o1 = 0; o1 < d1; o1 += t1) {
      check_interrupt();
      hsize_t offset[2] = {o0, o1};
      hsize_t count[2] = {std::min(t0, d0 - o0), std::min(t1, d1 - o1)};
      // A tile of whole chunks goes to the chunk writer, which stores a chunk
      // of zeros as a few bytes a 258-byte run, instead of HDF5 deflating it.
      const chunk_io::Outcome done =
          chunk_io::write_block(pdataset->getId(), H5T_NATIVE_DOUBLE, offset, count, zeros.data());
      if (done == chunk_io::Outcome::Failed) {
        throw H5::DataSetIException("writeZerosByTiles", "the chunk writer failed");
      }
      if (done == chunk_io::Outcome::Done) continue;
      HDF5LockGuard lock;
      H5::DataSpace filespace = pdataset->getSpace();
      H5::DataSpace memspace(2, count);
      filespace.selectHyperslab(H5S_SELECT_SET, count, offset);
      door.write(*pdataset, zeros.data(), H5::PredType::NATIVE_DOUBLE, memspace, filespace);
    }
  }
}

// ---------------------------------------------------------------------------
// Extension and closing
// ---------------------------------------------------------------------------

inline void hdf5Dataset::extendUnlimitedDataset(hsize_t rows, hsize_t cols) {
  if (!unlimited) raise_storage_error(" Dataset is not an unlimited dataset, fixed datasets can't be extended");
  // A refused extendible creation sets the flag and leaves no handle.
  if (pdataset == nullptr) raise_storage_error("extendUnlimitedDataset: the dataset is not open");
  std::string failure;
  // What the store holds of the dataset is written before its extent changes.
  pipeline::Door door(pdataset->getId());
  if (!door.open()) {
    const std::string text = write_failure_text("extendUnlimitedDataset (DataSet IException)");
    close_dataset_file();
    raise_storage_error(text);
  }
  {
    HDF5LockGuard lock;
    note_write_to(pdataset->getId());  // an extension changes the dataset
    writing_.begin(pdataset->getId());
    try {
      H5::Exception::dontPrint();
      dimDataset[0] = dimDataset[0] + cols;
      dimDataset[1] = dimDataset[1] + rows;
      door.extend(*pdataset, dimDataset);
    } catch (H5::FileIException&) {
      failure = "extendUnlimitedDataset (File IException)";
    } catch (H5::DataSetIException&) {
      failure = "extendUnlimitedDataset (DataSet IException)";
    }
  }
  if (!failure.empty()) {
    close_dataset_file();
    raise_storage_error(failure);
  }
}

inline void hdf5Dataset::close_dataset_file() {
  if (pdataset != nullptr) {
    try {
      pdataset->close();
    } catch (...) {
      pdataset = nullptr;  // never closed again (see releaseDataset)
    }
  }
  if (pfile != nullptr && !closeFailed) {
    try {
      pfile->close();
    } catch (...) {
      closeFailed = true;
    }
  }
}

}  // namespace Corvane

#endif
