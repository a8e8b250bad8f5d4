# Writing routines run again and again in one file, on tables of finite values
# and of every kind of non-finite value: every run succeeds, stores what the
# first run stored, and leaves each dataset's stored chunks within the end of
# allocation HDF5 records for the file, sharing no byte with another.

alloc_problems <- function(f) test_module("allocation")("t_alloc_problems", f)

expect_sound_layout <- function(f, label) {
  expect_identical(alloc_problems(f), character(), label = label)
}

# A table of n x p values rounded to 4 digits, 30 % of them replaced by
# values of `kind`.
kind_table <- function(kind, n, p, seed) {
  set.seed(seed)
  M <- round(matrix(rnorm(n * p), n, p), 4)
  hit <- runif(length(M)) < 0.3
  M[hit] <- switch(kind,
    finite = M[hit],
    "NA" = NA_real_,
    "NaN" = NaN,
    "Inf" = sample(c(Inf, -Inf), sum(hit), TRUE),
    mixed = sample(c(NA, NaN, Inf, -Inf), sum(hit), TRUE))
  dimnames(M) <- list(paste0("r", seq_len(n)), paste0("c", seq_len(p)))
  M
}

test_that("a block Gram of a table with infinite values is stored again and again", {
  set.seed(3); M <- round(matrix(rnorm(300 * 40), 300, 40), 4); M[runif(length(M)) < 0.3] <- Inf
  rownames(M) <- paste0("r", 1:300); colnames(M) <- paste0("c", 1:40)
  f <- tmp_h5()
  zq("_zelqa_zelqa_save_audit_rcpp", f, "data", list(a = M), list())
  for (i in 1:5) {
    zq("_zelqa_reliability_gram_block", f, "data", "a", "rel/GB", 7L, 2L, FALSE)
    expect_sound_layout(f, paste("run", i))
  }
  expect_equal(read_ds(f, "rel/GB", "a"), unname(tcrossprod(M)))
  # The same table in a file another program wrote (hdf5r: chunks of
  # 100 x 40, deflate 6, no row or column names).
  f <- tmp_h5()
  h <- hdf5r::H5File$new(f, mode = "w")
  h$create_group("data")$create_dataset("a", unname(M), chunk_dims = c(100L, 40L), gzip_level = 6L)
  h$close_all()
  for (i in 1:5) {
    zq("_zelqa_reliability_gram_block", f, "data", "a", "rel/GB", 7L, 2L, FALSE)
    expect_sound_layout(f, paste("another program's file, run", i))
  }
  expect_equal(read_ds(f, "rel/GB", "a"), unname(tcrossprod(M)))
})

test_that("block Grams of random tables with non-finite values are stored again and again", {
  set.seed(62)
  for (k in 1:12) {
    n <- sample(150:450, 1); p <- sample(15:70, 1); share <- runif(1, 0.05, 0.5)
    M <- round(matrix(rnorm(n * p), n, p), 4)
    M[runif(length(M)) < share] <- sample(c(NA, NaN, Inf, -Inf), 1)
    dimnames(M) <- list(paste0("r", seq_len(n)), paste0("c", seq_len(p)))
    f <- tmp_h5()
    zq("_zelqa_zelqa_save_audit_rcpp", f, "data", list(a = M), list())
    for (i in 1:4) {
      label <- sprintf("table %d (%d x %d, %.0f %% non-finite), run %d", k, n, p, 100 * share, i)
      expect_error(zq("_zelqa_reliability_gram_block", f, "data", "a", "rel/GB", 7L, 2L, FALSE), NA, label = label)
      expect_sound_layout(f, label)
    }
    expect_equal(read_ds(f, "rel/GB", "a"), unname(tcrossprod(M)), label = paste("table", k))
  }
})

test_that("every writing routine runs again and again in one file, whatever the values of its tables", {
  ids <- paste0("r", 1:300)
  # b and c: finite tables for the analysis, missing some individuals.
  B <- kind_table("finite", 300, 30, 4)[sample(300, 260), ]
  C <- kind_table("finite", 300, 12, 5)[sample(300, 220), ]
  steps <- list(
    save = function(f, A, i) zq("_zelqa_zelqa_save_audit_rcpp", f, "data", list(a = A, b = B, c = C), list()),
    gram = function(f, A, i) zq("_zelqa_reliability_gram_block", f, "data", "a", "rel/GA", 7L, 2L, FALSE),
    standardised_gram = function(f, A, i) zq("_zelqa_reliability_gram_block", f, "data", "b", "rel/GB", 0L, 2L, TRUE),
    product = function(f, A, i) zq("_zelqa_reliability_tcrossprod_hdf5", f, "data", "a", "prod", paste0("T", i), 2L),
    centred_gram = function(f, A, i)
      zq("_zelqa_reliability_gramc_block_hdf5", f, "rel/GB", "b", "centred", paste0("G", i), rep(1:0, 130), 6L),
    attributes = function(f, A, i) zq("_zelqa_zelqa_write_attrs_rcpp", f, "data", "a", list(run = i, note = "x")),
    analysis = function(f, A, i)
      zq("_zelqa_zelqa_rcpp", f, "data", c("b", "c"), 2L, 2L, c(0.5, 1), TRUE, TRUE, "auto", "work", "results", 2L),
    presence = function(f, A, i) zq("_zelqa_zelqa_getK_rcpp", f, "data", c("b", "c"), "w"),
    operators = function(f, A, i) zq("_zelqa_zelqa_XKX_rcpp", f, "w", c("b", "c"), 1L, NULL, 2L),
    sums = function(f, A, i) zq("_zelqa_zelqa_svd_rcpp", f, "w", c("b", "c"), 1L, NULL, "auto", 2L),
    eigen = function(f, A, i) zq("_zelqa_zelqa_eigen_rcpp", f, "w", c("b", "c"), 2L, "res", 2L),
    cor_ave = function(f, A, i) zq("_zelqa_zelqa_cor_ave_rcpp", f, "w", c("b", "c"), 2L, "res"),
    scores = function(f, A, i) zq("_zelqa_zelqa_scores_rcpp", f, "w", c("b", "c"), 2L, "res"))
  # What each run must store as the first did.
  kept <- list(c("rel/GA", "a"), c("rel/GB", "b"), c("results", "Y"), c("w", "Msum"), c("res", "Y"))
  for (kind in c("finite", "NA", "NaN", "Inf", "mixed")) {
    A <- kind_table(kind, 300, 40, 3)
    f <- tmp_h5()
    first <- NULL
    for (i in 1:3) {
      for (s in names(steps)) {
        label <- sprintf("%s, run %d, %s", kind, i, s)
        expect_error(steps[[s]](f, A, i), NA, label = label)
        expect_sound_layout(f, label)
      }
      now <- lapply(kept, function(k) read_ds(f, k[1], k[2]))
      if (is.null(first)) first <- now else expect_equal(now, first, tolerance = 1e-10, label = paste(kind, "run", i))
    }
    expect_equal(read_ds(f, "rel/GA", "a"), unname(tcrossprod(A)), label = kind)
    expect_equal(read_ds(f, "prod", "T3"), unname(tcrossprod(A)), label = kind)
    expect_identical(unname(zq("_zelqa_zelqa_read_audit_rcpp", f, "data", "a")$tables[[1]]), unname(A), label = kind)
  }
})
