# The block products crossprod, tcrossprod and multiplication against base R,
# on their in-memory paths and, through the test seam (memory limit 0 or the
# parallel flag), on their block paths; their block lists; their errors; and
# failures inside their parallel regions.

products <- function() test_module("products")

store <- function(p, name, x, level = 6L) products()("t_store", p, name, x, as.integer(level))

read_h5 <- function(p, name) {
  f <- hdf5r::H5File$new(p, mode = "r")
  on.exit(f$close_all())
  d <- f[[name]]
  x <- d$read()
  dim(x) <- d$dims
  x
}

h5_exists <- function(p, name) {
  f <- hdf5r::H5File$new(p, mode = "r")
  on.exit(f$close_all())
  f$exists(name)
}

# crossprod or tcrossprod of stored A and B into C (see t_cross).
cross <- function(which, p, a, b, c, sym = FALSE, block = 4, paral = FALSE, threads = NULL, limit = NA,
                  kind = "plain", level = -1L, fault = "") {
  products()("t_cross", which, p, a, b, c, sym, block, paral, threads, as.numeric(limit), kind,
             as.integer(level), fault)
}

multiply <- function(p, a, b, c, transA = FALSE, transB = FALSE, paral = NULL, block = 4L, threads = NULL,
                     limit = NA, kind = "plain", level = -1L, fault = "") {
  products()("t_multiply", p, a, b, c, transA, transB, paral, block, threads, as.numeric(limit), kind,
             as.integer(level), fault)
}

test_that("block lists merge a one-element tail where the partition asks, plain blocks never", {
  m <- products()
  tab <- function(...) matrix(c(...), ncol = 2, byrow = TRUE)
  cases <- list(
    list(201, 100, "partition", tab(0, 100, 100, 101)),
    list(250, 100, "partition", tab(0, 100, 100, 100, 200, 50)),
    list(101, 100, "partition", tab(0, 101)),
    list(1, 100, "partition", tab(0, 1)),
    list(3, 1, "partition", tab(0, 1, 1, 2)),
    list(11, 5, "partition", tab(0, 5, 5, 6)),
    list(12, 5, "partition", tab(0, 5, 5, 5, 10, 2)),
    list(10, 5, "partition", tab(0, 5, 5, 5)),
    list(257, 256, "partition", tab(0, 257)),
    list(0, 5, "partition", matrix(numeric(), 0, 2)),
    list(9, 4, "plain", tab(0, 4, 4, 4, 8, 1)),
    list(10, 4, "plain", tab(0, 4, 4, 4, 8, 2)),
    list(3, 5, "plain", tab(0, 3))
  )
  for (case in cases) {
    expect_identical(m("t_blocks", case[[1]], case[[2]], case[[3]]), case[[4]],
                     info = paste(case[[3]], case[[1]], case[[2]]))
  }
  expect_identical(m("t_upper_pairs", 3L), matrix(c(0L, 0L, 0L, 1L, 1L, 2L, 0L, 1L, 2L, 1L, 2L, 2L), ncol = 2))
  expect_identical(nrow(m("t_upper_pairs", 1L)), 1L)
})

test_that("crossprod and tcrossprod equal base R on both paths, with several and ragged blocks", {
  set.seed(11)
  p <- tmp_h5()
  x <- matrix(rnorm(11 * 9), 11, 9)   # crossprod: 9 columns -> blocks 4, 5 (merged tail)
  y <- matrix(rnorm(11 * 7), 11, 7)
  u <- matrix(rnorm(9 * 11), 9, 11)   # tcrossprod: 9 rows -> plain blocks 4, 4, 1
  v <- matrix(rnorm(7 * 11), 7, 11)
  one <- matrix(rnorm(5), 1, 5)       # a shared dimension of 1
  store(p, "x", x); store(p, "y", y); store(p, "u", u); store(p, "v", v); store(p, "one", one)
  store(p, "e3", matrix(0, 3, 0), 0); store(p, "e4", matrix(0, 4, 0), 0)
  store(p, "n3", matrix(0, 0, 3), 0); store(p, "n4", matrix(0, 0, 4), 0)
  # which, a, b, symmetric, expected
  products_ <- list(
    list("crossprod", "x", "y", FALSE, crossprod(x, y)),
    list("crossprod", "x", "x", TRUE, crossprod(x)),
    list("crossprod", "one", "one", TRUE, crossprod(one)),
    list("crossprod", "n3", "n4", FALSE, matrix(0, 3, 4)),
    list("tcrossprod", "u", "v", FALSE, tcrossprod(u, v)),
    list("tcrossprod", "u", "u", TRUE, tcrossprod(u)),
    list("tcrossprod", "e3", "e4", FALSE, matrix(0, 3, 4))
  )
  # block size, parallel flag, threads, memory limit: in memory, block path
  # forced by the memory rule (one thread), block path by the parallel flag
  # with one and with three threads, one block larger than every dimension.
  paths <- list(list(4, FALSE, NULL, NA), list(4, FALSE, NULL, 0), list(4, TRUE, 1L, NA),
                list(4, TRUE, 3L, 0), list(1, TRUE, 3L, 0), list(50, FALSE, NULL, 0))
  k <- 0
  for (pr in products_) {
    for (path in paths) {
      k <- k + 1
      out <- paste0("c", k)
      label <- paste(pr[[1]], pr[[2]], pr[[3]], "sym", pr[[4]], "block", path[[1]], "paral", path[[2]],
                     "threads", format(path[[3]]), "limit", path[[4]])
      level <- if (pr[[2]] %in% c("n3", "e3")) 0L else -1L
      cross(pr[[1]], p, pr[[2]], pr[[3]], out, sym = pr[[4]], block = path[[1]], paral = path[[2]],
            threads = path[[3]], limit = path[[4]], level = level)
      got <- read_h5(p, out)
      expect_equal(got, pr[[5]], tolerance = 1e-12, info = label)
      if (pr[[4]]) expect_identical(got, t(got), info = label)
    }
  }
})

test_that("the cross-products cut the summed dimension along the operand's chunks", {
  set.seed(16)
  p <- tmp_h5()
  x <- matrix(rnorm(2500 * 3), 2500, 3)   # chunks {3, 1024}
  store(p, "x", x); store(p, "xt", t(x)); store(p, "x0", x, 0L)
  m <- products()
  # dataset, dimension, block size, step: rounded to whole chunks from half a
  # chunk up; a contiguous dataset keeps the block size.
  cases <- list(list("x", 1, 1000, 1024), list("x", 1, 600, 1024), list("x", 1, 1600, 2048),
                list("x", 1, 500, 500), list("xt", 0, 1000, 1024), list("x0", 1, 1000, 1000))
  for (cs in cases) {
    expect_identical(m("t_chunk_step", p, cs[[1]], cs[[2]], cs[[3]]), cs[[4]], info = paste(cs[1:3], collapse = " "))
  }
  cross("crossprod", p, "x", "x", "c", sym = TRUE, block = 1000, limit = 0)
  cross("tcrossprod", p, "xt", "xt", "t", sym = TRUE, block = 1000, limit = 0)
  expect_equal(read_h5(p, "c"), crossprod(x), tolerance = 1e-12)
  expect_equal(read_h5(p, "t"), crossprod(x), tolerance = 1e-12)
})

test_that("multiplication equals base R for every transposition, preloaded or read block by block", {
  set.seed(12)
  p <- tmp_h5()
  a <- matrix(rnorm(9 * 11), 9, 11)   # op(A) 9 x 11: row blocks 4, 5; inner 4, 4, 3
  b <- matrix(rnorm(11 * 7), 11, 7)   # op(B) 11 x 7: column blocks 4, 3
  store(p, "a", a); store(p, "ta", t(a)); store(p, "b", b); store(p, "tb", t(b))
  store(p, "z0", matrix(0, 3, 0), 0); store(p, "z1", matrix(0, 0, 4), 0)
  expected <- a %*% b
  # paral, threads, limit: in memory; block path with both operands held in
  # memory (one and three threads); with B (616 bytes) held and A (792 bytes)
  # read; reading every block.
  paths <- list(list(NULL, NULL, NA), list(TRUE, 1L, NA), list(TRUE, 3L, NA), list(NULL, 2L, 700 / 2^20),
                list(FALSE, NULL, 0), list(TRUE, 3L, 0))
  k <- 0
  for (ta in c(FALSE, TRUE)) for (tb in c(FALSE, TRUE)) for (path in paths) {
    k <- k + 1
    out <- paste0("m", k)
    label <- paste("transA", ta, "transB", tb, "paral", format(path[[1]]), "threads", format(path[[2]]),
                   "limit", path[[3]])
    multiply(p, if (ta) "ta" else "a", if (tb) "tb" else "b", out, ta, tb, paral = path[[1]],
             threads = path[[2]], limit = path[[3]])
    expect_equal(read_h5(p, out), expected, tolerance = 1e-12, info = label)
  }
  # Block sizes of the block-size rule; an inner dimension of 0 writes zeros.
  multiply(p, "a", "b", "auto", paral = TRUE, block = NULL, limit = 0)
  expect_equal(read_h5(p, "auto"), expected, tolerance = 1e-12)
  for (limit in c(NA, 0)) {
    out <- paste0("zero", is.na(limit))
    multiply(p, "z0", "z1", out, paral = NULL, limit = limit, level = 0L)
    expect_identical(read_h5(p, out), matrix(0, 3, 4), info = paste("limit", limit))
  }
})

test_that("in-memory products write C in tiles of whole chunks, on the store's parallel chunk path", {
  set.seed(17)
  p <- tmp_h5()
  a <- matrix(rnorm(300 * 300), 300, 300)
  store(p, "a", a)
  # Block size 4 asks for 4 x 4 tiles; each side is rounded to C's one
  # 300 x 300 chunk. A chunk written by the store's chunk path holds such
  # values as deflate's stored blocks, a few bytes longer than the values;
  # one written through HDF5's pipeline is deflated, and shorter.
  multiply(p, "a", "a", "m", block = 4L)
  cross("crossprod", p, "a", "a", "c", sym = TRUE, block = 4)
  expect_equal(read_h5(p, "m"), a %*% a, tolerance = 1e-12)
  expect_equal(read_h5(p, "c"), crossprod(a), tolerance = 1e-12)
  for (out in c("m", "c")) {
    chunks <- test_module("chunk_io")("t_cio_raw_chunks", p, out)
    expect_identical(names(chunks), "0,0", info = out)
    expect_gt(length(chunks[["0,0"]]), 8 * 300 * 300)
  }
})

test_that("outputs take A's compression level when their own is negative; level 0 and 6 store equal values", {
  set.seed(13)
  p <- tmp_h5()
  a <- matrix(rnorm(40), 8, 5)
  store(p, "a4", a, 4L)
  multiply(p, "a4", "a4", "inherit", transA = TRUE, level = -1L)
  expect_identical(h5_layout(p, "inherit")$filters, c("deflate4", "shuffle"))
  multiply(p, "a4", "a4", "whole", transA = TRUE, level = 0L)
  multiply(p, "a4", "a4", "tiles", transA = TRUE, level = 6L)
  expect_identical(h5_layout(p, "whole")$chunk, "contiguous")
  expect_identical(read_h5(p, "whole"), read_h5(p, "tiles"))
  expect_equal(read_h5(p, "whole"), crossprod(a), tolerance = 1e-12)
  for (which in c("crossprod", "tcrossprod")) {
    cross(which, p, "a4", "a4", which, sym = TRUE, level = -1L)
    expect_identical(h5_layout(p, which)$filters, c("deflate4", "shuffle"), info = which)
  }
  # An internal output object gets the same matrix on both paths.
  for (limit in c(NA, 0)) {
    out <- paste0("internal", is.na(limit))
    cross("crossprod", p, "a4", "a4", out, block = 2, limit = limit, kind = "internal")
    expect_equal(read_h5(p, out), crossprod(a), tolerance = 1e-12, info = out)
  }
})

test_that("the products refuse bad arguments with their texts and create no output", {
  p <- tmp_h5()
  store(p, "a10x3", matrix(1, 10, 3)); store(p, "b9x3", matrix(1, 9, 3)); store(p, "b10x4", matrix(1, 10, 4))
  store(p, "a3x2", matrix(1, 3, 2)); store(p, "b4x3", matrix(1, 4, 3)); store(p, "b4x2", matrix(1, 4, 2))
  store(p, "b3x4", matrix(1, 3, 4)); store(p, "b2x4", matrix(1, 2, 4))
  cases <- list(
    list(function(o) cross("crossprod", p, "a10x3", "a10x3", o, block = 0),
         "crossprod: crossprod: hdf5_block must be greater than zero"),
    list(function(o) cross("crossprod", p, "a10x3", "b9x3", o), "crossprod: non-conformable arguments"),
    list(function(o) cross("crossprod", p, "a10x3", "b10x4", o, sym = TRUE),
         "crossprod: Symmetric crossprod requires square result matrix"),
    list(function(o) cross("tcrossprod", p, "a3x2", "a3x2", o, block = 0),
         "tcrossprod: tcrossprod: hdf5_block must be greater than zero"),
    list(function(o) cross("tcrossprod", p, "a3x2", "b4x3", o), "tcrossprod: non-conformable arguments"),
    list(function(o) cross("tcrossprod", p, "a3x2", "b4x2", o, sym = TRUE),
         "tcrossprod: Symmetric tcrossprod requires square result matrix"),
    list(function(o) multiply(p, "a3x2", "b3x4", o),
         "multiplication: multiplication error: non-conformable arguments"),
    list(function(o) multiply(p, "a3x2", "b3x4", o, transA = TRUE, block = 0L),
         "multiplication: multiplication error: block_size must be greater than zero"),
    list(function(o) multiply(p, "a3x2", "b3x4", o, transA = TRUE, block = -3L),
         "multiplication: multiplication error: block_size must be greater than zero"),
    list(function(o) products()("t_multiply_unset", p, "a3x2", "b4x2", o, "block"), "multiplication: Not initialized")
  )
  for (i in seq_along(cases)) {
    out <- paste0("out", i)
    expect_error(cases[[i]][[1]](out), cases[[i]][[2]], fixed = TRUE, info = cases[[i]][[2]])
    expect_false(h5_exists(p, out), info = cases[[i]][[2]])
  }
  expect_error(products()("t_multiply_unset", p, "a3x2", "b2x4", "unsetp", "paral"),
               "multiplication: Not initialized", fixed = TRUE)
  expect_error(multiply(p, "a3x2", "b4x2", "never", transB = TRUE, kind = "uncreated"),
               "multiplication: multiplication error: the output dataset was not created", fixed = TRUE)
})

test_that("a symmetric product of two different datasets warns and goes on", {
  set.seed(14)
  p <- tmp_h5()
  a <- matrix(rnorm(24), 6, 4)
  b <- matrix(rnorm(24), 6, 4)
  store(p, "a", a); store(p, "b", b); store(p, "ta", t(a)); store(p, "tb", t(b))
  # Blocks of 2: the diagonal blocks whole, the block below them mirrored.
  upper_mirrored <- function(m) { m[3:4, 1:2] <- t(m[1:2, 3:4]); m }
  text <- "isSymmetric=TRUE but different datasets provided. Results may be incorrect."
  cases <- list(
    list("crossprod", "a", "b", NA, crossprod(a)),
    list("crossprod", "a", "b", 0, upper_mirrored(crossprod(a, b))),
    list("tcrossprod", "ta", "tb", NA, tcrossprod(t(a))),
    list("tcrossprod", "ta", "tb", 0, upper_mirrored(tcrossprod(t(a), t(b))))
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    out <- paste0("w", i)
    expect_warning(cross(cs[[1]], p, cs[[2]], cs[[3]], out, sym = TRUE, block = 2, limit = cs[[4]]), text,
                   fixed = TRUE)
    expect_equal(read_h5(p, out), cs[[5]], tolerance = 1e-12, info = paste(cs[[1]], cs[[4]]))
  }
  # A warning turned into an error is raised once the call is over: its
  # output is committed, then the error comes.
  withr::with_options(list(warn = 2), {
    expect_error(cross("crossprod", p, "a", "b", "strict", sym = TRUE), text, fixed = TRUE)
  })
  expect_true(h5_exists(p, "strict"))
  expect_false(file.exists(paste0(p, "-journal")))
  expect_true(products()("t_hdf5_lock_free"))
})

test_that("a failure inside a block region reaches R in the storage layer's words and frees the lock", {
  set.seed(15)
  p <- tmp_h5()
  a <- matrix(rnorm(11 * 9), 11, 9)
  store(p, "a", a); store(p, "ta", t(a))
  read_fail <- "readDatasetBlock (DataSet IException)"
  write_fail <- "writeDatasetBlock std::vector (DataSet IException)"
  runs <- list(
    list(function(o, f, k) cross("crossprod", p, "a", "a", o, sym = TRUE, block = 2, paral = TRUE, threads = 3L,
                                 kind = k, fault = f), crossprod(a)),
    list(function(o, f, k) cross("tcrossprod", p, "ta", "ta", o, sym = TRUE, block = 2, paral = TRUE,
                                 threads = 3L, kind = k, fault = f), crossprod(a)),
    list(function(o, f, k) multiply(p, "a", "a", o, transA = TRUE, paral = TRUE, block = 2L, threads = 3L,
                                    limit = 0, kind = k, fault = f), crossprod(a))
  )
  for (i in seq_along(runs)) {
    run <- runs[[i]][[1]]
    expect_error(run(paste0("r", i), "close_a", "plain"), read_fail, fixed = TRUE, info = i)
    expect_true(products()("t_hdf5_lock_free"), info = i)
    expect_error(run(paste0("w", i), "", "fail:2"), write_fail, fixed = TRUE, info = i)
    expect_true(products()("t_hdf5_lock_free"), info = i)
    run(paste0("ok", i), "", "plain")
    expect_equal(read_h5(p, paste0("ok", i)), runs[[i]][[2]], tolerance = 1e-12, info = i)
  }
  # Outside a region the same read failure reads the same.
  expect_error(cross("crossprod", p, "a", "a", "inmem", sym = TRUE, fault = "close_a"), read_fail, fixed = TRUE)
})

test_that("a parallel cross-product leaves the runtime's default thread count as it was", {
  p <- tmp_h5()
  store(p, "a", matrix(rnorm(20), 5, 4))
  before <- products()("t_max_threads")
  cross("crossprod", p, "a", "a", "c", sym = TRUE, paral = TRUE, threads = 1L)
  cross("tcrossprod", p, "a", "a", "t", sym = TRUE, paral = TRUE, threads = 1L)
  expect_identical(products()("t_max_threads"), before)
})
