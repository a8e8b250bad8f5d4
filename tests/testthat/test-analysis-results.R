# The whole analysis with scores against the base-R reference: correlations,
# p-values, AVE, A, weights and scores, up to the sign of each component.

whole_cases <- list(
  list(route = "auto", method = 1, lambda = NULL,         normalize = FALSE, equal = FALSE),
  list(route = "auto", method = 2, lambda = c(0.5, 2, 1), normalize = TRUE,  equal = FALSE),
  list(route = "cov",  method = 3, lambda = NULL,         normalize = FALSE, equal = TRUE),
  list(route = "dual", method = 2, lambda = c(2, 1, 0.5), normalize = FALSE, equal = FALSE),
  list(route = "dual", method = 1, lambda = NULL,         normalize = TRUE,  equal = TRUE),
  list(route = "dual", method = 2, lambda = c(0, 1, 0),   normalize = FALSE, equal = FALSE)
)

for (cs in whole_cases) {
  test_that(sprintf("the analysis with scores matches base R: route %s, method %d, normalize %s",
                    cs$route, cs$method, cs$normalize), {
    path <- tmp_h5()
    tabs <- analysis_fixture(equal = cs$equal)
    write_tables(path, "src", tabs)
    res <- zq("_zelqa_zelqa_rcpp", path, "src", names(tabs), 2L, as.integer(cs$method), cs$lambda, TRUE,
              cs$normalize, cs$route, "w", "f", NULL)
    ref <- zref_run(tabs, 2, cs$method, cs$lambda, cs$route, cs$normalize)
    expect_true(res$scores)
    expect_reference_results(path, tabs, res, ref)
  })
}

test_that("with the memory limit at 0 every step, scores included, streams its inputs and matches base R", {
  mod <- test_module("analysis")
  # Blocks of the result steps as the memory rule at 0 makes them: one
  # column or row each (set, so that their reads are counted).
  knobs <- c(memory_limit_mb = 0, pipeline_block_elements = 25, result_block_elements = 0,
             cor_ave_block_elements = 0)
  for (cs in whole_cases[c(1, 3, 4)]) {
    path <- tmp_h5()
    tabs <- analysis_fixture(equal = cs$equal)
    write_tables(path, "src", tabs)
    out <- mod("t_analysis", knobs, path, "src", names(tabs), 2L,
               as.integer(cs$method), cs$lambda, TRUE, cs$normalize, cs$route, "w", "f", NULL)
    ref <- zref_run(tabs, 2, cs$method, cs$lambda, cs$route, cs$normalize)
    expect_gt(out$reads[["result_block_elements"]], 0)
    expect_gt(out$reads[["cor_ave_block_elements"]], 0)
    expect_reference_results(path, tabs, out$result, ref)
  }
})

test_that("without scores no weights or scores are written", {
  path <- tmp_h5()
  tabs <- analysis_fixture()
  write_tables(path, "src", tabs)
  res <- zq("_zelqa_zelqa_rcpp", path, "src", names(tabs), 2L, 1L, NULL, FALSE, FALSE, "auto", "w", "f", NULL)
  expect_false(res$scores)
  expect_setequal(members(path, "f"), c("AVE", "Y", "corsY", "pval"))
})
