# Benchmark of setDiagonalMatrix: a read, change and write back of the
# diagonal's tiles of a stored n x n matrix (chunks of 1024 x 1024, deflate
# 6), against hdf5r reading the whole matrix, setting its diagonal and
# writing it back, in the same process, runs alternated. Each tile of the
# diagonal is read and written back; the store decodes and encodes each chunk
# of the diagonal once (its table of decoded chunks keeps a chunk between
# the tiles that share it).
#
# Run from the source tree: Rscript bench/algebra_diagonal.R [n] [runs]
# (default 4096 and 5). Prints wall and CPU seconds (medians), their ratio to
# hdf5r's, and the process's peak resident memory.
suppressMessages(library(Rcpp))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 4096L
runs <- if (length(args) >= 2) as.integer(args[2]) else 5L

root <- normalizePath(".")
Sys.setenv(ZELQA_SOURCE_ROOT = root)
source(file.path(root, "tests", "testthat", "helper-zelqa.R"))
diag_m <- test_module("algebra_diagonal")
have_hdf5r <- requireNamespace("hdf5r", quietly = TRUE)

set.seed(1)
x <- matrix(round(rnorm(n * n), 2), n, n)
file <- tempfile(fileext = ".h5")
diag_m("t_write_matrix", file, "x", x, 6L)
rm(x)
invisible(gc())

times <- function(f) {
  t <- system.time(f())
  c(wall = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}
lib <- function(i) diag_m("t_set_diagonal", file, "x", rep(i, n), FALSE)
peer <- function(i) {
  h <- hdf5r::H5File$new(file, mode = "r+")
  on.exit(h$close_all())
  d <- h[["x"]]
  m <- d$read()
  diag(m) <- i
  d$write(args = list(quote(expr = ), quote(expr = )), value = m)
}

ours <- list()
theirs <- list()
for (i in seq_len(runs)) {
  ours[[i]] <- times(function() lib(i))
  if (have_hdf5r) theirs[[i]] <- times(function() peer(i + 0.5))
}
med <- function(l, what) median(vapply(l, function(t) t[[what]], 0))
stopifnot(all(diag_m("t_get_diagonal", file, "x", FALSE) == if (have_hdf5r) runs + 0.5 else runs))
hwm <- as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)))
cat(sprintf("setDiagonalMatrix, %d x %d doubles (%.0f MB), deflate 6, chunks 1024 x 1024, %d runs\n", n, n,
            n * n * 8 / 2^20, runs))
cat(sprintf("  zelqa: wall %.2f s, CPU %.2f s (medians)\n", med(ours, "wall"), med(ours, "cpu")))
if (have_hdf5r) {
  cat(sprintf("  hdf5r (whole read, diag<-, whole write): wall %.2f s, CPU %.2f s\n", med(theirs, "wall"),
              med(theirs, "cpu")))
  cat(sprintf("  ratio to hdf5r: wall %.2f, CPU %.2f\n", med(ours, "wall") / med(theirs, "wall"),
              med(ours, "cpu") / med(theirs, "cpu")))
}
cat(sprintf("  peak resident memory of the process: %.0f MB\n", hwm / 1024))
unlink(file)
