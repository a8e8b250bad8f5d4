# Readers and writers of one file in several processes: a read never returns
# a state that no call committed. A writer's call holds the file's lock from
# its open until its commit or rollback; readers wait for that (bounded) or
# are refused with a text naming the file; a rollback of a killed call is
# waited for by a second reader; a held file is readable between its
# writer's calls. A writer waiting for readers bars new ones, so it gets in
# among readers reading in a loop; each refusal says what it waited for.

read_refused <- function(f) {
  sprintf("'%s' is being written by another process; try again when that call has ended", f)
}
write_refused_by_readers <- function(f) {
  sprintf("'%s' is being read by another process; try again when its reading has ended", f)
}
read_refused_by_rollback <- function(f) {
  sprintf("'%s' has an unfinished write that another process is rolling back; try again when the rollback has ended", f)
}

# The OFD locks of type `type` ("READ" or "WRITE") starting at byte `at` of
# the file `f`, as /proc/locks lists them.
ofd_locked <- function(f, type, at) {
  inode <- system2("stat", c("-c", "%i", shQuote(f)), stdout = TRUE)
  any(grepl(sprintf("OFDLCK +ADVISORY +%s .*:%s %s ", type, inode, at), readLines("/proc/locks")))
}
lock_byte <- "4611686018427387904"         # the call lock
writer_waits_byte <- "4611686018427387905"  # a writer waits for it

# Waits (at most a minute) until ofd_locked(f, type, at) or the process `p`
# ends.
wait_for_lock <- function(f, type, at, p) {
  deadline <- Sys.time() + 60
  while (!ofd_locked(f, type, at) && p$is_alive() && Sys.time() < deadline) Sys.sleep(0.005)
  ofd_locked(f, type, at)
}

test_that("a read during another process's re-save waits for its end or is refused, and never reads a mix", {
  so <- build_test_module("call_lock")
  f <- tmp_h5()
  write_tables(f, "src", lock_tables())
  new <- lock_tables(100)
  marker <- withr::local_tempfile()
  go <- withr::local_tempfile()
  # The writer re-saves a, b and c in one call and pauses after a.
  writer <- paused_resave(so, f, new, marker, go)

  # A reader with a short bound on its wait is refused, naming the file.
  short <- in_module(so, function(call, f) {
    tryCatch(call("t_cl_read", f, "src", c("a", "b", "c"), c(call_lock_wait_ms = 200)), error = conditionMessage)
  }, list(f = f))
  expect_identical(short, read_refused(f))
  # So is a second writer, after the same wait and with the same text, though
  # the first call's own file object is gone by now: the call holds the lock
  # and its claim to write until its commit.
  second <- in_module(so, function(call, f) {
    tryCatch(call("t_cl_save", f, "src", list(d = matrix(1)), c(call_lock_wait_ms = 200)), error = conditionMessage)
  }, list(f = f))
  expect_identical(second, read_refused(f))

  # A reader with the normal bound waits for the writer's call to end and
  # reads all three new tables.
  started <- withr::local_tempfile()
  reader <- in_package(function(f, started) {
    writeLines("reading", started)
    tryCatch(.Call("_zelqa_zelqa_read_audit_rcpp", f, "src", c("a", "b", "c"), PACKAGE = "zelqa")$tables,
             error = conditionMessage)
  }, list(f = f, started = started), bg = TRUE)
  withr::defer(if (reader$is_alive()) reader$kill())
  expect_true(wait_for_file(started, reader))
  Sys.sleep(0.5)  # lets the reader reach its wait (it reads the same either way)
  writeLines("go", go)
  writer$wait(120000)
  expect_identical(writer$get_result(), "done")
  reader$wait(60000)
  expect_identical(reader$get_result(), new)
  expect_identical(stored(f, "src", c("a", "b", "c")), new)
})

test_that("two readers after a killed re-save both read the old tables; the second waits for the first's rollback", {
  skip_if_not(file.exists("/proc/locks"), "no /proc/locks to see the lock taken")
  so <- build_test_module("call_lock")
  old <- lock_tables()
  new <- lock_tables(100)
  f <- tmp_h5()
  write_tables(f, "src", old)
  before <- unname(tools::md5sum(f))
  # The re-save's operations, counted on a copy.
  g <- tmp_h5()
  file.copy(f, g, overwrite = TRUE)
  ops <- in_module(so, function(call, f, new) call("t_cl_save", f, "src", new, c(journal_held_bytes = 0)),
                   list(f = g, new = new))
  expect_gt(ops, 10)
  # Killed at two thirds of them: the file is torn and its journal stays.
  killed <- in_module(so, function(call, f, new, n) {
    call("t_cl_save", f, "src", new, c(journal_held_bytes = 0, fault_write_number = n, fault_write_kind = 3))
  }, list(f = f, new = new, n = ceiling(2 * ops / 3)), bg = TRUE)
  killed$wait(60000)
  expect_identical(killed$get_exit_status(), 86L)
  expect_true(file.exists(paste0(f, "-journal")))
  expect_false(identical(unname(tools::md5sum(f)), before))

  # The second reader is ready before the first starts.
  go <- withr::local_tempfile()
  second <- in_package(function(f, go) {
    while (!file.exists(go)) Sys.sleep(0.005)
    tryCatch(.Call("_zelqa_zelqa_read_audit_rcpp", f, "src", c("a", "b", "c"), PACKAGE = "zelqa")$tables,
             error = conditionMessage)
  }, list(f = f, go = go), bg = TRUE)
  withr::defer(if (second$is_alive()) second$kill())
  # The first reader rolls the journal back, pausing under the exclusive lock.
  first <- in_module(so, function(call, f) {
    tryCatch(call("t_cl_read", f, "src", c("a", "b", "c"), c(reader_recovery_pause_ms = 3000)),
             error = conditionMessage)
  }, list(f = f), bg = TRUE)
  withr::defer(if (first$is_alive()) first$kill())
  # A third reader, with a short bound, is ready to start as well.
  go3 <- withr::local_tempfile()
  third <- in_module(so, function(call, f, go) {
    while (!file.exists(go)) Sys.sleep(0.005)
    tryCatch(call("t_cl_read", f, "src", c("a", "b", "c"), c(call_lock_wait_ms = 200)), error = conditionMessage)
  }, list(f = f, go = go3), bg = TRUE)
  withr::defer(if (third$is_alive()) third$kill())
  expect_true(wait_for_lock(f, "WRITE", lock_byte, first))
  writeLines("go", go)
  # The third is refused during the rollback, and says so.
  writeLines("go", go3)
  third$wait(60000)
  expect_identical(third$get_result(), read_refused_by_rollback(f))
  first$wait(60000)
  second$wait(60000)
  expect_identical(first$get_result(), old)
  expect_identical(second$get_result(), old)
  expect_identical(unname(tools::md5sum(f)), before)
  expect_false(file.exists(paste0(f, "-journal")))
})

test_that("a held file is readable by another process between its writer's calls", {
  f <- tmp_h5()
  write_tables(f, "src", lock_tables())
  new <- lock_tables(100)
  marker <- withr::local_tempfile()
  go <- withr::local_tempfile()
  holder <- in_package(function(f, new, marker, go) {
    h <- .Call("_zelqa_zelqa_hold_file_rcpp", f, PACKAGE = "zelqa")
    .Call("_zelqa_zelqa_save_audit_rcpp", f, "src", new, list(), PACKAGE = "zelqa")
    writeLines("saved", marker)
    while (!file.exists(go)) Sys.sleep(0.01)
    # The holder writes again after the other process has read.
    .Call("_zelqa_zelqa_save_audit_rcpp", f, "src", list(d = matrix(1)), list(), PACKAGE = "zelqa")
    .Call("_zelqa_zelqa_release_file_rcpp", h, PACKAGE = "zelqa")
    "done"
  }, list(f = f, new = new, marker = marker, go = go), bg = TRUE)
  withr::defer(if (holder$is_alive()) holder$kill())
  expect_true(wait_for_file(marker, holder))
  got <- in_package(function(f) {
    tryCatch(.Call("_zelqa_zelqa_read_audit_rcpp", f, "src", c("a", "b", "c"), PACKAGE = "zelqa")$tables,
             error = conditionMessage)
  }, list(f = f))
  expect_identical(got, new)
  writeLines("go", go)
  holder$wait(60000)
  expect_identical(holder$get_result(), "done")
  expect_identical(stored(f, "src", c("a", "b", "c", "d")), c(new, list(d = matrix(1))))
})

test_that("a writer among readers reading in a loop gets in, and no read sees a mix", {
  f <- tmp_h5()
  old <- lock_tables()
  write_tables(f, "src", old)
  news <- lapply(1:3, function(i) lock_tables(100 * i))
  stop_file <- withr::local_tempfile()
  # Four readers read all three tables in a loop until told to stop; each
  # counts its reads and keeps the first read that is no committed state.
  readers <- lapply(1:4, function(i) {
    started <- tempfile()
    p <- in_package(function(f, states, started, stop_file) {
      n <- 0
      odd <- NULL
      while (!file.exists(stop_file)) {
        got <- tryCatch(.Call("_zelqa_zelqa_read_audit_rcpp", f, "src", c("a", "b", "c"), PACKAGE = "zelqa")$tables,
                        error = conditionMessage)
        if (!any(vapply(states, identical, TRUE, got)) && is.null(odd)) odd <- got
        n <- n + 1
        if (n == 1) writeLines("reading", started)
      }
      list(n = n, odd = odd)
    }, list(f = f, states = c(list(old), news), started = started, stop_file = stop_file), bg = TRUE)
    list(p = p, started = started)
  })
  withr::defer(for (r in readers) if (r$p$is_alive()) r$p$kill())
  for (r in readers) expect_true(wait_for_file(r$started, r$p))
  # The writer re-saves the three tables three times with the normal bound.
  wrote <- in_package(function(f, news) {
    vapply(news, function(t) tryCatch({
      .Call("_zelqa_zelqa_save_audit_rcpp", f, "src", t, list(), PACKAGE = "zelqa")
      "ok"
    }, error = conditionMessage), "")
  }, list(f = f, news = news))
  expect_identical(wrote, rep("ok", 3))
  writeLines("stop", stop_file)
  for (r in readers) {
    r$p$wait(60000)
    res <- r$p$get_result()
    expect_gt(res$n, 0)
    expect_null(res$odd)
  }
  expect_identical(stored(f, "src", c("a", "b", "c")), news[[3]])
})

test_that("a writer waiting for a reader bars new readers; refusals say what they waited for", {
  skip_if_not(file.exists("/proc/locks"), "no /proc/locks to see the writer wait")
  so <- build_test_module("call_lock")
  f <- tmp_h5()
  write_tables(f, "src", lock_tables())
  new <- lock_tables(100)
  marker <- withr::local_tempfile()
  go <- withr::local_tempfile()
  # A reader keeps the file open until told to close it.
  reader <- in_module(so, function(call, f, marker, go) {
    call("t_cl_hold_read", f, marker, go)
    "closed"
  }, list(f = f, marker = marker, go = go), bg = TRUE)
  withr::defer(if (reader$is_alive()) reader$kill())
  expect_true(wait_for_file(marker, reader))

  # A writer with a short bound is refused: only a reader held the file.
  short <- in_module(so, function(call, f) {
    tryCatch(call("t_cl_save", f, "src", list(d = matrix(1)), c(call_lock_wait_ms = 200)), error = conditionMessage)
  }, list(f = f))
  expect_identical(short, write_refused_by_readers(f))
  # A writer with the normal bound waits for the reader, and marks that it
  # waits.
  writer <- in_module(so, function(call, f, new) {
    tryCatch({
      call("t_cl_save", f, "src", new, numeric())
      "done"
    }, error = conditionMessage)
  }, list(f = f, new = new), bg = TRUE)
  withr::defer(if (writer$is_alive()) writer$kill())
  expect_true(wait_for_lock(f, "READ", writer_waits_byte, writer))
  # Meanwhile a new reader waits for that writer: with a short bound it is
  # refused with the writers' text.
  barred <- in_module(so, function(call, f) {
    tryCatch(call("t_cl_read", f, "src", c("a", "b", "c"), c(call_lock_wait_ms = 200)), error = conditionMessage)
  }, list(f = f))
  expect_identical(barred, read_refused(f))
  # Once the first reader closes the file, the writer writes, and a reader
  # with the normal bound reads what it wrote.
  writeLines("go", go)
  reader$wait(60000)
  expect_identical(reader$get_result(), "closed")
  writer$wait(60000)
  expect_identical(writer$get_result(), "done")
  got <- in_package(function(f) .Call("_zelqa_zelqa_read_audit_rcpp", f, "src", c("a", "b", "c"), PACKAGE = "zelqa")$tables,
                    list(f = f))
  expect_identical(got, new)
})

test_that("a write while another HDF5 program has the file open for reading names that program's hold", {
  skip_if_not_installed("hdf5r")
  f <- tmp_h5()
  old <- lock_tables()
  write_tables(f, "src", old)
  marker <- withr::local_tempfile()
  go <- withr::local_tempfile()
  # hdf5r's HDF5, with its own file locking on, holds a shared flock on a file
  # it has open for reading.
  other <- callr::r_bg(function(f, marker, go) {
    h <- hdf5r::H5File$new(f, "r")
    writeLines("open", marker)
    while (!file.exists(go)) Sys.sleep(0.01)
    h$close_all()
    "closed"
  }, list(f = f, marker = marker, go = go),
  env = c(callr::rcmd_safe_env(), HDF5_USE_FILE_LOCKING = "TRUE", OMP_NUM_THREADS = "1"))
  withr::defer(if (other$is_alive()) other$kill())
  expect_true(wait_for_file(marker, other))
  new <- lock_tables(100)
  save <- function() {
    in_package(function(f, new) {
      tryCatch({
        .Call("_zelqa_zelqa_save_audit_rcpp", f, "src", new, list(), PACKAGE = "zelqa")
        "ok"
      }, error = conditionMessage)
    }, list(f = f, new = new))
  }
  expect_identical(save(), sprintf(paste("'%s' is open for reading in another program, which locks it against",
                                         "writing; close it there, then try again"), f))
  expect_identical(stored(f, "src", c("a", "b", "c")), old)  # the refused call changed nothing
  writeLines("go", go)
  other$wait(60000)
  expect_identical(other$get_result(), "closed")
  expect_identical(save(), "ok")
  expect_identical(stored(f, "src", c("a", "b", "c")), new)
})

held_refused <- function(f) {
  sprintf(paste("'%s' is held open for writing by another process (zelqa_hold_file_rcpp);",
                "try again when it has been released"), f)
}

test_that("writers of one file wait for each other in turn: every save of three processes in a loop succeeds", {
  # The file does not exist yet: the first saves race to create it.
  f <- tmp_h5()
  unlink(f)
  go <- withr::local_tempfile()
  # Each process saves its own table (1 MB) 15 times, each time new values.
  writers <- lapply(1:3, function(i) {
    in_package(function(f, i, go) {
      while (!file.exists(go)) Sys.sleep(0.005)
      vapply(1:15, function(k) tryCatch({
        x <- matrix(i * 1000 + k + seq_len(250 * 500) / 1e5, 250, 500)
        .Call("_zelqa_zelqa_save_audit_rcpp", f, "w", setNames(list(x), paste0("p", i)), list(), PACKAGE = "zelqa")
        "ok"
      }, error = conditionMessage), "")
    }, list(f = f, i = i, go = go), bg = TRUE)
  })
  withr::defer(for (p in writers) if (p$is_alive()) p$kill())
  writeLines("go", go)
  for (p in writers) {
    p$wait(300000)
    expect_identical(p$get_result(), rep("ok", 15))
  }
  expected <- lapply(1:3, function(i) matrix(i * 1000 + 15 + seq_len(250 * 500) / 1e5, 250, 500))
  expect_identical(stored(f, "w", paste0("p", 1:3)), setNames(expected, paste0("p", 1:3)))
})

test_that("two holders reading each other's held files, and a third reader, are never refused", {
  f1 <- tmp_h5()
  f2 <- tmp_h5()
  write_tables(f1, "src", lock_tables())
  write_tables(f2, "src", lock_tables(100))
  dir <- withr::local_tempdir()
  # A holder holds its own file and, once both hold theirs, reads the other's
  # 25 times, writing its own file every fifth time.
  holder <- function(mine, other, me, dir) {
    h <- .Call("_zelqa_zelqa_hold_file_rcpp", mine, PACKAGE = "zelqa")
    writeLines("held", file.path(dir, me))
    while (length(list.files(dir)) < 2) Sys.sleep(0.005)
    out <- vapply(1:25, function(k) tryCatch({
      got <- .Call("_zelqa_zelqa_read_audit_rcpp", other, "src", c("a", "b", "c"), PACKAGE = "zelqa")$tables
      if (k %% 5 == 0) .Call("_zelqa_zelqa_save_audit_rcpp", mine, "own", list(k = matrix(as.numeric(k))), list(), PACKAGE = "zelqa")
      if (length(got) == 3) "ok" else "short"
    }, error = conditionMessage), "")
    .Call("_zelqa_zelqa_release_file_rcpp", h, PACKAGE = "zelqa")
    out
  }
  p1 <- in_package(holder, list(mine = f1, other = f2, me = "1", dir = dir), bg = TRUE)
  p2 <- in_package(holder, list(mine = f2, other = f1, me = "2", dir = dir), bg = TRUE)
  withr::defer(for (p in list(p1, p2)) if (p$is_alive()) p$kill())
  third <- in_package(function(f1, f2, dir) {
    while (length(list.files(dir)) < 2) Sys.sleep(0.005)
    unlist(lapply(1:15, function(k) vapply(c(f1, f2), function(f) tryCatch({
      .Call("_zelqa_zelqa_read_audit_rcpp", f, "src", c("a", "b", "c"), PACKAGE = "zelqa")
      "ok"
    }, error = conditionMessage), "", USE.NAMES = FALSE)))
  }, list(f1 = f1, f2 = f2, dir = dir), bg = TRUE)
  withr::defer(if (third$is_alive()) third$kill())
  for (p in list(p1, p2, third)) p$wait(120000)
  expect_identical(p1$get_result(), rep("ok", 25))
  expect_identical(p2$get_result(), rep("ok", 25))
  expect_identical(third$get_result(), rep("ok", 30))
  expect_identical(stored(f1, "own", "k"), list(k = matrix(25)))
  expect_identical(stored(f2, "src", c("a", "b", "c")), lock_tables(100))
})

test_that("routines that write nothing read beside a user's file at the journal's name, held or not", {
  f <- tmp_h5()
  set.seed(7)
  X <- matrix(rnorm(40 * 6, mean = rep(1:6, each = 40)), 40, 6,
              dimnames = list(sprintf("i%02d", 1:40), paste0("v", 1:6)))
  write_tables(f, "g", list(t1 = X, t2 = X[, 1:4] * 2))
  features <- matrix(rnorm(6 * 9), 6, 9, dimnames = list(paste0("f", 1:6), paste0("s", 1:9)))
  write_tables(f, "r", list(X = features))
  journal <- paste0(f, "-journal")
  writeLines("the user's own notes", journal)
  before <- unname(tools::md5sum(journal))
  reads <- list(
    lambda_gram = function() {
      g <- zq("_zelqa_zelqa_lambda_gram_rcpp", f, "g", c("t1", "t2"), 2L, TRUE, 0, FALSE)
      expect_equal(g$t1$G, tcrossprod(scale(X)), tolerance = 1e-12, check.attributes = FALSE)
      expect_equal(g$t2$G, tcrossprod(scale(X[, 1:4] * 2)), tolerance = 1e-12, check.attributes = FALSE)
    },
    rank_guard = function() {
      expect_null(zq("_zelqa_zelqa_solve_rank_guard_rcpp", f, "g", c("t1", "t2"), TRUE, "cov"))
    },
    present_gram = function() {
      g <- zq("_zelqa_reliability_gram_hdf5", f, "r", "X", paste0("s", 1:5), 2L, 1e-8, "", "", "", 0L)
      Z <- features[, 1:5]
      Z <- (Z - rowMeans(Z)) / sqrt(rowSums((Z - rowMeans(Z))^2) / 4)
      expect_equal(unname(g$G), unname(crossprod(Z)), tolerance = 1e-12)
    })
  for (r in names(reads)) reads[[r]]()
  expect_identical(unname(tools::md5sum(journal)), before)
  # Held: the hold is made first (it writes the file), then the user's file
  # stands at the journal's name again; the release, which cannot journal
  # its close, still goes through.
  unlink(journal)
  h <- zq("_zelqa_zelqa_hold_file_rcpp", f)
  writeLines("the user's own notes", journal)
  for (r in names(reads)) reads[[r]]()
  zq("_zelqa_zelqa_release_file_rcpp", h)
  expect_identical(unname(tools::md5sum(journal)), before)
  expect_identical(stored(f, "g", c("t1", "t2")), list(t1 = X, t2 = X[, 1:4] * 2))
})

test_that("without OFD locks a writer's claim is held through its commit: a second writer waits, then is refused", {
  so <- build_test_module("call_lock")
  f <- tmp_h5()
  old <- lock_tables()
  write_tables(f, "src", old)
  new <- lock_tables(100)
  marker <- withr::local_tempfile()
  go <- withr::local_tempfile()
  # The first writer's call re-saves a, b and c and pauses after a, its file
  # objects gone and its journal standing.
  writer <- paused_resave(so, f, new, marker, go, c(call_lock_no_ofd = 1))
  expect_true(file.exists(paste0(f, "-journal")))
  # A second writer neither takes the file nor applies the first call's
  # journal: it is refused after its wait.
  second <- in_module(so, function(call, f) {
    tryCatch(call("t_cl_save", f, "src", list(d = matrix(1)), c(call_lock_no_ofd = 1, call_lock_wait_ms = 300)),
             error = conditionMessage)
  }, list(f = f))
  expect_identical(second, read_refused(f))
  expect_true(file.exists(paste0(f, "-journal")))
  # With the normal bound, a second writer waits for the first call's commit
  # and then writes.
  waiting <- in_module(so, function(call, f) {
    tryCatch({
      call("t_cl_save", f, "src", list(d = matrix(1)), c(call_lock_no_ofd = 1))
      "done"
    }, error = conditionMessage)
  }, list(f = f), bg = TRUE)
  withr::defer(if (waiting$is_alive()) waiting$kill())
  Sys.sleep(0.5)
  writeLines("go", go)
  writer$wait(60000)
  expect_identical(writer$get_result(), "done")
  waiting$wait(60000)
  expect_identical(waiting$get_result(), "done")
  expect_identical(stored(f, "src", c("a", "b", "c", "d")), c(new, list(d = matrix(1))))
  expect_false(file.exists(paste0(f, "-journal")))
})

test_that("a writer is refused at once, saying so, while another process holds the file open", {
  so <- build_test_module("call_lock")
  f <- tmp_h5()
  write_tables(f, "src", lock_tables())
  marker <- withr::local_tempfile()
  go <- withr::local_tempfile()
  holder <- in_package(function(f, marker, go) {
    h <- .Call("_zelqa_zelqa_hold_file_rcpp", f, PACKAGE = "zelqa")
    writeLines("held", marker)
    while (!file.exists(go)) Sys.sleep(0.01)
    .Call("_zelqa_zelqa_release_file_rcpp", h, PACKAGE = "zelqa")
    "released"
  }, list(f = f, marker = marker, go = go), bg = TRUE)
  withr::defer(if (holder$is_alive()) holder$kill())
  expect_true(wait_for_file(marker, holder))
  refused <- in_module(so, function(call, f) {
    tryCatch(call("t_cl_save", f, "src", list(d = matrix(1)), numeric()), error = conditionMessage)
  }, list(f = f))
  expect_identical(refused, held_refused(f))
  writeLines("go", go)
  holder$wait(60000)
  expect_identical(holder$get_result(), "released")
  expect_identical(stored(f, "src", c("a", "b", "c")), lock_tables())
  # Once released, the file is written.
  expect_identical(in_module(so, function(call, f) call("t_cl_save", f, "src", list(d = matrix(1)), numeric()),
                             list(f = f)) > 0, TRUE)
})

test_that("a reader among two writers re-saving in a loop reads every time, and every save succeeds", {
  f <- tmp_h5()
  write_tables(f, "w", list(p1 = matrix(0, 250, 400), p2 = matrix(0, 250, 400)))
  dir <- withr::local_tempdir()
  stop_file <- file.path(dir, "stop")
  # Each writer re-saves its own table (0.8 MB) without pause until told to
  # stop; its values are k, the number of the save.
  writers <- lapply(1:2, function(i) {
    in_package(function(f, i, dir, stop_file) {
      k <- 0
      out <- character()
      while (!file.exists(stop_file)) {
        k <- k + 1
        out[k] <- tryCatch({
          .Call("_zelqa_zelqa_save_audit_rcpp", f, "w", setNames(list(matrix(k, 250, 400)), paste0("p", i)), list(),
                PACKAGE = "zelqa")
          "ok"
        }, error = conditionMessage)
        if (k == 1) writeLines("saving", file.path(dir, paste0("w", i)))
      }
      out
    }, list(f = f, i = i, dir = dir, stop_file = stop_file), bg = TRUE)
  })
  withr::defer(for (p in writers) if (p$is_alive()) p$kill())
  for (i in 1:2) expect_true(wait_for_file(file.path(dir, paste0("w", i)), writers[[i]]))
  # Ten reads with the normal bound: each waits its turn and reads tables
  # that a save committed whole.
  reads <- in_package(function(f) {
    vapply(1:10, function(k) tryCatch({
      got <- .Call("_zelqa_zelqa_read_audit_rcpp", f, "w", c("p1", "p2"), PACKAGE = "zelqa")$tables
      whole <- vapply(got, function(x) identical(dim(x), c(250L, 400L)) && all(x == x[1]), TRUE)
      if (all(whole)) "ok" else "mixed"
    }, error = conditionMessage), "")
  }, list(f = f))
  writeLines("stop", stop_file)
  expect_identical(reads, rep("ok", 10))
  for (p in writers) {
    p$wait(60000)
    saves <- p$get_result()
    expect_gt(length(saves), 1)
    expect_identical(unique(saves), "ok")
  }
})

test_that("the user's interrupt ends a reader's or a writer's wait, which leaves nothing behind", {
  skip_if_not(file.exists("/proc/locks"), "no /proc/locks to see the locks left")
  so <- build_test_module("call_lock")
  # The writer re-saves a, b and c in one call and pauses after a.
  w <- paused_writer(so)
  f <- w$f
  new <- w$new
  at <- w$at
  writer <- w$writer
  # A reader and a writer of another process wait for it; the third check for
  # an interrupt acts as the user's interrupt. That process then waits, alive,
  # and reads again once told to.
  waiter <- in_module(so, function(call, f, dir) {
    outcome <- function(expr) tryCatch({ expr; "ok" }, interrupt = function(e) "interrupted", error = conditionMessage)
    out <- c(read = outcome(call("t_cl_read", f, "src", c("a", "b", "c"), c(interrupt_after_checks = 3))),
             save = outcome(call("t_cl_save", f, "src", list(d = matrix(1)), c(interrupt_after_checks = 3))))
    writeLines("interrupted", file.path(dir, "interrupted"))
    while (!file.exists(file.path(dir, "read"))) Sys.sleep(0.01)
    got <- call("t_cl_read", f, "src", c("a", "b", "c"), numeric())
    writeLines("again", file.path(dir, "again"))
    while (!file.exists(file.path(dir, "end"))) Sys.sleep(0.01)
    list(out = out, got = got)
  }, list(f = f, dir = dirname(at("go"))), bg = TRUE)
  withr::defer(if (waiter$is_alive()) waiter$kill())
  expect_true(wait_for_file(at("interrupted"), waiter))
  # The waits' marks are gone: the only OFD lock on the file is the writer's.
  inode <- system2("stat", c("-c", "%i", shQuote(f)), stdout = TRUE)
  locks <- grep(sprintf("OFDLCK .*:%s ", inode), readLines("/proc/locks"), value = TRUE)
  expect_identical(sub("^.*OFDLCK +ADVISORY +(\\S+) .*:[0-9]+ ([0-9]+) .*$", "\\1 \\2", locks),
                   paste("WRITE", lock_byte))
  # The writer's call ends; the interrupted process reads what it committed,
  # and holds nothing after: a writer of a third process gets in at once.
  writeLines("go", at("go"))
  writer$wait(60000)
  expect_identical(writer$get_result(), "done")
  writeLines("read", at("read"))
  expect_true(wait_for_file(at("again"), waiter))
  third <- in_module(so, function(call, f) {
    tryCatch(call("t_cl_save", f, "src", list(e = matrix(2)), c(call_lock_wait_ms = 2000)) > 0, error = conditionMessage)
  }, list(f = f))
  expect_true(third)
  writeLines("end", at("end"))
  waiter$wait(60000)
  res <- waiter$get_result()
  expect_identical(res$out, c(read = "interrupted", save = "interrupted"))
  expect_identical(res$got, new)
  expect_identical(stored(f, "src", c("a", "b", "c", "e")), c(new, list(e = matrix(2))))
  expect_false("d" %in% members(f, "src"))
})

test_that("a creator held up between creating its file and locking it keeps it; a killed creator's is rolled back", {
  so <- build_test_module("call_lock")
  d <- normalizePath(withr::local_tempdir())
  f <- file.path(d, "new.h5")
  creating <- sprintf("'%s' is being created by another process; try again when it has been created", f)
  tabs <- lock_tables()
  # The creator stops for 8 s between creating the file and locking it,
  # far beyond the 0.5 s bound of the others' waits.
  creator <- in_module(so, function(call, f, tabs) {
    call("t_cl_save", f, "src", tabs, c(create_lock_pause_ms = 8000))
    "created"
  }, list(f = f, tabs = tabs), bg = TRUE)
  withr::defer(if (creator$is_alive()) creator$kill())
  expect_true(wait_for_file(f, creator))
  # A writer and a reader, then a writer that creates over it: refused,
  # saying so, and nothing of the creation is rolled back.
  others <- in_module(so, function(call, f) {
    short <- c(call_lock_wait_ms = 500)
    sapply(list(write = function() call("t_cl_save", f, "src", list(d = matrix(1)), short),
                read = function() call("t_cl_read", f, "src", "a", short)),
           function(run) tryCatch({ run(); "no error" }, error = conditionMessage))
  }, list(f = f))
  expect_identical(others, c(write = creating, read = creating))
  expect_true(creator$is_alive())
  # A writer with the normal bound waits, and writes once the creator has.
  later <- in_package(function(f) {
    .Call("_zelqa_zelqa_save_audit_rcpp", f, "src", list(d = matrix(as.double(1:4), 2)), list(), PACKAGE = "zelqa")
    "saved"
  }, list(f = f), bg = TRUE)
  withr::defer(if (later$is_alive()) later$kill())
  creator$wait(60000)
  later$wait(60000)
  expect_identical(creator$get_result(), "created")
  expect_identical(later$get_result(), "saved")
  expect_identical(stored(f, "src", c(names(tabs), "d")), c(tabs, list(d = matrix(as.double(1:4), 2))))
  expect_false(file.exists(paste0(f, "-journal")))

  # A creator killed (SIGKILL) there: its mark ends with it, and the next
  # call rolls the unfinished creation back; a rerun creates the file.
  g <- file.path(d, "killed.h5")
  creator <- in_module(so, function(call, f, tabs) call("t_cl_save", f, "src", tabs, c(create_lock_pause_ms = 60000)),
                       list(f = g, tabs = tabs), bg = TRUE)
  withr::defer(if (creator$is_alive()) creator$kill())
  expect_true(wait_for_file(g, creator))
  Sys.sleep(1)
  creator$kill()
  expect_error(stored(g, "src", "a"), paste0("File does not exist: ", g, ": it was being created by a call that did ",
                                             "not finish, and was rolled back to not existing"), fixed = TRUE)
  expect_false(file.exists(g))
  write_tables(g, "src", tabs)
  expect_identical(stored(g, "src", names(tabs)), tabs)
})
