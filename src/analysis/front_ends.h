// The front ends of the analysis called by the R-callable routines, with the
// parameters and results the registration table fixes. Every file that
// defines one of them includes this header, so a signature that drifts from
// the table is a compile error.
#ifndef ZELQA_ANALYSIS_FRONT_ENDS_H
#define ZELQA_ANALYSIS_FRONT_ENDS_H

#include <Rcpp.h>

#include <string>
#include <vector>

// The pipeline: the whole analysis and its steps.
Rcpp::List zelqa_rcpp(std::string file, std::string group, std::vector<std::string> tables, int nfac,
                      int inv_method, Rcpp::Nullable<std::vector<double>> lambda, bool scores,
                      bool normalize, std::string route, std::string out_group, std::string final_group,
                      Rcpp::Nullable<int> threads);
Rcpp::List zelqa_getK_rcpp(std::string file, std::string group, std::vector<std::string> tables,
                           std::string out_group);
Rcpp::List zelqa_XKX_rcpp(std::string file, std::string group, std::vector<std::string> tables,
                          int inv_method, Rcpp::Nullable<std::vector<double>> lambda,
                          Rcpp::Nullable<int> threads);
Rcpp::List zelqa_svd_rcpp(std::string file, std::string group, std::vector<std::string> tables,
                          int inv_method, Rcpp::Nullable<std::vector<double>> lambda,
                          std::string svd_method, Rcpp::Nullable<int> threads);
Rcpp::List zelqa_eigen_rcpp(std::string file, std::string group, std::vector<std::string> datasets,
                            int nfac, std::string out, Rcpp::Nullable<int> threads);


// Analysis: correlations and AVE, scores on both routes, rank guard, block Gram.
Rcpp::List zelqa_cor_ave_rcpp(std::string file, std::string group, std::vector<std::string> tables,
                              int ncomp, std::string out);
Rcpp::List zelqa_lambda_gram_rcpp(std::string file, std::string group, std::vector<std::string> tables,
                                  int chunk, bool standardize, double sd_min, bool keep_center_scale);
Rcpp::List zelqa_scores_rcpp(std::string file, std::string group, std::vector<std::string> tables,
                             int ncomp, std::string out);
Rcpp::List zelqa_scores_svd_rcpp(std::string file, std::string group, std::vector<std::string> tables,
                                 int inv_method, int ncomp, Rcpp::Nullable<std::vector<double>> lambda,
                                 std::string out);
SEXP zelqa_solve_rank_guard_rcpp(std::string file, std::string group, std::vector<std::string> tables,
                                 bool scale, std::string route);

#endif
