# What a call reported as done stays done, and a call ends whatever ends it:
#  - the journal is marked spent before it is deleted, so a journal that
#    cannot be deleted is never applied, and the next call that can removes it;
#  - an R error raised straight through a call's C++ frames rolls the call
#    back and gives back its files and locks; later calls commit as usual;
#  - a held file whose journal cannot be made fails only the calls that write
#    it;
#  - a read beside a journal of this library that is not applied warns.

cc_module <- function() test_module("faults")

cc_tables <- function(k = 1) {
  set.seed(71)
  list(t = matrix(rnorm(12), 3, 4) * k, u = matrix(rnorm(6), 2, 3) * k)
}

cc_file <- function(env = parent.frame()) {
  d <- withr::local_tempdir(.local_envir = env)
  f <- file.path(normalizePath(d), "f.h5")
  write_tables(f, "g", cc_tables())
  f
}

# The tables of `f` read in a new R process (the package's own routines).
cc_read_elsewhere <- function(f, group = "g", names = "t") {
  callr::r(function(lib, f, group, names) {
    .libPaths(c(lib, .libPaths()))
    loadNamespace("zelqa")
    .Call("_zelqa_zelqa_read_audit_rcpp", f, group, names, PACKAGE = "zelqa")$tables
  }, list(lib = .libPaths()[1], f = f, group = group, names = names))
}

test_that("a committed call whose journal cannot be deleted stays committed", {
  m <- cc_module()
  on.exit(m("t_seam", "journal_unlink_errno", NULL), add = TRUE)
  for (created in c(FALSE, TRUE)) {
    label <- if (created) "a file the call creates" else "an existing file"
    f <- if (created) file.path(withr::local_tempdir(), "new.h5") else cc_file()
    j <- paste0(f, "-journal")
    new <- cc_tables(10)
    m("t_seam", "journal_unlink_errno", 1)  # EPERM: a folder that may only be added to
    expect_null(m("t_save", f, "g", new["t"]))
    expect_true(file.exists(j), label = paste(label, ": the spent journal stays"))
    # Never applied: this process, another process and a reader that cannot
    # remove it either all read the committed values.
    expect_warning(got <- m("t_read_tables", f, "g", "t")$tables$t, NA)  # (no warning: it is spent)
    expect_equal(got, new$t, label = label)
    # A write is refused by name while it cannot be removed, and changes nothing.
    before <- unname(tools::md5sum(f))
    expect_error(m("t_save", f, "g", cc_tables(3)["t"]),
                 paste0("Cannot create the journal '", j, "' of '", f, "': the journal of a committed call of '", f,
                        "' stands at its name and cannot be removed (Operation not permitted)"), fixed = TRUE)
    expect_identical(unname(tools::md5sum(f)), before)
    # Another process, which may remove it, does.
    expect_equal(cc_read_elsewhere(f)$t, new$t, label = label)
    expect_false(file.exists(j), label = paste(label, ": another process removed it"))
    # Left again; the next call of this process that can remove it does, and
    # writes as usual.
    m("t_save", f, "g", new["t"])
    expect_true(file.exists(j))
    m("t_seam", "journal_unlink_errno", NULL)
    expect_equal(m("t_read_tables", f, "g", "t")$tables$t, new$t)
    expect_false(file.exists(j), label = paste(label, ": a read removed it"))
    m("t_save", f, "g", cc_tables(5)["t"])
    expect_equal(cc_read_elsewhere(f)$t, cc_tables(5)$t, label = label)
    expect_false(file.exists(j))
  }
})

test_that("a call whose journal cannot be marked spent is rolled back and fails", {
  m <- cc_module()
  so <- build_test_module("faults")
  f <- cc_file()
  before <- unname(tools::md5sum(f))
  x <- cc_tables(7)$t
  dimnames(x) <- list(paste0("r", 1:3), paste0("c", 1:4))
  # The mark is written and synced after the file's own sync, at the end of
  # the commit: a refused write there fails the call, naming the commit, and
  # the file is as before; a process killed before the mark's write leaves
  # the file to be rolled back, one killed before its sync left a spent
  # journal: the call is committed.
  res <- fault_child(so, function(call, kills, failures, f, x, dir) {
    copy <- function() {
      g <- tempfile(fileext = ".h5", tmpdir = dir)
      file.copy(f, g)
      g
    }
    clean <- copy()
    n <- call("t_save_fault", clean, "g", list(t = x), 0, 1)
    files <- replicate(8, copy())
    errs <- failures(n + 1:8, function(i, kind) call("t_save_fault", files[i], "g", list(t = x), n + i, 1))
    k <- which(grepl("could not be marked as committed", errs, fixed = TRUE))[1]
    killed <- c(copy(), copy())
    survived <- kills(2, function(i) call("t_save_fault", killed[i], "g", list(t = x), n + k + i - 1, 3))
    list(errs = errs, k = k, files = files, killed = killed, survived = survived, clean = clean)
  }, list(f = f, x = x, dir = withr::local_tempdir()))
  k <- res$k
  expect_false(is.na(k))
  fail <- res$files[k]
  expect_identical(res$errs[k], paste0("Committing '", fail, "' failed: its journal '", fail,
                                       "-journal' could not be marked as committed, and the call was rolled back: ",
                                       "No space left on device"))
  expect_match(res$errs[k + 1], "could not be marked as committed", fixed = TRUE)  # the mark's sync
  for (i in seq_along(res$files)) {
    if (i <= k + 1) {
      expect_identical(unname(tools::md5sum(res$files[i])), before, label = sprintf("a refused commit write %d", i))
    } else {
      expect_identical(res$errs[i], "no error")  # past the call's last operation
    }
    expect_false(file.exists(paste0(res$files[i], "-journal")))
  }
  expect_false(any(res$survived))
  expect_equal(stored(res$killed[1], "g", "t")$t, cc_tables()$t)  # (rolls the kill at the mark back)
  expect_identical(unname(tools::md5sum(res$killed[1])), before, label = "killed at the mark")
  expect_identical(stored(res$killed[2], "g", "t")$t, x, label = "killed at the mark's sync")
  expect_identical(content(res$killed[2])[-1], content(res$clean)[-1])
  for (g in res$killed) expect_false(file.exists(paste0(g, "-journal")))
})

test_that("an R error raised inside a call rolls it back and leaves no call open", {
  m <- cc_module()
  f <- cc_file()
  f2 <- cc_file()
  before <- unname(tools::md5sum(f))
  # A jump through the call's frames while its file is open, before and after
  # the call wrote.
  for (where in 0:1) {
    expect_error(m("t_save_then_r_error", f, "g", cc_tables(3)["t"], where),
                 if (where == 0) "an R error before the save" else "VECTOR_ELT() can only be applied", fixed = TRUE)
    expect_identical(unname(tools::md5sum(f)), before, label = sprintf("jump %d: the file is as before", where))
    expect_false(file.exists(paste0(f, "-journal")))
    expect_equal(unname(m("t_open_files")[1:3]), c(0, 0, 0), label = "files, datasets and groups left open")
  }
  # Its locks are given back: another process writes the file at once.
  expect_null(callr::r(function(lib, f, x) {
    .libPaths(c(lib, .libPaths()))
    loadNamespace("zelqa")
    .Call("_zelqa_zelqa_save_audit_rcpp", f, "g", list(u = x), list(), PACKAGE = "zelqa")
  }, list(lib = .libPaths()[1], f = f, x = cc_tables(2)$u)))
  # Later calls of this process commit: a new process reads what they wrote.
  m("t_save", f2, "g", cc_tables(5)["t"])
  expect_false(file.exists(paste0(f2, "-journal")))
  expect_equal(cc_read_elsewhere(f2)$t, cc_tables(5)$t)
  expect_equal(cc_read_elsewhere(f, names = "u")$u, cc_tables(2)$u)
})

test_that("an R error from R code run by a routine leaves the later calls committed", {
  f1 <- cc_file()
  f2 <- cc_file()
  before <- unname(tools::md5sum(f1))
  # R code run inside the call (the routines themselves run none) fails after
  # the call's save.
  expect_error(cc_module()("t_save_then", f1, "au", list(t = diag(2)), 0L, function() stop("an R error")),
               "an R error", fixed = TRUE)
  expect_identical(unname(tools::md5sum(f1)), before)
  zq("_zelqa_zelqa_save_audit_rcpp", f2, "g", list(t = diag(2) * 5), list())
  expect_false(file.exists(paste0(f2, "-journal")))
  expect_equal(cc_read_elsewhere(f2)$t, diag(2) * 5)
})

test_that("a held file whose journal cannot be made fails only the calls that write it", {
  m <- cc_module()
  f <- cc_file()
  other <- cc_file()
  j <- paste0(f, "-journal")
  h <- m("t_hold", f)
  on.exit(m("t_release", h), add = TRUE)
  held <- readBin(f, "raw", file.size(f))
  precious <- file.path(dirname(f), "precious.txt")
  writeLines("precious", precious)
  file.symlink(precious, j)
  expect_error(m("t_save", f, "g", cc_tables(3)["t"]),
               paste0("Cannot create the journal '", j, "' of '", f, "': a symbolic link stands at its name"),
               fixed = TRUE)
  expect_identical(readBin(f, "raw", file.size(f)), held, label = "the refused call changed no byte")
  # Every other call goes on.
  calls <- list(
    "a read of another file" = function() expect_equal(m("t_read_tables", other, "g", "t")$tables$t, cc_tables()$t),
    "a write of another file" = function() {
      m("t_save", other, "g", cc_tables(4)["t"])
      expect_equal(m("t_read_tables", other, "g", "t")$tables$t, cc_tables(4)$t)
    },
    "a read of the held file" = function() expect_equal(m("t_read_tables", f, "g", "t")$tables$t, cc_tables()$t),
    "its release" = function() expect_null(m("t_release", h)))
  for (what in names(calls)) expect_error(calls[[what]](), NA, label = what)
  expect_identical(readBin(f, "raw", file.size(f)), held, label = "nothing of the held file was written")
  expect_identical(readLines(precious), "precious")
  expect_identical(Sys.readlink(j), precious)
  # Released with its open-for-writing mark left: another HDF5 program and
  # the library open it, and once the link is gone it is written as usual.
  x <- hdf5r::H5File$new(f, mode = "r+")
  expect_equal(dim(x[["g/t"]]$read()), c(3L, 4L))
  x$close_all()
  unlink(j)
  m("t_save", f, "g", cc_tables(6)["t"])
  expect_equal(cc_read_elsewhere(f)$t, cc_tables(6)$t)
})

test_that("a read beside a journal that is not applied warns; a user's file there does not", {
  so <- build_test_module("faults")
  f <- cc_file()
  x <- cc_tables(9)$t
  dimnames(x) <- list(paste0("r", 1:3), paste0("c", 1:4))
  write_tables(f, "src", list(b = matrix(0, 3, 4, dimnames = dimnames(x))))
  old <- stored(f, "src", "b")$b
  n <- fault_child(so, function(call, kills, failures, f, x) {
    s <- tempfile(fileext = ".h5")
    file.copy(f, s)
    call("t_fault_case", "save_audit", s, x, 0, 1)
  }, list(f = f, x = x))
  # Paused in the middle of a re-save; the file and its journal are copied;
  # then the writer is killed.
  paused <- paused_save(so, f, x, n - 4)
  p <- paused$process
  err <- paused$text
  expect_match(err, "paused")
  backup <- withr::local_tempdir()
  expect_true(all(file.copy(c(f, paste0(f, "-journal")), backup, copy.date = TRUE)))
  tools::pskill(ps::ps_pid(ps::ps_children(p$as_ps_handle())[[1]]), tools::SIGKILL)
  p$wait()
  copy <- file.path(normalizePath(backup), basename(f))
  j <- paste0(copy, "-journal")
  expect_warning(stored(copy, "g", "t"),
                 paste0("The journal '", j, "' stands beside '", copy, "' but is not applied (it is the journal of ",
                        "another file: the file is a copy, or was replaced); '", copy,
                        "' may hold the partial writes of a call that did not finish"), fixed = TRUE)
  # The original, at its own name, is rolled back, silently.
  expect_warning(expect_identical(stored(f, "src", "b")$b, old), NA)
  expect_false(file.exists(paste0(f, "-journal")))
  # A journal whose header does not check warns too; a user's file there
  # (not a journal) does not.
  writeBin(as.raw(c(0x43, 0x56, 0x4a, 0x52, 0x4e, 0x4c, 0x30, 0x32, rep(7, 80))), paste0(f, "-journal"))
  expect_warning(stored(f, "g", "t"), "but is not applied (its header does not check)", fixed = TRUE)
  writeLines("my notes", paste0(f, "-journal"))
  expect_warning(stored(f, "g", "t"), NA)
})

test_that("refusals and failures of moved, linked and rolled back files say what happened", {
  m <- cc_module()
  so <- build_test_module("faults")
  d <- normalizePath(withr::local_tempdir())
  # A file whose creation was cut short is rolled back to not existing.
  created <- file.path(d, "created.h5")
  killed <- fault_child(so, function(call, kills, failures, f) {
    kills(1, function(i) call("t_save_fault", f, "g", list(t = diag(2)), 5, 3))
  }, list(f = created))
  expect_false(killed)
  expect_true(file.exists(created))
  expect_error(stored(created, "g", "t"),
               paste0("File does not exist: ", created, ": it was being created by a call that did not finish, ",
                      "and was rolled back to not existing"), fixed = TRUE)
  expect_false(file.exists(created))
  # A held file renamed, and another file put at its old name: a write
  # through the name goes to the file now there, and the held file's release
  # journals nothing under a name that leads elsewhere (its close's mark is
  # dropped), and goes on.
  a <- cc_file()
  moved <- file.path(d, "moved.h5")
  h <- m("t_hold", a)
  file.rename(a, moved)
  write_tables(a, "g", cc_tables(2))
  expect_null(m("t_save", a, "g", cc_tables(3)["t"]))
  expect_null(m("t_release", h))
  expect_false(file.exists(paste0(a, "-journal")))
  expect_equal(stored(moved, "g", "t")$t, cc_tables()$t)
  expect_equal(stored(a, "g", "t")$t, cc_tables(3)$t)
  a <- cc_file()
  # A held file given a second name: its writes are refused with the
  # library's own text (no system cause after it), and its release goes on.
  h <- m("t_hold", a)
  file.link(a, file.path(d, "second.h5"))
  err <- tryCatch(m("t_save", a, "g", cc_tables(4)["t"]), error = conditionMessage)
  expect_match(err, paste0("'", a, "' has 2 hard links; the library writes only a file with one link"), fixed = TRUE)
  expect_false(grepl("Operation not permitted", err, fixed = TRUE))
  expect_null(m("t_release", h))
  expect_equal(stored(a, "g", "t")$t, cc_tables()$t)
})

# Whether the journal `j` reads spent (its header's flags, bit 2).
cc_spent <- function(j) bitwAnd(readBin(j, "integer", n = 6, size = 4, endian = "little")[6], 2L) != 0

test_that("a second fault after a failed mark never leaves a spent journal beside a half rolled back file", {
  so <- build_test_module("faults")
  f <- cc_file()
  before <- unname(tools::md5sum(f))
  x <- cc_tables(7)$t
  dimnames(x) <- list(paste0("r", 1:3), paste0("c", 1:4))
  # The mark's sync fails (operation s); then, in turn: the unmarked header's
  # write (s + 1) or sync (s + 2) that would allow the rollback fails, its
  # journal cannot be deleted either, or the rollback's first write (s + 3)
  # fails; or the process ends at one of them.
  cases <- list(rewrite_write = c(1, 1, 0), rewrite_sync = c(2, 2, 0), unremovable = c(1, 1, 1),
                rollback = c(3, 1, 0), kill_rewrite = c(1, 3, 0), kill_rollback = c(3, 3, 0))
  res <- fault_child(so, function(call, kills, failures, f, x, dir, cases) {
    copy <- function() {
      g <- tempfile(fileext = ".h5", tmpdir = dir)
      file.copy(f, g)
      g
    }
    clean <- copy()
    n <- call("t_save_fault", clean, "g", list(t = x), 0, 1)
    probe <- replicate(8, copy())
    errs <- failures(n + 1:8, function(i, kind) call("t_save_fault", probe[i], "g", list(t = x), n + i, 1))
    s <- n + which(grepl("could not be marked as committed", errs, fixed = TRUE))[2]
    files <- setNames(replicate(length(cases), copy()), names(cases))
    knobs <- function(what) {
      k <- cases[[what]]
      c(fault_write_number = s, fault_write_kind = 1, fault_write_again = s + k[1], fault_write_again_kind = k[2],
        journal_unlink_errno = k[3])
    }
    save <- function(what) call("t_save_knobs", files[[what]], "g", list(t = x), knobs(what))
    killed <- names(cases)[vapply(cases, `[`, 0, 2) == 3]
    errors <- vapply(setdiff(names(cases), killed), function(w) tryCatch({ save(w); "no error" },
                                                                        error = conditionMessage), "")
    survived <- setNames(kills(length(killed), function(i) save(killed[i])), killed)
    list(files = files, errors = errors, survived = survived, clean = clean)
  }, list(f = f, x = x, dir = withr::local_tempdir(), cases = cases))
  new <- content(res$clean)[-1]
  expect_false(any(res$survived))
  for (what in names(cases)) {
    g <- res$files[[what]]
    j <- paste0(g, "-journal")
    err <- if (what %in% names(res$errors)) res$errors[[what]] else NA_character_
    head <- paste0("Committing '", g, "' failed: its journal '", j, "' could not be marked as committed")
    # What stands on disk before any library call reads it: a journal that
    # reads spent stands beside the whole new file only.
    if (file.exists(j) && cc_spent(j)) {
      expect_identical(content(g)[-1], new, label = paste(what, ": the file beside a spent journal is whole"))
    }
    kept <- what %in% c("rewrite_write", "rewrite_sync", "unremovable", "kill_rewrite")
    if (what %in% c("rewrite_write", "rewrite_sync")) {
      expect_identical(err, paste0(head, ", nor restored to roll the call back: '", g, "' keeps the call's writes, ",
                                   "whole: No space left on device"), label = what)
      expect_false(file.exists(j), label = what)
    } else if (what == "unremovable") {
      expect_identical(err, paste0(head, ", nor restored to roll the call back: '", g, "' keeps the call's writes, ",
                                   "whole, and the journal stays: the next call that opens '", g, "' keeps them or ",
                                   "rolls them back, whole, by what the journal reads: No space left on device"))
      expect_true(file.exists(j))
    } else if (what == "rollback") {
      # The commit's failure first, then its rollback's, each with its cause.
      expect_identical(err, paste0(head, ": No space left on device; Rolling back '", g, "' failed; its journal '", j,
                                   "' is kept, and the next call that opens the file rolls it back: ",
                                   "No space left on device"))
      expect_false(cc_spent(j), label = "the journal beside the half rolled back file reads unmarked")
    }
    # A new process reads a clean state: the call's writes, whole, or the
    # file as before; no journal is left.
    expect_equal(cc_read_elsewhere(g)$t, if (kept) x else cc_tables()$t, label = what)
    if (kept) {
      expect_identical(content(g)[-1], new, label = what)
    } else {
      expect_identical(unname(tools::md5sum(g)), before, label = what)
    }
    expect_false(file.exists(j), label = paste(what, ": no journal left"))
  }
})

test_that("a commit that fails when a file written outside any call closes is reported by its close", {
  so <- build_test_module("faults")
  f <- cc_file()
  before <- unname(tools::md5sum(f))
  res <- fault_child(so, function(call, kills, failures, f, dir) {
    copy <- function() {
      g <- tempfile(fileext = ".h5", tmpdir = dir)
      file.copy(f, g)
      g
    }
    clean <- call("t_write_outside_call", copy(), 0, 1)
    n <- clean$operations
    files <- c(copy(), copy())
    # The mark's write and its sync are the close's last two operations.
    list(clean = clean, files = files, failed = lapply(1:2, function(i) call("t_write_outside_call", files[i], n - 2 + i, 1)))
  }, list(f = f, dir = withr::local_tempdir()))
  expect_identical(res$clean$text, "")
  for (i in 1:2) {
    g <- res$files[i]
    expect_identical(res$failed[[i]]$text,
                     paste0("Committing '", g, "' failed: its journal '", g, "-journal' could not be marked as ",
                            "committed, and the call was rolled back: No space left on device"))
    expect_identical(unname(tools::md5sum(g)), before)
    expect_false(file.exists(paste0(g, "-journal")))
  }
})

test_that("a rolled back call whose journal cannot be deleted says the file was rolled back", {
  so <- build_test_module("faults")
  f <- cc_file()
  j <- paste0(f, "-journal")
  before <- unname(tools::md5sum(f))
  # A call that fails in the middle of its writes, whose journal cannot be
  # deleted after the rollback (as one made immutable meanwhile: EPERM); then
  # a write, a read, and, once it can be deleted, a write again.
  res <- fault_child(so, function(call, kills, failures, f, dir, x) {
    probe <- tempfile(fileext = ".h5", tmpdir = dir)
    file.copy(f, probe)
    n <- call("t_save_fault", probe, "g", list(t = x), 0, 1)
    try_text <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
    out <- list(failed = try_text(call("t_save_knobs", f, "g", list(t = x),
                                       c(fault_write_number = n %/% 2, fault_write_kind = 1, journal_unlink_errno = 1))))
    out$md5 <- unname(tools::md5sum(f))
    out$journal <- file.exists(paste0(f, "-journal"))
    call("t_seam", "fault_write_number", NULL)
    out$write <- try_text(call("t_save", f, "g", list(t = x * 2)))
    out$read <- call("t_read_tables", f, "g", "t")$tables$t
    out$md5_after <- unname(tools::md5sum(f))
    call("t_seam", "journal_unlink_errno", NULL)
    out$write_again <- try_text(call("t_save", f, "g", list(t = x * 2)))
    out
  }, list(f = f, dir = withr::local_tempdir(), x = cc_tables(3)$t))
  expect_match(res$failed, "No space left on device", fixed = TRUE)
  expect_identical(res$md5, before)
  expect_true(res$journal)
  expect_identical(res$write,
                   paste0("Cannot create the journal '", j, "' of '", f, "': '", f, "' was rolled back from the ",
                          "journal of an unfinished write that stands at its name, but that journal could not be ",
                          "removed (Operation not permitted); '", f, "' holds what it held before that write. Delete ",
                          "the journal (a file made immutable must first be made mutable again, as with chattr -i), ",
                          "or let its folder be written, to write '", f, "' again"))
  expect_equal(res$read, cc_tables()$t)
  expect_identical(res$md5_after, before)
  expect_identical(res$write_again, "no error")
  expect_false(file.exists(j))
  expect_equal(cc_read_elsewhere(f)$t, cc_tables(3)$t * 2)
})
