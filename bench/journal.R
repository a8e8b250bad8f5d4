# What the rollback journal costs the analysis: one run on a fresh file and a
# rerun over the same file (which replaces the work data and the results of
# the first and may reuse their freed space, whose old bytes the journal must
# copy), each in a fresh R process with 8 threads. Prints wall time, peak
# resident memory, the bytes written to the file and to its journal and the
# journal's syncs, counted by strace (-y names each descriptor's file), and the
# wall time of the same runs without strace.
#   Rscript bench/journal.R [n]     (default 2000; tables n x 1.2n, n x 150, n x 40)
# BENCH_LIB: library holding the zelqa to measure (default .testlib/).
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.integer(args[1]) else 2000L
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), ".."))
lib <- Sys.getenv("BENCH_LIB", file.path(root, ".testlib"))
strace <- Sys.which("strace")

set.seed(n)
ids <- sprintf("s%06d", seq_len(n))
latent <- matrix(rnorm(n * 3), n, 3)
tab <- function(p, prefix) {
  x <- latent %*% matrix(rnorm(3 * p), 3, p) + matrix(rnorm(n * p), n, p)
  dimnames(x) <- list(ids, sprintf("%s%d", prefix, seq_len(p)))
  x
}
tabs <- list(wide = tab(round(1.2 * n), "w"), mid = tab(150, "m"), small = tab(40, "s"))
dir <- tempfile("journal_bench_")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)
rds <- file.path(dir, "tabs.rds")
saveRDS(tabs, rds)

script <- file.path(dir, "run.R")
writeLines(c(
  "args <- commandArgs(trailingOnly = TRUE)",
  sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
  "suppressPackageStartupMessages(library(zelqa))",
  "run <- function(f) .Call('_zelqa_zelqa_rcpp', f, 'src', c('wide', 'mid', 'small'), 5L, 1L, NULL, TRUE, TRUE,",
  "                         'auto', 'work', 'results', 8L, PACKAGE = 'zelqa')",
  "if (args[2] == 'init') {",
  "  .Call('_zelqa_zelqa_save_audit_rcpp', args[1], 'src', readRDS(args[3]), list(), PACKAGE = 'zelqa')",
  "} else {",
  "  t <- system.time(run(args[1]))[['elapsed']]",
  "  hwm <- as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)))",
  "  cat(sprintf('wall %.2f s, peak %.0f MB\\n', t, hwm / 1024))",
  "}"), script)
rscript <- file.path(R.home("bin"), "Rscript")

# Bytes written to the file and to its journal, and syncs of the journal, from
# an strace log of one run.
io_counts <- function(log, h5) {
  lines <- readLines(log)
  bytes <- function(pattern) {
    hit <- grep(pattern, lines, value = TRUE)
    hit <- grep("^([0-9]+ +)?p?write(64)?\\(", hit, value = TRUE)
    sum(as.numeric(sub(".*= ([0-9]+)$", "\\1", grep("= [0-9]+$", hit, value = TRUE))))
  }
  jsync <- length(grep(paste0("fsync\\([0-9]+<", h5, "-journal>"), lines, fixed = FALSE))
  c(file_mb = bytes(paste0("<", h5, ">")) / 2^20, journal_mb = bytes(paste0("<", h5, "-journal>")) / 2^20,
    journal_syncs = jsync)
}

measure <- function(label, traced) {
  h5 <- file.path(dir, paste0(label, if (traced) "-traced", ".h5"))
  unlink(c(h5, paste0(h5, "-journal")))
  system2(rscript, c(shQuote(script), shQuote(h5), "init", shQuote(rds)))
  for (pass in c("fresh", "rerun")) {
    if (traced && nzchar(strace)) {
      log <- file.path(dir, "trace.log")
      out <- system2(strace, c("-f", "-y", "-e", "trace=pwrite64,write,fsync,ftruncate,fallocate", "-o", shQuote(log),
                               shQuote(rscript), shQuote(script), shQuote(h5), "run"), stdout = TRUE)
      io <- io_counts(log, normalizePath(h5))
      cat(sprintf("n = %d, %-5s: file %.1f MB written, journal %.2f MB in %d syncs (traced: %s)\n", n, pass,
                  io[["file_mb"]], io[["journal_mb"]], as.integer(io[["journal_syncs"]]), out))
    } else {
      out <- system2(rscript, c(shQuote(script), shQuote(h5), "run"), stdout = TRUE)
      cat(sprintf("n = %d, %-5s: %s\n", n, pass, out))
    }
  }
}

cat(sprintf("library: %s\n", find.package("zelqa", lib.loc = c(lib, .libPaths()))))
measure("plain", FALSE)
measure("plain2", FALSE)
measure("io", TRUE)
