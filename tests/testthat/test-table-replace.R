# Replacing a stored table: within one routine call the old table and its
# names are removed and the new table written into their space, so re-saving
# does not grow the file; the call is all or nothing, so a kill, a full disk
# or a refusal never leaves a lost or half-written table. Nothing under the
# hidden names that earlier versions staged copies under is taken or deleted,
# except such a copy carrying exactly the library's mark.

save_audit <- function(f, g, tables, attrs = list()) zq("_zelqa_zelqa_save_audit_rcpp", f, g, tables, attrs)
read_audit <- function(f, g, names) zq("_zelqa_zelqa_read_audit_rcpp", f, g, names)
members <- function(f, g) zq("_zelqa_zelqa_list_group_rcpp", f, g)

# A table of random values with row and column names made from `tag`.
named_table <- function(rows, cols, tag) {
  matrix(rnorm(rows * cols), rows, cols,
         dimnames = list(paste0(tag, "r", seq_len(rows)), paste0(tag, "c", seq_len(cols))))
}

# A file with the table "a" (to be replaced) beside "b" and "c" (never
# touched), and the h5dump text of everything but "a".
replace_fixture <- function(f, old) {
  save_audit(f, "g", list(b = named_table(4, 3, "b"), a = old, c = matrix(as.numeric(1:6), 2, 3)))
  f
}
others_dump <- function(f) {
  paths <- c("/g/b", "/g/c", "/g/.b_dimnames/1", "/g/.b_dimnames/2")
  lapply(paths, function(p) system2("h5dump", c("-d", shQuote(p), shQuote(f)), stdout = TRUE, stderr = TRUE))
}

# Gives a dataset (hdf5r object) the mark the library gave a staged copy of
# the table `name`: "replaces", one element of the fixed-length string type of
# the name's size.
library_mark <- function(obj, name) {
  obj$create_attr("replaces", robj = name, dtype = hdf5r::H5T_STRING$new(type = "c", size = nchar(name, "bytes")),
                  space = hdf5r::H5S$new(dims = 1L))
}

# Starts Rscript in the background on the package: `setup` runs first, then the
# child writes `marker` and runs `call`, and prints "ok" or the error's
# message. With `limit_kb` no file of the child may grow beyond that size
# (SIGXFSZ ignored, so the writes fail with EFBIG). Returns the process and
# the file that takes what it prints.
start_child <- function(setup, call, marker, limit_kb = NA) {
  script <- tempfile(fileext = ".R")
  out <- paste0(script, ".out")
  writeLines(c(sprintf("library(zelqa, lib.loc = %s)", deparse(dirname(find.package("zelqa")))),
               setup, sprintf("writeLines('', %s)", deparse(marker)),
               "cat(tryCatch({", call, "; 'ok'}, error = conditionMessage))"), script)
  limit <- if (is.na(limit_kb)) "" else sprintf("trap '' XFSZ; ulimit -f %d;", as.integer(limit_kb))
  cmd <- paste(limit, "exec", shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  list(process = processx::process$new("bash", c("-c", cmd), stdout = out, stderr = "2>&1"), out = out)
}

# Waits for a child to end; returns its exit status and what it printed.
finish_child <- function(child) {
  child$process$wait(120000)
  list(status = child$process$get_exit_status(), out = paste(readLines(child$out, warn = FALSE), collapse = "\n"))
}

# The state every fault must leave: the file opens, "a" reads back as exactly
# its old or its new value with matching names, the other tables are as they
# were; then a rerun (by default a re-save) succeeds and leaves no staged copy
# behind.
expect_old_or_new <- function(f, old, new, before, rerun = function() save_audit(f, "g", list(a = new))) {
  got <- read_audit(f, "g", c("a", "b", "c"))$tables
  expect_true(identical(got$a, old) || identical(got$a, new))
  expect_identical(others_dump(f), before)
  rerun()
  expect_identical(read_audit(f, "g", "a")$tables$a, new)
  expect_false(any(grepl("_replacing", members(f, "g"))))
  expect_null(attr(content(f), "status"))
}

test_that("a kill at any moment of a re-save leaves the old or the new table", {
  skip_on_os("windows")
  set.seed(1)
  old <- named_table(3000, 300, "old")
  new <- named_table(2500, 300, "new")
  rds <- withr::local_tempfile(fileext = ".rds")
  saveRDS(list(a = new), rds)
  seen <- integer(0)
  for (delay in c(0.02, 0.08, 0.15, 0.25, 0.35, 0.5, 1)) {
    f <- replace_fixture(tmp_h5(), old)
    before <- others_dump(f)
    marker <- withr::local_tempfile()
    p <- start_child(sprintf("tables <- readRDS(%s)", deparse(rds)),
                     sprintf(".Call('_zelqa_zelqa_save_audit_rcpp', %s, 'g', tables, list())", deparse(f)), marker)
    deadline <- Sys.time() + 60
    while (!file.exists(marker) && p$process$is_alive() && Sys.time() < deadline) Sys.sleep(0.02)
    Sys.sleep(delay)
    p$process$kill()
    seen <- c(seen, finish_child(p)$status)
    expect_old_or_new(f, old, new, before)
  }
  # Some runs were killed during the call (a negative status is the signal).
  expect_true(any(seen < 0))
})

# Replaces "a" of the file `f` (old table `old`) by `new` in a child that has
# no room for it (a file-size limit of `limit_kb`, or a full file system), by
# `call` (R code on `f` and `new`): the child ends with an R error, not a
# signal, and the file is exactly as it was. Then, once `make_room()` has
# freed space, `rerun()` replaces the table.
expect_no_room <- function(f, old, new, call, rerun, limit_kb = NA, make_room = function() NULL) {
  before <- others_dump(f)
  whole <- content(f)
  rds <- withr::local_tempfile(fileext = ".rds")
  saveRDS(new, rds)
  marker <- withr::local_tempfile()
  res <- finish_child(start_child(c(sprintf("new <- readRDS(%s)", deparse(rds)), sprintf("f <- %s", deparse(f))),
                                  call, marker, limit_kb))
  expect_identical(res$status, 0L)
  expect_match(res$out, "^(zelqa_save_audit_rcpp: )?'g/a' could not be written to the file")
  expect_identical(content(f), whole)
  make_room()
  expect_old_or_new(f, old, new, before, rerun)
}

test_that("a full disk during a re-save is an error that keeps the old table", {
  skip_on_os("windows")
  set.seed(2)
  old <- named_table(400, 50, "old")
  new <- named_table(2000, 200, "new")
  contract <- build_test_module("contract")
  # The limit leaves room for a part of the new table only.
  f <- replace_fixture(tmp_h5(), old)
  expect_no_room(f, old, new, ".Call('_zelqa_zelqa_save_audit_rcpp', f, 'g', list(a = new), list())",
                 function() save_audit(f, "g", list(a = new)), limit_kb = (file.size(f) + 1e6) / 1024)
  f <- replace_fixture(tmp_h5(), old)
  expect_no_room(f, old, new,
                 paste0(".Call(getNativeSymbolInfo('t_write_full', dyn.load(", deparse(contract), ")), ",
                        "f, 'g', 'a', unname(new), -1L, rownames(new), colnames(new), TRUE)"),
                 function() test_module("contract")("t_write_full", f, "g", "a", unname(new), -1L,
                                                    rownames(new), colnames(new), TRUE),
                 limit_kb = (file.size(f) + 1e6) / 1024)
})

test_that("a full file system during a re-save is an error that keeps the old table", {
  skip_on_os("windows")
  skip_if_not(Sys.info()[["effective_user"]] == "root", "mounting a tmpfs needs root")
  dir <- withr::local_tempdir()
  mounted <- suppressWarnings(system2("mount", c("-t", "tmpfs", "-o", "size=8m", "tmpfs", shQuote(dir)),
                                      stdout = FALSE, stderr = FALSE))
  skip_if(mounted != 0, "a tmpfs cannot be mounted here")
  withr::defer(system2("umount", shQuote(dir)))
  set.seed(3)
  old <- named_table(400, 50, "old")
  new <- named_table(2000, 200, "new")
  f <- replace_fixture(file.path(dir, "t.h5"), old)
  # A filler leaves about 1 MB free: too little for the new table.
  filler <- file.path(dir, "filler")
  free <- as.numeric(system2("df", c("--output=avail", "-B1", shQuote(dir)), stdout = TRUE)[2])
  writeBin(raw(free - 1e6), filler)
  expect_no_room(f, old, new, ".Call('_zelqa_zelqa_save_audit_rcpp', f, 'g', list(a = new), list())",
                 function() save_audit(f, "g", list(a = new)), make_room = function() unlink(filler))
})

test_that("a staged copy left by a killed call of an earlier version is removed, an object of its name that is none is kept", {
  f <- replace_fixture(tmp_h5(), named_table(3, 2, "old"))
  save_audit(f, "g", list(b2 = matrix(7, 1, 1)))
  # What a killed re-save of "a" leaves: a marked copy and its names; and a
  # user's own table under the name a re-save of "b2" would stage under.
  h <- hdf5r::H5File$new(f, "a")
  h[["g/.a_replacing"]] <- matrix(0, 2, 2)
  h$create_group("g/..a_replacing_dimnames")
  library_mark(h[["g/.a_replacing"]], "a")
  h[["g/..a_replacing_dimnames/1"]] <- c("x", "y")
  h$close_all()
  save_audit(f, "g", list(.b2_replacing = matrix(1:2 + 0.5, 2, 1, dimnames = list(c("u", "v"), NULL))))
  keep <- read_audit(f, "g", ".b2_replacing")
  new_a <- named_table(5, 2, "new")
  new_b2 <- named_table(2, 2, "b2")
  save_audit(f, "g", list(a = new_a, b2 = new_b2))
  expect_identical(read_audit(f, "g", c("a", "b2"))$tables, list(a = new_a, b2 = new_b2))
  expect_identical(read_audit(f, "g", ".b2_replacing"), keep)
  expect_setequal(members(f, "g"), c("a", "b", "c", "b2", ".b2_replacing", ".a_dimnames", ".b_dimnames",
                                     ".b2_dimnames", "..b2_replacing_dimnames"))
  # The swapped-in table carries no mark of having been staged.
  h5r <- hdf5r::H5File$new(f, "r")
  expect_identical(hdf5r::h5attr_names(h5r[["g/a"]]), "internal")
  h5r$close_all()
})

test_that("only a copy carrying exactly the library's mark is removed as a leftover", {
  marks <- list(
    twice = function(obj) hdf5r::h5attr(obj, "replaces") <- c("a", "a"),
    variable_length = function(obj) hdf5r::h5attr(obj, "replaces") <- "a",
    other_table = function(obj) library_mark(obj, "b"),
    group = NULL)
  for (mk in names(marks)) {
    f <- replace_fixture(tmp_h5(), named_table(3, 2, "old"))
    h <- hdf5r::H5File$new(f, "a")
    if (is.null(marks[[mk]])) {
      h$create_group("g/.a_replacing")
      h[["g/.a_replacing/mine"]] <- 1:3
      dump_of <- function(f) system2("h5dump", c("-g", "/g/.a_replacing", shQuote(f)), stdout = TRUE)
    } else {
      h[["g/.a_replacing"]] <- matrix(as.numeric(1:4), 2, 2)
      marks[[mk]](h[["g/.a_replacing"]])
      dump_of <- function(f) system2("h5dump", c("-d", "/g/.a_replacing", shQuote(f)), stdout = TRUE)
    }
    h$close_all()
    before <- dump_of(f)
    new <- named_table(4, 2, "new")
    save_audit(f, "g", list(a = new))
    expect_identical(read_audit(f, "g", "a")$tables$a, new, info = mk)
    expect_identical(dump_of(f), before, info = mk)
  }
})

test_that("a group in a table's place, or a table that cannot be removed, is refused before anything is written", {
  m <- test_module("contract")
  f <- tmp_h5()
  save_audit(f, "g/a", list(x = named_table(2, 2, "x")))
  save_audit(f, "g", list(b = named_table(3, 2, "b")))
  before <- content(f)
  expect_error(save_audit(f, "g", list(b = named_table(3, 2, "nb"), a = named_table(2, 2, "a"))),
               "^zelqa_save_audit_rcpp: 'g/a' is a group, not a table$")
  expect_error(m("t_write_full", f, "g", "a", matrix(1, 2, 2), -1L, NULL, NULL, TRUE),
               "'g/a' is a group, not a table", fixed = TRUE)
  expect_identical(content(f), before)

  # A table whose object header cannot be read cannot be removed: refused
  # before its names or any other table is touched.
  f <- tmp_h5()
  save_audit(f, "data", list(b = named_table(5, 2, "b"), a = named_table(20, 3, "a")))
  h <- hdf5r::H5File$new(f, "r")
  addr <- h[["data/a"]]$obj_info()$addr
  h$close_all()
  con <- file(f, "r+b")
  seek(con, addr, rw = "write")
  writeBin(as.raw(c(0xff, 0xff, 0xff, 0xff)), con)
  close(con)
  bytes <- readBin(f, "raw", file.size(f))
  expect_error(save_audit(f, "data", list(b = named_table(5, 2, "nb"), a = named_table(20, 3, "na"))),
               "^zelqa_save_audit_rcpp: cannot remove the stored 'data/a' to replace it")
  expect_identical(readBin(f, "raw", file.size(f)), bytes)
  expect_setequal(members(f, "data"), c("a", "b", ".a_dimnames", ".b_dimnames"))
})

test_that("refused re-saves leave the file byte for byte as it was", {
  m <- test_module("contract")
  f <- replace_fixture(tmp_h5(), named_table(3, 2, "old"))
  m("t_write_full", f, "g", "w", matrix(1:4 + 0.5, 2), -1L, c("p", "q"), c("s", "t"), FALSE)
  before <- content(f)
  long <- strrep("n", 64)
  audit_cases <- list(
    list(list(a = matrix(1, dimnames = list("r", "c")), .a_dimnames = matrix(2)), "'.a_dimnames' is not a valid"),
    list(list(`x/y` = matrix(1)), "'x/y' is not a valid table name"),
    list(list(a = matrix(1:2 + 0, 2, dimnames = list(c("r", long), NULL))), "rowname 2 of table 'a' is 64 bytes"))
  for (case in audit_cases) {
    expect_error(save_audit(f, "g", case[[1]]), paste0("zelqa_save_audit_rcpp: ", case[[2]]), fixed = TRUE)
  }
  too_long <- paste0("write_hdf5_string_vector: dimname/identifier at position 2 is 64 bytes ('",
                     strrep("n", 40), "...')")
  full_cases <- list(
    list(c("a", long), NULL, too_long),
    list(NULL, c("a", long), too_long),
    list(c("a", NA), NULL, "dimname/identifier at position 2 is NA"))
  for (case in full_cases) {
    expect_error(m("t_write_full", f, "g", "w", matrix(5, 2, 2), -1L, case[[1]], case[[2]], TRUE),
                 case[[3]], fixed = TRUE)
  }
  expect_identical(content(f), before)
})

test_that("re-saving a table keeps the file at the size of one save", {
  contract <- test_module("contract")
  resave <- list(
    save_audit = function(f, x) save_audit(f, "g", list(a = x)),
    write_full = function(f, x) contract("t_write_full", f, "g", "a", unname(x), -1L, rownames(x), colnames(x), TRUE))
  set.seed(6)
  for (how in names(resave)) {
    # About 2.5 MB of values in chunks of 2.4 MB, saved by the library.
    f <- replace_fixture(tmp_h5(), named_table(800, 400, "old"))
    one <- file.size(f)
    for (k in 1:3) {
      new <- named_table(800, 400, paste0("k", k))
      resave[[how]](f, new)
    }
    expect_lt(file.size(f), 1.1 * one, label = paste(how, "after three re-saves"))
    expect_identical(read_audit(f, "g", "a")$tables$a, new, label = how)
  }
})

test_that("a user's objects under the names re-saves once staged under are never taken or deleted", {
  contract <- test_module("contract")
  f <- replace_fixture(tmp_h5(), named_table(3, 2, "old"))
  h <- hdf5r::H5File$new(f, "a")
  h$create_group("g/..a_replacing_dimnames")
  h[["g/..a_replacing_dimnames/1"]] <- c("mine", "too")
  h[["g/.a_replacing2"]] <- 1:4
  h$close_all()
  dumps <- function(f) list(system2("h5dump", c("-g", "/g/..a_replacing_dimnames", shQuote(f)), stdout = TRUE),
                            system2("h5dump", c("-d", "/g/.a_replacing2", shQuote(f)), stdout = TRUE))
  before <- dumps(f)
  new <- named_table(4, 2, "new")
  save_audit(f, "g", list(a = new))
  expect_identical(read_audit(f, "g", "a")$tables$a, new)
  new <- named_table(5, 2, "next")
  contract("t_write_full", f, "g", "a", unname(new), -1L, rownames(new), colnames(new), TRUE)
  expect_identical(read_audit(f, "g", "a")$tables$a, new)
  expect_identical(dumps(f), before)
  expect_setequal(members(f, "g"), c("a", "b", "c", ".a_dimnames", ".b_dimnames", "..a_replacing_dimnames",
                                     ".a_replacing2"))
})

# Points the B-tree of the symbol table message in the (version 1) object
# header of the group `path` at the superblock: the group's header reads, its
# links do not, and its removal fails halfway.
damage_group_links <- function(f, path) {
  h <- hdf5r::H5File$new(f, "r")
  addr <- h[[path]]$obj_info()$addr
  h$close_all()
  bytes <- readBin(f, "raw", file.size(f))
  u16 <- function(at) readBin(bytes[at + 1:2], "integer", size = 2, signed = FALSE, endian = "little")
  stopifnot(bytes[addr + 1] == as.raw(1))
  at <- addr + 16  # the first message, after the 16-byte prefix
  for (i in seq_len(u16(addr + 2))) {
    if (u16(at) == 17) {
      bytes[at + 8 + 1:8] <- as.raw(c(0x30, rep(0, 7)))
      writeBin(bytes, f)
      return(invisible(f))
    }
    at <- at + 8 + u16(at + 2)
  }
  stop("no symbol table message in the header of ", path)
}

test_that("a re-save over names that cannot be removed is refused silently and changes nothing", {
  contract <- test_module("contract")
  calls <- list(
    save_audit = function(f, x) save_audit(f, "data", list(b = named_table(5, 2, "nb"), a = x)),
    write_full = function(f, x) contract("t_write_full", f, "data", "a", unname(x), -1L, rownames(x), colnames(x),
                                         TRUE))
  for (how in names(calls)) {
    f <- tmp_h5()
    save_audit(f, "data", list(b = named_table(5, 2, "b"), a = named_table(20, 3, "a")))
    damage_group_links(f, "data/.a_dimnames")
    bytes <- readBin(f, "raw", file.size(f))
    err <- NULL
    # Both of R's console streams.
    msgs <- capture.output(type = "message", out <- capture.output(
      err <- tryCatch(calls[[how]](f, named_table(20, 3, "na")), error = conditionMessage)))
    out <- c(out, msgs)
    expect_match(err, "cannot remove the stored names of 'data/a' to replace them", fixed = TRUE, label = how)
    expect_identical(out, character(0), label = how)
    expect_identical(readBin(f, "raw", file.size(f)), bytes, label = how)
    expect_setequal(members(f, "data"), c("a", "b", ".a_dimnames", ".b_dimnames"))
  }
})
