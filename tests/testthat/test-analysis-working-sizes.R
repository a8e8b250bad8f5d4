# The whole analysis at working sizes, on tables the library saved itself
# with its default compression: tables, operators and work matrices whose
# chunks pass 256 KiB, on both routes and every inverse, with scores, against
# the base-R reference; runs over the work data of an earlier run, and over a
# table saved anew between two runs.

# Bytes of one chunk of a stored dataset.
chunk_bytes <- function(file, dataset) {
  f <- hdf5r::H5File$new(file, mode = "r")
  on.exit(f$close_all())
  8 * prod(f[[dataset]]$get_create_plist()$get_chunk(2))
}

# Runs the analysis on tables `tabs` saved in group "data" of `file`, into
# "work" and "results", and checks everything it stored against the reference.
expect_working_run <- function(file, tabs, method, lambda = NULL, normalize = TRUE, label = "") {
  res <- zq("_zelqa_zelqa_rcpp", file, "data", names(tabs), 2L, as.integer(method), lambda, TRUE, normalize,
            "auto", "work", "results", NULL)
  ref <- zref_run(tabs, 2, method, lambda, "auto", normalize = normalize)
  expect_identical(res$route_dual, ref$dual, label = label)
  expect_equal(res$eig_values, ref$values[1:2], tolerance = 1e-10, label = label)
  for (t in names(tabs)) {
    op <- if (ref$dual[[t]]) "lambda" else "XKX"
    expect_values(read_ds(file, "work/Mi", t), ref$ops[[t]]$Mi, 1e-8)
    expect_values(read_ds(file, paste0("work/", op), t),
                  if (ref$dual[[t]]) t(rev(ref$ops[[t]]$l)) else ref$ops[[t]]$H, 1e-8)
  }
  expect_reference_results(file, tabs, res, ref, final = "results")
  invisible(res)
}

gaussian_table <- function(ids, p, prefix) {
  matrix(rnorm(length(ids) * p), length(ids), p, dimnames = list(ids, sprintf("%s%03d", prefix, seq_len(p))))
}

test_that("a covariance-route table of 200 variables runs with each inverse, over its own work data and a table saved anew", {
  # The tables of the failure first met: 300 individuals, 200 and 5 variables.
  set.seed(1); n <- 300; p <- 200
  x <- matrix(rnorm(n * p), n, p, dimnames = list(sprintf("S%03d", 1:n), sprintf("v%03d", 1:p)))
  y <- matrix(rnorm(n * 5), n, 5, dimnames = list(sprintf("S%03d", 1:n), sprintf("w%03d", 1:5)))
  f <- tmp_h5()
  zq("_zelqa_zelqa_save_audit_rcpp", f, "data", list(a = x, b = y), list())
  # Each run after the first replaces the work and results of the one before.
  for (method in 1:3) expect_working_run(f, list(a = x, b = y), method, c(1, 1), label = paste("method", method))
  expect_gt(chunk_bytes(f, "work/M/a"), 256 * 1024)
  expect_gt(chunk_bytes(f, "data/a"), 256 * 1024)
  # The wide table saved again with other values, between two runs.
  x2 <- x + round(y[, 1], 1)
  zq("_zelqa_zelqa_save_audit_rcpp", f, "data", list(a = x2), list())
  expect_working_run(f, list(a = x2, b = y), 1, c(1, 1), label = "table saved anew")
})

test_that("the dual and covariance routes run side by side on wide tables with each inverse", {
  set.seed(21)
  ids <- sprintf("P%04d", 1:300)
  # Dual route: 320 variables over 300 individuals; covariance route: 200
  # variables over 285 of them, and 6 over 270. Not normalised: centring would
  # leave the dual table's Gram matrix one eigenvalue at rounding level, which
  # the ordinary and generalised inverses keep or drop by its rounding.
  tabs <- list(a = gaussian_table(ids, 320, "a"), b = gaussian_table(ids[-(1:15)], 200, "b"),
               c = gaussian_table(ids[-(31:60)], 6, "c"))
  f <- tmp_h5()
  zq("_zelqa_zelqa_save_audit_rcpp", f, "data", tabs, list())
  lambdas <- list(NULL, c(0.5, 2, 1), NULL)
  for (method in 1:3) {
    expect_working_run(f, tabs, method, lambdas[[method]], normalize = FALSE, label = paste("method", method))
  }
  expect_gt(chunk_bytes(f, "work/G/a"), 256 * 1024)
  expect_gt(chunk_bytes(f, "work/M/b"), 256 * 1024)
})

test_that("1200 individuals with tables of 250, 40 and 10 variables", {
  set.seed(22)
  ids <- sprintf("S%04d", 1:1200)
  tabs <- list(a = gaussian_table(ids, 250, "a"), b = gaussian_table(ids, 40, "b"),
               c = gaussian_table(ids, 10, "c"))
  f <- tmp_h5()
  zq("_zelqa_zelqa_save_audit_rcpp", f, "data", tabs, list())
  expect_working_run(f, tabs, 1)
  expect_gt(chunk_bytes(f, "work/M/a"), 256 * 1024)
})
