// The failure translation of the analysis front ends.
#ifndef ZELQA_ANALYSIS_GUARD_H
#define ZELQA_ANALYSIS_GUARD_H

#include <Corvane>

#include <stdexcept>
#include <string>

namespace zelqa {

// Runs the guarded body of an analysis front end named `name`. An HDF5
// library exception becomes "<name> HDF5 error: <detail>", any other standard
// exception "<name> error: <what>"; everything else (the storage layer's
// error, Rcpp's interrupt, an intercepted R jump) passes unchanged. The error
// is thrown after the body's objects are destroyed, so its files are closed.
template <class Body>
auto analysis_guarded(const char* name, Body&& body) -> decltype(body()) {
  std::string message;
  try {
    return body();
  } catch (H5::Exception& e) {
    message = std::string(name) + " HDF5 error: " + e.getDetailMsg();
  } catch (std::exception& e) {
    message = std::string(name) + " error: " + e.what();
  }
  throw std::runtime_error(message);
}

}  // namespace zelqa

#endif
