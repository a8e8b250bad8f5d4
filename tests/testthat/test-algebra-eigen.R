# Eigendecompositions of the block algebra: the Spectra wrapper, the sampled
# symmetry test and the stored-matrix routine with its small and large paths.
# Numbers are checked against base R's eigen(); stored results are read with
# hdf5r.

eig <- function() test_module("eigen")

# Q diag(d) Q' for a random orthogonal Q: exactly symmetric, known spectrum.
sym_fixture <- function(d, seed = 1) {
  set.seed(seed)
  n <- length(d)
  Q <- qr.Q(qr(matrix(rnorm(n * n), n)))
  A <- Q %*% (d * t(Q))
  (A + t(A)) / 2
}

# The symmetric matrix whose lower triangle is that of X.
lower_sym <- function(X) {
  X[upper.tri(X)] <- t(X)[upper.tri(X)]
  X
}

# Columns of V equal those of W up to sign (both with unit columns).
expect_same_vectors <- function(V, W, tol = 1e-6, info = NULL) {
  expect_equal(dim(V), dim(W), info = info)
  expect_lt(max(abs(abs(colSums(V * W)) - 1)), tol)
}

spectra <- function(X, k, which = "LM", ncv = 0L, center = FALSE, scale = FALSE, tol = 1e-10, maxit = 1000L) {
  eig()("t_eigen_spectra", X, as.integer(k), which, as.integer(ncv), center, scale, tol, as.integer(maxit))
}

stored <- function(file, dataset, k, which = "LM", ncv = 0L, center = FALSE, scale = FALSE, tol = 1e-10,
                   maxit = 1000L, vectors = TRUE, overwrite = TRUE, small_max = NULL, group = "g") {
  eig()("t_eigen_hdf5", file, group, dataset, as.integer(k), which, as.integer(ncv), center, scale, tol,
        as.integer(maxit), vectors, overwrite, small_max)
}

put <- function(file, name, X, level = 4L, group = "g") eig()("t_put", file, group, name, X, as.integer(level))

# Members of a group (character(0) when it does not exist), and a dataset read
# as R sees it.
h5_members <- function(file, group) {
  f <- hdf5r::H5File$new(file, mode = "r")
  on.exit(f$close_all())
  parts <- strsplit(group, "/")[[1]]
  for (i in seq_along(parts)) {
    if (!f$exists(paste(parts[1:i], collapse = "/"))) return(character())
  }
  sort(names(f[[group]]))
}
h5_get <- function(file, path) {
  f <- hdf5r::H5File$new(file, mode = "r")
  on.exit(f$close_all())
  f[[path]]$read(drop = FALSE)
}

# P D P^-1 with eigenvalues 8, 6 + 4i, 6 - 4i and then `rest` (real):
# non-symmetric, dominant values well separated in magnitude.
complex_fixture <- function(rest, seed = 9) {
  set.seed(seed)
  n <- length(rest) + 3
  D <- diag(c(8, 0, 0, rest))
  D[2:3, 2:3] <- matrix(c(6, -4, 4, 6), 2)
  P <- diag(n) + matrix(rnorm(n * n), n) / 10
  P %*% D %*% solve(P)
}

# Largest residual |A v - lambda v| of complex eigenpairs given by parts.
complex_residual <- function(A, vr, vi, lr, li) {
  V <- matrix(complex(real = vr, imaginary = vi), nrow(vr))
  L <- complex(real = lr, imaginary = li)
  max(Mod(A %*% V - V %*% diag(L, length(L))))
}

test_that("the size rules give k and ncv within Spectra's bounds", {
  # n, k, ncv -> k and ncv of the in-memory solver, ncv of the stored routine
  cases <- list(
    list(10, 0, 0, c(6, 10)), list(10, 12, 0, c(9, 10)), list(10, 9, 0, c(9, 10)),
    list(10, 3, 4, c(3, 5)), list(10, 3, 99, c(3, 10)), list(1, 0, 0, c(0, 1)), list(2, 1, 0, c(1, 2)),
    list(100, 3, 0, c(3, 7)), list(100, 3, 4, c(3, 5)), list(100, 3, 50, c(3, 50)), list(100, 3, -1, c(3, 7))
  )
  for (cs in cases) {
    got <- eig()("t_eigen_sizes", as.integer(cs[[1]]), as.integer(cs[[2]]), as.integer(cs[[3]]))
    expect_equal(got[1:2], cs[[4]], info = paste(unlist(cs[1:3]), collapse = " "))
    # The stored routine's rule gives the same ncv for a partial request.
    if (cs[[2]] > 0 && cs[[2]] < cs[[1]]) expect_equal(got[3], cs[[4]][2], info = paste(unlist(cs[1:3]), collapse = " "))
  }
})

test_that("symmetric input matches eigen() for every selection rule, k and ncv at their edges", {
  n <- 60
  d <- (-1)^(1:n) * (1:n)  # distinct values and magnitudes, both signs
  A <- sym_fixture(d)
  ref <- eigen(A, symmetric = TRUE)
  by_value <- function(idx) idx[order(-ref$values[idx])]
  top_mod <- function(m) by_value(order(-abs(ref$values))[1:m])
  low_mod <- function(m) by_value(order(abs(ref$values))[1:m])
  cases <- list(
    list("LA", 4, 0, 1:4), list("SA", 4, 0, (n - 3):n), list("LM", 5, 0, top_mod(5)),
    list("SM", 3, 40, low_mod(3)), list("??", 3, 0, top_mod(3)),
    list("LA", 1, 2, 1), list("LA", n - 1, 0, 1:(n - 1)), list("LM", 0, 0, top_mod(6)),
    list("LA", n + 5, 0, 1:(n - 1)), list("SA", 3, 1000, (n - 2):n)
  )
  for (cs in cases) {
    label <- sprintf("which %s, k %d, ncv %d", cs[[1]], cs[[2]], cs[[3]])
    r <- spectra(A, cs[[2]], cs[[1]], cs[[3]])
    idx <- cs[[4]]
    expect_true(r$converged, info = label)
    expect_true(r$symmetric, info = label)
    expect_equal(r$values_real, ref$values[idx], tolerance = 1e-9, info = label)
    expect_same_vectors(r$vectors_real, ref$vectors[, idx, drop = FALSE], info = label)
    expect_identical(r$values_imag, numeric(length(idx)), info = label)
    expect_identical(r$vectors_imag, matrix(0, n, length(idx)), info = label)
  }
})

test_that("centring and scaling act on the columns; a symmetric input keeps the symmetric solver", {
  A <- sym_fixture(c(30, 20, 10, 5, seq(1, 0.1, length.out = 26)), seed = 4) + 1
  for (cs in list(c(TRUE, FALSE), c(FALSE, TRUE), c(TRUE, TRUE))) {
    label <- paste("center", cs[1], "scale", cs[2])
    W <- lower_sym(scale(A, center = cs[1], scale = cs[2]))
    ref <- eigen(W, symmetric = TRUE)
    r <- spectra(A, 3, "LA", center = cs[1], scale = cs[2])
    expect_true(r$symmetric, info = label)
    expect_equal(r$values_real, ref$values[1:3], tolerance = 1e-9, info = label)
    expect_same_vectors(r$vectors_real, ref$vectors[, 1:3], info = label)
  }
})

test_that("a non-symmetric input goes to the general solver, with imaginary parts", {
  A <- complex_fixture(seq(2, 0.1, length.out = 27))
  ref <- eigen(A)$values
  r <- spectra(A, 3, "LM")
  expect_true(r$converged)
  expect_false(r$symmetric)
  got <- complex(real = r$values_real, imaginary = r$values_imag)
  want <- ref[order(-Mod(ref))][1:3]
  expect_equal(Mod(got), Mod(want), tolerance = 1e-9)
  expect_equal(sort(Im(got)), sort(Im(want)), tolerance = 1e-9)
  expect_gt(max(abs(r$values_imag)), 1)
  expect_lt(complex_residual(A, r$vectors_real, r$vectors_imag, r$values_real, r$values_imag), 1e-8)
  # Other rules: every returned pair is an eigenpair of A.
  for (w in c("LR", "SR")) {
    r <- spectra(A, 4, w)
    expect_true(r$converged, info = w)
    expect_lt(complex_residual(A, r$vectors_real, r$vectors_imag, r$values_real, r$values_imag), 1e-8)
  }
  # Below 4 x 4 the symmetry test answers TRUE: the symmetric solver reads the
  # lower triangle.
  B <- matrix(c(4, 1, 0, 7, 3, 1, 9, 8, 2), 3)
  r <- spectra(B, 0)
  expect_true(r$symmetric)
  expect_equal(r$values_real, eigen(lower_sym(B), symmetric = TRUE)$values[1:2], tolerance = 1e-9)
})

test_that("bad sizes end in Spectra's texts behind the wrapper's prefix, word for word", {
  set.seed(5)
  cases <- list(
    list(matrix(rnorm(100), 10), 9, "nev must satisfy 1 <= nev <= n - 2, n is the size of matrix"),
    list(matrix(rnorm(100), 10), 20, "nev must satisfy 1 <= nev <= n - 2, n is the size of matrix"),
    list(matrix(2, 1, 1), 0, "nev must satisfy 1 <= nev <= n - 1, n is the size of matrix"),
    list(matrix(2, 1, 1), 1, "nev must satisfy 1 <= nev <= n - 1, n is the size of matrix"),
    list(matrix(1, 3, 4), 1, "Matrix must be square for eigendecomposition")
  )
  for (cs in cases) {
    expect_error(spectra(cs[[1]], cs[[2]]), paste0("RcppzqvEigen_spectra: ", cs[[3]]), fixed = TRUE)
  }
})

test_that("an iteration limit too small gives converged FALSE and empty arrays, no error", {
  n <- 300
  A <- sym_fixture(1 + (1:n) * 1e-6, seed = 3)  # tightly clustered spectrum
  r <- spectra(A, 5, "LM", ncv = 7, tol = 1e-12, maxit = 1)
  expect_false(r$converged)
  expect_true(r$symmetric)
  expect_length(r$values_real, 0)
  expect_equal(dim(r$vectors_real), c(0L, 0L))
})

test_that("the symmetry test compares entries against the scale of the entries it read", {
  sym <- function(n, seed = 6) {
    set.seed(seed)
    X <- matrix(rnorm(n * n), n)
    X + t(X)
  }
  skew <- function(X, e) X + e * upper.tri(X)
  big_diag <- function(X) {
    X[1, 1] <- 1e12
    X
  }
  # matrix, samples, symmetric?
  cases <- list(
    list("order 3 is never looked at", matrix(1:9, 3), 100, TRUE),
    list("not square", matrix(0, 4, 5), 100, FALSE),
    list("order 4, asymmetry 1e-6", skew(sym(4), 1e-6), 100, FALSE),
    list("order 50, asymmetry within 1e-12 of max|A|", skew(sym(50) * 1e6, 1e-7), 100, TRUE),
    list("order 50, asymmetry 1e-9", skew(sym(50), 1e-9), 100, FALSE),
    list("order 50, max|A| over all entries", big_diag(skew(sym(50), 1e-6)), 100, TRUE),
    list("order 200, exactly symmetric", sym(200), 100, TRUE),
    list("order 200, asymmetric everywhere", skew(sym(200), 1e-6), 100, FALSE),
    list("order 200, asymmetry within 1e-12 of the sampled entries", skew(sym(200) * 1e8, 1e-5), 100, TRUE),
    # The sampled test takes max|A| over the sampled pairs, which never hold
    # the huge diagonal entry: the asymmetry 1e-6 of entries near 1 counts.
    list("order 200, max|A| over the sampled pairs", big_diag(skew(sym(200), 1e-6)), 100, FALSE),
    list("order 200, no samples", skew(sym(200), 1), 0, TRUE)
  )
  for (cs in cases) {
    yes <- eig()("t_is_symmetric", cs[[2]], as.integer(cs[[3]]), 5L)
    expect_identical(yes, if (cs[[4]]) 5L else 0L, info = cs[[1]])
  }
})

test_that("the dense symmetric solver matches eigen() on the lower triangle for every request", {
  set.seed(13)
  n <- 9
  X <- matrix(rnorm(n * n), n)  # only its lower triangle is read
  ref <- eigen(lower_sym(X), symmetric = TRUE)
  asc <- rev(ref$values)
  W <- ref$vectors[, n:1]
  solve <- function(A, count, vectors = TRUE) eig()("t_symmetric_eigen", A, as.integer(count), vectors)
  # count (< 0: every pair), vectors -> the pairs returned, ascending
  cases <- list(list(-1, TRUE, 1:n), list(-1, FALSE, 1:n), list(3, TRUE, (n - 2):n), list(0, TRUE, n),
                list(n, TRUE, 1:n), list(n + 4, TRUE, 1:n))
  for (cs in cases) {
    label <- paste(cs[[1]], cs[[2]])
    r <- solve(X, cs[[1]], cs[[2]])
    expect_equal(r$values, asc[cs[[3]]], tolerance = 1e-12, info = label)
    if (cs[[2]]) {
      expect_same_vectors(r$vectors, W[, cs[[3]], drop = FALSE], tol = 1e-10, info = label)
    } else {
      expect_null(r$vectors, info = label)
    }
  }
  # Every pair by the largest-pairs driver is base R's own computation.
  r <- solve(X, n)
  expect_identical(r$values, asc)
  expect_identical(r$vectors, W)
  expect_identical(solve(matrix(0, 0, 0), -1)$values, numeric(0))
  # A value that is not finite in the lower triangle is refused; the upper
  # triangle is never read.
  for (count in c(-1, 3)) {
    bad <- X
    bad[4, 2] <- NaN
    expect_null(solve(bad, count), info = count)
    bad[4, 2] <- Inf
    expect_null(solve(bad, count), info = count)
    up <- X
    up[2, 4] <- NaN
    expect_equal(solve(up, count)$values, solve(X, count)$values, info = count)
  }
  expect_null(solve(matrix(1, 3, 4), -1))
  expect_null(solve(matrix(1, 3, 4), 2))
})

# ---- the stored-matrix routine ----

test_that("full requests store every value by decreasing value, and vectors only when asked", {
  file <- tmp_h5()
  n <- 30
  A <- sym_fixture(seq(3, -2, length.out = n), seed = 7)
  ref <- eigen(A, symmetric = TRUE)
  put(file, "S4", A, level = 4L)
  put(file, "S0", A, level = 0L)
  # dataset, k, vectors -> members and filters
  cases <- list(
    list("S4", 0, TRUE, c("values", "vectors"), c("shuffle", "deflate4")),
    list("S4", n, FALSE, "values", c("shuffle", "deflate4")),
    list("S0", -3, TRUE, c("values", "vectors"), character())
  )
  for (cs in cases) {
    label <- paste(cs[[1]], cs[[2]], cs[[3]])
    group <- paste0("EIGEN/", cs[[1]])
    stored(file, cs[[1]], cs[[2]], vectors = cs[[3]])
    expect_identical(h5_members(file, group), cs[[4]], info = label)
    expect_equal(h5_get(file, paste0(group, "/values")), matrix(ref$values, 1), tolerance = 1e-10, info = label)
    if (cs[[3]]) expect_same_vectors(h5_get(file, paste0(group, "/vectors")), ref$vectors, info = label)
    expect_setequal(h5_layout(file, paste0(group, "/values"))$filters, cs[[5]])
    f <- hdf5r::H5File$new(file, mode = "a")
    f$link_delete(group)
    f$close_all()
  }
})

test_that("partial requests store k pairs; imaginary datasets only when they matter", {
  file <- tmp_h5()
  n <- 30
  S <- sym_fixture(c(10, 9, 8, seq(1, 0.1, length.out = n - 3)), seed = 8)
  C <- complex_fixture(seq(1, 0.1, length.out = n - 3))  # complex spectrum
  set.seed(9)
  P <- diag(n) + matrix(rnorm(n * n), n) / 10
  R <- P %*% diag(c(10, 9, 8, seq(1, 0.1, length.out = n - 3))) %*% solve(P)  # real spectrum
  for (nm in c("S", "C", "R")) put(file, nm, get(nm))
  # dataset, vectors -> members
  cases <- list(
    list("S", TRUE, c("values", "vectors")), list("S", FALSE, "values"),
    list("C", TRUE, c("values", "values_imag", "vectors", "vectors_imag")),
    list("C", FALSE, c("values", "values_imag")),
    list("R", TRUE, c("values", "vectors"))
  )
  for (cs in cases) {
    label <- paste(cs[[1]], cs[[2]])
    group <- paste0("EIGEN/", cs[[1]])
    X <- get(cs[[1]])
    stored(file, cs[[1]], 3, vectors = cs[[2]])
    expect_identical(h5_members(file, group), cs[[3]], info = label)
    values <- h5_get(file, paste0(group, "/values"))
    expect_equal(dim(values), c(1L, 3L), info = label)
    if (cs[[1]] == "S") expect_equal(drop(values), eigen(S, symmetric = TRUE)$values[1:3], tolerance = 1e-9)
    if (cs[[1]] == "R") expect_equal(drop(values), c(10, 9, 8), tolerance = 1e-8)
    if (cs[[1]] == "C" && cs[[2]]) {
      vi <- h5_get(file, paste0(group, "/values_imag"))
      ref <- eigen(C)$values
      expect_equal(Mod(complex(real = drop(values), imaginary = drop(vi))), Mod(ref[order(-Mod(ref))][1:3]),
                   tolerance = 1e-9)
      expect_lt(complex_residual(C, h5_get(file, paste0(group, "/vectors")),
                                 h5_get(file, paste0(group, "/vectors_imag")), drop(values), drop(vi)), 1e-8)
    }
    if (cs[[1]] != "C" && cs[[2]]) {
      V <- h5_get(file, paste0(group, "/vectors"))
      expect_lt(max(abs(X %*% V - V %*% diag(drop(values)))), 1e-8)
    }
    f <- hdf5r::H5File$new(file, mode = "a")
    f$link_delete(group)
    f$close_all()
  }
})

test_that("overwrite off keeps existing results and ends in the storage error", {
  file <- tmp_h5()
  A <- sym_fixture(c(5, 4, 3, 2, 1, 0.5, 0.25, 0.1))
  put(file, "A", A)
  stored(file, "A", 3)
  expect_error(stored(file, "A", 5, overwrite = FALSE),
               "^Dataset already exits, please set overwrite = true to overwrite the existing dataset \\(DataSet IException\\)$")
  expect_equal(drop(h5_get(file, "EIGEN/A/values")), c(5, 4, 3), tolerance = 1e-9)
  stored(file, "A", 5, overwrite = TRUE)
  expect_equal(drop(h5_get(file, "EIGEN/A/values")), c(5, 4, 3, 2, 1), tolerance = 1e-9)
})

test_that("failures write nothing and reach the caller with stacked prefixes", {
  file <- tmp_h5()
  set.seed(10)
  put(file, "rect", matrix(rnorm(12), 3, 4))
  put(file, "one", matrix(2.5, 1, 1))
  put(file, "hard", sym_fixture(1 + (1:300) * 1e-6, seed = 3))
  put(file, "gen", matrix(rnorm(100), 10))
  put(file, "empty", matrix(0, 0, 0), level = 0L)  # chunks cannot be empty
  nan <- sym_fixture(c(4, 3, 2, 1))
  nan[3, 2] <- NaN  # in the lower triangle, which the dense solver reads
  put(file, "nan", nan)
  block <- "RcppzqvEigen_hdf5: RcppzqvEigen_hdf5_Block: "
  # dataset, k, ncv, maxit, small_max -> message
  cases <- list(
    list("rect", 2, 0, 1000, NULL, "RcppzqvEigen_hdf5: Matrix must be square for eigendecomposition"),
    list("empty", 0, 0, 1000, NULL, "RcppzqvEigen_hdf5: Matrix must not be empty for eigendecomposition"),
    list("nan", 0, 0, 1000, NULL, "RcppzqvEigen_hdf5: SelfAdjointEigenSolver failed to converge"),
    list("hard", 5, 7, 1, NULL, "RcppzqvEigen_hdf5: Eigendecomposition failed to converge"),
    list("hard", 5, 7, 1, 1, paste0(block, "Eigendecomposition failed to converge")),
    list("gen", 9, 0, 1000, NULL,
         "RcppzqvEigen_hdf5: RcppzqvEigen_spectra: nev must satisfy 1 <= nev <= n - 2, n is the size of matrix"),
    list("gen", 0, 0, 1000, 1,
         paste0(block, "RcppzqvEigen_spectra: nev must satisfy 1 <= nev <= n - 2, n is the size of matrix")),
    list("one", 0, 0, 1000, 1,
         paste0(block, "RcppzqvEigen_spectra: nev must satisfy 1 <= nev <= n - 1, n is the size of matrix"))
  )
  for (cs in cases) {
    label <- paste(cs[[1]], cs[[2]], is.null(cs[[5]]))
    expect_error(stored(file, cs[[1]], cs[[2]], ncv = cs[[3]], tol = 1e-12, maxit = cs[[4]], small_max = cs[[5]]),
                 cs[[6]], fixed = TRUE, info = label)
    expect_identical(h5_members(file, paste0("EIGEN/", cs[[1]])), character(), info = label)
  }
  # Order 1 on the small path is a full request.
  for (k in c(0, 1, 4)) {
    stored(file, "one", k)
    expect_equal(h5_get(file, "EIGEN/one/values"), matrix(2.5))
    expect_equal(abs(h5_get(file, "EIGEN/one/vectors")), matrix(1))
  }
  # A missing dataset is the storage layer's error, unprefixed.
  expect_error(stored(file, "absent", 2), "^please create Dataset before proceed$")
})

test_that("the large path (held transposed) equals the small path", {
  file <- tmp_h5()
  n <- 40
  A <- sym_fixture(c(12, 11, 10, 9, seq(2, 0.1, length.out = n - 4)), seed = 11)
  ref <- eigen(A, symmetric = TRUE)
  put(file, "A", A)
  for (k in c(3, 1)) {
    reads <- stored(file, "A", k, small_max = 1)
    expect_gt(reads, 0)
    large <- list(h5_get(file, "EIGEN/A/values"), h5_get(file, "EIGEN/A/vectors"))
    stored(file, "A", k)
    expect_equal(large[[1]], h5_get(file, "EIGEN/A/values"), tolerance = 1e-12, info = k)
    expect_same_vectors(large[[2]], h5_get(file, "EIGEN/A/vectors"), tol = 1e-10, info = k)
    expect_equal(drop(large[[1]]), ref$values[1:k], tolerance = 1e-9, info = k)
  }
  # A full request there is a partial solve of n - 1 values.
  stored(file, "A", 0, small_max = 1)
  expect_equal(drop(h5_get(file, "EIGEN/A/values")), ref$values[1:(n - 1)], tolerance = 1e-9)
  expect_same_vectors(h5_get(file, "EIGEN/A/vectors"), ref$vectors[, 1:(n - 1)])
  # Centring is applied to the transposed matrix's columns before the
  # symmetry test, so the centred matrix takes the general solver.
  stored(file, "A", 3, center = TRUE, small_max = 1)
  W <- scale(t(A), center = TRUE, scale = FALSE)
  want <- eigen(W)$values
  expect_equal(Mod(drop(h5_get(file, "EIGEN/A/values"))), Mod(want[order(-Mod(want))][1:3]), tolerance = 1e-9)
})

test_that("the large path decomposes the transpose of a non-symmetric matrix", {
  file <- tmp_h5()
  n <- 30
  set.seed(12)
  P <- diag(n) + matrix(rnorm(n * n), n) / 10
  R <- P %*% diag(c(10, 9, 8, seq(1, 0.1, length.out = n - 3))) %*% solve(P)
  put(file, "R", R)
  stored(file, "R", 3, small_max = 1)
  values <- drop(h5_get(file, "EIGEN/R/values"))
  V <- h5_get(file, "EIGEN/R/vectors")
  expect_equal(values, c(10, 9, 8), tolerance = 1e-8)
  expect_lt(max(abs(t(R) %*% V - V %*% diag(values))), 1e-8)
  expect_gt(max(abs(R %*% V - V %*% diag(values))), 1e-3)
})

test_that("imaginary datasets follow the overwrite flag on the small path and are always replaced on the large", {
  file <- tmp_h5()
  put(file, "C", complex_fixture(seq(1, 0.1, length.out = 27)))
  drop_real <- function() {
    f <- hdf5r::H5File$new(file, mode = "a")
    on.exit(f$close_all())
    f$link_delete("EIGEN/C/values")
    f$link_delete("EIGEN/C/vectors")
  }
  stored(file, "C", 3)
  drop_real()
  expect_error(stored(file, "C", 3, overwrite = FALSE),
               "^Dataset already exits, please set overwrite = true to overwrite the existing dataset \\(DataSet IException\\)$")
  drop_real()
  stored(file, "C", 3, overwrite = FALSE, small_max = 1)
  expect_identical(h5_members(file, "EIGEN/C"), c("values", "values_imag", "vectors", "vectors_imag"))
})
