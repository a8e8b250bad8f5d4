// The few operating-system services the library needs, behind one small layer.
#ifndef CORVANE_STORAGE_PLATFORM_HPP
#define CORVANE_STORAGE_PLATFORM_HPP

#include <cstdlib>
#include <string>

namespace Corvane {
namespace platform {

// Sets an environment variable for the whole process, replacing any value it
// had. The result is not checked: a failure leaves the old value in place.
inline void set_process_env(const char* name, const char* value) {
  (void)::setenv(name, value, 1);
}

}  // namespace platform
}  // namespace Corvane

#endif
