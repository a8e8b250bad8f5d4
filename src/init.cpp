// The entry point R calls when it loads the package's shared library: it
// registers the .Call routines of the table in registration.cpp and turns
// dynamic symbol lookup off.
#include <R_ext/Rdynload.h>

extern "C" {
void zelqa_register_routines(DllInfo* dll);

void R_init_zelqa(DllInfo* dll) { zelqa_register_routines(dll); }
}
