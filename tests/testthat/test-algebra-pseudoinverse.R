# Pseudo-inverse of a stored matrix through R's LAPACK and BLAS.

pinv_module <- function() test_module("algebra_pseudoinverse")

read_stored_matrix <- function(file, name) {
  h <- hdf5r::H5File$new(file, mode = "r")
  on.exit(h$close_all())
  h[[name]][, , drop = FALSE]
}

# The pseudo-inverse of `a` stored and computed by RcppPseudoinvHdf5, with the
# output's stored extent and level.
pinv_stored <- function(a, threads = NULL, internal = FALSE, level = -1L, file = tmp_h5(parent.frame())) {
  m <- pinv_module()
  m("t_write_matrix", file, "g/a", a, 4L)
  info <- m("t_pinv", file, "g/a", "g/p", threads, internal, level, NULL)
  c(list(p = read_stored_matrix(file, "g/p")), info)
}

# Reference from R's SVD keeping the `rank` leading singular values.
r_pinv <- function(a, rank) {
  if (rank == 0) return(matrix(0, ncol(a), nrow(a)))
  s <- svd(a)
  keep <- seq_len(rank)
  s$v[, keep, drop = FALSE] %*% (t(s$u[, keep, drop = FALSE]) / s$d[keep])
}

rel_err <- function(x, y) max(abs(x - y)) / max(1, max(abs(y)))

test_that("the pseudo-inverse matches an SVD reference and the Moore-Penrose identities", {
  set.seed(12)
  x <- matrix(rnorm(24), 6, 4)
  dup <- cbind(x, x[, 2])                       # a repeated column: rank 4 of 5
  cases <- list(
    full_rank = crossprod(x) + diag(4),
    repeated_column = dup,
    rank_deficient_square = crossprod(dup),
    badly_scaled = crossprod(dup * 1e5),        # rounding noise far above 1e-9
    zero = matrix(0, 3, 3),
    wide = matrix(rnorm(15), 3, 5),
    tall = matrix(rnorm(15), 5, 3),
    one = matrix(4, 1, 1))
  for (name in names(cases)) {
    a <- cases[[name]]
    rank <- if (all(a == 0)) 0L else qr(a, tol = 1e-10)$rank
    got <- pinv_stored(a)
    p <- got$p
    expect_identical(dim(p), rev(dim(a)), info = name)
    expect_identical(got$extent, as.numeric(dim(a)), info = name)  # extent {m, n}
    expect_lt(rel_err(p, r_pinv(a, rank)), 1e-8, label = name)
    expect_lt(rel_err(a %*% p %*% a, a), 1e-8, label = name)
    expect_lt(rel_err(p %*% a %*% p, p), 1e-8, label = name)
  }
  expect_equal(pinv_stored(cases$full_rank)$p, solve(cases$full_rank), tolerance = 1e-12)
  expect_identical(pinv_stored(cases$zero)$p, matrix(0, 3, 3))
})

test_that("singular values at or below 1e-9 count as zero", {
  # Singular values 3, 2e-9 and 5e-10: the columns are scaled by 1/3, 1/(2e-9) and 0.
  set.seed(3)
  u <- qr.Q(qr(matrix(rnorm(9), 3, 3)))
  v <- qr.Q(qr(matrix(rnorm(9), 3, 3)))
  a <- u %*% diag(c(3, 2e-9, 5e-10)) %*% t(v)
  p <- pinv_stored(a)$p
  expected <- v[, 1:2] %*% (t(u[, 1:2]) / c(3, 2e-9))
  expect_lt(rel_err(p, expected), 1e-5)
})

test_that("the column scaling gives the same result on any number of threads", {
  set.seed(5)
  a <- crossprod(matrix(rnorm(70), 14, 5))
  one <- pinv_stored(a, threads = 1L)$p
  for (threads in list(NULL, 2L, 3L, 8L)) expect_identical(pinv_stored(a, threads = threads)$p, one)
})

test_that("the output is created with the input's level unless it has its own, plain or internal", {
  a <- matrix(c(2, 1, 0, 1, 3, 1), 2, 3)
  expect_identical(pinv_stored(a)$level, 4L)
  expect_identical(pinv_stored(a, level = 0L)$level, 0L)
  internal <- pinv_stored(a, internal = TRUE)
  expect_identical(internal$extent, c(2, 3))
  expect_equal(internal$p, pinv_stored(a)$p)
})

test_that("the workspace size never wraps in 32 bits", {
  m <- pinv_module()
  int_max <- 2^31 - 1
  cases <- list(
    list(10, 10, 0, 470), list(0, 5, 0, 1), list(3, 5, 0, 4 * 9 + 21),
    list(23169, 23169, 0, 4 * 23169^2 + 7 * 23169),      # the largest preferred size that fits
    list(23170, 23170, 5e6, 5e6), list(23170, 50000, 4.5, 5),  # LAPACK's answer to the query
    list(23170, 23170, 3e9, 5 * 23170),                  # the documented minimum
    list(23170, 23170, 0, 5 * 23170),
    list(30000, int_max, 0, -1))                        # nothing fits
  for (case in cases) {
    expect_identical(m("t_svd_workspace", case[[1]], case[[2]], case[[3]]), case[[4]],
                     info = paste(case[1:3], collapse = " "))
  }
})

test_that("a decomposition LAPACK does not finish is refused before the output exists", {
  f <- tmp_h5()
  m <- pinv_module()
  m("t_write_matrix", f, "g/a", diag(3), 0L)
  expect_error(m("t_pinv", f, "g/a", "g/p", NULL, FALSE, -1L, 2),
               "RcppPseudoinvHdf5: the singular value decomposition did not converge (2 superdiagonals left)",
               fixed = TRUE)
  h <- hdf5r::H5File$new(f, mode = "r")
  on.exit(h$close_all())
  expect_false(h$exists("g/p"))
})
