# Benchmark of the block products: for each product, the time of the
# in-memory path, the time of the block path (forced through the test seam:
# memory limit 0, as for a table larger than memory) and their ratio, plus the
# achieved GFLOP/s (2 n p q floating-point operations per product, the count
# of a general product: the symmetric ones compute half of it), on an
# uncompressed file and on a deflated one (level 6).
#
# Run from the source tree: Rscript bench/algebra_products.R [rows] [cols]
# (default 20000 x 1000). It builds the test-only module of the products with
# the test suite's helper. Takes a few minutes.
suppressMessages(library(Rcpp))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 20000L
p <- if (length(args) >= 2) as.integer(args[2]) else 1000L
reps <- 3L

root <- normalizePath(".")
Sys.setenv(ZELQA_SOURCE_ROOT = root)
source(file.path(root, "tests", "testthat", "helper-zelqa.R"))
m <- test_module("products")

set.seed(1)
x <- matrix(rnorm(n * p), n, p)
y <- matrix(rnorm(p * p), p, p)

# Median elapsed seconds of `reps` runs of f().
timed <- function(f) median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))

# Block sizes as the analysis passes them: the cross-products' rule (the
# smallest dimension, at most 32767 / 2) and the product's own rule (NULL).
cross_block <- min(n, p, 16383L)

rows <- list()
for (level in c(0L, -1L)) {
  file <- tempfile(fileext = ".h5")
  m("t_store", file, "x", x, level)
  m("t_store", file, "xt", t(x), level)
  m("t_store", file, "y", y, level)
  k <- 0L
  out <- function() { k <<- k + 1L; paste0("out", k) }
  cases <- list(
    list("crossprod X'X", 2 * n * p * p, function(limit)
      m("t_cross", "crossprod", file, "x", "x", out(), TRUE, cross_block, FALSE, NULL, limit, "plain", -1L, "")),
    list("tcrossprod X X' (X = t(x))", 2 * n * p * p, function(limit)
      m("t_cross", "tcrossprod", file, "xt", "xt", out(), TRUE, cross_block, FALSE, NULL, limit, "plain", -1L, "")),
    list("multiplication X %*% Y", 2 * n * p * p, function(limit)
      m("t_multiply", file, "x", "y", out(), FALSE, FALSE, NULL, NULL, NULL, limit, "plain", -1L, ""))
  )
  for (cs in cases) {
    t_mem <- timed(function() cs[[3]](NA_real_))
    t_blk <- timed(function() cs[[3]](0))
    rows[[length(rows) + 1L]] <- data.frame(
      product = cs[[1]], file = if (level == 0L) "uncompressed" else "deflate 6",
      memory_s = t_mem, block_s = t_blk, ratio = t_blk / t_mem,
      memory_gflops = cs[[2]] / t_mem / 1e9, block_gflops = cs[[2]] / t_blk / 1e9)
    r <- rows[[length(rows)]]
    cat(sprintf("  %-28s %-12s memory %7.3f s  block %7.3f s  ratio %5.2f\n", r$product, r$file, r$memory_s,
                r$block_s, r$ratio))
  }
  unlink(file)
}
res <- do.call(rbind, rows)
cat(sprintf("Block products, X %d x %d, Y %d x %d, median of %d runs, %d processors\n", n, p, p, p, reps,
            parallel::detectCores()))
print(format(res, digits = 3), row.names = FALSE)
