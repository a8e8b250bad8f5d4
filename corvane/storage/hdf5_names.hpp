// String datasets and the names group of a matrix dataset: the reads and
// writes of one-dimensional string datasets that the dataset class
// (hdf5_dataset_names.hpp) and the names writer hdf5Dims (hdf5_dims.hpp)
// share.
//
// Layout. The row and column names of the matrix dataset <group>/<name> live
// in the hidden sibling group "<group>/.<name>_dimnames", as the
// one-dimensional string datasets "1" (row names, one per R row) and "2"
// (column names, one per R column). Every string dataset, and every matrix
// dataset of element type "string", stores 64-byte records of the compound
// type of string_record_type().
//
// Rules:
//  1. Names are identifiers that other steps match across tables, so the
//     names writers refuse a name of 64 bytes or more; they never cut one.
//     String *data* of a matrix dataset is cut to 63 bytes instead, with one
//     warning (convert_DataFrame_to_RangeList).
//  2. Everything here runs on R's thread, outside parallel regions, and takes
//     no HDF5 lock. The packing is done by the matrix writes before they take
//     the lock. The sliced reads and writes check for the user's interrupt
//     between their slices (interrupt.hpp): millions of names take seconds.
//  3. A names dataset is never updated in place: each write deletes what
//     stands at its path and creates it anew. Nothing is rolled back.
#ifndef CORVANE_STORAGE_HDF5_NAMES_HPP
#define CORVANE_STORAGE_HDF5_NAMES_HPP

#include <H5Cpp.h>
#include <Rcpp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/memory.hpp"
#include "../common/error.hpp"
#include "../common/interrupt.hpp"
#include "hdf5_group.hpp"
#include "hdf5_link_cause.hpp"
#include "hdf5_pipeline.hpp"
#include "../common/r_alloc.hpp"
#include "../common/r_strings.hpp"
#include "string_record.hpp"

namespace Corvane {

namespace detail {

// The record type with the member "chr" in the given character set and of
// the given size. Names with bytes outside ASCII are stored as UTF-8 so that
// other readers accept them; the bytes themselves are unchanged. HDF5 does
// not convert between character sets, so memory and file types must agree.
inline H5::CompType names_record_type(H5T_cset_t cset, std::size_t size = MAXSTRING) {
  H5::StrType chr(H5::PredType::C_S1, size);
  chr.setStrpad(H5T_STR_NULLTERM);
  chr.setCset(cset);
  H5::CompType type(size);
  type.insertMember("chr", 0, chr);
  return type;
}

// UTF-8 when any of the strings has a byte outside ASCII, else ASCII (the
// type every earlier file used).
inline H5T_cset_t names_cset(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    for (unsigned char c : id) {
      if (c >= 0x80) return H5T_CSET_UTF8;
    }
  }
  return H5T_CSET_ASCII;
}

// The refusal of a missing (NA) identifier: it would be stored as the text
// "NA" and read back as a name.
inline std::string identifier_missing_message(std::size_t position) {
  return "dimname/identifier at position " + std::to_string(position) +
         " is NA; identifiers cannot be missing";
}

// Slice of records moved in one transfer by the sliced string reads and
// writes (32 records, 2048 bytes).
constexpr hsize_t STRING_SLICE = 32;

// The refusal of an identifier that does not fit a record. position is
// 1-based; the excerpt is the first 40 bytes of the string.
inline std::string identifier_too_long_message(std::size_t position, const std::string& id) {
  std::string excerpt = id.size() > 40 ? id.substr(0, 40) + "..." : id;
  return "dimname/identifier at position " + std::to_string(position) + " is " +
         std::to_string(id.size()) + " bytes ('" + excerpt +
         "'), exceeding the maximum storable identifier length of " +
         std::to_string(MAX_STORED_BYTES) +
         " bytes. Identifiers are never truncated (a truncated id could silently collide "
         "with another and corrupt cross-layer matching); shorten the id or raise MAXSTRING "
         "in Corvane.";
}

// The bytes of element i of a character vector in UTF-8 (NA is "NA").
inline std::string string_bytes(const Rcpp::StringVector& values, R_xlen_t i) {
  return utf8_string(STRING_ELT(values, i));
}

// Copies an identifier into a record; it must fit (checked by the caller).
inline void put_record(StringRecord& record, const std::string& id) {
  std::memset(record.chr, 0, MAXSTRING);
  std::memcpy(record.chr, id.data(), id.size());
}

// Records moved in one transfer by the string dataset writer (4 MiB); the
// writer checks for the user's interrupt between them.
constexpr hsize_t STRING_TRANSFER = 65536;

// Creates the one-dimensional string dataset `path` in `file` from `values`
// and writes it in transfers of 65536 records. Every string is checked before
// anything is created: one of 64 bytes or more is refused with the identifier
// message. Throws std::runtime_error with the "writeStringDataset" texts.
inline void write_string_dataset(H5::H5File* file, const std::string& path,
                                 const Rcpp::StringVector& values) {
  try {
    H5::Exception::dontPrint();
    const hsize_t n = static_cast<hsize_t>(values.size());
    hsize_t extent[1] = {n};
    H5::DataSpace space(1, extent);
    std::vector<std::string> ids(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0; i < values.size(); ++i) {
      if (i % static_cast<R_xlen_t>(STRING_TRANSFER) == 0) check_interrupt();
      std::string id = string_bytes(values, i);
      if (id.size() > MAX_STORED_BYTES) {
        throw std::runtime_error(identifier_too_long_message(static_cast<std::size_t>(i) + 1, id));
      }
      ids[static_cast<std::size_t>(i)] = std::move(id);
    }
    H5::CompType type = names_record_type(names_cset(ids));
    std::vector<StringRecord> records(static_cast<std::size_t>(n), StringRecord{});
    for (std::size_t i = 0; i < ids.size(); ++i) put_record(records[i], ids[i]);
    H5::DataSet dataset = create_dataset_at(file, path, type, space);
    WriteMark writing;  // unfinished unless this returns normally (call_changes.hpp)
    writing.begin(dataset.getId());
    pipeline::Door door(dataset.getId(), pipeline::Door::Held::Supersede);  // a new dataset, written whole
    (void)door.open();
    // A dataset of no records needs no transfer (and HDF5 refuses a null
    // buffer).
    if (n > 0 && n <= STRING_TRANSFER) {
      door.write(dataset, records.data(), type);
    } else if (n > 0) {
      H5::DataSpace fspace = dataset.getSpace();
      for (hsize_t offset = 0; offset < n; offset += STRING_TRANSFER) {
        check_interrupt();
        hsize_t k = std::min(n - offset, STRING_TRANSFER);
        fspace.selectHyperslab(H5S_SELECT_SET, &k, &offset);
        H5::DataSpace mspace(1, &k);
        door.write(dataset, records.data() + offset, type, mspace, fspace);
      }
    }
    dataset.close();
  } catch (H5::FileIException& e) {
    throw std::runtime_error("writeStringDataset (File IException): " + e.getDetailMsg());
  } catch (H5::DataSetIException& e) {
    throw std::runtime_error("writeStringDataset (DataSet IException): " + e.getDetailMsg());
  } catch (H5::DataSpaceIException& e) {
    throw std::runtime_error("writeStringDataset (DataSpace IException): " + e.getDetailMsg());
  } catch (H5::DataTypeIException& e) {
    throw std::runtime_error("writeStringDataset (DataType IException): " + e.getDetailMsg());
  } catch (std::exception& e) {
    throw std::runtime_error(std::string("writeStringDataset: ") + e.what());
  }
}

// The record layout of a stored string dataset: the "chr" member's size and
// character set. Refuses anything else (a compound whose member is not "chr"
// would otherwise read as empty strings).
struct StoredRecordLayout {
  std::size_t size;
  H5T_cset_t cset;
};

inline StoredRecordLayout stored_record_layout(const H5::DataSet& dataset, const std::string& path) {
  const std::string refusal =
      "'" + path + "' is not a string dataset of records with the fixed-length string member \"chr\"";
  if (dataset.getTypeClass() != H5T_COMPOUND) throw std::runtime_error(refusal);
  H5::CompType stored = dataset.getCompType();
  const int nmembers = stored.getNmembers();
  for (int i = 0; i < nmembers; ++i) {
    if (stored.getMemberName(static_cast<unsigned>(i)) != "chr") continue;
    if (stored.getMemberClass(static_cast<unsigned>(i)) != H5T_STRING) break;
    H5::StrType chr = stored.getMemberStrType(static_cast<unsigned>(i));
    if (chr.isVariableStr() || chr.getSize() == 0) break;
    return StoredRecordLayout{chr.getSize(), chr.getCset()};
  }
  throw std::runtime_error(refusal);
}

// "the dataset '<path>' of the file '<file>'": a string dataset as the
// failure texts of its read name it.
inline std::string string_dataset_place(H5::H5File* file, const std::string& path) {
  std::string name = "?";
  try {
    name = file->getFileName();
  } catch (H5::Exception&) {
  }
  return "the dataset '" + path + "' of the file '" + name + "'";
}

// Reads the one-dimensional string dataset `path` of `file` in slices of 32
// records. No link at the path, or no records, gives an empty vector. The
// dataset must be one-dimensional with the record layout above; each string
// is read whole, however long its stored member is (nothing is cut). With
// `expected` >= 0 the dataset must hold exactly that many strings (checked
// before anything is allocated). Throws std::runtime_error with the
// "readStringDataset" texts; a failed R allocation unwinds (r_alloc.hpp).
inline Rcpp::StringVector read_string_dataset(H5::H5File* file, const std::string& path,
                                              long long expected = -1) {
  try {
    H5::Exception::dontPrint();
    if (!exists_HDF5_element(file, path)) return Rcpp::StringVector(0);
    H5::DataSet dataset = file->openDataSet(path);
    H5::DataSpace fspace = dataset.getSpace();
    const StoredRecordLayout layout = stored_record_layout(dataset, path);
    if (fspace.getSimpleExtentNdims() != 1) {
      throw std::runtime_error("'" + path + "' is not a one-dimensional string dataset");
    }
    hsize_t n = 0;
    fspace.getSimpleExtentDims(&n);
    if (expected >= 0 && n != static_cast<hsize_t>(expected)) {
      throw std::runtime_error("'" + path + "' holds " + std::to_string(n) + " names for " +
                               std::to_string(expected) + " positions");
    }
    if (n == 0) {
      dataset.close();
      return Rcpp::StringVector(0);
    }
    // One pointer per string in R, plus the strings: refuse a count that R
    // cannot index or that memory cannot hold before allocating.
    const double bytes = static_cast<double>(n) * static_cast<double>(sizeof(SEXP));
    if (n > static_cast<hsize_t>(R_XLEN_T_MAX) ||
        bytes > static_cast<double>(getAvailableMemoryMB()) * 1048576.0) {
      throw std::runtime_error("'" + path + "' declares " + std::to_string(n) +
                               " strings, more than memory can hold");
    }
    Rcpp::StringVector out(alloc_r_vector(STRSXP, static_cast<R_xlen_t>(n)));
    // One byte more than the stored member, so a string that fills its whole
    // member keeps every byte and its terminating zero.
    const std::size_t slot = layout.size + 1;
    H5::CompType type = names_record_type(layout.cset, slot);
    std::vector<char> buffer(static_cast<std::size_t>(std::min(n, STRING_SLICE)) * slot, '\0');
    pipeline::Door door(dataset.getId());
    if (!door.open()) throw std::runtime_error("'" + path + "': the chunks held for it could not be written");
    for (hsize_t offset = 0; offset < n; offset += STRING_SLICE) {
      check_interrupt();
      hsize_t k = std::min(n - offset, STRING_SLICE);
      fspace.selectHyperslab(H5S_SELECT_SET, &k, &offset);
      H5::DataSpace mspace(1, &k);
      door.read(dataset, buffer.data(), type, mspace, fspace);
      run_r_allocations([&]() {
        for (hsize_t i = 0; i < k; ++i) {
          const char* r = buffer.data() + static_cast<std::size_t>(i) * slot;
          const void* nul = std::memchr(r, '\0', slot);
          const std::size_t len = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - r) : layout.size;
          SET_STRING_ELT(out, static_cast<R_xlen_t>(offset + i),
                         Rf_mkCharLenCE(r, static_cast<int>(len), layout.cset == H5T_CSET_UTF8 ? CE_UTF8 : CE_NATIVE));
        }
      });
    }
    dataset.close();
    return out;
  } catch (H5::FileIException& e) {
    // The open failed: what stands at the path, or what HDF5 reported.
    const std::string cause = failed_open_cause(file->getId(), path, H5O_TYPE_DATASET);
    throw std::runtime_error("readStringDataset (File IException): " + e.getDetailMsg() + ": " +
                             string_dataset_place(file, path) + " cannot be opened" +
                             (cause.empty() ? std::string() : ": " + cause));
  } catch (H5::DataSetIException& e) {
    throw std::runtime_error("readStringDataset (DataSet IException): " + e.getDetailMsg() + ": " +
                             string_dataset_place(file, path) + " cannot be read");
  } catch (H5::DataSpaceIException& e) {
    throw std::runtime_error("readStringDataset (DataSpace IException): " + e.getDetailMsg() + ": " +
                             string_dataset_place(file, path) + " cannot be read");
  } catch (H5::DataTypeIException& e) {
    throw std::runtime_error("readStringDataset (DataType IException): " + e.getDetailMsg() + ": " +
                             string_dataset_place(file, path) + " cannot be read");
  } catch (std::exception& e) {
    throw std::runtime_error(std::string("readStringDataset: ") + e.what());
  }
}

// The names as the names writer stores them: double-quote characters removed.
// Refuses the first NA name and the first name still of 64 bytes or more
// (std::runtime_error with the identifier texts).
inline std::vector<std::string> stored_names(const Rcpp::StringVector& values) {
  std::vector<std::string> ids(static_cast<std::size_t>(values.size()));
  for (R_xlen_t i = 0; i < values.size(); ++i) {
    if (STRING_ELT(values, i) == NA_STRING) {
      throw std::runtime_error(identifier_missing_message(static_cast<std::size_t>(i) + 1));
    }
    std::string id = string_bytes(values, i);
    id.erase(std::remove(id.begin(), id.end(), '"'), id.end());
    if (id.size() > MAX_STORED_BYTES) {
      throw std::runtime_error(identifier_too_long_message(static_cast<std::size_t>(i) + 1, id));
    }
    ids[static_cast<std::size_t>(i)] = std::move(id);
  }
  return ids;
}

// Creates the one-dimensional string dataset `path` in `file` for the names
// writer of hdf5Dims and writes it in slices of 32 records. Double-quote
// characters are removed from every name; a name that is still 64 bytes or
// more is refused before anything is created. Throws std::runtime_error with
// the "write_hdf5_string_vector" texts.
inline void write_names_dataset(H5::H5File* file, const std::string& path, const Rcpp::StringVector& values) {
  try {
    H5::Exception::dontPrint();
    const hsize_t n = static_cast<hsize_t>(values.size());
    const std::vector<std::string> ids = stored_names(values);
    hsize_t extent[1] = {n};
    H5::DataSpace space(1, extent);
    H5::CompType type = names_record_type(names_cset(ids));
    H5::DataSet dataset = create_dataset_at(file, path, type, space);
    WriteMark writing;  // unfinished unless this returns normally (call_changes.hpp)
    writing.begin(dataset.getId());
    pipeline::Door door(dataset.getId(), pipeline::Door::Held::Supersede);  // a new dataset, written whole
    (void)door.open();
    H5::DataSpace fspace = dataset.getSpace();
    std::vector<StringRecord> buffer(static_cast<std::size_t>(std::min(n, STRING_SLICE)), StringRecord{});
    if (n > 0 && n <= STRING_SLICE) {
      for (hsize_t i = 0; i < n; ++i) put_record(buffer[static_cast<std::size_t>(i)], ids[static_cast<std::size_t>(i)]);
      door.write(dataset, buffer.data(), type);
    } else {
      // Slices of 32 from offset 0; the last one holds the rest.
      for (hsize_t offset = 0; offset < n; offset += STRING_SLICE) {
        check_interrupt();
        hsize_t k = std::min(n - offset, STRING_SLICE);
        for (hsize_t i = 0; i < k; ++i) {
          put_record(buffer[static_cast<std::size_t>(i)], ids[static_cast<std::size_t>(offset + i)]);
        }
        hsize_t start[1] = {offset};
        hsize_t count[1] = {k};
        fspace.selectHyperslab(H5S_SELECT_SET, count, start);
        H5::DataSpace mspace(1, count);
        door.write(dataset, buffer.data(), type, mspace, fspace);
      }
    }
    dataset.close();
  } catch (H5::FileIException&) {
    throw std::runtime_error("write_hdf5_string_vector (File IException)");
  } catch (H5::DataSetIException&) {
    throw std::runtime_error("write_hdf5_string_vector (DataSet IException)");
  } catch (H5::GroupIException&) {
    throw std::runtime_error("write_hdf5_string_vector (Group IException)");
  } catch (H5::DataSpaceIException&) {
    throw std::runtime_error("write_hdf5_string_vector (DataSpace IException)");
  } catch (std::exception& e) {
    throw std::runtime_error(std::string("write_hdf5_string_vector: ") + e.what());
  } catch (...) {
    rethrow_if_pass_through();
    throw std::runtime_error("write_hdf5_string_vector (unknown reason)");
  }
}

// Refuses the first NA name of a side that will be written, before anything
// is deleted or created: a missing identifier would be stored as "NA".
inline void refuse_missing_identifiers(const Rcpp::StringVector& values) {
  for (R_xlen_t i = 0; i < values.size(); ++i) {
    if (STRING_ELT(values, i) == NA_STRING) {
      throw std::runtime_error(identifier_missing_message(static_cast<std::size_t>(i) + 1));
    }
  }
}

// Refuses, with the names writer's own text, a side that the names writer
// would refuse (an NA name, a name of 64 bytes or more), before anything is
// written.
inline void refuse_unstorable_names(const Rcpp::StringVector& values) {
  try {
    (void)stored_names(values);
  } catch (std::exception& e) {
    throw std::runtime_error(std::string("write_hdf5_string_vector: ") + e.what());
  }
}

// Path of the names group of dataset `name` in group `group`.
inline std::string names_group_path(const std::string& group, const std::string& name) {
  return group + "/." + name + "_dimnames";
}

}  // namespace detail

}  // namespace Corvane

#endif
