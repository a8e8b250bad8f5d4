# Subset, move and copy of matrix datasets. Values, layout and links are read
# with hdf5r; hdf5r reverses the HDF5 dimension order, so it reads a stored
# matrix in its R shape.

sm <- function() test_module("internal")

h5_open <- function(file) {
  f <- hdf5r::H5File$new(file, mode = "r")
  f
}

# The R view of a stored dataset.
r_view <- function(file, dataset) {
  f <- h5_open(file)
  on.exit(f$close_all())
  f[[dataset]]$read()
}

h5_exists <- function(file, path) {
  f <- h5_open(file)
  on.exit(f$close_all())
  f$exists(path)
}

# Extent (HDF5 order), chunk, filters, type class and "internal" attribute.
h5_info <- function(file, dataset) h5_layout(file, dataset)[c("extent", "chunk", "filters", "class", "internal")]

X <- matrix(as.numeric(1:12), 3)  # 3 x 4, stored with extent {4, 3}
none <- character()

fixture <- function(p, group = "g", name = "x", x = X, type = "real", rownames = none, colnames = none) {
  sm()("t_fixture", p, group, name, x, type, rownames, colnames)
}

test_that("subsets by rows and by columns, with default and given destinations", {
  m <- sm()
  p <- tmp_h5()
  fixture(p)
  m("t_subset", p, "g/x", c(2L, 0L, 2L), TRUE, "", "")
  expect_equal(r_view(p, "g/x_subset"), X[c(3, 1, 3), ])
  info <- h5_info(p, "g/x_subset")
  expect_equal(info$extent, c(4, 3))
  # Created at the default level: chunks of the whole extent, deflate 6, shuffle.
  expect_equal(info$chunk, c(4, 3))
  expect_equal(info$filters, c("deflate6", "shuffle"))
  expect_identical(info$internal, "0")
  # A second identical call replaces it.
  m("t_subset", p, "g/x", c(1L, 1L), TRUE, "", "")
  expect_equal(r_view(p, "g/x_subset"), X[c(2, 2), ])

  m("t_subset", p, "g/x", c(3L, 1L), FALSE, "h/k", "cols")
  expect_equal(r_view(p, "h/k/cols"), X[, c(4, 2)])
  expect_equal(h5_info(p, "h/k/cols")$extent, c(2, 3))

  # Integers travel through doubles.
  fixture(p, name = "i", x = matrix(1:6, 2), type = "int")
  m("t_subset", p, "g/i", c(2L, 0L), FALSE, "", "isub")
  expect_equal(r_view(p, "g/isub"), matrix(c(5, 6, 1, 2), 2))
})

test_that("subset refusals: empty indices, unopened object, indices out of bounds", {
  m <- sm()
  p <- tmp_h5()
  fixture(p)
  expect_error(m("t_subset", p, "g/x", integer(), TRUE, "", ""), "^Dataset not open or indices empty$")
  expect_error(m("t_subset_unopened", p, "g/x"), "^Dataset not open or indices empty$")
  cases <- list(list(c(0L, 4L), FALSE, "Index 4 out of bounds"), list(c(-1L), FALSE, "Index -1 out of bounds"),
                list(c(1L, 3L, 7L), TRUE, "Index 3 out of bounds"))
  for (cs in cases) {
    expect_error(m("t_subset", p, "g/x", cs[[1]], cs[[2]], "", ""), paste0("^", cs[[3]], "$"), label = cs[[3]])
  }
  expect_false(h5_exists(p, "g/x_subset"))
})

test_that("a move to another group creates it and leaves the object open there", {
  m <- sm()
  p <- tmp_h5()
  fixture(p)
  expect_output(got <- m("t_move", p, "g/x", "h/y", FALSE, TRUE, none, none),
                "\nNo rownames to move\nNo colnames to move", fixed = TRUE)
  expect_identical(c(got$group, got$name), c("h", "y"))
  expect_equal(got$stored, c(4, 3))
  expect_equal(got$values, c(X))
  expect_false(h5_exists(p, "g/x"))
  expect_equal(r_view(p, "h/y"), X)
  expect_identical(h5_info(p, "h/y")$internal, "0")
})

test_that("a move onto the dataset's own location, however spelled, changes nothing", {
  m <- sm()
  cases <- list(c("g/x", "g/x"), c("g/x", "/g/x"), c("/g/x", "g//x/"), c("//x", "/x"), c("/x", "x"), c("x", "//x"))
  for (cs in cases) {
    label <- paste(cs, collapse = " -> ")
    p <- tmp_h5()
    el <- basename(cs[1])
    grp <- if (grepl("g", cs[1])) "g" else "/"
    fixture(p, group = grp, name = el)
    expect_output(got <- m("t_move", p, cs[1], cs[2], TRUE, TRUE, none, none),
                  "Dataset is already at the specified location", fixed = TRUE, label = label)
    expect_equal(got$values, c(X), label = label)
    expect_equal(r_view(p, if (grp == "g") "g/x" else "x"), X, label = label)
  }
})

test_that("a move with overwrite never deletes a group that holds the dataset", {
  m <- sm()
  p <- tmp_h5()
  fixture(p, group = "a/b")
  for (dest in c("a/b", "a", "/", "/a/")) {
    err <- tryCatch(m("t_move", p, "a/b/x", dest, TRUE, TRUE, none, none), error = function(e) e)
    expect_s3_class(err, "error")
    # A path ending in "/" names no dataset and is refused as such.
    expect_match(conditionMessage(err), if (grepl("/$", dest)) "^moveDataset: '.*' is not a valid dataset name$"
                 else "holds the dataset a/b/x and cannot be replaced by it", label = dest)
    expect_equal(r_view(p, "a/b/x"), X, label = dest)
  }
})

test_that("a move onto an existing dataset: a note without overwrite, a replacement with it", {
  m <- sm()
  p <- tmp_h5()
  fixture(p)
  Y <- matrix(-1, 2, 2)
  fixture(p, group = "h", name = "y", x = Y, rownames = c("r1", "r2"), colnames = c("c1", "c2"))
  expect_output(m("t_move", p, "g/x", "h/y", FALSE, TRUE, none, none),
                "Destination dataset already exists: h/y. Set overwrite = TRUE to replace it.", fixed = TRUE)
  expect_equal(r_view(p, "g/x"), X)
  expect_equal(r_view(p, "h/y"), Y)

  # With overwrite the old destination goes, and so do its names: the moved
  # dataset, which has none, does not pick them up.
  expect_output(got <- m("t_move", p, "g/x", "h/y", TRUE, TRUE, none, none), "No rownames to move")
  expect_equal(r_view(p, "h/y"), X)
  expect_false(h5_exists(p, "g/x"))
  expect_false(h5_exists(p, "h/.y_dimnames"))
  expect_identical(got$dimnames, list(rownames = character(), colnames = character()))
})

test_that("a move takes the names group along and replaces the destination's names", {
  m <- sm()
  p <- tmp_h5()
  rn <- c("a", "b", "c")
  cn <- c("w", "x", "y", "z")
  # Names written by an earlier object: this object's names paths are empty.
  fixture(p, rownames = rn, colnames = cn)
  fixture(p, group = "h", name = "y", x = matrix(0, 3, 4), rownames = c("p", "q", "r"))
  expect_silent(got <- m("t_move", p, "g/x", "h/y", TRUE, TRUE, none, none))
  expect_identical(got$dimnames, list(rownames = rn, colnames = cn))
  expect_identical(got$rownames_path, "h/.y_dimnames/1")
  expect_false(h5_exists(p, "g/.x_dimnames"))

  # Names written through this object (paths set), only row names: the column
  # names note stays.
  expect_output(got <- m("t_move", p, "h/y", "k/z", FALSE, TRUE, c("u", "v", "w"), none),
                "\nNo colnames to move", fixed = TRUE)
  expect_identical(got$dimnames, list(rownames = c("u", "v", "w"), colnames = character()))
  expect_identical(c(got$rownames_path, got$colnames_path), c("k/.z_dimnames/1", ""))
  expect_false(h5_exists(p, "h/.y_dimnames"))
  expect_equal(r_view(p, "k/z"), X)
})

test_that("move refusals: empty path and unopened object", {
  m <- sm()
  p <- tmp_h5()
  fixture(p)
  expect_error(m("t_move", p, "g/x", "", TRUE, TRUE, none, none), "^New path cannot be empty$")
  expect_error(m("t_move", p, "g/x", "h/y", TRUE, FALSE, none, none), "^Dataset is not open$")
  expect_equal(r_view(p, "g/x"), X)
})

test_that("copies to another file block by block, ragged last block included", {
  m <- sm()
  src <- tmp_h5()
  x <- matrix(as.numeric(1:15), 5)  # 5 x 3, extent {3, 5}
  fixture(src, x = x)
  for (rows in c(1, 2, 3, 10)) {
    dst <- tmp_h5()
    unlink(dst)
    m("t_copy", src, "g/x", dst, "c/d", "y", rows, FALSE, TRUE)
    expect_equal(r_view(dst, "c/d/y"), x, label = paste("blockRows", rows))
    info <- h5_info(dst, "c/d/y")
    expect_equal(info$extent, c(3, 5), label = paste("blockRows", rows))
    expect_identical(info$class, "H5T_FLOAT", label = paste("blockRows", rows))
    expect_identical(info$internal, "0", label = paste("blockRows", rows))
  }
  # Integers become doubles of the same values; copying within the same file
  # works through the shared open file.
  fixture(src, name = "i", x = matrix(1:6, 2), type = "int")
  m("t_copy", src, "g/i", src, "copies", "i", 2, FALSE, TRUE)
  expect_identical(h5_info(src, "copies/i")$class, "H5T_FLOAT")
  expect_equal(r_view(src, "copies/i"), matrix(as.numeric(1:6), 2))
})

test_that("a copy into an existing file keeps what is there and replaces only with overwrite", {
  m <- sm()
  src <- tmp_h5()
  dst <- tmp_h5()
  fixture(src)
  fixture(dst, group = "keep", name = "k", x = matrix(7, 2, 2))
  m("t_copy", src, "g/x", dst, "c", "y", 2, FALSE, TRUE)
  expect_equal(r_view(dst, "keep/k"), matrix(7, 2, 2))
  expect_equal(r_view(dst, "c/y"), X)
  expect_error(m("t_copy", src, "g/x", dst, "c", "y", 2, FALSE, TRUE),
               "^Dataset already exits, please set overwrite = true to overwrite the existing dataset \\(DataSet IException\\)$")
  fixture(src, name = "x2", x = X * 10)
  m("t_copy", src, "g/x2", dst, "c", "y", 2, TRUE, TRUE)
  expect_equal(r_view(dst, "c/y"), X * 10)
  expect_equal(r_view(dst, "keep/k"), matrix(7, 2, 2))
})

test_that("copy refusals: unopened source, zero block rows", {
  m <- sm()
  src <- tmp_h5()
  dst <- tmp_h5()
  unlink(dst)
  fixture(src)
  expect_error(m("t_copy", src, "g/x", dst, "c", "y", 2, FALSE, FALSE), "^copyToFile: source dataset is not open$")
  expect_error(m("t_copy", src, "g/x", dst, "c", "y", 0, FALSE, TRUE), "^copyToFile: blockRows must be positive$")
  expect_false(file.exists(dst))
})
