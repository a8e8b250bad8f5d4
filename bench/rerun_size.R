# How a file grows when the analysis is run again and again over the same
# work and results groups: tables that each miss some individuals, the ridge
# inverse, ten runs, each in its own call (the file is opened and closed by
# every run, as by a user's loop). Prints the file's size after the tables are
# saved and after each run, and its growth from the second run to the last
# (the first run adds the work data and the results; later runs replace them
# and should reuse the space they free). Two cases: n individuals over three
# tables, and a larger n.
#   Rscript bench/rerun_size.R [n1 n2]     (default 700 1100)
# BENCH_LIB: library holding the zelqa to measure (default .testlib/).
# BENCH_PEER_LIB: a second library (an earlier build, say) measured on the
# same cases in the same run.
# BENCH_OLD_FILE=1 also measures files first made with HDF5's default
# creation properties (as another HDF5 program makes them).
# A case runs in a child process per library; `h5stat -S` (when installed)
# shows the file's free and unaccounted space after the last run.
args <- commandArgs(trailingOnly = TRUE)
ns <- if (length(args)) as.integer(args) else c(700L, 1100L)
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), ".."))
lib <- Sys.getenv("BENCH_LIB", file.path(root, ".testlib"))
peer <- Sys.getenv("BENCH_PEER_LIB", "")
old_file <- Sys.getenv("BENCH_OLD_FILE", "") == "1"
runs <- 10L
h5stat <- Sys.which("h5stat")

dir <- tempfile("rerun_size_bench_")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)

# Three tables over n individuals, each missing some of them: a wide one
# (dual route), a middle one and a small one (covariance route).
make_tables <- function(n) {
  set.seed(n)
  ids <- sprintf("s%06d", seq_len(n))
  latent <- matrix(rnorm(n * 3), n, 3, dimnames = list(ids, NULL))
  tab <- function(keep, p, prefix) {
    rows <- ids[keep]
    x <- latent[rows, ] %*% matrix(rnorm(3 * p), 3, p) + matrix(rnorm(length(rows) * p), length(rows), p)
    dimnames(x) <- list(rows, sprintf("%s%d", prefix, seq_len(p)))
    x
  }
  list(wide = tab(-seq(1, n, by = 10), round(1.2 * n), "w"),
       mid = tab(-seq(3, n, by = 7), 150, "m"),
       small = tab(-seq(5, n, by = 13), 40, "s"))
}

script <- file.path(dir, "run.R")
writeLines(c(
  "args <- commandArgs(trailingOnly = TRUE)",
  ".libPaths(c(args[3], .libPaths()))",
  "suppressPackageStartupMessages(library(zelqa))",
  "f <- args[1]; tabs <- readRDS(args[2]); runs <- as.integer(args[4])",
  "if (args[5] == 'old') {",
  "  # The file made first by another HDF5 program, with HDF5's defaults.",
  "  h <- hdf5r::H5File$new(f, mode = 'w'); h$close_all()",
  "}",
  "invisible(.Call('_zelqa_zelqa_save_audit_rcpp', f, 'data', tabs, list(), PACKAGE = 'zelqa'))",
  "sizes <- file.size(f)",
  "for (r in seq_len(runs)) {",
  "  invisible(.Call('_zelqa_zelqa_rcpp', f, 'data', names(tabs), 3L, 2L, c(1, 1, 1), TRUE, TRUE, 'auto',",
  "                 'work', 'results', 4L, PACKAGE = 'zelqa'))",
  "  sizes <- c(sizes, file.size(f))",
  "}",
  "cat(sizes, '\\n')"), script)
rscript <- file.path(R.home("bin"), "Rscript")

# Sizes (bytes) after the save and after each run, with library `with`.
measure <- function(n, rds, with, kind) {
  h5 <- file.path(dir, sprintf("n%d-%s.h5", n, kind))
  unlink(c(h5, paste0(h5, "-journal")))
  out <- system2(rscript, c(shQuote(script), shQuote(h5), shQuote(rds), shQuote(with), runs, kind), stdout = TRUE)
  sizes <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
  unaccounted <- NA_real_
  if (nzchar(h5stat)) {
    st <- suppressWarnings(system2(h5stat, c("-S", shQuote(h5)), stdout = TRUE, stderr = FALSE))
    hit <- grep("Unaccounted space", st, value = TRUE)
    if (length(hit)) unaccounted <- as.numeric(sub(".*: *([0-9]+).*", "\\1", hit[1]))
    free <- grep("free-space sections|Free-space section", st, value = TRUE)
  }
  unlink(h5)
  list(sizes = sizes, unaccounted = unaccounted)
}

show <- function(label, n, m) {
  mb <- m$sizes / 2^20
  growth <- 100 * (mb[length(mb)] / mb[3] - 1)
  cat(sprintf("n = %d, %-14s saved %.1f MB; after runs 1..%d: %s MB\n", n, label, mb[1], runs,
              paste(sprintf("%.1f", mb[-1]), collapse = " ")))
  cat(sprintf("n = %d, %-14s growth after the second run: %.2f %% (%.1f -> %.1f MB)%s\n", n, label, growth, mb[3],
              mb[length(mb)], if (is.na(m$unaccounted)) "" else sprintf("; unaccounted %.1f MB", m$unaccounted / 2^20)))
  growth
}

cat(sprintf("library: %s\n", find.package("zelqa", lib.loc = c(lib, .libPaths()))))
if (nzchar(peer)) cat(sprintf("peer: %s\n", find.package("zelqa", lib.loc = c(peer, .libPaths()))))
kinds <- c("new", if (old_file) "old")
for (n in ns) {
  rds <- file.path(dir, sprintf("tabs-%d.rds", n))
  saveRDS(make_tables(n), rds)
  for (kind in kinds) {
    g <- show(paste0(kind, " file"), n, measure(n, rds, lib, kind))
    if (nzchar(peer)) {
      p <- show(paste0(kind, " file, peer"), n, measure(n, rds, peer, kind))
      cat(sprintf("n = %d, %s file: growth %.2f %% against %.2f %% for the peer\n", n, kind, g, p))
    }
  }
}
