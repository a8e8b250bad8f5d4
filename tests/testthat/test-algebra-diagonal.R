# Diagonal and triangle operations on stored square matrices: diagonal tiles of
# 256, and the triangle mirror in strips bounded by the memory rule.

diag_module <- function() test_module("algebra_diagonal")

# A stored n x n matrix of distinct values; returns the R matrix.
stored_square <- function(file, n, name = "g/m", level = 4L) {
  m <- matrix(seq_len(n * n) / 7 + (seq_len(n * n) %% 13), n, n)
  diag_module()("t_write_matrix", file, name, m, level)
  m
}

# The stored matrix after the mirror, as R sees it: the dataset's lower
# triangle is R's upper one, so setUpperTriangularMatrix (upper TRUE) copies
# R's upper triangle onto its lower one.
mirrored <- function(x, upper) {
  if (upper) x[lower.tri(x)] <- t(x)[lower.tri(x)] else x[upper.tri(x)] <- t(x)[upper.tri(x)]
  x
}

read_stored <- function(file, name = "g/m") {
  h <- hdf5r::H5File$new(file, mode = "r")
  on.exit(h$close_all())
  h[[name]][, , drop = FALSE]
}

test_that("the diagonal is read tile by tile whatever n is against the tile of 256", {
  m <- diag_module()
  for (n in c(1L, 255L, 256L, 257L, 600L)) {
    for (internal in c(FALSE, TRUE)) {
      f <- tmp_h5()
      x <- stored_square(f, n)
      expect_identical(m("t_get_diagonal", f, "g/m", internal), diag(x), info = paste(n, internal))
    }
  }
})

test_that("setting the diagonal changes exactly the prefix its vector covers", {
  m <- diag_module()
  n <- 600L
  for (len in c(n, 300L, 257L, 1L, 0L)) {
    for (internal in c(FALSE, TRUE)) {
      f <- tmp_h5()
      x <- stored_square(f, n)
      d <- -seq_len(len) * 1.5
      m("t_set_diagonal", f, "g/m", d, internal)
      expected <- x
      diag(expected)[seq_len(len)] <- d
      expect_identical(read_stored(f), expected, info = paste(len, internal))
    }
  }
})

test_that("a vector longer than the diagonal is refused before anything is written", {
  m <- diag_module()
  f <- tmp_h5()
  x <- stored_square(f, 300L)
  for (internal in c(FALSE, TRUE)) {
    expect_error(m("t_set_diagonal", f, "g/m", rep(1, 301), internal),
                 "setDiagonalMatrix: the vector has 301 values but the diagonal of the dataset only 300",
                 fixed = TRUE)
  }
  # The diagonal of a non-square matrix is its shorter side.
  g <- tmp_h5()
  y <- matrix(1:12 + 0.5, 3, 4)
  m("t_write_matrix", g, "g/m", y, 0L)
  expect_error(m("t_set_diagonal", g, "g/m", c(1, 2, 3, 4), FALSE),
               "setDiagonalMatrix: the vector has 4 values but the diagonal of the dataset only 3", fixed = TRUE)
  expect_identical(read_stored(f), x)
  expect_identical(read_stored(g), y)
})

test_that("the storage layer's own failures reach the caller without a prefix", {
  m <- diag_module()
  f <- tmp_h5()
  x <- stored_square(f, 10L)
  err <- tryCatch(m("t_set_diagonal_readonly", f, "g/m", 1:3 + 0), error = conditionMessage)
  expect_match(err, "^writeDatasetBlock std::vector \\(")
  expect_identical(read_stored(f), x)
})

test_that("the mirror copies the dataset's lower triangle up (R's upper down), and its twin the reverse", {
  m <- diag_module()
  n <- 300L
  # memory limit in MB (NULL: normal) and hint: in memory, hinted strips,
  # strips of the memory rule (ragged widths), strips of one row.
  roads <- list(list(NULL, 0), list(NULL, 1024), list(NULL, 2^30), list(0.05, 0), list(0, 0), list(0.05, 2^30))
  for (upper in c(TRUE, FALSE)) {
    for (road in roads) {
      f <- tmp_h5()
      x <- stored_square(f, n)
      m("t_mirror", f, "g/m", upper, road[[2]], road[[1]], FALSE)
      expect_identical(read_stored(f), mirrored(x, upper),
                       info = paste(upper, format(road[[1]]), format(road[[2]])))
    }
  }
  # Small and empty matrices, and an internal object.
  for (k in c(0L, 1L, 2L)) {
    f <- tmp_h5()
    x <- if (k == 0L) matrix(numeric(), 0, 0) else stored_square(f, k)
    if (k == 0L) m("t_write_matrix", f, "g/m", x, 0L)
    m("t_mirror", f, "g/m", TRUE, 0, 0, TRUE)
    expect_identical(read_stored(f), mirrored(x, TRUE), info = k)
  }
})

test_that("mirror strips cover the matrix and keep their buffers within the budget", {
  m <- diag_module()
  for (case in list(c(300, 6000), c(300, 1), c(300, 10^9), c(17, 100))) {
    rows <- m("t_mirror_strips", case[1], case[2])
    start <- cumsum(c(0, head(rows, -1)))
    expect_equal(sum(rows), case[1])
    height <- case[1] - start
    square <- rows == height & seq_along(rows) == length(rows)  # the rest, mirrored in place
    expect_true(all(rows == 1 | 2 * rows * height <= case[2] | (square & height^2 <= case[2])))
  }
  expect_gt(length(unique(m("t_mirror_strips", 300, 6000))), 2)  # widths grow as strips shorten
})

test_that("the triangle operations name their failures", {
  m <- diag_module()
  cases <- c(file = "setUpperTriangularMatrix (File IException)",
             dataset = "setUpperTriangularMatrix (DataSet IException)",
             standard = "setUpperTriangularMatrix: inner",
             storage = "storage text")
  for (kind in names(cases)) {
    expect_identical(tryCatch(m("t_triangle_failure", kind), error = conditionMessage), cases[[kind]], info = kind)
  }
})
