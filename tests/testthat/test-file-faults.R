# The user's file survives real faults: a process killed during the analysis,
# a full disk, a second process writing the same file, and failed writes in
# the process that goes on. Every fault runs in a child process on a small
# file; the parent then checks that the file opens, the input tables are
# exactly what they were and the analysis reruns to the clean result.

fault_lib <- function() Sys.getenv("ZELQA_TEST_LIB")

# Three tables over 300 individuals, with individuals missing from each.
fault_tables <- function() {
  set.seed(20)
  ids <- sprintf("i%03d", 1:300)
  mk <- function(rows, p, pre) {
    matrix(rnorm(length(rows) * p), length(rows), p, dimnames = list(rows, paste0(pre, seq_len(p))))
  }
  list(a = mk(ids[1:280], 6, "a"), b = mk(ids[11:300], 30, "b"), c = mk(sort(sample(ids, 250)), 4, "c"))
}

# Children run one thread each (the machine may be shared; the results do
# not depend on it).
one_thread <- function(env = parent.frame()) withr::local_envvar(OMP_NUM_THREADS = "1", .local_envir = env)

# A fresh file holding the tables under "src".
fault_file <- function(env = parent.frame()) {
  f <- tmp_h5(env)
  write_tables(f, "src", fault_tables())
  f
}

# The R code of one analysis on the file named by `f` (normalisation and
# scores included, so every step writes).
analysis_code <- paste(
  'run <- function(f) .Call("_zelqa_zelqa_rcpp", f, "src", c("a", "b", "c"), 2L, 1L, NULL, TRUE, TRUE,',
  '"auto", "w", "res", 1L, PACKAGE = "zelqa")')
run_fault_analysis <- function(f) {
  zq("_zelqa_zelqa_rcpp", f, "src", c("a", "b", "c"), 2L, 1L, NULL, TRUE, TRUE, "auto", "w", "res", 1L)
}

# What a finished analysis leaves: eigenvalues and the consensus.
analysis_outcome <- function(f, res) list(eig = res$eig_values, Y = read_ds(f, "res", "Y"))

# The clean outcome, from a run on an untouched file (computed once).
clean_outcome <- local({
  value <- NULL
  function() {
    if (is.null(value)) {
      f <- fault_file()
      value <<- analysis_outcome(f, run_fault_analysis(f))
    }
    value
  }
})

# Writes an R script that loads the package and defines run(), followed by
# `code`; returns its path.
child_script <- function(code, env = parent.frame()) {
  path <- withr::local_tempfile(fileext = ".R", .local_envir = env)
  writeLines(c(sprintf('.libPaths(c(%s, .libPaths()))', deparse(fault_lib())),
               "suppressPackageStartupMessages(library(zelqa))", analysis_code,
               "args <- commandArgs(trailingOnly = TRUE)", code), path)
  path
}

rscript <- function() file.path(R.home("bin"), "Rscript")

# Runs a script in a child process, under a shell prefix (limits); returns
# the exit status and the lines the child printed.
run_child <- function(script, args = character(), prefix = "") {
  cmd <- paste(prefix, "exec", shQuote(rscript()), shQuote(script), paste(shQuote(args), collapse = " "))
  out <- suppressWarnings(system2("bash", c("-c", shQuote(cmd)), stdout = TRUE, stderr = TRUE))
  list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"), out = out)
}

# The value of the line "<key>: ..." a child printed.
child_value <- function(res, key) {
  line <- grep(paste0("^", key, ": "), res$out, value = TRUE)
  if (length(line)) sub(paste0("^", key, ": "), "", line[1]) else NA_character_
}

# After a fault: the file opens with an independent reader, the input tables
# are exactly the tables written, and a rerun (in a child, so that a crash is
# a failure, not the end of the suite) gives the clean outcome.
expect_file_survived <- function(f, label) {
  h <- tryCatch(hdf5r::H5File$new(f, mode = "r"), error = function(e) NULL)
  expect_false(is.null(h), label = paste(label, ": the file opens"))
  if (!is.null(h)) h$close_all()
  tabs <- fault_tables()
  expect_identical(stored(f, "src", names(tabs)), tabs, label = paste(label, ": inputs intact"))
  rerun <- callr::r(function(lib, f) {
    .libPaths(c(lib, .libPaths()))
    library(zelqa)
    res <- .Call("_zelqa_zelqa_rcpp", f, "src", c("a", "b", "c"), 2L, 1L, NULL, TRUE, TRUE, "auto", "w",
                 "res", 1L, PACKAGE = "zelqa")
    list(eig = res$eig_values,
         Y = unname(.Call("_zelqa_zelqa_read_blocks_rcpp", f, "res", "Y", PACKAGE = "zelqa")$values[[1]]))
  }, args = list(lib = fault_lib(), f = f))
  expect_equal(rerun, clean_outcome(), tolerance = 1e-10, label = paste(label, ": rerun"))
}

test_that("a kill -9 at any moment of the analysis leaves the inputs and a clean rerun", {
  # The child runs the analysis over and over, so every delay lands inside one.
  one_thread()
  script <- child_script(c('writeLines("go", args[2])', "repeat run(args[1])"))
  for (delay in c(0.1, 0.6, 1.4)) {
    label <- sprintf("kill after %.2f s", delay)
    f <- fault_file()
    marker <- withr::local_tempfile()
    p <- processx::process$new(rscript(), c(script, f, marker))
    deadline <- Sys.time() + 30
    while (!file.exists(marker) && p$is_alive() && Sys.time() < deadline) Sys.sleep(0.01)
    Sys.sleep(delay)
    expect_true(p$is_alive(), label = label)
    p$kill()
    p$wait()
    expect_file_survived(f, label)
  }
})

test_that("a file-size limit during the analysis is an error naming the cause, not a crash", {
  one_thread()
  script <- child_script(c(
    'msg <- tryCatch({ run(args[1]); "none" }, error = function(e) conditionMessage(e))',
    'cat("error: ", msg, "\\n", sep = "")',
    # The same process opens the file again, with hdf5r and with the library.
    'h <- tryCatch({ x <- hdf5r::H5File$new(args[1], mode = "r"); x$close_all(); "yes" }, error = function(e) conditionMessage(e))',
    'cat("hdf5r: ", h, "\\n", sep = "")',
    'z <- tryCatch({ x <- .Call("_zelqa_zelqa_hold_file_rcpp", args[1], PACKAGE = "zelqa");',
    '  .Call("_zelqa_zelqa_release_file_rcpp", x, PACKAGE = "zelqa"); "yes" }, error = function(e) conditionMessage(e))',
    'cat("zelqa: ", z, "\\n", sep = "")'))
  f0 <- fault_file()
  base_kb <- ceiling(file.size(f0) / 1024)
  # Limits from just above the inputs to well into the analysis.
  for (extra_kb in c(8, 300, 1500)) {
    label <- sprintf("limit +%d KiB", extra_kb)
    f <- fault_file()
    res <- run_child(script, f, sprintf("trap '' XFSZ; ulimit -f %d;", base_kb + extra_kb))
    expect_identical(res$status, 0L, label = label)
    expect_match(child_value(res, "error"), ": File too large$", label = label)
    expect_identical(child_value(res, "hdf5r"), "yes", label = label)
    expect_identical(child_value(res, "zelqa"), "yes", label = label)
    expect_file_survived(f, label)
  }
})

test_that("a full disk during the analysis is an error naming the cause", {
  skip_if_not(Sys.info()[["effective_user"]] == "root", "mounting needs root")
  dir <- withr::local_tempdir()
  mounted <- system2("mount", c("-t", "tmpfs", "-o", "size=3m", "tmpfs", shQuote(dir)),
                     stdout = FALSE, stderr = FALSE) == 0
  skip_if_not(mounted, "mounting a tmpfs failed")
  one_thread()
  withr::defer(system2("umount", c("-l", shQuote(dir))))
  f0 <- fault_file()
  f <- file.path(dir, "data.h5")
  file.copy(f0, f)
  script <- child_script(c(
    'msg <- tryCatch({ run(args[1]); "none" }, error = function(e) conditionMessage(e))',
    'cat("error: ", msg, "\\n", sep = "")'))
  res <- run_child(script, f)
  expect_identical(res$status, 0L)
  expect_match(child_value(res, "error"), ": No space left on device$")
  # With space again, the file is whole and the analysis reruns cleanly.
  g <- tmp_h5()
  file.copy(f, g, overwrite = TRUE)
  expect_file_survived(g, "full tmpfs")
})

test_that("a second process that wants to write a file held open by the first is refused at once", {
  one_thread()
  f <- fault_file()
  go <- withr::local_tempfile()
  marker <- withr::local_tempfile()
  # The first writer holds the file, signals, waits for the go file, then
  # runs the analysis through its held file and prints the outcome.
  first <- child_script(c(
    'h <- .Call("_zelqa_zelqa_hold_file_rcpp", args[1], PACKAGE = "zelqa")',
    'writeLines("held", args[2])',
    'while (!file.exists(args[3])) Sys.sleep(0.01)',
    'res <- run(args[1])',
    '.Call("_zelqa_zelqa_release_file_rcpp", h, PACKAGE = "zelqa")',
    'saveRDS(res$eig_values, args[4])'))
  eig_file <- withr::local_tempfile(fileext = ".rds")
  p <- processx::process$new(rscript(), c(first, f, marker, go, eig_file))
  deadline <- Sys.time() + 30
  while (!file.exists(marker) && p$is_alive() && Sys.time() < deadline) Sys.sleep(0.01)
  expect_true(p$is_alive())

  refused <- sprintf(paste("'%s' is held open for writing by another process (zelqa_hold_file_rcpp);",
                           "try again when it has been released"), f)
  second <- child_script(c(
    'say <- function(key, expr) cat(key, ": ", tryCatch({ force(expr); "ok" }, error = function(e) conditionMessage(e)), "\\n", sep = "")',
    'say("analysis", run(args[1]))',
    'say("save", .Call("_zelqa_zelqa_save_audit_rcpp", args[1], "src", list(d = matrix(1)), list(), PACKAGE = "zelqa"))',
    'say("hold", .Call("_zelqa_zelqa_hold_file_rcpp", args[1], PACKAGE = "zelqa"))',
    'say("read", .Call("_zelqa_zelqa_read_dimensions_rcpp", args[1], "src", "a", PACKAGE = "zelqa"))'))
  res <- run_child(second, f)
  expect_identical(res$status, 0L)
  for (key in c("analysis", "save", "hold")) expect_identical(child_value(res, key), refused, label = key)
  expect_identical(child_value(res, "read"), "ok")  # readers take no lock

  writeLines("go", go)
  p$wait(120000)
  expect_identical(p$get_exit_status(), 0L)
  expect_equal(readRDS(eig_file), clean_outcome()$eig, tolerance = 1e-10)
  expect_equal(read_ds(f, "res", "Y"), clean_outcome()$Y, tolerance = 1e-10)
  expect_identical(stored(f, "src", c("a", "b", "c", "d")), c(fault_tables(), list(d = NULL)))
})

test_that("two analyses started together: one runs, the other runs after it (or is refused after the wait)", {
  one_thread()
  f <- fault_file()
  go <- withr::local_tempfile()
  # Both children load first and start at the same moment.
  script <- child_script(c(
    'while (!file.exists(args[2])) Sys.sleep(0.005)',
    'cat("result: ", tryCatch({ r <- run(args[1]); paste(signif(r$eig_values, 12), collapse = " ") },',
    '  error = function(e) conditionMessage(e)), "\\n", sep = "")'))
  ps <- lapply(1:2, function(i) processx::process$new(rscript(), c(script, f, go), stdout = "|", stderr = "2>&1"))
  Sys.sleep(1)
  writeLines("go", go)
  outs <- vapply(ps, function(p) { p$wait(60000); sub("^result: ", "", grep("^result: ", p$read_all_output_lines(), value = TRUE)[1]) }, "")
  clean <- paste(signif(clean_outcome()$eig, 12), collapse = " ")
  refused <- sprintf("'%s' is being written by another process; try again when that call has ended", f)
  expect_true(all(outs %in% c(clean, refused)), label = paste(outs, collapse = " | "))
  expect_true(clean %in% outs)
  expect_equal(read_ds(f, "res", "Y"), clean_outcome()$Y, tolerance = 1e-10)
  expect_identical(stored(f, "src", c("a", "b", "c")), fault_tables())
})

test_that("files made with persisted free-space tracking still open, read and write", {
  py <- "/usr/bin/python3"
  skip_if_not(file.exists(py) && system2(py, c("-c", shQuote("import h5py")), stdout = FALSE, stderr = FALSE) == 0,
              "h5py is not available")
  f <- tmp_h5()
  code <- sprintf("import h5py; h5py.File(%s, 'w', fs_strategy='fsm', fs_persist=True).close()", deparse(f))
  expect_identical(system2(py, c("-c", shQuote(code))), 0L)
  tabs <- fault_tables()
  write_tables(f, "src", tabs)
  expect_identical(stored(f, "src", names(tabs)), tabs)
  expect_equal(analysis_outcome(f, run_fault_analysis(f)), clean_outcome(), tolerance = 1e-10)
  # The library's own files persist the free-space tracking too.
  g <- fault_file()
  strategy <- function(path) {
    out <- system2(py, c("-c", shQuote(sprintf(
      "import h5py; f = h5py.File(%s, 'r'); print(f.id.get_create_plist().get_file_space_strategy()); f.close()",
      deparse(path)))), stdout = TRUE)
    out[length(out)]
  }
  expect_match(strategy(f), "^\\(0, 1, ")  # (strategy FSM_AGGR, persisted, threshold)
  expect_match(strategy(g), "^\\(0, 1, ")
})

# A table of `rows` x 300 random values (which do not compress) with names.
space_table <- function(rows, seed) {
  set.seed(seed)
  matrix(rnorm(rows * 300), rows, 300, dimnames = list(sprintf("r%04d", seq_len(rows)), sprintf("v%03d", 1:300)))
}

test_that("the space a call frees is reused by the calls that follow", {
  f <- tmp_h5()
  small <- matrix(c(1, 2, 3, 4), 2, 2, dimnames = list(c("p", "q"), c("x", "y")))
  keep <- space_table(300, 1)
  write_tables(f, "g", list(a = space_table(1000, 2), keep = keep))
  # The 2.4 MB of "a" are freed by a call that saves a tiny table in its place.
  write_tables(f, "g", list(a = small))
  freed <- file.size(f)
  # The next calls put tables of that size in that space, whichever call
  # frees it, and reruns of the analysis on the file stay within it.
  write_tables(f, "g", list(b = space_table(1000, 3)))
  expect_lt(file.size(f), freed + 2^16)
  write_tables(f, "g", list(b = small, c = space_table(1000, 4)))
  expect_lt(file.size(f), freed + 2^16)
  expect_identical(stored(f, "g", c("a", "b", "c", "keep")),
                   list(a = small, b = small, c = space_table(1000, 4), keep = keep))
})

test_that("a file made with HDF5's default properties still reads, takes writes and reruns of the analysis", {
  f <- tmp_h5()
  h <- hdf5r::H5File$new(f, mode = "w")
  other <- h$create_group("other")
  other[["v"]] <- as.numeric(1:10)
  h$close_all()
  tabs <- fault_tables()
  write_tables(f, "src", tabs)
  for (run in 1:2) {
    expect_equal(analysis_outcome(f, run_fault_analysis(f)), clean_outcome(), tolerance = 1e-10, label = run)
  }
  write_tables(f, "src", list(b = tabs$a))
  expect_identical(stored(f, "src", c("a", "b", "c")), list(a = tabs$a, b = tabs$a, c = tabs$c))
  h <- hdf5r::H5File$new(f, mode = "r")
  expect_identical(h[["other/v"]]$read(), as.numeric(1:10))
  h$close_all()
})

test_that("a file held across calls by a process that was killed keeps its tables and takes new ones", {
  one_thread()
  # Space freed by an earlier call is listed in the file; the child holds the
  # file, puts a table in that space and one after the file's end, and is
  # killed while it holds the file. Later calls must not allocate over
  # either table.
  f <- tmp_h5()
  small <- matrix(c(1, 2, 3, 4), 2, 2, dimnames = list(c("p", "q"), c("x", "y")))
  write_tables(f, "g", list(a = space_table(1000, 2), keep = space_table(300, 1)))
  write_tables(f, "g", list(a = small))
  script <- child_script(c(
    'h <- .Call("_zelqa_zelqa_hold_file_rcpp", args[1], PACKAGE = "zelqa")',
    'for (t in c("b", "c")) invisible(.Call("_zelqa_zelqa_save_audit_rcpp", args[1], "g", setNames(list(readRDS(args[2])[[t]]), t),',
    '                                       list(), PACKAGE = "zelqa"))',
    'cat("saved: ok\\n")',
    'tools::pskill(Sys.getpid(), tools::SIGKILL)'))
  rds <- withr::local_tempfile(fileext = ".rds")
  saveRDS(list(b = space_table(1000, 3), c = space_table(1200, 4)), rds)
  res <- run_child(script, c(f, rds))
  expect_identical(child_value(res, "saved"), "ok")
  expect_false(res$status == 0)
  for (run in 1:2) {
    write_tables(f, "g", list(d = space_table(1000, 5 + run), e = space_table(1200, 7 + run)))
    expect_identical(stored(f, "g", c("a", "b", "c", "d", "e", "keep")),
                     list(a = small, b = space_table(1000, 3), c = space_table(1200, 4), d = space_table(1000, 5 + run),
                          e = space_table(1200, 7 + run), keep = space_table(300, 1)), label = run)
  }
  write_tables(f, "src", fault_tables())
  expect_equal(analysis_outcome(f, run_fault_analysis(f)), clean_outcome(), tolerance = 1e-10)
})

test_that("a missing file or a dangling link reads as missing, not as a non-HDF5 file", {
  dir <- withr::local_tempdir()
  missing <- file.path(dir, "none.h5")
  link <- file.path(dir, "dangling.h5")
  file.symlink(file.path(dir, "gone.h5"), link)
  text <- file.path(dir, "text.h5")
  writeLines("not hdf5", text)
  for (p in c(missing, link)) {
    expect_error(zq("_zelqa_zelqa_read_dimensions_rcpp", p, "g", "x"), paste("File does not exist:", p), fixed = TRUE)
    expect_error(zq("_zelqa_zelqa_hold_file_rcpp", p), paste("File does not exist:", p), fixed = TRUE)
  }
  expect_error(zq("_zelqa_zelqa_read_dimensions_rcpp", text, "g", "x"), paste0("^File is not in HDF5 format: '", text, "'$"))
})

# A copy, in a temporary folder, of a damaged file kept with the tests
# (xz-compressed): torn-resave.h5, left by a write cut in half while the table
# src/b was saved again, and killed-write-full.h5, left by a kill while data/c
# was overwritten. Both keep sound tables under "extra". Bytes that neither
# these calls nor the faults they showed ever read are zeroed in the kept
# copies, which keeps them small (the table extra/x of torn-resave.h5 holds
# zeros).
damaged_copy <- function(name, env = parent.frame()) {
  f <- file.path(withr::local_tempdir(.local_envir = env), name)
  con <- xzfile(test_path("fixtures", paste0(name, ".xz")), "rb")
  on.exit(close(con))
  writeBin(readBin(con, "raw", 16e6), f)
  f
}

test_that("a call on a damaged group ends in an error naming the file, in bounded memory, and never crashes", {
  one_thread()
  script <- child_script(c(
    'say <- function(key, expr) cat(key, ": ", tryCatch({ force(expr); "ok" }, error = function(e) conditionMessage(e)), "\\n", sep = "")',
    'f <- args[1]; g <- args[2]; d <- as.integer(strsplit(args[4], "x")[[1]])',
    'm <- matrix(seq_len(prod(d)) / 8, d[1], d[2], dimnames = list(paste0("r", seq_len(d[1])), paste0("v", seq_len(d[2]))))',
    'save <- function(g, t) .Call("_zelqa_zelqa_save_audit_rcpp", f, g, t, list(), PACKAGE = "zelqa")',
    'read <- function(g, t) .Call("_zelqa_zelqa_read_audit_rcpp", f, g, t, PACKAGE = "zelqa")$tables',
    # The table saved again, the same call once more in the same process, then
    # the readers of the damaged group.
    'say("save", save(g, setNames(list(m), args[3])))',
    'say("rerun", save(g, setNames(list(m), args[3])))',
    'say("list", .Call("_zelqa_zelqa_list_group_rcpp", f, g, PACKAGE = "zelqa"))',
    'say("read", read(g, args[3]))',
    'say("analysis", .Call("_zelqa_zelqa_rcpp", f, g, c("a", "b", "c"), 2L, 1L, NULL, TRUE, TRUE, "auto", "w",',
    '                      "res", 1L, PACKAGE = "zelqa"))',
    # The sound group reads, and takes a new table, as in any file.
    'kept <- grep("^[.]", .Call("_zelqa_zelqa_list_group_rcpp", f, "extra", PACKAGE = "zelqa"), value = TRUE, invert = TRUE)',
    'saveRDS(read("extra", kept), args[5])',
    'say("save extra", save("extra", list(new = m)))',
    'say("new", stopifnot(identical(read("extra", "new")$new, m)))'))
  cases <- list(list(file = "torn-resave.h5", group = "src", table = "b", dims = "50x10"),
                list(file = "killed-write-full.h5", group = "data", table = "c", dims = "370x60"))
  for (case in cases) {
    label <- case$file
    f <- damaged_copy(case$file)
    h <- hdf5r::H5File$new(f, mode = "r")
    kept <- grep("^[.]", h[["extra"]]$ls()$name, value = TRUE, invert = TRUE)
    expected <- lapply(setNames(kept, kept), function(t) h[[paste0("extra/", t)]]$read())
    h$close_all()
    rds <- withr::local_tempfile(fileext = ".rds")
    # Under a 4 GB address-space limit and a time limit: a read without bound
    # ends the child, which then prints nothing.
    res <- processx::run("bash", c("-c", paste(address_limit(4000000), "exec", shQuote(rscript()), shQuote(script),
                                               shQuote(f), case$group, case$table, case$dims, shQuote(rds))),
                         error_on_status = FALSE, timeout = 60, stderr_to_stdout = TRUE)
    out <- list(status = res$status, out = strsplit(res$stdout, "\n")[[1]])
    expect_false(res$timeout, label = label)
    expect_identical(out$status, 0L, label = label)
    damaged <- paste0(f, " is damaged: the group '", case$group, "' cannot be read")
    for (key in c("save", "rerun", "list", "read", "analysis")) {
      expect_identical(child_value(out, key), damaged, label = paste(label, key))
    }
    got <- readRDS(rds)
    expect_setequal(names(got), kept)
    expect_identical(lapply(got, unname)[kept], expected, label = label)
    expect_identical(child_value(out, "save extra"), "ok", label = label)
    expect_identical(child_value(out, "new"), "ok", label = label)
  }
})

test_that("a new table or group that a damaged group cannot link is an error naming it, and the file still closes", {
  # The group "extra" of this copy keeps its links in a heap whose free-space
  # record is made unreadable: its tables read, but a new link cannot be made.
  f <- damaged_copy("killed-write-full.h5")
  bytes <- readBin(f, "raw", file.size(f))
  at <- grepRaw("FSHD", bytes, fixed = TRUE)
  expect_length(at, 1)
  bytes[at + 8] <- xor(bytes[at + 8], as.raw(0xff))
  writeBin(bytes, f)
  script <- child_script(c(
    'say <- function(key, expr) cat(key, ": ", tryCatch({ force(expr); "ok" }, error = function(e) conditionMessage(e)), "\\n", sep = "")',
    'm <- matrix(1:6 / 4, 2, 3, dimnames = list(c("r1", "r2"), c("a", "b", "c")))',
    'say("save", .Call("_zelqa_zelqa_save_audit_rcpp", args[1], "extra", list(new = m), list(), PACKAGE = "zelqa"))',
    'say("again", .Call("_zelqa_zelqa_save_audit_rcpp", args[1], "extra", list(new = m), list(), PACKAGE = "zelqa"))',
    'say("group", .Call("_zelqa_zelqa_save_audit_rcpp", args[1], "extra/sub", list(new = m), list(), PACKAGE = "zelqa"))',
    'say("read", .Call("_zelqa_zelqa_read_audit_rcpp", args[1], "extra", "m2", PACKAGE = "zelqa"))'))
  # The process must also end cleanly: HDF5 closes its files again at exit.
  res <- run_child(script, f, address_limit(4000000))
  expect_identical(res$status, 0L)
  expect_false(child_value(res, "save") %in% c("ok", NA))
  expect_false(child_value(res, "again") %in% c("ok", NA))
  # The new table is made, then cannot be linked in the group: said with where.
  unlinked <- sprintf("createDataset (File IException): dataset 'extra/new' of file '%s' could not be linked", f)
  expect_identical(child_value(res, "save"), unlinked)
  expect_identical(child_value(res, "again"), unlinked)
  expect_identical(child_value(res, "group"), sprintf(paste0("zelqa_save_audit_rcpp: create_HDF5_groups_ptr (File IException): ",
                                                             "group 'extra/sub' of file '%s' could not be linked"), f))
  expect_identical(child_value(res, "read"), "ok")
  h <- hdf5r::H5File$new(f, mode = "r")
  expect_false(h$exists("extra/new"))
  expect_false(h$exists("extra/sub"))
  h$close_all()
})

# unclosed-fsm.h5 (kept with the tests, xz-compressed): written by h5py with
# persisted free-space tracking, whose last writer deleted two tables, flushed
# and ended without closing the file: its persisted free-space header lies
# beyond the file's end, so HDF5 cannot close the file once it is opened for
# writing. Tables data/a, data/b, data/c with their names, data/filler5,
# other/keep.
test_that("writing calls on a file left with stale persisted free-space information succeed and keep its tables", {
  one_thread()
  script <- child_script(c(
    'say <- function(key, expr) cat(key, ": ", tryCatch({ force(expr); "ok" }, error = function(e) conditionMessage(e)), "\\n", sep = "")',
    'f <- args[1]',
    'm <- matrix(seq_len(24) / 8, 12, 2, dimnames = list(sprintf("P%02d", 1:12), c("n1", "n2")))',
    'save <- function(t) .Call("_zelqa_zelqa_save_audit_rcpp", f, "data", setNames(list(m), t), list(), PACKAGE = "zelqa")',
    'switch(args[2],',
    '  attrs = say("call", .Call("_zelqa_zelqa_write_attrs_rcpp", f, "data", "c", list(k = 1), PACKAGE = "zelqa")),',
    '  save = say("call", save("b")),',
    '  analysis = say("call", .Call("_zelqa_zelqa_rcpp", f, "data", c("a", "b", "c"), 2L, 1L, NULL, TRUE, TRUE,',
    '                               "auto", "w", "res", 1L, PACKAGE = "zelqa")),',
    '  held = { h <- .Call("_zelqa_zelqa_hold_file_rcpp", f, PACKAGE = "zelqa"); say("call", save("b"))',
    '           .Call("_zelqa_zelqa_release_file_rcpp", h, PACKAGE = "zelqa") })',
    # A later call in the same process, on the file as the call left it.
    'say("again", save("d"))'))
  m <- matrix(seq_len(24) / 8, 12, 2, dimnames = list(sprintf("P%02d", 1:12), c("n1", "n2")))
  before <- stored(damaged_copy("unclosed-fsm.h5"), "data", c("a", "b", "c"))
  for (case in c("attrs", "save", "analysis", "held")) {
    f <- damaged_copy("unclosed-fsm.h5")
    res <- run_child(script, c(f, case))
    expect_identical(res$status, 0L, label = case)
    expect_identical(child_value(res, "call"), "ok", label = case)
    expect_identical(child_value(res, "again"), "ok", label = case)
    expected <- before
    if (case %in% c("save", "held")) expected$b <- m
    expect_identical(stored(f, "data", c("a", "b", "c", "d")), c(expected, list(d = m)), label = case)
    h <- hdf5r::H5File$new(f, mode = "r")
    if (case == "attrs") expect_identical(hdf5r::h5attr(h[["data/c"]], "k"), 1, label = case)
    expect_true(h$exists("other/keep"), label = case)
    h$close_all()
  }
})

test_that("a file whose close fails is rolled back, named in the error and never touched again", {
  # The test build keeps the stale free-space information, as a library
  # without the means to drop it would: HDF5 then fails to close the file.
  so <- build_test_module("call_lock")
  f <- damaged_copy("unclosed-fsm.h5")
  before <- unname(tools::md5sum(f))
  out <- fault_child(so, function(call, kills, failures, f) {
    say <- function(expr) tryCatch({ force(expr); "ok" }, error = conditionMessage)
    list(failed = say(call("t_cl_write_attrs", f, "data", "c", list(k = 1), c(trust_persisted_free_space = 1))),
         md5 = unname(tools::md5sum(f)),
         again = say(call("t_cl_write_attrs", f, "data", "c", list(k = 2), numeric(0))))
  }, list(f = f))
  expect_match(out$failed, paste0("^Closing '", f, "' failed"))
  expect_identical(out$md5, before)
  expect_identical(out$again, "ok")
  h <- hdf5r::H5File$new(f, mode = "r")
  expect_identical(hdf5r::h5attr(h[["data/c"]], "k"), 2)
  h$close_all()
})

test_that("a process whose close failed exits normally, with its own status, the text giving HDF5's cause", {
  # HDF5 keeps the identifier of a file whose close failed over memory it
  # freed; its shutdown at the exit would close it again. The child ends
  # after the failed close and a later call (or, with a status, by q()).
  so <- build_test_module("call_lock")
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(
    "args <- commandArgs(trailingOnly = TRUE)",
    "invisible(loadNamespace('Rcpp'))",
    "dll <- dyn.load(args[1])",
    "call <- function(r, ...) .Call(getNativeSymbolInfo(r, dll), ...)",
    "say <- function(key, expr) cat(key, ': ', tryCatch({ force(expr); 'ok' }, error = conditionMessage), '\\n', sep = '')",
    "say('failed', call('t_cl_write_attrs', args[2], 'data', 'c', list(k = 1), c(trust_persisted_free_space = 1)))",
    "say('again', call('t_cl_write_attrs', args[2], 'data', 'c', list(k = 2), numeric(0)))",
    "if (args[3] != '0') q(status = as.integer(args[3]))"), script)
  for (status in c(0L, 3L)) {
    f <- damaged_copy("unclosed-fsm.h5")
    res <- run_child(script, c(so, f, status))
    expect_identical(res$status, status)
    expect_false(any(grepl("segfault|irrecoverable", res$out)))
    expect_match(child_value(res, "failed"), paste0("^Closing '", f, "' failed: addr overflow, addr = [0-9]+"))
    expect_identical(child_value(res, "again"), "ok")
  }
})
