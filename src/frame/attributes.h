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
//   integer (any size/sign) -> integer, read as native int
//   float (any size)        -> double, read as native double
//   anything else           -> refused
// So a stored logical reads back as an integer vector of 1, 0 and NA.
//
// Everything here runs on R's thread, outside parallel regions, without the
// HDF5 lock (attributes are not matrix data). HDF5 failures leave as the
// binding's exceptions (H5::Exception, not a std::exception); refusals of the
// mapping are std::runtime_error.
#ifndef ZELQA_FRAME_ATTRIBUTES_H
#define ZELQA_FRAME_ATTRIBUTES_H

#include <Corvane>

#include <string>
#include <vector>

namespace zelqa {
namespace attr {

// Throws the writer's refusal when `value` has no attribute mapping or holds
// no element. Touches no file: callers use it to refuse a value before they
// change anything.
void checkAttributeValue(const std::string& name, SEXP value);

// Writes `value` as the attribute `name` of `target`, replacing an attribute
// of that name. The value is checked first (checkAttributeValue), so a refused
// value leaves the stored attribute as it was.
void writeAttribute(H5::H5Object& target, const std::string& name, SEXP value);

// Reads the attribute `name` of `target` as an R vector.
Rcpp::RObject readAttribute(H5::H5Object& target, const std::string& name);

// The names of the attributes of `target`, opened by index in the
// creation-order index, increasing. With skip_internal, the storage layer's
// marker "internal" is left out.
std::vector<std::string> listAttributeNames(H5::H5Object& target, bool skip_internal);

}  // namespace attr

// The names of an R list, as a character vector. A non-empty list without a
// names attribute is refused with `what` followed by " must be a named list";
// an empty list gives an empty vector; empty names pass.
Rcpp::CharacterVector named_list_names(const Rcpp::List& list, const char* what);

}  // namespace zelqa

#endif
