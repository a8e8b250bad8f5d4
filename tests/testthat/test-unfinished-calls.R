# A failed call never keeps an object whose writing did not finish: a table it
# created and left half written (or holding only zeros), a file it created
# with nothing finished in it, a part of the analysis's tree of results. It
# is rolled back whole: the file is byte for byte as before (a file it made
# is gone). A failed call whose additions all finished keeps them. The user's
# interrupt stops a long write between its chunks, with the same rollback.

uf_module <- function() test_module("unfinished")
uf_bytes <- function(f) if (file.exists(f)) unname(tools::md5sum(f)) else "absent"

# Tables "a" and "b" of group "src", saved by the library; `rows` x `cols`
# for "b".
uf_fixture <- function(f, rows = 6, cols = 3) {
  set.seed(51)
  write_tables(f, "src", list(a = matrix(rnorm(12), 4, 3), b = matrix(rnorm(rows * cols), rows, cols)))
  f
}

# The outcome of a module call: "ok", "interrupted" or the error's message.
uf_run <- function(...) {
  tryCatch({ uf_module()("t_unfinished_case", ...); "ok" },
           interrupt = function(e) "interrupted", error = conditionMessage)
}

test_that("a failed call that leaves a new table or file unfinished is rolled back; finished additions stay", {
  x <- matrix(as.double(1:20), 5, 4)
  # case, the outcome, whether the file is left as before (else the table
  # or file named stays).
  cases <- list(
    list(what = "half_table", error = "injected failure", same = TRUE),
    list(what = "nan_names", error = "identifiers cannot be missing", same = TRUE, fresh = TRUE),
    list(what = "kept", error = "injected failure", same = FALSE, kept = "t8"),
    list(what = "kept_file", error = "injected failure", same = FALSE, kept = "t8", fresh = TRUE))
  for (case in cases) {
    f <- tmp_h5()
    if (!isTRUE(case$fresh)) uf_fixture(f)
    before <- uf_bytes(f)
    out <- uf_run(case$what, f, x, 0)
    expect_match(out, case$error, fixed = TRUE, label = case$what)
    expect_false(file.exists(paste0(f, "-journal")), label = case$what)
    if (case$same) {
      expect_identical(uf_bytes(f), before, label = paste(case$what, ": the file is as before"))
    } else {
      expect_identical(stored(f, "src", case$kept)[[1]], x, label = paste(case$what, ": the finished table stays"))
    }
  }
})

test_that("an analysis that fails midway on a new file leaves it as before", {
  set.seed(52)
  ids <- sprintf("P%02d", 1:30)
  mk <- function(p, pre) matrix(rnorm(30 * p), 30, p, dimnames = list(ids, paste0(pre, seq_len(p))))
  tabs <- list(a = mk(4, "v"), b = mk(3, "w"), c = mk(5, "x"))
  run <- function(f, tabs) zq("_zelqa_zelqa_rcpp", f, "src", names(tabs), 1L, 1L, NULL, TRUE, FALSE, "cov", "w", "res", 1L)
  # The third table's value refused by the alignment after the first two
  # were aligned; a zero variable refused by the covariance step after the
  # whole alignment was written.
  nan <- tabs; nan$c[20, 2] <- NaN
  zero <- tabs; zero$b[, 1] <- 0
  for (case in list(list(tabs = nan, error = "non-finite"), list(tabs = zero, error = "not positive definite"))) {
    f <- tmp_h5()
    write_tables(f, "src", case$tabs)
    before <- uf_bytes(f)
    expect_error(run(f, case$tabs), case$error, fixed = TRUE)
    expect_identical(uf_bytes(f), before, label = case$error)
    expect_identical(members(f, "w"), character(0))
  }
  # The clean run on such a file, once its table is mended, works.
  f <- tmp_h5()
  write_tables(f, "src", nan)
  expect_error(run(f, nan), "non-finite", fixed = TRUE)
  write_tables(f, "src", tabs["c"])
  expect_true(is.list(run(f, tabs)))
  expect_setequal(members(f, "w/X"), names(tabs))
})

test_that("an interrupt at a chosen chunk of a re-save or a new table's write leaves the file as before", {
  # Working size: chunks of 1024 x 1024 doubles (8 MiB), six of them; one
  # chunk-transfer thread writes them one at a time, checking for an
  # interrupt before each.
  set.seed(53)
  rows <- 3000; cols <- 1100
  x <- matrix(rnorm(rows * cols), rows, cols)
  for (what in c("resave", "new_table")) {
    f <- uf_fixture(tmp_h5(), rows = 20, cols = 7)
    before <- uf_bytes(f)
    for (nth in 2:3) {
      expect_identical(uf_run(what, f, x, nth), "interrupted", label = paste(what, nth))
      expect_identical(uf_bytes(f), before, label = paste(what, "interrupted at check", nth))
      expect_false(file.exists(paste0(f, "-journal")))
    }
    checks <- uf_module()("t_unfinished_case", what, f, x, 0)
    expect_gte(checks, 3)
    # Read back by a new process.
    got <- callr::r(function(lib, f, name) {
      library(zelqa, lib.loc = lib)
      .Call("_zelqa_zelqa_read_audit_rcpp", f, "src", name, PACKAGE = "zelqa")$tables[[1]]
    }, list(lib = dirname(find.package("zelqa")), f = f, name = if (what == "resave") "b" else "t9"))
    expect_identical(unname(got), x, label = what)
  }
})

test_that("an interrupt while names are written, or in a late step of the analysis, leaves the file as before", {
  set.seed(55)
  # Names: a new table's 3000 row names go in slices of 32, each after a
  # check; a re-save's names (the audit's writer) are checked before each
  # side. The last checks of both calls fall in their names.
  x <- matrix(rnorm(3000 * 4), 3000, 4, dimnames = list(sprintf("id%05d", 1:3000), paste0("v", 1:4)))
  for (what in c("named_table", "resave")) {
    f <- uf_fixture(tmp_h5(), rows = 20, cols = 7)
    probe <- tempfile(fileext = ".h5")
    file.copy(f, probe)
    total <- uf_module()("t_unfinished_case", what, probe, x, 0)
    unlink(probe)
    before <- uf_bytes(f)
    for (nth in if (what == "resave") total - 0:1 else total - c(0, 40, 80)) {
      expect_identical(uf_run(what, f, x, nth), "interrupted", label = paste(what, nth))
      expect_identical(uf_bytes(f), before, label = paste(what, "interrupted at check", nth, "of", total))
      expect_false(file.exists(paste0(f, "-journal")))
    }
    expect_identical(uf_run(what, f, x, 0), "ok")
    expect_identical(stored(f, "src", if (what == "resave") "b" else "t9")[[1]], x, label = what)
  }

  # The analysis: an interrupt at a check of its last steps (the eigen
  # step's solve and writes, the correlations, the scores) rolls it back.
  ids <- sprintf("P%02d", 1:40)
  mk <- function(p, pre) matrix(rnorm(40 * p), 40, p, dimnames = list(ids, paste0(pre, seq_len(p))))
  tabs <- list(a = mk(50, "v"), b = mk(3, "w"), c = mk(5, "x"))
  am <- test_module("analysis")
  run <- function(f, nth) {
    tryCatch({
      am("t_analysis", c(interrupt_after_checks = if (nth > 0) nth else 1e15), f, "src", names(tabs), 2L, 1L, NULL,
         TRUE, TRUE, "auto", "w", "res", NULL)$reads[["interrupt_after_checks"]]
    }, interrupt = function(e) "interrupted")
  }
  f <- tmp_h5()
  write_tables(f, "src", tabs)
  probe <- tempfile(fileext = ".h5")
  file.copy(f, probe)
  total <- run(probe, 0)
  unlink(probe)
  before <- uf_bytes(f)
  for (nth in unique(c(ceiling(0.8 * total), total - 1L, total))) {
    expect_identical(run(f, nth), "interrupted", label = paste("analysis, check", nth, "of", total))
    expect_identical(uf_bytes(f), before, label = paste("analysis interrupted at check", nth, "of", total))
    expect_false(file.exists(paste0(f, "-journal")))
  }
  expect_identical(run(f, 0), total)
  expect_setequal(members(f, "res/scores"), names(tabs))
})

test_that("Ctrl-C (SIGINT) during a re-save of a large table stops it; the file is as before and the next call works", {
  # A re-save of about 100 MB of values that deflate, on one thread: some 7 s.
  f <- uf_fixture(tmp_h5(), rows = 20, cols = 7)
  before <- uf_bytes(f)
  set.seed(54)
  x <- matrix(round(rnorm(3500 * 3500), 2), 3500, 3500)
  xs <- withr::local_tempfile(fileext = ".rds")
  saveRDS(x, xs, compress = FALSE)
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(
    "args <- commandArgs(trailingOnly = TRUE)",
    "library(zelqa, lib.loc = args[1])",
    "x <- readRDS(args[3])",
    "cat('saving\\n')",
    "out <- tryCatch({ .Call('_zelqa_zelqa_save_audit_rcpp', args[2], 'src', list(b = x), list(), PACKAGE = 'zelqa'); 'completed' },",
    "                interrupt = function(e) 'interrupted')",
    "cat(out, '\\n')"), script)
  # ("current": the caller's environment too, such as the sanitizers' preload
  # of tools/sanitize.sh; processx gives a child only the variables named.)
  p <- processx::process$new(file.path(R.home("bin"), "Rscript"), c(script, dirname(find.package("zelqa")), f, xs),
                             stdout = "|", stderr = "2>&1", env = c("current", callr::rcmd_safe_env(), OMP_NUM_THREADS = "1"))
  on.exit(p$kill(), add = TRUE)
  out <- ""
  while (p$is_alive() && !grepl("saving", out)) {
    p$poll_io(1000)
    out <- paste0(out, p$read_output())
  }
  Sys.sleep(1)
  tools::pskill(p$get_pid(), tools::SIGINT)
  p$wait(120000)
  out <- paste0(out, p$read_all_output())
  expect_match(out, "interrupted", fixed = TRUE)
  expect_identical(uf_bytes(f), before)
  expect_false(file.exists(paste0(f, "-journal")))
  small <- matrix(as.double(1:6), 3, 2)
  write_tables(f, "src", list(b = small))
  expect_identical(stored(f, "src", "b")$b, small)
})
