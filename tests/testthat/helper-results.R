# Base-R reference of the analysis and the fixtures of its result steps.

# The whole analysis in base R: alignment, per-table operators on both routes,
# eigen step, consensus Y, correlations and AVE, weights and scores.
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
              "3" = { s <- svd(M); s$v %*% (t(s$u) * ifelse(s$d > 1e-9, 1/s$d, 0)) })
  list(H = H, Mi = X %*% H %*% t(X))
}
zref_op_dual <- function(X, method, lambda) {
  e <- eigen(tcrossprod(X), symmetric = TRUE); l <- e$values
  w <- if (method == 2) l/(l + lambda) else ifelse(!is.na(l) & l > ztol(l), 1, 0)
  list(Q = e$vectors, l = l, Mi = e$vectors %*% (w * t(e$vectors)))
}
zref_run <- function(tabs, nfac, method = 1, lambda = NULL, route = "auto") {
  al <- zref_align(tabs); m <- al$m; J <- length(tabs); nm <- names(tabs)
  if (is.null(lambda)) lambda <- rep(NA_real_, J)
  names(lambda) <- nm
  dual <- sapply(nm, function(t) route == "dual" || (route == "auto" && ncol(al$X[[t]]) >= m))
  ops <- setNames(lapply(nm, function(t) if (dual[[t]]) zref_op_dual(al$X[[t]], method, lambda[[t]])
                                          else zref_op_cov(al$X[[t]], method, lambda[[t]])), nm)
  Msum <- Reduce(`+`, lapply(ops, `[[`, "Mi")); d <- Reduce(`+`, al$K)^-0.5
  A <- d * Msum * rep(d, each = m); e <- eigen((A + t(A))/2, symmetric = TRUE)
  k <- min(nfac + 1, m); v <- e$values[seq_len(k)]
  V <- e$vectors[, seq_len(nfac), drop = FALSE]
  Y <- sqrt(J) * d * V; dimnames(Y) <- list(al$U, paste0("comp", seq_len(nfac)))
  std <- function(M) apply(M, 2, function(x) { x <- x - sum(x)/length(x); s <- sqrt(sum(x^2)); if (s > 0) x/s else x })
  cors <- pvals <- list(); AVE_X <- matrix(0, nfac, J); p <- integer(J)
  for (j in seq_len(J)) {
    t <- nm[j]; P <- which(al$K[[t]] != 0)
    r <- crossprod(std(al$X[[t]][P, , drop = FALSE]), std(Y[P, , drop = FALSE])); df <- length(P) - 2
    s <- suppressWarnings(sqrt(df) * r/sqrt(1 - r^2))
    cors[[t]] <- r; pvals[[t]] <- 2 * pt(abs(s), df, lower.tail = FALSE)
    AVE_X[, j] <- colMeans(r^2); p[j] <- ncol(al$X[[t]])
  }
  sc <- list()
  for (t in nm) {
    X <- al$X[[t]]; P <- which(al$K[[t]] != 0)
    if (!dual[[t]]) Am <- ops[[t]]$H %*% crossprod(X, Y) else {
      l <- ops[[t]]$l; Q <- ops[[t]]$Q
      dd <- if (method == 2) 1/(l + lambda[[t]]) else ifelse(!is.na(l) & l > ztol(l), 1/l, 0)
      Am <- crossprod(X, Q %*% (dd * crossprod(Q, Y)))
    }
    KXA <- X %*% Am; sdv <- apply(KXA[P, , drop = FALSE], 2, sd)
    W <- sweep(Am, 2, sdv, "/"); S <- X %*% W; S[setdiff(seq_len(nrow(S)), P), ] <- NaN
    sc[[t]] <- list(A = Am, W = W, S = S)
  }
  list(al = al, m = m, dual = dual, ops = ops, lambda = lambda, values = v, Y = Y,
       corsY = cors, pval = pvals, AVE_X = AVE_X, AVE_outer = as.vector(AVE_X %*% p)/sum(p),
       AVE_inner = v[seq_len(nfac)], scores = sc)
}

# Writes double matrices (with their dimnames) into group of an HDF5 file.
put <- function(path, group, ...) put_list(path, group, list(...))
put_list <- function(path, group, tables) {
  invisible(zq("_zelqa_zelqa_save_audit_rcpp", path, group, tables, list()))
}
put1 <- function(path, group, name, value) put_list(path, group, setNames(list(value), name))

# The stored tables of group (with their stored names); NULL for a missing one.
get <- function(path, group, names) zq("_zelqa_zelqa_read_audit_rcpp", path, group, names)$tables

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
  for (t in names(ref$al$X)) {
    put1(path, paste0(w, "/X"), t, ref$al$X[[t]])
    put1(path, paste0(w, "/K"), t, matrix(ref$al$K[[t]]))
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
