# What a call that creates a file costs: saves of two tables (an audit) to
# paths where nothing stands, in one R process per library and round, a small
# pair (50 x 10, 40 x 6) `small` times and a moderate one (2000 x 300,
# 2000 x 150) `moderate` times, each save timed alone (wall clock, the
# call's commit with its syncs included). Prints the median of every round's
# times per library and size.
#   Rscript bench/create.R [rounds] [small] [moderate]   (default 5 40 6)
# BENCH_LIB: library holding the zelqa to measure (default .testlib/).
# BENCH_PEER_LIB: a second library (an earlier build, say) measured in the same
# run, its processes interleaved with the first's, with the ratio of the
# first's medians to its.
# BENCH_DIR: the folder the files are created in (default a temporary one).
args <- as.integer(commandArgs(trailingOnly = TRUE))
rounds <- if (length(args) >= 1) args[1] else 5L
small <- if (length(args) >= 2) args[2] else 40L
moderate <- if (length(args) >= 3) args[3] else 6L
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), ".."))
libs <- c(this = Sys.getenv("BENCH_LIB", file.path(root, ".testlib")))
peer <- Sys.getenv("BENCH_PEER_LIB")
if (nzchar(peer)) libs <- c(libs, peer = peer)
dir <- Sys.getenv("BENCH_DIR", tempfile("create_bench_"))
dir.create(dir, showWarnings = FALSE, recursive = TRUE)

# One process: loads the library, saves each pair `times` times to new files,
# and prints the seconds of each save.
worker <- function(lib, dir, size, times) {
  library(zelqa, lib.loc = lib)
  set.seed(1)
  mk <- function(r, c, pre) matrix(rnorm(r * c), r, c, dimnames = list(sprintf("i%05d", seq_len(r)), paste0(pre, seq_len(c))))
  tabs <- if (size == "small") list(a = mk(50, 10, "a"), b = mk(40, 6, "b")) else
    list(a = mk(2000, 300, "a"), b = mk(2000, 150, "b"))
  save <- function(f) .Call("_zelqa_zelqa_save_audit_rcpp", f, "src", tabs, list(), PACKAGE = "zelqa")
  save(tempfile(tmpdir = dir, fileext = ".h5"))  # (warm-up)
  vapply(seq_len(times), function(i) {
    f <- tempfile(tmpdir = dir, fileext = ".h5")
    t0 <- proc.time()[["elapsed"]]
    save(f)
    t <- proc.time()[["elapsed"]] - t0
    unlink(f)
    t
  }, 0)
}

times <- list()
for (round in seq_len(rounds)) {
  for (size in c("small", "moderate")) {
    for (which in names(libs)) {
      n <- if (size == "small") small else moderate
      got <- callr::r(worker, list(lib = libs[[which]], dir = dir, size = size, times = n),
                      env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "1"))
      key <- paste(which, size)
      times[[key]] <- c(times[[key]], got)
    }
  }
}
cat(sprintf("files created in %s (%d rounds; %d small and %d moderate saves per round)\n", dir, rounds, small,
            moderate))
for (size in c("small", "moderate")) {
  med <- vapply(names(libs), function(w) median(times[[paste(w, size)]]) * 1000, 0)
  cat(sprintf("%-9s %s", size, paste(sprintf("%s %.2f ms", names(libs), med), collapse = "   ")))
  if (length(libs) == 2) cat(sprintf("   ratio %.3f", med[[1]] / med[[2]]))
  cat("\n")
}
unlink(dir, recursive = TRUE)
