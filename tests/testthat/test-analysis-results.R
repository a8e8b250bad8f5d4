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

test_that("tables that share no individual are analysed: their operator's eigenvalue 1 repeats", {
  # Each table's operator projects onto its own individuals, so the weighted
  # sum has the eigenvalue 1 as often as the tables' ranks add up. On such a
  # cluster the partial dense solver can fail (it did on these two data sets);
  # the full decomposition then gives the leading pairs.
  for (seed in c(33, 147)) {
    set.seed(seed)
    tabs <- lapply(c(a = "a", b = "b", c = "c"),
                   function(p) matrix(rnorm(60), 6, 10, dimnames = list(paste0(p, 1:6), NULL)))
    path <- tmp_h5()
    write_tables(path, "src", tabs)
    res <- zq("_zelqa_zelqa_rcpp", path, "src", names(tabs), 2L, 3L, NULL, FALSE, FALSE, "auto", "w", "f", NULL)
    ref <- zref_run(tabs, 2, 3)
    expect_equal(ref$values, c(1, 1, 1), tolerance = 1e-10)
    expect_equal(res$eig_values, ref$values[1:2], tolerance = 1e-10, label = seed)
    expect_equal(read_ds(path, "EIGEN/MKsum05", "values"), matrix(ref$values, 1), tolerance = 1e-10)
    # Y = sqrt(3) V: orthogonal columns inside the eigenspace of 1.
    Y <- read_ds(path, "f", "Y")
    expect_equal(crossprod(Y), diag(3, 2), tolerance = 1e-10)
    expect_equal(unname(ref$MKsum05 %*% Y), Y, tolerance = 1e-10)
  }
})

test_that("the eigen step's full decomposition, taken when the partial solver fails, matches base R", {
  mod <- test_module("analysis")
  for (cs in whole_cases[c(1, 4)]) {
    path <- tmp_h5()
    tabs <- analysis_fixture(equal = cs$equal)
    write_tables(path, "src", tabs)
    out <- mod("t_analysis", c(eigen_partial_solver_fails = 1), path, "src", names(tabs), 2L,
               as.integer(cs$method), cs$lambda, TRUE, cs$normalize, cs$route, "w", "f", NULL)
    expect_equal(out$reads[["eigen_partial_solver_fails"]], 1L)
    ref <- zref_run(tabs, 2, cs$method, cs$lambda, cs$route, cs$normalize)
    expect_equal(read_ds(path, "EIGEN/MKsum05", "values"), matrix(ref$values, 1), tolerance = 1e-10)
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
