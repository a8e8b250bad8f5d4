# What the rollback journal costs the analysis: one run on a fresh file and a
# rerun over the same file (which replaces the work data and the results of
# the first and may reuse their freed space, whose old bytes the journal must
# copy), each in a fresh R process with 8 threads. Prints wall time, peak
# resident memory, the bytes written to the file and to its journal and the
# journal's syncs, counted by strace (-y names each descriptor's file), and the
# wall and CPU time (every thread of the process) of the same runs without
# strace.
#   Rscript bench/journal.R [n]     (default 2000; tables n x 1.2n, n x 150, n x 40)
# BENCH_LIB: library holding the zelqa to measure (default .testlib/).
# BENCH_PEER_LIB: a second library (an earlier build, say) measured in the same
# run, interleaved, with the ratios of the first to it; the untraced runs are
# repeated BENCH_REPS times (default 2) and their medians compared.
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
  ".libPaths(c(args[4], .libPaths()))",
  "suppressPackageStartupMessages(library(zelqa))",
  "run <- function(f) .Call('_zelqa_zelqa_rcpp', f, 'src', c('wide', 'mid', 'small'), 5L, 1L, NULL, TRUE, TRUE,",
  "                         'auto', 'work', 'results', 8L, PACKAGE = 'zelqa')",
  "if (args[2] == 'init') {",
  "  invisible(.Call('_zelqa_zelqa_save_audit_rcpp', args[1], 'src', readRDS(args[3]), list(), PACKAGE = 'zelqa'))",
  "} else {",
  "  t <- system.time(run(args[1]))",
  "  hwm <- as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)))",
  "  cat(sprintf('wall %.2f s, CPU %.2f s, peak %.0f MB\\n', t[['elapsed']], t[['user.self']] + t[['sys.self']], hwm / 1024))",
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
  # The journal is made without a name and linked under it afterwards: its
  # descriptor shows as "<folder/#inode>(deleted)".
  journal <- paste0("(<", h5, "-journal>|<", dirname(h5), "/#[0-9]+>\\(deleted\\))")
  jsync <- length(grep(paste0("fsync\\([0-9]+", journal), lines))
  c(file_mb = bytes(paste0("<", h5, ">")) / 2^20, journal_mb = bytes(journal) / 2^20,
    journal_syncs = jsync)
}

# One fresh run and one rerun with library `with`; untraced, the figures of
# each (wall s, CPU s, peak MB).
measure <- function(label, traced, with = lib) {
  h5 <- file.path(dir, paste0(label, if (traced) "-traced", ".h5"))
  unlink(c(h5, paste0(h5, "-journal")))
  system2(rscript, c(shQuote(script), shQuote(h5), "init", shQuote(rds), shQuote(with)))
  figures <- list()
  for (pass in c("fresh", "rerun")) {
    if (traced && nzchar(strace)) {
      log <- file.path(dir, "trace.log")
      out <- system2(strace, c("-f", "-y", "-e", "trace=pwrite64,write,fsync,ftruncate,fallocate", "-o", shQuote(log),
                               shQuote(rscript), shQuote(script), shQuote(h5), "run", "-", shQuote(with)), stdout = TRUE)
      io <- io_counts(log, normalizePath(h5))
      cat(sprintf("n = %d, %-5s: file %.1f MB written, journal %.2f MB in %d syncs (traced: %s)\n", n, pass,
                  io[["file_mb"]], io[["journal_mb"]], as.integer(io[["journal_syncs"]]), out))
    } else {
      out <- system2(rscript, c(shQuote(script), shQuote(h5), "run", "-", shQuote(with)), stdout = TRUE)
      cat(sprintf("n = %d, %-5s (%s): %s\n", n, pass, label, out))
      figures[[pass]] <- as.numeric(regmatches(out, gregexpr("[0-9.]+", out))[[1]][1:3])
    }
  }
  invisible(figures)
}

peer <- Sys.getenv("BENCH_PEER_LIB", "")
reps <- as.integer(Sys.getenv("BENCH_REPS", "2"))
cat(sprintf("library: %s\n", find.package("zelqa", lib.loc = c(lib, .libPaths()))))
if (nzchar(peer)) cat(sprintf("peer: %s\n", find.package("zelqa", lib.loc = c(peer, .libPaths()))))
runs <- list(lib = list(), peer = list())
for (r in seq_len(reps)) {
  runs$lib[[r]] <- measure(sprintf("lib%d", r), FALSE)
  if (nzchar(peer)) runs$peer[[r]] <- measure(sprintf("peer%d", r), FALSE, peer)
}
if (nzchar(peer)) {
  med <- function(side, pass) apply(sapply(runs[[side]], `[[`, pass), 1, stats::median)
  for (pass in c("fresh", "rerun")) {
    a <- med("lib", pass)
    b <- med("peer", pass)
    cat(sprintf("n = %d, %-5s medians: wall %.2f / %.2f s (ratio %.2f), CPU %.2f / %.2f s (%.2f), peak %.0f / %.0f MB (%.2f)\n",
                n, pass, a[1], b[1], a[1] / b[1], a[2], b[2], a[2] / b[2], a[3], b[3], a[3] / b[3]))
  }
}
measure("io", TRUE)
