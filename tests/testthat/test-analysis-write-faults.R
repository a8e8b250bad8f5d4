# The analysis is all or nothing, whichever of its writes fails: a fault is
# injected (the test seam of the file driver) at a sample of its writes,
# truncations and syncs (the first 20, the last 10 and 20 between), on a file
# that already holds the results of an earlier run, so that the call replaces
# work data and results. After a failed write the file is byte-identical to
# before; after a process ended at that write, the next library call rolls it
# back to the same bytes; the file opens with hdf5r; a rerun gives the clean
# results and leaves the same objects as a clean rerun (no staged copy left).

af_module <- function() test_module("analysis")

af_tables <- function() {
  set.seed(40)
  ids <- sprintf("i%02d", 1:60)
  mk <- function(rows, p, pre) matrix(rnorm(length(rows) * p), length(rows), p,
                                      dimnames = list(rows, paste0(pre, seq_len(p))))
  list(a = mk(ids[1:55], 5, "a"), b = mk(ids[4:60], 12, "b"), c = mk(sort(ids[c(1:20, 31:60)]), 3, "c"))
}

af_run <- function(call, knobs, f) {
  call("t_analysis", knobs, f, "src", c("a", "b", "c"), 2L, 1L, NULL, TRUE, TRUE, "auto", "w", "res", 1L)
}

# The objects of a file, as h5dump lists them.
af_objects <- function(f) system2("h5dump", c("-n", shQuote(f)), stdout = TRUE)[-1]

# Runs in the fault child (fault_child): a clean run that counts the writes,
# then a sample of them (the first 20, the last 10 and 20 between) as kills
# and as failures.
af_child <- function(call, kills, failures, template, dir) {
  run <- function(knobs, f) call("t_analysis", knobs, f, "src", c("a", "b", "c"), 2L, 1L, NULL, TRUE, TRUE,
                                 "auto", "w", "res", 1L)
  clean <- file.path(dir, "clean.h5")
  file.copy(template, clean)
  first <- run(c(fault_write_number = 1e15), clean)
  count <- first$reads[["fault_write_number"]]
  ns <- sort(unique(c(1:20, round(seq(21, count - 10, length.out = 22))[2:21], (count - 9):count)))
  kill <- file.path(dir, sprintf("kill-%04d.h5", ns))
  file.copy(rep(template, length(ns)), kill)
  survived <- kills(length(ns), function(i) run(c(fault_write_number = ns[i], fault_write_kind = 3), kill[i]))
  fail <- file.path(dir, sprintf("fail-%04d.h5", ns))
  file.copy(rep(template, length(ns)), fail)
  errors <- failures(ns, function(i, kind) run(c(fault_write_number = ns[i], fault_write_kind = kind), fail[i]))
  list(count = count, ns = ns, clean = clean, eig = first$result$eig_values, kill = kill, survived = survived,
       fail = fail, errors = errors)
}

test_that("a fault at a sample of the analysis's writes leaves the file as before; a rerun is clean", {
  m <- af_module()
  so <- build_test_module("analysis")
  template <- tmp_h5()
  write_tables(template, "src", af_tables())
  af_run(m, c(none = 0), template)  # an earlier run: the call replaces its results
  before <- unname(tools::md5sum(template))
  dir <- withr::local_tempdir()
  res <- fault_child(so, af_child, list(template = template, dir = dir))
  count <- res$count
  ns <- res$ns
  expect_gt(count, 60)
  clean <- list(eig = res$eig, Y = read_ds(res$clean, "res", "Y"))
  objects <- af_objects(res$clean)
  for (i in seq_along(ns)) {
    for (mode in c("kill", "fail")) {
      f <- res[[mode]][i]
      label <- sprintf("%s at write %d of %d", mode, ns[i], count)
      expect_fault_left_file(f, mode, ns[i], before, label, survived = res$survived[i], error = res$errors[i])
    }
    # A rerun on every fifth sample (the file is byte-identical to the
    # template in every case, so the others would repeat it).
    if (i %% 5 == 0) {
      f <- res$fail[i]
      rerun <- af_run(m, c(none = 0), f)
      expect_equal(list(eig = rerun$result$eig_values, Y = read_ds(f, "res", "Y")), clean, tolerance = 1e-12,
                   label = sprintf("rerun after write %d", ns[i]))
      expect_identical(af_objects(f), objects, label = sprintf("objects after the rerun at %d", ns[i]))
    }
  }
})

test_that("writes over old work data wait for one sync of the journal, and read back as written", {
  m <- af_module()
  so <- build_test_module("analysis")
  template <- tmp_h5()
  write_tables(template, "src", af_tables())
  af_run(m, c(none = 0), template)  # an earlier run, whose work data the reruns overwrite
  dir <- withr::local_tempdir()
  # Each write over old bytes synced alone (a bound of 0), grouped under a
  # small bound, and grouped under the normal one; in a child that loads only
  # the test module (see test-write-faults.R).
  runs <- callr::r(function(so, template, dir) {
    invisible(loadNamespace("Rcpp"))
    dll <- dyn.load(so)
    call <- function(routine, ...) .Call(getNativeSymbolInfo(routine, dll), ...)
    holds <- list(each = c(journal_held_bytes = 0), small = c(journal_held_bytes = 8192), normal = c(none = 0))
    lapply(setNames(names(holds), names(holds)), function(k) {
      f <- file.path(dir, paste0(k, ".h5"))
      file.copy(template, f)
      r <- call("t_analysis", c(holds[[k]], journal_syncs = 0), f, "src", c("a", "b", "c"), 2L, 1L, NULL, TRUE, TRUE,
                "auto", "w", "res", 1L)
      list(file = f, syncs = r$reads[["journal_syncs"]], eig = r$result$eig_values)
    })
  }, list(so = so, template = template, dir = dir), env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "1"))
  syncs <- vapply(runs, `[[`, 0, "syncs")
  expect_gt(runs$each$syncs, 10, label = paste(syncs, collapse = " "))
  expect_lt(runs$normal$syncs, runs$each$syncs * 2 / 3, label = paste(syncs, collapse = " "))
  expect_lt(runs$small$syncs, runs$each$syncs)
  expect_gt(runs$small$syncs, runs$normal$syncs)
  look <- function(r) list(eig = r$eig, Y = read_ds(r$file, "res", "Y"), content = content(r$file)[-1],
                           journal = file.exists(paste0(r$file, "-journal")))
  for (k in c("small", "normal")) expect_identical(look(runs[[k]]), look(runs$each), label = k)
  expect_false(look(runs$each)$journal)
})
