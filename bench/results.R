# Benchmark of the result steps: correlations and AVE, weights and scores on
# both routes, and the block Gram, each against a plain read of the stored
# tables it streams, measured in the same run.
# Run: Rscript bench/results.R  (the package installed; ZELQA_TEST_LIB is used
# when set). Prints seconds, MB/s and ratios.
lib <- Sys.getenv("ZELQA_TEST_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(zelqa))
zq <- function(routine, ...) .Call(routine, ..., PACKAGE = "zelqa")
put <- function(path, group, tables) invisible(zq("_zelqa_zelqa_save_audit_rcpp", path, group, tables, list()))
secs <- function(expr) unname(system.time(expr)[["elapsed"]])

set.seed(1)
m <- 2000; nfac <- 3
path <- tempfile(fileext = ".h5")
ids <- sprintf("id%05d", seq_len(m))
mk <- function(p, prefix) matrix(rnorm(m * p), m, p, dimnames = list(ids, paste0(prefix, seq_len(p))))
X <- list(c1 = mk(600, "a"), c2 = mk(400, "b"), d1 = mk(2500, "c"))
cov <- c("c1", "c2"); dual <- "d1"
put(path, "w/X", X)
put(path, "w/K", lapply(X, function(x) matrix(1, m, 1)))
put(path, "w/XKX", lapply(X[cov], function(x) solve(crossprod(x) + diag(1, ncol(x)))))
e <- eigen(tcrossprod(X$d1), symmetric = TRUE)
put(path, "w/U", list(d1 = e$vectors[, m:1]))
put(path, "w/lambda", list(d1 = matrix(rev(e$values), 1)))
Y <- qr.Q(qr(matrix(rnorm(m * nfac), m))) * sqrt(m)
dimnames(Y) <- list(ids, paste0("comp", seq_len(nfac)))
put(path, "f", list(Y = Y))
put(path, "EIGEN/MKsum05", list(values = matrix(c(0.9, 0.8, 0.7, 0.6), 1)))
mb <- function(tabs) sum(vapply(X[tabs], length, 1)) * 8 / 2^20

read_all <- secs(zq("_zelqa_zelqa_read_blocks_rcpp", path, "w/X", names(X)))
read_cov <- secs(zq("_zelqa_zelqa_read_blocks_rcpp", path, "w/X", cov))
read_dual <- secs(zq("_zelqa_zelqa_read_blocks_rcpp", path, "w/X", dual))
t_cor <- secs(zq("_zelqa_zelqa_cor_ave_rcpp", path, "w", names(X), nfac, "f"))
t_sc <- secs(zq("_zelqa_zelqa_scores_rcpp", path, "w", cov, nfac, "f"))
t_sv <- secs(zq("_zelqa_zelqa_scores_svd_rcpp", path, "w", dual, 2L, nfac, 1, "f"))
total <- t_cor + t_sc + t_sv
cat(sprintf("m = %d, tables %s, %.1f MB of tables\n", m, paste(vapply(X, ncol, 1), collapse = "/"), mb(names(X))))
cat(sprintf("%-26s %8s %8s %12s\n", "step", "seconds", "share", "x read"))
row <- function(name, t, peer) cat(sprintf("%-26s %8.2f %7.0f%% %12.2f\n", name, t, 100 * t / total, t / peer))
row("correlations and AVE", t_cor, read_all)
row("scores, covariance route", t_sc, read_cov)
row("scores, dual route", t_sv, read_dual)
cat(sprintf("plain read of the tables: all %.2f s, covariance %.2f s, dual %.2f s\n", read_all, read_cov, read_dual))

# Block Gram of a stored table against a plain read of it.
n <- 1500; p <- 6000
put(path, "g", list(big = matrix(rnorm(n * p), n, p)))
size <- n * p * 8 / 2^20
t_read <- secs(zq("_zelqa_zelqa_read_blocks_rcpp", path, "g", "big"))
t_raw <- secs(zq("_zelqa_zelqa_lambda_gram_rcpp", path, "g", "big", 500L, FALSE, 0, FALSE))
t_std <- secs(zq("_zelqa_zelqa_lambda_gram_rcpp", path, "g", "big", 500L, TRUE, 0, FALSE))
t_r <- secs(tcrossprod(matrix(rnorm(n * p), n, p)))
cat(sprintf("block Gram of %d x %d (%.0f MB), chunk 500:\n", n, p, size))
cat(sprintf("  plain block read     %8.1f MB/s\n", size / t_read))
cat(sprintf("  raw Gram             %8.1f MB/s  (%.2f x read time)\n", size / t_raw, t_raw / t_read))
cat(sprintf("  standardised Gram    %8.1f MB/s  (%.2f x read time)\n", size / t_std, t_std / t_read))
cat(sprintf("  base R tcrossprod in memory, same shape: %.2f s\n", t_r))
unlink(path)
