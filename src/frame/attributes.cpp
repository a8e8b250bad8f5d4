// Attributes of groups and datasets, and the manifest: the R <-> HDF5
// attribute mapping (attributes.h) and the four front ends
// zelqa_write_attrs_rcpp, zelqa_read_attrs_rcpp, zelqa_write_manifest_rcpp and
// zelqa_read_manifest_rcpp.
#include "attributes.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "file_contract.h"
#include "front_end.h"
#include "front_ends.h"
#include "zelqa_dataset.h"

using zelqa::frame::guarded;
using zelqa::frame::Hdf5Form;

namespace zelqa {
namespace attr {

namespace {

enum class Kind { String, Int, Double };

std::string unsupported_r_type(const std::string& name) {
  return "writeAttribute: unsupported R type for attribute '" + name + "'";
}

// The attribute kind of an R value; the tests run in this order and the first
// that holds decides. Dispatch is on the storage type, so a factor (an integer
// vector with levels) and a complex vector are refused, not coerced.
bool kind_of(SEXP value, Kind* kind) {
  switch (TYPEOF(value)) {
    case STRSXP:
      *kind = Kind::String;
      return true;
    case LGLSXP:
      *kind = Kind::Int;
      return true;
    case INTSXP:
      if (Rf_isFactor(value)) return false;
      *kind = Kind::Int;
      return true;
    case REALSXP:
      *kind = Kind::Double;
      return true;
    default:
      return false;
  }
}

// Frees the memory HDF5 allocated for variable-length strings read into a
// buffer of char pointers, on every way out.
class VlenStrings {
 public:
  VlenStrings(const H5::DataType& memtype, const H5::DataSpace& space, size_t n)
      : memtype_(memtype), space_(space), buf_(n, nullptr) {}
  ~VlenStrings() {
    if (!filled_) return;
#if H5_VERSION_GE(1, 12, 0)
    H5Treclaim(memtype_.getId(), space_.getId(), H5P_DEFAULT, buf_.data());
#else
    // 1.10 declares H5Treclaim but its library does not export it.
    H5Dvlen_reclaim(memtype_.getId(), space_.getId(), H5P_DEFAULT, buf_.data());
#endif
  }
  VlenStrings(const VlenStrings&) = delete;
  VlenStrings& operator=(const VlenStrings&) = delete;
  void* data() { return buf_.data(); }
  void set_filled() { filled_ = true; }
  const char* operator[](size_t i) const { return buf_[i]; }

 private:
  const H5::DataType& memtype_;
  const H5::DataSpace& space_;
  std::vector<char*> buf_;
  bool filled_ = false;
};

// "<name>.zelqa-staging", or that name with the first suffix ".1", ".2", ...
// that no attribute of `target` holds.
std::string free_staging_name(H5::H5Object& target, const std::string& name) {
  const std::string base = name + ".zelqa-staging";
  std::string staging = base;
  for (unsigned long k = 1; target.attrExists(staging); ++k) staging = base + "." + std::to_string(k);
  return staging;
}

}  // namespace

void checkAttributeName(const std::string& name) {
  if (name.empty()) throw std::runtime_error("writeAttribute: empty attribute name");
  if (name == "internal") {
    throw std::runtime_error("writeAttribute: the attribute name 'internal' is reserved for the storage layer");
  }
}

namespace {

// Largest attribute message an object header of version 1 holds (HDF5's
// limit on one header message), less room for the message's own header,
// name, datatype and dataspace.
constexpr double kCompactAttributeBytes = 65536.0 - 1024.0;

// Bytes one element takes in the file: a variable-length string is a
// 16-byte global-heap reference, an integer 4 bytes, a double 8.
double stored_element_bytes(Kind kind) {
  switch (kind) {
    case Kind::String:
      return 16.0;
    case Kind::Int:
      return 4.0;
    default:
      return 8.0;
  }
}

}  // namespace

bool holdsLargeAttributes(H5::H5Object& target) {
  H5O_info_t info;
  if (H5Oget_info2(target.getId(), &info, H5O_INFO_HDR) < 0) return false;
  return info.hdr.version > 1;
}

void checkAttributeFits(const std::string& name, SEXP value, bool large_allowed) {
  if (large_allowed) return;
  Kind kind;
  if (!kind_of(value, &kind)) return;  // refused by checkAttributeValue
  const double bytes = static_cast<double>(Rf_xlength(value)) * stored_element_bytes(kind) +
                       static_cast<double>(name.size());
  if (bytes > kCompactAttributeBytes) {
    throw std::runtime_error("writeAttribute: the value of attribute '" + name + "' (" +
                             std::to_string(Rf_xlength(value)) +
                             " elements) is too large for an HDF5 attribute of this object");
  }
}

void checkAttributeList(const Rcpp::List& values, const Rcpp::CharacterVector& names) {
  for (R_xlen_t i = 0; i < values.size(); ++i) {
    if (STRING_ELT(names, i) == NA_STRING) throw std::runtime_error("writeAttribute: NA attribute name");
    const std::string name(CHAR(STRING_ELT(names, i)));
    checkAttributeName(name);
    checkAttributeValue(name, values[i]);
  }
}

void checkAttributeValue(const std::string& name, SEXP value) {
  Kind kind;
  if (!kind_of(value, &kind)) throw std::runtime_error(unsupported_r_type(name));
  // HDF5 accepts a zero-element attribute at creation but refuses to write it
  // (null buffer), which would leave an empty attribute behind.
  if (Rf_xlength(value) == 0) {
    throw std::runtime_error("writeAttribute: empty value for attribute '" + name + "'");
  }
}

void writeAttribute(H5::H5Object& target, const std::string& name, SEXP value) {
  // Check before deleting anything: a refused value must not cost the
  // attribute already stored under that name.
  checkAttributeValue(name, value);
  Kind kind;
  kind_of(value, &kind);
  const hsize_t n = static_cast<hsize_t>(Rf_xlength(value));
  H5::DataSpace space(1, &n);  // one-dimensional, never scalar

  // Build the element buffer before the file is changed.
  std::vector<const char*> strings;
  bool non_ascii = false;
  if (kind == Kind::String) {
    strings.resize(n);
    // CHAR of NA_STRING is the two characters NA; bytes are not translated.
    for (hsize_t i = 0; i < n; ++i) {
      strings[i] = CHAR(STRING_ELT(value, static_cast<R_xlen_t>(i)));
      for (const char* c = strings[i]; *c != '\0' && !non_ascii; ++c) {
        non_ascii = static_cast<unsigned char>(*c) >= 0x80;
      }
    }
  }

  // The new value is written under a staging name first and replaces the
  // stored attribute only once it is complete: a value HDF5 refuses (too
  // large for the object header, say) leaves the stored one as it was.
  // WARNING: the staging name must be free. Any other attribute of the
  // object is the user's (a name like "x.zelqa-staging" included), and
  // creating or removing the staging attribute must never touch it.
  const std::string staging = free_staging_name(target, name);
  try {
    switch (kind) {
      case Kind::String: {
        H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
        // Other readers refuse bytes outside ASCII in an ASCII string; the
        // bytes are stored unchanged.
        if (non_ascii) type.setCset(H5T_CSET_UTF8);
        H5::Attribute a = target.createAttribute(staging, type, space);
        a.write(type, strings.data());
        a.close();
        break;
      }
      case Kind::Int: {
        // LOGICAL and INTEGER are both int arrays: TRUE 1, FALSE 0, NA INT_MIN.
        const int* data = TYPEOF(value) == LGLSXP ? LOGICAL(value) : INTEGER(value);
        H5::Attribute a = target.createAttribute(staging, H5::PredType::NATIVE_INT, space);
        a.write(H5::PredType::NATIVE_INT, data);
        a.close();
        break;
      }
      case Kind::Double: {
        H5::Attribute a = target.createAttribute(staging, H5::PredType::NATIVE_DOUBLE, space);
        a.write(H5::PredType::NATIVE_DOUBLE, REAL(value));
        a.close();
        break;
      }
    }
  } catch (...) {
    try {
      if (target.attrExists(staging)) target.removeAttr(staging);
    } catch (...) {
    }
    throw;
  }
  if (target.attrExists(name)) target.removeAttr(name);
  target.renameAttr(staging, name);
}

Rcpp::RObject readAttribute(H5::H5Object& target, const std::string& name) {
  H5::Attribute a = target.openAttribute(name);
  H5::DataSpace space = a.getSpace();
  const hssize_t points = space.getSimpleExtentNpoints();
  const R_xlen_t n = points > 0 ? static_cast<R_xlen_t>(points) : 0;
  Rcpp::RObject out;

  switch (a.getTypeClass()) {
    case H5T_STRING: {
      H5::StrType type = a.getStrType();
      const cetype_t enc = type.getCset() == H5T_CSET_UTF8 ? CE_UTF8 : CE_NATIVE;
      Rcpp::CharacterVector v(Corvane::alloc_r_vector(STRSXP, n));
      if (n > 0 && type.isVariableStr()) {
        // Read through the stored type itself: HDF5 does not convert between
        // character sets, so any other memory type could be refused.
        VlenStrings buf(type, space, static_cast<size_t>(n));
        a.read(type, buf.data());
        buf.set_filled();
        Corvane::run_r_allocations([&]() {
          for (R_xlen_t i = 0; i < n; ++i) {
            const char* s = buf[static_cast<size_t>(i)];
            SET_STRING_ELT(v, i, Rf_mkCharCE(s == nullptr ? "" : s, enc));
          }
        });
      } else if (n > 0) {
        const size_t slot = type.getSize();
        size_t bytes = 0;
        if (__builtin_mul_overflow(slot, static_cast<size_t>(n), &bytes) || bytes == SIZE_MAX) {
          throw std::runtime_error("readAttribute: attribute '" + name + "' declares more data than memory can address");
        }
        std::vector<char> buf(bytes + 1, '\0');
        a.read(type, buf.data());
        Corvane::run_r_allocations([&]() {
          for (R_xlen_t i = 0; i < n; ++i) {
            const char* s = buf.data() + slot * static_cast<size_t>(i);
            const void* nul = std::memchr(s, '\0', slot);
            size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - s) : slot;
            SET_STRING_ELT(v, i, Rf_mkCharLenCE(s, static_cast<int>(len), enc));
          }
        });
      }
      out = v;
      break;
    }
    case H5T_INTEGER: {
      H5::IntType type = a.getIntType();
      if (type.getSize() < 4 || (type.getSize() == 4 && type.getSign() != H5T_SGN_NONE)) {
        Rcpp::IntegerVector v(Corvane::alloc_r_vector(INTSXP, n));
        if (n > 0) a.read(H5::PredType::NATIVE_INT, INTEGER(v));
        out = v;
        break;
      }
      // Wider or unsigned integers may hold values outside R's integer range
      // (which reading as int would clamp): read as doubles, and give an
      // integer vector only when every value fits it (INT_MIN is R's NA).
      Rcpp::NumericVector d(Corvane::alloc_r_vector(REALSXP, n));
      if (n > 0) a.read(H5::PredType::NATIVE_DOUBLE, REAL(d));
      bool fits = true;
      for (R_xlen_t i = 0; i < n && fits; ++i) fits = d[i] >= -2147483647.0 && d[i] <= 2147483647.0;
      if (fits) {
        Rcpp::IntegerVector v(Corvane::alloc_r_vector(INTSXP, n));
        for (R_xlen_t i = 0; i < n; ++i) v[i] = static_cast<int>(d[i]);
        out = v;
      } else {
        out = d;
      }
      break;
    }
    case H5T_FLOAT: {
      Rcpp::NumericVector v(Corvane::alloc_r_vector(REALSXP, n));
      if (n > 0) a.read(H5::PredType::NATIVE_DOUBLE, REAL(v));
      out = v;
      break;
    }
    default:
      throw std::runtime_error("readAttribute: unsupported HDF5 type for attribute '" + name + "'");
  }
  a.close();
  return out;
}

std::vector<std::string> listAttributeNames(H5::H5Object& target, bool skip_internal) {
  std::vector<std::string> names;
  const int count = target.getNumAttrs();
  for (int i = 0; i < count; ++i) {
    // The binding's open-by-index walks the creation-order index, increasing.
    H5::Attribute a = target.openAttribute(static_cast<unsigned>(i));
    std::string name = a.getName();
    a.close();
    if (skip_internal && name == "internal") continue;
    names.push_back(name);
  }
  return names;
}

}  // namespace attr

Rcpp::CharacterVector named_list_names(const Rcpp::List& list, const char* what) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (Rf_isNull(names)) {
    if (list.size() > 0) throw std::runtime_error(std::string(what) + " must be a named list");
    return Rcpp::CharacterVector(0);
  }
  return Rcpp::CharacterVector(names);
}

}  // namespace zelqa

namespace {

using zelqa::attr::listAttributeNames;
using zelqa::attr::readAttribute;
using zelqa::attr::writeAttribute;

// The bytes of element i of a names vector (NA reads as "NA").
std::string name_at(const Rcpp::CharacterVector& names, R_xlen_t i) {
  return std::string(CHAR(STRING_ELT(names, i)));
}

// The strings as an R character vector (native encoding, as Rcpp::wrap
// makes it), built while HDF5 objects are open: a failed R allocation
// unwinds C++ (r_alloc.hpp).
Rcpp::CharacterVector r_strings(const std::vector<std::string>& values) {
  Rcpp::CharacterVector out(Corvane::alloc_r_vector(STRSXP, static_cast<R_xlen_t>(values.size())));
  Corvane::run_r_allocations([&]() {
    for (size_t i = 0; i < values.size(); ++i) {
      SET_STRING_ELT(out, static_cast<R_xlen_t>(i), Rf_mkChar(values[i].c_str()));
    }
  });
  return out;
}

// Every attribute of `target` but "internal", as a named list in listing
// order; an object without such attributes gives an empty, unnamed list.
Rcpp::List read_all(H5::H5Object& target) {
  std::vector<std::string> names = listAttributeNames(target, true);
  Rcpp::List out(Corvane::alloc_r_vector(VECSXP, static_cast<R_xlen_t>(names.size())));
  for (size_t i = 0; i < names.size(); ++i) out[i] = readAttribute(target, names[i]);
  if (!names.empty()) out.attr("names") = r_strings(names);
  return out;
}

// Writes every element of a named list as an attribute of `target`, in list
// order, each under its own name.
void write_all(H5::H5Object& target, const Rcpp::List& values, const Rcpp::CharacterVector& names) {
  for (R_xlen_t i = 0; i < values.size(); ++i) {
    writeAttribute(target, name_at(names, i), values[i]);
  }
}

// Refuses the first value of the list too large for `target`.
void check_fits(H5::H5Object& target, const Rcpp::List& values, const Rcpp::CharacterVector& names) {
  const bool large = zelqa::attr::holdsLargeAttributes(target);
  for (R_xlen_t i = 0; i < values.size(); ++i) zelqa::attr::checkAttributeFits(name_at(names, i), values[i], large);
}

std::unique_ptr<Corvane::hdf5File> open_file(const std::string& filename, const char* mode) {
  std::unique_ptr<Corvane::hdf5File> file(new Corvane::hdf5File(filename, false));
  file->openFile(mode);  // its failures are the storage layer's own errors
  if (file->getFileptr() == nullptr) throw std::runtime_error("cannot open file " + filename);
  return file;
}

std::unique_ptr<zelqa::zelqaDataset> open_dataset(const std::string& filename, const std::string& group,
                                                  const std::string& name) {
  std::unique_ptr<zelqa::zelqaDataset> ds(new zelqa::zelqaDataset(filename, group, name));
  ds->openDataset();
  return ds;
}

std::unique_ptr<zelqa::zelqaDataset> open_dataset(Corvane::hdf5File* file, const std::string& group,
                                                  const std::string& name) {
  std::unique_ptr<zelqa::zelqaDataset> ds(new zelqa::zelqaDataset(file, group, name));
  ds->openDataset();
  return ds;
}

}  // namespace

void zelqa_write_attrs_rcpp(std::string filename, std::string group, std::string dataset,
                            Rcpp::List attrs) {
  H5::Exception::dontPrint();
  guarded("zelqa_write_attrs_rcpp", Hdf5Form::unknown_error, [&]() {
    if (attrs.size() == 0) return;
    // Every entry is checked before the first is written.
    Rcpp::CharacterVector names = zelqa::named_list_names(attrs, "attrs");
    zelqa::attr::checkAttributeList(attrs, names);
    if (dataset.empty()) {
      std::unique_ptr<Corvane::hdf5File> file = open_file(filename, "rw");
      H5::Group g = file->getFileptr()->openGroup(group);
      check_fits(g, attrs, names);
      write_all(g, attrs, names);
      g.close();
    } else {
      std::unique_ptr<zelqa::zelqaDataset> ds = open_dataset(filename, group, dataset);
      check_fits(ds->getH5Dataset(), attrs, names);
      write_all(ds->getH5Dataset(), attrs, names);
    }
  });
}

Rcpp::List zelqa_read_attrs_rcpp(std::string filename, std::string group, std::string dataset) {
  H5::Exception::dontPrint();
  Rcpp::List out;
  guarded("zelqa_read_attrs_rcpp", Hdf5Form::unknown_error, [&]() {
    if (dataset.empty()) {
      std::unique_ptr<Corvane::hdf5File> file = open_file(filename, "r");
      H5::Group g = file->getFileptr()->openGroup(group);
      out = read_all(g);
      g.close();
    } else {
      // Read-only, as for a group: reading needs no write access.
      std::unique_ptr<Corvane::hdf5File> file = zelqa::open_for_reading(filename, group, dataset);
      std::unique_ptr<zelqa::zelqaDataset> ds = open_dataset(file.get(), group, dataset);
      out = read_all(ds->getH5Dataset());
    }
  });
  return out;
}

void zelqa_write_manifest_rcpp(std::string filename, std::string group, Rcpp::List attrs,
                               std::string dataset_group, Rcpp::List dataset_attrs) {
  H5::Exception::dontPrint();
  const char* context = "zelqa_write_manifest_rcpp";
  guarded(context, Hdf5Form::detail, [&]() {
    // Everything about dataset_attrs is checked before the file is opened.
    Rcpp::CharacterVector datasets = zelqa::named_list_names(dataset_attrs, "dataset_attrs");
    std::vector<Rcpp::List> inner;
    std::vector<Rcpp::CharacterVector> inner_names;
    Rcpp::Function as_list("as.list");  // looked up and evaluated in the global environment
    for (R_xlen_t i = 0; i < dataset_attrs.size(); ++i) {
      SEXP element = dataset_attrs[i];
      Rcpp::List values = TYPEOF(element) == VECSXP ? Rcpp::List(element) : Rcpp::List(as_list(element));
      inner_names.push_back(zelqa::named_list_names(values, "dataset_attrs"));
      zelqa::attr::checkAttributeList(values, inner_names.back());
      inner.push_back(values);
    }
    for (R_xlen_t i = 0; i < datasets.size(); ++i) {
      if (!Corvane::is_dataset_name(name_at(datasets, i)) || STRING_ELT(datasets, i) == NA_STRING) {
        throw std::runtime_error("'" + name_at(datasets, i) + "' is not a valid dataset name");
      }
    }

    // Every target is opened and every value checked against it before the
    // first write, so a refused manifest leaves the file as it was.
    std::unique_ptr<Corvane::hdf5File> file = open_file(filename, "rw");
    Rcpp::CharacterVector names = zelqa::named_list_names(attrs, "attrs");  // checked once the file is open
    zelqa::attr::checkAttributeList(attrs, names);
    std::unique_ptr<H5::Group> g;
    if (attrs.size() > 0) {
      g.reset(new H5::Group(file->getFileptr()->openGroup(group)));
      check_fits(*g, attrs, names);
    }
    std::vector<std::unique_ptr<zelqa::zelqaDataset>> targets;
    for (size_t d = 0; d < inner.size(); ++d) {
      const std::string name = name_at(datasets, static_cast<R_xlen_t>(d));
      zelqa::check_readable(file.get(), dataset_group, name, context);
      targets.push_back(open_dataset(file.get(), dataset_group, name));
      check_fits(targets.back()->getH5Dataset(), inner[d], inner_names[d]);
    }
    if (g) {
      write_all(*g, attrs, names);
      g->close();
    }
    for (size_t d = 0; d < inner.size(); ++d) write_all(targets[d]->getH5Dataset(), inner[d], inner_names[d]);
  });
}

Rcpp::List zelqa_read_manifest_rcpp(std::string filename, std::string group, std::string dataset_group) {
  H5::Exception::dontPrint();
  const char* context = "zelqa_read_manifest_rcpp";
  Rcpp::List group_attrs;
  Rcpp::List dataset_lists;
  guarded(context, Hdf5Form::detail, [&]() {
    std::unique_ptr<Corvane::hdf5File> file = open_file(filename, "r");
    zelqa::check_readable(file.get(), group, "", context);
    {
      H5::Group g = file->getFileptr()->openGroup(group);
      group_attrs = read_all(g);
      g.close();
    }
    if (dataset_group.empty() || !Corvane::exists_HDF5_element(file->getFileptr(), dataset_group)) return;

    // Datasets only, by the name index: groups (the hidden names groups among
    // them) and named datatypes are passed over.
    std::vector<std::string> names;
    {
      H5::Group g = file->getFileptr()->openGroup(dataset_group);
      const hsize_t count = g.getNumObjs();
      for (hsize_t i = 0; i < count; ++i) {
        if (g.childObjType(i, H5_INDEX_NAME, H5_ITER_INC) == H5O_TYPE_DATASET) {
          names.push_back(g.getObjnameByIdx(i));
        }
      }
      g.close();
    }
    Rcpp::List lists(Corvane::alloc_r_vector(VECSXP, static_cast<R_xlen_t>(names.size())));
    for (size_t i = 0; i < names.size(); ++i) {
      std::unique_ptr<zelqa::zelqaDataset> ds = open_dataset(file.get(), dataset_group, names[i]);
      lists[i] = read_all(ds->getH5Dataset());
    }
    if (!names.empty()) lists.attr("names") = r_strings(names);
    dataset_lists = lists;
  });
  return Rcpp::List::create(Rcpp::Named("group") = group_attrs, Rcpp::Named("datasets") = dataset_lists);
}
