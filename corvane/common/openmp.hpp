// OpenMP shim: the library builds and runs, on one thread, where the compiler
// has no OpenMP. Include this header instead of <omp.h>.
//
// Without OpenMP every `#pragma omp` is ignored, the run-time queries below
// answer as a runtime with one processor and one thread would, and a lock
// degenerates to a flag.
#ifndef CORVANE_COMMON_OPENMP_HPP
#define CORVANE_COMMON_OPENMP_HPP

#ifdef _OPENMP
#include <omp.h>
#else
#include <climits>
#define omp_get_num_procs() 1
#define omp_get_thread_limit() INT_MAX
#define omp_get_max_threads() 1
#define omp_get_num_threads() 1
#define omp_get_thread_num() 0
#define omp_in_parallel() 0
#define omp_set_num_threads(n) ((void)(n))
typedef int omp_lock_t;
inline void omp_init_lock(omp_lock_t* l) { *l = 0; }
inline void omp_set_lock(omp_lock_t* l) { *l = 1; }
inline void omp_unset_lock(omp_lock_t* l) { *l = 0; }
#endif

#endif
