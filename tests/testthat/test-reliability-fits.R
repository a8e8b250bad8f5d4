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

query <- function(V, s, q, L) zq("_zelqa_reliability_query", V, s, q, L)
block_inputs <- function(X, s, V, L) zq("_zelqa_reliability_block_inputs", X, s, V, L)

test_that("query: the worked case, a general case and the edges of L", {
  set.seed(21)
  n <- 5
  V <- qr.Q(qr(matrix(rnorm(n * n), n)))
  mu <- c(5, 4, 3, 2, 1)
  r <- query(V, mu, V[, 1] + V[, 3], 2L)
  expect_named(r, c("T", "C", "w"))
  expect_equal(r$T, 0.5, tolerance = 1e-12)
  expect_equal(r$w, c(1, 0), tolerance = 1e-12)
  expect_equal(dim(r$C), c(2L, 3L))
  want <- matrix(0, 2, 3); want[1, 1] <- 1 / (mu[1] - mu[3])
  expect_equal(r$C, want, tolerance = 1e-12)
  # Equal eigenvalues across the cut: the quotient is returned unguarded.
  r <- query(V, c(3, 4, 3, 2, 1), V[, 1] + V[, 3], 2L)
  expect_identical(r$C[1, 1], Inf)
  # A general query against the plain-R formulas.
  q <- rnorm(n); b <- sum(q^2); cc <- drop(crossprod(V, q))
  r <- query(V, mu, q, 2L)
  expect_equal(r$T, sum(cc[1:2]^2) / b, tolerance = 1e-12)
  expect_equal(r$w, cc[1:2], tolerance = 1e-12)
  expect_equal(r$C, outer(cc[1:2], cc[3:5]) / b * 2 / outer(mu[1:2], mu[3:5], `-`), tolerance = 1e-12)
  # L = 0 and L = n are defined.
  r0 <- query(V, mu, q, 0L)
  expect_identical(r0$T, 0)
  expect_identical(r0$w, numeric(0))
  expect_equal(dim(r0$C), c(0L, 5L))
  rn <- query(V, mu, q, 5L)
  expect_equal(rn$T, 1, tolerance = 1e-12)
  expect_equal(dim(rn$C), c(5L, 0L))
})

test_that("query refuses a zero query and sizes it cannot read", {
  V <- diag(4); s <- 4:1
  pre <- "reliability_query error: "
  cases <- list(
    list(V = V, s = s, q = rep(0, 4), L = 2L, msg = "the query is zero on every participant"),
    list(V = V, s = s, q = c(1, NaN, 0, 0), L = 2L, msg = "the query is zero on every participant"),
    list(V = V[, 1:3], s = s, q = rep(1, 4), L = 2L, msg = "V must be square (n x n)"),
    list(V = V, s = s[1:3], q = rep(1, 4), L = 2L, msg = "s must have n = nrow(V) entries"),
    list(V = V, s = s, q = rep(1, 5), L = 2L, msg = "q must have n = nrow(V) entries"),
    list(V = V, s = s, q = rep(1, 4), L = -1L, msg = "L must satisfy 0 <= L <= n"),
    list(V = V, s = s, q = rep(1, 4), L = 5L, msg = "L must satisfy 0 <= L <= n"))
  for (cs in cases) {
    expect_error(query(cs$V, cs$s, cs$q, cs$L), paste0(pre, cs$msg), fixed = TRUE, info = cs$msg)
  }
})

test_that("block inputs: products with row-scaled eigenvectors, and their refusals", {
  set.seed(22)
  n <- 5
  V <- qr.Q(qr(matrix(rnorm(n * n), n)))
  X <- matrix(rnorm(3 * n), 3)
  s <- c(2, 1, 0.5, 3, 1)
  r <- block_inputs(X, s, V, 2L)
  expect_named(r, c("Rr", "Sm"))
  expect_equal(r$Rr, X %*% (s * V)[, 1:2], tolerance = 1e-12)
  expect_equal(r$Sm, X %*% (s * V)[, 3:5], tolerance = 1e-12)
  expect_equal(block_inputs(X, rep(1, n), V, 2L)$Rr, X %*% V[, 1:2], tolerance = 1e-12)
  for (L in c(0L, 5L, -1L)) {
    err <- tryCatch(block_inputs(X, s, V, L), error = conditionMessage)
    expect_identical(err, "L must satisfy 1 <= L < n")
  }
  pre <- "reliability_block_inputs error: "
  cases <- list(
    list(X = X, s = s, V = V[, 1:4], msg = "V must be square (n x n)"),
    list(X = X, s = s[1:4], V = V, msg = "s must have n = nrow(V) entries"),
    list(X = X[, 1:4], s = s, V = V, msg = "X must have n = nrow(V) columns"))
  for (cs in cases) {
    expect_error(block_inputs(cs$X, cs$s, cs$V, 2L), paste0(pre, cs$msg), fixed = TRUE, info = cs$msg)
  }
})

ref_sensitivity <- function(K1, mids, Rr, Sm, C, alpha, present, prm, grp) {
  K <- matrix(0, nrow(Rr), nrow(Rr)); K[mids + 1, mids + 1] <- K1
  A <- Rr %*% C %*% t(Sm); Dp <- (A + t(A)) * alpha
  B <- K[prm + 1, , drop = FALSE] %*% Dp; B[, present == 0] <- 0; m <- colMeans(B)
  gm <- rowsum(B, grp) / as.vector(table(grp))
  accX <- sweep(B, 2, m); accB <- sweep(gm[as.character(grp), , drop = FALSE], 2, m)
  dimnames(accB) <- NULL
  Dm <- Dp; Dm[present == 0, ] <- 0
  list(trbH = sum(accB^2), trtH = sum(accX^2), normD2 = sum((Dm %*% K) * Dm),
       e_qmm = sqrt(sum((K[mids + 1, mids + 1] - K1)^2)) / max(sqrt(sum(K1^2)), 1e-12), accB = accB, accX = accX)
}

sens_inputs <- function(seed = 31, n_fit = 6, L = 2, n_meth = 5) {
  set.seed(seed)
  list(K1 = crossprod(matrix(rnorm(n_meth * n_meth), n_meth)), mids = c(0L, 2L, 3L, 4L, 5L)[seq_len(n_meth)],
       Rr = matrix(rnorm(n_fit * L), n_fit), Sm = matrix(rnorm(n_fit * (n_fit - L)), n_fit),
       C = matrix(rnorm(L * (n_fit - L)), L), alpha = 0.7, present = c(TRUE, FALSE, TRUE, TRUE, NA, TRUE),
       prm = c(0L, 2L, 3L, 4L, 5L), grp = c(0L, 1L, 0L, 2L, 1L), tol = 1e-10)
}
sens <- function(a) do.call(function(...) zq("_zelqa_reliability_sensitivity_gram_matrix", ...), unname(a))

test_that("sensitivity agrees with the plain-R reference, in memory and from a file", {
  a <- sens_inputs()
  got <- sens(a)
  expect_named(got, c("trbH", "trtH", "normD2", "sym_err", "e_qmm", "accB", "accX", "n_fit", "n_pr", "L",
                      "n_meth", "n_grp"))
  want <- with(a, ref_sensitivity(K1, mids, Rr, Sm, C, alpha, present, prm, grp))
  for (nm in names(want)) expect_equal(got[[nm]], want[[nm]], tolerance = 1e-10, info = nm)
  expect_identical(got$sym_err, 0)
  expect_identical(got$e_qmm, 0)
  expect_identical(got[c("n_fit", "n_pr", "L", "n_meth", "n_grp")],
                   list(n_fit = 6, n_pr = 5, L = 2, n_meth = 5, n_grp = 3))
  # The absent participant (position 1) has a zero column; NA counts as present.
  expect_true(all(got$accX[, 2] == 0) && all(got$accB[, 2] == 0))
  expect_false(all(got$accX[, 5] == 0))
  # Stored K1 gives the same statistics.
  f <- tmp_h5()
  h <- hdf5r::H5File$new(f, mode = "w"); g <- h$create_group("g"); g[["K1"]] <- a$K1; h$close_all()
  from_file <- do.call(function(...) zq("_zelqa_reliability_sensitivity_gram", f, "g", "K1", ...), unname(a[-1]))
  expect_identical(from_file, got)
  expect_error(do.call(function(...) zq("_zelqa_reliability_sensitivity_gram", f, "g", "none", ...), unname(a[-1])),
               "^please create Dataset before proceed$")
})

test_that("sensitivity: zero perturbation, own groups, repeated positions, the K-norm test", {
  a <- sens_inputs()
  z <- sens(modifyList(a, list(alpha = 0)))
  expect_identical(c(z$trbH, z$trtH, z$normD2), c(0, 0, 0))
  expect_identical(z$accB, matrix(0, 5, 6))
  own <- sens(modifyList(a, list(grp = 0:4)))
  expect_equal(own$accB, own$accX)
  expect_equal(own$trbH, own$trtH)
  # Two rows of K1 on one position: the later wins, and e_qmm measures the loss.
  rep_pos <- modifyList(a, list(mids = c(0L, 0L, 3L, 4L, 5L)))
  got <- sens(rep_pos)
  expect_gt(got$e_qmm, 0)
  want <- with(rep_pos, ref_sensitivity(K1, mids, Rr, Sm, C, alpha, present, prm, grp))
  expect_equal(got$e_qmm, want$e_qmm, tolerance = 1e-12)
  expect_equal(got$trtH, want$trtH, tolerance = 1e-10)
  # An indefinite K1: rounding-level negative K-norms pass, material ones fail.
  tiny <- sens(modifyList(a, list(K1 = -1e-16 * diag(5), alpha = 0.01)))
  expect_lt(tiny$normD2, 0)
  expect_error(sens(modifyList(a, list(K1 = -diag(5)))),
               "reliability_sensitivity_gram_matrix error: ||D||^2 materially negative (not FP noise)", fixed = TRUE)
})

test_that("sensitivity refuses bad input in its order, and bad group codes", {
  a <- sens_inputs()
  pre <- "reliability_sensitivity_gram_matrix error: "
  bad <- a$K1; bad[2, 2] <- NaN
  cases <- list(
    list(mod = list(K1 = bad[, -1]), msg = "K1 Gram is not square"),
    list(mod = list(K1 = bad, Sm = a$Sm[, -1]), msg = "K1 Gram has non-finite entries"),
    list(mod = list(Sm = a$Sm[, -1], C = a$C[, -1]), msg = "Sm dims != n_fit x (n_fit-L)"),
    list(mod = list(Rr = matrix(1, 6, 7)), msg = "Sm dims != n_fit x (n_fit-L)"),
    list(mod = list(C = a$C[, -1], present = TRUE), msg = "C dims != L x (n_fit-L)"),
    list(mod = list(present = a$present[-1], mids = 0:1), msg = "present length != n_fit"),
    list(mod = list(mids = 0:1, alpha = NaN), msg = "mids_to_fit length != n_meth"),
    list(mod = list(alpha = Inf, prm = 0L, grp = 0L), msg = "non-finite Rr/Sm/C/alpha"),
    list(mod = list(Rr = replace(a$Rr, 3, NA)), msg = "non-finite Rr/Sm/C/alpha"),
    list(mod = list(prm = 0L, grp = 0L), msg = "prm/grp length mismatch (n_pr>=2)"),
    list(mod = list(grp = 0:3), msg = "prm/grp length mismatch (n_pr>=2)"),
    list(mod = list(mids = c(0L, 2L, 3L, 4L, 6L), prm = c(0L, 2L, 3L, 4L, 9L)), msg = "mids_to_fit index out of range"),
    list(mod = list(mids = c(NA, 2L, 3L, 4L, 5L)), msg = "mids_to_fit index out of range"),
    list(mod = list(prm = c(0L, 2L, NA, 4L, 5L)), msg = "prm index out of range"),
    list(mod = list(prm = c(0L, 2L, 3L, 4L, 6L), grp = c(0L, -1L, 0L, 0L, 0L)), msg = "prm index out of range"),
    list(mod = list(grp = c(0L, 2L, 2L, 0L, 0L)), msg = "empty cohort group"),
    list(mod = list(prm = c(0L, 2L), grp = c(1L, 1L)), msg = "empty cohort group"),
    list(mod = list(grp = c(0L, 1L, 0L, 5L, 1L)), msg = "empty cohort group"),
    list(mod = list(grp = c(0L, 1L, 0L, .Machine$integer.max, 1L)), msg = "empty cohort group"),
    list(mod = list(grp = c(0L, 1L, 0L, -1L, 1L)), msg = "grp codes must be non-negative"),
    list(mod = list(grp = c(0L, 1L, 0L, NA, 1L)), msg = "grp codes must be non-negative"),
    list(mod = list(K1 = -diag(5), Rr = a$Rr * 1e200, Sm = a$Sm * 1e200), msg = "||D||^2 non-finite"))
  for (cs in cases) {
    expect_error(sens(modifyList(a, cs$mod)), paste0(pre, cs$msg), fixed = TRUE, info = cs$msg)
  }
})
