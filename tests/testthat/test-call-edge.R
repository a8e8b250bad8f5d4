# R meets a routine call only at its edge:
#  - an R error met anywhere a call can meet one leaves the file whole: as it
#    was where the error came before the call's end, committed whole where it
#    came after (a warning made an error is raised once the call is over);
#  - no journal stays and the next call's write is read by a new process;
#  - a routine called while another call is under way is refused untouched;
#  - stored names come from the objects, never from the user's workspace;
#  - each cause warns once per call.

ce_module <- function() test_module("faults")

ce_tables <- function(k = 1) {
  set.seed(83)
  list(t = matrix(rnorm(12), 3, 4) * k, u = matrix(rnorm(6), 2, 3) * k)
}

ce_file <- function(env = parent.frame()) {
  d <- withr::local_tempdir(.local_envir = env)
  f <- file.path(normalizePath(d), "f.h5")
  write_tables(f, "g", ce_tables())
  f
}

ce_md5 <- function(f) unname(tools::md5sum(f))

save_audit <- function(f, tables, group = "g") zq("_zelqa_zelqa_save_audit_rcpp", f, group, tables, list())

# Table `name` of group `group` of each file, read in one new R process.
ce_read_elsewhere <- function(files, group = "g", name = "u") {
  callr::r(function(lib, files, group, name) {
    .libPaths(c(lib, .libPaths()))
    loadNamespace("zelqa")
    lapply(files, function(f) .Call("_zelqa_zelqa_read_audit_rcpp", f, group, name, PACKAGE = "zelqa")$tables[[1]])
  }, list(lib = .libPaths()[1], files = files, group = group, name = name))
}

test_that("an R error met anywhere in a call leaves the file whole and later calls committed", {
  m <- ce_module()
  new <- ce_tables(4)["t"]
  added <- list(n = ce_tables(5)$t)  # a table added: an added table alone used to be kept
  throttle <- function(code) withr::with_envvar(c(R_DATATABLE_THROTTLE = "abc"), code)
  # error: the text expected; after: TRUE where the error comes after the
  # call was committed (the new table stored), FALSE where before.
  cases <- list(
    "argument conversion (a value R's coercion would warn about)" = list(
      run = function(f) withr::with_options(list(warn = 2),
        zq("_zelqa_reliability_gram_block", f, "g", "t", "out", 1e10, NULL, FALSE)),
      error = "argument 'block': 1e+10 is out of the integer range", after = FALSE),
    "the random-number state" = list(
      run = function(f) {
        assign(".Random.seed", "x", envir = globalenv())
        on.exit(rm(".Random.seed", envir = globalenv()))
        withr::with_options(list(warn = 2), save_audit(f, new))
      },
      error = ".Random.seed", after = FALSE),
    "a library warning made an error" = list(
      run = function(f) throttle(withr::with_options(list(warn = 2), save_audit(f, new))),
      error = "Ignoring invalid R_DATATABLE_THROTTLE", after = TRUE),
    "a warning handler's stop()" = list(
      run = function(f) throttle(withCallingHandlers(save_audit(f, new), warning = function(w) stop("handler's error"))),
      error = "handler's error", after = TRUE),
    "an R error Rcpp made a C++ exception" = list(
      run = function(f) m("t_save_then", f, "g", added, 0L, function() stop("R code's error")),
      error = "R code's error", after = FALSE),
    "an interrupt" = list(
      run = function(f) tryCatch(m("t_save_then", f, "g", added, 1L, NULL), interrupt = function(e) stop("interrupted")),
      error = "interrupted", after = FALSE),
    "a raw jump through the call's frames" = list(
      run = function(f) m("t_save_then_r_error", f, "g", added, 1),
      error = "VECTOR_ELT() can only be applied", after = FALSE))
  files <- character()
  for (what in names(cases)) {
    case <- cases[[what]]
    f <- ce_file()
    before <- ce_md5(f)
    expect_error(case$run(f), case$error, fixed = TRUE, label = what)
    if (case$after) {
      expect_identical(stored(f, "g", "t")$t, new$t, label = paste(what, ": committed whole"))
    } else {
      expect_identical(ce_md5(f), before, label = paste(what, ": the file is as before"))
    }
    expect_false(file.exists(paste0(f, "-journal")), label = paste(what, ": no journal"))
    # The next call of this process writes and commits.
    save_audit(f, list(u = ce_tables(7)$u))
    files <- c(files, f)
  }
  got <- ce_read_elsewhere(files)
  for (i in seq_along(files)) expect_identical(got[[i]], ce_tables(7)$u, label = names(cases)[i])
  for (f in files) expect_false(file.exists(paste0(f, "-journal")))
  expect_equal(unname(m("t_open_files")[1:3]), c(0, 0, 0), label = "files, datasets and groups left open")
})

test_that("an R error before a call from a deep R stack leaves no call open", {
  f <- ce_file()
  assign(".Random.seed", "x", envir = globalenv())
  withr::with_options(list(warn = 2), expect_error(zq("_zelqa_zelqa_read_blocks_rcpp", f, "g", "t"), ".Random.seed"))
  rm(".Random.seed", envir = globalenv())
  deep <- function(n) if (n > 0) deep(n - 1) else save_audit(f, list(t = ce_tables(3)$t))
  deep(200)
  expect_false(file.exists(paste0(f, "-journal")))
  # Another process reads the new table at once (no lock left behind).
  t0 <- Sys.time()
  expect_identical(ce_read_elsewhere(f, name = "t")[[1]], ce_tables(3)$t)
  expect_lt(as.numeric(difftime(Sys.time(), t0, units = "secs")), 15)
})

test_that("a routine called while another call is under way is refused and changes nothing", {
  m <- ce_module()
  f <- ce_file()
  other <- ce_file()
  before <- ce_md5(other)
  inner <- NULL
  # R code run inside a call (here through the test module) calls a routine.
  m("t_save_then", f, "g", list(n = ce_tables(2)$t), 0L, function() {
    inner <<- tryCatch(save_audit(other, list(t = ce_tables(9)$t)), error = conditionMessage)
  })
  expect_identical(inner, paste("zelqa_save_audit_rcpp cannot run while another call of this package is under way",
                                "in this process (from a finaliser or R code run inside that call); call it after",
                                "that call has ended"))
  expect_identical(ce_md5(other), before)
  expect_false(file.exists(paste0(other, "-journal")))
  # The outer call went on and committed.
  expect_identical(stored(f, "g", "n")$n, ce_tables(2)$t)
  # A warning handler runs once the call is over: a routine it calls is not
  # nested, and both calls commit.
  withr::with_envvar(c(R_DATATABLE_THROTTLE = "abc"), withCallingHandlers(
    save_audit(f, list(t = ce_tables(6)$t)),
    warning = function(w) {
      suppressWarnings(save_audit(other, list(t = ce_tables(8)$t)))  # (it warns too)
      invokeRestart("muffleWarning")
    }))
  got <- ce_read_elsewhere(c(f, other), name = "t")
  expect_identical(got[[1]], ce_tables(6)$t)
  expect_identical(got[[2]], ce_tables(8)$t)
})

test_that("finalisers run inside a call neither nest a call nor close the call's files", {
  m <- ce_module()
  f <- ce_file()
  other <- ce_file()
  before <- ce_md5(other)
  h <- m("t_hold", f)
  refused <- NULL
  e <- new.env()
  reg.finalizer(e, function(e) refused <<- tryCatch(save_audit(other, list(t = diag(2))), error = conditionMessage))
  rm(h, e)
  open_in_call <- m("t_gc_in_call")
  expect_match(refused, "zelqa_save_audit_rcpp cannot run while another call of this package is under way",
               fixed = TRUE)
  expect_identical(ce_md5(other), before)
  expect_identical(open_in_call, 1, label = "the collected held file stays open while the call runs")
  expect_identical(unname(m("t_open_files")[1]), 0, label = "and is released once the call has ended")
  save_audit(f, list(t = ce_tables(3)$t))
  expect_identical(ce_read_elsewhere(f, name = "t")[[1]], ce_tables(3)$t)
})

test_that("a masked as.list in the workspace leaves stored names alone", {
  f <- ce_file()
  assign("as.list", function(x, ...) list(c("p", "q", "r"), c("W", "X", "Y", "Z")), envir = globalenv())
  on.exit(rm("as.list", envir = globalenv()), add = TRUE)
  x <- ce_tables(2)$t
  save_audit(f, list(plain = x))
  expect_null(dimnames(stored(f, "g", "plain")$plain))
  named <- x
  dimnames(named) <- list(c("a", "b", "c"), NULL)
  save_audit(f, list(named = named))
  expect_identical(dimnames(stored(f, "g", "named")$named), list(c("a", "b", "c"), NULL))
  # Attribute lists given as named vectors are converted as base R's as.list does.
  zq("_zelqa_zelqa_write_manifest_rcpp", f, "g", c(run = "r1"), "g", list(plain = c(k = 2.5, j = 1)))
  man <- zq("_zelqa_zelqa_read_manifest_rcpp", f, "g", "g")
  expect_identical(man$group$run, "r1")
  expect_identical(man$datasets$plain[c("k", "j")], list(k = 2.5, j = 1))
  zq("_zelqa_zelqa_write_attrs_rcpp", f, "g", "named", c(n = 3L))
  expect_identical(zq("_zelqa_zelqa_read_attrs_rcpp", f, "g", "named")$n, 3L)
})

test_that("each cause warns once per call, after the call", {
  f <- tmp_h5()
  write_tables(f, "src", analysis_fixture())
  seen <- character()
  withr::with_envvar(c(R_DATATABLE_NUM_THREADS = "abc", R_DATATABLE_THROTTLE = "x"), withCallingHandlers(
    res <- zq("_zelqa_zelqa_rcpp", f, "src", c("a", "b", "c"), 1L, 1L, NULL, TRUE, TRUE, "auto", "w", "res", NULL),
    warning = function(w) {
      # The call is over: its results are committed.
      expect_false(file.exists(paste0(f, "-journal")))
      seen <<- c(seen, conditionMessage(w))
      invokeRestart("muffleWarning")
    }))
  expect_length(grep("R_DATATABLE_NUM_THREADS", seen, fixed = TRUE), 1)
  expect_length(grep("R_DATATABLE_THROTTLE", seen, fixed = TRUE), 1)
  expect_identical(seen, unique(seen))
  expect_identical(nrow(read_ds(f, "res", "Y")), 10L)
})

test_that("a call that writes two files names those committed when the second cannot be", {
  so <- build_test_module("faults")
  d <- normalizePath(withr::local_tempdir())
  res <- fault_child(so, function(call, kills, failures, d, x) {
    pair <- function(i) {
      fs <- file.path(d, paste0(c("a", "b"), i, ".h5"))
      for (f in fs) call("t_save", f, "g", list(t = x * 0))
      fs
    }
    clean <- pair(0)
    n <- call("t_save_two", clean[1], clean[2], "g", list(t = x), 0, 1)
    # The faults at the commit's operations: the second file's mark is one.
    pairs <- lapply(1:12, pair)
    before <- lapply(pairs, tools::md5sum)
    errs <- failures(n + 1:12, function(i, kind) call("t_save_two", pairs[[i]][1], pairs[[i]][2], "g",
                                                       list(t = x), n + i, 1))
    list(errs = errs, pairs = pairs, before = before)
  }, list(d = d, x = diag(3) * 2))
  k <- grep("the call's other files were committed", res$errs, fixed = TRUE)
  expect_gte(length(k), 1)
  for (i in k) {
    err <- res$errs[i]
    expect_false(grepl("the call was rolled back", err, fixed = TRUE))
    # The file named committed holds the new table, the other is as before.
    done <- regmatches(err, regexpr("committed: '[^']+'", err))
    done <- sub("^committed: '(.*)'$", "\\1", done)
    expect_true(done %in% res$pairs[[i]])
    other <- setdiff(res$pairs[[i]], done)
    expect_identical(stored(done, "g", "t")$t, diag(3) * 2)
    expect_identical(unname(tools::md5sum(other)), unname(res$before[[i]][other]))
    for (f in res$pairs[[i]]) expect_false(file.exists(paste0(f, "-journal")))
  }
})

# The outcome of `expr`, with a calling handler that counts warnings and
# notes whether a routine called from it is refused (a call is under way):
# the value or the error's message, the warnings' texts, and the refusals.
ce_watched <- function(expr, probe) {
  warned <- character()
  inside <- 0L
  value <- tryCatch(withCallingHandlers(expr, warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    nested <- tryCatch({ probe(); "" }, error = conditionMessage)
    if (grepl("while another call of this package is under way", nested, fixed = TRUE)) inside <<- inside + 1L
    invokeRestart("muffleWarning")
  }), error = function(e) structure(conditionMessage(e), class = "refused"))
  list(value = value, warned = warned, inside = inside)
}

test_that("a table of the conversions that used to raise R warnings", {
  f <- tmp_h5()
  write_tables(f, "src", analysis_fixture())
  zq("_zelqa_zelqa_getK_rcpp", f, "src", c("a", "b", "c"), "w")
  probe <- function() zq("_zelqa_zelqa_list_group_rcpp", f, "src")
  xkx <- function(threads) zq("_zelqa_zelqa_XKX_rcpp", f, "w", c("a", "b", "c"), 2L, c(1, 1, 1), threads)
  reference <- xkx(NULL)
  bytes <- function(x) { Encoding(x) <- "bytes"; x }
  assign("as.character", function(x, ...) stop("the workspace's as.character ran"), envir = globalenv())
  on.exit(rm("as.character", envir = globalenv()), add = TRUE)
  # call; error: the refusal (NULL: the call runs); warning: the library's
  # warning raised at the call's end (NULL: none).
  cases <- list(
    "a thread count beyond the integer range clamps to the budget" = list(
      call = quote(xkx(3e10)), error = NULL, warning = NULL, value = reference),
    "and one below it to a single thread" = list(call = quote(xkx(-3e10)), error = NULL, warning = NULL,
                                                 value = reference),
    "a count beyond the integer range" = list(
      call = quote(zq("_zelqa_zelqa_scores_rcpp", f, "w", "a", 3e10, "res")),
      error = "argument 'ncomp': 3e+10 is out of the integer range", warning = NULL),
    "a block size of Inf" = list(
      call = quote(zq("_zelqa_reliability_gram_block", f, "src", "a", "out", Inf, NULL, FALSE)),
      error = "argument 'block': Inf is out of the integer range", warning = NULL),
    "an integer vector element beyond the range" = list(
      call = quote(zq("_zelqa_reliability_gramc_block_mem", diag(2), c(1, -5e9))),
      error = "argument 'present': -5e+09 is out of the integer range", warning = NULL),
    "a complex number whose imaginary part is dropped" = list(
      call = quote(zq("_zelqa_zelqa_lambda_gram_rcpp", f, "src", "a", 2L, TRUE, 1e-8 + 1i, FALSE)),
      error = NULL, warning = "imaginary parts discarded in coercion"),
    "names given as a factor (never through the workspace's as.character)" = list(
      call = quote(zq("_zelqa_zelqa_read_dimensions_rcpp", f, "src", factor(c("a", "b")))),
      error = "argument 'datasets': Expecting a string vector: [type=integer; required=STRSXP].", warning = NULL),
    "a path marked as bytes" = list(
      call = quote(zq("_zelqa_zelqa_read_dimensions_rcpp", bytes(f), "src", "a")), error = NULL, warning = NULL))
  for (what in names(cases)) {
    case <- cases[[what]]
    before <- unname(tools::md5sum(f))
    got <- ce_watched(eval(case$call), probe)
    expect_identical(got$inside, 0L, label = paste(what, ": no handler ran inside the call"))
    expect_identical(got$warned, if (is.null(case$warning)) character() else case$warning, label = what)
    if (is.null(case$error)) {
      expect_false(inherits(got$value, "refused"), label = paste(what, ":", unclass(got$value)))
      if (!is.null(case$value)) expect_identical(got$value, case$value, label = what)
    } else {
      expect_identical(unclass(got$value), case$error, label = what)
      expect_identical(unname(tools::md5sum(f)), before, label = paste(what, ": nothing written"))
    }
    # With warn = 2 the library's warning is an error once the call is over.
    if (!is.null(case$warning)) {
      expect_error(withr::with_options(list(warn = 2), eval(case$call)), case$warning, fixed = TRUE)
    }
    expect_false(file.exists(paste0(f, "-journal")), label = what)
  }
})

test_that("a call rolled back for an interrupt while interrupts are suspended ends in an error", {
  m <- test_module("unfinished")
  f <- tmp_h5()
  set.seed(51)
  write_tables(f, "src", list(a = matrix(rnorm(12), 4, 3), b = matrix(rnorm(18), 6, 3)))
  before <- unname(tools::md5sum(f))
  x <- matrix(as.double(1:20), 5, 4)
  got <- tryCatch(suspendInterrupts(m("t_unfinished_case", "resave", f, x, 1)),
                  interrupt = function(e) "interrupted", error = conditionMessage)
  expect_identical(got, "the call was interrupted, and rolled back")
  expect_identical(unname(tools::md5sum(f)), before)
  expect_false(file.exists(paste0(f, "-journal")))
  # Interrupts not suspended: R's own interrupt, as before.
  got <- tryCatch(m("t_unfinished_case", "resave", f, x, 1), interrupt = function(e) "interrupted",
                  error = conditionMessage)
  expect_identical(got, "interrupted")
  expect_identical(unname(tools::md5sum(f)), before)
})

test_that("a time limit reached inside a long write is reported as itself, and the write rolled back", {
  d <- normalizePath(withr::local_tempdir())
  f <- file.path(d, "f.h5")
  write_tables(f, "g", list(t = matrix(0, 2, 2)))
  before <- unname(tools::md5sum(f))
  res <- callr::r(function(lib, f) {
    .libPaths(c(lib, .libPaths()))
    loadNamespace("zelqa")
    set.seed(5)
    x <- matrix(runif(4e7), 8000, 5000)  # a write of seconds, between whose chunks R is asked
    t0 <- Sys.time()
    setTimeLimit(elapsed = 1, transient = TRUE)
    got <- tryCatch({
      .Call("_zelqa_zelqa_save_audit_rcpp", f, "g", list(t = x, big = x), list(), PACKAGE = "zelqa")
      "ok"
    }, interrupt = function(e) "interrupted", error = conditionMessage)
    setTimeLimit()
    list(got = got, secs = as.numeric(difftime(Sys.time(), t0, units = "secs")))
  }, list(lib = .libPaths()[1], f = f))
  expect_identical(res$got, "reached elapsed time limit")
  expect_gt(res$secs, 1)  # it came from inside the call
  expect_identical(unname(tools::md5sum(f)), before)
  expect_false(file.exists(paste0(f, "-journal")))
})

test_that("a locked .Random.seed ends a routine after its own error, and a hold is not left taken", {
  f <- ce_file()
  set.seed(3)
  lockBinding(".Random.seed", globalenv())
  unlocked <- FALSE
  unlock <- function() if (!unlocked) { unlockBinding(".Random.seed", globalenv()); unlocked <<- TRUE }
  on.exit(unlock(), add = TRUE)
  locked <- "cannot change value of locked binding for '.Random.seed'"
  # A call that fails on its own: its error first.
  own <- tryCatch(save_audit(f, list(t = matrix(1:4, 2))), error = conditionMessage)
  # A call that succeeds: committed, then the state's error alone.
  done <- tryCatch(save_audit(f, list(n = diag(2))), error = conditionMessage)
  # A hold: the handle never reaches the user, and the hold is undone.
  held <- tryCatch(zq("_zelqa_zelqa_hold_file_rcpp", f), error = conditionMessage)
  unlock()
  expect_match(own, paste0("^zelqa_save_audit_rcpp: table 't' must be a double matrix.*; ", locked, "$"))
  expect_identical(done, locked)
  expect_identical(held, locked)
  expect_identical(stored(f, "g", "n")$n, diag(2))
  # Another process writes the file at once: it is not held.
  t0 <- Sys.time()
  wrote <- callr::r(function(lib, f) {
    .libPaths(c(lib, .libPaths()))
    loadNamespace("zelqa")
    tryCatch({
      .Call("_zelqa_zelqa_save_audit_rcpp", f, "g", list(w = diag(3)), list(), PACKAGE = "zelqa")
      "ok"
    }, error = conditionMessage)
  }, list(lib = .libPaths()[1], f = f))
  expect_identical(wrote, "ok")
  expect_lt(as.numeric(difftime(Sys.time(), t0, units = "secs")), 15)
  expect_identical(stored(f, "g", "w")$w, diag(3))
})

test_that("a failed call whose commit fails too says its own error first", {
  so <- build_test_module("faults")
  f <- ce_file()
  res <- fault_child(so, function(call, kills, failures, f, dir) {
    copy <- function() {
      g <- tempfile(fileext = ".h5", tmpdir = dir)
      file.copy(f, g)
      g
    }
    n <- call("t_save_fault", copy(), "g", list(n = diag(2)), 0, 1)
    files <- replicate(8, copy())
    errs <- failures(n + 1:8, function(i, kind) call("t_save_then_fail", files[i], "g", list(n = diag(2)), n + i, 1))
    list(errs = errs, files = files)
  }, list(f = f, dir = withr::local_tempdir()))
  k <- grep("could not be marked as committed", res$errs, fixed = TRUE)
  expect_gte(length(k), 1)
  for (i in k) {
    expect_match(res$errs[i], "^the call's own failure; Committing '", label = res$errs[i])
    expect_match(res$errs[i], "No space left on device|Input/output error", label = res$errs[i])
  }
  # Where the commit went well, the call's own error alone.
  expect_true("the call's own failure" %in% res$errs)
})
