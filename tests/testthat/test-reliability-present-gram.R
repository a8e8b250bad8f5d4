# Present-only Gram: streamed standardised Gram of the listed participants of
# a stored features x participants table, its ledger, invariants and aborts.

gram_hdf5 <- function(file, ids, chunk = 4L, var_eps = 1e-8, group = "g", dataset = "X",
                      out_file = "", out_group = "", out_dataset = "", compression = 6L) {
  zq("_zelqa_reliability_gram_hdf5", file, group, dataset, ids, as.integer(chunk), var_eps,
     out_file, out_group, out_dataset, as.integer(compression))
}

# Plain-R reference: standardise each feature over the listed participants.
ref_present_gram <- function(X, ids) {
  Z <- X[, ids, drop = FALSE]
  Z <- Z - rowMeans(Z)
  Z <- Z / sqrt(rowSums(Z^2) / (length(ids) - 1))
  G <- crossprod(Z)
  (G + t(G)) / 2
}

# A 10 features x 7 participants table with names.
present_fixture <- function(X = NULL, file = tmp_h5(parent.frame()), rn = TRUE, cn = TRUE) {
  if (is.null(X)) {
    set.seed(11)
    X <- matrix(rnorm(70), 10, 7, dimnames = list(paste0("f", 1:10), paste0("s", 1:7)))
  }
  test_module("reliability")("t_write_table", file, "g", "X", X, 6L,
                             if (rn) rownames(X), if (cn) colnames(X))
  file
}

ids <- c("s2", "s5", "s1", "s7", "s4")

test_that("the Gram matches the plain-R reference for every chunk size, with its ledger", {
  set.seed(11)
  X <- matrix(rnorm(70), 10, 7, dimnames = list(paste0("f", 1:10), paste0("s", 1:7)))
  f <- present_fixture(X)
  want <- ref_present_gram(X, ids)
  v <- length(ids) - 1
  cases <- list(list(chunk = 4, starts = c(0, 4, 8), ends = c(3, 7, 9), last = 2),
                list(chunk = 3, starts = c(0, 3, 6, 9), ends = c(2, 5, 8, 9), last = 1),
                list(chunk = 1, starts = 0:9, ends = 0:9, last = 1),
                list(chunk = 10, starts = 0, ends = 9, last = 10),
                list(chunk = 25, starts = 0, ends = 9, last = 10))
  for (cs in cases) {
    r <- gram_hdf5(f, ids, cs$chunk)
    info <- paste("chunk", cs$chunk)
    expect_equal(r$G, want, tolerance = 1e-12, info = info)
    expect_identical(dimnames(r$G), list(ids, ids), info = info)
    expect_true(isSymmetric(unname(r$G), tol = 0), info = info)
    L <- r$ledger
    expect_s3_class(L, "data.frame")
    expect_identical(L$f_start, as.integer(cs$starts), info = info)
    expect_identical(L$f_end, as.integer(cs$ends), info = info)
    expect_identical(L$n_features, as.integer(cs$ends - cs$starts + 1), info = info)
    expect_equal(L$trace_contrib, L$n_features * v, tolerance = 1e-12, info = info)
    expect_lt(max(L$max_abs_row_sum, L$max_abs_ss_dev), 1e-12)
    expect_identical(r$n_chunks, length(cs$starts))
    expect_identical(r$last_chunk, cs$last)
    expect_identical(r$chunk, as.double(cs$chunk))
  }
  r <- gram_hdf5(f, ids, 4)
  expect_identical(names(r), c("G", "ids", "p_eff", "n_pr", "N_all", "chunk", "n_chunks", "last_chunk",
                               "eigen_threads", "invariants", "ledger"))
  expect_identical(r[c("ids", "p_eff", "n_pr", "N_all")], list(ids = ids, p_eff = 10, n_pr = 5, N_all = 7))
  expect_type(r$eigen_threads, "integer")
  expect_gte(r$eigen_threads, 1L)
  inv <- r$invariants
  expect_identical(names(inv), c("e_trace", "e_center", "sym_err", "neg_mass", "min_eig_ratio", "num_rank"))
  expect_true(all(vapply(inv, is.double, TRUE)))
  expect_lt(max(inv$e_trace, inv$e_center, inv$sym_err), 1e-12)
  expect_equal(sum(diag(r$G)), 10 * v)
  expect_equal(unname(rowSums(r$G)), rep(0, 5), tolerance = 1e-12)
  ev <- eigen(r$G, symmetric = TRUE, only.values = TRUE)$values
  expect_equal(inv$num_rank, 4)                      # rank n_pr - 1 after centring
  expect_lte(inv$neg_mass, 0)
  expect_equal(inv$min_eig_ratio, min(ev) / max(ev), tolerance = 1e-8)
  # Reversed ids give the Gram reversed in both dimensions.
  rr <- gram_hdf5(f, rev(ids), 3)
  expect_equal(rr$G, r$G[5:1, 5:1], tolerance = 1e-12)
  expect_identical(dimnames(rr$G), list(rev(ids), rev(ids)))
})

test_that("fewer features than n_pr - 1 give a Gram of rank p", {
  set.seed(12)
  X <- matrix(rnorm(14), 2, 7, dimnames = list(c("a", "b"), paste0("s", 1:7)))
  r <- gram_hdf5(present_fixture(X), paste0("s", 1:7), 1)
  expect_equal(r$G, ref_present_gram(X, paste0("s", 1:7)), tolerance = 1e-12)
  expect_identical(r$invariants$num_rank, 2)
})

test_that("non-finite values abort naming the feature and the first listed participant", {
  set.seed(13)
  X <- matrix(rnorm(70), 10, 7, dimnames = list(paste0("f", 1:10), paste0("s", 1:7)))
  tail <- " -- run ABORTED, no partial Gram returned"
  # A bad value of an unlisted participant is ignored.
  Xu <- X; Xu[2, "s3"] <- NaN; Xu[9, "s6"] <- Inf
  expect_equal(gram_hdf5(present_fixture(Xu), ids)$G, ref_present_gram(X, ids), tolerance = 1e-12)
  cases <- list(
    # s2 is listed before s5: its Inf (feature 7) is reported before s5's NaN (feature 6).
    list(set = list(c(6, 5, NaN), c(7, 2, Inf)), idx = 6, id = "f7", who = "s2"),
    list(set = list(c(1, 7, NA)), idx = 0, id = "f1", who = "s7"),
    list(set = list(c(10, 4, -Inf)), idx = 9, id = "f10", who = "s4"))
  for (cs in cases) {
    Xb <- X
    for (s in cs$set) Xb[s[1], s[2]] <- s[3]
    msg <- sprintf("reliability_gram_hdf5 error: non-finite value (NA/NaN/Inf) in present block at feature logical index %d (id '%s'), participant '%s'%s",
                   cs$idx, cs$id, cs$who, tail)
    expect_error(gram_hdf5(present_fixture(Xb), ids, 4), msg, fixed = TRUE, info = msg)
  }
})

test_that("a degenerate feature aborts, a zero sd whatever var_eps is", {
  set.seed(14)
  X <- matrix(rnorm(70), 10, 7, dimnames = list(paste0("f", 1:10), paste0("s", 1:7)))
  Xc <- X; Xc[6, ids] <- 2.5          # constant over the listed participants only
  fc <- present_fixture(Xc)
  msg <- function(i, id) sprintf(paste0("reliability_gram_hdf5 error: degenerate feature (sd <= var_eps) at logical index %d (id '%s'); ",
                                        "constant features must be removed before the analysis -- run ABORTED, no partial Gram returned"), i, id)
  for (eps in c(1e-8, 0, -1)) {
    expect_error(gram_hdf5(fc, ids, 4, var_eps = eps), msg(5, "f6"), fixed = TRUE, info = eps)
  }
  # A varying feature whose sd is not above var_eps: only the smallest one.
  sds <- apply(X[, ids], 1, sd)
  low <- which.min(sds)
  expect_error(gram_hdf5(present_fixture(X), ids, 3, var_eps = mean(sort(sds)[1:2])),
               msg(low - 1, paste0("f", low)), fixed = TRUE)
  # Values near the largest double overflow the sd: the same refusal, not a zero Gram.
  Xh <- X; Xh[3, ] <- c(1, -1, 1, -1, 1, -1, 1) * 1e300
  expect_error(gram_hdf5(present_fixture(Xh), ids, 4), msg(2, "f3"), fixed = TRUE)
  # The same feature passes when all seven participants are listed (it varies over them).
  expect_silent(gram_hdf5(fc, paste0("s", 1:7), 4, var_eps = 0))
})

test_that("argument, names and id refusals, in their order", {
  set.seed(15)
  X <- matrix(rnorm(70), 10, 7, dimnames = list(paste0("f", 1:10), paste0("s", 1:7)))
  f <- present_fixture(X)
  p <- "reliability_gram_hdf5 error: "
  nowhere <- file.path(tempdir(), "no-such-file.h5")
  dupcols <- X; colnames(dupcols)[5] <- "s2"
  cases <- list(
    list(file = nowhere, ids = ids, chunk = 0, msg = paste0(p, "chunk must be >= 1")),
    list(file = nowhere, ids = "s1", chunk = 4, msg = paste0(p, "n_pr must be >= 2 (present participants)")),
    list(file = f, ids = c("s1", "zz", "zz"), chunk = 4, msg = paste0(p, "present id not found in dataset: zz")),
    list(file = f, ids = c("s1", "s3", "s1"), chunk = 4, msg = paste0(p, "duplicate present id supplied: s1")),
    list(file = present_fixture(X, rn = FALSE, cn = FALSE), ids = ids, chunk = 4,
         msg = paste0(p, "rownames length != nrows (feature dimnames mismatch)")),
    list(file = present_fixture(X, cn = FALSE), ids = ids, chunk = 4,
         msg = paste0(p, "colnames length != ncols (dimnames/dataset mismatch)")),
    list(file = present_fixture(dupcols), ids = ids, chunk = 4,
         msg = paste0(p, "duplicate participant id in dataset colnames: s2")))
  for (cs in cases) expect_error(gram_hdf5(cs$file, cs$ids, cs$chunk), cs$msg, fixed = TRUE, info = cs$msg)
  # The storage layer's own errors are not prefixed.
  expect_error(gram_hdf5(f, ids, dataset = "nothere"), "^please create Dataset before proceed$")
  expect_error(gram_hdf5(nowhere, ids), paste("File does not exist:", nowhere), fixed = TRUE)
})

test_that("the output is written after the whole computation and never replaced", {
  set.seed(16)
  X <- matrix(rnorm(70), 10, 7, dimnames = list(paste0("f", 1:10), paste0("s", 1:7)))
  f <- present_fixture(X)
  out <- tmp_h5()                                    # created by the call
  r <- gram_hdf5(f, ids, 4, out_file = out, out_group = "res", out_dataset = "G", compression = 0L)
  stored <- zq("_zelqa_reliability_read_full_test", out, "res", "G")
  expect_identical(stored, unname(r$G))
  expect_identical(zq("_zelqa_zelqa_read_rownames_rcpp", out, "res", "G")[[1]], ids)
  expect_identical(h5_layout(out, "res/G")$chunk, "contiguous")
  # A second run is refused (fail-closed), the first Gram stays.
  expect_error(gram_hdf5(f, rev(ids), 4, out_file = out, out_group = "res", out_dataset = "G"),
               sprintf("reliability_gram_hdf5 error: write_full: dataset 'res/G' already exists in '%s'; refusing to overwrite it (fail-closed)", out),
               fixed = TRUE)
  expect_identical(zq("_zelqa_reliability_read_full_test", out, "res", "G"), stored)
  # A failing run does not reach the write: its own error is reported.
  Xb <- X; Xb[1, "s1"] <- NaN
  expect_error(gram_hdf5(present_fixture(Xb), ids, out_file = out, out_group = "res", out_dataset = "G"),
               "non-finite value", fixed = TRUE)
  # An empty output file or dataset name skips the write.
  for (args in list(list(out_file = "", out_dataset = "H"), list(out_file = out, out_dataset = ""))) {
    do.call(gram_hdf5, c(list(f, ids, 4, out_group = "res"), args))
  }
  expect_false("H" %in% zq("_zelqa_zelqa_list_group_rcpp", out, "res"))
})
