# Matrix datasets: creation, opening, extension, attributes, and the whole and
# block reads and writes. Stored layout, filters, types and values are checked
# with HDF5's own tools (h5dump, hdf5r, h5py), not with our readers.

# Storage properties of one dataset as h5dump reports them.
h5_props <- function(file, dataset) {
  out <- system2("h5dump", c("-p", "-H", "-A", "-d", dataset, shQuote(file)), stdout = TRUE, stderr = TRUE)
  txt <- trimws(out)
  num <- function(s) as.numeric(strsplit(gsub("[^0-9,]", "", s), ",")[[1]])
  space <- grep("^DATASPACE", txt, value = TRUE)[1]
  extent <- num(sub(".*\\{ \\((.*)\\) /.*", "\\1", space))
  chunk_line <- grep("^CHUNKED", txt, value = TRUE)
  layout <- if (length(chunk_line)) num(chunk_line[1]) else if (any(txt == "CONTIGUOUS")) "contiguous" else NA
  size_line <- grep("^SIZE ", txt, value = TRUE)
  fstart <- which(txt == "FILTERS {")[1]
  fend <- fstart + which(txt[(fstart + 1):length(txt)] == "}")[1]
  flines <- txt[(fstart + 1):(fend - 1)]
  filters <- vapply(flines, function(l) {
    if (l == "NONE") return("none")
    if (grepl("SHUFFLE", l)) return("shuffle")
    if (grepl("DEFLATE", l)) return(paste0("deflate", sub(".*LEVEL ([0-9]+).*", "\\1", l)))
    l
  }, "", USE.NAMES = FALSE)
  list(type = sub("^DATATYPE +", "", grep("^DATATYPE", txt, value = TRUE)[1]),
       extent = extent, layout = layout, filters = filters,
       size = as.numeric(sub("^SIZE ([0-9]+).*", "\\1", size_line[1])))
}

# The "internal" attribute read by h5dump: its value and stored size.
h5_internal <- function(file, dataset) {
  out <- trimws(system2("h5dump", c("-a", paste0(dataset, "/internal"), shQuote(file)), stdout = TRUE))
  list(value = sub('^\\(0\\): "(.*)"$', "\\1", grep("^\\(0\\):", out, value = TRUE)),
       strsize = as.numeric(sub("STRSIZE ([0-9]+);", "\\1", grep("^STRSIZE", out, value = TRUE))))
}

# The R matrix view of a stored dataset, read by hdf5r (which reverses the
# HDF5 dimension order, as the storage layout intends).
h5_read <- function(file, dataset) {
  f <- hdf5r::H5File$new(file, mode = "r")
  on.exit(f$close_all())
  f[[dataset]]$read()
}

h5_put <- function(file, dataset, value) {
  f <- hdf5r::H5File$new(file, mode = "a")
  on.exit(f$close_all())
  f[[dataset]] <- value
}

h5_attrs <- function(file, dataset) {
  f <- hdf5r::H5File$new(file, mode = "r")
  on.exit(f$close_all())
  hdf5r::h5attributes(f[[dataset]])
}

create <- function(m, p, name, rows, cols, type = "real", level = -1, overwrite = FALSE, objlevel = -1L,
                   group = "g", unlimited = FALSE) {
  m("t_ds_create", p, group, name, rows, cols, type, as.integer(level), overwrite, as.integer(objlevel), unlimited)
}

test_that("creation: types, levels and shapes give the stored layout and filters", {
  m <- test_module("dataset")
  p <- tmp_h5()
  cases <- list(
    # name, rows, cols, type, level, extent, layout, filters, datatype
    list("a", 3, 5, "real", -1, c(5, 3), c(5, 3), c("deflate6", "shuffle"), "H5T_IEEE_F64LE"),
    list("b", 2000, 10, "numeric", 4, c(10, 2000), c(10, 1024), c("deflate4", "shuffle"), "H5T_IEEE_F64LE"),
    list("c", 10, 1500, "dataframe", 9, c(1500, 10), c(1024, 10), c("deflate9", "shuffle"), "H5T_IEEE_F64LE"),
    list("d", 2000, 10, "real", 0, c(10, 2000), "contiguous", "none", "H5T_IEEE_F64LE"),
    list("e", 4, 3, "real", 12, c(3, 4), c(3, 4), "shuffle", "H5T_IEEE_F64LE"),
    list("f", 3, 4, "int", 1, c(4, 3), c(4, 3), c("deflate1", "shuffle"), "H5T_STD_I32LE"),
    list("g", 3, 4, "logic", 0, c(4, 3), "contiguous", "none", "H5T_STD_I32LE"),
    list("h", 3, 4, "factor", 2, c(4, 3), c(4, 3), c("deflate2", "shuffle"), "H5T_STD_I32LE"),
    list("i", 0, 3, "real", 0, c(3, 0), "contiguous", "none", "H5T_IEEE_F64LE")
  )
  for (cs in cases) {
    res <- create(m, p, cs[[1]], cs[[2]], cs[[3]], cs[[4]], cs[[5]])
    expect_identical(res$stored, cs[[6]], info = cs[[1]])
    expect_identical(res$working, c(cs[[2]], cs[[3]]), info = cs[[1]])
    expect_identical(res$level, -1L, info = cs[[1]])  # creation leaves the object's level alone
    pr <- h5_props(p, paste0("/g/", cs[[1]]))
    expect_identical(pr$extent, cs[[6]], info = cs[[1]])
    expect_identical(pr$layout, cs[[7]], info = cs[[1]])
    expect_identical(pr$filters, cs[[8]], info = cs[[1]])
    expect_identical(pr$type, cs[[9]], info = cs[[1]])
    expect_identical(h5_internal(p, paste0("/g/", cs[[1]])), list(value = "0", strsize = 1), info = cs[[1]])
  }

  # the string type: a 64-byte compound with the single member "chr"
  create(m, p, "s", 3, 2, "string", 0)
  dt <- system2("h5dump", c("-H", "-d", "/g/s", p), stdout = TRUE)
  expect_true(any(grepl("H5T_COMPOUND", dt)))
  expect_true(any(grepl("STRSIZE 64;", dt, fixed = TRUE)))
  expect_true(any(grepl('"chr";', dt, fixed = TRUE)))

  # a zero dimension with filters cannot be created: the text names the
  # dataset, its file and HDF5's cause
  expect_error(create(m, p, "z", 0, 3, "real", 5),
               paste0("createDataset (File IException): dataset 'g/z' of file '", p,
                      "' could not be created: filters can only be used with chunked layout"), fixed = TRUE)
})

test_that("a negative level takes the object's level, then 6", {
  m <- test_module("dataset")
  p <- tmp_h5()
  create(m, p, "obj3", 4, 4, level = -1, objlevel = 3)
  expect_identical(h5_props(p, "/g/obj3")$filters, c("deflate3", "shuffle"))
  create(m, p, "plain", 4, 4, level = 0)
  # object level taken from an opened uncompressed dataset: contiguous, not 6
  res <- m("t_ds_create_after_open", p, "g", "plain", "copy", 4, 4)
  expect_identical(h5_props(p, "/g/copy")$layout, "contiguous")
  res <- m("t_ds_create_after_open", p, "g", "obj3", "copy3", 4, 4)
  expect_identical(h5_props(p, "/g/copy3")$filters, c("deflate3", "shuffle"))
})

test_that("creating over an existing dataset needs overwrite; numeric replacements read as zeros", {
  m <- test_module("dataset")
  p <- tmp_h5()
  x <- matrix(as.numeric(1:35), 7, 5)
  create(m, p, "x", 7, 5, level = 0)
  m("t_ds_write", p, "g", "x", x)
  expect_error(create(m, p, "x", 7, 5, level = 0),
               "Dataset already exits, please set overwrite = true to overwrite the existing dataset (DataSet IException)",
               fixed = TRUE)
  expect_identical(h5_read(p, "g/x"), x)

  # zeros written in bounded transfers (a few elements each, ragged tiles)
  old <- m("t_set_zero_fill_max", 3)
  on.exit(m("t_set_zero_fill_max", old), add = TRUE)
  res <- create(m, p, "x", 7, 5, level = 0, overwrite = TRUE)
  expect_identical(h5_read(p, "g/x"), matrix(0, 7, 5))
  expect_identical(h5_props(p, "/g/x")$size, 7 * 5 * 8)  # every element written
  expect_identical(h5_internal(p, "/g/x")$value, "0")

  # chunked replacement: every chunk written, with tiles smaller than a chunk
  h5_put(p, "g/big", matrix(1, 2500, 3))
  m("t_set_zero_fill_max", 1000)
  create(m, p, "big", 2500, 3, type = "int", level = 6, overwrite = TRUE)
  expect_identical(h5_read(p, "g/big"), matrix(0L, 2500, 3))
  chunks <- system2("/usr/bin/python3",
                    c("-c", shQuote(sprintf("import h5py; print(h5py.File(\"%s\", \"r\")[\"g/big\"].id.get_num_chunks())", p))),
                    stdout = TRUE)
  expect_identical(chunks, "3")

  # a new string dataset over an old one is not filled
  create(m, p, "x", 3, 2, type = "string", level = 0, overwrite = TRUE)
  expect_identical(h5_props(p, "/g/x")$size, 0)
})

test_that("a refused creation with overwrite keeps the dataset it was to replace, and its names", {
  m <- test_module("dataset")
  p <- tmp_h5()
  h <- hdf5r::H5File$new(p, "w")
  g <- h$create_group("g")
  g[["x"]] <- matrix(as.numeric(1:6), 3)
  n <- g$create_group(".x_dimnames")
  n[["1"]] <- c("a", "b", "c")
  g[["u"]] <- matrix(as.numeric(1:4), 2)
  h$close_all()
  links <- function() {
    h <- hdf5r::H5File$new(p, "r")
    on.exit(h$close_all())
    sort(h[["g"]]$ls()$name)
  }
  before <- content(p)
  cases <- list(
    type = list("x", 3, 2, "complex", 0, FALSE, "Dataset data type not allowed or no matrix defined (createDataset)"),
    # refused by HDF5 only at the creation: filters on an extent that cannot be chunked
    extent = list("x", 0, 3, "real", 5, FALSE, "createDataset (File IException)"),
    unlimited = list("u", 2, 0, "real", 0, TRUE, "createUnlimitedDataset (setting chunk IException)"))
  for (cn in names(cases)) {
    cs <- cases[[cn]]
    expect_error(create(m, p, cs[[1]], cs[[2]], cs[[3]], type = cs[[4]], level = cs[[5]], overwrite = TRUE,
                        unlimited = cs[[6]]), cs[[7]], fixed = TRUE, info = cn)
    expect_identical(content(p), before, info = cn)
  }
  # a creation that succeeds leaves no trace of the dataset it replaced
  create(m, p, "x", 2, 2, level = 0, overwrite = TRUE)
  create(m, p, "u", 2, 2, level = 0, overwrite = TRUE, unlimited = TRUE)
  expect_identical(links(), c("u", "x"))
  # a dataset whose name holds a path is set aside, and replaced, in its own group
  h <- hdf5r::H5File$new(p, "r+")
  h$create_group("g/s")
  h$close_all()
  create(m, p, "s/y", 2, 2, level = 0)
  create(m, p, "s/y", 3, 2, level = 0, overwrite = TRUE)
  expect_identical(h5_read(p, "g/s/y"), matrix(0, 3, 2))
})

test_that("a new dataset that cannot be linked names its path and file, and the file is left as it was", {
  m <- test_module("dataset")
  p <- tmp_h5()
  h <- hdf5r::H5File$new(p, "w")
  h[["d"]] <- matrix(as.numeric(1:4), 2)
  h$link_create_soft("/nowhere", "dangling")
  h$close_all()
  before <- content(p)
  # Both groups "exist" as links, so no group level is made: the dataset is
  # made unlinked and only its link fails (through a dataset, and through a
  # soft link to nowhere).
  for (group in c("d", "dangling", "/dangling//")) {
    for (unlimited in c(FALSE, TRUE)) {
      op <- if (unlimited) "createUnlimitedDataset" else "createDataset"
      shown <- gsub("^/+|/+$", "", group)
      expect_identical(tryCatch(create(m, p, "x", 3, 2, level = 0, group = group, unlimited = unlimited),
                                error = conditionMessage),
                       sprintf("%s (File IException): dataset '%s/x' of file '%s' could not be linked", op, shown, p),
                       info = paste(group, op))
      expect_identical(content(p), before, info = paste(group, op))
    }
  }
})

test_that("reopening reports type names, dimensions, level and the unlimited flag", {
  m <- test_module("dataset")
  p <- tmp_h5()
  create(m, p, "i", 3, 4, "int", 0)
  create(m, p, "r", 3, 4, "real", 5)
  create(m, p, "s", 3, 4, "string", 0)
  create(m, p, "e", 4, 3, "real", 12)
  h5_put(p, "g/v", as.numeric(1:7))
  h5_put(p, "g/chars", c("a", "b"))
  cases <- list(list("i", "real", 0L), list("r", "real", 5L), list("s", "unknown", 0L), list("e", "real", 0L))
  for (cs in cases) {
    res <- m("t_ds_open", p, "g", cs[[1]])
    expect_identical(res$type, cs[[2]], info = cs[[1]])
    expect_identical(res$level, cs[[3]], info = cs[[1]])
    expect_false(res$unlimited)
  }
  res <- m("t_ds_open", p, "g", "i")
  expect_identical(res[c("stored", "working", "nrows", "ncols")],
                   list(stored = c(4, 3), working = c(4, 3), nrows = 3, ncols = 4))
  res <- m("t_ds_open", p, "g", "v")
  expect_identical(res[c("stored", "working", "nrows", "ncols")],
                   list(stored = c(7, 1), working = c(7, 1), nrows = 1, ncols = 7))
  expect_identical(m("t_ds_open", p, "g", "chars")$type, "string")

  # a dataset path without separator addresses the root group
  h5_put(p, "top", matrix(1, 2, 2))
  res <- m("t_ds_open_path", p, "top")
  expect_identical(res[c("group", "name")], list(group = "", name = "top"))

  expect_error(m("t_ds_open", p, "g", "missing"), "please create Dataset before proceed", fixed = TRUE)
  # a dataset like an opened 4 x 9 matrix is a 4 x 9 matrix
  create(m, p, "nine", 4, 9, level = 0)
  res <- m("t_ds_create_like", p, "g", "nine", "like")
  expect_identical(res$stored, c(9, 4))
  expect_identical(h5_props(p, "/g/like")$extent, c(9, 4))
})

test_that("extendible datasets are created, reopened and extended", {
  m <- test_module("dataset")
  p <- tmp_h5()
  res <- create(m, p, "u", 100, 3, level = 0, unlimited = TRUE)
  pr <- h5_props(p, "/g/u")
  expect_identical(pr$extent, c(3, 100))
  expect_identical(pr$layout, c(100, 3))
  expect_identical(pr$filters, "none")
  expect_identical(h5_internal(p, "/g/u")$value, "0")
  create(m, p, "uz", 5, 5, level = 2, unlimited = TRUE)
  expect_identical(h5_props(p, "/g/uz")$filters, c("deflate2", "shuffle"))

  res <- m("t_ds_extend", p, "g", "u", 10, 0)
  expect_true(res$unlimited)
  expect_identical(res$stored, c(3, 110))
  expect_identical(h5_props(p, "/g/u")$extent, c(3, 110))

  create(m, p, "fixed", 2, 2, level = 0)
  expect_error(m("t_ds_extend", p, "g", "fixed", 1, 0),
               " Dataset is not an unlimited dataset, fixed datasets can't be extended", fixed = TRUE)
  expect_error(create(m, p, "zero", 100, 0, unlimited = TRUE),
               "createUnlimitedDataset (setting chunk IException)", fixed = TRUE)
  expect_error(create(m, p, "u", 4, 4, unlimited = TRUE),
               "Dataset exits, please set overwrite = true to overwrite the existing dataset (createUnlimitedDataset)",
               fixed = TRUE)
  create(m, p, "u", 4, 4, level = 0, overwrite = TRUE, unlimited = TRUE)
  expect_identical(h5_props(p, "/g/u")$extent, c(4, 4))
})

test_that("one-value attributes by R type; a duplicate name is refused", {
  m <- test_module("dataset")
  p <- tmp_h5()
  create(m, p, "x", 2, 2, level = 0)
  m("t_ds_add_attributes", p, "g", "x",
    list(word = "abc", n = 7L, d = 2.5, flag = TRUE, f = factor("a"), l = list(1)))
  a <- h5_attrs(p, "g/x")
  expect_setequal(names(a), c("internal", "word", "n", "d", "flag"))
  expect_identical(a[c("word", "n", "d", "flag")], list(word = "abc", n = 7L, d = 2.5, flag = 1))
  expect_error(m("t_ds_add_attributes", p, "g", "x", list(word = "again")),
               "addAttribute (Attribute IException)", fixed = TRUE)
  expect_error(m("t_ds_add_attributes", p, "g", "x", list(two = c("a", "b"))),
               "Expecting a single string value", fixed = TRUE)
  expect_error(m("t_ds_add_attributes", p, "g", "x", list(empty = "")))
})

test_that("remove deletes the dataset's link", {
  m <- test_module("dataset")
  p <- tmp_h5()
  create(m, p, "x", 2, 2, level = 0)
  m("t_ds_remove", p, "g", "x")
  expect_false(m("t_exists", p, "g/x"))
})

# ---- reads and writes ----

test_that("whole writes round-trip; block reads reassemble the matrix with ragged blocks", {
  m <- test_module("dataset")
  p <- tmp_h5()
  x <- matrix(rnorm(35), 7, 5)
  create(m, p, "x", 7, 5, level = 4)
  m("t_ds_write", p, "g", "x", x)
  expect_identical(h5_read(p, "g/x"), x)
  for (b in c(1, 3, 7)) expect_identical(m("t_ds_read_by_blocks", p, "g", "x", b), x, info = b)

  # integer sources: a matrix through doubles, a vector as native int
  create(m, p, "i", 3, 2, "int", 0)
  m("t_ds_write", p, "g", "i", matrix(1:6, 3, 2))
  expect_identical(h5_read(p, "g/i"), matrix(1:6, 3, 2))
  m("t_ds_write", p, "g", "i", 11:16)
  expect_identical(h5_read(p, "g/i"), matrix(11:16, 3, 2))
  # a block read of an int dataset gives doubles
  expect_identical(m("t_ds_read_block", p, "g", "i", c(0, 0), c(2, 3), c(1, 1), c(1, 1)), as.numeric(11:16))

  # a longer vector gives its first rows x cols values
  create(m, p, "v", 2, 3, level = 0)
  m("t_ds_write", p, "g", "v", as.numeric(1:8))
  expect_identical(h5_read(p, "g/v"), matrix(as.numeric(1:6), 2, 3))
})

test_that("block reads: the worked example, offsets and strides", {
  m <- test_module("dataset")
  p <- tmp_h5()
  x <- matrix(as.numeric(1:12), 4, 3)
  create(m, p, "x", 4, 3, level = 0)
  m("t_ds_write", p, "g", "x", x)
  expect_identical(m("t_ds_read_block", p, "g", "x", c(1, 0), c(2, 3), c(1, 1), c(1, 1)), c(5, 6, 7, 9, 10, 11))

  y <- matrix(as.numeric(1:63), 9, 7)
  create(m, p, "y", 9, 7, level = 2)
  m("t_ds_write", p, "g", "y", y)
  # every second R row of R columns 2, 4, 6 (strides in both dimensions)
  got <- m("t_ds_read_block", p, "g", "y", c(1, 0), c(3, 5), c(2, 2), c(1, 1))
  expect_identical(matrix(got, 5, 3), y[c(1, 3, 5, 7, 9), c(2, 4, 6)])
})

test_that("whole writes of another shape or size are refused and write nothing", {
  m <- test_module("dataset")
  p <- tmp_h5()
  create(m, p, "a", 2, 3, level = 0)
  m("t_ds_write", p, "g", "a", matrix(as.numeric(1:6), 2, 3))
  create(m, p, "c", 6, 1, level = 0)
  m("t_ds_write", p, "g", "c", matrix(as.numeric(1:6), 6, 1))

  refusals <- list(
    list("a", matrix(0, 3, 2), "Data you are trying to write (a complete dataset) differs from existing hdf5 dataset size"),
    list("c", matrix(0, 1, 7), "Data you are trying to write is bigger than existing hdf5 dataset size"),
    list("c", matrix(0, 1, 5), "Data you are trying to write is smaller than existing hdf5 dataset size"),
    list("c", numeric(5), "Data you are trying to write is smaller than existing hdf5 dataset size"),
    list("c", 1:5, "Data you are trying to write is smaller than existing hdf5 dataset size"),
    list("a", matrix(TRUE, 2, 3), "Matrix data type not allowed (writeDataset)"),
    list("a", list(1, 2), "Matrix data type not allowed (writeDataset)")
  )
  for (r in refusals) {
    expect_error(m("t_ds_write", p, "g", r[[1]], r[[2]]), r[[3]], fixed = TRUE, info = r[[3]])
  }
  expect_identical(h5_read(p, "g/a"), matrix(as.numeric(1:6), 2, 3))
  expect_identical(h5_read(p, "g/c"), as.numeric(1:6))

  # one row into a one-column dataset lands in element order
  m("t_ds_write", p, "g", "c", matrix(as.numeric(11:16), 1, 6))
  expect_identical(h5_read(p, "g/c"), as.numeric(11:16))
})

test_that("R-object block writes: plain and transposed, vectors, and a block-wise round trip", {
  m <- test_module("dataset")
  p <- tmp_h5()
  M <- matrix(as.numeric(1:6), 2, 3)
  create(m, p, "d", 4, 4, level = 0)
  m("t_ds_write", p, "g", "d", matrix(0, 4, 4))
  m("t_ds_write_block", p, "g", "d", M, c(0, 0), c(3, 2), c(1, 1), c(1, 1), FALSE)
  expect_identical(h5_read(p, "g/d")[1:2, 1:3], M)
  m("t_ds_write", p, "g", "d", matrix(0, 4, 4))
  m("t_ds_write_block", p, "g", "d", M, c(0, 0), c(3, 2), c(1, 1), c(1, 1), TRUE)
  got <- h5_read(p, "g/d")
  expect_identical(got[1:3, 1:2], t(M))
  expect_identical(sum(got), sum(M))

  # a vector fills count[0] R rows of one R column
  create(m, p, "v", 10, 4, level = 0)
  m("t_ds_write", p, "g", "v", matrix(0, 10, 4))
  m("t_ds_write_block", p, "g", "v", c(1, 2, 3, 4), c(2, 5), c(4, 1), c(1, 1), c(1, 1), FALSE)
  want <- matrix(0, 10, 4)
  want[6:9, 3] <- 1:4
  expect_identical(h5_read(p, "g/v"), want)

  # block-wise round trip in both orientations, blocks of 3 (ragged)
  X <- matrix(rnorm(35), 7, 5)
  create(m, p, "X", 7, 5, level = 3)
  create(m, p, "tX", 5, 7, level = 0)
  for (i in seq(1, 7, by = 3)) for (j in seq(1, 5, by = 3)) {
    ri <- i:min(i + 2, 7)
    cj <- j:min(j + 2, 5)
    B <- X[ri, cj, drop = FALSE]
    m("t_ds_write_block", p, "g", "X", B, c(j - 1, i - 1), c(ncol(B), nrow(B)), c(1, 1), c(1, 1), FALSE)
    m("t_ds_write_block", p, "g", "tX", B, c(i - 1, j - 1), c(ncol(B), nrow(B)), c(1, 1), c(1, 1), TRUE)
  }
  expect_identical(h5_read(p, "g/X"), X)
  expect_identical(h5_read(p, "g/tX"), t(X))
})

test_that("vector, row-major and column-major block writes place values in dataset order", {
  m <- test_module("dataset")
  p <- tmp_h5()
  create(m, p, "d", 5, 4, level = 0)  # extent {4, 5}
  m("t_ds_write", p, "g", "d", matrix(0, 5, 4))
  # vector form: count {2, 3} at {1, 2} = R rows 3..5 of R columns 2..3
  m("t_ds_write_block_vector", p, "g", "d", as.numeric(1:6), c(1, 2), c(2, 3))
  want <- matrix(0, 5, 4)
  want[3:5, 2:3] <- 1:6
  expect_identical(h5_read(p, "g/d"), want)

  # row-major view of 2 x 3 along dimension 0 x dimension 1: the same layout
  m("t_ds_write", p, "g", "d", matrix(0, 5, 4))
  m("t_ds_write_rowmajor", p, "g", "d", as.numeric(1:6), c(2, 3), c(1, 2), c(2, 3))
  expect_identical(h5_read(p, "g/d"), want)

  # column-major matrix: element (i, j) goes to dataset position {i, j}
  m("t_ds_write", p, "g", "d", matrix(0, 5, 4))
  A <- matrix(as.numeric(1:6), 2, 3)
  m("t_ds_write_colmajor", p, "g", "d", A, c(1, 2))
  want <- matrix(0, 5, 4)
  want[3:5, 2:3] <- t(A)
  expect_identical(h5_read(p, "g/d"), want)
})

test_that("block writes outside the dataset or short of values are refused before writing", {
  m <- test_module("dataset")
  p <- tmp_h5()
  create(m, p, "d", 4, 3, level = 0)  # extent {3, 4}
  m("t_ds_write", p, "g", "d", matrix(0, 4, 3))
  pos <- "It is not possible to write block in current position"
  short <- "Data you are trying to write has fewer values than the block"
  cases <- list(
    # past the extent in one dimension only
    list(function() m("t_ds_write_block", p, "g", "d", matrix(1, 2, 2), c(2, 0), c(2, 2), c(1, 1), c(1, 1), FALSE),
         paste(pos, "(writeDatasetBlock)")),
    list(function() m("t_ds_write_block", p, "g", "d", matrix(1, 3, 2), c(0, 2), c(2, 3), c(1, 1), c(1, 1), FALSE),
         paste(pos, "(writeDatasetBlock)")),
    list(function() m("t_ds_write_block_vector", p, "g", "d", rep(1, 13), c(0, 0), c(1, 1)),
         paste(pos, "(writeDatasetBlock)")),
    list(function() m("t_ds_write_rowmajor", p, "g", "d", rep(1, 4), c(2, 2), c(2, 3), c(2, 2)),
         paste(pos, "(writeRowMajorDatasetBlock)")),
    list(function() m("t_ds_write_colmajor", p, "g", "d", matrix(1, 4, 1), c(0, 1)),
         paste(pos, "(writeColMajorDatasetBlock)")),
    # sources holding fewer values than the block
    list(function() m("t_ds_write_block", p, "g", "d", matrix(1, 2, 2), c(0, 0), c(3, 3), c(1, 1), c(1, 1), FALSE),
         paste(short, "(writeDatasetBlock)")),
    list(function() m("t_ds_write_block", p, "g", "d", c(1, 2), c(0, 0), c(4, 1), c(1, 1), c(1, 1), FALSE),
         paste(short, "(writeDatasetBlock)")),
    list(function() m("t_ds_write_block_vector", p, "g", "d", c(1, 2, 3), c(0, 0), c(2, 2)),
         paste(short, "(writeDatasetBlock)")),
    list(function() m("t_ds_write_rowmajor", p, "g", "d", c(1, 2, 3), c(1, 3), c(0, 0), c(2, 2)),
         paste(short, "(writeRowMajorDatasetBlock)")),
    list(function() m("t_ds_write_block", p, "g", "d", matrix(TRUE, 2, 2), c(0, 0), c(2, 2), c(1, 1), c(1, 1), FALSE),
         "Matrix data type not allowed (writeDatasetBlock)")
  )
  for (cs in cases) expect_error(cs[[1]](), cs[[2]], fixed = TRUE, info = cs[[2]])
  expect_identical(h5_read(p, "g/d"), matrix(0, 4, 3))

  # a block ending exactly at the edge fits
  m("t_ds_write_block", p, "g", "d", matrix(1, 2, 1), c(2, 2), c(1, 2), c(1, 1), c(1, 1), FALSE)
  expect_identical(h5_read(p, "g/d")[3:4, 3], c(1, 1))
})

test_that("failed block reads release the lock; on a worker they close nothing", {
  m <- test_module("dataset")
  p <- tmp_h5()
  create(m, p, "x", 4, 3, level = 0)
  m("t_ds_write", p, "g", "x", matrix(as.numeric(1:12), 4, 3))
  create(m, p, "s", 2, 2, "string", 0)

  expect_error(m("t_ds_read_block", p, "g", "s", c(0, 0), c(1, 1), c(1, 1), c(1, 1)),
               "readDatasetBlock (Data type not allowed, maybe are trying to read string matrix?)", fixed = TRUE)
  expect_identical(m("t_ds_read_block", p, "g", "x", c(0, 0), c(1, 2), c(1, 1), c(1, 1)), c(1, 2))

  # a selection larger than the memory side fails in HDF5
  expect_error(m("t_ds_read_block", p, "g", "x", c(0, 0), c(1, 2), c(2, 1), c(2, 1)),
               "readDatasetBlock (DataSet IException)", fixed = TRUE)
  expect_identical(m("t_ds_read_block", p, "g", "x", c(1, 0), c(1, 2), c(1, 1), c(1, 1)), c(5, 6))

  # on the calling thread the failure closes the dataset and its file;
  # inside a parallel region it closes nothing and reaches the caller
  # (the text names the dataset and its file)
  # (A wrong request gives HDF5's cause alone, with no word of damage.)
  failed <- sprintf("readDatasetBlock (DataSet IException): dataset 'g/x' of file '%s' could not be read: %s", p,
                    "src and dest dataspaces have different number of elements selected")
  here <- m("t_ds_failed_read", p, "g", "x", FALSE)
  expect_identical(here, list(dataset_open = FALSE, file_open = FALSE, text = failed))
  worker <- m("t_ds_failed_read", p, "g", "x", TRUE)
  expect_identical(worker, list(dataset_open = TRUE, file_open = TRUE, text = failed))
  expect_identical(m("t_ds_read_block", p, "g", "x", c(2, 3), c(1, 1), c(1, 1), c(1, 1)), 12)
})

# The R matrix view of a stored string matrix, read with h5py.
h5_read_strings <- function(file, dataset, rows) {
  code <- sprintf(paste0("import h5py\nd = h5py.File(\"%s\", \"r\")[\"%s\"][\"chr\"]\n",
                         "for col in d:\n    print(\"\\t\".join(x.decode() for x in col))"), file, dataset)
  out <- system2("/usr/bin/python3", c("-c", shQuote(code)), stdout = TRUE)
  matrix(unlist(strsplit(paste0(out, "\t"), "\t", fixed = TRUE)), nrow = rows)
}

test_that("string matrices: whole writes fill missing slots, block writes place strings", {
  m <- test_module("dataset")
  p <- tmp_h5()
  create(m, p, "s", 3, 2, "string", 0)
  m("t_ds_write", p, "g", "s", c("a", "b", "c", "d"))
  expect_identical(h5_read_strings(p, "g/s", 3), matrix(c("a", "b", "c", "d", "", ""), 3, 2))

  # a character vector fills R rows of one R column
  m("t_ds_write_block", p, "g", "s", c("x", "y"), c(1, 1), c(0, 0), c(1, 1), c(1, 1), FALSE)
  # a character matrix lands in its own shape
  m("t_ds_write_block", p, "g", "s", matrix(c("p", "q", "r", "s"), 2, 2), c(0, 1), c(0, 0), c(1, 1), c(1, 1), FALSE)
  expect_identical(h5_read_strings(p, "g/s", 3), matrix(c("a", "p", "q", "d", "r", "s"), 3, 2))

  expect_error(m("t_ds_write_block", p, "g", "s", c("1", "2", "3", "4"), c(0, 0), c(0, 0), c(1, 1), c(1, 1), FALSE),
               "It is not possible to write block in current position (writeDatasetBlock)", fixed = TRUE)
  expect_identical(h5_read_strings(p, "g/s", 3), matrix(c("a", "p", "q", "d", "r", "s"), 3, 2))
})
