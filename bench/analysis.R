# End-to-end benchmark of the analysis: J = 3 tables with missing individuals,
# one on the dual route (p > m) and two on the covariance route, for m = 2000
# and m = 4000 aligned individuals. Each side runs in a fresh R process on the
# same data: the library (`_zelqa_zelqa_rcpp` on an HDF5 file) and the base-R
# reference of the tests run in memory. Prints elapsed time, peak resident
# memory of the process (VmHWM) and the ratio library / reference.
#   Rscript bench/analysis.R [m ...]      (default: 2000 4000)
# Uses the zelqa installed in R_LIBS (or .testlib/ when present). Both sides
# get the same BLAS thread count (BENCH_THREADS, default 2) so that a shared
# machine is not oversubscribed by OpenMP-threaded BLAS.
threads <- Sys.getenv("BENCH_THREADS", "2")
Sys.setenv(OMP_NUM_THREADS = threads, OPENBLAS_NUM_THREADS = threads)
args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args)) as.integer(args) else c(2000L, 4000L)
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), ".."))
lib <- file.path(root, ".testlib")
libs <- c(if (dir.exists(file.path(lib, "zelqa"))) lib, .libPaths())
oracle <- file.path(root, "tests", "testthat", "helper-oracle.R")

make_data <- function(m, file) {
  set.seed(m)
  ids <- sprintf("s%06d", seq_len(m))
  latent <- matrix(rnorm(m * 3), m, 3)
  tab <- function(rows, p, prefix) {
    x <- latent[rows, ] %*% matrix(rnorm(3 * p), 3, p) + matrix(rnorm(length(rows) * p), length(rows), p)
    dimnames(x) <- list(ids[rows], sprintf("%s%d", prefix, seq_len(p)))
    x
  }
  miss <- function(frac) sort(sample(m, round(m * (1 - frac))))
  tabs <- list(dual = tab(miss(0.10), round(1.2 * m), "d"),
               cov1 = tab(miss(0.05), 150, "c"),
               cov2 = tab(miss(0.15), 40, "k"))
  saveRDS(tabs, file)
  tabs
}

peak_mb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("kB", "", sub("VmHWM:", "", grep("^VmHWM", s, value = TRUE)))) / 1024
}

run_side <- function(side, rds, h5, libs, oracle) {
  callr::r(function(side, rds, h5, libs, oracle, peak_mb) {
    .libPaths(libs)
    tabs <- readRDS(rds)
    if (side == "library") {
      suppressPackageStartupMessages(library(zelqa))
      zq <- function(routine, ...) .Call(routine, ..., PACKAGE = "zelqa")
      invisible(zq("_zelqa_zelqa_save_audit_rcpp", h5, "src", tabs, list()))
      rm(tabs); invisible(gc())
      base <- peak_mb()
      t <- system.time(res <- zq("_zelqa_zelqa_rcpp", h5, "src", c("dual", "cov1", "cov2"), 3L, 2L,
                                 c(1, 1, 1), FALSE, FALSE, "auto", "w", "res", NULL))[["elapsed"]]
      list(time = t, peak = peak_mb(), base = base, values = res$eig_values, dual = res$route_dual)
    } else {
      source(oracle)
      base <- peak_mb()
      t <- system.time(ref <- zref_run(tabs, 3, 2, c(1, 1, 1), "auto"))[["elapsed"]]
      list(time = t, peak = peak_mb(), base = base, values = ref$values[1:3], dual = ref$dual)
    }
  }, args = list(side, rds, h5, libs, oracle, peak_mb))
}

cat(sprintf("%-6s %-10s %9s %10s %10s\n", "m", "side", "time (s)", "peak (MB)", "base (MB)"))
for (m in sizes) {
  rds <- tempfile(fileext = ".rds"); h5 <- tempfile(fileext = ".h5")
  make_data(m, rds)
  lib_res <- run_side("library", rds, h5, libs, oracle)
  ref_res <- run_side("reference", rds, h5, libs, oracle)
  for (r in list(list("library", lib_res), list("reference", ref_res))) {
    cat(sprintf("%-6d %-10s %9.2f %10.0f %10.0f\n", m, r[[1]], r[[2]]$time, r[[2]]$peak, r[[2]]$base))
  }
  cat(sprintf("%-6d ratio library/reference: time %.2f, peak memory %.2f; routes %s; max |eigenvalue difference| %.1e\n",
              m, lib_res$time / ref_res$time, lib_res$peak / ref_res$peak,
              paste(names(lib_res$dual)[lib_res$dual], "dual"), max(abs(lib_res$values - ref_res$values))))
  cat(sprintf("%-6s file size %.0f MB\n", "", file.size(h5) / 2^20))
  unlink(c(rds, h5))
}
