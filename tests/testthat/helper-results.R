# Fixtures of the result steps, written from the base-R reference
# (helper-oracle.R).

# Writes double matrices (with their dimnames) into group of an HDF5 file.
put <- function(path, group, ...) write_tables(path, group, list(...))
put1 <- function(path, group, name, value) write_tables(path, group, setNames(list(value), name))

# The stored tables of group (with their stored names); NULL for a missing one.
stored <- function(path, group, names) zq("_zelqa_zelqa_read_audit_rcpp", path, group, names)$tables

# The members of a group, without the hidden names groups; none when the
# group is not in the file.
members <- function(path, group) {
  f <- hdf5r::H5File$new(path, mode = "r")
  there <- f$exists(group)
  f$close_all()
  if (!there) return(character(0))
  grep("^[.]", zq("_zelqa_zelqa_list_group_rcpp", path, group), value = TRUE, invert = TRUE)
}

# Writes what the alignment, the two routes and the eigen step leave for the
# result steps: w/X, w/K, w/XKX (covariance route), w/U and w/lambda
# (dual route, ascending), f/Y and the stored eigenvalues.
write_work <- function(path, ref, w = "w", f = "f") {
  for (t in names(ref$X)) {
    put1(path, paste0(w, "/X"), t, ref$X[[t]])
    put1(path, paste0(w, "/K"), t, matrix(ref$K[[t]]))
    op <- ref$ops[[t]]
    if (ref$dual[[t]]) {
      m <- length(op$l)
      put1(path, paste0(w, "/U"), t, op$Q[, m:1, drop = FALSE])
      put1(path, paste0(w, "/lambda"), t, matrix(rev(op$l), 1))
    } else {
      put1(path, paste0(w, "/XKX"), t, op$H)
    }
  }
  put(path, f, Y = ref$Y)
  put(path, "EIGEN/MKsum05", values = matrix(ref$values, 1))
}

# Numbers equal up to a relative tolerance, names aside.
expect_values <- function(object, expected, tolerance) {
  expect_equal(unname(object), unname(expected), tolerance = tolerance)
}
