# Groups, element tests and link removal.

# Every group and dataset path of a file, as HDF5 itself lists them.
h5_paths <- function(path) {
  f <- hdf5r::H5File$new(path, mode = "r")
  on.exit(f$close_all())
  sort(f$ls(recursive = TRUE)$name)
}

h5_write <- function(path, items) {
  f <- hdf5r::H5File$new(path, mode = "a")
  on.exit(f$close_all())
  for (nm in names(items)) {
    parts <- strsplit(nm, "/", fixed = TRUE)[[1]]
    at <- ""
    for (level in head(parts, -1)) {
      at <- if (nzchar(at)) paste0(at, "/", level) else level
      if (!f$exists(at)) f$create_group(at)
    }
    f[[nm]] <- items[[nm]]
  }
}

# What a call prints on R's console, lines joined by "\n".
console <- function(expr) paste(capture.output(invisible(expr)), collapse = "\n")

test_that("group levels are created once, runs of '/' counting as one", {
  m <- test_module("dataset")
  p <- tmp_h5()
  expect_identical(m("t_group_on_file", p, "/a//b/"), "/a//b/")
  expect_identical(h5_paths(p), c("a", "a/b"))
  expect_identical(m("t_group_on_file", p, "/a//b/"), "/a//b/")
  expect_identical(h5_paths(p), c("a", "a/b"))

  # deeper levels under an existing group; root and empty paths create nothing
  expect_identical(m("t_group_on_file", p, "a/b/c"), "a/b/c")
  expect_identical(m("t_group_on_file", p, "/"), "/")
  expect_identical(m("t_group_on_file", p, ""), "")
  expect_identical(h5_paths(p), c("a", "a/b", "a/b/c"))
})

test_that("a group path through a dataset fails; the dataset itself passes", {
  m <- test_module("dataset")
  p <- tmp_h5()
  h5_write(p, list(d = 1:3))
  expect_error(m("t_group_on_file", p, "d/x"), "create_HDF5_groups_ptr (File IException)", fixed = TRUE)
  expect_identical(m("t_group_on_file", p, "d"), "d")
  expect_identical(h5_paths(p), "d")
})

test_that("group objects own the file only when they opened it", {
  m <- test_module("dataset")
  p <- tmp_h5()
  h5_write(p, list(x = 1))
  expect_error(m("t_group_on_null_file", "g"), "file pointer is null", fixed = TRUE)
  res <- m("t_group_on_path", p, "not/there")
  expect_identical(res$group, "not/there")
  expect_true(res$owns)
  expect_false(res$still_open)
  expect_identical(h5_paths(p), "x")  # the full-path constructor creates nothing
  expect_true(m("t_group_keeps_shared_file", p, "g"))
})

test_that("element tests drop one trailing '/'", {
  m <- test_module("dataset")
  p <- tmp_h5()
  h5_write(p, list(`a/b/x` = 1))
  cases <- list(list("a/b", TRUE), list("a/b/", TRUE), list("/a/b/x", TRUE), list("/", TRUE),
                list("a/missing", FALSE), list("missing/deeper", FALSE), list("", FALSE))
  for (case in cases) expect_identical(m("t_exists", p, case[[1]]), case[[2]], info = case[[1]])
})

test_that("removing listed members notes a missing one and goes on", {
  m <- test_module("dataset")
  p <- tmp_h5()
  h5_write(p, list(`g/x` = 1, `g/y` = 2, `g/z` = 3))
  expect_identical(console(m("t_remove_members", p, "g", c("x", "missing", "z"))), "\n Error removing : g/missing")
  expect_identical(h5_paths(p), c("g", "g/y"))

  # one-element form
  expect_identical(console(m("t_remove_one", p, "/g/y")), "")
  expect_identical(h5_paths(p), "g")
  expect_identical(console(m("t_remove_one", p, "/g/y")), "\n Error removing : /g/y")
})

test_that("an empty member list removes the whole group", {
  m <- test_module("dataset")
  p <- tmp_h5()
  h5_write(p, list(`g/x` = 1, `g/sub/y` = 2, keep = 3))
  expect_silent(m("t_remove_members", p, "g", character()))
  expect_identical(h5_paths(p), "keep")
  expect_identical(console(m("t_remove_members", p, "g", character())), "\n Error removing group: g")
})
