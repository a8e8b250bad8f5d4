# Benchmark of the normalisation of a stored matrix and of the triangle mirror.
#
# Normalisation (centre, scale, by columns) of a stored rows x cols matrix:
# the in-memory road, the block road on one thread (forced through the test
# seam: memory limit 0, as for a table larger than memory) and the block road
# asked for a parallel run, each as MB/s of the stored matrix and as the
# ratio of its time to a plain read plus write of the same matrix (the I/O
# every road must do), on an uncompressed and a deflated (level 6) file.
# Every run writes a new output dataset, at the input's level, into the file
# (creation included).
# Mirror (setUpperTriangularMatrix) of an n x n matrix: whole in memory
# against strips bounded by a small memory limit, with the plain read plus
# write of the matrix as the peer.
#
# Run from the source tree: Rscript bench/algebra_normalize.R [rows] [cols] [n]
# (default 20000 x 2000 and 4000). It builds the test-only modules with the
# test suite's helper. Takes a few minutes.
suppressMessages(library(Rcpp))
args <- commandArgs(trailingOnly = TRUE)
rows <- if (length(args) >= 1) as.integer(args[1]) else 20000L
cols <- if (length(args) >= 2) as.integer(args[2]) else 2000L
n <- if (length(args) >= 3) as.integer(args[3]) else 4000L

root <- normalizePath(".")
Sys.setenv(ZELQA_SOURCE_ROOT = root)
source(file.path(root, "tests", "testthat", "helper-zelqa.R"))
norm <- test_module("algebra_normalize")
diag_m <- test_module("algebra_diagonal")

# Median elapsed seconds of `reps` runs of f().
timed <- function(f, reps) median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))

set.seed(1)
x <- matrix(rnorm(rows * cols, 5, 2), rows, cols)
stats <- rbind(colMeans(x), apply(x, 2, sd))
mb <- rows * cols * 8 / 2^20
flags <- function(parallel) c(TRUE, TRUE, FALSE, FALSE, parallel)
normalize <- function(file, width, parallel, limit) {
  function() norm("t_normalize_hdf5", file, "x", "out", stats, width, flags(parallel), NULL, limit, NULL)
}

# Blocks of 1024 columns follow the storage layer's chunks (1024 x 1024); blocks
# of 100 columns cut every chunk into ten writes.
cat(sprintf("Normalisation of a stored %d x %d matrix (%.0f MB), %d processors\n", rows, cols, mb,
            parallel::detectCores()))
res <- list()
for (level in c(0L, 6L)) {
  reps <- if (level == 0L) 3L else 1L
  label <- if (level == 0L) "uncompressed" else "deflate 6"
  file <- tempfile(fileext = ".h5")
  norm("t_write_matrix", file, "x", x, level)
  t_io <- timed(function() norm("t_copy_whole", file, "x", "copy"), reps)
  roads <- list("in memory" = normalize(file, NULL, FALSE, NULL),
                "blocks of 1024, 1 thread" = normalize(file, 1024L, FALSE, 0),
                "blocks of 1024, parallel" = normalize(file, 1024L, TRUE, NULL))
  if (level == 0L) roads[["blocks of 100, 1 thread"]] <- normalize(file, 100L, FALSE, 0)
  res[[length(res) + 1L]] <- data.frame(file = label, road = "read + write (peer)", seconds = t_io,
                                        MB_s = mb / t_io, ratio = 1)
  for (road in names(roads)) {
    t <- timed(roads[[road]], if (grepl("100", road)) 1L else reps)
    cat(sprintf("  %-12s %-26s %7.2f s (peer %.2f s)\n", label, road, t, t_io))
    res[[length(res) + 1L]] <- data.frame(file = label, road = road, seconds = t, MB_s = mb / t, ratio = t / t_io)
  }
  unlink(file)
}
print(format(do.call(rbind, res), digits = 3), row.names = FALSE)
rm(x)

set.seed(2)
sq <- matrix(rnorm(n * n), n, n)
mb_sq <- n * n * 8 / 2^20
file <- tempfile(fileext = ".h5")
diag_m("t_write_matrix", file, "m", sq, 0L)
reps <- 3L
t_io <- timed(function() diag_m("t_rewrite_whole", file, "m"), reps)
mirror <- list("in memory" = NULL, "strips, 16 MB limit" = 16, "strips, 2 MB limit" = 2)
res <- list(data.frame(road = "read + write (peer)", seconds = t_io, MB_s = mb_sq / t_io, ratio = 1))
for (road in names(mirror)) {
  t <- timed(function() diag_m("t_mirror", file, "m", TRUE, 0, mirror[[road]], FALSE), reps)
  res[[length(res) + 1L]] <- data.frame(road = road, seconds = t, MB_s = mb_sq / t, ratio = t / t_io)
}
unlink(file)
cat(sprintf("\nMirror of a stored %d x %d matrix (%.0f MB), uncompressed, median of %d runs\n", n, n, mb_sq, reps))
print(format(do.call(rbind, res), digits = 3), row.names = FALSE)
