# Benchmark of the eigendecompositions: the top 6 eigenpairs of a stored
# symmetric 4000 x 4000 matrix through the stored-matrix routine, against R's
# eigen(symmetric = TRUE) and against the routine's full dense solve of the
# same stored matrix, all in one run; plus the rate of the symmetric
# matrix-vector product that the Lanczos iteration repeats.
#
# Run from the source tree: Rscript bench/algebra_eigen.R [n]
# Uses the test module tests/module/eigen.cpp (compiled on first use).
suppressPackageStartupMessages(library(Rcpp))
root <- normalizePath(".")
Sys.setenv(ZELQA_SOURCE_ROOT = root)
source(file.path(root, "tests", "testthat", "helper-zelqa.R"))
m <- test_module("eigen")

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.integer(args[1]) else 4000L
k <- 6L

# A symmetric positive semi-definite operator with 6 leading eigenvalues well
# above a noise bulk, like the analysis's consensus operator.
set.seed(1)
r <- 300L
X <- matrix(rnorm(n * r), n, r) / sqrt(r)
U <- qr.Q(qr(matrix(rnorm(n * k), n, k)))
A <- tcrossprod(X) + U %*% (c(40, 30, 25, 20, 16, 12) * t(U))
A <- (A + t(A)) / 2

file <- tempfile(fileext = ".h5")
on.exit(unlink(file), add = TRUE)
invisible(m("t_put", file, "g", "A0", A, 0L))  # contiguous
invisible(m("t_put", file, "g", "A6", A, 6L))  # deflate 6, as the analysis stores its operator

time_of <- function(expr) {
  gc(FALSE)
  unname(system.time(expr)["elapsed"])
}
read_values <- function(name) {
  f <- hdf5r::H5File$new(file, mode = "r")
  on.exit(f$close_all())
  drop(f[[paste0("EIGEN/", name, "/values")]]$read(drop = FALSE))
}

t_part0 <- time_of(m("t_eigen_hdf5", file, "g", "A0", k, "LM", 0L, FALSE, FALSE, 1e-10, 1000L, TRUE, TRUE, NULL))
v_part <- read_values("A0")
t_part6 <- time_of(m("t_eigen_hdf5", file, "g", "A6", k, "LM", 0L, FALSE, FALSE, 1e-10, 1000L, TRUE, TRUE, NULL))
t_mem <- time_of(s <- m("t_eigen_spectra", A, k, "LM", 0L, FALSE, FALSE, 1e-10, 1000L))
t_r <- time_of(e <- eigen(A, symmetric = TRUE))
t_full <- time_of(m("t_eigen_hdf5", file, "g", "A0", 0L, "LM", 0L, FALSE, FALSE, 1e-10, 1000L, TRUE, TRUE, NULL))
v_full <- read_values("A0")

rates <- m("t_product_rates", A, 20L)
bytes <- 8 * as.numeric(n) * n

cat(sprintf("Top %d eigenpairs of a stored symmetric %d x %d matrix (%.0f MB)\n", k, n, n, bytes / 2^20))
cat(sprintf("  max |value - eigen()|: partial %.1e, full dense %.1e\n",
            max(abs(v_part - e$values[1:k])), max(abs(v_full - e$values))))
cat(sprintf("  %-48s %8.2f s\n", "stored routine, partial (contiguous input)", t_part0))
cat(sprintf("  %-48s %8.2f s\n", "stored routine, partial (deflate 6 input)", t_part6))
cat(sprintf("  %-48s %8.2f s\n", "in-memory partial solve alone", t_mem))
cat(sprintf("  %-48s %8.2f s   ratio to partial %6.1f\n", "R eigen(symmetric = TRUE)", t_r, t_r / t_part0))
cat(sprintf("  %-48s %8.2f s   ratio to partial %6.1f\n", "stored routine, full dense solve", t_full,
            t_full / t_part0))
cat(sprintf("Matrix-vector products (%d threads available to Eigen's products):\n", parallel::detectCores()))
cat(sprintf("  %-48s %8.2f ms  %6.1f GB/s (lower triangle read)\n", "symmetric operator (Spectra, lower triangle)",
            1e3 * rates[["symmetric"]], bytes / 2 / rates[["symmetric"]] / 1e9))
cat(sprintf("  %-48s %8.2f ms  %6.1f GB/s\n", "general product A x", 1e3 * rates[["general"]],
            bytes / rates[["general"]] / 1e9))
cat(sprintf("  %-48s %8.2f ms  %6.1f GB/s\n", "plain read of A (sum)", 1e3 * rates[["read"]],
            bytes / rates[["read"]] / 1e9))
