# Reference fit, subspace fit, sensitivity, query diagnostics and block inputs,
# against plain-R references and by property.

symp <- function(X) 0.5 * (X + t(X))
dsc <- function(D, X) outer(D, D) * X                      # diag(D) X diag(D)
proj_of <- function(V, L) tcrossprod(V[, seq_len(L), drop = FALSE])

# A PSD Gram over n participants with zero rows and columns for the absent.
padded_gram <- function(n, present, rank = 3) {
  X <- matrix(rnorm(n * rank), n, rank)
  X[!present, ] <- 0
  tcrossprod(X)
}

ref_reference_fit <- function(Gl, pres, lam, L, balanced) {
  n <- nrow(Gl[[1]]); J <- length(Gl)
  D <- 1 / sqrt(Reduce(`+`, lapply(pres, function(p) as.numeric(p[1:n] != 0))))
  Rl <- lapply(1:J, function(j) solve(Gl[[j]] + lam[j] * diag(n)))
  Tl <- Map(`%*%`, Gl, Rl)
  w <- rep(1, J); cL <- rep(NA_real_, J)
  if (balanced) {
    cL <- sapply(Tl, function(T) sum(eigen(symp(dsc(D, T)), TRUE, TRUE)$values[1:L]))
    w <- (1 / cL) * J / sum(1 / cL)
  }
  e <- eigen(symp(dsc(D, Reduce(`+`, Map(`*`, w, Tl)))), symmetric = TRUE)
  list(S = symp(dsc(D, Reduce(`+`, Map(`*`, w, Tl)))), mu = e$values, V = e$vectors, D = D, Rlist = Rl,
       gap = e$values[L] - e$values[L + 1], w = w, cL = cL)
}

ref_fit <- function(Gl, pres, lam, L, balanced) zq("_zelqa_reliability_reference_fit", Gl, pres, lam, L, balanced)

test_that("reference fit agrees with the plain-R reference", {
  set.seed(11)
  n <- 6
  all_in <- rep(TRUE, n)
  some <- list(c(TRUE, TRUE, TRUE, TRUE, FALSE, FALSE), c(FALSE, TRUE, TRUE, TRUE, TRUE, TRUE),
               c(TRUE, FALSE, TRUE, FALSE, TRUE, TRUE))
  cases <- list(
    list(name = "all present, unbalanced", pres = list(all_in, all_in), lam = c(0.5, 2), L = 2L, bal = FALSE),
    list(name = "all present, balanced", pres = list(all_in, all_in), lam = c(0.5, 2), L = 2L, bal = TRUE),
    list(name = "absent participants, balanced", pres = some, lam = c(1, 0.3, 3), L = 2L, bal = TRUE),
    list(name = "absent participants, unbalanced", pres = some, lam = c(1, 0.3, 3), L = 3L, bal = FALSE),
    list(name = "L = 1", pres = some, lam = c(1, 1, 1), L = 1L, bal = TRUE),
    list(name = "L = n - 1", pres = list(all_in, all_in), lam = c(0.2, 0.1), L = 5L, bal = TRUE, rank = 6))
  for (cs in cases) {
    Gl <- lapply(cs$pres, function(p) padded_gram(n, p, rank = if (is.null(cs$rank)) 4 else cs$rank))
    got <- ref_fit(Gl, cs$pres, cs$lam, cs$L, cs$bal)
    want <- ref_reference_fit(Gl, cs$pres, cs$lam, cs$L, cs$bal)
    expect_named(got, c("S", "V", "mu", "D", "Rlist", "gap", "L", "w", "cL", "rank_num", "balanced"))
    for (nm in c("S", "mu", "D", "Rlist", "gap", "w", "cL")) {
      expect_equal(got[[nm]], want[[nm]], tolerance = 1e-10, info = paste(cs$name, nm))
    }
    expect_equal(proj_of(got$V, cs$L), proj_of(want$V, cs$L), tolerance = 1e-10, info = cs$name)
    expect_equal(got$S %*% got$V, got$V %*% diag(got$mu), tolerance = 1e-10, info = cs$name)
    expect_equal(crossprod(got$V), diag(n), tolerance = 1e-10, info = cs$name)
    expect_identical(got$L, cs$L)
    expect_identical(got$balanced, cs$bal)
    if (cs$bal) {
      expect_equal(sum(got$w), length(Gl), tolerance = 1e-12)
      expect_true(all(got$rank_num >= cs$L))
    } else {
      expect_identical(got$w, rep(1, length(Gl)))
      expect_identical(got$cL, rep(NA_real_, length(Gl)))
      expect_identical(got$rank_num, rep(-1L, length(Gl)))
    }
    expect_null(attributes(got$S)$dimnames)
  }
})

test_that("reference fit: identity summands, equal blocks, masks read as logical", {
  set.seed(12)
  n <- 5
  G <- crossprod(matrix(rnorm(25), 5)) + diag(5)
  H <- crossprod(matrix(rnorm(25), 5)) + diag(5)
  # Invertible Grams without ridge: every summand is the identity.
  r <- ref_fit(list(G, H), list(rep(1, n), rep(TRUE, n)), c(0, 0), 2L, FALSE)
  expect_equal(r$S, diag(n), tolerance = 1e-10)
  expect_equal(r$mu, rep(1, n), tolerance = 1e-10)
  expect_equal(r$gap, 0, tolerance = 1e-10)
  # Two equal blocks balanced: equal ceilings, weights 1, the unbalanced S.
  bal <- ref_fit(list(G, G), list(rep(TRUE, n), rep(TRUE, n)), c(1, 1), 2L, TRUE)
  unb <- ref_fit(list(G, G), list(rep(TRUE, n), rep(TRUE, n)), c(1, 1), 2L, FALSE)
  expect_equal(bal$w, c(1, 1), tolerance = 1e-12)
  expect_equal(bal$cL[1], bal$cL[2], tolerance = 1e-12)
  expect_equal(bal$S, unb$S, tolerance = 1e-12)
  # NA counts as present; a longer mask has its tail ignored; numbers coerce.
  pres_na <- list(c(NA, TRUE, TRUE, FALSE, TRUE, FALSE, FALSE), c(0, 0, 2, 1, 1))
  r <- ref_fit(list(G, H), pres_na, c(1, 1), 1L, FALSE)
  expect_equal(r$D, 1 / sqrt(c(1, 1, 2, 1, 2)))
})

test_that("reference fit refuses bad input, in order, with its texts", {
  set.seed(13)
  n <- 5
  G <- crossprod(matrix(rnorm(25), 5))
  p <- rep(TRUE, n)
  pre <- "reliability_reference_fit error: "
  rank_msg <- function(label, r, L) paste0("block '", label, "' cannot be balanced: its summand has numerical rank ",
                                           r, ", below L = ", L, ", so its top-L ceiling is not defined. ",
                                           "Lower L, or leave this block out.")
  Z <- matrix(0, n, n)
  swap <- Z; swap[1, 2] <- swap[2, 1] <- 1      # indefinite, zero diagonal: no LDL'
  cases <- list(
    list(args = list(list(), list(), numeric(0), 1L, FALSE), msg = paste0(pre, "no blocks supplied")),
    list(args = list(list(G, G, G), list(p, p), c(1, 1, 1), 1L, FALSE),
         msg = "Glist, present and lambda must have the same length"),
    list(args = list(list(G, G), list(p, p), 1, 1L, FALSE), msg = "Glist, present and lambda must have the same length"),
    list(args = list(list(G, G[, -1]), list(p, p), c(1, 1), 1L, FALSE),
         msg = paste0(pre, "every block Gram must be n x n over the universe")),
    list(args = list(list(G[-1, -1], G), list(p, p), c(1, 1), 1L, FALSE),
         msg = paste0(pre, "every block Gram must be n x n over the universe")),
    list(args = list(list(G, G), list(p, p), c(1, 1), 5L, FALSE), msg = paste0(pre, "L must satisfy 1 <= L < n")),
    list(args = list(list(G, G), list(p, p), c(1, 1), 0L, FALSE), msg = paste0(pre, "L must satisfy 1 <= L < n")),
    list(args = list(list(G, G), list(p, p[-1]), c(1, 1), 1L, FALSE),
         msg = paste0(pre, "present[[2]] must have at least n = 5 entries")),
    list(args = list(list(G, G), list(replace(p, 3, FALSE), replace(p, 3, FALSE)), c(1, 1), 1L, FALSE),
         msg = paste0(pre, "participant present in no block: the availability weight 1/sqrt(K) is not defined")),
    list(args = list(list(G, swap), list(p, p), c(1, 0), 1L, FALSE),
         msg = paste0(pre, "block resolvent: the ridged Gram is not decomposable")),
    list(args = list(list(G, Z), list(p, p), c(1, 1), 2L, TRUE), msg = paste0(pre, rank_msg("2", 0, 2))),
    list(args = list(list(a = G, b = Z), list(p, p), c(1, 1), 2L, TRUE), msg = paste0(pre, rank_msg("b", 0, 2))),
    list(args = list(setNames(list(G, Z), c("a", "")), list(p, p), c(1, 1), 2L, TRUE),
         msg = paste0(pre, rank_msg("2", 0, 2))))
  for (i in seq_along(cases)) {
    expect_error(do.call(ref_fit, cases[[i]]$args), cases[[i]]$msg, fixed = TRUE, info = i)
  }
  # The length refusal has no prefix, and the conversions' errors have one.
  err <- tryCatch(ref_fit(list(G), list(p, p), 1, 1L, FALSE), error = conditionMessage)
  expect_identical(err, "Glist, present and lambda must have the same length")
  expect_error(ref_fit(list("a"), list(p), 1, 1L, FALSE), pre, fixed = TRUE)
  # A zero Gram with a positive ridge is accepted unbalanced.
  expect_silent(ref_fit(list(G, Z), list(p, p), c(1, 1), 2L, FALSE))
})
