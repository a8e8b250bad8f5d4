# Several processes saving their own table of one file in loops: every save
# succeeds (writers wait for each other, in turn), and the time of each save
# call (its wait included) against the same saves made by one process alone
# in the same run. The file does not exist at the start: the first saves
# race to create it.
#
# Run after tools/setup.sh: Rscript bench/concurrent_writers.R
# (ZELQA_BENCH_PROCS: processes, default 3; ZELQA_BENCH_SAVES: saves per
#  process, default 40; ZELQA_BENCH_MB: megabytes per table, default 8.)
procs <- as.integer(Sys.getenv("ZELQA_BENCH_PROCS", "3"))
saves <- as.integer(Sys.getenv("ZELQA_BENCH_SAVES", "40"))
mb <- as.numeric(Sys.getenv("ZELQA_BENCH_MB", "8"))
cols <- max(1L, as.integer(mb * 2^20 / 8 / 1000))

saver <- function(f, i, go, saves, cols) {
  suppressPackageStartupMessages(library(zelqa))
  x <- matrix(runif(1000 * cols), 1000, cols)
  while (!file.exists(go)) Sys.sleep(0.005)
  out <- character(saves)
  took <- numeric(saves)
  for (k in seq_len(saves)) {
    t0 <- Sys.time()
    out[k] <- tryCatch({
      .Call("_zelqa_zelqa_save_audit_rcpp", f, "w", setNames(list(x + k), paste0("p", i)), list(), PACKAGE = "zelqa")
      "ok"
    }, error = conditionMessage)
    took[k] <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  }
  list(out = out, took = took)
}

run <- function(n) {
  f <- tempfile(fileext = ".h5")
  go <- tempfile()
  ps <- lapply(seq_len(n), function(i) callr::r_bg(saver, list(f = f, i = i, go = go, saves = saves, cols = cols)))
  Sys.sleep(2)
  t0 <- Sys.time()
  writeLines("go", go)
  res <- lapply(ps, function(p) { p$wait(); p$get_result() })
  list(res = res, wall = as.numeric(difftime(Sys.time(), t0, units = "secs")))
}

alone <- run(1)
together <- run(procs)
took <- unlist(lapply(together$res, `[[`, "took"))
refused <- unlist(lapply(together$res, function(r) r$out[r$out != "ok"]))
cat(sprintf("%d processes x %d saves of %.0f MB: %d of %d succeeded\n", procs, saves, mb,
            procs * saves - length(refused), procs * saves))
if (length(refused)) print(table(refused))
cat(sprintf("one process alone: %.2f s for %d saves (median save %.3f s)\n", alone$wall, saves,
            median(alone$res[[1]]$took)))
cat(sprintf("together: %.2f s (ratio to alone x %d: %.2f); save calls median %.3f s, max %.3f s\n", together$wall,
            procs, together$wall / (alone$wall * procs), median(took), max(took)))
