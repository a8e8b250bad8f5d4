# The journal is the library's own: whatever else stands at "<file>-journal"
# is never written, applied or deleted; a journal is applied only to the very
# file it was made for, whatever name reaches that file; a file with several
# hard links is not written; a process that quits in the middle of a call
# ends, leaving its journal for the next call.

ji_md5 <- function(p) unname(tools::md5sum(p))

# A small file the library saved itself, in a folder of its own (its real
# path: the journal's name is formed from it).
ji_tables <- function() {
  set.seed(71)
  mk <- function(r, c, pre) matrix(rnorm(r * c), r, c, dimnames = list(sprintf("i%02d", seq_len(r)), paste0(pre, seq_len(c))))
  list(a = mk(12, 3, "a"), b = mk(10, 4, "b"))
}
ji_new <- function() {
  set.seed(72)
  matrix(rnorm(30 * 8), 30, 8, dimnames = list(sprintf("k%02d", 1:30), paste0("n", 1:8)))
}
ji_file <- function(env = parent.frame(), name = "data.h5") {
  dir <- normalizePath(withr::local_tempdir(.local_envir = env))
  f <- file.path(dir, name)
  write_tables(f, "src", ji_tables())
  f
}
ji_read <- function(f) sort(zq("_zelqa_zelqa_list_group_rcpp", f, "src"))
ji_write <- function(f) zq("_zelqa_zelqa_save_audit_rcpp", f, "src", list(b = ji_new()), list())
ji_kind <- function(p) {
  link <- Sys.readlink(p)
  if (!is.na(link) && nzchar(link)) return("link")
  if (dir.exists(p)) return("folder")
  if (system2("test", c("-p", shQuote(p))) == 0) return("fifo")
  if (file.exists(p)) "file" else "none"
}

# Kills a re-save of table "b" through each of `paths` at a write in the
# middle of the call (the fault seam, in a child process), leaving its
# journal behind.
ji_kill <- function(paths) {
  so <- build_test_module("faults")
  scratch <- ji_file()
  res <- fault_child(so, function(call, kills, failures, paths, scratch, x) {
    n <- call("t_fault_case", "save_audit", scratch, x, 0, 1)
    at <- max(6, n %/% 2)
    list(n = n, survived = kills(length(paths), function(i) call("t_fault_case", "save_audit", paths[i], x, at, 3)))
  }, list(paths = paths, scratch = scratch, x = ji_new()))
  expect_false(any(res$survived))
  invisible(res)
}

test_that("whatever stands at the journal's name is left as it is: reads go on, writes are refused by name", {
  user <- withr::local_tempdir()
  # Each case puts something at the journal's name and returns the user's
  # paths to keep byte-identical and the kinds to find afterwards.
  cases <- list(
    "a file that is not a journal of this library" = function(f, j) {
      writeLines("precious", j)
      list(keep = j, kinds = c(file = j))
    },
    "a symbolic link" = function(f, j) {
      t <- file.path(user, "precious.txt")
      writeLines("precious", t)
      file.symlink(t, j)
      list(keep = t, kinds = c(link = j, file = t))
    },
    "a symbolic link" = function(f, j) {  # dangling: its target is never created
      t <- file.path(user, "nothing-here")
      file.symlink(t, j)
      list(keep = character(0), kinds = c(link = j, none = t))
    },
    "a file with 2 hard links" = function(f, j) {
      t <- file.path(user, "precious2.txt")
      writeLines("precious", t)
      file.link(t, j)
      list(keep = c(t, j), kinds = c(file = t))
    },
    "a named pipe" = function(f, j) {
      system2("mkfifo", shQuote(j))
      list(keep = character(0), kinds = c(fifo = j))
    },
    "a folder" = function(f, j) {
      dir.create(j)
      writeLines("mine", file.path(j, "keep.txt"))
      list(keep = file.path(j, "keep.txt"), kinds = c(folder = j))
    })
  for (i in seq_along(cases)) {
    what <- names(cases)[i]
    f <- ji_file()
    j <- paste0(f, "-journal")
    setup <- cases[[i]](f, j)
    before <- ji_md5(c(f, setup$keep))
    expect_identical(ji_read(f), sort(c(".a_dimnames", ".b_dimnames", "a", "b")), label = what)
    expect_error(ji_write(f), paste0("Cannot create the journal '", j, "' of '", f, "': ", what,
                                     " stands at its name; the library never writes, applies or deletes it"),
                 fixed = TRUE, label = what)
    expect_error(zq("_zelqa_zelqa_hold_file_rcpp", f), "move it away or delete it", fixed = TRUE, label = what)
    expect_identical(ji_md5(c(f, setup$keep)), before, label = what)
    for (k in seq_along(setup$kinds)) expect_identical(ji_kind(setup$kinds[[k]]), names(setup$kinds)[k], label = what)
    unlink(j, recursive = TRUE)
    ji_write(f)  # with the name free again, the file is written
    expect_identical(stored(f, "src", "b")$b, ji_new(), label = what)
    expect_identical(ji_kind(j), "none", label = what)
  }
  # A file being created: nothing is created while the name is taken.
  dir <- normalizePath(withr::local_tempdir())
  g <- file.path(dir, "new.h5")
  t <- file.path(user, "precious3.txt")
  writeLines("precious", t)
  file.symlink(t, paste0(g, "-journal"))
  expect_error(write_tables(g, "g", list(t = diag(2))), "a symbolic link stands at its name", fixed = TRUE)
  expect_false(file.exists(g))
  expect_identical(readLines(t), "precious")
})

test_that("journals left by killed calls apply only to their own file, in the state they left it", {
  # Files whose call is killed: one to lend its journal, one deleted and
  # made again by another tool, one cut shorter, one with an older backup
  # copied over it, one changed by hdf5r, one a control.
  names <- c("lender", "recreated", "shorter", "backup", "hdf5r", "control", "target")
  here <- environment()
  fs <- vapply(names, function(n) ji_file(here, name = paste0(n, ".h5")), "")
  old <- setNames(ji_md5(fs), names)
  # An older backup: the file before a table was added.
  backup <- tempfile(fileext = ".h5")
  withr::defer(unlink(backup))
  file.copy(fs[["backup"]], backup)
  write_tables(fs[["backup"]], "src", list(z = diag(3)))
  backup_was <- ji_md5(fs[["backup"]])
  ji_kill(fs[names != "target"])
  for (n in names[names != "target"]) expect_true(file.exists(paste0(fs[[n]], "-journal")), label = n)

  # The journal of another file.
  file.copy(paste0(fs[["lender"]], "-journal"), paste0(fs[["target"]], "-journal"))
  # Deleted and made again by another tool.
  unlink(fs[["recreated"]])
  h <- hdf5r::H5File$new(fs[["recreated"]], mode = "w")
  g <- h$create_group("src")
  g[["z"]] <- 1:3
  h$close_all()
  # A smaller file copied over it (the inode stays).
  small <- tempfile(fileext = ".h5")
  withr::defer(unlink(small))
  write_tables(small, "src", list(a = diag(2)))
  expect_identical(system2("cp", shQuote(c(small, fs[["shorter"]]))), 0L)
  # The older backup copied over it (the inode stays).
  expect_identical(system2("cp", shQuote(c(backup, fs[["backup"]]))), 0L)
  # hdf5r adds a dataset.
  h <- hdf5r::H5File$new(fs[["hdf5r"]], mode = "r+")
  h[["src"]][["extra"]] <- 1:5
  h$close_all()

  expected <- list(
    target = "the journal of another file stands at its name",
    recreated = "the journal of another file stands at its name",
    shorter = "a journal that does not fit",
    backup = "a journal that does not fit",
    hdf5r = "a journal that does not fit")
  for (n in names(expected)) {
    f <- fs[[n]]
    j <- paste0(f, "-journal")
    was <- ji_md5(c(f, j))
    # Read, with a warning that names the journal left as it is.
    expect_warning(listed <- ji_read(f), paste0("The journal '", j, "' stands beside '", f, "' but is not applied"),
                   fixed = TRUE, label = n)
    expect_true(length(listed) > 0, label = n)
    expect_error(ji_write(f), paste0("Cannot create the journal '", j, "' of '", f, "': ", expected[[n]]),
                 fixed = TRUE, label = n)
    expect_identical(ji_md5(c(f, j)), was, label = paste(n, ": both stay as they are"))
  }
  expect_identical(ji_md5(fs[["backup"]]), ji_md5(backup))
  expect_false(identical(ji_md5(backup), backup_was))
  expect_true("extra" %in% suppressWarnings(ji_read(fs[["hdf5r"]])))
  expect_identical(suppressWarnings(ji_read(fs[["recreated"]])), "z")
  # The control: its own journal is applied by the next call.
  expect_identical(stored(fs[["control"]], "src", c("a", "b")), ji_tables())
  expect_identical(ji_md5(fs[["control"]]), old[["control"]])
  expect_false(file.exists(paste0(fs[["control"]], "-journal")))
  # The lender's own journal still applies to the lender.
  expect_identical(stored(fs[["lender"]], "src", c("a", "b")), ji_tables())
  expect_identical(ji_md5(fs[["lender"]]), old[["lender"]])
})

test_that("a call killed through a symbolic link is rolled back through the real path, and the reverse", {
  f <- ji_file(name = "real.h5")
  g <- ji_file(name = "other.h5")
  links <- normalizePath(withr::local_tempdir())
  lf <- file.path(links, "to-real.h5")
  lg <- file.path(links, "to-other.h5")
  file.symlink(f, lf)
  file.symlink(g, lg)
  old <- ji_md5(c(f, g))
  ji_kill(c(lf, g))  # f through its link, g by its real path
  expect_true(file.exists(paste0(f, "-journal")))
  expect_true(file.exists(paste0(g, "-journal")))
  expect_false(file.exists(paste0(lf, "-journal")))
  expect_identical(ji_read(f), sort(c(".a_dimnames", ".b_dimnames", "a", "b")))  # the real path
  expect_identical(ji_read(lg), sort(c(".a_dimnames", ".b_dimnames", "a", "b")))  # the link
  expect_identical(ji_md5(c(f, g)), old)
  expect_false(any(file.exists(paste0(c(f, g, lf, lg), "-journal"))))
  # A relative path reaches the same journal.
  withr::with_dir(dirname(f), ji_write(basename(f)))
  expect_identical(stored(lf, "src", "b")$b, ji_new())
})

test_that("a file with several hard links is read but not written", {
  f <- ji_file()
  g <- paste0(f, ".second-name")
  file.link(f, g)
  before <- ji_md5(f)
  expect_identical(ji_read(g), sort(c(".a_dimnames", ".b_dimnames", "a", "b")))
  text <- paste0("'", f, "' has 2 hard links; the library writes only a file with one link, so that its journal ",
                 "is always found: copy it to a file of its own and use that")
  expect_error(ji_write(f), text, fixed = TRUE)
  expect_error(zq("_zelqa_zelqa_hold_file_rcpp", f), text, fixed = TRUE)
  expect_error(zq("_zelqa_zelqa_write_attrs_rcpp", f, "src", "a", list(k = 1)), "hard links", fixed = TRUE)
  expect_identical(ji_md5(f), before)
  expect_false(file.exists(paste0(f, "-journal")))
  unlink(g)
  ji_write(f)
  expect_identical(stored(f, "src", "b")$b, ji_new())
})

test_that("a held file deleted meanwhile is released", {
  f <- ji_file()
  h <- zq("_zelqa_zelqa_hold_file_rcpp", f)
  unlink(f)
  expect_silent(zq("_zelqa_zelqa_release_file_rcpp", h))
  expect_false(file.exists(f))
  expect_false(file.exists(paste0(f, "-journal")))
})

test_that("R's quit signal in the middle of a writing call ends the process; the next call rolls the file back", {
  so <- build_test_module("faults")
  f <- ji_file()
  before <- ji_md5(f)
  scratch <- ji_file()
  # The count of the call's writes (in a child that loads only the module).
  n <- fault_child(so, function(call, kills, failures, scratch, x) call("t_fault_case", "save_audit", scratch, x, 0, 1),
                   list(scratch = scratch, x = ji_new()))
  expect_gt(n, 12)
  # Paused at a write in the middle of the call.
  paused <- paused_save(so, f, ji_new(), max(6, n %/% 2))
  p <- paused$process
  err <- paused$text
  expect_match(err, "paused")
  expect_true(file.exists(paste0(f, "-journal")))
  tools::pskill(ps::ps_pid(ps::ps_children(p$as_ps_handle())[[1]]), tools::SIGUSR2)
  p$wait()
  # (Ended by the bound: a negative status, or timeout's own.)
  status <- p$get_exit_status()
  expect_false(status < 0 || status %in% c(124L, 137L), label = sprintf("the process ended by itself (%d)", status))
  expect_identical(ji_read(f), sort(c(".a_dimnames", ".b_dimnames", "a", "b")))
  expect_identical(ji_md5(f), before)
  expect_false(file.exists(paste0(f, "-journal")))
})

test_that("a reader waiting for a journal's rollback does not read the unchanged journal at every poll", {
  so <- build_test_module("faults")
  f <- ji_file()
  before <- ji_md5(f)
  ji_kill(f)
  j <- paste0(f, "-journal")
  expect_true(file.exists(j))
  # Another process holds the file's lock shared, as a reader does (without
  # rolling anything back), until told to go: the reader below, which must
  # roll the journal back first, waits for the lock meanwhile.
  d <- withr::local_tempdir()
  held <- file.path(d, "held")
  go <- file.path(d, "go")
  ready <- file.path(d, "ready")
  script <- file.path(d, "hold.R")
  writeLines(c("args <- commandArgs(trailingOnly = TRUE)",
               "invisible(loadNamespace('Rcpp'))",
               "dll <- dyn.load(args[1])",
               ".Call(getNativeSymbolInfo('t_hold_shared', dll), args[2], args[3], args[4])"), script)
  # ("current": the caller's environment too, such as the sanitizers' preload
  # of tools/sanitize.sh; processx gives a child only the variables named.)
  holder <- processx::process$new("timeout", c("-s", "KILL", "120", file.path(R.home("bin"), "Rscript"), script, so, f,
                                               held, go), env = c("current", callr::rcmd_safe_env(), OMP_NUM_THREADS = "1"))
  on.exit(if (holder$is_alive()) holder$kill(), add = TRUE)
  while (holder$is_alive() && !file.exists(held)) Sys.sleep(0.05)
  expect_true(file.exists(held))
  reader <- callr::r_bg(function(so, f, ready) {
    invisible(loadNamespace("Rcpp"))
    dll <- dyn.load(so)
    file.create(ready)
    .Call(getNativeSymbolInfo("t_read_counting", dll), f, "src", "a")
  }, list(so = so, f = f, ready = ready), env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "1"))
  while (reader$is_alive() && !file.exists(ready)) Sys.sleep(0.05)
  Sys.sleep(1.5)  # the reader polls meanwhile
  file.create(go)
  reader$wait(60000)
  got <- reader$get_result()
  holder$wait(60000)
  expect_equal(got$tables$a, ji_tables()$a)
  expect_gt(got$polls, 20)  # it waited, asking again and again
  expect_lte(got$parses, 6)  # the journal was read whole only a few times
  expect_identical(ji_md5(f), before)
  expect_false(file.exists(j))
})

test_that("a file whose unfinished write cannot be rolled back where it lies says so, and that a copy will not do", {
  m <- test_module("call_lock")
  f <- ji_file()
  before <- ji_md5(f)
  ji_kill(f)
  j <- paste0(f, "-journal")
  was <- ji_md5(c(f, j))
  # Read-only media (the test seam refuses the open for writing with EROFS).
  expect_error(m("t_cl_read", f, "src", "a", c(recovery_open_errno = 30)),
               paste0("'", f, "' has the journal of an unfinished write ('", j, "'), which cannot be rolled back: ",
                      "Read-only file system; the unfinished write is undone where the file lies, by the next call ",
                      "that opens it once it and its folder can be written. A copy of the file will not do: a ",
                      "journal belongs to its file and is never applied to a copy"), fixed = TRUE)
  expect_identical(ji_md5(c(f, j)), was)
  # Once it can be written, the next call rolls it back.
  expect_identical(stored(f, "src", c("a", "b")), ji_tables())
  expect_identical(ji_md5(f), before)
  expect_false(file.exists(j))
})
