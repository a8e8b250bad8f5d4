// The R <-> HDF5 attribute mapping of groups and datasets (attributes.h).
#include "tables/attributes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <string>
#include <unordered_set>
#include <vector>

#include "common/call_scope.hpp"
#include "common/r_alloc.hpp"
#include "common/r_strings.hpp"
#include "common/r_values.hpp"
#include "storage/call_changes.hpp"
#include "storage/hdf5_error_stack.hpp"

namespace zelqa {
namespace attr {

namespace {

enum class Kind { String, Int, Double };

// The refusal of a value of no attribute kind (kind_of), naming the type
// given and the types an attribute takes.
std::string unsupported_r_type(const std::string& name, SEXP value) {
  const std::string given = Rf_isFactor(value) ? "a factor" : std::string("type ") + Rf_type2char(TYPEOF(value));
  return "writeAttribute: unsupported R type for attribute '" + name + "' (" + given +
         "); an attribute takes a character, logical, integer (not a factor) or double vector";
}

// A string of the user's in UTF-8 (r_strings.hpp); one that is not valid in
// its encoding is refused, `what` ("the attribute name") leading the text.
std::string utf8_text(SEXP s, const std::string& what) {
  try {
    return Corvane::utf8_string(s);
  } catch (std::invalid_argument& e) {
    throw std::runtime_error("writeAttribute: " + what + " " + e.what());
  }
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

// Collects the names an attribute iteration gives, in its order.
herr_t collect_name(hid_t, const char* name, const H5A_info_t*, void* out) {
  try {
    static_cast<std::vector<std::string>*>(out)->emplace_back(name);
    return 0;
  } catch (...) {
    return -1;  // stops the iteration; reported by the caller
  }
}

// The names of every attribute of `object` in one pass over its attribute
// storage, in the order of the index and direction given. Opening attributes
// one by one by their position instead makes HDF5 rebuild the table of all
// attributes at every open, which makes a listing quadratic in their number.
bool iterate_names(hid_t object, H5_index_t index, H5_iter_order_t order, std::vector<std::string>& names) {
  names.clear();
  hsize_t position = 0;
  return H5Aiterate2(object, index, order, &position, collect_name, &names) >= 0;
}

// "'<object>' in the file '<file>'", for messages about attributes.
std::string object_in_file(H5::H5Object& target) {
  std::string object = "?";
  std::string file = "?";
  try {
    object = target.getObjName();
    file = target.getFileName();
  } catch (...) {
  }
  return "'" + object + "' in the file '" + file + "'";
}

// While alive, keeps HDF5's first failure's innermost description instead of
// printing anything: by the time a C++ exception is caught, the cleanup of
// the objects it unwound has cleared HDF5's error stack. HDF5's handler is
// process-wide: it is pointed at a slot of static storage, never into this
// object's frame, and its restoration is enlisted with the call
// (call_scope.hpp), so that it is given back even if a long jump skipped
// this object's destructor. No R API is called while one is alive.
class FirstHdf5Cause {
 public:
  FirstHdf5Cause() {
    slot().clear();
    if (H5Eget_auto2(H5E_DEFAULT, &old_func_, &old_data_) < 0) old_func_ = nullptr;
    H5Eset_auto2(H5E_DEFAULT, record, &slot());
    const H5E_auto2_t func = old_func_;
    void* const data = old_data_;
    ticket_ = Corvane::call_scope::enlist([func, data]() { H5Eset_auto2(H5E_DEFAULT, func, data); });
  }
  ~FirstHdf5Cause() {
    H5Eset_auto2(H5E_DEFAULT, old_func_, old_data_);
    Corvane::call_scope::delist(ticket_);
  }
  FirstHdf5Cause(const FirstHdf5Cause&) = delete;
  FirstHdf5Cause& operator=(const FirstHdf5Cause&) = delete;
  const std::string& cause() const { return slot(); }

 private:
  static std::string& slot() {
    static std::string* s = new std::string();
    return *s;
  }
  static herr_t record(hid_t stack, void* data) {
    std::string* cause = static_cast<std::string*>(data);
    try {
      if (cause->empty()) *cause = Corvane::innermost_hdf5_error(stack);
    } catch (...) {
    }
    return 0;
  }
  H5E_auto2_t old_func_ = nullptr;
  void* old_data_ = nullptr;
  long ticket_ = 0;
};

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
#if H5_VERSION_GE(1, 12, 0)
  // From 1.12 on, the object header's details are the native information.
  H5O_native_info_t info;
  if (H5Oget_native_info(target.getId(), &info, H5O_NATIVE_INFO_HDR) < 0) return false;
#else
  H5O_info_t info;
  if (H5Oget_info2(target.getId(), &info, H5O_INFO_HDR) < 0) return false;
#endif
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
    const std::string name = utf8_text(STRING_ELT(names, i), "the attribute name");
    checkAttributeName(name);
    checkAttributeValue(name, values[i]);
  }
}

void checkAttributeValue(const std::string& name, SEXP value) {
  Kind kind;
  if (!kind_of(value, &kind)) throw std::runtime_error(unsupported_r_type(name, value));
  // HDF5 accepts a zero-element attribute at creation but refuses to write it
  // (null buffer), which would leave an empty attribute behind.
  const R_xlen_t n = Rf_xlength(value);
  if (n == 0) {
    throw std::runtime_error("writeAttribute: empty value for attribute '" + name + "'");
  }
  // Refused before any element is read: a compact sequence of any length
  // costs nothing to make, its elements a full copy once read.
  if (n > Corvane::r_values::MAX_ELEMENTS) {
    throw std::runtime_error("writeAttribute: the value of attribute '" + name + "' (" + std::to_string(n) +
                             " elements) is too large for an HDF5 attribute");
  }
  // A string attribute has no way to say "missing": NA would be stored as the
  // two characters NA and read back as that text. Each string must have a
  // UTF-8 form, as the attribute stores it.
  if (kind == Kind::String) {
    for (R_xlen_t i = 0; i < n; ++i) {
      if (STRING_ELT(value, i) == NA_STRING) {
        throw std::runtime_error("writeAttribute: element " + std::to_string(i + 1) + " of attribute '" + name +
                                 "' is NA; a string attribute cannot hold a missing value");
      }
      utf8_text(STRING_ELT(value, i), "element " + std::to_string(i + 1) + " of attribute '" + name + "':");
    }
  }
}

namespace {

// Writes `value` (checked) as the attribute `name` of `target`; `stored`
// says whether the object holds an attribute of that name already, so that
// a caller writing many attributes looks the names up once.
void write_checked(H5::H5Object& target, const std::string& name, SEXP value, bool stored) {
  Kind kind;
  kind_of(value, &kind);
  const hsize_t n = static_cast<hsize_t>(Rf_xlength(value));
  H5::DataSpace space(1, &n);  // one-dimensional, never scalar

  // Build the element buffer before the file is changed: the strings in
  // UTF-8 (r_strings.hpp).
  std::vector<std::string> texts;
  std::vector<const char*> strings;
  bool non_ascii = false;
  if (kind == Kind::String) {
    texts.reserve(n);
    strings.resize(n);
    for (hsize_t i = 0; i < n; ++i) {
      texts.push_back(Corvane::utf8_string(STRING_ELT(value, static_cast<R_xlen_t>(i))));
      for (unsigned char c : texts.back()) non_ascii = non_ascii || c >= 0x80;
    }
    for (hsize_t i = 0; i < n; ++i) strings[i] = texts[i].c_str();
  }

  // The element type and the buffer of the value.
  H5::StrType str_type(H5::PredType::C_S1, H5T_VARIABLE);
  // Other readers refuse bytes outside ASCII in an ASCII string.
  if (non_ascii) str_type.setCset(H5T_CSET_UTF8);
  const H5::DataType* type = &str_type;
  const void* data = strings.data();
  if (kind == Kind::Int) {
    // LOGICAL and INTEGER are both int arrays: TRUE 1, FALSE 0, NA INT_MIN.
    type = &H5::PredType::NATIVE_INT;
    data = TYPEOF(value) == LGLSXP ? LOGICAL(value) : INTEGER(value);
  } else if (kind == Kind::Double) {
    type = &H5::PredType::NATIVE_DOUBLE;
    data = REAL(value);
  }

  // Creates the attribute and writes the value into it; an attribute HDF5
  // created but could not fill is removed again.
  const auto create = [&]() {
    try {
      H5::Attribute a = target.createAttribute(name, *type, space);
      a.write(*type, data);
      a.close();
      Corvane::note_added();
    } catch (...) {
      try {
        if (target.attrExists(name)) target.removeAttr(name);
      } catch (...) {
      }
      throw;
    }
  };

  FirstHdf5Cause hdf5;
  try {
    if (!stored) {
      create();
      return;
    }
    // A stored attribute of the same type and number of elements is written
    // over in one write, which replaces the whole value or nothing, and
    // leaves no freed message in the object header for later steps to look
    // through.
    {
      H5::Attribute a = target.openAttribute(name);
      H5::DataSpace stored_space = a.getSpace();
      H5::DataType stored_type = a.getDataType();
      // HDF5 counts string types of different character sets as equal but
      // converts none into the other.
      const bool same_type = stored_type == *type &&
                             (kind != Kind::String || H5Tget_cset(stored_type.getId()) == H5Tget_cset(type->getId()));
      if (stored_space.isSimple() && stored_space.getSimpleExtentNdims() == 1 &&
          stored_space.getSimpleExtentNpoints() == static_cast<hssize_t>(n) && same_type) {
        Corvane::note_existing_changed();
        a.write(*type, data);
        a.close();
        return;
      }
      a.close();
    }
    // Otherwise the stored attribute is removed and the new one written in
    // its place. The call's journal keeps the removed one: a call that fails
    // after this point is rolled back whole, so the stored value is never
    // lost. No other name is used on the way, so no other attribute of the
    // object can be touched.
    Corvane::note_existing_changed();
    target.removeAttr(name);
    create();
  } catch (H5::Exception& e) {
    const std::string& cause = hdf5.cause();
    throw H5::AttributeIException(
        e.getFuncName(), "writeAttribute: the attribute '" + name + "' of " + object_in_file(target) +
                             " could not be written" + (cause.empty() ? std::string() : ": " + cause));
  }
}

}  // namespace

void writeAttribute(H5::H5Object& target, const std::string& name, SEXP value) {
  // Check before touching anything: a refused value must not cost the
  // attribute already stored under that name.
  checkAttributeValue(name, value);
  write_checked(target, name, value, target.attrExists(name));
}

void writeAttributes(H5::H5Object& target, const Rcpp::List& values, const Rcpp::CharacterVector& names) {
  checkAttributeList(values, names);
  // The stored names, read once: asking HDF5 about each name looks through
  // every attribute of the object each time.
  std::vector<std::string> listed;
  if (!iterate_names(target.getId(), H5_INDEX_NAME, H5_ITER_NATIVE, listed)) {
    throw H5::AttributeIException("H5Aiterate2", "writeAttribute: the attributes of " + object_in_file(target) +
                                                     " cannot be listed");
  }
  std::unordered_set<std::string> stored(listed.begin(), listed.end());
  listed.clear();
  for (R_xlen_t i = 0; i < values.size(); ++i) {
    const std::string name = Corvane::utf8_string(STRING_ELT(names, i));
    write_checked(target, name, values[i], stored.count(name) > 0);
    stored.insert(name);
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
  // The creation-order index, increasing, as an open by position walks it;
  // an object whose attributes HDF5 cannot walk that way is listed by name.
  if (!iterate_names(target.getId(), H5_INDEX_CRT_ORDER, H5_ITER_INC, names) &&
      !iterate_names(target.getId(), H5_INDEX_NAME, H5_ITER_INC, names)) {
    throw H5::AttributeIException("H5Aiterate2", "readAttribute: the attributes of " + object_in_file(target) +
                                                     " cannot be listed");
  }
  if (skip_internal) names.erase(std::remove(names.begin(), names.end(), std::string("internal")), names.end());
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
