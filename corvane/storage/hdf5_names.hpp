// String datasets and the names group of a matrix dataset.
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
//     the lock.
//  3. A names dataset is never updated in place: each write deletes what
//     stands at its path and creates it anew. Nothing is rolled back.
//
// Included at the end of hdf5_dataset.hpp, after the dataset class.
#ifndef CORVANE_STORAGE_HDF5_NAMES_HPP
#define CORVANE_STORAGE_HDF5_NAMES_HPP

#include <H5Cpp.h>
#include <RcppEigen.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/memory.hpp"
#include "../common/warning.hpp"
#include "../common/error.hpp"
#include "string_record.hpp"
#include "hdf5_dataset.hpp"
#include "../common/r_alloc.hpp"

namespace Corvane {

inline H5::CompType string_record_type() {
  H5::StrType chr(H5::PredType::C_S1, MAXSTRING);
  chr.setStrpad(H5T_STR_NULLTERM);
  H5::CompType type(sizeof(StringRecord));
  type.insertMember("chr", HOFFSET(StringRecord, chr), chr);
  return type;
}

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

// Longest string a record holds: MAXSTRING - 1 bytes and the zero byte.
constexpr std::size_t MAX_STORED_BYTES = MAXSTRING - 1;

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

// The bytes of element i of a character vector as R holds them (NA is "NA").
inline std::string string_bytes(const Rcpp::StringVector& values, R_xlen_t i) {
  SEXP s = STRING_ELT(values, i);
  return std::string(CHAR(s), static_cast<std::size_t>(LENGTH(s)));
}

// Copies an identifier into a record; it must fit (checked by the caller).
inline void put_record(StringRecord& record, const std::string& id) {
  std::memset(record.chr, 0, MAXSTRING);
  std::memcpy(record.chr, id.data(), id.size());
}

// Creates the one-dimensional string dataset `path` in `file` from `values`
// and writes it in one transfer. Every string is checked before anything is
// created: one of 64 bytes or more is refused with the identifier message.
// Throws std::runtime_error with the "writeStringDataset" texts.
inline void write_string_dataset(H5::H5File* file, const std::string& path,
                                 const Rcpp::StringVector& values) {
  try {
    H5::Exception::dontPrint();
    const hsize_t n = static_cast<hsize_t>(values.size());
    hsize_t extent[1] = {n};
    H5::DataSpace space(1, extent);
    std::vector<std::string> ids(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0; i < values.size(); ++i) {
      std::string id = string_bytes(values, i);
      if (id.size() > MAX_STORED_BYTES) {
        throw std::runtime_error(identifier_too_long_message(static_cast<std::size_t>(i) + 1, id));
      }
      ids[static_cast<std::size_t>(i)] = std::move(id);
    }
    H5::CompType type = names_record_type(names_cset(ids));
    std::vector<StringRecord> records(static_cast<std::size_t>(n), StringRecord{});
    for (std::size_t i = 0; i < ids.size(); ++i) put_record(records[i], ids[i]);
    H5::DataSet dataset = file->createDataSet(path, type, space);
    // A dataset of no records needs no transfer (and HDF5 refuses a null
    // buffer).
    if (n > 0) dataset.write(records.data(), type);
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
    for (hsize_t offset = 0; offset < n; offset += STRING_SLICE) {
      hsize_t k = std::min(n - offset, STRING_SLICE);
      fspace.selectHyperslab(H5S_SELECT_SET, &k, &offset);
      H5::DataSpace mspace(1, &k);
      dataset.read(buffer.data(), type, mspace, fspace);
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
    throw std::runtime_error("readStringDataset (File IException): " + e.getDetailMsg());
  } catch (H5::DataSetIException& e) {
    throw std::runtime_error("readStringDataset (DataSet IException): " + e.getDetailMsg());
  } catch (H5::DataSpaceIException& e) {
    throw std::runtime_error("readStringDataset (DataSpace IException): " + e.getDetailMsg());
  } catch (H5::DataTypeIException& e) {
    throw std::runtime_error("readStringDataset (DataType IException): " + e.getDetailMsg());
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
    H5::DataSet dataset = file->createDataSet(path, type, space);
    H5::DataSpace fspace = dataset.getSpace();
    std::vector<StringRecord> buffer(static_cast<std::size_t>(std::min(n, STRING_SLICE)), StringRecord{});
    if (n > 0 && n <= STRING_SLICE) {
      for (hsize_t i = 0; i < n; ++i) put_record(buffer[static_cast<std::size_t>(i)], ids[static_cast<std::size_t>(i)]);
      dataset.write(buffer.data(), type);
    } else {
      // Slices of 32 from offset 0; the last one holds the rest.
      for (hsize_t offset = 0; offset < n; offset += STRING_SLICE) {
        hsize_t k = std::min(n - offset, STRING_SLICE);
        for (hsize_t i = 0; i < k; ++i) {
          put_record(buffer[static_cast<std::size_t>(i)], ids[static_cast<std::size_t>(offset + i)]);
        }
        hsize_t start[1] = {offset};
        hsize_t count[1] = {k};
        fspace.selectHyperslab(H5S_SELECT_SET, count, start);
        H5::DataSpace mspace(1, count);
        dataset.write(buffer.data(), type, mspace, fspace);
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

// ---------------------------------------------------------------------------
// String members of hdf5Dataset
// ---------------------------------------------------------------------------

// Packs the strings of an R object (coerced to character) into 64-byte
// records for a matrix dataset of element type "string". Full mode gives one
// record per element of the dataset (R rows x R columns): missing strings are
// empty and strings beyond that count are dropped. Plain mode gives one record
// per string. Strings longer than 63 bytes are cut to 63 bytes, with one
// warning. The caller owns the records.
// WARNING: may raise an R warning (raise_r_warning): call it before taking
// the HDF5 lock.
inline std::vector<StringRecord> hdf5Dataset::convert_DataFrame_to_RangeList(Rcpp::RObject DatasetValues,
                                                                            bool bFullDataset) {
  Rcpp::StringVector values = Rcpp::as<Rcpp::StringVector>(DatasetValues);
  const std::uint64_t n = static_cast<std::uint64_t>(values.size());
  // The record count is a 64-bit product: a 32-bit one would wrap for large
  // datasets and leave the buffer shorter than the transfer.
  std::uint64_t count = n;
  if (bFullDataset) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(dimDataset[0]),
                               static_cast<std::uint64_t>(dimDataset[1]), &product) ||
        product > static_cast<std::uint64_t>(SIZE_MAX / sizeof(StringRecord))) {
      throw std::length_error("convert_DataFrame_to_RangeList: the dataset holds more strings than memory can address");
    }
    count = product;
  }
  std::vector<StringRecord> records(static_cast<std::size_t>(count), StringRecord{});
  std::uint64_t cut = 0;
  std::size_t longest = 0;
  const std::uint64_t filled = std::min(n, count);
  for (std::uint64_t j = 0; j < filled; ++j) {
    SEXP s = STRING_ELT(values, static_cast<R_xlen_t>(j));
    std::size_t len = static_cast<std::size_t>(LENGTH(s));
    if (len > detail::MAX_STORED_BYTES) {
      ++cut;
      longest = std::max(longest, len);
      len = detail::MAX_STORED_BYTES;
    }
    std::memcpy(records[static_cast<std::size_t>(j)].chr, CHAR(s), len);
  }
  if (cut > 0) {
    raise_r_warning("convert_DataFrame_to_RangeList: " + std::to_string(cut) +
                            " string(s) exceeded the maximum stored length of " +
                            std::to_string(detail::MAX_STORED_BYTES) +
                            " characters and were truncated (longest = " + std::to_string(longest) +
                            "). Increase MAXSTRING in Corvane to store them in full.");
  }
  return records;
}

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

// ---------------------------------------------------------------------------
// hdf5Dims: the names writer
// ---------------------------------------------------------------------------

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
