# Failing and refused dataset operations: HDF5 failures in the write forms
# (text, handles closed, HDF5 lock free), operations on an object that holds no
# dataset, the note path of the internal extendible creation, and subsets and
# copies that would replace the group holding their own source.

fm <- function() test_module("dataset_failures")
im <- function() test_module("internal")

# The R view of a stored dataset, read by hdf5r (HDF5 order reversed).
r_view <- function(file, dataset) {
  f <- hdf5r::H5File$new(file, mode = "r")
  on.exit(f$close_all())
  f[[dataset]]$read()
}

h5_links <- function(file) {
  f <- hdf5r::H5File$new(file, mode = "r")
  on.exit(f$close_all())
  sort(f$ls(recursive = TRUE)$name)
}

X <- matrix(as.numeric(1:12), 3)  # 3 x 4, stored with extent {4, 3}
none <- character()

test_that("an HDF5 failure in each write form: its text, handles closed, lock free", {
  p <- tmp_h5()
  nextp <- tmp_h5()
  im()("t_fixture", p, "g", "x", X, "real", none, none)
  im()("t_fixture", p, "g", "s", matrix(letters[1:12], 3), "string", none, none)
  im()("t_fixture", nextp, "g", "ok", matrix(0, 2, 2), "real", none, none)
  nxt <- matrix(c(1, 2, 3, 4, 5, 6), 2)

  # Whole writes fail converting doubles into the string dataset's records;
  # block writes select {2, 2} elements with stride and block {2, 1} for a
  # memory side of 1 x 2, at offset {3, 0}, where the selection also overruns
  # the extent {4, 3}.
  over <- list(offset = c(3, 0), count = c(1, 2), stride = c(2, 1))
  cases <- list(
    # form, internal, dataset, count, text
    list("whole", FALSE, "g/s", c(3, 4), "writeDataset (DataSet IException)"),
    list("whole", TRUE, "g/s", c(4, 3), "writeDataset_Internal (DataSet IException)"),
    list("block", FALSE, "g/x", NULL, "writeDatasetBlock (DataSet IException)"),
    list("block", TRUE, "g/x", NULL, "\nwriteDatasetBlock_Internal (DataSet IException)"),
    list("vector", FALSE, "g/x", NULL, "writeDatasetBlock std::vector (DataSet IException)"),
    list("vector", TRUE, "g/x", NULL, "\nwriteDatasetBlock_internal std::vector (DataSet IException)"),
    list("rowmajor", FALSE, "g/x", NULL, "writeRowMajorDatasetBlock (DataSet IException)"),
    list("colmajor", FALSE, "g/x", NULL, "writeColMajorDatasetBlock (DataSet IException)"),
    list("colmajor", TRUE, "g/x", NULL, "writeColMajorDatasetBlock (DataSet IException)")
  )
  for (cs in cases) {
    label <- paste(cs[[1]], if (cs[[2]]) "internal" else "base")
    whole <- !is.null(cs[[4]])
    count <- if (whole) cs[[4]] else over$count
    got <- fm()("t_f_failed_write", p, cs[[3]], cs[[2]], cs[[1]], as.numeric(seq_len(prod(count))),
                if (whole) c(0, 0) else over$offset, count, if (whole) c(1, 1) else over$stride,
                if (whole) c(1, 1) else over$stride, FALSE, nextp, nxt)
    # The dataset and the file follow the write's text.
    text <- sprintf("%s: dataset '%s' of file '%s' could not be written", cs[[5]], cs[[3]], p)
    expect_identical(got, list(text = text, dataset_open = FALSE, file_open = FALSE, lock_free = TRUE,
                               next_ok = TRUE), label = label)
    expect_equal(r_view(nextp, "g/ok"), nxt, label = label)
  }
  expect_equal(r_view(p, "g/x"), X)  # nothing was written by the failed blocks

  # On a worker of a parallel region the internal vector write (the one the
  # block loops call) closes nothing; the failure reaches the calling thread.
  got <- fm()("t_f_failed_write", p, "g/x", TRUE, "vector", c(1, 2), over$offset, over$count, over$stride,
              over$stride, TRUE, nextp, nxt)
  text <- sprintf("\nwriteDatasetBlock_internal std::vector (DataSet IException): dataset 'g/x' of file '%s' could not be written", p)
  expect_identical(got, list(text = text,
                             dataset_open = TRUE, file_open = TRUE, lock_free = TRUE, next_ok = TRUE))
})

test_that("internal extendible creation over an existing dataset: a note, and no state changes", {
  p <- tmp_h5()
  im()("t_fixture", p, "g", "x", X, "real", none, none)
  note <- "\n Dataset exits, please set overwrite = true to overwrite data"

  # An object that holds no dataset: the operations after the note are
  # refused, never run on a missing handle.
  cases <- list(
    list("extend", numeric(), c(0, 2), "Dataset is not an unlimited dataset, fixed datasets can't be extended"),
    list("whole", 1, c(1, 1), "writeDataset: the dataset is not open"),
    list("block", 1, c(1, 1), "writeDatasetBlock: the dataset is not open"),
    list("vector", 1, c(1, 1), "writeDatasetBlock std::vector: the dataset is not open")
  )
  for (cs in cases) {
    expect_output(got <- fm()("t_f_internal_note_then", p, "g/x", FALSE, 1, 1, cs[[1]], cs[[2]], cs[[3]]),
                  note, fixed = TRUE)
    expect_identical(got, list(created = "", text = cs[[4]], stored = c(0, 0), working = c(0, 0),
                               unlimited = FALSE, open = FALSE), label = cs[[1]])
  }
  expect_equal(r_view(p, "g/x"), X)

  # An object holding an open extendible dataset keeps its own dimensions:
  # the extension grows that dataset from its real extent, losing nothing.
  im()("t_int_unlimited", p, "g/u", 4, 3, -1L, -1L, TRUE, numeric())
  U <- matrix(as.numeric(1:12), 4, 3)
  im()("t_int_write", p, "g/u", U)
  stored <- r_view(p, "g/u")
  expect_output(got <- fm()("t_f_internal_note_then", p, "g/u", TRUE, 1, 1, "extend", numeric(), c(0, 2)),
                note, fixed = TRUE)
  expect_identical(got[c("text", "stored", "working", "unlimited", "open")],
                   list(text = "", stored = c(4, 5), working = c(4, 5), unlimited = TRUE, open = TRUE))
  expect_equal(r_view(p, "g/u"), rbind(stored, matrix(0, 2, 4)))
})

test_that("base class: operations after a refused extendible creation are refused, not run on a missing handle", {
  p <- tmp_h5()
  im()("t_fixture", p, "g", "x", X, "real", none, none)
  refused <- "Dataset exits, please set overwrite = true to overwrite the existing dataset (createUnlimitedDataset)"
  cases <- list(
    list("extend", numeric(), c(1, 1), "extendUnlimitedDataset: the dataset is not open"),
    list("whole", 1, c(1, 1), "writeDataset: the dataset is not open"),
    list("block", 1, c(1, 1), "writeDatasetBlock: the dataset is not open"),
    list("vector", 1, c(1, 1), "writeDatasetBlock std::vector: the dataset is not open"),
    list("rowmajor", 1, c(1, 1), "writeRowMajorDatasetBlock: the dataset is not open"),
    list("colmajor", 1, c(1, 1), "writeColMajorDatasetBlock: the dataset is not open"),
    list("read", numeric(), c(1, 1), "readDatasetBlock: the dataset is not open")
  )
  for (cs in cases) {
    got <- fm()("t_f_base_refused_then", p, "g", "x", cs[[1]], cs[[2]], cs[[3]])
    expect_identical(got, list(created = refused, text = cs[[4]]), label = cs[[1]])
  }
  expect_equal(r_view(p, "g/x"), X)
})

test_that("a subset never replaces its source or a group that holds it", {
  p <- tmp_h5()
  im()("t_fixture", p, "g", "x", X, "real", none, none)
  im()("t_fixture", p, "g", "y", X * 2, "real", none, none)
  before <- h5_links(p)
  cases <- list(c("/", "g"), c("", "x"), c("g", "x"), c("/g//", "x/"))
  for (cs in cases) {
    label <- paste(cs, collapse = " + ")
    dest <- paste0(if (cs[1] == "") "g" else cs[1], "/", cs[2])
    expect_error(im()("t_subset", p, "g/x", c(0L, 1L), TRUE, cs[1], cs[2]),
                 paste0("Destination ", dest, " holds the dataset g/x and cannot be replaced by it"), fixed = TRUE,
                 label = label)
    expect_identical(h5_links(p), before, label = label)
  }
  expect_equal(r_view(p, "g/x"), X)
  expect_equal(r_view(p, "g/y"), X * 2)

  # A name that only begins like the group is another link.
  im()("t_subset", p, "g/x", c(2L, 0L), TRUE, "/", "gx")
  expect_equal(r_view(p, "gx"), X[c(3, 1), ])
})

test_that("a copy into the source's own file never replaces the source or a group that holds it", {
  p <- tmp_h5()
  im()("t_fixture", p, "g", "x", X, "real", none, none)
  im()("t_fixture", p, "g", "y", X * 2, "real", none, none)
  before <- h5_links(p)
  # The same file under another spelling of its name is still the same file.
  other_spelling <- file.path(dirname(p), ".", basename(p))
  cases <- list(list(p, "/", "g"), list(p, "g", "x"), list(p, "/g/", "/x"), list(other_spelling, "/", "g"),
                list(other_spelling, "g", "x"))
  for (cs in cases) {
    label <- paste(cs, collapse = " ")
    expect_error(im()("t_copy", p, "g/x", cs[[1]], cs[[2]], cs[[3]], 2, TRUE, TRUE),
                 paste0("Destination ", cs[[2]], "/", cs[[3]], " holds the dataset g/x and cannot be replaced by it"),
                 fixed = TRUE, label = label)
    expect_identical(h5_links(p), before, label = label)
  }
  expect_equal(r_view(p, "g/x"), X)
  expect_equal(r_view(p, "g/y"), X * 2)

  # Other destinations in the same file, and the same names in another file,
  # are copied as before.
  im()("t_copy", p, "g/x", other_spelling, "g", "x2", 2, TRUE, TRUE)
  expect_equal(r_view(p, "g/x2"), X)
  dst <- tmp_h5()
  unlink(dst)
  im()("t_copy", p, "g/x", dst, "/", "g", 2, TRUE, TRUE)
  expect_equal(r_view(dst, "g"), X)
})
