# Numeric helpers of the reliability diagnostics and the two subspace overlaps.

rel <- function() test_module("reliability")

# Plain-R references.
ref_qr_rank <- function(A) {
  d <- abs(diag(qr.R(qr(A, LAPACK = TRUE))))
  if (!length(d) || max(d) == 0) 0L else sum(d > 1e-7 * max(d))
}
ref_overlap <- function(A, B) {
  k <- ncol(A)
  sum(crossprod(qr.Q(qr(A))[, 1:k, drop = FALSE], qr.Q(qr(B))[, 1:k, drop = FALSE])^2) / k
}
overlap <- function(A, B) zq("_zelqa_reliability_subspace_overlap", A, B)
proj <- function(Pa, Pb, L) zq("_zelqa_reliability_proj_overlap", Pa, Pb, L)

test_that("assert_sym refuses material asymmetry relative to the largest entry", {
  m <- rel()
  base <- function(scale, d) { M <- diag(3) * scale; M[1, 2] <- M[2, 1] + d; M }
  cases <- list(
    list(scale = 0.5, d = 5e-9, ok = TRUE),   # absolute threshold 1e-8 below 1
    list(scale = 0.5, d = 2e-8, ok = FALSE),
    list(scale = 1e6, d = 1e-3, ok = TRUE),   # relative: 1e-3 < 1e-2
    list(scale = 1e6, d = 0.02, ok = FALSE),
    list(scale = 1, d = 1e-8, ok = TRUE))     # the threshold itself passes
  for (cs in cases) {
    M <- base(cs$scale, cs$d)
    if (cs$ok) expect_null(m("t_assert_sym", M, "ctx"), info = paste(cs$scale, cs$d))
    else expect_error(m("t_assert_sym", M, "ctx"), "^ctx: input matrix materially asymmetric$",
                      info = paste(cs$scale, cs$d))
  }
  X <- matrix(c(1, 2, 4, 3), 2)
  got <- m("t_asymmetry_and_sym", X)
  expect_equal(got$asym, 2)
  expect_equal(got$sym, 0.5 * (X + t(X)))
  expect_true(got$finite)
  expect_false(m("t_asymmetry_and_sym", matrix(c(1, NaN, 0, 1), 2))$finite)
  expect_false(m("t_asymmetry_and_sym", matrix(c(1, -Inf, 0, 1), 2))$finite)
})

test_that("qr_rank and thin_Q agree with R's pivoted QR", {
  m <- rel()
  set.seed(1)
  A <- matrix(rnorm(18), 6, 3)
  cases <- list(full = A, sum_column = cbind(A[, 1:2], A[, 1] + A[, 2]),
                zero = matrix(0, 4, 2), wide = matrix(rnorm(12), 3, 4),
                scaled_tiny = cbind(A[, 1], A[, 2] * 1e-9))
  for (nm in names(cases)) {
    expect_identical(m("t_qr_rank", cases[[nm]]), ref_qr_rank(cases[[nm]]), info = nm)
  }
  expect_identical(m("t_qr_rank", cases$sum_column), 2L)
  Q <- m("t_thin_Q", A)
  expect_equal(dim(Q), c(6L, 3L))
  expect_equal(crossprod(Q), diag(3), tolerance = 1e-12)
  expect_equal(Q %*% crossprod(Q, A), A, tolerance = 1e-12)   # spans col(A)
})

test_that("eig_desc gives descending eigenpairs of the symmetric part", {
  m <- rel()
  e <- m("t_eig_desc", diag(c(1, 3, 2)))
  expect_equal(e$values, c(3, 2, 1))
  expect_equal(abs(e$vectors[, 1]), c(0, 1, 0))
  set.seed(2)
  S <- crossprod(matrix(rnorm(30), 6, 5))
  S_asym <- S + outer(1:5, 1:5) * 1e-3 * upper.tri(S)    # decomposed through its symmetric part
  for (X in list(S, S_asym)) {
    Ss <- 0.5 * (X + t(X))
    e <- m("t_eig_desc", X)
    expect_equal(e$values, eigen(Ss, symmetric = TRUE)$values, tolerance = 1e-12)
    expect_equal(Ss %*% e$vectors, e$vectors %*% diag(e$values), tolerance = 1e-10)
    expect_equal(crossprod(e$vectors), diag(5), tolerance = 1e-12)
  }
})

test_that("read_dimname returns the stored names, empty when none are stored", {
  m <- rel()
  f <- tmp_h5()
  X <- matrix(1:6 + 0, 2, 3)
  m("t_write_table", f, "g", "named", X, 6L, c("r1", "r2"), c("a", "b", "c"))
  m("t_write_table", f, "g", "bare", X, 0L, NULL, NULL)
  expect_identical(m("t_read_dimname", f, "g", "named", "rownames"), c("r1", "r2"))
  expect_identical(m("t_read_dimname", f, "g", "named", "colnames"), c("a", "b", "c"))
  expect_identical(m("t_read_dimname", f, "g", "bare", "colnames"), character(0))
  expect_error(m("t_read_dimname", f, "g", "named", "names"), "^dataset has no names$")
  # The storage layer's own errors pass unchanged.
  expect_error(m("t_read_dimname", f, "g", "missing", "rownames"), "^please create Dataset before proceed$")
})

test_that("subspace_overlap: identical, orthogonal, re-based and general frames", {
  set.seed(3)
  A <- matrix(rnorm(24), 8, 3)
  B <- matrix(rnorm(24), 8, 3)
  E <- diag(6)
  R <- matrix(c(2, 1, 0, -1, 3, 1, 0.5, 0, 1), 3)   # invertible
  cases <- list(
    list(A = A, B = A, want = 1),
    list(A = E[, 1:2], B = E[, 3:4], want = 0),
    list(A = A, B = A %*% R, want = 1),
    list(A = A %*% R, B = B, want = ref_overlap(A, B)),
    list(A = A, B = B, want = ref_overlap(A, B)),
    list(A = A[, 1, drop = FALSE], B = B[, 1, drop = FALSE], want = ref_overlap(A[, 1, drop = FALSE], B[, 1, drop = FALSE])))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    expect_equal(overlap(cs$A, cs$B), cs$want, tolerance = 1e-12, info = i)
  }
})

test_that("subspace_overlap of a rank-deficient frame is NA, not an error", {
  set.seed(4)
  A <- matrix(rnorm(15), 5, 3)
  deficient <- cbind(A[, 1:2], A[, 1] - A[, 2])
  for (args in list(list(matrix(rnorm(12), 3, 4), matrix(rnorm(12), 3, 4)),
                    list(deficient, A), list(A, deficient), list(matrix(0, 5, 3), A))) {
    expect_identical(do.call(overlap, args), NA_real_)
  }
})

test_that("subspace_overlap checks rows, then columns, then k, then finiteness", {
  p <- "reliability_subspace_overlap error: subspace_overlap: "
  A <- matrix(1:10 + 0, 5, 2)
  cases <- list(
    list(A = matrix(0, 5, 0), B = matrix(0, 6, 1), msg = "row count differs"),
    list(A = A, B = matrix(0, 5, 3), msg = "col count differs"),
    list(A = matrix(0, 5, 0), B = matrix(0, 5, 0), msg = "need >= 1 column"),
    list(A = replace(A, 3, NaN), B = replace(A, 1, Inf), msg = "non-finite frame entry"),
    list(A = A, B = replace(A, 1, NA), msg = "non-finite frame entry"))
  for (cs in cases) {
    expect_error(overlap(cs$A, cs$B), paste0(p, cs$msg), fixed = TRUE, info = cs$msg)
  }
  expect_error(overlap(1:3, A), "Not a matrix.", fixed = TRUE)
})

test_that("proj_overlap: value and checks in their order", {
  set.seed(5)
  V <- qr.Q(qr(matrix(rnorm(20), 5, 4)))
  Pa <- tcrossprod(V[, 1:2])
  Pb <- tcrossprod(V[, c(1, 3)])
  expect_equal(proj(Pa, Pa, 2L), 1, tolerance = 1e-12)
  expect_equal(proj(Pa, Pb, 2L), sum(Pa * Pb) / 2, tolerance = 1e-12)
  expect_equal(proj(Pa, Pb, 2L), 0.5, tolerance = 1e-12)
  p <- "reliability_proj_overlap error: "
  asym <- Pa; asym[1, 2] <- asym[1, 2] + 0.1
  cases <- list(
    list(Pa = diag(3), Pb = matrix(0, 3, 4), L = 9L, msg = "proj_overlap: projectors must be square"),
    list(Pa = diag(3), Pb = diag(4), L = 1L, msg = "proj_overlap: dim mismatch"),
    list(Pa = Pa, Pb = Pb, L = 0L, msg = "proj_overlap: need 1 <= L <= nrow(P)"),
    list(Pa = Pa, Pb = Pb, L = 6L, msg = "proj_overlap: need 1 <= L <= nrow(P)"),
    list(Pa = asym, Pb = replace(Pb, 2, Inf), L = 2L, msg = "proj_overlap: non-finite projector entry"),
    list(Pa = asym, Pb = asym, L = 2L, msg = "proj_overlap(Pa): input matrix materially asymmetric"),
    list(Pa = Pa, Pb = asym, L = 2L, msg = "proj_overlap(Pb): input matrix materially asymmetric"))
  for (cs in cases) {
    expect_error(proj(cs$Pa, cs$Pb, cs$L), paste0(p, cs$msg), fixed = TRUE, info = cs$msg)
  }
})
