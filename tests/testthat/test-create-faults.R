# A call that creates a new file is all or nothing like any other: a fault at
# each write, truncation and sync of a save to a path where nothing stood
# (its file, its journal, its commit: the test seam of the file driver), as a
# failed operation (ENOSPC or EIO), a killed process or a write torn by a
# crash, with and without another file held open, leaves either the whole
# file (the call reported success, or was killed past its commit point) or
# no file, the call having failed naming the file and the cause. A new
# process then reads it whole or finds nothing there, and the same creating
# call succeeds. The faults run in a child process: kills in processes forked
# from it.

cf_tables <- function(rows = 20, cols = c(a = 4, b = 3)) {
  set.seed(71)
  lapply(setNames(names(cols), names(cols)), function(t) {
    matrix(rnorm(rows * cols[[t]]), rows, cols[[t]],
           dimnames = list(sprintf("i%03d", seq_len(rows)), paste0(t, seq_len(cols[[t]]))))
  })
}

# Runs in the fault child (fault_child): a clean creation counts the
# operations of the whole call (its commit included), then each mode at
# every operation `ns` (all when NULL), each on a path of its own. With
# `held`, every run first holds a copy of that file open (in the forked
# processes, a copy of its own).
cf_child <- function(call, kills, failures, dir, tabs, held, modes, ns = NULL) {
  hold <- function(tag) {
    if (is.null(held)) return(NULL)
    g <- file.path(dir, paste0("held-", tag, ".h5"))
    file.copy(held, g)
    call("t_hold", g)
  }
  h <- hold("clean")
  call("t_save_fault", file.path(dir, "clean.h5"), "src", tabs, 0, 1)
  count <- call("t_operations")
  if (is.null(ns)) ns <- seq_len(count)
  out <- list(count = count, ns = ns)
  for (mode in modes) {
    files <- file.path(dir, sprintf("%s-%03d.h5", mode, ns))
    if (mode == "fail") {
      out$fail <- list(files = files, errors = failures(ns, function(i, kind) {
        call("t_save_fault", files[i], "src", tabs, ns[i], kind)
      }))
    } else {
      kind <- if (mode == "kill") 3 else 5
      out[[mode]] <- list(files = files, survived = kills(length(ns), function(i) {
        h <- hold(sprintf("%s-%03d", mode, ns[i]))
        call("t_save_fault", files[i], "src", tabs, ns[i], kind)
      }))
    }
  }
  out
}

# The file `f` after the fault at operation `n` of `count`: whole when the
# call was killed at the sync of its commit's mark (the mark written: the
# commit point passed), else not there. A new process reads that; the same
# creating call then succeeds, and no journal is left.
cf_expect_after <- function(f, n, count, mode, tabs, label, survived = NA, error = NA_character_) {
  if (mode == "fail") {
    cause <- if (n %% 2 == 0) "Input/output error" else "No space left on device"
    expect_match(error, cause, fixed = TRUE, label = paste(label, ": the error names the cause"))
    expect_match(error, basename(f), fixed = TRUE, label = paste(label, ": the error names the file"))
  } else {
    expect_false(survived, label = paste(label, ": the process ended"))
  }
  whole <- mode != "fail" && n == count
  got <- tryCatch(stored(f, "src", names(tabs)), error = conditionMessage)
  if (whole) {
    expect_identical(got, tabs, label = paste(label, ": read whole by a new process"))
  } else {
    expect_match(got, "does not exist", fixed = TRUE, label = paste(label, ": a new process finds no file"))
    expect_false(file.exists(f), label = paste(label, ": no file"))
  }
  if (whole) {
    h <- tryCatch(hdf5r::H5File$new(f, mode = "r"), error = function(e) NULL)
    expect_false(is.null(h), label = paste(label, ": hdf5r opens the file"))
    if (!is.null(h)) h$close_all()
  }
  write_tables(f, "src", tabs)
  expect_identical(stored(f, "src", names(tabs)), tabs, label = paste(label, ": the same creation again"))
  expect_false(file.exists(paste0(f, "-journal")), label = paste(label, ": no journal left"))
}

cf_run <- function(tabs, held, modes, ns = NULL) {
  so <- build_test_module("faults")
  dir <- normalizePath(withr::local_tempdir(.local_envir = parent.frame()))
  res <- fault_child(so, cf_child, list(dir = dir, tabs = tabs, held = held, modes = modes, ns = ns))
  expect_identical(stored(file.path(dir, "clean.h5"), "src", names(tabs)), tabs)
  for (mode in modes) {
    r <- res[[mode]]
    for (i in seq_along(res$ns)) {
      n <- res$ns[i]
      label <- sprintf("%s at operation %d of %d%s", mode, n, res$count, if (is.null(held)) "" else ", a file held")
      cf_expect_after(r$files[i], n, res$count, mode, tabs, label, survived = r$survived[i], error = r$errors[i])
    }
  }
  res
}

test_that("a fault at any operation of a call that creates a file leaves it whole or not there", {
  tabs <- cf_tables()
  res <- cf_run(tabs, NULL, c("fail", "kill", "torn"))
  expect_gt(res$count, 20)
  held <- file.path(withr::local_tempdir(), "held.h5")
  write_tables(held, "src", cf_tables(8, c(z = 2)))
  before <- unname(tools::md5sum(held))
  cf_run(tabs, held, c("fail", "kill"))
  expect_identical(unname(tools::md5sum(held)), before)
})

test_that("a creation at working sizes leaves its file whole or not there under faults", {
  # Tables of a few hundred variables, chunks above 256 KiB; a fault at every
  # seventh operation, and at the last two.
  tabs <- cf_tables(300, c(a = 400, b = 250))
  so <- build_test_module("faults")
  count <- fault_child(so, function(call, kills, failures, dir, tabs) {
    call("t_save_fault", file.path(dir, "count.h5"), "src", tabs, 0, 1)
    call("t_operations")
  }, list(dir = withr::local_tempdir(), tabs = tabs))
  ns <- sort(unique(c(seq(1, count, by = 7), count - 1, count)))
  res <- cf_run(tabs, NULL, c("fail", "kill"), ns)
  expect_identical(res$count, count)
})

test_that("what a dead creation left is rolled back; what another program made is never deleted", {
  so <- build_test_module("faults")
  dir <- normalizePath(withr::local_tempdir())
  tabs <- cf_tables()
  # Killed once its file was named (before the sync of the folder that
  # names it with its journal), and half way: rolled back by a reader, to
  # not existing; or by the same creation, which then creates it.
  g <- file.path(dir, c("killed.h5", "half.h5"))
  fault_child(so, function(call, kills, failures, g, tabs) {
    kills(2, function(i) call("t_save_fault", g[i], "src", tabs, c(4, 20)[i], 3))
  }, list(g = g, tabs = tabs))
  expect_true(all(file.exists(g)))
  journal <- tempfile()
  file.copy(paste0(g[1], "-journal"), journal)
  expect_error(stored(g[1], "src", "a"), "rolled back to not existing", fixed = TRUE)
  expect_false(file.exists(g[1]) || file.exists(paste0(g[1], "-journal")))
  write_tables(g[2], "src", tabs)
  expect_identical(stored(g[2], "src", names(tabs)), tabs)
  expect_false(file.exists(paste0(g[2], "-journal")))
  # The journal of a creation whose file is not there (its rollback cut
  # short between the two deletions): removed by the next creation.
  f <- file.path(dir, "orphan.h5")
  file.copy(journal, paste0(f, "-journal"))
  write_tables(f, "src", tabs)
  expect_identical(stored(f, "src", names(tabs)), tabs)
  expect_false(file.exists(paste0(f, "-journal")))
  # An empty file made by another program, alone or beside the journal of
  # the creation of another file: refused, and left as it is.
  e <- file.path(dir, "empty.h5")
  file.create(e)
  expect_error(write_tables(e, "src", tabs), "not in HDF5 format", fixed = TRUE)
  file.copy(journal, paste0(e, "-journal"))
  expect_error(write_tables(e, "src", tabs))
  expect_true(file.exists(e) && file.exists(paste0(e, "-journal")))
  expect_identical(file.size(e), 0)
})

test_that("without OFD locks a creation killed at any step is proven dead: a reader and the next creator go on", {
  # The creator holds its journal by flock alone; each step's kill is made
  # twice, one path then read, the other created again (by processes that
  # take no OFD lock either): the file is whole (killed past its commit
  # point) or rolled back to not existing, never refused as being created.
  so <- build_test_module("faults")
  dir <- normalizePath(withr::local_tempdir())
  tabs <- cf_tables()
  res <- fault_child(so, function(call, kills, failures, dir, tabs) {
    no_ofd <- c(call_lock_no_ofd = 1, call_lock_wait_ms = 3000)
    call("t_save_knobs", file.path(dir, "clean.h5"), "src", tabs, c(no_ofd, fault_write_number = 1e15))
    count <- call("t_operations")  # the whole call's, its commit included
    ns <- rep(seq_len(count), 2)
    files <- file.path(dir, sprintf("%s-%03d.h5", rep(c("read", "create"), each = count), ns))
    survived <- kills(length(files), function(i) {
      call("t_save_knobs", files[i], "src", tabs, c(no_ofd, fault_write_number = ns[i], fault_write_kind = 3))
    })
    after <- lapply(seq_along(files), function(i) {
      read <- NA_character_
      if (i <= count) {
        for (k in names(no_ofd)) call("t_seam", k, no_ofd[[k]])
        read <- tryCatch({
          if (identical(call("t_read_tables", files[i], "src", names(tabs))$tables, tabs)) "whole" else "other"
        }, error = conditionMessage)
      }
      saved <- tryCatch({ call("t_save_knobs", files[i], "src", tabs, no_ofd); "saved" }, error = conditionMessage)
      c(read = read, saved = saved)
    })
    list(count = count, ns = ns, files = files, survived = survived, after = after)
  }, list(dir = dir, tabs = tabs))
  expect_gt(res$count, 20)
  for (i in seq_along(res$files)) {
    f <- res$files[i]
    label <- sprintf("%s, killed at operation %d of %d", basename(f), res$ns[i], res$count)
    expect_false(res$survived[i], label = label)
    if (i <= res$count) {
      expected <- if (res$ns[i] == res$count) "whole" else "(does not exist|rolled back to not existing)"
      expect_match(res$after[[i]][["read"]], expected, label = paste(label, ": read"))
    }
    expect_identical(res$after[[i]][["saved"]], "saved", label = paste(label, ": created again"))
    expect_identical(stored(f, "src", names(tabs)), tabs, label = label)
    expect_false(file.exists(paste0(f, "-journal")), label = label)
  }
})

test_that("a creation holds its journal by whichever lock it can take, and is refused where it can take none", {
  so <- build_test_module("faults")
  dir <- normalizePath(withr::local_tempdir())
  tabs <- cf_tables()
  cases <- list(
    ofd_only = c(creator_flock_errno = 95),
    flock_only = c(call_lock_no_ofd = 1),
    neither = c(call_lock_no_ofd = 1, creator_flock_errno = 37))
  got <- fault_child(so, function(call, kills, failures, dir, tabs, cases) {
    lapply(setNames(names(cases), names(cases)), function(k) {
      tryCatch({ call("t_save_knobs", file.path(dir, paste0(k, ".h5")), "src", tabs, cases[[k]]); "saved" },
               error = conditionMessage)
    })
  }, list(dir = dir, tabs = tabs, cases = cases))
  for (k in c("ofd_only", "flock_only")) {
    expect_identical(got[[k]], "saved", label = k)
    expect_identical(stored(file.path(dir, paste0(k, ".h5")), "src", names(tabs)), tabs, label = k)
  }
  f <- file.path(dir, "neither.h5")
  expect_match(got$neither, paste0("journal '", f, "-journal' of '", f, "': no lock can be taken on it"), fixed = TRUE)
  expect_match(got$neither, "No locks available", fixed = TRUE)
  expect_false(file.exists(f) || file.exists(paste0(f, "-journal")))
})

test_that("a creation under umask 0222 by an unprivileged user makes the file, read-only as the umask asks", {
  skip_if_not(Sys.info()[["effective_user"]] == "root", "dropping to an unprivileged user needs root")
  skip_if(!nzchar(Sys.which("setpriv")), "no setpriv to drop to an unprivileged user")
  # A folder of the unprivileged user's own, outside R's private temporary folder.
  d <- tempfile("zelqa-umask-", tmpdir = "/tmp")
  dir.create(d)
  withr::defer(unlink(d, recursive = TRUE))
  stopifnot(system2("chown", c("nobody", shQuote(d))) == 0)
  f <- file.path(d, "new.h5")
  tabs <- cf_tables()
  saveRDS(tabs, file.path(d, "tabs.rds"))
  writeLines(c(sprintf("suppressPackageStartupMessages(library(zelqa, lib.loc = %s))", deparse(.libPaths()[1])),
               sprintf("tabs <- readRDS(%s)", deparse(file.path(d, "tabs.rds"))),
               sprintf("out <- tryCatch({ .Call('_zelqa_zelqa_save_audit_rcpp', %s, 'src', tabs, list(), PACKAGE = 'zelqa'); 'saved' },",
                       deparse(f)),
               "                error = conditionMessage)",
               "cat(out, '\\n', sep = '')"),
             file.path(d, "save.R"))
  out <- system2("setpriv", c("--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", "sh", "-c",
                              shQuote(sprintf("umask 0222; HOME=%s exec %s --vanilla %s", d,
                                              file.path(R.home("bin"), "Rscript"), file.path(d, "save.R")))),
                 stdout = TRUE, stderr = TRUE)
  skip_if(any(grepl("cannot open file|there is no package", out)), "the unprivileged user cannot load the package here")
  expect_identical(tail(out, 1), "saved")
  expect_identical(file.info(f)$uid, file.info(d)$uid)
  expect_identical(as.character(file.mode(f)), "444")
  expect_false(file.exists(paste0(f, "-journal")))
  expect_identical(stored(f, "src", names(tabs)), tabs)
})

# Runs the R lines `script` (after `d <- <d>`) as the unprivileged `user` of
# `group` under umask `mask`, from the folder `w` (its HOME and its script),
# and returns what it printed.
cf_as_user <- function(user, group, d, w, mask, script) {
  run <- file.path(w, paste0("run-", user, ".R"))
  writeLines(c(sprintf("d <- %s", deparse(d)), sprintf("w <- %s", deparse(w)), script), run)
  Sys.chmod(run, "0644", use_umask = FALSE)
  system2("setpriv", c(sprintf("--reuid=%s", user), sprintf("--regid=%s", group), "--clear-groups", "--", "sh", "-c",
                       shQuote(sprintf("umask %s; HOME=%s exec %s --vanilla %s", mask, w,
                                       file.path(R.home("bin"), "Rscript"), run))),
          stdout = TRUE, stderr = TRUE)
}

test_that("a creation by an unprivileged user killed in its last operations under umask 0222 or 0277 leaves its path absent or whole", {
  skip_if_not(Sys.info()[["effective_user"]] == "root", "dropping to an unprivileged user needs root")
  skip_if(!nzchar(Sys.which("setpriv")), "no setpriv to drop to an unprivileged user")
  so <- build_test_module("faults")
  tabs <- cf_tables()
  # As nobody, in a folder of its own: a creation killed at each of the last
  # six operations of its call (its commit among them), and one killed half
  # way whose file is then made read-only; then the owner's next process
  # reads each path.
  kill_script <- c(
    "invisible(loadNamespace('Rcpp')); dll <- dyn.load(file.path(d, 'faults.so'))",
    "call <- function(routine, ...) .Call(getNativeSymbolInfo(routine, dll), ...)",
    "tabs <- readRDS(file.path(d, 'tabs.rds'))",
    "call('t_save_fault', file.path(d, 'clean.h5'), 'src', tabs, 0, 1)",
    "count <- call('t_operations'); ns <- c(seq(count - 5, count), count %/% 2)",
    "files <- file.path(d, c(sprintf('n%03d.h5', ns[-7]), 'ro.h5'))",
    "for (i in seq_along(ns)) parallel::mccollect(parallel::mcparallel(",
    "  call('t_save_fault', files[i], 'src', tabs, ns[i], 3), silent = TRUE))",
    "saveRDS(list(count = count, ns = ns, files = files), file.path(d, 'killed.rds'))")
  read_script <- c(
    "invisible(loadNamespace('Rcpp')); dll <- dyn.load(file.path(d, 'faults.so'))",
    "call <- function(routine, ...) .Call(getNativeSymbolInfo(routine, dll), ...)",
    "tabs <- readRDS(file.path(d, 'tabs.rds')); k <- readRDS(file.path(d, 'killed.rds'))",
    "Sys.chmod(file.path(d, 'ro.h5'), '0444', use_umask = FALSE)",
    "got <- vapply(k$files, function(f) tryCatch({",
    "  if (identical(call('t_read_tables', f, 'src', names(tabs))$tables, tabs)) 'whole' else 'other'",
    "}, error = conditionMessage), '')",
    "saveRDS(list(got = got, there = file.exists(k$files), readable = file.access(k$files, 4) == 0,",
    "             journals = file.exists(paste0(k$files, '-journal'))), file.path(d, 'read.rds'))")
  as_nobody <- function(d, mask, script) cf_as_user("nobody", "nogroup", d, d, mask, script)
  for (mask in c("0222", "0277")) {
    d <- tempfile("zelqa-umask-", tmpdir = "/tmp")
    dir.create(d)
    withr::defer(unlink(d, recursive = TRUE))
    file.copy(so, file.path(d, "faults.so"))
    Sys.chmod(file.path(d, "faults.so"), "0755", use_umask = FALSE)
    saveRDS(tabs, file.path(d, "tabs.rds"))
    Sys.chmod(file.path(d, "tabs.rds"), "0644", use_umask = FALSE)
    stopifnot(system2("chown", c("nobody", shQuote(d))) == 0)
    out <- as_nobody(d, mask, kill_script)
    skip_if(!file.exists(file.path(d, "killed.rds")) && any(grepl("cannot open|there is no package", out)),
            "the unprivileged user cannot load the test module here")
    k <- readRDS(file.path(d, "killed.rds"))
    as_nobody(d, mask, read_script)
    r <- readRDS(file.path(d, "read.rds"))
    for (i in seq_along(k$files)) {
      label <- sprintf("umask %s, killed at operation %d of %d%s", mask, k$ns[i], k$count,
                       if (basename(k$files[i]) == "ro.h5") ", its file then made read-only" else "")
      expect_false(r$journals[i], label = paste(label, ": no journal left"))
      if (r$got[[i]] == "whole") {
        expect_true(r$readable[i], label = label)
        expect_identical(stored(k$files[i], "src", names(tabs)), tabs, label = label)
      } else {
        expect_match(r$got[[i]], "does not exist|rolled back to not existing", label = label)
        expect_false(r$there[i], label = paste(label, ": no file"))
      }
    }
    # The call killed at its last operation had passed its commit point.
    expect_identical(unname(r$got[k$ns == k$count & basename(k$files) != "ro.h5"]), "whole", label = mask)
  }
})

test_that("a creation killed before its commit is never read as committed by another user, whose rollback is refused", {
  skip_if_not(Sys.info()[["effective_user"]] == "root", "dropping to an unprivileged user needs root")
  skip_if(!nzchar(Sys.which("setpriv")), "no setpriv to drop to an unprivileged user")
  skip_if(is.na(suppressWarnings(system2("id", c("-u", "daemon"), stdout = TRUE, stderr = TRUE))[1]), "no user daemon")
  so <- build_test_module("faults")
  tabs <- cf_tables()
  # nobody creates a file in the folder `d` (umask 022) and is killed at
  # each of the last twelve operations of its call (its commit the last);
  # daemon then reads each path, and nobody's next process after it. In a
  # folder shared with the sticky bit daemon may not remove nobody's files;
  # in nobody's own folder daemon may not remove anything. `w` holds the
  # scripts and what they found.
  kill_script <- c(
    "invisible(loadNamespace('Rcpp')); dll <- dyn.load(file.path(w, 'faults.so'))",
    "call <- function(routine, ...) .Call(getNativeSymbolInfo(routine, dll), ...)",
    "tabs <- readRDS(file.path(w, 'tabs.rds'))",
    "call('t_save_fault', file.path(d, 'clean.h5'), 'src', tabs, 0, 1)",
    "count <- call('t_operations'); ns <- seq(count - 11, count)",
    "files <- file.path(d, sprintf('n%03d.h5', ns))",
    "for (i in seq_along(ns)) parallel::mccollect(parallel::mcparallel(",
    "  call('t_save_fault', files[i], 'src', tabs, ns[i], 3), silent = TRUE))",
    "saveRDS(list(count = count, ns = ns, files = files), file.path(w, 'killed.rds'))")
  read_script <- function(who) c(
    "invisible(loadNamespace('Rcpp')); dll <- dyn.load(file.path(w, 'faults.so'))",
    "call <- function(routine, ...) .Call(getNativeSymbolInfo(routine, dll), ...)",
    "tabs <- readRDS(file.path(w, 'tabs.rds')); k <- readRDS(file.path(w, 'killed.rds'))",
    "got <- vapply(k$files, function(f) tryCatch({",
    "  if (identical(call('t_read_tables', f, 'src', names(tabs))$tables, tabs)) 'whole' else 'other'",
    "}, error = conditionMessage), '')",
    "saveRDS(list(got = got, there = file.exists(k$files), journals = file.exists(paste0(k$files, '-journal'))),",
    sprintf("        file.path(w, 'read-%s.rds'))", who))
  kinds <- list(sticky = list(owner = "root", mode = "1777"), owners = list(owner = "nobody", mode = "0755"))
  for (kind in names(kinds)) {
    w <- tempfile("zelqa-shared-w-", tmpdir = "/tmp")
    d <- tempfile("zelqa-shared-", tmpdir = "/tmp")
    dir.create(w)
    dir.create(d)
    withr::defer(unlink(c(w, d), recursive = TRUE))
    Sys.chmod(w, "1777", use_umask = FALSE)
    file.copy(so, file.path(w, "faults.so"))
    Sys.chmod(file.path(w, "faults.so"), "0755", use_umask = FALSE)
    saveRDS(tabs, file.path(w, "tabs.rds"))
    Sys.chmod(file.path(w, "tabs.rds"), "0644", use_umask = FALSE)
    stopifnot(system2("chown", c(kinds[[kind]]$owner, shQuote(d))) == 0)
    Sys.chmod(d, kinds[[kind]]$mode, use_umask = FALSE)
    out <- cf_as_user("nobody", "nogroup", d, w, "0022", kill_script)
    skip_if(!file.exists(file.path(w, "killed.rds")) && any(grepl("cannot open|there is no package", out)),
            "the unprivileged user cannot load the test module here")
    k <- readRDS(file.path(w, "killed.rds"))
    out <- cf_as_user("daemon", "daemon", d, w, "0022", read_script("daemon"))
    expect_true(file.exists(file.path(w, "read-daemon.rds")), label = paste(c(kind, out), collapse = "\n"))
    r <- readRDS(file.path(w, "read-daemon.rds"))
    cf_as_user("nobody", "nogroup", d, w, "0022", read_script("nobody"))
    o <- readRDS(file.path(w, "read-nobody.rds"))
    for (i in seq_along(k$files)) {
      label <- sprintf("%s folder, killed at operation %d of %d", kind, k$ns[i], k$count)
      if (k$ns[i] == k$count) {
        # Killed past its commit point: read whole by both.
        expect_identical(unname(c(r$got[[i]], o$got[[i]])), c("whole", "whole"), label = label)
        next
      }
      # The other user never reads the table: refused naming the journal
      # and the cause, or the path is absent; the file and its journal stay.
      expect_match(r$got[[i]], paste0("has the journal of an unfinished write \\('", k$files[i],
                                      "-journal'\\), which cannot be rolled back: .*(Operation not permitted|",
                                      "Permission denied)|does not exist"), label = paste(label, ": the other user"))
      if (r$there[i]) expect_true(r$journals[i], label = paste(label, ": the journal stays"))
      # The owner's next call rolls it back: no file, no journal.
      expect_match(o$got[[i]], "does not exist|rolled back to not existing", label = paste(label, ": the owner"))
      expect_false(o$there[i], label = paste(label, ": the owner finds no file"))
      expect_false(o$journals[i], label = paste(label, ": the owner leaves no journal"))
    }
  }
})

# Two processes that each save their own table into one new path at the same
# moment, over `rounds` rounds (a path a round), with the knobs of each; every
# round's file holds both tables, with no journal left. `offset`: seconds the
# second waits after the first starts a round.
cf_two_creators <- function(so, d, rounds, knobs = list(numeric(), numeric()), offset = 0) {
  tabs <- list(x = list(x = matrix(as.double(1:6), 3)), y = list(y = matrix(as.double(7:10), 2)))
  creator <- function(call, d, who, tab, rounds, knobs) {
    writeLines("ready", file.path(d, paste0("ready-", who)))
    vapply(seq_len(rounds), function(i) {
      go <- file.path(d, sprintf("go-%s-%02d", who, i))
      while (!file.exists(go)) Sys.sleep(0.005)
      tryCatch({ call("t_cl_save", file.path(d, sprintf("r%02d.h5", i)), "src", tab, knobs); "saved" },
               error = conditionMessage)
    }, "")
  }
  ps <- lapply(1:2, function(k) {
    in_module(so, creator, list(d = d, who = names(tabs)[k], tab = tabs[[k]], rounds = rounds, knobs = knobs[[k]]),
              bg = TRUE)
  })
  withr::defer(for (p in ps) if (p$is_alive()) p$kill())
  for (k in 1:2) expect_true(wait_for_file(file.path(d, paste0("ready-", names(tabs)[k])), ps[[k]]))
  for (i in seq_len(rounds)) {
    writeLines("go", file.path(d, sprintf("go-x-%02d", i)))
    if (offset > 0) Sys.sleep(offset)
    writeLines("go", file.path(d, sprintf("go-y-%02d", i)))
    while (!file.exists(file.path(d, sprintf("r%02d.h5", i))) && all(vapply(ps, function(p) p$is_alive(), NA))) {
      Sys.sleep(0.005)
    }
  }
  for (p in ps) p$wait(120000)
  res <- lapply(ps, function(p) p$get_result())
  for (k in 1:2) expect_identical(res[[k]], rep("saved", rounds), label = names(tabs)[k])
  for (i in seq_len(rounds)) {
    f <- file.path(d, sprintf("r%02d.h5", i))
    expect_false(file.exists(paste0(f, "-journal")), label = f)
    expect_identical(stored(f, "src", c("x", "y")), c(tabs$x, tabs$y), label = f)
  }
}

test_that("two processes creating one new path at once both save: the second waits for the first's creation", {
  so <- build_test_module("call_lock")
  # As they come, repeated.
  cf_two_creators(so, normalizePath(withr::local_tempdir()), 12)
  # Each creation held between the naming of its journal and of its file.
  cf_two_creators(so, normalizePath(withr::local_tempdir()), 6,
                  list(c(create_link_pause_ms = 150), c(create_link_pause_ms = 150)))
  # The first, held after it saw no creation under way, looks at the
  # journal's name while the second's creation holds it, its file not yet
  # named: it waits for that creation instead of taking its journal for a
  # dead one's, then adds its table.
  cf_two_creators(so, normalizePath(withr::local_tempdir()), 2,
                  list(c(create_check_pause_ms = 1500), c(create_link_pause_ms = 3000)), offset = 0.3)
  # Without OFD locks (no marks, no call lock): the creator's flock on its
  # journal keeps the other from taking its creation for a dead one's.
  no_ofd <- c(call_lock_no_ofd = 1, create_link_pause_ms = 150)
  cf_two_creators(so, normalizePath(withr::local_tempdir()), 4, list(no_ofd, no_ofd))
})
