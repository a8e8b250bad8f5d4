// The 64-byte record in which strings are stored: a C string of at most 63
// bytes followed by a zero byte.
#ifndef CORVANE_STORAGE_STRING_RECORD_HPP
#define CORVANE_STORAGE_STRING_RECORD_HPP

#include <cstddef>

namespace Corvane {

constexpr std::size_t MAXSTRING = 64;

struct StringRecord {
  char chr[MAXSTRING];
};

}  // namespace Corvane

#endif
