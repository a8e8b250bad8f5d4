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
# Then the strip ratios of the store at level -1, with the benchmark's thread
# count and with one thread: the time per MB of strip reads over a whole
# read's, and of strip writes (into a new dataset) over a whole write's, for
# strips of 1000 and 1024 rows (off and on the chunk grid) and of 256 and 300
# columns (on and off it). Reads, whole and in strips, are timed as the
# better of two runs (they change nothing); writes once, into new files. The
# strip reads are also set against a whole read into an R matrix already in
# use: a whole read's new matrix has its pages faulted in at first touch,
# while strips reuse one buffer. What a new matrix costs alone (R's
# allocation, and its pages faulted in) is printed beside them.
#
# Run from the package root: Rscript bench/storage.R
# (ZELQA_BENCH_ROWS / ZELQA_BENCH_COLS shrink the matrix for a quick look;
# ZELQA_BENCH_PART=ratios runs the strip ratios alone.)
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

# Strip ratios at level -1 with the current thread setting: each strip read
# and write against the whole read and write of the same run.
strip_ratios <- function() {
  p <- tempfile(fileext = ".h5")
  on.exit(unlink(p))
  fresh <- function() {
    unlink(p)
    H5File$new(p, mode = "w")$close_all()
  }
  fresh()
  whole_w <- seconds(store("b_write_whole", p, "x", x, -1L))
  whole_r <- min(seconds(store("b_read_whole", p, "x")), seconds(store("b_read_whole", p, "x")))
  # The same read into a matrix already in use: a new R matrix's pages are
  # faulted in (and zeroed by the system) at their first touch.
  into <- matrix(0, rows, cols)
  whole_into <- min(seconds(store("b_read_whole_into", p, "x", into)), seconds(store("b_read_whole_into", p, "x", into)))
  stopifnot(identical(into, x)); rm(into)
  # What a new matrix costs alone: R's allocation (and the garbage collection
  # it may set off), then its pages faulted in.
  touch <- min(seconds(store("b_new_matrix", rows, cols)), seconds(store("b_new_matrix", rows, cols)))
  specs <- list(c(1000, 1), c(1024, 1), c(256, 0), c(300, 0))
  out <- NULL
  for (sp in specs) {
    s <- as.integer(sp[1]); by_rows <- sp[2] == 1
    r <- min(seconds(store("b_read_strips", p, "x", s, by_rows)), seconds(store("b_read_strips", p, "x", s, by_rows)))
    fresh2 <- tempfile(fileext = ".h5")
    H5File$new(fresh2, mode = "w")$close_all()
    w <- seconds(store(if (by_rows) "b_write_row_strips" else "b_write_col_strips", fresh2, "x", x, -1L, s))
    y <- store("b_read_whole", fresh2, "x"); stopifnot(identical(y, x)); rm(y)
    unlink(fresh2)
    out <- rbind(out, data.frame(strips = sprintf("%d %s", s, if (by_rows) "rows" else "columns"),
                                 read = r / whole_r, read_into = r / whole_into, write = w / whole_w))
  }
  attr(out, "whole") <- c(read = mb / whole_r, read_into = mb / whole_into, write = mb / whole_w,
                          touch = touch, whole_r = whole_r)
  out
}

report_ratios <- function() {
  threads0 <- Sys.getenv("R_DATATABLE_NUM_THREADS")
  for (th in unique(c(threads0, "1"))) {
    Sys.setenv(R_DATATABLE_NUM_THREADS = th)
    r <- strip_ratios()
    w <- attr(r, "whole")
    cat(sprintf("strip ratios, %s thread(s): whole read %.1f MB/s (%.1f MB/s into a matrix in use), whole write %.1f MB/s\n",
                th, w[["read"]], w[["read_into"]], w[["write"]]))
    cat(sprintf("  (a new matrix of that size alone, allocated and faulted in: %.3f s, %.0f %% of the whole read's time)\n",
                w[["touch"]], 100 * w[["touch"]] / w[["whole_r"]]))
    cat(sprintf("  %-12s %22s %30s %24s\n", "strips", "read / whole read", "read / whole read into one", "write / whole write"))
    for (i in seq_len(nrow(r))) {
      cat(sprintf("  %-12s %22.2f %30.2f %24.2f\n", r$strips[i], r$read[i], r$read_into[i], r$write[i]))
    }
    cat("\n")
  }
  Sys.setenv(R_DATATABLE_NUM_THREADS = threads0)
}

cat(sprintf("matrix %d x %d (%.0f MB), strips of %d rows and %d columns, store threads: %s\n\n",
            rows, cols, mb, row_strip, col_strip, Sys.getenv("R_DATATABLE_NUM_THREADS")))
if (Sys.getenv("ZELQA_BENCH_PART") == "ratios") {
  report_ratios()
  quit(save = "no")
}
for (level in c(-1L, 0L)) {
  s <- run_store(level)
  h <- run_hdf5r(level)
  cat(sprintf("level %d (%s)\n", level, if (level == 0) "contiguous" else "chunks 1024, deflate 6, shuffle"))
  cat(sprintf("  %-12s %12s %12s %8s\n", "transfer", "store MB/s", "hdf5r MB/s", "ratio"))
  for (k in names(s)) {
    cat(sprintf("  %-12s %12.1f %12.1f %8.2f\n", k, mb / s[[k]], mb / h[[k]], h[[k]] / s[[k]]))
  }
  # Single runs, each the first of its kind in the process: the whole read is
  # the first to fill 320 MB of memory new to the process, and the strips
  # then reuse buffers already there. The strip ratios below time both alike.
  cat(sprintf("  store strip read time per MB vs whole read (single runs, see the strip ratios): rows %.2f, columns %.2f\n",
              s[["read_rows"]] / s[["read_whole"]], s[["read_cols"]] / s[["read_whole"]]))
  sz <- attr(s, "sizes") / 1e6
  cat(sprintf("  store file MB after whole write %.1f, after row-strip write %.1f, after column-strip write %.1f\n\n",
              sz[["whole"]], sz[["rows"]], sz[["cols"]]))
}
report_ratios()
# The old pages the rollback journal copied before they were overwritten.
journal <- tryCatch(store("b_journal_bytes"), error = function(e) NA)
cat(sprintf("bytes written to rollback journals by the store: %.2f MB\n", journal / 1e6))
