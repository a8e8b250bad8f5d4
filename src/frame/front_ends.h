// The front ends called by the R-callable routines, with the parameters and
// results the registration table fixes. Every file that defines a front end
// includes this header, so a signature that drifts from the table is a
// compile error.
#ifndef ZELQA_FRAME_FRONT_ENDS_H
#define ZELQA_FRAME_FRONT_ENDS_H

#include <Corvane>

#include <string>
#include <vector>

// Held file handles.
SEXP zelqa_hold_file_rcpp(std::string filename);
void zelqa_release_file_rcpp(SEXP handle);
bool zelqa_file_is_open_rcpp(SEXP handle);

#endif
