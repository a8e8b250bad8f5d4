// OpenMP shim: the block algebra builds and runs, on one thread, where the
// compiler has no OpenMP. Include this header instead of <omp.h>.
//
// Without OpenMP every `#pragma omp` is ignored, and the run-time queries
// below answer as a runtime with one processor and one thread would.
#ifndef CORVANE_ALGEBRA_OPENMP_HPP
#define CORVANE_ALGEBRA_OPENMP_HPP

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
#endif

#endif
