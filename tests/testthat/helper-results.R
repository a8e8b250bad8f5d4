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

# Compares the stored results of an analysis into `path` (results group
# `final`) with the reference, up to the sign of each component.
expect_reference_results <- function(path, tabs, res, ref, final = "f") {
  nm <- names(tabs)
  at <- function(sub) paste0(final, sub)
  # The sign of each stored component against the reference's.
  Y <- stored(path, final, "Y")$Y
  s <- sign(colSums(Y * ref$Y))
  expect_values(sweep(Y, 2, s, "*"), ref$Y, 1e-8)
  flip <- function(M) sweep(M, 2, s, "*")
  cors <- stored(path, at("/corsY"), nm); pval <- stored(path, at("/pval"), nm)
  A <- stored(path, at("/A"), nm); W <- stored(path, at("/weights"), nm); S <- stored(path, at("/scores"), nm)
  for (t in nm) {
    expect_values(flip(cors[[t]]), ref$corsY[[t]], 1e-8)
    expect_values(pval[[t]], ref$pval[[t]], 1e-6)
    expect_values(flip(A[[t]]), ref$scores[[t]]$A, 1e-7)
    expect_values(flip(W[[t]]), ref$scores[[t]]$W, 1e-7)
    expect_values(flip(S[[t]]), ref$scores[[t]]$S, 1e-7)
    expect_identical(is.nan(S[[t]]), is.na(ref$scores[[t]]$S))
    expect_identical(is.na(S[[t]]), is.nan(S[[t]]))
    present <- ref$K[[t]] != 0
    expect_equal(apply(S[[t]][present, ], 2, sd), c(comp1 = 1, comp2 = 1), tolerance = 1e-10)
  }
  ave <- stored(path, at("/AVE"), c("AVE_X", "AVE_outer", "AVE_inner"))
  expect_values(ave$AVE_X, ref$AVE_X, 1e-8)
  expect_values(ave$AVE_outer, matrix(ref$AVE_outer), 1e-8)
  expect_values(ave$AVE_inner, matrix(ref$AVE_inner), 1e-10)
  expect_values(ave$AVE_inner, matrix(res$eig_values), 0)
}
