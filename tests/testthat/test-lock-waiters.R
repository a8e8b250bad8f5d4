# Marks of processes that wait: a waiter stopped in its wait (Ctrl-Z, a
# debugger, a scheduler's suspend) holds the claims that came after it back
# only while it could still be served within its bound, and a writer refused
# meanwhile for a waiting reader is told that the file is awaited, not read. The mark of a file
# being created holds back only opens of that file, never of another name of
# its folder.

written_refused <- function(f) {
  sprintf("'%s' is being written by another process; try again when that call has ended", f)
}
awaited_refused <- function(f) {
  sprintf("'%s' is awaited by another process that came first; try again when it has had its turn", f)
}

# The OFD locks of type `type` on the file or folder `path`, as /proc/locks
# lists them: their first bytes (as text, beyond a double's precision).
ofd_starts <- function(path, type) {
  inode <- system2("stat", c("-c", "%i", shQuote(path)), stdout = TRUE)
  pattern <- sprintf("^.*OFDLCK +ADVISORY +%s .*:%s ([0-9]+) .*$", type, inode)
  lines <- grep(pattern, readLines("/proc/locks"), value = TRUE)
  sub(pattern, "\\1", lines)
}

test_that("a reader or a writer stopped in its wait holds the others back only within its bound", {
  skip_if_not(file.exists("/proc/locks"), "no /proc/locks to see the waiter's mark")
  so <- build_test_module("call_lock")
  for (kind in c("read", "save")) local({
    # A writer re-saves a, b and c in one call and pauses after a.
    w <- paused_writer(so)
    f <- w$f
    # A reader, or a writer saving e, with a bound of 10 s waits for it (its
    # marks: the only shared locks on the file, one for a reader's arrival,
    # two for a writer's) and is stopped there; then the writer commits.
    waiter <- in_module(so, function(call, f, kind) {
      bound <- c(call_lock_wait_ms = 10000)
      tryCatch(if (kind == "read") call("t_cl_read", f, "src", c("a", "b", "c"), bound)
               else call("t_cl_save", f, "src", list(e = matrix(3)), bound) > 0, error = conditionMessage)
    }, list(f = f, kind = kind), bg = TRUE)
    withr::defer(if (waiter$is_alive()) waiter$kill())
    marks <- if (kind == "read") 1 else 2
    deadline <- Sys.time() + 60
    while (length(ofd_starts(f, "READ")) < marks && waiter$is_alive() && Sys.time() < deadline) Sys.sleep(0.005)
    expect_length(ofd_starts(f, "READ"), marks)
    waiter$suspend()
    withr::defer(if (waiter$is_alive()) waiter$resume(), priority = "first")
    writeLines("go", w$at("go"))
    w$writer$wait(60000)
    expect_identical(w$writer$get_result(), "done")
    # Within the waiter's bound a writer that came after it yields to it:
    # with a short bound it is refused, told that the file is awaited (by a
    # reader) or written (by a writer that waits to write). With the normal
    # bound a writer passes the stopped waiter's mark once it is older than
    # the waiter's bound, and writes; a reader after it reads at once.
    later <- in_module(so, function(call, f) {
      outcome <- function(expr) tryCatch(expr, error = conditionMessage)
      list(short = outcome(call("t_cl_save", f, "src", list(d = matrix(1)), c(call_lock_wait_ms = 300)) > 0),
           normal = outcome(call("t_cl_save", f, "src", list(d = matrix(2)), numeric()) > 0),
           read = outcome(call("t_cl_read", f, "src", c("a", "b", "c", "d"), c(call_lock_wait_ms = 300))))
    }, list(f = f))
    short <- if (kind == "read") awaited_refused(f) else written_refused(f)
    expect_identical(later, list(short = short, normal = TRUE, read = c(w$new, list(d = matrix(2)))), label = kind)
    # Resumed past its bound, the waiter tries once more, finds the file free
    # and reads or writes; the file holds every committed table and no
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
