# End-to-end benchmark of the analysis against the in-memory base-R reference
# of the tests, both run in fresh R processes on the same data, interleaved,
# best of BENCH_REPS (default 1) runs (BENCH_WIDE=0 skips the wide runs):
#   - CPU time of the call (user + system, every thread of the process) with
#     one thread: the library with R_DATATABLE_NUM_THREADS = 1, base R with a
#     one-thread BLAS (OMP_NUM_THREADS = OPENBLAS_NUM_THREADS = 1);
#   - wall time with BENCH_WIDE threads (default 8) on both sides;
#   - peak resident memory of the process (VmHWM) in the one-thread runs.
# The analysis: J = 3 tables, n x 1.2n (dual route), n x 500 (covariance
# route, as wide as users' tables: its X'X is a chunk of 2 MB) and n x 40,
# ordinary inverse, normalised, 5 components, scores on; once complete and
# once with 10, 15 and 20 % of the individuals missing from one table each
# (disjoint sets, so that no individual is left alone in the wide table).
# A side that fails prints its error in place of its figures.
#   Rscript bench/analysis.R [n ...]      (default: 1000 2000 4000)
# BENCH_LIB: library holding the zelqa to measure (default .testlib/ when
# present). BENCH_STEPS=1 adds a one-thread profile of the library's steps,
# run one front end at a time on the same file (without the normalisation).
# BENCH_SCALING=n adds, for size n, the library alone, wall and CPU time, with
# only R_DATATABLE_NUM_THREADS set to 1, 2, 4 and 8, and with no thread
# variable set at all (the default), on the data with missing individuals.
args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args)) as.integer(args) else c(1000L, 2000L, 4000L)
reps <- as.integer(Sys.getenv("BENCH_REPS", "1"))
wide <- Sys.getenv("BENCH_WIDE", "8")
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), ".."))
lib <- Sys.getenv("BENCH_LIB", file.path(root, ".testlib"))
libs <- c(if (dir.exists(file.path(lib, "zelqa"))) lib, .libPaths())
oracle <- file.path(root, "tests", "testthat", "helper-oracle.R")

make_data <- function(n, missing, file) {
  set.seed(n)
  ids <- sprintf("s%06d", seq_len(n))
  latent <- matrix(rnorm(n * 3), n, 3)
  out <- sample(n)
  cut <- if (missing) round(n * c(0.10, 0.15, 0.20)) else c(0, 0, 0)
  gone <- split(out[seq_len(sum(cut))], rep(1:3, cut))
  rows <- function(j) setdiff(seq_len(n), gone[[as.character(j)]])
  tab <- function(rows, p, prefix) {
    x <- latent[rows, ] %*% matrix(rnorm(3 * p), 3, p) + matrix(rnorm(length(rows) * p), length(rows), p)
    dimnames(x) <- list(ids[rows], sprintf("%s%d", prefix, seq_len(p)))
    x
  }
  saveRDS(list(dual = tab(rows(1), round(1.2 * n), "d"), cov1 = tab(rows(2), 500, "c"),
               cov2 = tab(rows(3), 40, "k")), file)
}

peak_mb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("kB", "", sub("VmHWM:", "", grep("^VmHWM", s, value = TRUE)))) / 1024
}

# One side in a fresh process whose thread variables are set before BLAS and
# OpenMP start.
run_side <- function(side, threads, rds, h5, steps = FALSE, budget_only = FALSE) {
  env <- callr::rcmd_safe_env()
  env <- env[setdiff(names(env), c("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "R_DATATABLE_NUM_THREADS",
                                   "OMP_THREAD_LIMIT", "R_DATATABLE_NUM_PROCS_PERCENT"))]
  for (v in c("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "R_DATATABLE_NUM_THREADS", "OMP_THREAD_LIMIT",
              "R_DATATABLE_NUM_PROCS_PERCENT")) {
    old <- Sys.getenv(v, NA)
    if (!is.na(old)) { Sys.unsetenv(v); on.exit(Sys.setenv(structure(old, names = v)), add = TRUE) }
  }
  if (!is.null(threads)) {
    env <- c(env, R_DATATABLE_NUM_THREADS = threads)
    if (!budget_only) env <- c(env, OMP_NUM_THREADS = threads, OPENBLAS_NUM_THREADS = threads)
  }
  callr::r(function(side, rds, h5, libs, oracle, peak_mb, steps) {
    .libPaths(libs)
    tabs <- readRDS(rds)
    clock <- function(expr) {
      t <- proc.time(); force(expr); d <- proc.time() - t
      c(cpu = d[["user.self"]] + d[["sys.self"]], wall = d[["elapsed"]])
    }
    if (side == "library") {
      suppressPackageStartupMessages(library(zelqa))
      zq <- function(routine, ...) .Call(routine, ..., PACKAGE = "zelqa")
      unlink(h5)
      invisible(zq("_zelqa_zelqa_save_audit_rcpp", h5, "src", tabs, list()))
      rm(tabs); invisible(gc())
      nm <- c("dual", "cov1", "cov2")
      tm <- clock(res <- zq("_zelqa_zelqa_rcpp", h5, "src", nm, 5L, 1L, NULL, TRUE, TRUE, "auto", "w", "res",
                            NULL))
      out <- list(time = tm, peak = peak_mb(), values = res$eig_values)
      if (steps) {
        dual <- nm[res$route_dual]; cov <- nm[!res$route_dual]
        out$steps <- rbind(
          align = clock(zq("_zelqa_zelqa_getK_rcpp", h5, "src", nm, "s")),
          covariance = clock(zq("_zelqa_zelqa_XKX_rcpp", h5, "s", cov, 1L, NULL, NULL)),
          dual = clock(zq("_zelqa_zelqa_svd_rcpp", h5, "s", dual, 1L, NULL, "auto", NULL)),
          eigen = clock(zq("_zelqa_zelqa_eigen_rcpp", h5, "s", nm, 5L, "r2", NULL)),
          cor_ave = clock(zq("_zelqa_zelqa_cor_ave_rcpp", h5, "s", nm, 5L, "r2")),
          scores_cov = clock(zq("_zelqa_zelqa_scores_rcpp", h5, "s", cov, 5L, "r2")),
          scores_dual = clock(zq("_zelqa_zelqa_scores_svd_rcpp", h5, "s", dual, 1L, 5L, NULL, "r2")))
      }
      out
    } else {
      source(oracle)
      tm <- clock(ref <- zref_run(tabs, 5, 1, NULL, "auto", normalize = TRUE))
      list(time = tm, peak = peak_mb(), values = ref$values[1:5])
    }
  }, args = list(side, rds, h5, libs, oracle, peak_mb, steps), env = env)
}

best <- function(runs, what) min(vapply(runs, function(r) r$time[[what]], 0))
cat(sprintf("library: %s\n", find.package("zelqa", lib.loc = libs)))
cat(sprintf("%-5s %-8s | %9s %9s %5s | %9s %9s %5s | %8s %8s %5s | %s\n", "n", "data", "lib CPU", "ref CPU",
            "ratio", "lib wall", "ref wall", "ratio", "lib MB", "ref MB", "ratio", "max |eigenvalue diff|"))
for (n in sizes) {
  for (missing in c(FALSE, TRUE)) {
    rds <- tempfile(fileext = ".rds"); h5 <- tempfile(fileext = ".h5")
    make_data(n, missing, rds)
    one <- list(library = list(), reference = list()); many <- one
    failed <- NULL
    for (r in seq_len(reps)) {
      for (side in c("library", "reference")) {
        got <- tryCatch(list(one = run_side(side, "1", rds, h5),
                             many = if (wide != "0") run_side(side, wide, rds, h5) else list(time = c(wall = NA))),
                        error = function(e) conditionMessage(if (is.null(e$parent)) e else e$parent))
        if (is.character(got)) { failed <- sprintf("%s failed: %s", side, got); break }
        one[[side]][[r]] <- got$one
        many[[side]][[r]] <- got$many
      }
      if (!is.null(failed)) break
    }
    if (!is.null(failed)) {
      cat(sprintf("%-5d %-8s | %s\n", n, if (missing) "missing" else "complete", gsub("\\s+", " ", failed)))
      unlink(c(rds, h5))
      next
    }
    peak <- function(side) min(vapply(one[[side]], function(r) r$peak, 0))
    diff <- max(abs(one$library[[1]]$values - one$reference[[1]]$values))
    cat(sprintf("%-5d %-8s | %9.2f %9.2f %5.2f | %9.2f %9.2f %5.2f | %8.0f %8.0f %5.2f | %.1e\n", n,
                if (missing) "missing" else "complete",
                best(one$library, "cpu"), best(one$reference, "cpu"),
                best(one$library, "cpu") / best(one$reference, "cpu"),
                best(many$library, "wall"), best(many$reference, "wall"),
                best(many$library, "wall") / best(many$reference, "wall"),
                peak("library"), peak("reference"), peak("library") / peak("reference"), diff))
    if (identical(Sys.getenv("BENCH_STEPS"), "1")) {
      st <- run_side("library", "1", rds, h5, steps = TRUE)$steps
      cat(sprintf("%-5s %-8s   step %-11s CPU %7.2f s (%4.1f %%)\n", "", "", rownames(st), st[, "cpu"],
                  100 * st[, "cpu"] / sum(st[, "cpu"])), sep = "")
      cat(sprintf("%-5s %-8s   file size %.0f MB\n", "", "", file.size(h5) / 2^20))
    }
    if (missing && identical(Sys.getenv("BENCH_SCALING"), as.character(n))) {
      for (t in list("1", "2", "4", "8", NULL)) {
        r <- run_side("library", t, rds, h5, budget_only = TRUE)
        cat(sprintf("%-5s %-8s   library alone, %-24s wall %7.2f s, CPU %7.2f s\n", "", "",
                    if (is.null(t)) "no thread variable" else paste0("R_DATATABLE_NUM_THREADS=", t),
                    r$time[["wall"]], r$time[["cpu"]]))
      }
    }
    unlink(c(rds, h5))
  }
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
