// Free-form metadata stored as HDF5 attributes on groups and datasets: the
// mapping between R vectors and attributes, shared by the attribute, manifest
// and audit routines.
//
// R -> HDF5 (writeAttribute). Every attribute is one-dimensional with one
// element per element of the R vector (length 1 gives one element, never a
// scalar attribute); names, dimensions and classes of the R value are dropped.
//   character          -> variable-length string, bytes unchanged, NA as "NA"
//   logical            -> native int: TRUE 1, FALSE 0, NA as INT_MIN
//   integer, no factor -> native int, NA as INT_MIN
//   double (any class) -> native double, R's storage order, NA/NaN bit patterns
//   anything else      -> refused
//
// HDF5 -> R (readAttribute). The element count is the number of points of the
// attribute's dataspace (1 for a scalar attribute); the result is a plain
// vector without names or dimensions.
//   string, variable length -> character (a null element becomes "")
//   string, fixed length    -> character (each slot up to its first NUL)
//   integer (any size/sign) -> integer; values outside R's integer range
//                              (64-bit, unsigned) make it a double vector
//   float (any size)        -> double, read as native double
//   anything else           -> refused
// So a stored logical reads back as an integer vector of 1, 0 and NA.
//
// Everything here runs on R's thread, outside parallel regions, without the
// HDF5 lock (attributes are not matrix data). HDF5 failures leave as the
// binding's exceptions (H5::Exception, not a std::exception); refusals of the
// mapping are std::runtime_error.
#ifndef ZELQA_TABLES_ATTRIBUTES_H
#define ZELQA_TABLES_ATTRIBUTES_H

#include <H5Cpp.h>
#include <Rcpp.h>

#include <string>
#include <vector>

namespace zelqa {
namespace attr {

// Refuses an attribute name that cannot be written: an empty one (HDF5 would
// refuse it only after earlier writes) and "internal", the storage layer's
// own marker, which the listings hide. Touches no file.
void checkAttributeName(const std::string& name);

// Whether `target` may hold attributes larger than one object-header message
// (HDF5 then stores them densely: object headers of version 2 only).
bool holdsLargeAttributes(H5::H5Object& target);

// Refuses a value too large to be stored as one attribute of an object that
// cannot hold large attributes (large_allowed false). Touches no file.
void checkAttributeFits(const std::string& name, SEXP value, bool large_allowed);

// Checks every entry of a named list of attributes before anything is
// written: names (not NA, see checkAttributeName) and values
// (checkAttributeValue). Touches no file.
void checkAttributeList(const Rcpp::List& values, const Rcpp::CharacterVector& names);

// Throws the writer's refusal when `value` has no attribute mapping or holds
// no element. Touches no file: callers use it to refuse a value before they
// change anything.
void checkAttributeValue(const std::string& name, SEXP value);

// Writes `value` as the attribute `name` of `target`, replacing an attribute
// of that name. The value is checked first (checkAttributeValue), so a
// refused value touches nothing. A stored attribute of the same type and
// number of elements is written over; any other is removed and the new one
// written in its place, under its own name only (no other attribute of the
// object is ever touched). Either replacement is noted as a change to what
// existed before the call, so a call that fails after it is rolled back
// whole. Strings with bytes outside ASCII are stored with the UTF-8
// character set (bytes unchanged). HDF5's failures leave as
// H5::AttributeIException naming the attribute, the object, the file and
// HDF5's cause.
void writeAttribute(H5::H5Object& target, const std::string& name, SEXP value);

// Writes every element of a named list as an attribute of `target`, in list
// order, each as writeAttribute does; the entries are checked first
// (checkAttributeList). The object's attribute names are read once, so the
// time grows with the number of attributes as little as HDF5's own storage
// allows.
void writeAttributes(H5::H5Object& target, const Rcpp::List& values, const Rcpp::CharacterVector& names);

// Reads the attribute `name` of `target` as an R vector.
Rcpp::RObject readAttribute(H5::H5Object& target, const std::string& name);

// The names of the attributes of `target`, in the order of the
// creation-order index, increasing (the order an open by position walks),
// read in one pass. With skip_internal, the storage layer's
// marker "internal" is left out.
std::vector<std::string> listAttributeNames(H5::H5Object& target, bool skip_internal);

}  // namespace attr

// What keeps `group` (dataset empty), or the dataset `group`/`dataset`, of
// the open file from being used: a missing object, one of another kind, a
// link that leads nowhere, an object HDF5 cannot read; each text names the
// object and the file. Empty when the object is there and of its kind.
std::string target_problem(H5::H5File* f, const std::string& filename, const std::string& group,
                           const std::string& dataset);

// Opens `group` of the open file for a listing (its attributes or members);
// a group that cannot be listed is refused with "unknown error: " and what
// target_problem, or HDF5's refusal to open it, says.
H5::Group open_listed_group(H5::H5File* f, const std::string& filename, const std::string& group);

// Opens `group` of the open file. HDF5's refusal is thrown again as HDF5's
// exception whose detail goes on with the group, the file and the cause
// ("H5Gopen2 failed: the group 'g' in the file 'f' cannot be opened: a
// dataset, not a group"), so that a front end's HDF5 text names them.
H5::Group open_named_group(H5::H5File* f, const std::string& filename, const std::string& group);

// The names of an R list, as a character vector. A non-empty list without a
// names attribute is refused with `what` followed by " must be a named list";
// an empty list gives an empty vector; empty names pass.
Rcpp::CharacterVector named_list_names(const Rcpp::List& list, const char* what);

}  // namespace zelqa

#endif
