# Internal datasets (Corvane::hdf5DatasetInternal): creation in HDF5 order
# with the object's level and no default level, extendible datasets, whole and
# block writes in both orientations, their refusals, and block writes from
# several threads. Stored layout, filters and values are read with hdf5r.

im <- function() test_module("internal")

# The dataset as HDF5 stores it: a matrix indexed [p + 1, q + 1] by the HDF5
# position (p, q). hdf5r reverses the dimension order, hence the transpose.
hdf <- function(file, dataset) {
  f <- hdf5r::H5File$new(file, mode = "r")
  on.exit(f$close_all())
  x <- f[[dataset]]$read()
  if (is.null(dim(x))) x <- matrix(x, nrow = 1)
  t(x)
}

test_that("creation: extent in HDF5 order, the object's level without a default, chunks capped at 1024", {
  m <- im()
  cases <- list(
    list(m = 3, n = 5, level = -1, obj = -1, chunk = "contiguous", filters = character()),
    list(m = 3, n = 5, level = -1, obj = 4, chunk = c(3, 5), filters = c("deflate4", "shuffle")),
    list(m = 3, n = 5, level = 0, obj = 4, chunk = "contiguous", filters = character()),
    list(m = 3, n = 5, level = 7, obj = -1, chunk = c(3, 5), filters = c("deflate7", "shuffle")),
    list(m = 2000, n = 10, level = 2, obj = -1, chunk = c(1024, 10), filters = c("deflate2", "shuffle")),
    list(m = 10, n = 1500, level = -1, obj = 1, chunk = c(10, 1024), filters = c("deflate1", "shuffle"))
  )
  for (cs in cases) {
    label <- sprintf("m=%d n=%d level=%d object level=%d", cs$m, cs$n, cs$level, cs$obj)
    p <- tmp_h5()
    got <- m("t_int_create", p, "g/x", cs$m, cs$n, "real", as.integer(cs$level), as.integer(cs$obj), TRUE)
    expect_equal(got$stored, c(cs$m, cs$n), label = label)
    expect_equal(got$working, c(cs$m, cs$n), label = label)
    expect_true(got$internal, label = label)
    l <- h5_layout(p, "g/x")
    expect_equal(l$extent, c(cs$m, cs$n), label = label)
    expect_equal(l$chunk, cs$chunk, label = label)
    expect_equal(l$filters, cs$filters, label = label)
    expect_identical(l$internal, "1", label = label)
  }
})

test_that("creation: element types; \"dataframe\" and unknown words are refused and leave the file open", {
  m <- im()
  p <- tmp_h5()
  types <- c(int = "H5T_INTEGER", logic = "H5T_INTEGER", factor = "H5T_INTEGER",
             numeric = "H5T_FLOAT", real = "H5T_FLOAT", string = "H5T_COMPOUND")
  for (ty in names(types)) {
    m("t_int_create", p, paste0("g/", ty), 2, 3, ty, 0L, -1L, TRUE)
    expect_identical(h5_layout(p, paste0("g/", ty))$class, types[[ty]], label = ty)
  }
  for (ty in c("dataframe", "complex")) {
    got <- m("t_int_create", p, "g/refused", 2, 3, ty, 0L, -1L, TRUE)
    expect_identical(got$error, "Dataset data type not allowed or no matrix defined (createDataset)", label = ty)
    expect_true(got$file_open, label = ty)
  }
})

test_that("creation over an existing dataset: refused without overwrite, zeros with it", {
  m <- im()
  p <- tmp_h5()
  m("t_int_create", p, "g/x", 2, 3, "real", 0L, -1L, TRUE)
  m("t_int_write", p, "g/x", matrix(1:6, 2))
  got <- m("t_int_create", p, "g/x", 2, 3, "real", 0L, -1L, FALSE)
  expect_identical(got$error,
                   "Dataset exits, please set overwrite = true to overwrite the existing dataset (DataSet IException)")
  expect_equal(c(t(hdf(p, "g/x"))), as.numeric(1:6))
  # Replaced, also with another level: a {2, 3} dataset of zeros.
  for (level in c(0L, 5L)) {
    m("t_int_write", p, "g/x", matrix(1:6, 2))
    m("t_int_create", p, "g/x", 2, 3, "real", level, -1L, TRUE)
    expect_equal(hdf(p, "g/x"), matrix(0, 2, 3), label = paste("level", level))
  }
  # A refused replacement changes nothing: an unknown type word, and an
  # extent HDF5 refuses only at the creation (filters without chunks).
  m("t_int_write", p, "g/x", matrix(1:6, 2))
  before <- content(p)
  refusals <- list(list(2, 3, "complex", "Dataset data type not allowed or no matrix defined (createDataset)"),
                   list(0, 3, "real", paste0("createDataset_int (File IException): dataset 'g/x' of file '", p,
                                             "' could not be created: filters can only be used with chunked layout")))
  for (r in refusals) {
    got <- m("t_int_create", p, "g/x", r[[1]], r[[2]], r[[3]], 5L, -1L, TRUE)
    expect_identical(got$error, r[[4]], label = r[[3]])
    expect_identical(content(p), before, label = r[[3]])
  }
})

test_that("creation from a template dataset runs the internal sized creation", {
  m <- im()
  p <- tmp_h5()
  m("t_int_create", p, "g/like", 9, 4, "real", 0L, -1L, TRUE)  # extent {9, 4}
  got <- m("t_int_create_like", p, "g/like", "g/copy")
  # The template's rows (second value) and columns (first value), taken in
  # the internal order: extent {4, 9}.
  expect_equal(got$stored, c(4, 9))
  expect_equal(h5_layout(p, "g/copy")$extent, c(4, 9))
  expect_identical(h5_layout(p, "g/copy")$internal, "1")
})

test_that("extendible datasets: creation, extension of both pairs, refusals", {
  m <- im()
  p <- tmp_h5()
  got <- m("t_int_unlimited", p, "g/u", 100, 5, -1L, -1L, TRUE, c(0, 10))
  expect_equal(got$created$stored, c(100, 5))
  expect_equal(got$extended$stored, c(100, 15))
  expect_equal(got$extended$working, c(100, 15))
  expect_true(got$extended$unlimited)
  l <- h5_layout(p, "g/u")
  expect_equal(l$extent, c(100, 15))
  expect_equal(l$maxdims, c(Inf, Inf))
  expect_equal(l$chunk, c(100, 5))
  expect_equal(l$filters, character())
  expect_identical(l$internal, "1")

  m("t_int_unlimited", p, "g/z", 4, 6, -1L, 3L, TRUE, numeric())
  expect_equal(h5_layout(p, "g/z")$filters, c("deflate3", "shuffle"))

  # Reopened, it is still extendible.
  got <- m("t_int_extend_opened", p, "g/u", 2, 1)
  expect_equal(got$stored, c(102, 16))
  expect_equal(h5_layout(p, "g/u")$extent, c(102, 16))

  expect_error(m("t_int_unlimited", p, "g/bad", 100, 0, -1L, -1L, TRUE, numeric()),
               "createUnlimitedDataset (setting chunk IException)", fixed = TRUE)
  # Without overwrite an existing dataset is a note, not a failure.
  expect_output(got <- m("t_int_unlimited", p, "g/u", 3, 3, -1L, -1L, FALSE, numeric()),
                "\n Dataset exits, please set overwrite = true to overwrite data ", fixed = TRUE)
  expect_false(got$extended$open)
  expect_equal(h5_layout(p, "g/u")$extent, c(102, 16))

  m("t_int_create", p, "g/fixed", 3, 3, "real", 0L, -1L, TRUE)
  expect_error(m("t_int_extend_opened", p, "g/fixed", 1, 0),
               "^Dataset is not an unlimited dataset, fixed datasets can't be extended$")
})

test_that("whole writes: shapes compared in HDF5 order; one-row sources fill in element order", {
  m <- im()
  p <- tmp_h5()
  m("t_int_create", p, "g/a", 4, 2, "real", 0L, -1L, TRUE)
  m("t_int_create", p, "g/b", 2, 4, "real", 0L, -1L, TRUE)
  x <- matrix(as.numeric(1:8), 4)
  # The R buffer is the HDF5 row-major buffer of {4, 2}.
  m("t_int_write", p, "g/a", x)
  expect_equal(c(t(hdf(p, "g/a"))), c(x))
  # Another shape: refused, nothing written.
  expect_error(m("t_int_write", p, "g/b", x),
               "^Data you are trying to write \\(a complete dataset - Internal\\) differs from existing hdf5 dataset size$")
  expect_equal(hdf(p, "g/b"), matrix(0, 2, 4))
  # One row of 9 values: the first 8. Integers travel as doubles.
  m("t_int_write", p, "g/a", matrix(11:19, 1))
  expect_equal(c(t(hdf(p, "g/a"))), as.numeric(11:18))
  m("t_int_write", p, "g/a", as.numeric(21:28))
  expect_equal(c(t(hdf(p, "g/a"))), as.numeric(21:28))
  expect_error(m("t_int_write", p, "g/a", matrix(TRUE, 4, 2)), "^Matrix data type not allowed \\(writeDataset\\)$")
})

test_that("whole writes from a source shorter than the dataset are refused and write nothing", {
  m <- im()
  p <- tmp_h5()
  m("t_int_create", p, "g/a", 4, 2, "real", 0L, -1L, TRUE)
  m("t_int_write", p, "g/a", matrix(as.numeric(1:8), 4))
  short <- "Data you are trying to write (a complete dataset - Internal) is smaller than existing hdf5 dataset size"
  for (src in list(matrix(1:5, 1), matrix(1:7, ncol = 1), 1:3, c(1.5, 2.5))) {
    expect_error(m("t_int_write", p, "g/a", src), short, fixed = TRUE, label = deparse(src))
    expect_equal(c(t(hdf(p, "g/a"))), as.numeric(1:8), label = deparse(src))
  }
})

test_that("R-object block writes: plain puts M[i, j] at {i, j}, transposed at {j, i}", {
  m <- im()
  M <- matrix(as.numeric(1:6), 2)  # 2 x 3
  cases <- list(
    list(extent = c(2, 3), offset = c(0, 0), transposed = FALSE, at = list(1:2, 1:3), want = M),
    list(extent = c(3, 2), offset = c(0, 0), transposed = TRUE, at = list(1:3, 1:2), want = t(M)),
    list(extent = c(4, 5), offset = c(1, 2), transposed = FALSE, at = list(2:3, 3:5), want = M),
    list(extent = c(4, 5), offset = c(1, 2), transposed = TRUE, at = list(2:4, 3:4), want = t(M))
  )
  for (cs in cases) {
    label <- sprintf("extent {%s} offset {%s} transposed %s", toString(cs$extent), toString(cs$offset),
                     cs$transposed)
    p <- tmp_h5()
    m("t_int_create", p, "g/x", cs$extent[1], cs$extent[2], "real", 0L, -1L, TRUE)
    m("t_int_write", p, "g/x", matrix(0, cs$extent[1], cs$extent[2]))
    m("t_int_write_block", p, "g/x", M, cs$offset, c(2, 3), cs$transposed)
    want <- matrix(0, cs$extent[1], cs$extent[2])
    want[cs$at[[1]], cs$at[[2]]] <- cs$want
    expect_equal(hdf(p, "g/x"), want, label = label)
  }
  # A numeric vector fills count[0] positions of the second dimension.
  p <- tmp_h5()
  m("t_int_create", p, "g/x", 3, 4, "real", 0L, -1L, TRUE)
  m("t_int_write", p, "g/x", matrix(0, 3, 4))
  m("t_int_write_block", p, "g/x", c(7, 8, 9), c(1, 1), c(3, 99), FALSE)
  expect_equal(hdf(p, "g/x")[2, ], c(0, 7, 8, 9))
  # The vector form takes the values in HDF5 row-major order.
  m("t_int_write_vector", p, "g/x", as.numeric(1:4), c(1, 2), c(2, 2))
  expect_equal(hdf(p, "g/x")[2:3, 3:4], matrix(c(1, 3, 2, 4), 2))
})

test_that("string writes: whole in element order, blocks in the internal orientation", {
  m <- im()
  p <- tmp_h5()
  # The records of a string dataset in HDF5 row-major order, read by hdf5r.
  strings <- function() {
    f <- hdf5r::H5File$new(p, mode = "r")
    on.exit(f$close_all())
    f[["g/s"]]$read()$chr
  }
  m("t_int_create", p, "g/s", 2, 3, "string", 0L, -1L, TRUE)
  m("t_int_write", p, "g/s", c("a", "b", "c", "d"))
  expect_identical(strings(), c("a", "b", "c", "d", "", ""))
  # A vector fills positions of the second dimension.
  m("t_int_write_block", p, "g/s", c("X", "Y"), c(1, 1), c(0, 0), FALSE)
  expect_identical(strings(), c("a", "b", "c", "d", "X", "Y"))
  # A matrix puts element (i, j) at {offset[0] + i, offset[1] + j}.
  m("t_int_write_block", p, "g/s", matrix(c("P", "Q", "R", "S"), 2), c(0, 1), c(0, 0), FALSE)
  expect_identical(strings(), c("a", "P", "R", "d", "Q", "S"))
})

test_that("block write refusals: type, bounds and short sources, each with its text and nothing written", {
  m <- im()
  p <- tmp_h5()
  m("t_int_create", p, "g/x", 3, 4, "real", 0L, -1L, TRUE)
  m("t_int_create", p, "g/s", 3, 4, "string", 0L, -1L, TRUE)
  m("t_int_write", p, "g/x", matrix(as.numeric(1:12), 3))
  before <- hdf(p, "g/x")
  bounds <- "\nIt is not possible to write block in current position (%s)"
  short <- "\nData you are trying to write has fewer values than the block (%s)"
  cases <- list(
    list("logical matrix", quote(m("t_int_write_block", p, "g/x", matrix(TRUE, 2, 2), c(0, 0), c(2, 2), FALSE)),
         "\nMatrix data type not allowed (writeDatasetBlock_internal)"),
    list("past the first dimension", quote(m("t_int_write_block", p, "g/x", matrix(1, 2, 2), c(2, 0), c(2, 2), FALSE)),
         sprintf(bounds, "writeDatasetBlock")),
    list("past the second dimension", quote(m("t_int_write_block", p, "g/x", matrix(1, 2, 2), c(0, 3), c(2, 2), FALSE)),
         sprintf(bounds, "writeDatasetBlock")),
    list("transposed past the extent", quote(m("t_int_write_block", p, "g/x", matrix(1, 2, 4), c(0, 0), c(2, 4), TRUE)),
         sprintf(bounds, "writeDatasetBlock")),
    list("numeric vector past the end", quote(m("t_int_write_block", p, "g/x", c(1, 2), c(0, 3), c(2, 1), FALSE)),
         sprintf(bounds, "writeDatasetBlock")),
    list("strings past the end", quote(m("t_int_write_block", p, "g/s", c("a", "b"), c(0, 3), c(2, 1), FALSE)),
         sprintf(bounds, "writeDatasetBlock_internal")),
    list("vector past the end", quote(m("t_int_write_vector", p, "g/x", c(1, 2), c(3, 0), c(1, 2))),
         sprintf(bounds, "writeDatasetBlock_int")),
    list("vector larger than the dataset", quote(m("t_int_write_vector", p, "g/x", as.numeric(1:13), c(0, 0), c(1, 1))),
         sprintf(bounds, "writeDatasetBlock_int")),
    list("matrix short of the block", quote(m("t_int_write_block", p, "g/x", matrix(1, 2, 2), c(0, 0), c(2, 3), FALSE)),
         sprintf(short, "writeDatasetBlock")),
    list("vector short of the count", quote(m("t_int_write_block", p, "g/x", c(1, 2), c(0, 0), c(4, 1), FALSE)),
         sprintf(short, "writeDatasetBlock")),
    list("doubles short of the block", quote(m("t_int_write_vector", p, "g/x", c(1, 2, 3), c(0, 0), c(2, 2))),
         sprintf(short, "writeDatasetBlock_int"))
  )
  for (cs in cases) {
    err <- tryCatch(eval(cs[[2]]), error = function(e) e)
    expect_s3_class(err, "error")
    expect_identical(conditionMessage(err), cs[[3]], label = cs[[1]])
    expect_equal(hdf(p, "g/x"), before, label = cs[[1]])
  }
})

test_that("HDF5 failures of the writes are thrown with the write's own text", {
  m <- im()
  p <- tmp_h5()
  # Doubles cannot be converted into string records: HDF5 refuses the transfer.
  m("t_int_create", p, "g/s", 2, 2, "string", 0L, -1L, TRUE)
  cases <- list(
    list(quote(m("t_int_write", p, "g/s", matrix(1, 2, 2))), "writeDataset_Internal (DataSet IException)"),
    list(quote(m("t_int_write_block", p, "g/s", matrix(1, 2, 2), c(0, 0), c(2, 2), FALSE)),
         "\nwriteDatasetBlock_Internal (DataSet IException)"),
    list(quote(m("t_int_write_vector", p, "g/s", c(1, 2), c(0, 0), c(1, 2))),
         "\nwriteDatasetBlock_internal std::vector (DataSet IException)")
  )
  # The dataset and the file follow the write's text.
  place <- sprintf(": dataset 'g/s' of file '%s' could not be written", p)
  for (cs in cases) {
    err <- tryCatch(eval(cs[[1]]), error = function(e) e)
    expect_identical(conditionMessage(err), paste0(cs[[2]], place))
  }
})

test_that("several threads write blocks through the HDF5 lock; a failed write is raised after the region", {
  m <- im()
  M <- 37; N <- 4; band <- 3  # 13 bands, the last one ragged
  expected <- t(vapply(seq_len(M) - 1, function(p) {
    k <- p %/% band
    1000 * k + (p - k * band) * N + 0:(N - 1)
  }, numeric(N)))
  p <- tmp_h5()
  used <- m("t_int_parallel_blocks", p, "g/x", M, N, band, 4L, -1L)
  expect_gt(used, 1L)
  expect_equal(hdf(p, "g/x"), expected)

  # Band 5 is aimed past the end: refused on its worker, recorded, raised here
  # with the write's own text. Every band is either written whole or skipped
  # (the dataset replaces one of its shape, so it starts as zeros).
  m("t_int_create", p, "g/y", M, N, "real", 0L, -1L, TRUE)
  expect_error(m("t_int_parallel_blocks", p, "g/y", M, N, band, 4L, 5L),
               "^\nIt is not possible to write block in current position \\(writeDatasetBlock_int\\)$")
  got <- hdf(p, "g/y")
  for (k in 0:12) {
    rows <- (k * band + 1):min(M, (k + 1) * band)
    written <- isTRUE(all.equal(got[rows, , drop = FALSE], expected[rows, , drop = FALSE]))
    untouched <- all(got[rows, ] == 0)
    expect_true(if (k == 5) untouched else written || untouched, label = paste("band", k))
  }
  # The lock was released: a further threaded run succeeds.
  m("t_int_parallel_blocks", p, "g/z", M, N, band, 4L, -1L)
  expect_equal(hdf(p, "g/z"), expected)
})
