# Benchmark of the file-layer writers on many objects: write_attrs with many
# attributes on one dataset and on one group (first write, rewrite with values
# of the same type), and save_audit into a deep group path (first save,
# re-save). Each figure is printed with its time per item and the ratio of
# that to the smallest count's: a ratio near 1 is growth linear in the count.
# A rewrite that changes the attributes' type is measured at smaller counts:
# each such replacement removes an attribute message, after which HDF5
# condenses the whole object header, so it grows with the square of the count.
# Run: Rscript bench/tables.R  (the package installed; BENCH_LIB, else
# ZELQA_TEST_LIB, names the library to measure when set).
#
# Rscript bench/tables.R resave [rows] [cols] [k]  measures instead the
# re-save of one table of working size (default 2000 x 2400 doubles with
# names, saved by save_audit beside a small table, then re-saved k = 3 times
# with new values), each run in a fresh R process: wall and CPU time (every
# thread) of the first save and of each re-save, the peak resident memory of
# the process, and the file's size after the save and after each re-save.
# BENCH_PEER_LIB names a second library (an earlier build, say) measured in
# the same run, interleaved, with the ratios of the first to it; runs are
# repeated BENCH_REPS times (default 2) and their medians compared.
lib <- Sys.getenv("BENCH_LIB", Sys.getenv("ZELQA_TEST_LIB"))
args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] == "resave") {
  rows <- if (length(args) > 1) as.integer(args[2]) else 2000L
  cols <- if (length(args) > 2) as.integer(args[3]) else 2400L
  k <- if (length(args) > 3) as.integer(args[4]) else 3L
  peer <- Sys.getenv("BENCH_PEER_LIB", "")
  reps <- as.integer(Sys.getenv("BENCH_REPS", "2"))
  dir <- tempfile("resave_bench_")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  set.seed(rows)
  mk <- function(tag) {
    matrix(rnorm(rows * cols), rows, cols,
           dimnames = list(sprintf("%sr%06d", tag, seq_len(rows)), sprintf("%sc%06d", tag, seq_len(cols))))
  }
  rds <- file.path(dir, "tables.rds")
  saveRDS(lapply(setNames(nm = c("first", sprintf("k%d", seq_len(k)))), mk), rds)
  script <- file.path(dir, "run.R")
  writeLines(c(
    "args <- commandArgs(trailingOnly = TRUE)",
    "if (nzchar(args[3])) .libPaths(c(args[3], .libPaths()))",
    "suppressPackageStartupMessages(library(zelqa))",
    "tabs <- readRDS(args[2])",
    "save <- function(x) .Call('_zelqa_zelqa_save_audit_rcpp', args[1], 'g', list(a = x), list(), PACKAGE = 'zelqa')",
    "invisible(.Call('_zelqa_zelqa_save_audit_rcpp', args[1], 'g', list(b = diag(3)), list(), PACKAGE = 'zelqa'))",
    "for (i in seq_along(tabs)) {",
    "  t <- system.time(save(tabs[[i]]))",
    "  cat(sprintf('%.3f %.3f %.0f\\n', t[['elapsed']], t[['user.self']] + t[['sys.self']], file.size(args[1])))",
    "}",
    "stopifnot(identical(.Call('_zelqa_zelqa_read_audit_rcpp', args[1], 'g', 'a', PACKAGE = 'zelqa')$tables$a,",
    "                    tabs[[length(tabs)]]))",
    "hwm <- as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)))",
    "cat(sprintf('%.0f 0 0\\n', hwm / 1024))"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  # One run: a matrix of (wall s, CPU s, file bytes) per save (the first
  # save, then the re-saves) and the peak MB.
  measure <- function(label, with) {
    h5 <- file.path(dir, paste0(label, ".h5"))
    unlink(c(h5, paste0(h5, "-journal")))
    out <- system2(rscript, c(shQuote(script), shQuote(h5), shQuote(rds), shQuote(with)), stdout = TRUE)
    v <- do.call(rbind, lapply(strsplit(trimws(out), " +"), as.numeric))
    unlink(h5)
    list(saves = v[-nrow(v), , drop = FALSE], peak = v[nrow(v), 1])
  }
  cat(sprintf("re-save of a %d x %d table (%.0f MB of values), %d times\n", rows, cols, rows * cols * 8 / 2^20, k))
  cat(sprintf("library: %s\n", find.package("zelqa", lib.loc = c(if (nzchar(lib)) lib, .libPaths()))))
  if (nzchar(peer)) cat(sprintf("peer: %s\n", find.package("zelqa", lib.loc = c(peer, .libPaths()))))
  runs <- list(lib = list(), peer = list())
  for (r in seq_len(reps)) {
    runs$lib[[r]] <- measure(sprintf("lib%d", r), lib)
    if (nzchar(peer)) runs$peer[[r]] <- measure(sprintf("peer%d", r), peer)
  }
  # Medians over the runs: per save (wall, CPU, size), and the peak.
  med <- function(side) {
    arr <- simplify2array(lapply(runs[[side]], `[[`, "saves"))
    saves <- apply(arr, c(1, 2), stats::median)
    list(saves = saves, peak = stats::median(vapply(runs[[side]], `[[`, 0, "peak")))
  }
  sides <- if (nzchar(peer)) c("lib", "peer") else "lib"
  m <- lapply(setNames(nm = sides), med)
  what <- c("first save", sprintf("re-save %d", seq_len(k)))
  for (i in seq_along(what)) {
    a <- m$lib$saves[i, ]
    if (nzchar(peer)) {
      b <- m$peer$saves[i, ]
      cat(sprintf("%-10s wall %6.2f / %6.2f s (%.2f), CPU %6.2f / %6.2f s (%.2f), file %7.1f / %7.1f MB (%.2f)\n",
                  what[i], a[1], b[1], a[1] / b[1], a[2], b[2], a[2] / b[2], a[3] / 2^20, b[3] / 2^20, a[3] / b[3]))
    } else {
      cat(sprintf("%-10s wall %6.2f s, CPU %6.2f s, file %7.1f MB\n", what[i], a[1], a[2], a[3] / 2^20))
    }
  }
  tot <- function(side, j) sum(m[[side]]$saves[-1, j])
  if (nzchar(peer)) {
    cat(sprintf("all re-saves: wall %.2f / %.2f s (%.2f), CPU %.2f / %.2f s (%.2f); peak %.0f / %.0f MB (%.2f)\n",
                tot("lib", 1), tot("peer", 1), tot("lib", 1) / tot("peer", 1), tot("lib", 2), tot("peer", 2),
                tot("lib", 2) / tot("peer", 2), m$lib$peak, m$peer$peak, m$lib$peak / m$peer$peak))
  } else {
    cat(sprintf("all re-saves: wall %.2f s, CPU %.2f s; peak %.0f MB\n", tot("lib", 1), tot("lib", 2), m$lib$peak))
  }
  quit(save = "no")
}
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(zelqa))
zq <- function(routine, ...) .Call(routine, ..., PACKAGE = "zelqa")
secs <- function(expr) unname(system.time(expr)[["elapsed"]])
# Seconds past which a case is not run at the next larger count.
limit <- as.numeric(Sys.getenv("BENCH_LIMIT", "120"))

report <- function(what, counts, times) {
  per <- times / counts
  for (i in seq_along(counts)) {
    cat(sprintf("%-34s %6d %9.3f s %9.1f us/item %6.2f x\n", what, counts[i], times[i],
                per[i] * 1e6, per[i] / per[1]))
  }
}

attr_case <- function(target, counts, kinds = c("first", "same")) {
  out <- list(first = numeric(0), same = numeric(0), other = numeric(0))
  for (n in counts) {
    f <- tempfile(fileext = ".h5")
    zq("_zelqa_zelqa_save_audit_rcpp", f, "g", list(t = matrix(1, 1, 1)), list())
    a <- setNames(as.list(seq_len(n) + 0.5), sprintf("attr%05d", seq_len(n)))
    ds <- if (target == "dataset") "t" else ""
    out$first <- c(out$first, secs(zq("_zelqa_zelqa_write_attrs_rcpp", f, "g", ds, a)))
    out$same <- c(out$same, secs(zq("_zelqa_zelqa_write_attrs_rcpp", f, "g", ds, lapply(a, function(v) v * 2))))
    if ("other" %in% kinds) {
      out$other <- c(out$other, secs(zq("_zelqa_zelqa_write_attrs_rcpp", f, "g", ds, lapply(a, as.character))))
    }
    got <- zq("_zelqa_zelqa_read_attrs_rcpp", f, "g", ds)
    last <- if ("other" %in% kinds) as.character(n + 0.5) else (n + 0.5) * 2
    stopifnot(length(got) == n, identical(got[[n]], last))
    unlink(f)
    if (max(vapply(out[kinds], function(x) x[length(x)], 0)) > limit) break
  }
  done <- counts[seq_along(out$first)]
  labels <- c(first = "first", same = "same type", other = "other type")
  for (k in kinds) report(sprintf("write_attrs, %s, %s", target, labels[[k]]), done, out[[k]])
}

deep_case <- function(levels) {
  first <- again <- numeric(0)
  for (L in levels) {
    f <- tempfile(fileext = ".h5")
    g <- paste(sprintf("l%d", seq_len(L)), collapse = "/")
    m <- matrix(1:4 + 0.5, 2, dimnames = list(c("r1", "r2"), c("c1", "c2")))
    first <- c(first, secs(zq("_zelqa_zelqa_save_audit_rcpp", f, g, list(t = m), list(k = 1))))
    again <- c(again, secs(zq("_zelqa_zelqa_save_audit_rcpp", f, g, list(t = m * 2), list(k = 2))))
    stopifnot(identical(zq("_zelqa_zelqa_read_audit_rcpp", f, g, "t")$tables$t, m * 2))
    unlink(f)
    if (max(first[length(first)], again[length(again)]) > limit) break
  }
  done <- levels[seq_along(first)]
  report("save_audit, deep group, first", done, first)
  report("save_audit, deep group, again", done, again)
}

cat(sprintf("%-34s %6s %11s %17s %8s\n", "case", "count", "time", "per item", "ratio"))
attr_case("dataset", c(1000, 2000, 5000))
attr_case("group", c(1000, 2000, 5000))
attr_case("dataset", c(125, 250, 500), kinds = "other")
deep_case(c(500, 1000, 2000))
