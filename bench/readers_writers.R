# Readers and writers of one file in several processes, in turns:
#  - reads among writers: two processes re-save their own 2000 x 600 table
#    of one file without pause while a third reads both tables N times with
#    the normal bound of a wait (20 s): how many reads were refused, and
#    their waits;
#  - writers among writers: 3 and 6 processes save their own table of one
#    file without pause for some seconds: how many saves each made (its share
#    of all), every one of which must succeed;
#  - Ctrl-C during a wait: a process waiting to read a file while another
#    process re-saves a large table in it gets SIGINT: the time until it is
#    back at its prompt (the interrupt caught) and until it has exited, against
#    the time the same SIGINT takes to stop the re-save itself (between its
#    chunks).
#
# Run after tools/setup.sh: Rscript bench/readers_writers.R
# (ZELQA_BENCH_READS: reads, default 12; ZELQA_BENCH_SECONDS: seconds of
#  the writers' runs, default 20.)
reads <- as.integer(Sys.getenv("ZELQA_BENCH_READS", "12"))
seconds <- as.numeric(Sys.getenv("ZELQA_BENCH_SECONDS", "20"))
env <- c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "1")

# Saves table `name` (rows x cols) of `f` without pause until `stop` exists
# (or `seconds` have passed since `go`); each save's outcome.
saver <- function(f, name, rows, cols, go, stop, seconds) {
  suppressPackageStartupMessages(library(zelqa))
  x <- matrix(runif(rows * cols), rows, cols)
  while (!file.exists(go)) Sys.sleep(0.005)
  until <- Sys.time() + seconds
  out <- character()
  k <- 0
  while (!file.exists(stop) && Sys.time() < until) {
    k <- k + 1
    out[k] <- tryCatch({
      .Call("_zelqa_zelqa_save_audit_rcpp", f, "w", setNames(list(x + k), name), list(), PACKAGE = "zelqa")
      "ok"
    }, error = conditionMessage)
  }
  out
}

start_savers <- function(f, n, rows, cols, go, stop, seconds) {
  lapply(seq_len(n), function(i) {
    callr::r_bg(saver, list(f = f, name = paste0("p", i), rows = rows, cols = cols, go = go, stop = stop,
                            seconds = seconds), env = env)
  })
}

# Reads among two writers re-saving 2000 x 600 tables.
f <- tempfile(fileext = ".h5")
go <- tempfile()
stop_file <- tempfile()
suppressPackageStartupMessages(library(zelqa))
invisible(.Call("_zelqa_zelqa_save_audit_rcpp", f, "w",
                list(p1 = matrix(0, 2000, 600), p2 = matrix(0, 2000, 600)), list(), PACKAGE = "zelqa"))
ws <- start_savers(f, 2, 2000, 600, go, stop_file, 3600)
reader <- callr::r_bg(function(f, go, reads) {
  suppressPackageStartupMessages(library(zelqa))
  while (!file.exists(go)) Sys.sleep(0.005)
  Sys.sleep(1)  # the writers are in their loops
  took <- numeric(reads)
  out <- character(reads)
  for (k in seq_len(reads)) {
    t0 <- Sys.time()
    out[k] <- tryCatch({
      .Call("_zelqa_zelqa_read_audit_rcpp", f, "w", c("p1", "p2"), PACKAGE = "zelqa")
      "ok"
    }, error = conditionMessage)
    took[k] <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  }
  list(out = out, took = took)
}, list(f = f, go = go, reads = reads), env = env)
writeLines("go", go)
reader$wait()
got <- reader$get_result()
writeLines("stop", stop_file)
saves <- lapply(ws, function(p) { p$wait(); p$get_result() })
cat(sprintf("reads among two processes re-saving a 2000 x 600 table without pause: %d of %d refused\n",
            sum(got$out != "ok"), reads))
cat(sprintf("  read calls (their wait included): median %.2f s, max %.2f s; saves meanwhile %s, refused %d\n",
            median(got$took), max(got$took), paste(lengths(saves), collapse = " + "),
            sum(unlist(saves) != "ok")))
if (any(got$out != "ok")) print(table(got$out[got$out != "ok"]))
unlink(c(f, go, stop_file))

# Writers among writers.
for (n in c(3L, 6L)) {
  f <- tempfile(fileext = ".h5")
  go <- tempfile()
  ws <- start_savers(f, n, 1000, 1000, go, tempfile(), seconds)
  Sys.sleep(2)
  writeLines("go", go)
  saves <- lapply(ws, function(p) { p$wait(); p$get_result() })
  made <- lengths(saves)
  share <- made / sum(made)
  cat(sprintf("%d writers saving an 8 MB table without pause for %.0f s: %d saves, %d refused; shares %s (even: %.3f)\n",
              n, seconds, sum(made), sum(unlist(saves) != "ok"), paste(sprintf("%.3f", share), collapse = " "), 1 / n))
  unlink(c(f, go))
}

# Ctrl-C during a wait, against Ctrl-C during the re-save it waits for.
f <- tempfile(fileext = ".h5")
set.seed(54)
x <- matrix(round(rnorm(3500 * 3500), 2), 3500, 3500)  # about 100 MB of values that deflate
invisible(.Call("_zelqa_zelqa_save_audit_rcpp", f, "src", list(b = x[1:10, 1:10]), list(), PACKAGE = "zelqa"))
xs <- tempfile(fileext = ".rds")
saveRDS(x, xs, compress = FALSE)
script <- tempfile(fileext = ".R")
writeLines(c(
  "args <- commandArgs(trailingOnly = TRUE)",
  "suppressPackageStartupMessages(library(zelqa))",
  "x <- if (args[2] == 'save') readRDS(args[3])",
  "cat('started\\n')",
  "out <- tryCatch({",
  "  if (args[2] == 'save') .Call('_zelqa_zelqa_save_audit_rcpp', args[1], 'src', list(b = x), list(), PACKAGE = 'zelqa')",
  "  else .Call('_zelqa_zelqa_read_audit_rcpp', args[1], 'src', 'b', PACKAGE = 'zelqa')",
  "  'completed'",
  "}, interrupt = function(e) 'interrupted')",
  "cat(out, format(as.numeric(Sys.time()), digits = 15), '\\n')"), script)
rscript <- function(what) {
  p <- processx::process$new(file.path(R.home("bin"), "Rscript"), c(script, f, what, xs), stdout = "|",
                             stderr = "2>&1", env = c(env, R_LIBS = paste(.libPaths(), collapse = ":")))
  out <- ""
  while (p$is_alive() && !grepl("started", out)) {
    p$poll_io(1000)
    out <- paste0(out, p$read_output())
  }
  list(p = p, out = out)
}
# Sends SIGINT to `r` and times its return to the prompt (the interrupt
# caught) and its exit.
interrupt <- function(r) {
  t0 <- as.numeric(Sys.time())
  tools::pskill(r$p$get_pid(), tools::SIGINT)
  r$p$wait(120000)
  t1 <- as.numeric(Sys.time())
  out <- paste0(r$out, r$p$read_all_output())
  words <- strsplit(trimws(sub("^.*started\n", "", out)), " +")[[1]]
  list(outcome = words[1], caught = as.numeric(words[2]) - t0, exited = t1 - t0)
}
lat <- list()
for (k in 1:3) {
  w <- rscript("save")
  Sys.sleep(1)
  r <- rscript("read")
  Sys.sleep(1)  # the reader waits for the re-save
  lat[[k]] <- list(wait = interrupt(r), save = interrupt(w))
}
waits <- sapply(lat, function(l) unlist(l$wait[c("caught", "exited")]))
resaves <- sapply(lat, function(l) unlist(l$save[c("caught", "exited")]))
cat(sprintf("Ctrl-C of a read waiting for another process's re-save: %s; back at the prompt after %s s, exited after %s s\n",
            paste(sapply(lat, function(l) l$wait$outcome), collapse = " "),
            paste(sprintf("%.3f", waits["caught", ]), collapse = " "),
            paste(sprintf("%.3f", waits["exited", ]), collapse = " ")))
cat(sprintf("Ctrl-C of that re-save (peer): %s; back at the prompt after %s s, exited after %s s\n",
            paste(sapply(lat, function(l) l$save$outcome), collapse = " "),
            paste(sprintf("%.3f", resaves["caught", ]), collapse = " "),
            paste(sprintf("%.3f", resaves["exited", ]), collapse = " ")))
cat(sprintf("ratio of the median prompt latencies (wait / re-save): %.2f\n",
            median(waits["caught", ]) / median(resaves["caught", ])))
unlink(c(f, xs, script))
