# Block Grams: the centred Gram (from R and from the file), the stored block
# Gram with optional standardisation, and the fail-closed stored product.

gramc_mem <- function(G, present) zq("_zelqa_reliability_gramc_block_mem", G, present)
gramc_hdf5 <- function(file, present, out = "Gc", level = 6L, group = "g", dataset = "G")
  zq("_zelqa_reliability_gramc_block_hdf5", file, group, dataset, "res", out, present, as.integer(level))
gram_block <- function(file, out = "res", block = 0L, threads = NULL, standardize = FALSE, group = "blocks")
  zq("_zelqa_reliability_gram_block", file, group, "X", out, as.integer(block), threads, standardize)
tprod <- function(file, out = "P", threads = NULL, group = "blocks")
  zq("_zelqa_reliability_tcrossprod_hdf5", file, group, "X", "res", out, threads)
read_back <- function(file, group, name) zq("_zelqa_reliability_read_full_test", file, group, name)
write_table <- function(file, group, name, X, level = 6L)
  test_module("reliability")("t_write_table", file, group, name, X, as.integer(level), rownames(X), colnames(X))

# Plain-R reference of the double centring over the present participants.
ref_gramc <- function(G, present) {
  i <- which(present == 1); S <- G[i, i, drop = FALSE]
  C <- sweep(sweep(S, 1, rowMeans(S)), 2, colMeans(S)) + mean(S)
  R <- matrix(0, nrow(G), nrow(G)); R[i, i] <- C; R
}

block_fixture <- function(X, level = 4L, file = tmp_h5(parent.frame())) {
  write_table(file, "blocks", "X", X, level)
  file
}
set.seed(21)
Xb <- matrix(rnorm(35), 7, 5, dimnames = list(paste0("p", 1:7), paste0("v", 1:5)))

test_that("the centred Gram matches R, with exact zeros for absent participants", {
  set.seed(22)
  G <- tcrossprod(matrix(rnorm(20), 4, 5))
  C <- gramc_mem(G, c(1L, 0L, 1L, 1L))
  expect_equal(C, ref_gramc(G, c(1, 0, 1, 1)), tolerance = 1e-12, check.attributes = FALSE)
  expect_identical(C[2, ], rep(0, 4))
  expect_identical(C[, 2], rep(0, 4))
  expect_equal(rowSums(C), rep(0, 4), tolerance = 1e-12, check.attributes = FALSE)
  expect_equal(colSums(C), rep(0, 4), tolerance = 1e-12, check.attributes = FALSE)
  # All present: H G H with H = I - 11'/n. Dimnames are not carried.
  H <- diag(4) - 1 / 4
  Gn <- G; dimnames(Gn) <- list(letters[1:4], letters[1:4])
  Ca <- gramc_mem(Gn, rep(1L, 4))
  expect_equal(Ca, H %*% G %*% H, tolerance = 1e-12, check.attributes = FALSE)
  expect_identical(names(attributes(Ca)), "dim")
  # Symmetric within the tolerance only: its own row and column means.
  Ga <- G; Ga[1, 3] <- Ga[1, 3] + 1e-9
  expect_equal(gramc_mem(Ga, c(1L, 1L, 1L, 0L)), ref_gramc(Ga, c(1, 1, 1, 0)), tolerance = 1e-12, check.attributes = FALSE)
})

test_that("centred Gram refusals, in their order", {
  p <- "reliability_gramc_block_mem error: "
  asym <- diag(3); asym[1, 2] <- 0.5
  cases <- list(
    list(G = matrix(1, 1, 1), present = 2L, msg = "present must contain only non-missing 0/1 values"),
    list(G = diag(3), present = c(1L, -1L, 1L), msg = "present must contain only non-missing 0/1 values"),
    list(G = diag(3), present = c(1L, NA, 1L), msg = "present must contain only non-missing 0/1 values"),
    list(G = matrix(1, 1, 1), present = 1L, msg = "gramc_block_mem: Gram must contain at least 2 participants"),
    list(G = matrix(0, 2, 3), present = c(1L, 1L), msg = "gramc_block_mem: Gsid not square"),
    list(G = diag(3), present = c(1L, 1L), msg = "gramc_block_mem: present length != nrow(Gsid)"),
    list(G = replace(asym, 9, NaN), present = c(1L, 1L, 1L), msg = "gramc_block_mem: non-finite Gram entry"),
    list(G = replace(diag(3), 2, Inf), present = c(1L, 1L, 1L), msg = "gramc_block_mem: non-finite Gram entry"),
    list(G = asym, present = c(1L, 1L, 1L), msg = "gramc_block_mem: input matrix materially asymmetric"),
    list(G = diag(3), present = c(1L, 0L, 0L), msg = "gramc_block_mem: fewer than 2 observed participants (ineligible block)"))
  for (cs in cases) expect_error(gramc_mem(cs$G, cs$present), paste0(p, cs$msg), fixed = TRUE, info = cs$msg)
  # A mask byte above 1 can only come from C++.
  expect_error(test_module("reliability")("t_gramc_core", diag(3), as.raw(c(1, 2, 1)), "ctx"),
               "^ctx: present must be 0/1$")
})

test_that("the stored centred Gram is written once, at the given level", {
  set.seed(23)
  G <- tcrossprod(matrix(rnorm(30), 5, 6))
  f <- tmp_h5()
  write_table(f, "g", "G", G)
  present <- c(1L, 1L, 0L, 1L, 1L)
  for (lv in list(list(level = 0L, chunk = "contiguous"), list(level = 4L, filter = "deflate4"))) {
    out <- paste0("Gc", lv$level)
    r <- gramc_hdf5(f, present, out, lv$level)
    expect_identical(r, list(file = f, path = paste0("res/", out)))
    expect_equal(read_back(f, "res", out), ref_gramc(G, present), tolerance = 1e-12, check.attributes = FALSE)
    layout <- h5_layout(f, paste0("res/", out))
    if (lv$level == 0L) expect_identical(layout$chunk, "contiguous") else expect_true("deflate4" %in% layout$filters)
  }
  first <- read_back(f, "res", "Gc0")
  expect_error(gramc_hdf5(f, rep(1L, 5), "Gc0"),
               sprintf("reliability_gramc_block_hdf5 error: write_full: dataset 'res/Gc0' already exists in '%s'; refusing to overwrite it (fail-closed)", f),
               fixed = TRUE)
  expect_identical(read_back(f, "res", "Gc0"), first)
  # The mask is checked before the file is read; the context names this front end.
  expect_error(gramc_hdf5(file.path(tempdir(), "none.h5"), c(1L, NA)),
               "reliability_gramc_block_hdf5 error: present must contain only non-missing 0/1 values", fixed = TRUE)
  write_table(f, "g", "R", matrix(1, 2, 3))
  expect_error(gramc_hdf5(f, c(1L, 1L), dataset = "R"),
               "reliability_gramc_block_hdf5 error: gramc_block_hdf5: Gsid not square", fixed = TRUE)
  expect_error(gramc_hdf5(f, present, dataset = "none"), "^please create Dataset before proceed$")
  expect_error(read_back(f, "g", "none"), "^please create Dataset before proceed$")
})

test_that("the block Gram equals tcrossprod for every requested block size and replaces its output", {
  f <- block_fixture(Xb)
  for (block in c(0L, -5L, 3L, 100L)) {
    r <- gram_block(f, block = block)
    expect_identical(r, list(filename = f, path = "res/X", ids = rownames(Xb), block_size = block,
                             standardized = FALSE), info = block)
    expect_equal(read_back(f, "res", "X"), tcrossprod(Xb), tolerance = 1e-12, check.attributes = FALSE, info = block)
  }
  expect_warning(gram_block(f, block = 20000L),
                 "Warning: block size 20000 is bigger than the maximum recomended 16383.", fixed = TRUE)
  # The block's own level is inherited: deflate 4 here, contiguous below.
  expect_true("deflate4" %in% h5_layout(f, "res/X")$filters)
  f0 <- block_fixture(Xb, level = 0L)
  gram_block(f0, threads = 2L)
  expect_identical(h5_layout(f0, "res/X")$chunk, "contiguous")
  # A second run replaces the Gram.
  X2 <- Xb * 2
  write_table(f, "blocks", "X", X2, 4L)
  gram_block(f, block = 2L)
  expect_equal(read_back(f, "res", "X"), tcrossprod(X2), tolerance = 1e-12, check.attributes = FALSE)
})

test_that("the standardised block Gram is the Gram of the scaled columns", {
  f <- block_fixture(Xb)
  r <- gram_block(f, out = "std", block = 4L, threads = 1L, standardize = TRUE)
  expect_identical(r$ids, rownames(Xb))
  expect_true(r$standardized)
  expect_equal(read_back(f, "std", "X"), tcrossprod(scale(Xb)), tolerance = 1e-10, check.attributes = FALSE)
  expect_equal(read_back(f, "std_Z", "X"), unname(scale(Xb)), tolerance = 1e-12, check.attributes = FALSE)
  stats <- read_back(f, "std_Z_sc", "X")
  expect_equal(stats, cbind(colMeans(Xb), apply(Xb, 2, sd)), tolerance = 1e-12, check.attributes = FALSE)
})

test_that("the block Gram refuses an output that would replace its input", {
  f <- block_fixture(Xb)
  msg <- "reliability_gram_block error: gram_block: output would overwrite the input block"
  cases <- list(list(group = "blocks", out = "blocks", std = FALSE),
                list(group = "/blocks", out = "blocks/", std = FALSE),
                list(group = "blocks", out = "/blocks", std = TRUE),
                list(group = "res_Z", out = "res", std = TRUE),
                list(group = "res_Z_sc", out = "res", std = TRUE))
  write_table(f, "res_Z", "X", Xb)
  write_table(f, "res_Z_sc", "X", Xb)
  for (cs in cases) {
    expect_error(gram_block(f, out = cs$out, standardize = cs$std, group = cs$group), msg, fixed = TRUE,
                 info = paste(cs$group, cs$out))
  }
  for (g in c("blocks", "res_Z", "res_Z_sc")) expect_identical(read_back(f, g, "X"), unname(Xb))
  expect_false("res" %in% zq("_zelqa_zelqa_list_group_rcpp", f, "/"))
  # A missing block is the storage layer's own error.
  expect_error(gram_block(f, group = "nogroup"), "^please create Dataset before proceed$")
})

test_that("the stored product reports its sizes and threads and never replaces its output", {
  f <- block_fixture(Xb)
  for (th in list(NULL, -1L, 1L, 8L)) {
    out <- paste0("P", if (is.null(th)) "null" else th)
    r <- tprod(f, out, th)
    expect_identical(r, list(file = f, path = paste0("res/", out), nrow = 7, ncol = 7, block_size = 5,
                             threads_requested = if (is.null(th)) -1L else th))
    expect_equal(read_back(f, "res", out), tcrossprod(Xb), tolerance = 1e-12, check.attributes = FALSE)
  }
  first <- read_back(f, "res", "P1")
  expect_error(tprod(f, "P1"),
               sprintf("reliability_tcrossprod_hdf5 error: reliability_tcrossprod_hdf5: dataset 'res/P1' already exists in '%s'; refusing to overwrite it (fail-closed)", f),
               fixed = TRUE)
  expect_identical(read_back(f, "res", "P1"), first)
  # Thread counts are checked before any file is opened.
  nowhere <- file.path(tempdir(), "none.h5")
  for (th in list(0L, -2L, NA_integer_)) {
    expect_error(tprod(nowhere, "Q", th),
                 "reliability_tcrossprod_hdf5 error: reliability_tcrossprod_hdf5: threads must be -1 (automatic) or a positive integer",
                 fixed = TRUE)
  }
  expect_error(tprod(nowhere, "Q"), paste("File does not exist:", nowhere), fixed = TRUE)
})

test_that("the block-wise path of both stored Grams matches R with ragged blocks", {
  m <- test_module("reliability_blocks")
  f <- block_fixture(Xb)
  m("t_set_memory_limit_mb", 0)
  on.exit(m("t_clear_seam"))
  r <- m("t_gram_block", f, "blocks", "X", "res", 3L, FALSE)    # blocks 3, 3, 1
  expect_equal(read_back(f, "res", "X"), tcrossprod(Xb), tolerance = 1e-12, check.attributes = FALSE)
  r <- m("t_gram_block", f, "blocks", "X", "std", 2L, TRUE)
  expect_equal(read_back(f, "std", "X"), tcrossprod(scale(Xb)), tolerance = 1e-10, check.attributes = FALSE)
  p <- m("t_tcrossprod_hdf5", f, "blocks", "X", "res", "P")    # automatic size 5: 5 + 2
  expect_identical(p$block_size, 5)
  expect_equal(read_back(f, "res", "P"), tcrossprod(Xb), tolerance = 1e-12, check.attributes = FALSE)
  expect_gt(m("t_clear_seam"), 0)
})
