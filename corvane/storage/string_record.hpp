// The 64-byte record in which strings are stored: a C string of at most 63
// bytes followed by a zero byte. Bytes after the terminating zero carry no
// meaning. Lengths are counted in bytes as R holds the string (no re-encoding).
#ifndef CORVANE_STORAGE_STRING_RECORD_HPP
#define CORVANE_STORAGE_STRING_RECORD_HPP

#include <H5Cpp.h>

#include <cstddef>

namespace Corvane {

constexpr std::size_t MAXSTRING = 64;

struct StringRecord {
  char chr[MAXSTRING];
};

static_assert(sizeof(StringRecord) == MAXSTRING, "a string record is exactly MAXSTRING bytes");

// The HDF5 type of a record: a compound of size 64 with the single member
// "chr" at offset 0, a zero-terminated fixed-length C string of 64 bytes.
inline H5::CompType string_record_type() {
  H5::StrType chr(H5::PredType::C_S1, MAXSTRING);
  chr.setStrpad(H5T_STR_NULLTERM);
  H5::CompType type(sizeof(StringRecord));
  type.insertMember("chr", HOFFSET(StringRecord, chr), chr);
  return type;
}

namespace detail {

// Longest string a record holds: MAXSTRING - 1 bytes and the zero byte.
constexpr std::size_t MAX_STORED_BYTES = MAXSTRING - 1;

}  // namespace detail

}  // namespace Corvane

#endif
