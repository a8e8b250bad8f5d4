# Inverse of a stored symmetric positive-definite matrix on each of the three
# roads of the Cholesky inverse, against base R's chol2inv(chol()) on the
# same matrix in the same run.
#
# Roads (forced through the test seam of the test module build):
#   memory     the matrix read whole, inverted in memory, written whole;
#   blockwise  strips in place in the output, with the machine's own memory
#              tier (for these orders one strip per stage 1 and 2);
#   blockwise3 the same with strips of at most n^2 / 3 elements (4 strips);
#   tiled      tiles of n / 4 through temporaries, the memory limit set just
#              under the matrix's size (so the tile regions may use threads).
# Times include reading the input and writing the result (uncompressed
# datasets); each figure is the best of `reps` runs. Prints seconds, the
# ratio to R and the ratio to the in-memory road, and the largest difference
# from R's result.
#
# Run from the package root: Rscript bench/algebra_cholesky.R
# (ZELQA_BENCH_N: orders, comma separated, default "2000,4000";
#  ZELQA_BENCH_REPS: repetitions, default 1.)
suppressPackageStartupMessages(library(Rcpp))
root <- normalizePath(".")
Sys.setenv(ZELQA_SOURCE_ROOT = root)
source(file.path(root, "tests", "testthat", "helper-zelqa.R"))
m <- test_module("cholesky")

orders <- as.integer(strsplit(Sys.getenv("ZELQA_BENCH_N", "2000,4000"), ",")[[1]])
reps <- as.integer(Sys.getenv("ZELQA_BENCH_REPS", "1"))
threads <- NULL  # the thread rule's budget
best <- function(f) min(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))

set.seed(1)
rows <- list()
for (n in orders) {
  x <- matrix(rnorm(n * (n + 10)), n)
  A <- tcrossprod(x) / n + diag(n)
  file <- tempfile(fileext = ".h5")
  m("t_chol_write", file, "M/A", A, 0L)
  ref <- NULL
  t_r <- best(function() ref <<- chol2inv(chol(A)))
  size_mb <- n * n * 8 / 2^20
  roads <- list(
    memory = c(),
    blockwise = c(memory_limit_mb = 0),
    blockwise3 = c(memory_limit_mb = 0, cholesky_element_cap = n * n / 3),
    tiled = c(memory_limit_mb = 0.9 * size_mb, cholesky_tiled_order = 1, cholesky_tile_size = n / 4))
  times <- c()
  for (road in names(roads)) {
    run <- function() invisible(capture.output(
      m("t_chol_inverse", file, "M/A", "M/inv", TRUE, 1073741823L, threads, roads[[road]])))
    times[road] <- best(run)
    err <- max(abs(m("t_chol_read", file, "M/inv") - ref))
    rows[[length(rows) + 1]] <- data.frame(n = n, road = road, seconds = times[[road]], R_seconds = t_r,
                                           ratio_to_R = times[[road]] / t_r,
                                           ratio_to_memory = times[[road]] / times[["memory"]],
                                           max_abs_diff = signif(err, 3))
  }
  unlink(file)
}
out <- do.call(rbind, rows)
out$seconds <- round(out$seconds, 2)
out$R_seconds <- round(out$R_seconds, 2)
out$ratio_to_R <- round(out$ratio_to_R, 2)
out$ratio_to_memory <- round(out$ratio_to_memory, 2)
cat(sprintf("threads: the thread rule's budget (%s procs); R's BLAS: %s\n", parallel::detectCores(),
            basename(extSoftVersion()[["BLAS"]])))
print(out, row.names = FALSE)
