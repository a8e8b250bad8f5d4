# Throughput of the matrix store against hdf5r, measured in the same run.
#
# A 20000 x 2000 matrix of doubles (320 MB) is written and read whole, in
# strips of 1000 rows and in strips of 256 columns, at store level -1 (the
# default: chunks of 1024 x 1024, deflate 6 then shuffle) and level 0
# (contiguous, no filter). hdf5r writes and reads the same layout through
# HDF5's own pipeline with its default chunk cache. Prints MB/s of both and
# the ratio store / hdf5r, then the strip reads' speed relative to the whole
# read per MB.
#
# Run from the package root: Rscript bench/storage.R
# (ZELQA_BENCH_ROWS / ZELQA_BENCH_COLS shrink the matrix for a quick look.)
suppressPackageStartupMessages(library(hdf5r))
invisible(loadNamespace("Rcpp"))  # the routines call into Rcpp

root <- normalizePath(".")
rows <- as.integer(Sys.getenv("ZELQA_BENCH_ROWS", "20000"))
cols <- as.integer(Sys.getenv("ZELQA_BENCH_COLS", "2000"))
row_strip <- 1000L
col_strip <- 256L
if (!nzchar(Sys.getenv("R_DATATABLE_NUM_THREADS"))) {
  Sys.setenv(R_DATATABLE_NUM_THREADS = parallel::detectCores())
}

source(file.path(root, "bench", "build_module.R"))
build_module <- function() build_bench_module(root, "storage_module.cpp", "storage_bench")
store <- build_module()

set.seed(1)
# Values with the redundancy of measured data: a few significant digits.
x <- matrix(round(rnorm(rows * cols), 4), rows, cols)
mb <- 8 * rows * cols / 1e6

seconds <- function(expr) {
  gc(FALSE)
  t <- system.time(expr)[["elapsed"]]
  max(t, 1e-3)
}

# hdf5r: a dataset of the store's layout (deflate then shuffle, as the store
# creates it), written through HDF5's normal pipeline.
h5r_create <- function(f, level) {
  pl <- H5P_DATASET_CREATE$new()
  if (level != 0) {
    pl$set_chunk(c(min(rows, 1024), min(cols, 1024)))
    pl$set_deflate(6)
    pl$set_shuffle()
  }
  f$create_dataset("x", dtype = h5types$H5T_NATIVE_DOUBLE, space = H5S$new(dims = c(rows, cols)),
                   dataset_create_pl = pl)
}

strips <- function(n, s) lapply(seq(1, n, by = s), function(i) i:min(n, i + s - 1))

run_hdf5r <- function(level) {
  p <- tempfile(fileext = ".h5")
  on.exit(unlink(p))
  t <- list()
  f <- H5File$new(p, mode = "w"); d <- h5r_create(f, level)
  t$write_whole <- seconds(d[, ] <- x); f$close_all()
  f <- H5File$new(p, mode = "r")
  t$read_whole <- seconds(y <- f[["x"]][, ]); f$close_all()
  stopifnot(identical(y, x)); rm(y)
  f <- H5File$new(p, mode = "r")
  t$read_rows <- seconds(for (r in strips(rows, row_strip)) f[["x"]][r, ])
  t$read_cols <- seconds(for (cc in strips(cols, col_strip)) f[["x"]][, cc]); f$close_all()
  f <- H5File$new(p, mode = "w"); d <- h5r_create(f, level)
  t$write_rows <- seconds(for (r in strips(rows, row_strip)) d[r, ] <- x[r, , drop = FALSE]); f$close_all()
  f <- H5File$new(p, mode = "w"); d <- h5r_create(f, level)
  t$write_cols <- seconds(for (cc in strips(cols, col_strip)) d[, cc] <- x[, cc, drop = FALSE]); f$close_all()
  unlist(t)
}

run_store <- function(level) {
  p <- tempfile(fileext = ".h5")
  on.exit(unlink(p))
  H5File$new(p, mode = "w")$close_all()  # the store writes into an existing file
  t <- list()
  t$write_whole <- seconds(store("b_write_whole", p, "x", x, level))
  t$read_whole <- seconds(y <- store("b_read_whole", p, "x"))
  stopifnot(identical(y, x)); rm(y)
  t$read_rows <- seconds(store("b_read_strips", p, "x", row_strip, TRUE))
  t$read_cols <- seconds(store("b_read_strips", p, "x", col_strip, FALSE))
  size_whole <- file.size(p)
  # Strip writes into new files (a replaced dataset would first be zero-filled).
  fresh <- function() {
    unlink(p)
    H5File$new(p, mode = "w")$close_all()
  }
  fresh()
  t$write_rows <- seconds(store("b_write_row_strips", p, "x", x, level, row_strip))
  size_rows <- file.size(p)
  y <- store("b_read_whole", p, "x"); stopifnot(identical(y, x)); rm(y)
  fresh()
  t$write_cols <- seconds(store("b_write_col_strips", p, "x", x, level, col_strip))
  y <- store("b_read_whole", p, "x"); stopifnot(identical(y, x)); rm(y)
  attr(t, "sizes") <- c(whole = size_whole, rows = size_rows, cols = file.size(p))
  out <- unlist(t)
  attr(out, "sizes") <- attr(t, "sizes")
  out
}

cat(sprintf("matrix %d x %d (%.0f MB), strips of %d rows and %d columns, store threads: %s\n\n",
            rows, cols, mb, row_strip, col_strip, Sys.getenv("R_DATATABLE_NUM_THREADS")))
for (level in c(-1L, 0L)) {
  s <- run_store(level)
  h <- run_hdf5r(level)
  cat(sprintf("level %d (%s)\n", level, if (level == 0) "contiguous" else "chunks 1024, deflate 6, shuffle"))
  cat(sprintf("  %-12s %12s %12s %8s\n", "transfer", "store MB/s", "hdf5r MB/s", "ratio"))
  for (k in names(s)) {
    cat(sprintf("  %-12s %12.1f %12.1f %8.2f\n", k, mb / s[[k]], mb / h[[k]], h[[k]] / s[[k]]))
  }
  cat(sprintf("  store strip read time per MB vs whole read: rows %.2f, columns %.2f\n",
              s[["read_rows"]] / s[["read_whole"]], s[["read_cols"]] / s[["read_whole"]]))
  sz <- attr(s, "sizes") / 1e6
  cat(sprintf("  store file MB after whole write %.1f, after row-strip write %.1f, after column-strip write %.1f\n\n",
              sz[["whole"]], sz[["rows"]], sz[["cols"]]))
}
# The old pages the rollback journal copied before they were overwritten.
journal <- tryCatch(store("b_journal_bytes"), error = function(e) NA)
cat(sprintf("bytes written to rollback journals by the store: %.2f MB\n", journal / 1e6))
