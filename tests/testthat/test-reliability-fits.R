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
    list(args = list(list(G, G), list(p, p), 1, 1L, FALSE),
         msg = "argument 'lambda': Expecting one value per block of Glist (2): [extent=1]."),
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
    list(args = list(list(G, Z), list(p, p), c(1, 0), 1L, FALSE),
         msg = paste0(pre, "block resolvent: the ridged Gram is not decomposable")),
    list(args = list(list(G, padded_gram(n, c(TRUE, TRUE, TRUE, FALSE, FALSE))), list(p, p), c(1, 0), 1L, FALSE),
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

ref_fit_from_grams <- function(Gl, masks, L, gamma, eps, rank_tol) {
  J <- length(Gl); n <- nrow(Gl[[1]]); D <- 1 / sqrt(rowSums(masks != 0))
  lam <- numeric(J)
  B <- lapply(seq_len(J), function(j) {
    e <- pmax(eigen(symp(Gl[[j]]), TRUE, TRUE)$values, 0)
    lam[j] <<- gamma * sum(e) / sum(e > rank_tol * max(e))
    Gl[[j]] %*% chol2inv(chol(symp(Gl[[j]] + lam[j] * diag(n))))
  })
  M <- lapply(B, function(Bj) symp(dsc(D, Bj)))
  ev <- lapply(M, function(Mj) eigen(Mj, TRUE, TRUE)$values)
  cL <- sapply(ev, function(e) sum(e[1:L])); rk <- sapply(ev, function(e) sum(e > rank_tol * e[1]))
  e0 <- eigen(symp(dsc(D, Reduce(`+`, B))), symmetric = TRUE)
  gap <- function(mu) if (L < n) mu[L] - mu[L + 1] else mu[L]
  out <- list(D = D, lambda = lam, rank_num = as.integer(rk), cL = cL, mu0 = e0$values,
              P0 = proj_of(e0$vectors, L), gap0 = gap(e0$values), B = B,
              eligible = all(rk >= L & is.finite(cL) & cL > eps))
  if (out$eligible) {
    w <- (1 / cL) * J / sum(1 / cL); Sb <- dsc(D, Reduce(`+`, Map(`*`, w, B)))
    eb <- eigen(symp(Sb), symmetric = TRUE); P <- proj_of(eb$vectors, L)
    out <- c(out, list(w = w, mu = eb$values, P = P, gap = gap(eb$values),
                       q = sapply(1:J, function(j) w[j] * sum(P * M[[j]]) / sum(P * Sb))))
  }
  out
}

# Writes named matrices into group "g" of a new file.
write_grams <- function(path, grams) {
  h <- hdf5r::H5File$new(path, mode = "w")
  g <- h$create_group("g")
  for (nm in names(grams)) g[[nm]] <- grams[[nm]]
  h$close_all()
  path
}

subspace_fit <- function(file, names, masks, L, gamma = 1, eps = 1e-8, rank_tol = 1e-8, sym_tol = 1e-10,
                         pad_tol = 1e-10, return_B = FALSE) {
  zq("_zelqa_reliability_subspace_fit", file, "g", names, masks, L, gamma, eps, rank_tol, sym_tol, pad_tol, return_B)
}

test_that("subspace fit agrees with the plain-R reference, eligible and not", {
  set.seed(41)
  n <- 6
  masks <- cbind(c(1, 1, 1, 1, 0, 0), c(0, 1, 1, 1, 1, 1), c(1, 1, 0, 1, 1, 1))
  grams <- lapply(1:3, function(j) padded_gram(n, masks[, j] == 1, rank = 3))
  names(grams) <- c("a", "b", "c")
  f <- write_grams(tmp_h5(), grams)
  storage.mode(masks) <- "integer"
  for (L in c(1L, 2L, 6L)) {
    got <- subspace_fit(f, names(grams), masks, L, gamma = 0.5, return_B = TRUE)
    want <- ref_fit_from_grams(unname(grams), masks, L, 0.5, 1e-8, 1e-8)
    expect_named(got, c("eligible", "n", "J", "L", "D", "lambda", "rank_num", "cL", "w", "q", "mu0", "mu", "V0",
                        "V", "P0", "P", "gap0", "gap", "diagnostics", "B"))
    expect_identical(got[c("eligible", "n", "J", "L")], list(eligible = want$eligible, n = 6, J = 3, L = as.double(L)))
    for (nm in c("D", "lambda", "cL", "mu0", "P0", "gap0")) {
      expect_equal(got[[nm]], want[[nm]], tolerance = 1e-9, info = paste(L, nm))
    }
    expect_identical(got$rank_num, want$rank_num)
    expect_equal(got$B, want$B, tolerance = 1e-10)
    expect_equal(tcrossprod(got$V0), got$P0, tolerance = 1e-12)
    d <- got$diagnostics
    expect_identical(d$solve_ok, rep(TRUE, 3))
    expect_true(all(d$solve_rho < 1e-12) && all(d$symG == 0))
    expect_equal(d$lam_sum_raw, unname(sapply(grams, function(G) sum(diag(G)))), tolerance = 1e-10)
    expect_type(d$n_clipped, "integer")
    if (L == 6L) expect_equal(got$gap0, got$mu0[6], tolerance = 1e-12)
    if (want$eligible) {
      for (nm in c("w", "q", "mu", "P", "gap")) {
        expect_equal(got[[nm]], want[[nm]], tolerance = 1e-9, info = paste(L, nm))
      }
      expect_equal(sum(got$w), 3, tolerance = 1e-12)
      expect_equal(c(d$meanw, d$sumq, d$trP), c(1, 1, L), tolerance = 1e-10)
      expect_lt(d$P_idem, 1e-12)
    } else {
      expect_identical(got[c("w", "q", "mu")], list(w = numeric(0), q = numeric(0), mu = numeric(0)))
      expect_identical(dim(got$V), c(0L, 0L))
      expect_identical(dim(got$P), c(0L, 0L))
      expect_identical(c(got$gap, d$symSbal, d$P_sym, d$P_idem, d$trP, d$sumq, d$meanw), rep(0, 7))
    }
  }
  # Rank-3 blocks over 6 participants: L = 6 is beyond every block's rank.
  expect_false(subspace_fit(f, names(grams), masks, 6L)$eligible)
  expect_true(subspace_fit(f, names(grams), masks, 2L)$eligible)
  # A large eps makes every share too small; 19 entries without B.
  no <- subspace_fit(f, names(grams), masks, 2L, eps = 100)
  expect_false(no$eligible)
  expect_length(no, 19)
  expect_false("B" %in% names(no))
  expect_null(attributes(no$P0)$dimnames)
})

test_that("subspace fit: availability weights and the zero-padding tolerance", {
  n <- 4
  masks <- cbind(c(1L, 1L, 1L, 0L), c(0L, 1L, 1L, 1L))
  set.seed(42)
  grams <- list(a = padded_gram(n, masks[, 1] == 1), b = padded_gram(n, masks[, 2] == 1))
  f <- write_grams(tmp_h5(), grams)
  expect_equal(subspace_fit(f, c("a", "b"), masks, 1L)$D, c(1, 1 / sqrt(2), 1 / sqrt(2), 1))
  # The absent participant's row holds 1e-3 while the largest entry is 10.
  G <- diag(c(10, 2, 3, 0)); G[4, 1] <- G[1, 4] <- 1e-3
  f2 <- write_grams(tmp_h5(), list(a = G, b = grams$b))
  expect_silent(subspace_fit(f2, c("a", "b"), masks, 1L, pad_tol = 1e-3))
  expect_error(subspace_fit(f2, c("a", "b"), masks, 1L, pad_tol = 1e-5),
               "reliability_subspace_fit error: subspace: absent participant has non-zero Gram row/col (bad zero-padding)",
               fixed = TRUE)
})

test_that("subspace fit refuses bad input in its order, with its texts", {
  set.seed(43)
  n <- 4
  G <- crossprod(matrix(rnorm(16), 4)) + diag(4)
  asym <- G; asym[1, 2] <- asym[1, 2] + 0.5
  nan <- G; nan[2, 3] <- NaN
  nsd <- -G
  indef <- diag(c(1, -100, 0.5, 0.2))
  f <- write_grams(tmp_h5(), list(G = G, H = G + diag(4), asym = asym, wide = matrix(1, 4, 5), small = G[-1, -1],
                                  nan = nan, nsd = nsd, indef = indef))
  m2 <- matrix(1L, n, 2)
  m3 <- matrix(1L, n, 3)
  nofile <- file.path(tempdir(), "no-such-file.h5")
  pre <- "reliability_subspace_fit error: "
  sp <- paste0(pre, "subspace: ")
  cases <- list(
    # Mask checks come before the file is opened.
    list(file = nofile, names = c("G", "H"), masks = m3, msg = paste0(pre, "masks must be n x J (one column per block)")),
    list(file = nofile, names = c("G", "H"), masks = replace(m2, 3, 2L), msg = paste0(pre, "masks must be binary (0/1)")),
    list(file = nofile, names = c("G", "H"), masks = replace(m2, 6, NA), msg = paste0(pre, "masks must be binary (0/1)")),
    list(file = nofile, names = c("G", "H"), masks = replace(m2, 1, -1L), msg = paste0(pre, "masks must be binary (0/1)")),
    # Parameter checks come before any Gram is read.
    list(file = nofile, names = character(0), masks = matrix(1L, n, 0), msg = paste0(sp, "need >= 1 block")),
    list(file = nofile, L = 0L, msg = paste0(sp, "L < 1")),
    list(file = nofile, gamma = 0, msg = paste0(sp, "gamma must be finite > 0")),
    list(file = nofile, gamma = Inf, msg = paste0(sp, "gamma must be finite > 0")),
    list(file = nofile, eps = NaN, msg = paste0(sp, "eps must be finite > 0")),
    list(file = nofile, rank_tol = 0, msg = paste0(sp, "rank_tol must be finite in (0,1)")),
    list(file = nofile, rank_tol = 1, msg = paste0(sp, "rank_tol must be finite in (0,1)")),
    list(file = nofile, sym_tol = -1e-9, msg = paste0(sp, "sym_tol must be finite >= 0")),
    list(file = nofile, pad_tol = NA_real_, msg = paste0(sp, "pad_tol must be finite >= 0")),
    # Every Gram is read and validated before n is compared with L.
    list(names = c("G", "wide"), L = 9L, msg = paste0(sp, "Gram not square")),
    list(names = c("G", "small"), msg = paste0(sp, "Gram dims differ across blocks")),
    list(names = c("G", "nan"), msg = paste0(sp, "non-finite Gram entry")),
    list(names = c("G", "H"), masks = matrix(1L, 5, 2), msg = paste0(sp, "mask length != n")),
    list(names = c("asym", "H"), msg = paste0(sp, "input Gram materially asymmetric (block 0)")),
    list(names = c("G", "H", "asym"), masks = m3, msg = paste0(sp, "input Gram materially asymmetric (block 2)")),
    list(names = c("G", "H"), L = 5L, msg = paste0(sp, "bad n / L>n")),
    list(names = c("G", "H"), masks = cbind(c(1L, 1L, 0L, 0L), c(0L, 1L, 0L, 1L)), pad_tol = 1e6,
         msg = paste0(sp, "participant present in ZERO blocks (K<1)")),
    list(names = c("G", "nsd"), msg = paste0(sp, "G_j max eigenvalue non-positive/non-finite")),
    list(names = c("G", "H"), gamma = 1e308, msg = paste0(sp, "\u03bb_j non-positive/non-finite")),
    list(names = c("G", "indef"), msg = paste0(sp, "SPD factorisation of (G_j+\u03bb_jI) failed")))
  for (i in seq_along(cases)) {
    cs <- modifyList(list(file = f, names = c("G", "H"), masks = m2, L = 1L), cases[[i]])
    expect_error(do.call(subspace_fit, cs[names(cs) != "msg"]), cs$msg, fixed = TRUE, info = i)
  }
  # The non-ASCII texts reach R as valid UTF-8 with the Greek letter.
  err <- tryCatch(subspace_fit(f, c("G", "indef"), m2, 1L), error = conditionMessage)
  expect_true(validUTF8(err))
  expect_identical(enc2utf8(err), paste0(sp, "SPD factorisation of (G_j+\u03bb_jI) failed"))
  # A missing dataset is the storage layer's error, unprefixed.
  expect_error(subspace_fit(f, c("G", "none"), m2, 1L), "^please create Dataset before proceed$")
})
