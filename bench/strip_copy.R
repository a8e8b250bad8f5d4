# Benchmark of a copy of a stored table in strips: each strip of rows read
# from one dataset and written into a new one (deflate 6, chunks of
# 1024 x 1024) through one buffer, in one call, against hdf5r copying the
# same strips between two datasets of the same layout. Prints wall and CPU
# seconds and the peak resident memory the copy added (the process's peak
# reset before each copy, through /proc/self/clear_refs), beside the strip's
# size plus the store's budget of decoded chunks: what the copy may hold.
#
# Run from the source tree: Rscript bench/strip_copy.R [rows] [cols] [strip] [rows|columns]
# (default 40000 x 2000, strips of 1000 rows; "columns": strips of that many
# columns, e.g. Rscript bench/strip_copy.R 2000 40000 10000 columns).
suppressMessages(library(Rcpp))
args <- commandArgs(trailingOnly = TRUE)
rows <- if (length(args) >= 1) as.integer(args[1]) else 40000L
cols <- if (length(args) >= 2) as.integer(args[2]) else 2000L
strip <- if (length(args) >= 3) as.integer(args[3]) else 1000L
by_columns <- length(args) >= 4 && args[4] == "columns"

root <- normalizePath(".")
source(file.path(root, "bench", "build_module.R"))
store <- build_bench_module(root, "storage_module.cpp", "storage_bench")
suppressMessages(library(hdf5r))

status_mb <- function(key) {
  line <- grep(paste0("^", key), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", line)) / 1024
}
# Wall and CPU seconds of f(), and the peak resident memory it added (MB).
measured <- function(f) {
  invisible(gc())
  ok <- tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)
  before <- status_mb("VmRSS")
  t <- system.time(f())
  c(wall = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]],
    added = if (ok) status_mb("VmHWM") - before else NA)
}

file <- tempfile(fileext = ".h5")
set.seed(1)
x <- matrix(round(rnorm(rows * cols), 2), rows, cols)
hdf5r::H5File$new(file, mode = "w")$close_all()  # the store writes into an existing file
store("b_write_row_strips", file, "x", x, 6L, 1024L)
rm(x)
mb <- rows * cols * 8 / 2^20
strip_mb <- strip * (if (by_columns) rows else cols) * 8 / 2^20

budget <- NA
ours <- measured(function() budget <<- store("b_copy_strips", file, "x", "y", strip, by_columns))
{
  theirs <- measured(function() {
    h <- hdf5r::H5File$new(file, mode = "r+")
    on.exit(h$close_all())
    src <- h[["x"]]
    dst <- h$create_dataset("z", dtype = hdf5r::h5types$H5T_NATIVE_DOUBLE, space = hdf5r::H5S$new(dims = c(rows, cols)),
                            chunk_dims = c(1024L, 1024L), gzip_level = 6L)
    for (i in seq(1L, if (by_columns) cols else rows, by = strip)) {
      if (by_columns) {
        r <- i:min(cols, i + strip - 1L)
        dst[, r] <- src[, r]
      } else {
        r <- i:min(rows, i + strip - 1L)
        dst[r, ] <- src[r, ]
      }
    }
  })
}
cat(sprintf("Copy of a %d x %d table (%.0f MB, deflate 6) in strips of %d %s (%.0f MB)\n", rows, cols, mb,
            strip, if (by_columns) "columns" else "rows", strip_mb))
cat(sprintf("  zelqa: wall %.2f s, CPU %.2f s, peak added %.0f MB; strip + budget of decoded chunks %.0f MB\n",
            ours[["wall"]], ours[["cpu"]], ours[["added"]], strip_mb + budget))
{
  cat(sprintf("  hdf5r: wall %.2f s, CPU %.2f s, peak added %.0f MB\n", theirs[["wall"]], theirs[["cpu"]],
              theirs[["added"]]))
  cat(sprintf("  ratio to hdf5r: wall %.2f, CPU %.2f, peak added %.2f\n", ours[["wall"]] / theirs[["wall"]],
              ours[["cpu"]] / theirs[["cpu"]], ours[["added"]] / theirs[["added"]]))
}
unlink(file)
