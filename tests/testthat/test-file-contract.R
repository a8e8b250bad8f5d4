# The package file contract: validated opening, whole reads, fail-closed writes.

h5_dims <- function(path, dataset) {
  f <- hdf5r::H5File$new(path, mode = "r")
  on.exit(f$close_all())
  rev(f[[dataset]]$dims)  # hdf5r reports R order; reverse to the stored order
}

h5_filters <- function(path, dataset) {
  out <- system2("h5dump", c("-p", "-H", "-d", shQuote(dataset), shQuote(path)), stdout = TRUE)
  paste(out, collapse = "\n")
}

new_file <- function(env = parent.frame()) {
  path <- tmp_h5(env)
  f <- hdf5r::H5File$new(path, mode = "w"); f$close_all()
  path
}

test_that("a matrix round-trips through write_full, read_full and read_matrix", {
  m <- test_module("contract")
  path <- new_file()
  x <- matrix(c(1.5, -2, 3, 4, 5e10, -6e-10), 3, 2)
  m("t_write_full", path, "g/sub", "x", x, -1L, c("r1", "r2", "r3"), c("a", "b"), FALSE)
  expect_identical(h5_dims(path, "g/sub/x"), c(2L, 3L))
  expect_identical(m("t_read_full", path, "g/sub", "x"), x)
  expect_identical(m("t_on_open_file", path, "read_matrix", "g/sub", "x"), x)
  expect_identical(m("t_on_open_file", path, "read_rownames", "g/sub", "x"), c("r1", "r2", "r3"))
  expect_identical(m("t_read_rownames_by_name", path, "g/sub", "x"), c("r1", "r2", "r3"))
  # An independent reader sees the same matrix.
  f <- hdf5r::H5File$new(path, mode = "r")
  expect_identical(f[["g/sub/x"]]$read(), x)
  f$close_all()
})

test_that("write_full refuses an existing dataset unless asked to overwrite", {
  m <- test_module("contract")
  path <- new_file()
  x <- matrix(1:6 + 0, 3, 2)
  m("t_write_full", path, "g", "x", x, -1L, c("r1", "r2", "r3"), NULL, FALSE)
  before <- readBin(path, "raw", file.size(path))
  expect_error(m("t_write_full", path, "g", "x", x * 2, -1L, NULL, NULL, FALSE),
               paste0("write_full: dataset 'g/x' already exists in '", path,
                      "'; refusing to overwrite it (fail-closed)"), fixed = TRUE)
  expect_identical(readBin(path, "raw", file.size(path)), before)
  # Overwrite replaces the values; names stay unless new ones are given.
  m("t_write_full", path, "g", "x", x * 2, -1L, NULL, NULL, TRUE)
  expect_identical(m("t_read_full", path, "g", "x"), x * 2)
  expect_identical(m("t_read_rownames_by_name", path, "g", "x"), c("r1", "r2", "r3"))
  m("t_write_full", path, "g", "x", x, -1L, c("a", "b", "c"), NULL, TRUE)
  expect_identical(m("t_read_rownames_by_name", path, "g", "x"), c("a", "b", "c"))
})

test_that("write_full stores names only when given, and levels by the compression rule", {
  m <- test_module("contract")
  path <- new_file()
  x <- matrix(runif(6), 2, 3)
  m("t_write_full", path, "g", "none", x, -1L, NULL, NULL, FALSE)
  m("t_write_full", path, "g", "cols", x, 0L, NULL, c("a", "b", "c"), FALSE)
  members <- zq("_zelqa_zelqa_list_group_rcpp", path, "g")
  expect_false(".none_dimnames" %in% members)
  expect_true(".cols_dimnames" %in% members)
  expect_identical(m("t_read_rownames_by_name", path, "g", "cols"), character(0))
  expect_match(h5_filters(path, "/g/none"), "DEFLATE \\{ (LEVEL )?6 \\}")
  expect_match(h5_filters(path, "/g/none"), "SHUFFLE")
  expect_match(h5_filters(path, "/g/cols"), "CONTIGUOUS")
  expect_no_match(h5_filters(path, "/g/cols"), "DEFLATE")
  expect_error(m("t_write_full_unset_names", path), "Not initialized", fixed = TRUE)
})

test_that("write_full_create creates a missing file and keeps an existing one", {
  m <- test_module("contract")
  path <- tmp_h5()
  x <- matrix(1:4 + 0.5, 2, 2)
  m("t_write_full_create", path, "g", "a", x, -1L, NULL, NULL, FALSE)
  m("t_write_full_create", path, "g", "b", x, -1L, NULL, NULL, FALSE)
  expect_identical(m("t_read_full", path, "g", "a"), x)
  expect_identical(m("t_read_full", path, "g", "b"), x)
  # write_full alone never creates a file.
  missing <- file.path(tempdir(), "nope.h5")
  expect_error(m("t_write_full", missing, "g", "a", x, -1L, NULL, NULL, FALSE),
               paste("File does not exist:", missing), fixed = TRUE)
})

test_that("check_readable refuses a missing file handle, group or dataset", {
  m <- test_module("contract")
  path <- new_file()
  m("t_write_full", path, "g", "x", diag(2), -1L, NULL, NULL, FALSE)
  expect_error(m("t_check_readable_null"), "^ctx: the file is not open$")
  expect_error(m("t_on_open_file", path, "check", "h", "x"), "^ctx: 'h' is not in the file$")
  expect_error(m("t_on_open_file", path, "check", "g", "y"), "^ctx: 'g/y' is not in the file$")
  expect_null(m("t_on_open_file", path, "check", "g", ""))
  expect_error(m("t_on_open_file", path, "read_matrix", "g", "y"),
               "^read_matrix: 'g/y' is not in the file$")
})

test_that("a stored matrix with a zero dimension reads as an empty matrix", {
  m <- test_module("contract")
  path <- new_file()
  for (shape in list(c(0L, 3L), c(3L, 0L))) {
    x <- matrix(numeric(0), shape[1], shape[2])
    name <- paste0("z", shape[1], shape[2])
    m("t_write_full", path, "g", name, x, 0L, NULL, NULL, FALSE)
    expect_identical(m("t_read_full", path, "g", name), x)
    expect_identical(m("t_on_open_file", path, "read_matrix", "g", name), x)
  }
})
