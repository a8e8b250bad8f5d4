# End-to-end benchmark of the analysis: J = 3 tables with missing individuals,
# one on the dual route (p > m) and two on the covariance route, for m = 2000
# and m = 4000 aligned individuals. Each side runs in a fresh R process on the
# same data: the library (`_zelqa_zelqa_rcpp` on an HDF5 file) and the base-R
# reference of the tests run in memory, scores included. Prints elapsed time, peak resident
# memory of the process (VmHWM), the ratio library / reference, and each
# result step's share of the library's run against a plain read of its tables.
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
      tabs <- c("dual", "cov1", "cov2")
      t <- system.time(res <- zq("_zelqa_zelqa_rcpp", h5, "src", tabs, 3L, 2L,
                                 c(1, 1, 1), TRUE, FALSE, "auto", "w", "res", NULL))[["elapsed"]]
      peak <- peak_mb()
      # The result steps once more on the work group the run left, each alone,
      # beside a plain read of the tables it streams.
      secs <- function(expr) system.time(expr)[["elapsed"]]
      dual <- tabs[res$route_dual]; cov <- tabs[!res$route_dual]
      steps <- c(
        cor_ave = secs(zq("_zelqa_zelqa_cor_ave_rcpp", h5, "w", tabs, 3L, "res")),
        scores_cov = secs(zq("_zelqa_zelqa_scores_rcpp", h5, "w", cov, 3L, "res")),
        scores_dual = secs(zq("_zelqa_zelqa_scores_svd_rcpp", h5, "w", dual, 2L, 3L, rep(1, length(dual)), "res")))
      reads <- c(
        cor_ave = secs(zq("_zelqa_zelqa_read_blocks_rcpp", h5, "w/X", tabs)),
        scores_cov = secs(zq("_zelqa_zelqa_read_blocks_rcpp", h5, "w/X", cov)),
        scores_dual = secs(zq("_zelqa_zelqa_read_blocks_rcpp", h5, "w/X", dual)))
      list(time = t, peak = peak, base = base, values = res$eig_values, dual = res$route_dual,
           steps = steps, reads = reads)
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
  for (k in names(lib_res$steps)) {
    cat(sprintf("%-6s step %-11s %6.2f s, %4.1f %% of the run, %.1f x a plain read of its tables\n", "", k,
                lib_res$steps[[k]], 100 * lib_res$steps[[k]] / lib_res$time, lib_res$steps[[k]] / lib_res$reads[[k]]))
  }
  cat(sprintf("%-6s file size %.0f MB\n", "", file.size(h5) / 2^20))
  unlink(c(rds, h5))
}

# Bounded memory: a dual-route table far wider than the memory rule's budget.
# The seam-built test module runs the same library code with the memory rule's
# limit set to `limit` MB, so the block algebra streams the table; the peak
# resident memory stays near the m x m matrices the dual route and the eigen
# step hold, whatever the table's width.
bounded <- function(m = 1000L, p = 40000L, limit = 16) {
  rds <- tempfile(fileext = ".rds"); h5 <- tempfile(fileext = ".h5")
  set.seed(7)
  ids <- sprintf("s%06d", seq_len(m))
  mk <- function(rows, q, prefix) {
    x <- matrix(rnorm(length(rows) * q), length(rows), q)
    dimnames(x) <- list(ids[rows], sprintf("%s%d", prefix, seq_len(q))); x
  }
  saveRDS(list(wide = mk(sort(sample(m, 0.9 * m)), p, "w"), small = mk(sort(sample(m, 0.95 * m)), 30, "s"),
               tiny = mk(sort(sample(m, 0.8 * m)), 10, "t")), rds)
  # The file is written by one process and analysed by another, so the
  # analysing process's peak never includes the tables held in R.
  size <- callr::r(function(rds, h5, libs) {
    .libPaths(libs)
    suppressPackageStartupMessages(library(zelqa))
    tabs <- readRDS(rds)
    invisible(.Call("_zelqa_zelqa_save_audit_rcpp", h5, "src", tabs, list(), PACKAGE = "zelqa"))
    sum(vapply(tabs, function(x) 8 * length(x), 0)) / 2^20
  }, args = list(rds, h5, libs))
  out <- callr::r(function(h5, libs, root, limit, peak_mb) {
    .libPaths(libs)
    suppressPackageStartupMessages(library(zelqa))
    Sys.setenv(ZELQA_SOURCE_ROOT = root)
    source(file.path(root, "tests", "testthat", "helper-zelqa.R"))
    mod <- test_module("analysis")
    base <- peak_mb()
    t <- system.time(mod("t_analysis", c(memory_limit_mb = limit), h5, "src", c("wide", "small", "tiny"), 3L,
                         2L, c(1, 1, 1), FALSE, FALSE, "auto", "w", "res", NULL))[["elapsed"]]
    list(time = t, peak = peak_mb(), base = base)
  }, args = list(h5, libs, root, limit, peak_mb))
  out$size <- size
  cat(sprintf("bounded: m = %d, tables %.0f MB in total (memory rule limit %g MB): %.1f s, peak %.0f MB (%.0f MB before the call)\n",
              m, out$size, limit, out$time, out$peak, out$base))
  unlink(c(rds, h5))
}
if (!identical(Sys.getenv("BENCH_BOUNDED"), "0")) bounded()
