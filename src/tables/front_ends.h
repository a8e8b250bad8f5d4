// The front ends of the file-layer routines (held files, attributes, manifest,
// audit records, readers) called by the R-callable routines, with the
// parameters and results the registration table fixes. Every file that defines a front end
// includes this header, so a signature that drifts from the table is a
// compile error.
#ifndef ZELQA_TABLES_FRONT_ENDS_H
#define ZELQA_TABLES_FRONT_ENDS_H

#include <Rcpp.h>

#include <string>
#include <vector>

// Held file handles.
SEXP zelqa_hold_file_rcpp(std::string filename);
void zelqa_release_file_rcpp(SEXP handle);
bool zelqa_file_is_open_rcpp(SEXP handle);

// Attributes, manifest and audit records.
void zelqa_write_attrs_rcpp(std::string filename, std::string group, std::string dataset,
                            Rcpp::List attrs);
Rcpp::List zelqa_read_attrs_rcpp(std::string filename, std::string group, std::string dataset);
void zelqa_write_manifest_rcpp(std::string filename, std::string group, Rcpp::List attrs,
                               std::string dataset_group, Rcpp::List dataset_attrs);
Rcpp::List zelqa_read_manifest_rcpp(std::string filename, std::string group,
                                    std::string dataset_group);
Rcpp::List zelqa_read_audit_rcpp(std::string filename, std::string group,
                                 std::vector<std::string> tables);
void zelqa_save_audit_rcpp(std::string filename, std::string group, Rcpp::List tables,
                           Rcpp::List attrs);

// Readers of dimensions, row names, whole tables and group members.
Rcpp::CharacterVector zelqa_list_group_rcpp(std::string filename, std::string group);
Rcpp::List zelqa_read_blocks_rcpp(std::string filename, std::string group,
                                  std::vector<std::string> datasets);
Rcpp::List zelqa_read_rownames_rcpp(std::string filename, std::string group,
                                    std::vector<std::string> datasets);
Rcpp::List zelqa_read_dimensions_rcpp(std::string filename, std::string group,
                                      std::vector<std::string> datasets);

#endif
