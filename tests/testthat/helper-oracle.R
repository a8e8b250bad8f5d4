# A base-R reference of the whole analysis, run in memory: normalisation,
# alignment, per-table operators on both routes, the weighted sum, its leading
# eigenpairs, the consensus Y, correlations with AVE, and weights and scores.
zref_normalize <- function(T) {
  n <- nrow(T); mu <- colSums(T) / n; C <- sweep(T, 2, mu)
  sdv <- sqrt(colSums(C^2) / (n - 1))
  list(Z = sweep(C, 2, sdv, "/"), stats = cbind(center = mu, scale = sdv))
}
zref_align <- function(tabs) {
  rn <- lapply(tabs, rownames); cnt <- lengths(rn)
  U <- unique(unlist(rn, use.names = FALSE))
  if (min(cnt) != max(cnt) && length(U) > 0) U <- sort(U, method = "radix")
  m <- length(U); X <- K <- list()
  for (t in names(tabs)) {
    pos <- match(rn[[t]], U)
    Xa <- matrix(0, m, ncol(tabs[[t]]), dimnames = list(U, colnames(tabs[[t]])))
    Xa[pos, ] <- tabs[[t]]; Kt <- numeric(m); Kt[pos] <- 1; X[[t]] <- Xa; K[[t]] <- Kt
  }
  list(U = U, m = m, X = X, K = K)
}
ztol <- function(l) { mx <- max(c(0, l[!is.na(l)])); if (mx > 0) 1e-12 * mx else 1e-12 }
zref_op_cov <- function(X, method, lambda) {
  M <- crossprod(X)
  H <- switch(as.character(method), "1" = chol2inv(chol(M)),
              "2" = chol2inv(chol(M + diag(lambda, ncol(M)))),
              "3" = { s <- svd(M); s$v %*% (t(s$u) * ifelse(s$d > 1e-9, 1 / s$d, 0)) })
  list(M = M, H = H, Mi = X %*% H %*% t(X))
}
zref_op_dual <- function(X, method, lambda) {
  e <- eigen(tcrossprod(X), symmetric = TRUE); l <- e$values
  # At or below the cutoff the weight is 0 on every method (the ridge's
  # l / (l + lambda) is 0/0 there for lambda 0).
  keep <- !is.na(l) & l > ztol(l)
  w <- ifelse(keep, if (method == 2) l / (l + lambda) else 1, 0)
  list(G = tcrossprod(X), Q = e$vectors, l = l, Mi = e$vectors %*% (w * t(e$vectors)))
}
zref_run <- function(tabs, nfac, method = 1, lambda = NULL, route = "auto", normalize = FALSE) {
  if (normalize) tabs <- lapply(tabs, function(T) { z <- zref_normalize(T)$Z; dimnames(z) <- dimnames(T); z })
  al <- zref_align(tabs); m <- al$m; J <- length(tabs); nm <- names(tabs)
  if (is.null(lambda)) lambda <- rep(NA_real_, J)
  names(lambda) <- nm
  dual <- sapply(nm, function(t) route == "dual" || (route == "auto" && ncol(al$X[[t]]) >= m))
  ops <- setNames(lapply(nm, function(t) if (dual[[t]]) zref_op_dual(al$X[[t]], method, lambda[[t]])
                                          else zref_op_cov(al$X[[t]], method, lambda[[t]])), nm)
  Msum <- Reduce(`+`, lapply(ops, `[[`, "Mi")); d <- Reduce(`+`, al$K)^-0.5
  A <- d * Msum * rep(d, each = m); e <- eigen((A + t(A)) / 2, symmetric = TRUE)
  k <- min(nfac + 1, m); v <- e$values[seq_len(k)]
  V <- e$vectors[, seq_len(nfac), drop = FALSE]; lam <- v[seq_len(nfac)]
  AV <- A %*% V; R <- AV - V %*% diag(lam, nfac); nAV <- sqrt(sum(AV^2)); nR <- sqrt(sum(R^2))
  resid <- if (nAV <= 1e-30) (if (nR <= 1e-30) 0 else NA_real_) else nR / nAV
  gap <- if (nfac < k) v[nfac] - v[nfac + 1] else NA_real_
  gap_rel <- if (nfac < k) gap / max(1e-300, abs(v[nfac])) else NA_real_
  Y <- sqrt(J) * d * V; dimnames(Y) <- list(al$U, paste0("comp", seq_len(nfac)))
  std <- function(M) apply(M, 2, function(x) { x <- x - sum(x) / length(x); s <- sqrt(sum(x^2)); if (s > 0) x / s else x })
  cors <- pvals <- list(); AVE_X <- matrix(0, nfac, J); p <- integer(J)
  for (j in seq_len(J)) {
    t <- nm[j]; P <- which(is.na(al$K[[t]]) | al$K[[t]] != 0); stopifnot(length(P) >= 3)
    r <- crossprod(std(al$X[[t]][P, , drop = FALSE]), std(Y[P, , drop = FALSE])); df <- length(P) - 2
    s <- suppressWarnings(sqrt(df) * r / sqrt(1 - r^2))
    cors[[t]] <- r; pvals[[t]] <- 2 * pt(abs(s), df, lower.tail = FALSE)
    AVE_X[, j] <- colMeans(r^2); p[j] <- ncol(al$X[[t]])
  }
  sc <- list()
  for (t in nm) {
    X <- al$X[[t]]; P <- which(is.na(al$K[[t]]) | al$K[[t]] != 0)
    if (!dual[[t]]) Am <- ops[[t]]$H %*% crossprod(X, Y) else {
      l <- ops[[t]]$l; Q <- ops[[t]]$Q
      dd <- ifelse(!is.na(l) & l > ztol(l), 1 / (l + if (method == 2) lambda[[t]] else 0), 0)
      Am <- crossprod(X, Q %*% (dd * crossprod(Q, Y)))
    }
    KXA <- X %*% Am; sdv <- apply(KXA[P, , drop = FALSE], 2, sd)
    W <- sweep(Am, 2, sdv, "/"); S <- X %*% W; S[setdiff(seq_len(nrow(S)), P), ] <- NaN
    sc[[t]] <- list(A = Am, W = W, S = S)
  }
  list(U = al$U, m = m, X = al$X, K = al$K, dual = dual, ops = ops, Msum = Msum, MKsum05 = A, values = v,
       vectors = e$vectors[, seq_len(k), drop = FALSE], Y = Y, eiggap = gap, eiggap_rel = gap_rel,
       eig_residual = resid, corsY = cors, pval = pvals, AVE_X = AVE_X,
       AVE_outer = as.vector(AVE_X %*% p) / sum(p), AVE_inner = v[seq_len(nfac)], scores = sc)
}

# Columns of `got` turned to the signs of `ref` (eigenvectors carry arbitrary signs).
align_signs <- function(got, ref) {
  s <- sign(colSums(got * ref)); s[s == 0] <- 1
  sweep(got, 2, s, "*")
}

# Writes named source tables (matrices with row and column names) into
# group `group` of a new file.
write_tables <- function(file, group, tabs) {
  tabs <- lapply(tabs, function(x) { storage.mode(x) <- "double"; x })
  invisible(zq("_zelqa_zelqa_save_audit_rcpp", file, group, tabs, list()))
}

# One stored dataset read whole (values without names).
read_ds <- function(file, group, name) {
  unname(zq("_zelqa_zelqa_read_blocks_rcpp", file, group, name)$values[[1]])
}

# Small multi-table fixture with missing individuals: table sizes differ,
# so with equal = FALSE the counts of row names differ too.
analysis_fixture <- function(equal = FALSE, seed = 11) {
  set.seed(seed)
  ids <- sprintf("id%02d", 1:10)
  mk <- function(rows, p, prefix) {
    matrix(round(rnorm(length(rows) * p), 3), length(rows), p, dimnames = list(rows, paste0(prefix, seq_len(p))))
  }
  if (equal) {
    list(a = mk(ids[c(1, 2, 3, 4, 5, 6, 7)], 3, "a"),
         b = mk(ids[c(3, 8, 4, 5, 9, 6, 1)], 9, "b"),
         c = mk(ids[c(10, 2, 3, 7, 8, 9, 5)], 2, "c"))
  } else {
    list(a = mk(ids[c(1, 2, 3, 4, 5, 6, 7)], 3, "a"),
         b = mk(ids[c(3, 8, 4, 5, 9, 6)], 11, "b"),
         c = mk(ids[c(10, 2, 3, 7, 8, 9, 5, 1)], 2, "c"))
  }
}
