# Out-of-core benchmark of the whole analysis: three tables over m
# individuals, one wide table on the dual route (m x p, 10 % of the
# individuals missing) and two narrow ones on the covariance route, scores
# included, run while a helper process holds memory so that the memory rule's
# limit (0.2 x the available memory, read from MemAvailable) stays below the
# wide table's size. Reports the limit at the start and at the end of the run,
# the peak resident memory of the analysis' process (VmHWM, and above its
# level before the call), wall and CPU time.
#
# The same call then runs again in memory, in a fresh process once the helper
# has been stopped (the limit is then 0.2 x the machine's available memory;
# the run says when the wide table does not fit under it), as the peer: the
# out-of-core run's CPU, wall time and peak memory as ratios to it, and its
# agreement with it: the five eigenvalues side by side with their largest
# relative difference, and the principal angles (degrees) between the spans
# of the two consensus matrices Y. Both are near 0 on a correct build.
#
# The data make that check meaningful: five shared factors with distinct
# strengths run through all three tables, so that the five leading
# eigenvalues are distinct and well separated (gaps above 5 % for m of 600
# or more) and the leading subspace and each of its directions are
# determined. The wide table holds the shared factors and 15 of its own,
# with rank 20 exactly (its values integers / 1000): a full-rank wide table
# would span every individual it holds with equal weight, leaving leading
# eigenvalues of 1 of which any rotation is a right answer. The narrow tables
# hold the shared factors weighted by their strengths, plus unit noise. The
# run prints the gaps between the leading eigenvalues and from the fifth to
# the sixth (which sets how well the leading subspace is determined), and
# says when one is below 5 %.
#
#   Rscript bench/analysis_out_of_core.R [m] [p] [limit_mb]
#
# Defaults: m = 2000, p = 100000 (the wide table 1.44 GB as stored, 1.6 GB
# aligned), limit_mb = 1300: the helper holds what brings the available memory
# near 5 x limit_mb (0 holds nothing). The case the memory bound was first
# missed on: m = 2000, p = 200000 (2.7 GiB as stored), limit_mb = 1630.
# Choose limit_mb below the aligned wide table's size (8 m p bytes); the run
# says when it is not. The package comes from .testlib/ when present, else
# R_LIBS. BLAS and OpenMP get BENCH_THREADS threads (default 2), so that a
# shared machine is not oversubscribed. The wide table needs p >= m (its
# route) and the narrow ones m of 600 or more for well separated eigenvalues.
# A small check: Rscript bench/analysis_out_of_core.R 1000 3000 0
args <- as.numeric(commandArgs(trailingOnly = TRUE))
m <- if (length(args) >= 1) as.integer(args[1]) else 2000L
p <- if (length(args) >= 2) as.integer(args[2]) else 100000L
target_mb <- if (length(args) >= 3) args[3] else 1300
threads <- Sys.getenv("BENCH_THREADS", "2")
Sys.setenv(OMP_NUM_THREADS = threads, OPENBLAS_NUM_THREADS = threads)
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), ".."))
lib <- file.path(root, ".testlib")
libs <- c(if (dir.exists(file.path(lib, "zelqa"))) lib, .libPaths())
invisible(loadNamespace("Rcpp"))  # the module's routine calls into Rcpp

source(file.path(root, "bench", "build_module.R"))
build_module <- function() build_bench_module(root, "out_of_core_module.cpp", "out_of_core_bench")

available_mb <- function() {
  x <- grep("^MemAvailable:", readLines("/proc/meminfo"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", x)) / 1024
}

# The tables, written block by block (never whole in memory).
# BENCH_FILE names a file to keep the source tables in between runs (written
# when it does not exist yet; the run's work and result groups are replaced).
h5 <- Sys.getenv("BENCH_FILE")
if (!nzchar(h5)) {
  h5 <- tempfile(fileext = ".h5")
  on.exit(unlink(h5), add = TRUE)
}
# Strengths of the five shared factors: the signal-to-noise ratio of each in
# a narrow table (its loadings' variance is strength / columns).
strength <- c(40, 3.5, 1.4, 0.6, 0.25)
write_tables <- function() {
  store <- build_module()
  set.seed(m)
  ids <- sprintf("s%06d", seq_len(m))
  shared <- matrix(rnorm(m * 5), m, 5)
  own <- matrix(rnorm(m * 15), m, 15)
  table <- function(name, missing, cols, prefix, seed, latent, noise) {
    rows <- sort(sample(m, round(m * (1 - missing))))
    store("b_write_table", h5, "src", name, latent[rows, , drop = FALSE], ids[rows],
          sprintf("%s%d", prefix, seq_len(cols)), 1024L, as.integer(seed), noise)
  }
  narrow <- function(cols) shared %*% diag(sqrt(strength / cols))
  table("dual", 0.10, p, "d", 1, cbind(shared, own), 0)
  table("cov1", 0.05, 150L, "c", 2, narrow(150), 1)
  table("cov2", 0.15, 40L, "k", 3, narrow(40), 1)
}
cat(sprintf("writing the tables: m = %d, wide table %d x %d (%.2f GB as stored before alignment)\n",
            m, round(0.9 * m), p, 8 * round(0.9 * m) * p / 1e9))
if (!file.exists(h5)) {
  t_write <- system.time(write_tables())[["elapsed"]]
  cat(sprintf("written in %.0f s, file %.2f GB\n", t_write, file.size(h5) / 1e9))
}

# The helper that holds memory, a balloon: every half second it reads
# MemAvailable and takes or gives back blocks of 128 MB so that the
# available memory stays near 5 x limit_mb (at most BENCH_HOLD_MAX_MB,
# default 12000, held; it gives memory back at once when other processes need
# it). It writes a marker file once it has settled, and runs until it is
# ended by its process id.
hold_max <- as.numeric(Sys.getenv("BENCH_HOLD_MAX_MB", "12000"))
hold <- NULL
if (target_mb > 0) {
  marker <- tempfile()
  hold <- callr::r_bg(function(target_avail, max_mb, marker) {
    available <- function() {
      x <- grep("^MemAvailable:", readLines("/proc/meminfo"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", x)) / 1024
    }
    blocks <- list()
    settled <- 0
    repeat {
      gap <- available() - target_avail
      if (gap > 128 && 128 * length(blocks) < max_mb) {
        for (i in seq_len(min(floor(gap / 128), (max_mb - 128 * length(blocks)) / 128))) {
          blocks[[length(blocks) + 1]] <- rep(1, 128 * 2^20 / 8)
        }
      } else if (gap < -128 && length(blocks)) {
        blocks[seq_len(min(length(blocks), ceiling(-gap / 128)))] <- NULL
        invisible(gc())
      } else {
        settled <- settled + 1
        if (settled == 2) writeLines(as.character(128 * length(blocks)), marker)
      }
      Sys.sleep(0.5)
    }
  }, args = list(5 * target_mb, hold_max, marker))
  on.exit(hold$kill(), add = TRUE)
  waited <- 0
  while (!file.exists(marker) && hold$is_alive() && waited < 120) {
    Sys.sleep(0.5)
    waited <- waited + 0.5
  }
  if (!hold$is_alive()) stop("the memory-holding helper ended")
}
hold_status <- function() {
  if (is.null(hold)) return(0)
  x <- grep("^VmRSS:", readLines(sprintf("/proc/%d/status", hold$get_pid())), value = TRUE)
  as.numeric(gsub("[^0-9]", "", x)) / 1024
}
hold_start <- hold_status()

# One run of the analysis in a fresh process: its times, memory and result
# (the eigenvalues, and the consensus Y read back from the result group).
analyse <- function(libs, h5) {
  .libPaths(libs)
  suppressPackageStartupMessages(library(zelqa))
  status <- function(key) {
    x <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", x)) / 1024
  }
  available <- function() {
    x <- grep("^MemAvailable:", readLines("/proc/meminfo"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", x)) / 1024
  }
  before <- status("VmHWM")
  avail0 <- available()
  t <- system.time(res <- .Call("_zelqa_zelqa_rcpp", h5, "src", c("dual", "cov1", "cov2"), 5L, 1L, NULL,
                                TRUE, FALSE, "auto", "w", "res", NULL, PACKAGE = "zelqa"))
  out <- list(wall = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]], peak = status("VmHWM"),
              before = before, avail0 = avail0, avail1 = available(), values = res$eig_values,
              dual = res$route_dual)
  got <- .Call("_zelqa_zelqa_read_blocks_rcpp", h5, "res", "Y", PACKAGE = "zelqa")
  out$Y <- got$values$Y
  rownames(out$Y) <- got$rownames$Y
  # The leading eigenvalues and the next one, as the eigen step stores them.
  out$next_values <- as.vector(.Call("_zelqa_zelqa_read_blocks_rcpp", h5, "EIGEN/MKsum05", "values",
                                     PACKAGE = "zelqa")$values$values)
  out
}
# Runs it while sampling, every half second, the limit the memory rule reads.
run_sampled <- function() {
  bg <- callr::r_bg(analyse, args = list(libs, h5))
  limits <- numeric(0)
  while (bg$is_alive()) {
    limits <- c(limits, 0.2 * max(floor(available_mb()), 512))
    Sys.sleep(0.5)
  }
  out <- bg$get_result()
  out$limits <- limits
  out
}
run <- run_sampled()
limits <- run$limits

hold_end <- hold_status()
lim0 <- 0.2 * max(floor(run$avail0), 512)
lim1 <- 0.2 * max(floor(run$avail1), 512)
aligned_mb <- 8 * m * p / 2^20
cat(sprintf("routes: %s\n", paste(names(run$dual), ifelse(run$dual, "dual", "cov"), collapse = ", ")))
cat(sprintf("held by the helper: %.0f MB at the start, %.0f MB at the end\n", hold_start, hold_end))
below <- mean(limits < aligned_mb)
cat(sprintf("memory rule limit: %.0f MB at the start, %.0f MB at the end, %.0f to %.0f MB during the run; aligned wide table %.0f MB, above the limit for %.0f %% of the run%s\n",
            lim0, lim1, min(limits), max(limits), aligned_mb, 100 * below,
            if (below < 1) " (lower limit_mb or raise p for a run wholly out of core)" else ""))
cat(sprintf("peak RSS of the analysis' process: %.0f MB (%.0f MB above its %.0f MB before the call); %.0f MB over the start limit\n",
            run$peak, run$peak - run$before, run$before, run$peak - lim0))
cat(sprintf("wall %.1f s, CPU %.1f s; eigenvalues %s\n", run$wall, run$cpu,
            paste(sprintf("%.4f", run$values), collapse = " ")))
cat(sprintf("file after the run: %.2f GB\n", file.size(h5) / 1e9))

# The peer: the same call in memory, the helper stopped first.
if (!is.null(hold)) {
  hold$kill()
  hold$wait()
}
mem <- run_sampled()
mem_below <- mean(mem$limits < aligned_mb)
cat(sprintf("in memory (no memory held): memory rule limit %.0f to %.0f MB during the run, %s; wall %.1f s, CPU %.1f s, peak RSS %.0f MB (%.0f MB above the level before the call)\n",
            min(mem$limits), max(mem$limits),
            if (mem_below > 0) sprintf("below the aligned wide table for %.0f %% of the run: not wholly in memory", 100 * mem_below)
            else "above the aligned wide table",
            mem$wall, mem$cpu, mem$peak, mem$peak - mem$before))
cat(sprintf("out of core / in memory: CPU %.2f, wall %.2f, peak RSS %.2f (above the level before the call %.2f)\n",
            run$cpu / mem$cpu, run$wall / mem$wall, run$peak / mem$peak,
            (run$peak - run$before) / (mem$peak - mem$before)))

# Agreement of the out-of-core run with the in-memory one.
rel <- max(abs(run$values - mem$values) / abs(mem$values))
gaps <- 100 * -diff(mem$next_values) / mem$next_values[-length(mem$next_values)]
cat(sprintf("eigenvalues, out of core: %s\n", paste(sprintf("%.10f", run$values), collapse = " ")))
cat(sprintf("eigenvalues, in memory:   %s\n", paste(sprintf("%.10f", mem$values), collapse = " ")))
cat(sprintf("largest relative difference %.1e; gaps between the leading eigenvalues and to the next one (in memory) %s %%%s\n",
            rel, paste(sprintf("%.1f", gaps), collapse = " "),
            if (min(gaps) < 5) " (one below 5 %: the directions there are poorly determined, so angles and eigenvalues may differ without a fault)" else ""))
same <- identical(sort(rownames(run$Y)), sort(rownames(mem$Y))) && ncol(run$Y) == ncol(mem$Y)
if (!same) {
  cat("consensus: the two runs' Y differ in their individuals or components\n")
} else {
  a <- qr.Q(qr(mem$Y))
  b <- qr.Q(qr(run$Y[rownames(mem$Y), , drop = FALSE]))
  # Sines of the principal angles, accurate for small angles too.
  sines <- sort(svd(b - a %*% crossprod(a, b))$d)
  cat(sprintf("principal angles between the consensus subspaces (%d leading components): %s degrees\n",
              ncol(a), paste(sprintf("%.1e", asin(pmin(1, sines)) * 180 / pi), collapse = " ")))
}
