# Every call that writes is all or nothing, whichever of its writes fails: a
# fault is injected at each write, truncation and sync the call makes to its
# file and journal in turn (the test seam of the file driver). A failed write
# (ENOSPC or EIO) must leave the file byte-identical to before the call and
# the call's error naming the cause; a process ended at that write must leave
# a file that the next library call rolls back to the same bytes. After each,
# the file opens with hdf5r and a clean rerun gives exactly the clean result.
# The faults run in a child process: kills in processes forked from it.

wf_module <- function() test_module("faults")

# Three tables the library saved itself, and the values the calls write.
wf_tables <- function() {
  set.seed(32)
  mk <- function(r, c, pre) matrix(rnorm(r * c), r, c, dimnames = list(sprintf("i%02d", seq_len(r)), paste0(pre, seq_len(c))))
  list(a = mk(50, 10, "a"), b = mk(40, 6, "b"), c = mk(30, 8, "c"))
}
wf_new_value <- function() {
  set.seed(33)
  matrix(rnorm(30 * 8), 30, 8, dimnames = list(sprintf("k%02d", 1:30), paste0("n", 1:8)))
}
wf_cases <- c("save_audit", "write_full", "write_attrs", "create", "subset", "move", "copy")

wf_template <- function(env = parent.frame()) {
  f <- tmp_h5(env)
  write_tables(f, "src", wf_tables())
  f
}

# Runs in the fault child (fault_child): for each case a clean run (its count
# of writes and its clean result), then every N as each of `modes`: a kill
# before the write (kind 3), a write torn by a crash (kind 5, at every write
# of the call, its commit's too: the first page as the crash left it is kept
# in $pages) and a failure.
wf_child <- function(call, kills, failures, template, cases, x, dir, modes = c("kill", "fail")) {
  out <- list()
  for (what in cases) {
    clean <- file.path(dir, paste0(what, "-clean.h5"))
    file.copy(template, clean)
    out[[what]]$count <- call("t_fault_case", what, clean, x, 0, 1)
    out[[what]]$clean <- clean
  }
  for (mode in intersect(c("kill", "torn"), modes)) for (what in cases) {
    run <- if (mode == "kill") "t_fault_case" else "t_fault_whole"
    count <- out[[what]]$count
    if (mode == "torn") {
      whole <- file.path(dir, paste0(what, "-whole.h5"))
      file.copy(template, whole)
      call(run, what, whole, x, 0, 1)
      count <- call("t_operations")
    }
    ns <- seq_len(count)
    files <- file.path(dir, sprintf("%s-%s-%03d.h5", what, mode, ns))
    file.copy(rep(template, length(ns)), files)
    survived <- kills(length(ns), function(n) call(run, what, files[n], x, n, if (mode == "kill") 3 else 5))
    pages <- lapply(files, function(f) readBin(f, "raw", 4096))
    out[[what]][[mode]] <- list(files = files, survived = survived, pages = pages)
  }
  if ("fail" %in% modes) for (what in cases) {
    ns <- seq_len(out[[what]]$count)
    files <- file.path(dir, sprintf("%s-fail-%03d.h5", what, ns))
    file.copy(rep(template, length(ns)), files)
    errors <- failures(ns, function(n, kind) call("t_fault_case", what, files[n], x, n, kind))
    out[[what]]$fail <- list(files = files, errors = errors)
  }
  out
}

test_that("a fault at any write of a small call leaves the file as before; a rerun gives the clean result", {
  m <- wf_module()
  so <- build_test_module("faults")
  template <- wf_template()
  before <- unname(tools::md5sum(template))
  x <- wf_new_value()
  dir <- withr::local_tempdir()
  res <- fault_child(so, wf_child, list(template = template, cases = wf_cases, x = x, dir = dir))
  counts <- lapply(res, `[[`, "count")
  expect_true(all(unlist(counts) >= 10), label = paste(unlist(counts), collapse = " "))
  clean <- lapply(res, function(r) content(r$clean)[-1])  # without the line naming the file
  for (what in wf_cases) {
    for (mode in c("kill", "fail")) {
      r <- res[[what]][[mode]]
      for (n in seq_along(r$files)) {
        f <- r$files[n]
        label <- sprintf("%s, %s at write %d of %d", what, mode, n, counts[[what]])
        expect_fault_left_file(f, mode, n, before, label, survived = r$survived[n], error = r$errors[n])
        # A clean rerun (on every third kill: the files are byte-identical).
        if (mode == "fail" || n %% 3 == 0) {
          m("t_fault_case", what, f, x, 0, 1)
          expect_identical(content(f)[-1], clean[[what]], label = paste(label, ": a clean rerun"))
        }
      }
    }
  }
})

test_that("a write torn by a crash at any write of a call is rolled back by the next process", {
  # A crash tearing the first page (at the commit, or at the start of a
  # rollback) leaves it a mix of the states the journal knows, sector by
  # sector: the journal is still applied.
  m <- wf_module()
  so <- build_test_module("faults")
  template <- wf_template()
  before <- unname(tools::md5sum(template))
  old_page <- readBin(template, "raw", 4096)
  x <- wf_new_value()
  dir <- withr::local_tempdir()
  cases <- c("save_audit", "write_full", "write_attrs")
  res <- fault_child(so, wf_child, list(template = template, cases = cases, x = x, dir = dir, modes = "torn"))
  for (what in cases) {
    r <- res[[what]]$torn
    new_page <- readBin(res[[what]]$clean, "raw", 4096)
    # Some write tore the first page: neither its old nor its new bytes.
    torn <- vapply(r$pages, function(p) !identical(p, old_page) && !identical(p, new_page), TRUE)
    expect_true(any(torn), label = paste(what, ": a first page torn"))
    clean <- content(res[[what]]$clean)[-1]
    for (n in seq_along(r$files)) {
      f <- r$files[n]
      label <- sprintf("%s, torn at write %d of %d", what, n, length(r$files))
      if (n == length(r$files)) {
        # Ended at the sync of the commit's mark, once the mark was written:
        # the call is committed, whole.
        expect_false(r$survived[n], label = label)
        zq("_zelqa_zelqa_list_group_rcpp", f, "src")
        expect_identical(content(f)[-1], clean, label = paste(label, ": committed"))
        expect_false(file.exists(paste0(f, "-journal")), label = paste(label, ": no journal left"))
        next
      }
      expect_fault_left_file(f, "kill", n, before, label, survived = r$survived[n])
      if (torn[n] || n %% 4 == 0) {
        expect_identical(stored(f, "src", names(wf_tables())), wf_tables(), label = paste(label, ": read back"))
        m("t_fault_case", what, f, x, 0, 1)
        expect_identical(content(f)[-1], clean, label = paste(label, ": a clean rerun"))
      }
    }
    if (!any(torn)) next
    # Torn at the start of a rollback: a call killed just after its commit
    # wrote the first page, then the recovery of the next process torn at
    # its first write (that page), then a third process.
    g <- file.path(dir, paste0(what, "-rollback.h5"))
    file.copy(template, g)
    page <- fault_child(so, function(call, kills, failures, g, what, x, at) {
      kills(1, function(i) call("t_fault_whole", what, g, x, at, 3))
      kills(1, function(i) call("t_fault_whole", what, g, x, 1, 5))
      readBin(g, "raw", 4096)
    }, list(g = g, what = what, x = x, at = which(torn)[1] + 1))
    label <- paste(what, ": torn at the start of a rollback")
    expect_false(identical(page, old_page) || identical(page, new_page), label = label)
    expect_fault_left_file(g, "kill", 0, before, label, survived = FALSE)
    m("t_fault_case", what, g, x, 0, 1)
    expect_identical(content(g)[-1], clean, label = paste(label, ": a clean rerun"))
  }
})

test_that("a journal that cannot be created fails the call by name and changes nothing", {
  f <- wf_template()
  before <- unname(tools::md5sum(f))
  dir.create(paste0(f, "-journal"))  # a folder where the journal would go
  x <- wf_new_value()
  expect_error(zq("_zelqa_zelqa_save_audit_rcpp", f, "src", list(b = x), list()),
               paste0("Cannot create the journal '", f, "-journal' of '", f, "'"), fixed = TRUE)
  expect_identical(unname(tools::md5sum(f)), before)
  unlink(paste0(f, "-journal"), recursive = TRUE)
  zq("_zelqa_zelqa_save_audit_rcpp", f, "src", list(b = x), list())
  expect_identical(stored(f, "src", "b")$b, x)
})

test_that("a torn journal is never applied; a held file rolled back reads as before", {
  f <- wf_template()
  before <- unname(tools::md5sum(f))
  old <- content(f)
  # A journal whose header does not check: never applied nor deleted; a read
  # goes on with a warning naming it, a write is refused naming it, and both
  # files stay as they are.
  j <- paste0(f, "-journal")
  writeBin(as.raw(c(0x43, 0x56, 0x4a, 0x52, 0x4e, 0x4c, 0x30, 0x32, rep(7, 80))), j)
  torn <- unname(tools::md5sum(j))
  expect_warning(listed <- zq("_zelqa_zelqa_list_group_rcpp", f, "src"), "its header does not check", fixed = TRUE)
  expect_identical(sort(listed), sort(c(".a_dimnames", ".b_dimnames", ".c_dimnames", "a", "b", "c")))
  expect_error(zq("_zelqa_zelqa_save_audit_rcpp", f, "src", list(b = wf_new_value()), list()),
               paste0("Cannot create the journal '", j, "' of '", f, "': a journal whose header does not check"),
               fixed = TRUE)
  expect_identical(unname(tools::md5sum(j)), torn)
  expect_identical(unname(tools::md5sum(f)), before)
  unlink(j)
  # A call that fails on a held file: the held handle sees the old file.
  h <- zq("_zelqa_zelqa_hold_file_rcpp", f)
  dir.create(paste0(f, "-journal"))
  expect_error(zq("_zelqa_zelqa_save_audit_rcpp", f, "src", list(b = wf_new_value()), list()), "Cannot create the journal")
  unlink(paste0(f, "-journal"), recursive = TRUE)
  expect_identical(stored(f, "src", "b")$b, wf_tables()$b)
  expect_identical(content(f), old)
  zq("_zelqa_zelqa_save_audit_rcpp", f, "src", list(d = wf_new_value()), list())
  zq("_zelqa_zelqa_release_file_rcpp", h)
  expect_identical(stored(f, "src", c("a", "b", "c", "d")), c(wf_tables(), list(d = wf_new_value())))
  expect_false(file.exists(paste0(f, "-journal")))
})

test_that("a refused write whose rollback fails too gives the call's own error first; the next call rolls it back", {
  # An I/O error at write k of a re-save and at every write after it (a disk
  # that refuses everything from then on): the call fails, its rollback too,
  # and the journal is kept for the next call that opens the file. The text
  # is the call's own error, then "; " and the rollback's failure, each with
  # its cause.
  so <- build_test_module("faults")
  template <- wf_template()
  before <- unname(tools::md5sum(template))
  x <- wf_new_value()
  dir <- normalizePath(withr::local_tempdir())
  res <- fault_child(so, function(call, kills, failures, template, x, dir) {
    probe <- file.path(dir, "probe.h5")
    file.copy(template, probe)
    n <- call("t_save_knobs", probe, "src", list(b = x), c(fault_write_number = 1e15))
    files <- file.path(dir, sprintf("onward-%03d.h5", seq_len(n + 6)))  # (the commit's writes too)
    file.copy(rep(template, length(files)), files)
    errs <- vapply(seq_along(files), function(k) tryCatch({
      call("t_save_knobs", files[k], "src", list(b = x), c(fault_write_number = k, fault_write_kind = 2,
                                                           fault_write_onward = 1))
      "no error"
    }, error = conditionMessage), "")
    list(files = files, errs = errs, kept = file.exists(paste0(files, "-journal")))
  }, list(template = template, x = x, dir = dir))
  eio <- ": Input/output error"
  own_seen <- character()
  for (k in seq_along(res$files)) {
    f <- res$files[k]
    j <- paste0(f, "-journal")
    err <- res$errs[k]
    label <- sprintf("an I/O error from write %d on", k)
    # Past the call's last write, or at the commit's mark (its step 4): the
    # call's writes are kept.
    whole <- err == "no error" || grepl("keeps the call's writes, whole", err, fixed = TRUE)
    if (res$kept[k] && !whole) {
      # The call's own error (one of the forms a refused write takes), then
      # the rollback's failure.
      rolling <- paste0("; Rolling back '", f, "' failed; its journal '", j, "' is kept, and the next call that ",
                        "opens the file rolls it back", eio)
      expect_true(endsWith(err, rolling), label = paste(label, ":", err))
      own <- substr(err, 1, nchar(err) - nchar(rolling))
      forms <- c(written = paste0("Writing '", f, "' failed", eio),
                 journal = paste0("Writing the journal '", j, "' of '", f, "' failed", eio),
                 save = paste0("zelqa_save_audit_rcpp: 'src/b' could not be written to the file '", f, "'", eio),
                 dataset = paste0("writeDataset (DataSet IException): dataset 'src/b' of file '", f,
                                  "' could not be written", eio))
      expect_true(own %in% forms, label = paste(label, ": the call's own error:", own))
      own_seen <- c(own_seen, names(forms)[forms == own])
    } else {
      expect_false(grepl("Rolling back", err, fixed = TRUE), label = paste(label, ":", err))
    }
    # This test's process is a new one: its first call rolls back the kept
    # journal (a read, here); then the file is as before the call.
    got <- stored(f, "src", names(wf_tables()))
    expect_false(file.exists(j), label = paste(label, ": the next call rolled the journal back"))
    if (whole) {
      expect_identical(got$b, x, label = label)
    } else {
      expect_identical(got, wf_tables(), label = label)
      expect_identical(unname(tools::md5sum(f)), before, label = paste(label, ": the file is as before"))
    }
  }
  # A write refused in the call, in its journal, and at the call's end (the
  # file's flush: the call itself returned), each followed by the rollback's
  # failure.
  expect_true(all(c("written", "journal", "dataset") %in% own_seen), label = paste(unique(own_seen), collapse = " "))
})
