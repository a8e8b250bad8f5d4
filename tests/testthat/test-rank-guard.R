# The rank guard of the ordinary inverse.

guard <- function(path, tables, scale = FALSE, route = "cov", group = "g") {
  zq("_zelqa_zelqa_solve_rank_guard_rcpp", path, group, tables, scale, route)
}

prefix <- "zelqa_rcpp error: method = \"solve\" needs an ordinary inverse of X'X for every table, and table '"
suffix <- ". Use method = \"penalized\" with a lambda (recommended), or method = \"geninv\" for the generalized-inverse result, or remove variables from that table."

test_that("the dual route returns NULL and another word is refused, without opening the file", {
  missing <- file.path(tempdir(), "no-such-file.h5")
  expect_null(guard(missing, "t", route = "dual"))
  for (route in c("Auto", "COV", "", "sideways")) {
    expect_error(guard(missing, "t", route = route), "^zelqa_rcpp error: route must be 'auto', 'cov' or 'dual'$")
  }
})

test_that("the guard names the first failing table and its reason", {
  set.seed(7)
  named <- function(n, p, from = 1) {
    matrix(rnorm(n * p), n, p, dimnames = list(sprintf("id%02d", from - 1 + seq_len(n)), NULL))
  }
  path <- tmp_h5()
  wide <- named(3, 5)
  repeated <- named(10, 3); repeated[, 3] <- repeated[, 1]
  constant <- named(10, 3); constant[, 2] <- 4
  put(path, "g", ok = named(10, 3), wide = wide, repeated = repeated, constant = constant)
  cases <- list(
    list(tables = "ok", scale = FALSE, reason = NULL),
    list(tables = c("ok", "wide", "repeated"), scale = FALSE,
         reason = "wide' does not have one: it has 5 variables but only 3 measured individuals"),
    list(tables = c("repeated", "wide"), scale = TRUE,
         reason = "repeated' does not have one: its 3 variables have numerical rank 2 on its 10 measured individuals (too few individuals, a constant or a repeated variable)"),
    # Raw values: a constant column is not centred, so it keeps its rank; scaled,
    # its zero variance is reported with the rank reason.
    list(tables = "constant", scale = FALSE, reason = NULL),
    list(tables = "constant", scale = TRUE,
         reason = "constant' does not have one: its 3 variables have numerical rank 2 on its 10 measured individuals (too few individuals, a constant or a repeated variable)"))
  for (case in cases) {
    if (is.null(case$reason)) {
      expect_null(guard(path, case$tables, case$scale))
    } else {
      expect_error(guard(path, case$tables, case$scale), paste0(prefix, case$reason, suffix), fixed = TRUE)
    }
  }
})

test_that("with route auto only the tables that would take the covariance route are examined", {
  # Tables of 3, 5 and 2 columns over N = 4 distinct identifiers (id02 is
  # shared): the 5-column table would take the dual route.
  set.seed(8)
  path <- tmp_h5()
  put(path, "g",
      a = matrix(rnorm(9), 3, 3, dimnames = list(c("id01", "id02", "id03"), NULL)),
      b = matrix(rnorm(10), 2, 5, dimnames = list(c("id02", "id04"), NULL)),
      c = matrix(rnorm(4), 2, 2, dimnames = list(c("id02", "id03"), NULL)))
  expect_null(guard(path, c("a", "b", "c"), route = "auto"))
  expect_error(guard(path, c("a", "b", "c"), route = "cov"),
               paste0(prefix, "b' does not have one: it has 5 variables but only 2 measured individuals", suffix),
               fixed = TRUE)
})

test_that("missing groups and tables, and storage errors, keep their texts", {
  path <- tmp_h5()
  put(path, "g", a = matrix(1:4 + 0, 2, dimnames = list(c("x", "y"), NULL)))
  expect_error(guard(path, "a", group = "nogroup"),
               "zelqa_rcpp error: zelqa_solve_rank_guard_rcpp: 'nogroup' is not in the file", fixed = TRUE)
  expect_error(guard(path, c("a", "zz")), "zelqa_rcpp error: read_dimnames: 'g/zz' is not in the file", fixed = TRUE)
  bad <- withr::local_tempfile(fileext = ".h5")
  writeLines("not hdf5", bad)
  expect_error(guard(bad, "a"), paste0("^File is not in HDF5 format: '", bad, "'$"))
})
