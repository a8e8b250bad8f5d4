# The file object: path rules, creating, opening, the already-open rule,
# held handles and the process-wide settings.

make_h5 <- function(path) {
  f <- hdf5r::H5File$new(path, mode = "w")
  f$close_all()
  path
}

test_that("paths split at the last '/' or backslash", {
  m <- test_module("storage")
  cases <- list(
    list("C:\\data\\x.h5", c("C:\\data", "x.h5")),
    list("x.h5", c("", "x.h5")),
    list("/x", c("", "x")),
    list("a/b/", c("a/b", "")),
    list("a\\b/c", c("a\\b", "c")),
    list("a/b\\c", c("a/b", "c")),
    list("", c("", ""))
  )
  for (case in cases) expect_identical(m("t_split", case[[1]]), case[[2]], info = case[[1]])
})

test_that("file objects derive directory, name and full path by the path rules", {
  m <- test_module("storage")
  ctor1 <- list(
    list("data.h5", c("", "data.h5", "data.h5")),
    list("/data.h5", c("", "data.h5", "/data.h5")),
    list("C:\\d\\x.h5", c("C:\\d", "x.h5", "C:\\d\\x.h5")),
    list("d/e/x.h5", c("d/e", "x.h5", "d/e/x.h5"))
  )
  for (case in ctor1) expect_identical(m("t_file_ctor1", case[[1]]), case[[2]], info = case[[1]])
  ctor2 <- list(
    list("d", "x.h5", c("d", "x.h5", "d/x.h5")),
    list("d/", "x.h5", c("d", "x.h5", "d/x.h5")),
    list("d//", "x.h5", c("d/", "x.h5", "d//x.h5")),
    list("/", "x.h5", c("/", "x.h5", "//x.h5")),
    list("", "x.h5", c("", "x.h5", "x.h5"))
  )
  for (case in ctor2) {
    expect_identical(m("t_file_ctor2", case[[1]], case[[2]]), case[[3]],
                     info = paste(case[[1]], case[[2]]))
  }
})

test_that("createFile creates, refuses an existing file, and truncates only on overwrite", {
  m <- test_module("storage")
  path <- tmp_h5()
  expect_identical(m("t_create", path, FALSE), list(code = 0L, owns = TRUE))
  expect_true(file.exists(path))
  # Put something in it, then check that a refused create leaves it untouched.
  f <- hdf5r::H5File$new(path, mode = "r+"); f[["x"]] <- 1:3; f$close_all()
  before <- readBin(path, "raw", file.size(path))
  expect_identical(m("t_create", path, FALSE), list(code = 2L, owns = FALSE))
  expect_identical(readBin(path, "raw", file.size(path)), before)
  expect_identical(m("t_create", path, TRUE), list(code = 0L, owns = TRUE))
  f <- hdf5r::H5File$new(path, mode = "r"); expect_length(f$ls()$name, 0); f$close_all()
})

test_that("createFile never truncates what it cannot replace and reports a failing create", {
  m <- test_module("storage")
  dir <- withr::local_tempdir()
  # A directory exists: refused without overwrite, a file exception with it.
  expect_identical(m("t_create", dir, FALSE)$code, 2L)
  expect_error(m("t_create", dir, TRUE),
               paste0("^hdf5File \\(File IException\\) cannot create '", dir, "': it is not a regular file$"))
  expect_error(m("t_create", file.path(dir, "no", "such", "x.h5"), FALSE),
               paste0("^hdf5File \\(File IException\\) cannot create '", dir, "/no/such/x.h5': the folder '", dir,
                      "/no/such' does not exist$"))
  # A text file is existing content, never truncated without overwrite.
  txt <- file.path(dir, "notes.txt"); writeLines("keep me", txt)
  expect_identical(m("t_create", txt, FALSE)$code, 2L)
  expect_identical(readLines(txt), "keep me")
})

test_that("openFile honours the mode and the format check", {
  m <- test_module("storage")
  path <- make_h5(tmp_h5())
  for (mode in c("r", "rw", "w", "R", "")) {
    expect_identical(m("t_open_intent", path, mode), if (mode == "r") "r" else "rw", info = mode)
  }
  txt <- withr::local_tempfile(fileext = ".txt"); writeLines("not hdf5", txt)
  expect_error(m("t_open_intent", txt, "r"), paste0("^File is not in HDF5 format: '", txt, "'$"))
  expect_error(m("t_open_intent", "", "r"), "^File is not in HDF5 format: the file name is empty$")
  missing <- file.path(tempdir(), "missing.h5")
  expect_error(m("t_open_intent", missing, "r"), paste("File does not exist:", missing), fixed = TRUE)
})

test_that("held handles open, report and release; foreign values are left alone", {
  path <- make_h5(tmp_h5())
  h <- zq("_zelqa_zelqa_hold_file_rcpp", path)
  expect_identical(typeof(h), "externalptr")
  expect_null(attributes(h))
  expect_true(zq("_zelqa_zelqa_file_is_open_rcpp", h))
  expect_null(zq("_zelqa_zelqa_release_file_rcpp", h))
  expect_false(zq("_zelqa_zelqa_file_is_open_rcpp", h))
  expect_null(zq("_zelqa_zelqa_release_file_rcpp", h))  # released twice: nothing

  foreign <- getNativeSymbolInfo("_zelqa_zelqa_hold_file_rcpp", "zelqa")$address
  for (x in list(NULL, 1, "a.h5", foreign, new("externalptr"))) {
    expect_null(zq("_zelqa_zelqa_release_file_rcpp", x))
    expect_false(zq("_zelqa_zelqa_file_is_open_rcpp", x))
  }
  # The foreign pointer was not touched: the routine is still callable.
  expect_false(zq("_zelqa_zelqa_file_is_open_rcpp", NULL))
})

test_that("holding a file that is not HDF5 fails with the storage text and no handle", {
  txt <- withr::local_tempfile(fileext = ".txt"); writeLines("text", txt)
  expect_error(zq("_zelqa_zelqa_hold_file_rcpp", txt), paste0("^File is not in HDF5 format: '", txt, "'$"))
  expect_error(zq("_zelqa_zelqa_hold_file_rcpp", file.path(tempdir(), "none.h5")),
               paste("File does not exist:", file.path(tempdir(), "none.h5")), fixed = TRUE)
})

test_that("a held file is shared by later opens and closed by the garbage collector", {
  m <- test_module("storage")
  path <- make_h5(tmp_h5())
  h <- zq("_zelqa_zelqa_hold_file_rcpp", path)
  expect_true(m("t_is_open", path))
  # An open by name in mode "r" finds it open and shares it read-write.
  expect_identical(m("t_open_intent", path, "r"), "rw")
  expect_true(zq("_zelqa_zelqa_file_is_open_rcpp", h))
  expect_true(m("t_is_open", path))
  rm(h); invisible(gc()); invisible(gc())
  expect_false(m("t_is_open", path))
  expect_identical(m("t_open_intent", path, "r"), "r")
})

test_that("the already-open test compares names up to case and separator kind", {
  m <- test_module("storage")
  dir <- withr::local_tempdir()
  dir.create(file.path(dir, "c:", "work"), recursive = TRUE)
  held <- make_h5(file.path(dir, "c:", "work", "data.h5"))
  h <- zq("_zelqa_zelqa_hold_file_rcpp", held)
  withr::defer(zq("_zelqa_zelqa_release_file_rcpp", h))
  expect_true(m("t_is_open", paste0(dir, "/C:\\Work\\Data.h5")))
  expect_true(m("t_is_open", held))
  expect_false(m("t_is_open", paste0(dir, "/C:/Work//Data.h5")))
  expect_false(m("t_is_open", "data.h5"))
})

test_that("a storage failure under a front end leaves no file open", {
  m <- test_module("storage")
  path <- make_h5(tmp_h5())
  err <- tryCatch(m("t_open_then_fail", path, "readDatasetBlock (DataSet IException)"),
                  error = function(e) e)
  expect_identical(conditionMessage(err), "readDatasetBlock (DataSet IException)")
  expect_false(m("t_is_open", path))
  # Since the file was closed, a read-only open takes the checked path again.
  expect_identical(m("t_open_intent", path, "r"), "r")
})

test_that("the HDF5 lock excludes threads and is created once under a race", {
  m <- test_module("storage")
  for (i in 1:3) expect_identical(m("t_lock_race", 8L, 2000L), 16000)
})

test_that("HDF5_USE_FILE_LOCKING is FALSE after the first file call of a process", {
  lib <- Sys.getenv("ZELQA_TEST_LIB")
  path <- make_h5(tmp_h5())
  for (before in c("TRUE", "", NA)) {
    res <- callr::r(function(lib, path, before) {
      if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
      if (is.na(before)) Sys.unsetenv("HDF5_USE_FILE_LOCKING") else
        Sys.setenv(HDF5_USE_FILE_LOCKING = before)
      library(zelqa)
      was <- Sys.getenv("HDF5_USE_FILE_LOCKING", unset = "<unset>")
      h <- .Call("_zelqa_zelqa_hold_file_rcpp", path, PACKAGE = "zelqa")
      .Call("_zelqa_zelqa_release_file_rcpp", h, PACKAGE = "zelqa")
      c(was, Sys.getenv("HDF5_USE_FILE_LOCKING"))
    }, args = list(lib = lib, path = path, before = before))
    expect_identical(res[2], "FALSE", info = before)
  }
})

test_that("objects built on a file directly under the root reopen that same file", {
  # Needs write access to "/" (CI runs as root).
  skip_if_not(file.access("/", 2) == 0, "the root directory is not writable")
  m <- test_module("contract")
  path <- sprintf("/zelqa-root-test-%d.h5", Sys.getpid())
  withr::defer(unlink(path))
  f <- hdf5r::H5File$new(path, mode = "w"); f$close_all()
  withr::local_dir(withr::local_tempdir())
  expect_identical(m("t_dims_on_file_object", path, c("a", "b", "c")), path)
  expect_false(file.exists(basename(path)))  # nothing opened beside the working directory
  expect_identical(zq("_zelqa_zelqa_read_rownames_rcpp", path, "g", "x"), list(x = c("a", "b", "c")))
})
