# Marks of processes that wait: a waiter stopped in its wait (Ctrl-Z, a
# debugger, a scheduler's suspend) stops renewing its mark, and the claims
# that came after it pass it once the mark has lapsed (seconds, not its
# bound); resumed, it takes a new turn. A live waiter keeps its turn. The
# mark of a file being created holds back only opens of that file, never of
# another name of its folder.

# The OFD locks of type `type` on the file or folder `path`, as /proc/locks
# lists them: their first bytes (as text, beyond a double's precision).
ofd_starts <- function(path, type) {
  inode <- system2("stat", c("-c", "%i", shQuote(path)), stdout = TRUE)
  pattern <- sprintf("^.*OFDLCK +ADVISORY +%s .*:%s ([0-9]+) .*$", type, inode)
  lines <- grep(pattern, readLines("/proc/locks"), value = TRUE)
  sub(pattern, "\\1", lines)
}

test_that("a reader or a writer stopped in its wait is passed by those right behind it, and takes a new turn", {
  skip_if_not(file.exists("/proc/locks"), "no /proc/locks to see the waiter's mark")
  so <- build_test_module("call_lock")
  for (kind in c("read", "save")) local({
    # A writer re-saves a, b and c in one call and pauses after a.
    w <- paused_writer(so)
    f <- w$f
    # A reader, or a writer saving e, with a bound of 90 s waits for it (its
    # marks: the only shared locks on the file, one for a reader's arrival,
    # two for a writer's) and is stopped there.
    waiter <- in_module(so, function(call, f, kind) {
      bound <- c(call_lock_wait_ms = 90000)
      tryCatch(if (kind == "read") call("t_cl_read", f, "src", c("a", "b", "c"), bound)
               else call("t_cl_save", f, "src", list(e = matrix(3)), bound) > 0, error = conditionMessage)
    }, list(f = f, kind = kind), bg = TRUE)
    withr::defer(if (waiter$is_alive()) waiter$kill())
    marks <- if (kind == "read") 1 else 2
    wait_for_marks <- function(n, p) {
      deadline <- Sys.time() + 60
      while (length(ofd_starts(f, "READ")) < n && p$is_alive() && Sys.time() < deadline) Sys.sleep(0.005)
      expect_length(ofd_starts(f, "READ"), n)
    }
    wait_for_marks(marks, waiter)
    waiter$suspend()
    withr::defer(if (waiter$is_alive()) waiter$resume(), priority = "first")
    # A writer saving d with a bound of 40 s comes right after it and waits
    # (its two marks); then the paused writer commits. Nobody else reads or
    # writes: the stopped waiter's turn has come and it does not take it, so
    # the writer behind it is served (a stopped waiter that held it back
    # until the stopped one's own bound would have it refused at its own).
    later <- in_module(so, function(call, f) {
      tryCatch(call("t_cl_save", f, "src", list(d = matrix(2)), c(call_lock_wait_ms = 40000)) > 0,
               error = conditionMessage)
    }, list(f = f), bg = TRUE)
    withr::defer(if (later$is_alive()) later$kill())
    wait_for_marks(marks + 2, later)
    writeLines("go", w$at("go"))
    w$writer$wait(60000)
    expect_identical(w$writer$get_result(), "done")
    later$wait(60000)
    expect_identical(later$get_result(), TRUE, label = kind)
    # A reader after it reads at once.
    read <- in_module(so, function(call, f) {
      tryCatch(call("t_cl_read", f, "src", c("a", "b", "c", "d"), c(call_lock_wait_ms = 300)), error = conditionMessage)
    }, list(f = f))
    expect_identical(read, c(w$new, list(d = matrix(2))), label = kind)
    # Resumed within its bound, the waiter takes a new turn, finds the file
    # free and reads or writes; the file holds every committed table and no
    # journal.
    waiter$resume()
    waiter$wait(60000)
    if (kind == "read") {
      expect_identical(waiter$get_result(), w$new)
      expect_identical(stored(f, "src", c("a", "b", "c", "d")), c(w$new, list(d = matrix(2))))
    } else {
      expect_true(waiter$get_result())
      expect_identical(stored(f, "src", c("a", "b", "c", "d", "e")), c(w$new, list(d = matrix(2), e = matrix(3))))
    }
    expect_false(file.exists(paste0(f, "-journal")))
  })
})

test_that("a live waiter keeps its turn however long it waits", {
  skip_if_not(file.exists("/proc/locks"), "no /proc/locks to see the waiter's mark")
  so <- build_test_module("call_lock")
  f <- tmp_h5()
  write_tables(f, "src", lock_tables())
  dir <- withr::local_tempdir()
  # A process holds the file shared; a writer saving x waits for it (its
  # marks beside the holder's lock), polling, for longer than a stopped
  # waiter's mark lasts unrenewed.
  holder <- in_module(so, function(call, f, marker, go) call("t_cl_hold_read", f, marker, go),
                      list(f = f, marker = file.path(dir, "held"), go = file.path(dir, "go")), bg = TRUE)
  withr::defer(if (holder$is_alive()) holder$kill())
  expect_true(wait_for_file(file.path(dir, "held"), holder))
  writer <- in_module(so, function(call, f) {
    tryCatch(call("t_cl_save", f, "src", list(x = matrix(5)), c(call_lock_wait_ms = 60000)) > 0,
             error = conditionMessage)
  }, list(f = f), bg = TRUE)
  withr::defer(if (writer$is_alive()) writer$kill())
  deadline <- Sys.time() + 60
  while (length(ofd_starts(f, "READ")) < 3 && writer$is_alive() && Sys.time() < deadline) Sys.sleep(0.005)
  expect_length(ofd_starts(f, "READ"), 3)
  Sys.sleep(4)
  # A reader that comes now still yields to the writer (a passed writer would
  # let it read at once beside the holder): refused after its short bound,
  # told that the file is being written.
  read <- in_module(so, function(call, f) {
    tryCatch(call("t_cl_read", f, "src", "a", c(call_lock_wait_ms = 1500)), error = conditionMessage)
  }, list(f = f))
  expect_identical(read, sprintf("'%s' is being written by another process; try again when that call has ended", f))
  # The holder lets go; the writer writes.
  writeLines("go", file.path(dir, "go"))
  holder$wait(60000)
  writer$wait(60000)
  expect_true(writer$get_result())
  expect_identical(stored(f, "src", c("a", "b", "c", "x")), c(lock_tables(), list(x = matrix(5))))
})

test_that("a creator held before locking its file holds back its own name only, not one that shared its mark", {
  skip_if_not(file.exists("/proc/locks"), "no /proc/locks to see the creation mark")
  so <- build_test_module("call_lock")
  d <- normalizePath(withr::local_tempdir())
  # c1369.h5 and c4906.h5 shared one byte of the folder when a name's mark
  # was chosen among 2^20.
  done <- file.path(d, "c4906.h5")
  tabs <- lock_tables()
  write_tables(done, "src", tabs)
  f <- file.path(d, "c1369.h5")
  creator <- in_module(so, function(call, f, tabs) call("t_cl_save", f, "src", tabs, c(create_lock_pause_ms = 60000)),
                       list(f = f, tabs = tabs), bg = TRUE)
  withr::defer(if (creator$is_alive()) creator$kill())
  expect_true(wait_for_file(f, creator))
  # The mark is a shared lock on the folder itself, beyond 2^62 + 2^20.
  marks <- ofd_starts(d, "READ")
  expect_length(marks, 1)
  expect_true(nchar(marks) == 19 && marks > "4611686018428436544")
  # The finished file of the other name is read and written at once; the
  # name being created is still refused after the bound.
  got <- in_module(so, function(call, done, f) {
    short <- c(call_lock_wait_ms = 2000)
    outcome <- function(expr) tryCatch(expr, error = conditionMessage)
    list(read = outcome(call("t_cl_read", done, "src", c("a", "b", "c"), short)),
         save = outcome(call("t_cl_save", done, "src", list(d = matrix(1)), short) > 0),
         creating = outcome(call("t_cl_read", f, "src", "a", short)))
  }, list(done = done, f = f))
  expect_identical(got$read, tabs)
  expect_true(got$save)
  expect_identical(got$creating,
                   sprintf("'%s' is being created by another process; try again when it has been created", f))
  expect_true(creator$is_alive())
  creator$kill()
  expect_identical(stored(done, "src", c("a", "b", "c", "d")), c(tabs, list(d = matrix(1))))
})
