# Readers of dimensions, row names, whole tables and group members.

reader_fixture <- function(env = parent.frame()) {
  m <- test_module("contract")
  path <- tmp_h5(env)
  f <- hdf5r::H5File$new(path, mode = "w"); f$close_all()
  a <- matrix(rnorm(3000), 1000, 3)
  b <- matrix(1:6 + 0, 2, 3)
  m("t_write_full", path, "data", "a", a, -1L, sprintf("id%04d", 1:1000), NULL, FALSE)
  m("t_write_full", path, "data", "b", b, 0L, NULL, NULL, FALSE)
  list(path = path, a = a, b = b)
}

test_that("dimensions are reported per requested name, 0 for a missing one", {
  fx <- reader_fixture()
  d <- zq("_zelqa_zelqa_read_dimensions_rcpp", fx$path, "data", c("a", "missing", "b", "a"))
  expect_identical(d, list(nrow = c(a = 1000, missing = 0, b = 2, a = 1000),
                           ncol = c(a = 3, missing = 0, b = 3, a = 3)))
  expect_identical(zq("_zelqa_zelqa_read_dimensions_rcpp", fx$path, "data", character(0)),
                   list(nrow = setNames(numeric(0), character(0)),
                        ncol = setNames(numeric(0), character(0))))
})

test_that("whole tables and row names come back in request order", {
  fx <- reader_fixture()
  r <- zq("_zelqa_zelqa_read_blocks_rcpp", fx$path, "data", c("b", "a", "b"))
  expect_identical(names(r), c("values", "rownames"))
  expect_identical(r$values, list(b = fx$b, a = fx$a, b = fx$b))
  expect_identical(r$rownames, list(b = character(0), a = sprintf("id%04d", 1:1000),
                                    b = character(0)))
  rn <- zq("_zelqa_zelqa_read_rownames_rcpp", fx$path, "data", c("a"))
  expect_identical(rn, list(a = sprintf("id%04d", 1:1000)))
  expect_identical(zq("_zelqa_zelqa_read_blocks_rcpp", fx$path, "data", character(0)),
                   list(values = setNames(list(), character(0)),
                        rownames = setNames(list(), character(0))))
})

test_that("the readers report missing groups, datasets and files in their own words", {
  fx <- reader_fixture()
  for (r in c("zelqa_read_dimensions_rcpp", "zelqa_read_blocks_rcpp", "zelqa_read_rownames_rcpp")) {
    expect_error(zq(paste0("_", "zelqa_", r), fx$path, "nogroup", "a"),
                 sprintf("%s: 'nogroup' is not in the file", r), fixed = TRUE)
  }
  expect_error(zq("_zelqa_zelqa_read_blocks_rcpp", fx$path, "data", c("a", "zz")),
               "zelqa_read_blocks_rcpp: read_matrix: 'data/zz' is not in the file", fixed = TRUE)
  expect_error(zq("_zelqa_zelqa_read_rownames_rcpp", fx$path, "data", "zz"),
               "zelqa_read_rownames_rcpp: read_dimnames: 'data/zz' is not in the file", fixed = TRUE)
  expect_error(zq("_zelqa_zelqa_read_dimensions_rcpp", file.path(tempdir(), "none.h5"), "data", "a"),
               paste("File does not exist:", file.path(tempdir(), "none.h5")), fixed = TRUE)
  # A path that exists but is a group cannot be opened as a dataset: the
  # storage layer's own text, unprefixed.
  expect_error(zq("_zelqa_zelqa_read_dimensions_rcpp", fx$path, "/", "data"),
               paste0("^openDataset \\(File IException\\) 'data' of '", fx$path, "': a group, not a dataset$"))
})

test_that("group members are listed in name order, hidden names included", {
  path <- tmp_h5()
  f <- hdf5r::H5File$new(path, mode = "w")
  g <- f$create_group("g")
  g[["b"]] <- 1:2; g[["a"]] <- 1:2; g$create_group(".a_dimnames"); f$create_group("empty")
  f$close_all()
  expect_identical(zq("_zelqa_zelqa_list_group_rcpp", path, "g"), c(".a_dimnames", "a", "b"))
  expect_identical(zq("_zelqa_zelqa_list_group_rcpp", path, "empty"), character(0))
  expect_error(zq("_zelqa_zelqa_list_group_rcpp", path, "nogroup"),
               paste0("^zelqa_list_group_rcpp: unknown error: there is no group 'nogroup' in the file '", path, "'$"))
  expect_error(zq("_zelqa_zelqa_list_group_rcpp", path, "g/a"),
               paste0("^zelqa_list_group_rcpp: unknown error: 'g/a' in the file '", path, "' is a dataset, not a group$"))
})
