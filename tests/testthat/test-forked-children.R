# Processes forked from a caller (parallel::mclapply): a child never uses
# what it inherited of its parent. The parent's held file is held by another
# process to the child (its writers are refused, saying so; its readers read
# what was committed), the inherited handle is not open there (its release or
# collection leaves the parent's file alone), the child's parallel work runs
# on one thread (it never hangs in a thread pool that did not come along),
# and nothing a child does changes the parent's later calls. Each scenario
# runs in its own R process under a time limit, so that a hang fails the
# test instead of the suite.

fork_tables <- function(shift = 0, n = 40, p = c(a = 5, b = 3)) {
  lapply(setNames(names(p), names(p)), function(t) {
    matrix(seq_len(n * p[[t]]) / 7 + shift, n, p[[t]],
           dimnames = list(sprintf("i%04d", seq_len(n)), paste0(t, seq_len(p[[t]]))))
  })
}

held_text <- function(f) {
  sprintf("'%s' is held open for writing by another process (zelqa_hold_file_rcpp); try again when it has been released", f)
}

# Runs f(...) with `args` in an R process with the package loaded, killed
# after `limit` seconds; `env` is added to its environment.
in_package_bounded <- function(f, args, limit = 120, env = character()) {
  entry <- function(f, args) {
    suppressPackageStartupMessages(library(zelqa))
    do.call(f, args)
  }
  environment(entry) <- globalenv()
  environment(f) <- globalenv()
  callr::r(entry, list(f = f, args = args), timeout = limit, env = c(callr::rcmd_safe_env(), env))
}

test_that("children of a holder are refused its writes, read what it committed, and leave its later calls right", {
  f <- tmp_h5()
  t0 <- fork_tables(0)
  t1 <- fork_tables(1)
  t2 <- fork_tables(2)
  got <- in_package_bounded(function(f, t0, t1, t2) {
    zq <- function(r, ...) .Call(r, ..., PACKAGE = "zelqa")
    zq("_zelqa_zelqa_save_audit_rcpp", f, "src", t0, list())
    keep <- new.env()
    keep$h <- zq("_zelqa_zelqa_hold_file_rcpp", f)
    # One write of the parent between the hold and the fork.
    zq("_zelqa_zelqa_save_audit_rcpp", f, "src", t1, list())
    child <- function(i) {
      save <- tryCatch({
        zq("_zelqa_zelqa_save_audit_rcpp", f, "src", list(d = matrix(i + 0.5, 40, 2)), list())
        "saved"
      }, error = conditionMessage)
      attr <- tryCatch({
        zq("_zelqa_zelqa_write_attrs_rcpp", f, "src", "a", list(child = i))
        "written"
      }, error = conditionMessage)
      read <- tryCatch(zq("_zelqa_zelqa_read_audit_rcpp", f, "src", c("a", "b"))$tables, error = conditionMessage)
      open <- zq("_zelqa_zelqa_file_is_open_rcpp", keep$h)
      # The inherited handle released, or collected, in the child.
      if (i %% 2 == 1) {
        zq("_zelqa_zelqa_release_file_rcpp", keep$h)
      } else {
        keep$h <- NULL
        invisible(gc())
      }
      list(save = save, attr = attr, read = read, open = open)
    }
    rounds <- lapply(1:2, function(r) parallel::mclapply(1:4, child, mc.cores = 2, mc.preschedule = FALSE))
    list(rounds = rounds, open = zq("_zelqa_zelqa_file_is_open_rcpp", keep$h),
         attrs = names(zq("_zelqa_zelqa_read_attrs_rcpp", f, "src", "a")),
         after = {
           zq("_zelqa_zelqa_save_audit_rcpp", f, "src", t2, list())
           zq("_zelqa_zelqa_read_audit_rcpp", f, "src", c("a", "b"))$tables
         },
         members = zq("_zelqa_zelqa_list_group_rcpp", f, "src"),
         released = zq("_zelqa_zelqa_release_file_rcpp", keep$h))
  }, list(f = f, t0 = t0, t1 = t1, t2 = t2))
  for (r in seq_along(got$rounds)) {
    for (i in seq_along(got$rounds[[r]])) {
      res <- got$rounds[[r]][[i]]
      label <- sprintf("round %d, child %d", r, i)
      expect_identical(res$save, held_text(f), label = label)
      expect_identical(res$attr, held_text(f), label = label)
      expect_identical(res$read, t1, label = label)
      expect_false(res$open, label = label)
    }
  }
  expect_true(got$open)
  expect_false("child" %in% got$attrs)
  expect_identical(got$after, t2)
  expect_setequal(grep("^[^.]", got$members, value = TRUE), c("a", "b"))
  # Released: whole on disk, and read by a new process as the parent left it.
  expect_identical(attr(suppressWarnings(system2("h5dump", shQuote(f), stdout = TRUE, stderr = TRUE)), "status"), NULL)
  expect_identical(stored(f, "src", c("a", "b")), t2)
  expect_false(file.exists(paste0(f, "-journal")))
})

test_that("a child whose parent wrote and released the file after the fork writes and reads it as another process would", {
  f <- tmp_h5()
  t0 <- fork_tables(0)
  e <- fork_tables(3, p = c(e = 2))
  released <- withr::local_tempfile()
  got <- in_package_bounded(function(f, t0, e, released) {
    zq <- function(r, ...) .Call(r, ..., PACKAGE = "zelqa")
    zq("_zelqa_zelqa_save_audit_rcpp", f, "src", t0, list())
    h <- zq("_zelqa_zelqa_hold_file_rcpp", f)
    zq("_zelqa_zelqa_write_attrs_rcpp", f, "src", "a", list(parent = 1))
    job <- parallel::mcparallel({
      # HDF5 in the child still has the parent's held file open.
      while (!file.exists(released)) Sys.sleep(0.01)
      zq("_zelqa_zelqa_save_audit_rcpp", f, "src", list(d = matrix(as.numeric(1:6), 3)), list())
      zq("_zelqa_zelqa_write_attrs_rcpp", f, "src", "a", list(child = 2))
      list(tables = zq("_zelqa_zelqa_read_audit_rcpp", f, "src", c("a", "d", "e"))$tables,
           attrs = zq("_zelqa_zelqa_read_attrs_rcpp", f, "src", "a"))
    })
    # What the child inherited of the held file is out of date from here on.
    zq("_zelqa_zelqa_save_audit_rcpp", f, "src", e, list())
    zq("_zelqa_zelqa_release_file_rcpp", h)
    writeLines("released", released)
    child <- parallel::mccollect(job)[[1]]
    list(child = child, parent = zq("_zelqa_zelqa_read_audit_rcpp", f, "src", c("a", "b", "d", "e"))$tables)
  }, list(f = f, t0 = t0, e = e, released = released))
  d <- matrix(as.numeric(1:6), 3)
  expect_identical(got$child$tables, list(a = t0$a, d = d, e = e$e))
  expect_identical(got$child$attrs[c("parent", "child")], list(parent = 1, child = 2))
  expect_identical(got$parent, c(t0, list(d = d), e))
  expect_false(file.exists(paste0(f, "-journal")))
})

test_that("children of a process whose threads ran save files of their own on one thread, and finish", {
  d <- withr::local_tempdir()
  big <- fork_tables(0, n = 3000, p = c(a = 400))
  mine <- lapply(1:4, function(i) fork_tables(i, n = 2000, p = c(a = 300)))
  got <- in_package_bounded(function(d, big, mine) {
    zq <- function(r, ...) .Call(r, ..., PACKAGE = "zelqa")
    # The parent's transfer runs on several threads.
    zq("_zelqa_zelqa_save_audit_rcpp", file.path(d, "parent.h5"), "src", big, list())
    children <- parallel::mclapply(1:4, function(i) {
      f <- file.path(d, sprintf("child%d.h5", i))
      zq("_zelqa_zelqa_save_audit_rcpp", f, "src", mine[[i]], list())
      zq("_zelqa_zelqa_read_audit_rcpp", f, "src", "a")$tables
    }, mc.cores = 4)
    # The parent's own threads afterwards.
    zq("_zelqa_zelqa_save_audit_rcpp", file.path(d, "parent.h5"), "src", lapply(big, `-`), list())
    list(children = children, parent = zq("_zelqa_zelqa_read_audit_rcpp", file.path(d, "parent.h5"), "src", "a")$tables)
  }, list(d = d, big = big, mine = mine), limit = 180, env = c(R_DATATABLE_NUM_THREADS = "4"))
  expect_identical(got$children, mine)
  expect_identical(got$parent, lapply(big, `-`))
  expect_identical(list.files(d, pattern = "journal"), character(0))
  for (i in 1:4) expect_identical(stored(file.path(d, sprintf("child%d.h5", i)), "src", "a"), mine[[i]])
})
