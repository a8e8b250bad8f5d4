# The standardised block Gram of stored tables, streamed in column chunks.

gram <- function(path, tables, chunk = 4L, standardize = TRUE, sd_min = 0, keep = FALSE, group = "g") {
  zq("_zelqa_zelqa_lambda_gram_rcpp", path, group, tables, chunk, standardize, sd_min, keep)
}

test_that("raw and standardised Grams match tcrossprod, with their chunk counts", {
  set.seed(11)
  X <- matrix(rnorm(7 * 10, 3, 2), 7, 10)
  path <- tmp_h5()
  put(path, "g", x = X)
  cases <- list(list(chunk = 4L, counts = c(4, 3, 2)), list(chunk = 25L, counts = c(10, 1, 10)),
                list(chunk = 1L, counts = c(1, 10, 1)))
  for (case in cases) {
    for (std in c(FALSE, TRUE)) {
      r <- gram(path, "x", case$chunk, std, keep = TRUE)
      expect_identical(names(r), "x")
      g <- r$x
      expect_identical(names(g), c("G", "n", "p", "n_kept", "n_dropped", "chunk_cols", "n_chunks", "last_chunk",
                                   "sym_err", "sd_min_kept", "sd_max_dropped", "center", "scale"))
      expect_identical(c(g$chunk_cols, g$n_chunks, g$last_chunk), case$counts)
      expect_type(g$n_chunks, "integer")
      expect_identical(c(g$n, g$p, g$n_kept, g$n_dropped), c(7, 10, 10, 0))
      expect_true(isSymmetric(g$G, tol = 0))
      expect_lt(g$sym_err, 1e-12)
      if (std) {
        expect_equal(g$G, tcrossprod(scale(X)), tolerance = 1e-12, check.attributes = FALSE)
        expect_equal(sum(diag(g$G)), 10 * 6, tolerance = 1e-12)
        expect_equal(g$center, colMeans(X), tolerance = 1e-14)
        expect_equal(g$scale, apply(X, 2, sd), tolerance = 1e-14)
        expect_equal(g$sd_min_kept, min(apply(X, 2, sd)), tolerance = 1e-14)
      } else {
        expect_equal(g$G, tcrossprod(X), tolerance = 1e-12)
        expect_identical(c(g$sd_min_kept, g$sd_max_dropped), c(Inf, 0))
        expect_identical(list(g$center, g$scale), list(numeric(0), numeric(0)))
      }
    }
  }
  expect_null(gram(path, "x")$x$center)
})

test_that("drop rules at their boundaries", {
  set.seed(12)
  n <- 5
  keep1 <- rnorm(n); keep2 <- rnorm(n, 10, 3)
  exact <- c(-1, 1, -1, 1, 0)          # sd exactly 1
  X <- cbind(keep1, const = 2, nan = c(1, NaN, 2, 3, 4), exact, keep2)
  path <- tmp_h5()
  put(path, "g", x = X, allconst = matrix(3, n, 3), onerow = matrix(1:3 + 0, 1))
  # sd_min 0: the constant and the NaN column are dropped, sd_max_dropped 0.
  g <- gram(path, "x", 2L, TRUE, 0, TRUE)$x
  expect_identical(c(g$n_kept, g$n_dropped, g$sd_max_dropped), c(3, 2, 0))
  expect_equal(g$G, tcrossprod(scale(X[, c(1, 4, 5)])), tolerance = 1e-12, check.attributes = FALSE)
  # sd_min equal to a column's sd drops it (the rule is strict).
  g <- gram(path, "x", 2L, TRUE, 1, TRUE)$x
  expect_identical(c(g$n_dropped, g$sd_max_dropped), c(3, 1))
  expect_equal(g$scale, unname(apply(X[, c(1, 5)], 2, sd)), tolerance = 1e-14)
  expect_gt(g$sd_min_kept, 1)
  # A negative sd_min keeps the constant column, whose standardised values are NaN.
  g <- gram(path, "x", 2L, TRUE, -1)$x
  expect_identical(c(g$n_kept, g$n_dropped), c(4, 1))
  expect_true(all(is.nan(g$G)))
  expect_error(gram(path, "allconst"),
               "zelqa_lambda_gram_rcpp: scaled_block_gram: 'g/allconst' has no column with non-zero variance",
               fixed = TRUE)
  expect_error(gram(path, c("x", "onerow")),
               "zelqa_lambda_gram_rcpp: scaled_block_gram: 'g/onerow' has fewer than two individuals; a block scale is undefined",
               fixed = TRUE)
})

test_that("every refusal reaches R with its text", {
  path <- tmp_h5()
  put(path, "g", x = matrix(rnorm(6), 3))
  cases <- list(
    list(args = list(path, "x", 0L), text = "zelqa_lambda_gram_rcpp: scaled_block_gram: chunk_cols must be >= 1"),
    list(args = list(path, character(0)), text = "zelqa_lambda_gram_rcpp: no dataset named"),
    list(args = list(path, c("x", "zz")), text = "zelqa_lambda_gram_rcpp: scaled_block_gram: 'g/zz' is not in the file"),
    list(args = list(path, "x", group = "nogroup"),
         text = "zelqa_lambda_gram_rcpp: 'nogroup' is not in the file"))
  for (case in cases) expect_error(do.call(gram, case$args), case$text, fixed = TRUE)
  # The storage layer's own error passes with its text alone.
  bad <- withr::local_tempfile(fileext = ".h5")
  writeLines("not hdf5", bad)
  expect_error(gram(bad, "x"), paste0("^File is not in HDF5 format: '", bad, "'$"))
})
