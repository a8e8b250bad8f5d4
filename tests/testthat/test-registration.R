# The registered routines, in the table's order, with their argument counts.
expected_routines <- c(
  "_zelqa_zelqa_XKX_rcpp" = 6L,
  "_zelqa_zelqa_write_attrs_rcpp" = 4L,
  "_zelqa_zelqa_read_attrs_rcpp" = 3L,
  "_zelqa_zelqa_list_group_rcpp" = 2L,
  "_zelqa_zelqa_write_manifest_rcpp" = 5L,
  "_zelqa_zelqa_read_manifest_rcpp" = 3L,
  "_zelqa_zelqa_read_audit_rcpp" = 3L,
  "_zelqa_zelqa_save_audit_rcpp" = 4L,
  "_zelqa_zelqa_cor_ave_rcpp" = 5L,
  "_zelqa_zelqa_eigen_rcpp" = 6L,
  "_zelqa_zelqa_getK_rcpp" = 4L,
  "_zelqa_zelqa_hold_file_rcpp" = 1L,
  "_zelqa_zelqa_release_file_rcpp" = 1L,
  "_zelqa_zelqa_file_is_open_rcpp" = 1L,
  "_zelqa_zelqa_lambda_gram_rcpp" = 7L,
  "_zelqa_zelqa_rcpp" = 12L,
  "_zelqa_zelqa_read_blocks_rcpp" = 3L,
  "_zelqa_zelqa_read_rownames_rcpp" = 3L,
  "_zelqa_zelqa_read_dimensions_rcpp" = 3L,
  "_zelqa_reliability_gram_hdf5" = 10L,
  "_zelqa_reliability_gram_block" = 7L,
  "_zelqa_reliability_reference_fit" = 5L,
  "_zelqa_reliability_block_inputs" = 4L,
  "_zelqa_reliability_query" = 4L,
  "_zelqa_reliability_sensitivity_gram" = 12L,
  "_zelqa_reliability_sensitivity_gram_matrix" = 10L,
  "_zelqa_reliability_gramc_block_hdf5" = 7L,
  "_zelqa_reliability_gramc_block_mem" = 2L,
  "_zelqa_reliability_subspace_overlap" = 2L,
  "_zelqa_reliability_proj_overlap" = 3L,
  "_zelqa_reliability_tcrossprod_hdf5" = 6L,
  "_zelqa_reliability_subspace_fit" = 11L,
  "_zelqa_reliability_read_full_test" = 3L,
  "_zelqa_zelqa_scores_rcpp" = 5L,
  "_zelqa_zelqa_scores_svd_rcpp" = 7L,
  "_zelqa_zelqa_solve_rank_guard_rcpp" = 5L,
  "_zelqa_zelqa_svd_rcpp" = 7L
)

test_that("the package registers exactly its routines, in order, with their counts", {
  calls <- getDLLRegisteredRoutines("zelqa")$.Call
  expect_identical(names(calls), names(expected_routines))
  counts <- vapply(calls, function(r) as.integer(r$numParameters), 1L)
  expect_identical(unname(counts), unname(expected_routines))
  # Only .Call routines, and no dynamic lookup.
  routines <- getDLLRegisteredRoutines("zelqa")
  expect_length(routines$.C, 0)
  expect_length(routines$.External, 0)
  expect_false(getLoadedDLLs()[["zelqa"]][["dynamicLookup"]])
})

test_that("R refuses a call with the wrong number of arguments", {
  expect_error(.Call("_zelqa_zelqa_hold_file_rcpp", PACKAGE = "zelqa"),
               "Incorrect number of arguments (0), expecting 1", fixed = TRUE)
  expect_error(.Call("_zelqa_zelqa_file_is_open_rcpp", NULL, NULL, PACKAGE = "zelqa"),
               "Incorrect number of arguments (2), expecting 1", fixed = TRUE)
})

test_that("argument conversion failures reach R with Rcpp's own text", {
  expect_error(zq("_zelqa_zelqa_hold_file_rcpp", c("a.h5", "b.h5")),
               "Expecting a single string value: [type=character; extent=2].", fixed = TRUE)
  expect_error(zq("_zelqa_zelqa_read_dimensions_rcpp", "a.h5", "g", 1),
               "Expecting a string vector: [type=double; required=STRSXP].", fixed = TRUE)
})

test_that("a standard exception of a front end becomes a condition of its class", {
  nofile <- tempfile()
  err <- tryCatch(zq("_zelqa_zelqa_read_dimensions_rcpp", nofile, "g", character(0)),
                  error = function(e) e)
  expect_identical(conditionMessage(err), paste("File does not exist:", nofile))
  path <- tmp_h5()
  f <- hdf5r::H5File$new(path, mode = "w"); f$close_all()
  err <- tryCatch(zq("_zelqa_zelqa_read_dimensions_rcpp", path, "nogroup", character(0)),
                  error = function(e) e)
  expect_identical(class(err), c("std::runtime_error", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(err),
                   "zelqa_read_dimensions_rcpp: 'nogroup' is not in the file")
})

test_that("storage errors reach R with exactly their text, never prefixed", {
  m <- test_module("storage")
  err <- tryCatch(m("t_front_end_passes_storage_error", "readDatasetBlock (DataSet IException)"),
                  error = function(e) e)
  expect_identical(conditionMessage(err), "readDatasetBlock (DataSet IException)")
  # A "%" in the text is printed literally.
  err <- tryCatch(m("t_front_end_passes_storage_error", "100% of 'x%s'"), error = function(e) e)
  expect_identical(conditionMessage(err), "100% of 'x%s'")
})

test_that("a failure on a worker thread is raised after the region by the calling thread", {
  m <- test_module("storage")
  expect_error(m("t_worker_failure", "readDatasetBlock (DataSpace IException)"),
               "^readDatasetBlock \\(DataSpace IException\\)$")
  # Only the dataset of the failed storage call is closed, whatever its class.
  for (culprit in c("a", "b")) {
    got <- m("t_region_closes_culprit", withr::local_tempfile(fileext = ".h5"), culprit)
    expect_identical(got, list(text = paste("failed on", culprit), a = culprit != "a", b = culprit != "b"))
  }
})
