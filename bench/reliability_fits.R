# Benchmark of the in-memory reliability fits: the reference fit (balanced)
# and the subspace fit over stored Grams, each against the same computation
# written in plain R (base solve, chol2inv and eigen on the same matrices),
# with the ratio of the two times. The subspace fit's time includes reading
# the J Grams from the file; the plain-R time starts from matrices in memory.
#
# Run from the source tree with the package installed:
#   Rscript bench/reliability_fits.R [n] [J] [L]   (default 600 participants, 3 blocks, L = 5)
# Takes about a minute. On a shared machine pin both sides to one thread
# (OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1) for comparable figures.
suppressPackageStartupMessages(library(zelqa))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 600L
J <- if (length(args) >= 2) as.integer(args[2]) else 3L
L <- if (length(args) >= 3) as.integer(args[3]) else 5L
reps <- 3L
zq <- function(routine, ...) .Call(routine, ..., PACKAGE = "zelqa")
timed <- function(f) median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))

symp <- function(X) 0.5 * (X + t(X))
dsc <- function(D, X) outer(D, D) * X
r_reference_fit <- function(Gl, pres, lam, L) {
  D <- 1 / sqrt(Reduce(`+`, lapply(pres, as.numeric)))
  Tl <- lapply(seq_along(Gl), function(j) Gl[[j]] %*% solve(Gl[[j]] + lam[j] * diag(n)))
  cL <- sapply(Tl, function(T) sum(eigen(symp(dsc(D, T)), TRUE, TRUE)$values[1:L]))
  w <- (1 / cL) * J / sum(1 / cL)
  eigen(symp(dsc(D, Reduce(`+`, Map(`*`, w, Tl)))), symmetric = TRUE)
}
r_fit_from_grams <- function(Gl, masks, L, gamma) {
  D <- 1 / sqrt(rowSums(masks != 0))
  B <- lapply(Gl, function(G) {
    e <- pmax(eigen(symp(G), TRUE, TRUE)$values, 0)
    lam <- gamma * sum(e) / sum(e > 1e-8 * max(e))
    G %*% chol2inv(chol(symp(G + lam * diag(n))))
  })
  M <- lapply(B, function(Bj) symp(dsc(D, Bj)))
  cL <- sapply(M, function(Mj) sum(eigen(Mj, TRUE, TRUE)$values[1:L]))
  e0 <- eigen(symp(dsc(D, Reduce(`+`, B))), symmetric = TRUE)
  w <- (1 / cL) * J / sum(1 / cL)
  eigen(symp(dsc(D, Reduce(`+`, Map(`*`, w, B)))), symmetric = TRUE)
}

set.seed(1)
masks <- matrix(1L, n, J)
for (j in seq_len(J)) masks[sample(n, n %/% 10), j] <- 0L
masks[rowSums(masks) == 0, 1] <- 1L
grams <- lapply(seq_len(J), function(j) {
  X <- matrix(rnorm(n * 50), n, 50)
  X[masks[, j] == 0, ] <- 0
  tcrossprod(X)
})
pres <- lapply(seq_len(J), function(j) masks[, j] == 1L)
lam <- rep(1, J)

file <- tempfile(fileext = ".h5")
h <- hdf5r::H5File$new(file, mode = "w")
g <- h$create_group("g")
for (j in seq_len(J)) g[[paste0("b", j)]] <- grams[[j]]
h$close_all()
blocks <- paste0("b", seq_len(J))

t_ref <- timed(function() zq("_zelqa_reliability_reference_fit", grams, pres, lam, L, TRUE))
t_ref_r <- timed(function() r_reference_fit(grams, pres, lam, L))
t_sub <- timed(function() zq("_zelqa_reliability_subspace_fit", file, "g", blocks, masks, L, 1, 1e-8, 1e-8,
                             1e-8, 1e-8, FALSE))
t_sub_r <- timed(function() r_fit_from_grams(grams, masks, L, 1))

cat(sprintf("n = %d participants, J = %d blocks, L = %d (median of %d runs)\n", n, J, L, reps))
cat(sprintf("%-34s %9s %9s %7s\n", "routine", "zelqa s", "base R s", "ratio"))
cat(sprintf("%-34s %9.3f %9.3f %7.2f\n", "reference fit (balanced)", t_ref, t_ref_r, t_ref / t_ref_r))
cat(sprintf("%-34s %9.3f %9.3f %7.2f\n", "subspace fit (incl. file read)", t_sub, t_sub_r, t_sub / t_sub_r))
