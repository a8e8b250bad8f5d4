# Normalisation: in memory with own or given statistics, and of stored
# matrices in memory and in blocks, against base R's scale().

norm_module <- function() test_module("algebra_normalize")

# Base R's answer for each combination of the two flags.
r_scale <- function(x, center, scale) {
  out <- scale(x, center = center, scale = scale)
  attributes(out) <- list(dim = dim(x))
  out
}
flag_cases <- list(c(TRUE, TRUE), c(TRUE, FALSE), c(FALSE, TRUE), c(FALSE, FALSE))

test_that("columns are centred and scaled with their own statistics as scale() does", {
  m <- norm_module()
  set.seed(1)
  fixtures <- list(matrix(rnorm(35, 5, 3), 5, 7), matrix(c(3, 4), 2, 1), matrix(rnorm(40), 40, 1))
  for (x in fixtures) {
    for (fl in flag_cases) {
      expect_equal(m("t_colwise", x, fl[1], fl[2]), r_scale(x, fl[1], fl[2]), tolerance = 1e-13,
                   info = paste(dim(x), fl, collapse = " "))
    }
  }
  expect_equal(m("t_colwise", matrix(c(3, 4), 2, 1), FALSE, TRUE), matrix(c(0.6, 0.8), 2, 1))
  # A constant column has no spread: Inf or NaN, not an error.
  z <- m("t_colwise", cbind(c(2, 2, 2), c(1, 0, -1)), TRUE, TRUE)
  expect_true(all(is.nan(z[, 1])))
  expect_identical(m("t_colwise", cbind(c(0, 1, 0)), FALSE, FALSE), cbind(c(0, 1, 0)))
})

test_that("given statistics apply per column or per row", {
  m <- norm_module()
  x <- matrix(c(1, 2, 3, 4, 6, 8), 3, 2)
  stats <- rbind(c(1, 4), c(1, 2))
  expect_equal(m("t_normalize_data", x, TRUE, TRUE, FALSE, stats), cbind(x[, 1] - 1, (x[, 2] - 4) / 2))
  row_stats <- rbind(c(1, 2, 3), c(2, 4, 8))
  cases <- list(list(TRUE, TRUE, (x - 1:3) / c(2, 4, 8)), list(TRUE, FALSE, x - 1:3),
                list(FALSE, TRUE, x / c(2, 4, 8)), list(FALSE, FALSE, x))
  for (case in cases) {
    expect_equal(m("t_normalize_data", x, case[[1]], case[[2]], TRUE, row_stats), case[[3]],
                 info = paste(case[[1]], case[[2]]))
  }
  expect_identical(m("t_normalize_data", x, TRUE, TRUE, TRUE, rbind(c(0, 2, 0), c(0, 0, 0)))[, 1],
                   c(Inf, NaN, Inf))
})

# A stored r x c matrix; returns it.
stored_table <- function(file, r, c, name = "in") {
  set.seed(r * 100 + c)
  x <- matrix(rnorm(r * c, 3, 2), r, c)
  norm_module()("t_write_matrix", file, name, x, 4L)
  x
}

read_stored <- function(file, name) {
  h <- hdf5r::H5File$new(file, mode = "r")
  on.exit(h$close_all())
  h[[name]][, , drop = FALSE]
}

# Runs RcppNormalizeHdf5 from "in" to "out" and returns the stored result.
normalize_stored <- function(file, stats, wsize, flags, threads = NULL, limit = NULL, shape = NULL) {
  norm_module()("t_normalize_hdf5", file, "in", "out", stats, wsize, flags, threads, limit, shape)
  read_stored(file, "out")
}

test_that("a stored matrix is normalised as scale() does, in memory and in blocks, by columns and by rows", {
  r <- 5L; c <- 7L
  f <- tmp_h5()
  x <- stored_table(f, r, c)
  # Roads: width, parallel flag, threads, memory limit (0 forces blocks).
  roads <- list(memory = list(NULL, FALSE, NULL, NULL), blocks = list(3L, FALSE, NULL, 0),
                one_per_unit = list(1L, FALSE, NULL, 0), wide = list(100L, FALSE, NULL, 0),
                default_width = list(NULL, FALSE, NULL, 0), parallel = list(2L, TRUE, 3L, NULL),
                parallel_budget = list(3L, TRUE, NULL, NULL))
  for (byrows in c(FALSE, TRUE)) {
    units <- if (byrows) t(x) else x  # scale() works on columns
    n <- nrow(units)
    stats <- rbind(colMeans(units), apply(units, 2, sd))
    for (fl in flag_cases) {
      for (corr in c(FALSE, TRUE)) {
        expected <- scale(units, center = if (fl[1]) stats[1, ] else FALSE, scale = if (fl[2]) stats[2, ] else FALSE)
        attributes(expected) <- list(dim = dim(units))
        if (corr) expected <- expected / sqrt(n - 1)
        if (byrows) expected <- t(expected)
        for (road in names(roads)) {
          rd <- roads[[road]]
          got <- normalize_stored(f, stats, rd[[1]], c(fl, byrows, corr, rd[[2]]), rd[[3]], rd[[4]])
          expect_equal(got, expected, tolerance = 1e-14,
                       info = paste(road, "byrows", byrows, "flags", fl[1], fl[2], "corr", corr))
        }
      }
    }
  }
})

test_that("the correlation factor on five rows is one half, and no flag copies the matrix", {
  f <- tmp_h5()
  x <- stored_table(f, 5L, 4L)
  stats <- rbind(rep(10, 4), rep(3, 4))
  for (limit in list(NULL, 0)) {
    expect_identical(normalize_stored(f, stats, 2L, c(FALSE, FALSE, FALSE, TRUE, FALSE), limit = limit), x * 0.5)
    expect_identical(normalize_stored(f, stats, 2L, c(FALSE, FALSE, FALSE, FALSE, FALSE), limit = limit), x)
  }
})

test_that("a larger matrix in ragged blocks on several threads equals the in-memory result", {
  f <- tmp_h5()
  x <- stored_table(f, 301L, 203L)
  for (byrows in c(FALSE, TRUE)) {
    units <- if (byrows) t(x) else x
    stats <- rbind(colMeans(units), apply(units, 2, sd))
    flags <- c(TRUE, TRUE, byrows, TRUE, FALSE)
    whole <- normalize_stored(f, stats, NULL, flags)
    for (threads in list(NULL, 1L, 4L)) {
      flags[5] <- !is.null(threads)
      expect_identical(normalize_stored(f, stats, 17L, flags, threads, limit = 0), whole,
                       info = paste(byrows, format(threads)))
    }
  }
})

test_that("the memory rule chooses the road unless a parallel run is asked for", {
  m <- norm_module()
  f <- tmp_h5()
  stored_table(f, 6L, 4L)
  stats <- rbind(rep(0, 4), rep(1, 4))
  expect_gt(m("t_normalize_hdf5", f, "in", "out", stats, NULL, c(TRUE, TRUE, FALSE, FALSE, FALSE), NULL, 0, NULL), 0)
  expect_identical(m("t_normalize_hdf5", f, "in", "out", stats, NULL, c(TRUE, TRUE, FALSE, FALSE, TRUE), NULL, 0, NULL), 0)
})

test_that("bad arguments are refused with the routine's name", {
  f <- tmp_h5()
  x <- stored_table(f, 5L, 4L)
  stats <- rbind(rep(0, 4), rep(1, 4))
  cases <- list(
    list(wsize = "unset", flags = c(TRUE, TRUE, FALSE, FALSE, FALSE), threads = NULL, stats = stats,
         text = "RcppNormalizeHdf5: Not initialized"),
    list(wsize = NULL, flags = c(TRUE, TRUE, FALSE, FALSE, TRUE), threads = "unset", stats = stats,
         text = "RcppNormalizeHdf5: Not initialized"),
    list(wsize = 0L, flags = c(TRUE, TRUE, FALSE, FALSE, FALSE), threads = NULL, stats = stats,
         text = "RcppNormalizeHdf5: wsize must be at least 1, not 0"),
    list(wsize = NULL, flags = c(TRUE, TRUE, TRUE, FALSE, FALSE), threads = NULL, stats = stats,
         text = "RcppNormalizeHdf5: the statistics table has 2 x 4 values, it needs 2 rows and 5 columns"),
    list(wsize = NULL, flags = c(TRUE, TRUE, FALSE, FALSE, FALSE), threads = NULL, stats = stats[1, , drop = FALSE],
         text = "RcppNormalizeHdf5: the statistics table has 1 x 4 values, it needs 2 rows and 4 columns"))
  for (case in cases) {
    expect_error(norm_module()("t_normalize_hdf5", f, "in", "out", case$stats, case$wsize, case$flags,
                               case$threads, NULL, NULL),
                 case$text, fixed = TRUE, info = case$text)
  }
})

test_that("a block that cannot be written ends the call with the storage text after the region", {
  f <- tmp_h5()
  x <- stored_table(f, 4L, 7L)
  stats <- rbind(rep(1, 7), rep(2, 7))
  # The output lacks the last column: the third block of 3 columns is refused.
  for (road in list(list(FALSE, NULL), list(TRUE, 3L))) {
    err <- tryCatch(normalize_stored(f, stats, 3L, c(TRUE, TRUE, FALSE, FALSE, road[[1]]), road[[2]], 0, c(4, 6)),
                    error = conditionMessage)
    expect_identical(err, "It is not possible to write block in current position (writeRowMajorDatasetBlock)")
  }
  # The call made the output and left it half written: it is rolled back
  # whole, the file as before, with no output.
  before <- unname(tools::md5sum(f))
  try(normalize_stored(f, stats, 3L, c(TRUE, TRUE, FALSE, FALSE, FALSE), NULL, 0, c(4, 6)), silent = TRUE)
  expect_identical(unname(tools::md5sum(f)), before)
  h <- hdf5r::H5File$new(f, mode = "r")
  expect_false(h$exists("out"))
  h$close_all()
})
