// The front ends of the reliability diagnostics called by the R-callable
// routines, with the parameters and results the registration table fixes.
// Every file that defines one of them includes this header, so a signature
// that drifts from the table is a compile error.
#ifndef ZELQA_RELIABILITY_FRONT_ENDS_H
#define ZELQA_RELIABILITY_FRONT_ENDS_H

#include <Rcpp.h>

#include <string>
#include <vector>

// Strings and scalars reach these front ends as C++ copies, but an Rcpp vector or matrix taken by
// value is still a handle on R's memory, so writing into one can change the caller's object.
Rcpp::List reliability_gram_hdf5(std::string file, std::string group, std::string dataset,
                                 std::vector<std::string> ids, int chunk, double var_eps,
                                 std::string out_file, std::string out_group, std::string out_dataset,
                                 int compression);
Rcpp::List reliability_gram_block(std::string file, std::string group, std::string dataset, std::string out,
                                  int block, Rcpp::Nullable<int> threads, bool standardize);
Rcpp::List reliability_reference_fit(Rcpp::List Glist, Rcpp::List present, Rcpp::NumericVector lambda, int L,
                                     bool balanced);
Rcpp::List reliability_block_inputs(Rcpp::NumericMatrix X, Rcpp::NumericVector s, Rcpp::NumericMatrix V, int L);
Rcpp::List reliability_query(Rcpp::NumericMatrix V, Rcpp::NumericVector s, Rcpp::NumericVector q, int L);
// present is an R logical, whose NA is the smallest int; narrowed to a byte it becomes 0 and would
// read as absent, so NA has to be told apart before any such cast.
Rcpp::List reliability_sensitivity_gram(std::string file, std::string group, std::string dataset,
                                        Rcpp::IntegerVector mids_to_fit, Rcpp::NumericMatrix Rr,
                                        Rcpp::NumericMatrix Sm, Rcpp::NumericMatrix C, double alpha,
                                        Rcpp::LogicalVector present, Rcpp::IntegerVector prm,
                                        Rcpp::IntegerVector grp, double tol);
Rcpp::List reliability_sensitivity_gram_matrix(Rcpp::NumericMatrix K1, Rcpp::IntegerVector mids_to_fit,
                                               Rcpp::NumericMatrix Rr, Rcpp::NumericMatrix Sm,
                                               Rcpp::NumericMatrix C, double alpha, Rcpp::LogicalVector present,
                                               Rcpp::IntegerVector prm, Rcpp::IntegerVector grp, double tol);
// Checks the mask before opening the file, reads the Gram whole, centres it through gramc_core and
// writes the result back into the same file. An output that already exists is refused, so a rerun
// needs a new out_group or out_dataset.
Rcpp::List reliability_gramc_block_hdf5(std::string file, std::string group, std::string dataset,
                                        std::string out_group, std::string out_dataset,
                                        Rcpp::IntegerVector present, int level);
// Needs a 0/1 mask as long as the Gram's side with at least two ones. With both participants
// present, the Gram with diagonal 2, 4 and zeros elsewhere has means 1 and 2 and grand mean 1.5,
// giving 1.5 on the diagonal and -1.5 off it.
Rcpp::NumericMatrix reliability_gramc_block_mem(Rcpp::NumericMatrix G, Rcpp::IntegerVector present);
double reliability_subspace_overlap(Rcpp::NumericMatrix A, Rcpp::NumericMatrix B);
double reliability_proj_overlap(Rcpp::NumericMatrix Pa, Rcpp::NumericMatrix Pb, int L);
Rcpp::List reliability_tcrossprod_hdf5(std::string file, std::string group, std::string dataset,
                                       std::string out_group, std::string out_dataset,
                                       Rcpp::Nullable<int> threads);
Rcpp::List reliability_subspace_fit(std::string file, std::string group, Rcpp::CharacterVector names,
                                    Rcpp::IntegerMatrix masks, int L, double gamma, double eps, double rank_tol,
                                    double sym_tol, double pad_tol, bool return_B);
// Turns off HDF5's own error printing before reading, and holds the whole matrix in memory.
Rcpp::NumericMatrix reliability_read_full_test(std::string file, std::string group, std::string dataset);

#endif
