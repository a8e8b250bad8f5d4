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
