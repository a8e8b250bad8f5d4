# How soon the user's interrupt (Ctrl-C, SIGINT) ends a long call, and that
# the call is rolled back. A child R process runs the call inside
# tryCatch(interrupt = ...) and prints the time when the interrupt condition
# arrives; this process sends SIGINT at fractions of the call's uninterrupted
# length (early, middle, late) and prints, for each point, the time from the
# signal to the condition and to the child's exit, and whether the file reads
# as before (its bytes unchanged, no journal left beside it). Two calls:
#   resave    a re-save (zelqa_save_audit_rcpp) of a table with row and
#             column names, over the same table (rows x cols, default
#             20000 x 2000);
#   analysis  the whole analysis (zelqa_rcpp) on the data of bench/analysis.R
#             for n individuals (default 4000), normalised, scores on, with
#             10, 15 and 20 % of the individuals missing from one table each;
#   strips    a pass of strips of 200 rows over a stored rows x cols table
#             (deflate 6, chunks of 256 x 256), each across half of its
#             columns, with an interrupt check between strips, that fills the
#             store's table of decoded chunks with chunks not yet written
#             (bench/storage_module.cpp, built from this tree): a call
#             interrupted there returns without writing them.
# (strips measures the tree the script runs from: run the script of another
# tree for its figure.)
#   Rscript bench/interrupt_latency.R [rows cols n]
# BENCH_LIB: library holding the zelqa to measure (default .testlib/ when
# present); BENCH_PEER_LIB: a second library measured on the same cases in
# the same run (default: R's own library paths, where tools/setup.sh installs
# the package), with the ratio of the worst latencies. A call that returns
# before it acts on the signal is "done" (the file as after it; the time to
# the condition is then negative: when it returned). BENCH_POINTS: the
# fractions at which the signal is sent (default "0.1 0.3 0.5 0.7 0.9").
# BENCH_CASES: any of "resave", "analysis" and "strips" (default: all three).
args <- commandArgs(trailingOnly = TRUE)
rows <- if (length(args) >= 1) as.integer(args[1]) else 20000L
cols <- if (length(args) >= 2) as.integer(args[2]) else 2000L
n <- if (length(args) >= 3) as.integer(args[3]) else 4000L
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), ".."))
lib <- Sys.getenv("BENCH_LIB", file.path(root, ".testlib"))
if (!dir.exists(file.path(lib, "zelqa"))) lib <- ""
peer <- Sys.getenv("BENCH_PEER_LIB", "default")
points <- as.numeric(strsplit(Sys.getenv("BENCH_POINTS", "0.1 0.3 0.5 0.7 0.9"), " +")[[1]])
cases <- strsplit(Sys.getenv("BENCH_CASES", "resave analysis strips"), " +")[[1]]

dir <- tempfile("interrupt_bench_")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)

# The library paths of a side: "default" is R's own paths alone.
side_libs <- function(l) if (identical(l, "default") || !nzchar(l)) .libPaths() else c(l, .libPaths())
sides <- list(lib = side_libs(lib))
if (nzchar(peer) && peer != "none") sides$peer <- side_libs(peer)

# The child: loads the package from `libs`, reads its input, prints "start"
# and the time right before the call, then "done", "interrupted" or
# "error" with the time when the call ended.
child_script <- file.path(dir, "child.R")
writeLines(c(
  "a <- commandArgs(trailingOnly = TRUE)",
  ".libPaths(c(strsplit(a[1], ':')[[1]], .libPaths()))",
  "what <- a[2]; f <- a[3]",
  "if (what == 'strips') suppressPackageStartupMessages(library(Rcpp)) else suppressPackageStartupMessages(library(zelqa))",
  "stamp <- function(tag) { cat(sprintf('%s %.3f\\n', tag, as.numeric(Sys.time()))); flush(stdout()) }",
  "if (what == 'resave') {",
  "  x <- readRDS(a[4])",
  "  run <- function() .Call('_zelqa_zelqa_save_audit_rcpp', f, 'src', list(t = x), list(), PACKAGE = 'zelqa')",
  "} else if (what == 'strips') {",
  "  dll <- dyn.load(a[4])",
  "  run <- function() .Call(getNativeSymbolInfo('b_write_half_strips', dll), f, 'x', 200L)",
  "} else {",
  "  run <- function() .Call('_zelqa_zelqa_rcpp', f, 'src', c('dual', 'cov1', 'cov2'), 5L, 1L, NULL, TRUE, TRUE,",
  "                         'auto', 'w', 'res', NULL, PACKAGE = 'zelqa')",
  "}",
  "stamp('start')",
  "# A signal that the call leaves pending until it returns reaches R after it:",
  "# the stamps are inside the handlers' reach too, and such a call is done.",
  "returned <- FALSE",
  "invisible(tryCatch({ run(); returned <- TRUE; stamp('done') },",
  "                   interrupt = function(e) stamp(if (returned) 'done' else 'interrupted'),",
  "                   error = function(e) { cat(conditionMessage(e), '\\n'); stamp('error') }))"), child_script)

rscript <- file.path(R.home("bin"), "Rscript")

# Runs one call in a child; with `after` (seconds) sends SIGINT that long
# after the child's "start". Returns the call's length (uninterrupted), or
# the latencies to the condition and to the child's exit, and the outcome.
run_child <- function(libs, what, f, input, after = NULL) {
  p <- processx::process$new(rscript, c(child_script, paste(libs, collapse = ":"), what, f, input),
                             stdout = "|", stderr = "2>&1", env = c(callr::rcmd_safe_env()))
  on.exit(if (p$is_alive()) p$kill(), add = TRUE)
  out <- ""
  while (p$is_alive() && !grepl("start [0-9.]+", out)) {
    p$poll_io(200)
    out <- paste0(out, p$read_output())
  }
  start <- as.numeric(sub(".*start ([0-9.]+).*", "\\1", gsub("\n", " ", out)))
  sent <- NA
  if (!is.null(after)) {
    wait <- start + after - as.numeric(Sys.time())
    if (wait > 0) Sys.sleep(wait)
    sent <- as.numeric(Sys.time())
    tools::pskill(p$get_pid(), tools::SIGINT)
  }
  p$wait(600000)
  exited <- as.numeric(Sys.time())
  out <- paste0(out, p$read_all_output())
  end <- regmatches(out, regexec("(done|interrupted|error) ([0-9.]+)", out))[[1]]
  if (length(end) < 3) stop("the child printed no outcome (exit status ", p$get_exit_status(), "):\n", out)
  if (end[2] == "error") stop("the call failed:\n", out)
  ended <- as.numeric(end[3])
  list(outcome = end[2], length = ended - start, condition = ended - sent, exit = exited - sent,
       at = if (is.na(sent)) NA else sent - start)
}

bytes <- function(f) unname(tools::md5sum(f))

# One case on one side: the uninterrupted length, then an interrupt at every
# point, each checked against the file as it was before.
measure <- function(libs, what, base, input) {
  scratch <- file.path(dir, paste0("scratch_", what, ".h5"))
  file.copy(base, scratch, overwrite = TRUE)
  full <- run_child(libs, what, scratch, input)
  unlink(c(scratch, paste0(scratch, "-journal")))
  f <- file.path(dir, paste0("run_", what, ".h5"))
  file.copy(base, f, overwrite = TRUE)
  before <- bytes(f)
  rows <- lapply(points, function(pt) {
    r <- run_child(libs, what, f, input, after = pt * full$length)
    same <- identical(bytes(f), before) && !file.exists(paste0(f, "-journal"))
    if (!same) file.copy(base, f, overwrite = TRUE)
    data.frame(point = pt, at = r$at, outcome = r$outcome, condition = r$condition, exit = r$exit,
               as_before = same)
  })
  unlink(c(f, paste0(f, "-journal")))
  list(length = full$length, rows = do.call(rbind, rows))
}

# Inputs, made once with the library under test.
setup <- function(libs) {
  callr::r(function(libs, dir, rows, cols, n, cases, root) {
    .libPaths(c(libs, .libPaths()))
    suppressPackageStartupMessages(library(zelqa))
    zq <- function(routine, ...) .Call(routine, ..., PACKAGE = "zelqa")
    if ("resave" %in% cases) {
      set.seed(1)
      x <- matrix(round(rnorm(rows * cols), 3), rows, cols,
                  dimnames = list(sprintf("individual_%07d", seq_len(rows)), sprintf("variable_%05d", seq_len(cols))))
      saveRDS(x, file.path(dir, "resave.rds"), compress = FALSE)
      invisible(zq("_zelqa_zelqa_save_audit_rcpp", file.path(dir, "resave.h5"), "src", list(t = x), list()))
    }
    if ("analysis" %in% cases) {
      # The data of bench/analysis.R, with missing individuals.
      env <- new.env()
      src <- readLines(file.path(root, "bench", "analysis.R"))
      from <- grep("^make_data <- function", src)
      to <- from + which(src[from:length(src)] == "}")[1] - 1
      eval(parse(text = src[from:to]), env)
      env$make_data(n, TRUE, file.path(dir, "analysis.rds"))
      tabs <- readRDS(file.path(dir, "analysis.rds"))
      invisible(zq("_zelqa_zelqa_save_audit_rcpp", file.path(dir, "analysis.h5"), "src", tabs, list()))
    }
    invisible(NULL)
  }, list(libs = libs, dir = dir, rows = rows, cols = cols, n = n, cases = cases, root = root))
}

setup(sides$lib)
if ("strips" %in% cases) {
  suppressMessages(library(Rcpp))
  source(file.path(root, "bench", "build_module.R"))
  invisible(build_bench_module(root, "storage_module.cpp", "storage_bench"))
  module_so <- file.path(tempdir(), paste0("storage_bench", .Platform$dynlib.ext))
  set.seed(2)
  # Chunks of 256 x 256 (512 KiB): the table holds hundreds of them.
  h <- hdf5r::H5File$new(file.path(dir, "strips.h5"), mode = "w")
  d <- h$create_dataset("x", dtype = hdf5r::h5types$H5T_NATIVE_DOUBLE, space = hdf5r::H5S$new(dims = c(rows, cols)),
                        chunk_dims = c(256L, 256L), gzip_level = 6L)
  d[, ] <- matrix(round(rnorm(rows * cols), 3), rows, cols)
  h$close_all()
  rm(h, d)
  invisible(gc())
}
cat(sprintf("library: %s\n", paste(vapply(sides, function(l) dirname(find.package("zelqa", lib.loc = l)), ""),
                                     collapse = "  peer: ")))
labels <- c(resave = sprintf("re-save of a %d x %d table with names", rows, cols),
            analysis = sprintf("analysis, n = %d, normalised, scores", n),
            strips = sprintf("strips of 200 rows over half of a %d x %d table, the table of decoded chunks full",
                             rows, cols))
for (what in cases) {
  base <- file.path(dir, paste0(what, ".h5"))
  input <- switch(what, resave = file.path(dir, "resave.rds"), strips = module_so, "-")
  cat(sprintf("\n%s (file %.0f MB)\n", labels[[what]], file.size(base) / 2^20))
  worst <- c()
  for (side in names(sides)) {
    got <- measure(sides[[side]], what, base, input)
    cat(sprintf("  %-4s uninterrupted %.1f s\n", side, got$length))
    r <- got$rows
    cat(sprintf("  %-4s SIGINT at %4.0f %% (%5.1f s): %-11s to the condition %5.2f s, to the exit %5.2f s, file %s\n",
                side, 100 * r$point, r$at, r$outcome, r$condition, r$exit,
                ifelse(r$outcome != "interrupted", "as after the call",
                       ifelse(r$as_before, "as before", "CHANGED"))), sep = "")
    worst[side] <- max(r$condition[r$outcome == "interrupted"], -Inf)
  }
  if (length(worst) == 2) {
    cat(sprintf("  worst latency to the condition: %.2f s (lib) vs %.2f s (peer), ratio %.2f\n",
                worst[["lib"]], worst[["peer"]], worst[["lib"]] / worst[["peer"]]))
  }
}
