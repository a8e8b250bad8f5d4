// Attributes of groups and datasets, and the manifest: the R <-> HDF5
// attribute mapping (attributes.h) and the four front ends
// zelqa_write_attrs_rcpp, zelqa_read_attrs_rcpp, zelqa_write_manifest_rcpp and
// zelqa_read_manifest_rcpp.
#include "attributes.h"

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

}  // namespace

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
  if (kind == Kind::String) {
    strings.resize(n);
    // CHAR of NA_STRING is the two characters NA; bytes are not translated.
    for (hsize_t i = 0; i < n; ++i) strings[i] = CHAR(STRING_ELT(value, static_cast<R_xlen_t>(i)));
  }

  if (target.attrExists(name)) target.removeAttr(name);

  switch (kind) {
    case Kind::String: {
      H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
      H5::Attribute a = target.createAttribute(name, type, space);
      a.write(type, strings.data());
      a.close();
      break;
    }
    case Kind::Int: {
      // LOGICAL and INTEGER are both int arrays: TRUE 1, FALSE 0, NA INT_MIN.
      const int* data = TYPEOF(value) == LGLSXP ? LOGICAL(value) : INTEGER(value);
      H5::Attribute a = target.createAttribute(name, H5::PredType::NATIVE_INT, space);
      a.write(H5::PredType::NATIVE_INT, data);
      a.close();
      break;
    }
    case Kind::Double: {
      H5::Attribute a = target.createAttribute(name, H5::PredType::NATIVE_DOUBLE, space);
      a.write(H5::PredType::NATIVE_DOUBLE, REAL(value));
      a.close();
      break;
    }
  }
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
      Rcpp::CharacterVector v(n);
      if (n > 0 && type.isVariableStr()) {
        // Read through the stored type itself: HDF5 does not convert between
        // character sets, so any other memory type could be refused.
        VlenStrings buf(type, space, static_cast<size_t>(n));
        a.read(type, buf.data());
        buf.set_filled();
        for (R_xlen_t i = 0; i < n; ++i) {
          const char* s = buf[static_cast<size_t>(i)];
          SET_STRING_ELT(v, i, Rf_mkCharCE(s == nullptr ? "" : s, CE_NATIVE));
        }
      } else if (n > 0) {
        const size_t slot = type.getSize();
        std::vector<char> buf(slot * static_cast<size_t>(n) + 1, '\0');
        a.read(type, buf.data());
        for (R_xlen_t i = 0; i < n; ++i) {
          const char* s = buf.data() + slot * static_cast<size_t>(i);
          const void* nul = std::memchr(s, '\0', slot);
          size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - s) : slot;
          SET_STRING_ELT(v, i, Rf_mkCharLenCE(s, static_cast<int>(len), CE_NATIVE));
        }
      }
      out = v;
      break;
    }
    case H5T_INTEGER: {
      Rcpp::IntegerVector v(n);
      if (n > 0) a.read(H5::PredType::NATIVE_INT, INTEGER(v));
      out = v;
      break;
    }
    case H5T_FLOAT: {
      Rcpp::NumericVector v(n);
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

// Every attribute of `target` but "internal", as a named list in listing
// order; an object without such attributes gives an empty, unnamed list.
Rcpp::List read_all(H5::H5Object& target) {
  std::vector<std::string> names = listAttributeNames(target, true);
  Rcpp::List out(names.size());
  for (size_t i = 0; i < names.size(); ++i) out[i] = readAttribute(target, names[i]);
  if (!names.empty()) out.attr("names") = Rcpp::wrap(names);
  return out;
}

// Writes every element of a named list as an attribute of `target`, in list
// order, each under its own name.
void write_all(H5::H5Object& target, const Rcpp::List& values, const Rcpp::CharacterVector& names) {
  for (R_xlen_t i = 0; i < values.size(); ++i) {
    writeAttribute(target, name_at(names, i), values[i]);
  }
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
    Rcpp::CharacterVector names = zelqa::named_list_names(attrs, "attrs");
    if (dataset.empty()) {
      std::unique_ptr<Corvane::hdf5File> file = open_file(filename, "rw");
      H5::Group g = file->getFileptr()->openGroup(group);
      write_all(g, attrs, names);
      g.close();
    } else {
      std::unique_ptr<zelqa::zelqaDataset> ds = open_dataset(filename, group, dataset);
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
      std::unique_ptr<zelqa::zelqaDataset> ds = open_dataset(filename, group, dataset);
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
      inner.push_back(values);
    }

    std::unique_ptr<Corvane::hdf5File> file = open_file(filename, "rw");
    if (attrs.size() > 0) {
      Rcpp::CharacterVector names = zelqa::named_list_names(attrs, "attrs");
      H5::Group g = file->getFileptr()->openGroup(group);
      write_all(g, attrs, names);
      g.close();
    }
    for (size_t d = 0; d < inner.size(); ++d) {
      const std::string name = name_at(datasets, static_cast<R_xlen_t>(d));
      zelqa::check_readable(file.get(), dataset_group, name, context);
      std::unique_ptr<zelqa::zelqaDataset> ds = open_dataset(file.get(), dataset_group, name);
      write_all(ds->getH5Dataset(), inner[d], inner_names[d]);
    }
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
    Rcpp::List lists(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      std::unique_ptr<zelqa::zelqaDataset> ds = open_dataset(file.get(), dataset_group, names[i]);
      lists[i] = read_all(ds->getH5Dataset());
    }
    if (!names.empty()) lists.attr("names") = Rcpp::wrap(names);
    dataset_lists = lists;
  });
  return Rcpp::List::create(Rcpp::Named("group") = group_attrs, Rcpp::Named("datasets") = dataset_lists);
}
