// The failure translation shared by the front ends of the file layer.
#ifndef ZELQA_FRAME_FRONT_END_H
#define ZELQA_FRAME_FRONT_END_H

#include <Corvane>

#include <stdexcept>
#include <string>

namespace zelqa {
namespace frame {

// How a front end words an HDF5 library exception.
enum class Hdf5Form {
  detail,        // "<name> HDF5 error: <detail>"
  unknown_error  // "<name>: unknown error" (front ends with no HDF5 form)
};

// Runs the guarded section of a file-layer front end. Every object the
// section made is destroyed before the front end's error is thrown, so files
// are closed first. A standard exception becomes "<name>: <what>", anything
// else "<name>: unknown error". The storage layer's error, Rcpp's interrupt
// and an intercepted R jump pass unchanged.
template <class Section>
auto guarded(const char* name, Hdf5Form form, Section&& section) -> decltype(section()) {
  std::string message;
  try {
    return section();
  } catch (H5::Exception& e) {
    message = (form == Hdf5Form::detail) ? std::string(name) + " HDF5 error: " + e.getDetailMsg()
                                         : std::string(name) + ": unknown error";
  } catch (std::exception& e) {
    message = std::string(name) + ": " + e.what();
  } catch (...) {
    Corvane::rethrow_if_pass_through();
    message = std::string(name) + ": unknown error";
  }
  throw std::runtime_error(message);
}

}  // namespace frame
}  // namespace zelqa

#endif
