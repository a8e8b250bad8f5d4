# Inverse of a stored symmetric positive-definite matrix through its Cholesky
# factor, on its three roads (in memory, block-wise strips, tiles), checked
# against base R's chol2inv(chol()). Seam knobs shrink the tiles, the strip
# limits and the road thresholds so that every road runs on tens of rows with
# several strips or tiles and ragged edges.

chm <- function() test_module("cholesky")

set.seed(20261214)
spd <- function(n) {
  x <- matrix(rnorm(n * (n + 4)), n)
  tcrossprod(x) / n + diag(0.5, n)
}

# Size in MB of an n x n matrix of doubles, as the memory rule counts it.
size_mb <- function(n) n * n * 8 / 2^20

# Knobs of each road for an order-n matrix. The block-wise and tiled roads
# set the memory limit just under the matrix's size, so it does not fit but
# the tiled regions may still run several threads.
road_knobs <- function(road, n, cap = 40, tile = 4) {
  out_of_core <- c(memory_limit_mb = 0.9 * size_mb(n))
  switch(road,
         memory = c(),
         blockwise = c(out_of_core, cholesky_element_cap = cap),
         tiled = c(out_of_core, cholesky_tiled_order = 1, cholesky_tile_size = tile))
}

# The names of every dataset in the file.
h5_names <- function(file) {
  f <- hdf5r::H5File$new(file, mode = "r")
  on.exit(f$close_all())
  f$ls(recursive = TRUE)$name
}

invert <- function(file, full, knobs, threads = 2L, budget = 10L) {
  quiet <- capture.output(invisible(chm()("t_chol_inverse", file, "M/A", "M/inv", full, budget, threads, knobs)))
  chm()("t_chol_read", file, "M/inv")
}

upper <- function(x) x[upper.tri(x, diag = TRUE)]

test_that("the three roads give chol2inv(chol()), full and lower-only, for several orders, budgets and threads", {
  m <- chm()
  roads <- list(list("memory", 0, 4), list("blockwise", 40, 4), list("blockwise", 1e9, 4),
                list("tiled", 0, 4), list("tiled", 0, 5))
  for (n in c(1, 2, 9, 11, 23)) {
    A <- spd(n)
    ref <- chol2inv(chol(A))
    p <- tmp_h5()
    m("t_chol_write", p, "M/A", A, 0L)
    for (road in roads) {
      for (threads in c(1L, 3L)) {
        for (full in c(TRUE, FALSE)) {
          label <- sprintf("n=%d road=%s cap=%g tile=%d threads=%d full=%s", n, road[[1]], road[[2]], road[[3]],
                           threads, full)
          got <- invert(p, full, road_knobs(road[[1]], n, cap = road[[2]], tile = road[[3]]), threads)
          if (full || road[[1]] == "memory") {
            expect_equal(got, ref, tolerance = 1e-10, label = label)
          } else {
            # Only the lower triangle in dataset order is defined: R sees the upper one.
            expect_equal(upper(got), upper(ref), tolerance = 1e-10, label = label)
          }
        }
      }
    }
    expect_false(any(grepl(".tmp_", h5_names(p), fixed = TRUE)))
    expect_identical(m("t_chol_read", p, "M/A"), A)
    expect_identical(h5_layout(p, "M/inv")$internal, "1")
  }
})

test_that("each stage on its own gives the factor, its inverse and the inverse's lower triangle", {
  m <- chm()
  n <- 13
  A <- spd(n)
  U <- chol(A)  # R sees the stored lower factor L as its transpose, chol(A)
  expected <- list(U, backsolve(U, diag(n)), chol2inv(U))
  roads <- list(
    blockwise = list(stages = c("factor", "invert", "product"), knobs = c(cholesky_element_cap = 30)),
    tiled = list(stages = c("tiled_factor", "tiled_invert", "tiled_product"), knobs = c(cholesky_tile_size = 4))
  )
  for (road in names(roads)) {
    for (threads in c(1L, 4L)) {
      p <- tmp_h5()
      m("t_chol_write", p, "M/A", A, 0L)
      stages <- roads[[road]]$stages
      for (s in seq_along(stages)) {
        label <- sprintf("%s threads=%d", stages[s], threads)
        status <- m("t_chol_stage", stages[s], p, "M/A", "M/L", n, n, 10L, threads, roads[[road]]$knobs)
        if (s == 1) expect_identical(status, if (road == "tiled") -1L else 0L, label = label)
        got <- m("t_chol_read", p, "M/L")
        expect_equal(upper(got), upper(expected[[s]]), tolerance = 1e-10, label = label)
      }
    }
  }
})

# A copy of A whose pivot k (0-based) has a negative radicand (or is NaN),
# every earlier pivot staying positive.
not_pd_at <- function(A, k, nan = FALSE) {
  i <- k + 1
  schur <- if (i == 1) 0 else drop(A[i, 1:(i - 1)] %*% solve(A[1:(i - 1), 1:(i - 1)], A[1:(i - 1), i]))
  A[i, i] <- if (nan) NaN else schur - 1
  A
}

test_that("a matrix that is not positive definite is an error on every road, the input unchanged, no temporary left", {
  m <- chm()
  n <- 14
  A <- spd(n)
  # Block-wise strips of this cap end at these columns; tiles of 4 start at 0, 4, 8, 12.
  ends <- m("t_chol_strips", n, 10L, c(cholesky_element_cap = 40))$ends
  expect_gt(length(ends), 2)
  text <- list(memory = "Rcpp_InvCholesky_hdf5: Rcpp_InvCholesky_hdf5 (preload): matrix is not positive definite",
               blockwise = "Rcpp_InvCholesky_hdf5: Rcpp_InvCholesky_hdf5 (blockwise): matrix is not positive definite",
               tiled = "Rcpp_InvCholesky_hdf5: Rcpp_InvCholesky_hdf5 (tiled): matrix is not positive definite at tile %d")
  cases <- list(list("first pivot", 0, FALSE), list("strip boundary", ends[2], FALSE),
                list("tile boundary", 8, FALSE), list("NaN pivot", 6, TRUE), list("last pivot", n - 1, FALSE))
  for (cs in cases) {
    B <- not_pd_at(A, cs[[2]], cs[[3]])
    for (road in names(text)) {
      for (threads in c(1L, 3L)) {
        label <- sprintf("%s (pivot %d) on road %s, threads=%d", cs[[1]], cs[[2]], road, threads)
        p <- tmp_h5()
        m("t_chol_write", p, "M/A", B, 0L)
        msg <- if (road == "tiled") sprintf(text[[road]], cs[[2]] %/% 4) else text[[road]]
        console <- capture.output(err <- tryCatch(
          m("t_chol_inverse", p, "M/A", "M/inv", TRUE, 10L, threads, road_knobs(road, n, cap = 40, tile = 4)),
          error = conditionMessage))
        expect_identical(err, msg, label = label)
        if (road == "tiled") {
          expect_true(sprintf("Matrix not positive definite at tile %d", cs[[2]] %/% 4) %in% console, label = label)
        }
        expect_identical(m("t_chol_read", p, "M/A"), B, label = label)
        expect_false(any(grepl(".tmp_", h5_names(p), fixed = TRUE)), label = label)
      }
    }
  }
  # The stage itself reports status 1 and leaves the strips before the failure written.
  p <- tmp_h5()
  m("t_chol_write", p, "M/A", not_pd_at(A, n - 1), 0L)
  expect_identical(m("t_chol_stage", "factor", p, "M/A", "M/L", n, n, 10L, 1L, c(cholesky_element_cap = 40)), 1L)
  # R sees dataset column q as row q + 1: the first strip is R's first rows.
  got <- m("t_chol_read", p, "M/L")
  first <- upper.tri(A, diag = TRUE) & row(A) <= ends[1]
  expect_equal(got[first], chol(A)[first], tolerance = 1e-10)
})

test_that("console lines of the tiled road and the stacked error texts of the stages", {
  m <- chm()
  n <- 6
  A <- spd(n)
  p <- tmp_h5()
  m("t_chol_write", p, "M/A", A, 0L)
  out <- capture.output(invisible(m("t_chol_inverse", p, "M/A", "M/inv", FALSE, 10L, 1L, road_knobs("tiled", n))))
  expect_identical(out, c("", "Using out-of-core inverse Cholesky for large matrix (6x6)", "",
                          "Using out-of-core matrix inverse for large matrix (6x6)"))

  # A non-square input on the block-wise road.
  p2 <- tmp_h5()
  m("t_chol_write", p2, "M/A", matrix(1, 7, 6), 0L)
  expect_error(m("t_chol_inverse", p2, "M/A", "M/inv", TRUE, 10L, 1L, c(memory_limit_mb = 0)),
               "Rcpp_InvCholesky_hdf5: Cholesky_decomposition_intermediate_hdf5: non-conformable arguments",
               fixed = TRUE)

  # ncols != n: each stage refuses before it changes anything.
  m("t_chol_stage", "factor", p, "M/A", "M/L", n, n, 10L, 1L, c())
  before <- m("t_chol_read", p, "M/L")
  cases <- list(
    list("factor", "Cholesky_decomposition_intermediate_hdf5: non-conformable arguments"),
    list("invert", "Inverse_of_Cholesky_decomposition_intermediate_hdf5: non-conformable arguments"),
    list("product", "Inverse_Matrix_Cholesky_intermediate_hdf5: non-conformable arguments"))
  for (cs in cases) {
    out <- if (cs[[1]] == "factor") "M/L2" else "M/L"
    expect_error(m("t_chol_stage", cs[[1]], p, "M/A", out, n, n - 1, 10L, 1L, c()), cs[[2]], fixed = TRUE,
                 label = cs[[1]])
  }
  expect_identical(m("t_chol_read", p, "M/L"), before)
})

test_that("a failed tile read inside a region reaches R in the storage layer's words, after the region", {
  m <- chm()
  n <- 9
  p <- tmp_h5()
  m("t_chol_write", p, "M/A", spd(n), 0L)
  m("t_chol_stage", "tiled_factor", p, "M/A", "M/L", n, n, 10L, 2L, c(cholesky_tile_size = 4))
  # An order beyond the dataset: the region's tile reads run past its extent.
  for (threads in c(1L, 3L)) {
    err <- tryCatch(m("t_chol_stage", "tiled_product", p, "M/A", "M/L", n + 4, n, 10L, threads,
                      c(cholesky_tile_size = 4)), error = conditionMessage)
    expect_match(err, "^readDatasetBlock \\(", label = threads)
  }
})

test_that("the internal block read: values, and its refusals in its own words", {
  m <- chm()
  n <- 5
  A <- spd(n)
  p <- tmp_h5()
  m("t_chol_write", p, "M/A", A, 0L)
  m("t_chol_stage", "factor", p, "M/A", "M/L", n, n, 10L, 1L, c())
  expect_equal(m("t_chol_read_internal", p, "M/L", c(1, 0), c(3, 2)), chol(A)[1:2, 2:4], tolerance = 1e-12)
  expect_error(m("t_chol_read_internal", p, "M/L", c(4, 0), c(3, 2)),
               "^readDatasetBlock_Internal \\((DataSet|DataSpace) IException\\)$")
  f <- hdf5r::H5File$new(p, mode = "a")
  f[["M/S"]] <- matrix(letters[1:4], 2)
  f$close_all()
  expect_error(m("t_chol_read_internal", p, "M/S", c(0, 0), c(1, 1)),
               "readDatasetBlock (Data type not allowed, maybe are trying to read string matrix?)", fixed = TRUE)
})

test_that("strips cover the matrix within the element limit, capped at the memory tier", {
  m <- chm()
  cases <- list(list(n = 30, knobs = c(cholesky_element_cap = 50), limit = 50),
                list(n = 30, knobs = c(cholesky_element_cap = 500, cholesky_strip_ceiling = 70), limit = 70),
                list(n = 30, knobs = c(cholesky_element_cap = 1e6), limit = 1e6),
                list(n = 250, knobs = c(), limit = 75e6))
  for (cs in cases) {
    s <- m("t_chol_strips", cs$n, 10L, cs$knobs)
    limit <- cs$limit
    starts <- c(0, head(s$ends, -1))
    label <- paste(names(cs$knobs), cs$knobs, collapse = " ")
    expect_identical(tail(s$ends, 1), cs$n, label = label)
    expect_true(all(diff(c(0, s$ends)) >= 1), label = label)
    # A strip holds at most the limit, unless it is a single column.
    over <- (cs$n - starts) * s$ends > limit
    expect_true(all(s$ends[over] == starts[over] + 1), label = label)
    expect_identical(sum(s$rows), cs$n, label = label)
    expect_true(all(head(s$rows, -1) >= 2), label = label)
  }
})
