# Benchmark of the reliability Grams against base R on the same data:
#  - the present-only Gram, streamed from the file in chunks of features, for
#    two chunk sizes, against base R standardising and multiplying the table
#    held whole in memory (reading it included);
#  - the stored block Gram X X', in memory and block-wise (forced through the
#    test seam: memory limit 0, as for a block larger than memory), against
#    base R's tcrossprod of the block in memory.
#
# Run from the source tree after tools/test.sh has installed the package:
#   Rscript bench/reliability_grams.R [features] [participants]
# (default 20000 x 1000; the block is participants x features/4). Takes a
# minute or two.
args <- commandArgs(trailingOnly = TRUE)
p <- if (length(args) >= 1) as.integer(args[1]) else 20000L
N <- if (length(args) >= 2) as.integer(args[2]) else 1000L
reps <- 3L

root <- normalizePath(".")
Sys.setenv(ZELQA_SOURCE_ROOT = root)
lib <- Sys.getenv("ZELQA_TEST_LIB", file.path(root, ".testlib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(zelqa))
source(file.path(root, "tests", "testthat", "helper-zelqa.R"))
fixture <- test_module("reliability")
blocks <- test_module("reliability_blocks")

timed <- function(f) median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))
report <- function(what, t, peer, peer_name) {
  cat(sprintf("  %-44s %8.3f s   %s %8.3f s   ratio %5.2f\n", what, t, peer_name, peer, t / peer))
}

set.seed(1)
file <- tempfile(fileext = ".h5")
X <- matrix(rnorm(p * N), p, N, dimnames = list(paste0("f", seq_len(p)), paste0("s", seq_len(N))))
invisible(fixture("t_write_table", file, "g", "X", X, 6L, rownames(X), colnames(X)))
ids <- sample(colnames(X), round(0.8 * N))

cat(sprintf("Present-only Gram: %d features x %d participants (deflate 6), %d listed\n", p, N, length(ids)))
base_present <- function() {
  Y <- .Call("_zelqa_reliability_read_full_test", file, "g", "X", PACKAGE = "zelqa")
  dimnames(Y) <- dimnames(X)
  Z <- Y[, ids]
  Z <- Z - rowMeans(Z)
  Z <- Z / sqrt(rowSums(Z^2) / (length(ids) - 1))
  crossprod(Z)
}
t_base <- timed(base_present)
for (chunk in c(256L, 2048L)) {
  t <- timed(function() .Call("_zelqa_reliability_gram_hdf5", file, "g", "X", ids, chunk, 1e-8, "", "", "", 6L,
                              PACKAGE = "zelqa"))
  report(sprintf("streamed, chunk %d", chunk), t, t_base, "base R in memory")
}

nb <- N
pb <- max(1L, p %/% 4L)
B <- matrix(rnorm(nb * pb), nb, pb)
invisible(fixture("t_write_table", file, "blocks", "X", B, 6L, NULL, NULL))
cat(sprintf("Block Gram X X': %d participants x %d features (deflate 6)\n", nb, pb))
t_r <- timed(function() tcrossprod(B))
t_mem <- timed(function() .Call("_zelqa_reliability_gram_block", file, "blocks", "X", "res", 0L, NULL, FALSE,
                                PACKAGE = "zelqa"))
report("gram_block, in memory", t_mem, t_r, "base R tcrossprod")
invisible(blocks("t_set_memory_limit_mb", 0))
t_blk <- timed(function() blocks("t_gram_block", file, "blocks", "X", "res", 0L, FALSE))
invisible(blocks("t_clear_seam"))
report("gram_block, block-wise (automatic block size)", t_blk, t_r, "base R tcrossprod")
unlink(file)
