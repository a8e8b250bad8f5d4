# Hostile and unusual input: files written by other tools (h5py), degenerate
# names and arguments R allows. Every refusal is a clean error, the file is
# closed afterwards and stored data is as it was before the refused call.

dims <- function(f, g, d) zq("_zelqa_zelqa_read_dimensions_rcpp", f, g, d)
blocks <- function(f, g, d) zq("_zelqa_zelqa_read_blocks_rcpp", f, g, d)
row_names <- function(f, g, d) zq("_zelqa_zelqa_read_rownames_rcpp", f, g, d)
save_audit <- function(f, g, tables, attrs = list()) zq("_zelqa_zelqa_save_audit_rcpp", f, g, tables, attrs)
read_audit <- function(f, g, names) zq("_zelqa_zelqa_read_audit_rcpp", f, g, names)
write_attrs <- function(f, g, d, attrs) zq("_zelqa_zelqa_write_attrs_rcpp", f, g, d, attrs)
read_attrs <- function(f, g, d) zq("_zelqa_zelqa_read_attrs_rcpp", f, g, d)
write_manifest <- function(f, g, attrs, dg, dattrs) zq("_zelqa_zelqa_write_manifest_rcpp", f, g, attrs, dg, dattrs)
hm <- function() test_module("hostile")
is_open <- function(f) hm()("t_h_is_open", f)

# Writes a fixture with h5py: `code` runs with `f` the file opened for
# appending, `g` its group "g", and numpy as np.
h5py_fixture <- function(file, code, libver = "earliest") {
  script <- tempfile(fileext = ".py")
  on.exit(unlink(script))
  writeLines(c("import h5py, numpy as np",
               sprintf("f = h5py.File(r'%s', 'a', libver='%s')", file, libver),
               "g = f.require_group('g')", code, "f.close()"), script)
  out <- system2("/usr/bin/python3", script, stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(out, "status"))) stop(paste(out, collapse = "\n"))
  file
}

test_that("extents beyond an R matrix or the memory rule are refused before allocating", {
  f <- h5py_fixture(tmp_h5(), c(
    "g.create_dataset('huge', shape=(4294967299, 4294967298), chunks=(1, 1), dtype='f8')",
    "g.create_dataset('big', shape=(100000, 100000), chunks=(1000, 1000), dtype='f8')",
    "g.create_dataset('ok', data=np.arange(6.).reshape(2, 3))"))
  expect_identical(dims(f, "g", c("huge", "big", "ok")),
                   list(nrow = c(huge = 4294967298, big = 1e5, ok = 3), ncol = c(huge = 4294967299, big = 1e5, ok = 2)))
  cases <- list(huge = "'g/huge' is 4294967298 x 4294967299, more than an R matrix can hold",
                big = "'g/big' is 100000 x 100000, more than the memory rule allows")
  for (name in names(cases)) {
    expect_error(blocks(f, "g", c("ok", name)), paste0("zelqa_read_blocks_rcpp: read_matrix: ", cases[[name]]),
                 fixed = TRUE, info = name)
    expect_error(read_audit(f, "g", name), paste0("zelqa_read_audit_rcpp: read_matrix: ", cases[[name]]),
                 fixed = TRUE, info = name)
    expect_false(is_open(f))
  }
  # A held handle keeps the file open; releasing it closes the file.
  h <- zq("_zelqa_zelqa_hold_file_rcpp", f)
  expect_error(blocks(f, "g", "big"), "more than the memory rule allows")
  zq("_zelqa_zelqa_release_file_rcpp", h)
  expect_false(is_open(f))
  # A following write in the same process succeeds.
  save_audit(f, "g", list(ok = matrix(1, 1, 1)))
  expect_identical(blocks(f, "g", "ok")$values$ok, matrix(1, 1, 1))
})

test_that("an R allocation that fails unwinds and closes the file", {
  f <- h5py_fixture(tmp_h5(), "g.create_dataset('big', shape=(100000, 100000), chunks=(1000, 1000), dtype='f8')")
  # The memory rule lifted, R itself refuses 74.5 Gb.
  hm()("t_h_seam_set", "memory_limit_mb", 2^40)
  on.exit(hm()("t_h_seam_clear"))
  expect_error(hm()("t_h_read_matrix", f, "g", "big"), "cannot allocate vector of size")
  expect_false(is_open(f))
})

test_that("a path that is not a regular file is refused without opening it", {
  p <- file.path(withr::local_tempdir(), "pipe.h5")
  skip_if(system2("mkfifo", shQuote(p)) != 0, "mkfifo failed")
  # Opening a named pipe would block until another process writes to it.
  not_hdf5 <- paste0("^File is not in HDF5 format: '", p, "': it is not a regular file$")
  expect_error(dims(p, "g", "x"), not_hdf5)
  expect_error(save_audit(p, "g", list(x = matrix(1))), not_hdf5)
  expect_error(zq("_zelqa_zelqa_hold_file_rcpp", p), not_hdf5)
  expect_error(test_module("storage")("t_create", p, TRUE),
               paste0("^hdf5File \\(File IException\\) cannot create '", p, "': it is not a regular file$"))
})

test_that("numeric datasets of rank other than one or two are refused", {
  f <- h5py_fixture(tmp_h5(), c("g.create_dataset('s', data=1.5)",
                                "g.create_dataset('d3', data=np.zeros((2, 3, 4)))",
                                "g.create_dataset('d4', data=np.zeros((2, 2, 2, 2)))",
                                "g.create_dataset('v', data=np.arange(3.))"))
  for (cs in list(c("s", "0"), c("d3", "3"), c("d4", "4"))) {
    want <- sprintf("^getDimensExistingDataset: 'g/%s' has %s dimensions; a matrix dataset has two$", cs[1], cs[2])
    expect_error(dims(f, "g", cs[1]), want, info = cs[1])
    expect_error(blocks(f, "g", cs[1]), want, info = cs[1])
  }
  # A one-dimensional vector stays a one-row matrix.
  expect_identical(blocks(f, "g", "v")$values$v, matrix(c(0, 1, 2), 1))
  expect_false(is_open(f))
})

test_that("names groups that do not match the layout or the row count are refused, long names read whole", {
  f <- h5py_fixture(tmp_h5(), c(
    "x = np.zeros((3, 4))",  # 4 R rows
    "rec = lambda n: np.dtype([('chr', 'S%d' % n)])",
    "for name, names, dt in [('wrongmember', ['a','b','c','d'], np.dtype([('txt', 'S64')])),",
    "                        ('two', ['a','b'], rec(64)), ('ten', ['n%d' % i for i in range(10)], rec(64)),",
    "                        ('long', ['L' * 100, 'b', 'c', 'd'], rec(128))]:",
    "    g.create_dataset(name, data=x)",
    "    g.create_dataset('.%s_dimnames/1' % name, data=np.array([(s.encode(),) for s in names], dtype=dt))",
    "g.create_dataset('many', data=x)",
    "g.create_dataset('.many_dimnames/1', shape=(100000000000,), chunks=(1000,), dtype=rec(64))",
    "g.create_dataset('twod', data=x)",
    "g.create_dataset('.twod_dimnames/1', data=np.array([[(b'a',)] * 2] * 2, dtype=rec(64)))"))
  cases <- list(
    wrongmember = "'g/.wrongmember_dimnames/1' is not a string dataset of records with the fixed-length string member \"chr\"",
    two = "'g/.two_dimnames/1' holds 2 names for 4 positions",
    ten = "'g/.ten_dimnames/1' holds 10 names for 4 positions",
    many = "'g/.many_dimnames/1' holds 100000000000 names for 4 positions",
    twod = "'g/.twod_dimnames/1' is not a one-dimensional string dataset")
  for (name in names(cases)) {
    want <- paste0("hdf5Dataset::readDimnames: readStringDataset: ", cases[[name]])
    expect_error(row_names(f, "g", name), want, fixed = TRUE, info = name)
    expect_error(blocks(f, "g", name), want, fixed = TRUE, info = name)
  }
  expect_identical(row_names(f, "g", "long")$long, c(strrep("L", 100), "b", "c", "d"))
  expect_false(is_open(f))
})

test_that("integer attributes beyond R's integer range read as doubles", {
  f <- h5py_fixture(tmp_h5(), c("g.attrs['i64'] = np.int64(2**40)", "g.attrs['u64'] = np.uint64(2**64 - 1)",
                                "g.attrs['small'] = np.array([5, -7], dtype='i8')",
                                "g.attrs['u32'] = np.uint32(2**32 - 1)", "g.attrs['i16'] = np.int16(-3)"))
  got <- read_attrs(f, "g", "")
  expect_identical(got[order(names(got))],
                   list(i16 = -3L, i64 = 2^40, small = c(5L, -7L), u32 = 2^32 - 1, u64 = 2^64))
})

test_that("degenerate and missing names are refused before anything is touched", {
  f <- tmp_h5()
  save_audit(f, "audit", list(a = matrix(1, 1, 1), b = matrix(2, 1, 1)), list(run = "r1"))
  before <- content(f)
  m <- matrix(3, 1, 1)
  for (name in c("", NA, ".", "..", "x/y", "x/")) {
    tables <- list(a = m, m)
    names(tables)[2] <- name
    expect_error(save_audit(f, "audit", tables),
                 sprintf("^zelqa_save_audit_rcpp: '%s' is not a valid table name$", if (is.na(name)) "NA" else name),
                 info = name)
  }
  for (name in c("", ".", "..", "a/")) {
    for (reader in list(dims, blocks, row_names)) {
      expect_error(reader(f, "audit", c("a", name)), sprintf(": '%s' is not a valid dataset name$", name), info = name)
    }
    expect_error(read_audit(f, "audit", c("a", name)), sprintf(": '%s' is not a valid dataset name$", name))
  }
  # NA arguments are refused, never taken as the text "NA".
  withr::local_dir(withr::local_tempdir())
  expect_error(save_audit(NA_character_, "audit", list(a = m)), "^argument 'filename': Expecting a string, not NA$")
  expect_false(file.exists("NA"))
  expect_error(save_audit(f, NA_character_, list(a = m)), "^argument 'group': Expecting a string, not NA$")
  expect_error(dims(f, "audit", c("a", NA)), "^argument 'datasets': Expecting a string, not NA$")
  expect_error(write_attrs(f, "audit", NA_character_, list(x = 1)), "^argument 'dataset': Expecting a string, not NA$")
  # NA identifiers and attribute names.
  named <- matrix(1:4 + 0.5, 2, dimnames = list(c("r1", NA), c("c1", "c2")))
  expect_error(save_audit(f, "audit", list(a = m, n = named)),
               "^zelqa_save_audit_rcpp: rowname 2 of table 'n' is NA; identifiers cannot be missing$")
  expect_error(save_audit(f, "audit", list(a = m), setNames(list(1), NA)),
               "^zelqa_save_audit_rcpp: writeAttribute: NA attribute name$")
  expect_identical(content(f), before)
  expect_false(is_open(f))
})

test_that("storage methods refuse names that would address a whole group", {
  f <- tmp_h5()
  save_audit(f, "g", list(x = matrix(1, 1, 1), y = matrix(2, 1, 1)))
  before <- content(f)
  im <- test_module("internal")
  expect_error(hm()("t_h_remove", f, "g", ""), "^remove: '' is not a valid dataset name$")
  expect_error(hm()("t_h_remove", f, "g", ".."), "^remove: '..' is not a valid dataset name$")
  for (dest in c("g/", "/other/", "g/.")) {
    expect_error(im("t_move", f, "g/x", dest, TRUE, TRUE, character(), character()),
                 sprintf("^moveDataset: '%s' is not a valid dataset name$", dest), info = dest)
  }
  expect_error(im("t_copy", f, "g/x", f, "g", "", 1, TRUE, TRUE), "^copyToFile: '' is not a valid dataset name$")
  expect_error(im("t_copy", f, "g/x", tmp_h5(), "g", "", 1, TRUE, TRUE), "^copyToFile: '' is not a valid dataset name$")
  expect_error(test_module("dataset")("t_ds_create", f, "g", "", 1, 1, "real", -1, TRUE, -1, FALSE),
               "^createDataset: '' is not a valid dataset name$")
  expect_identical(content(f), before)
  expect_false(is_open(f))
})

test_that("refused writers leave the file as it was", {
  f <- tmp_h5()
  save_audit(f, "audit", list(a = matrix(1, 1, 1)), list(run = "r1"))
  zq("_zelqa_zelqa_write_attrs_rcpp", f, "audit", "a", list(keep = "old"))
  before <- content(f)
  large <- as.numeric(seq_len(20000))
  # save_audit: every table and attribute is checked before the first write.
  for (attrs in list(list(run = "r2", large = large), list(run = "r2", 2), list(run = "r2", internal = "x"))) {
    expect_error(save_audit(f, "audit", list(a = matrix(9, 1, 1), b = matrix(8, 1, 1)), attrs), "writeAttribute: ")
  }
  # write_attrs and write_manifest: every entry is checked before the first write.
  for (bad in list(list(keep = "new", large = large), list(keep = "new", 3), list(keep = "new", f = factor("z")),
                   list(keep = large))) {
    expect_error(write_attrs(f, "audit", "a", bad), "^zelqa_write_attrs_rcpp: writeAttribute: ")
    expect_error(write_attrs(f, "audit", "", bad), "^zelqa_write_attrs_rcpp: writeAttribute: ")
    expect_error(write_manifest(f, "audit", list(run = "r3"), "audit", list(a = bad)), "writeAttribute: ")
  }
  expect_error(write_attrs(f, "audit", "a", list(keep = large)),
               "^zelqa_write_attrs_rcpp: writeAttribute: the value of attribute 'keep' \\(20000 elements\\) is too large")
  expect_identical(content(f), before)
  expect_false(is_open(f))
})

test_that("large attributes are stored where the object header allows them", {
  f <- h5py_fixture(tmp_h5(), "g.create_dataset('x', data=np.zeros((2, 2)))", libver = "latest")
  large <- as.numeric(seq_len(20000))
  write_attrs(f, "g", "x", list(large = large, small = 1L))
  got <- read_attrs(f, "g", "x")  # densely stored attributes list in HDF5's order
  expect_identical(got[order(names(got))], list(large = large, small = 1L))
})

test_that("strings outside ASCII are stored as UTF-8, readable by other tools", {
  f <- tmp_h5()
  word <- "\u00e9t\u00e9 \u4e2d"
  save_audit(f, "g", list(t = matrix(1:2 + 0.5, 2, dimnames = list(c(word, "b"), "c"))), list(label = c(word, "plain")))
  h <- hdf5r::H5File$new(f, "r")
  expect_identical(hdf5r::h5attr(h[["g"]], "label"), c(word, "plain"))
  expect_identical(h[["g/.t_dimnames/1"]][]$chr, c(word, "b"))
  h$close_all()
  expect_identical(read_audit(f, "g", "t")$tables$t, matrix(1:2 + 0.5, 2, dimnames = list(c(word, "b"), "c")))
  expect_identical(read_attrs(f, "g", "")$label, c(word, "plain"))
})

# The reading routines on a file of mode 0444, run by a user that may not
# write it: this process unless it runs as root (root may write any file),
# else a child R run as "nobody". Returns what the readers gave.
read_protected <- function(f) {
  code <- sprintf(paste(
    "library(zelqa, lib.loc = '%s')",
    "z <- function(r, ...) .Call(r, ..., PACKAGE = 'zelqa')",
    "f <- '%s'",
    "dput(list(writable = file.access(f, 2) == 0,",
    "  dims = z('_zelqa_zelqa_read_dimensions_rcpp', f, 'g', 't'),",
    "  blocks = z('_zelqa_zelqa_read_blocks_rcpp', f, 'g', 't'),",
    "  rownames = z('_zelqa_zelqa_read_rownames_rcpp', f, 'g', 't'),",
    "  audit = z('_zelqa_zelqa_read_audit_rcpp', f, 'g', 't')$tables$t,",
    "  attrs = z('_zelqa_zelqa_read_attrs_rcpp', f, 'g', 't')))", sep = "\n"),
    dirname(find.package("zelqa")), f)
  if (Sys.info()[["effective_user"]] != "root") return(eval(parse(text = sub("dput", "identity", code))))
  skip_if(!nzchar(Sys.which("runuser")), "runuser is not available")
  # A library in a private folder (R CMD check's) is out of nobody's reach.
  reach <- suppressWarnings(system2("runuser", c("-u", "nobody", "--", "test", "-r",
                                                 file.path(find.package("zelqa"), "DESCRIPTION"))))
  skip_if(reach != 0, "the package library is not readable by nobody")
  script <- file.path(dirname(f), "read.R")
  writeLines(code, script)
  Sys.chmod(c(dirname(f), script), "0755")
  out <- suppressWarnings(system2("runuser", c("-u", "nobody", "--", file.path(R.home("bin"), "Rscript"), script),
                                  stdout = TRUE, stderr = TRUE))
  skip_if(!is.null(attr(out, "status")) && any(grepl("there is no package|cannot open", out)),
          "the package library is not readable by nobody")
  if (!is.null(attr(out, "status"))) stop(paste(out, collapse = "\n"))
  eval(parse(text = out))
}

test_that("the readers read a file they may not write", {
  # Outside R's own temporary directory, which only this user may enter.
  f <- file.path(withr::local_tempdir(tmpdir = dirname(tempdir())), "protected.h5")
  m <- matrix(1:4 + 0.5, 2, dimnames = list(c("r1", "r2"), NULL))
  save_audit(f, "g", list(t = m))
  Sys.chmod(f, "0444")
  got <- read_protected(f)
  expect_false(got$writable)
  expect_identical(got$dims, list(nrow = c(t = 2), ncol = c(t = 2)))
  expect_identical(got$blocks, list(values = list(t = unname(m)), rownames = list(t = c("r1", "r2"))))
  expect_identical(got$rownames, list(t = c("r1", "r2")))
  expect_identical(got$audit, m)
  expect_identical(got$attrs, list())
})

# The eight bytes of `x` in little-endian order.
le8 <- function(x) as.raw((x %/% 256^(0:7)) %% 256)

# Writes `bytes` into the file at the zero-based offset `at`.
patch <- function(f, at, bytes) {
  con <- file(f, "r+b")
  on.exit(close(con))
  seek(con, at, rw = "write")
  writeBin(as.raw(bytes), con)
}

# `x` with the characters regular expressions give a meaning escaped.
esc <- function(x) gsub("([.|()\\^{}+$*?]|\\[|\\])", "\\\\\\1", x)

# The error `call` (R code on the file `f`) ends in, run in a child process
# whose files may not grow (SIGXFSZ ignored: the writes fail with EFBIG).
limited_error <- function(f, call) {
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(sprintf("library(zelqa, lib.loc = %s)", deparse(dirname(find.package("zelqa")))),
               "zq <- function(routine, ...) .Call(routine, ..., PACKAGE = 'zelqa')", "f <- commandArgs(TRUE)[1]",
               sprintf("cat(tryCatch({ %s; 'no error' }, error = conditionMessage))", call)), script)
  limit <- sprintf("trap '' XFSZ; ulimit -f %d;", ceiling(file.size(f) / 1024))
  out <- processx::run("bash", c("-c", paste(limit, "exec", shQuote(file.path(R.home("bin"), "Rscript")),
                                             shQuote(script), shQuote(f))))
  stop(out$stdout, call. = FALSE)
}

test_that("refusals name the file, the object and the cause", {
  dir <- withr::local_tempdir()
  f <- h5py_fixture(file.path(dir, "t.h5"), c(
    "g.create_dataset('x', data=np.arange(6.).reshape(2, 3))",
    "g['dangling'] = h5py.SoftLink('nowhere')",
    "g['loop1'] = h5py.SoftLink('loop2')", "g['loop2'] = h5py.SoftLink('loop1')",
    "g['ext'] = h5py.ExternalLink('other.h5', '/x')",
    "g.create_dataset('named', data=np.zeros((3, 4)))", "g.create_group('.named_dimnames/2')",
    "g.create_dataset('badlayout', data=np.arange(13.))",
    "g.create_dataset('lzf', data=np.arange(12.).reshape(4, 3), chunks=(4, 3), compression='lzf')",
    "b = g.create_dataset('broken', shape=(4, 3), chunks=(4, 3), dtype='f8', compression='gzip')",
    "b.id.write_direct_chunk((0, 0), bytes(range(100)))",
    "f.create_group('data').create_group('sub')"))
  # The object header of group "data" gets a version HDF5 does not know, and
  # so does the layout message of "g/badlayout" (version 3, contiguous: its
  # data's address and size follow), whose object header still reads.
  h <- hdf5r::H5File$new(f, "r")
  addr <- h$obj_info_by_name("data")$addr
  layout <- c(as.raw(c(3, 1)), le8(h[["g/badlayout"]]$get_offset()), le8(13 * 8))
  h$close_all()
  patch(f, addr, 9)
  at <- grepRaw(layout, readBin(f, "raw", file.size(f)), fixed = TRUE, all = TRUE)
  expect_length(at, 1)
  patch(f, at - 1, 9)
  before <- readBin(f, "raw", file.size(f))
  txt <- file.path(dir, "notes.txt")
  writeLines("not hdf5", txt)
  cut <- file.path(dir, "cut.h5")
  writeBin(before[1:2000], cut)
  dangling <- file.path(dir, "dangling.h5")
  file.symlink(file.path(dir, "gone.h5"), dangling)
  loop <- file.path(dir, "loop1.h5")
  file.symlink("loop2.h5", loop)
  file.symlink("loop1.h5", file.path(dir, "loop2.h5"))
  # A file whose root group's symbol table message is made a null message:
  # the file opens, its root group does not.
  rootless <- h5py_fixture(file.path(dir, "rootless.h5"), "g.create_dataset('x', data=np.zeros(2))")
  h <- hdf5r::H5File$new(rootless, "r")
  root <- h$obj_info_by_name("/")$addr
  h$close_all()
  expect_identical(readBin(rootless, "raw", file.size(rootless))[root + 17:18], as.raw(c(0x11, 0)))
  patch(rootless, root + 16, c(0, 0))
  # Files in HDF5's newest format (superblock version 3) whose writer, and
  # SWMR writer, ended without closing them: the superblock keeps the
  # open-for-writing mark, and HDF5 refuses every open until it is cleared.
  marked <- h5py_fixture(file.path(dir, "marked.h5"), c(
    "import os", "g.create_dataset('x', data=np.arange(6.).reshape(2, 3))", "f.flush()", "os._exit(0)"), "latest")
  swmr <- h5py_fixture(file.path(dir, "swmr.h5"), c(
    "import os", "g.create_dataset('x', data=np.arange(6.).reshape(2, 3))", "f.swmr_mode = True", "f.flush()",
    "os._exit(0)"), "latest")
  marked_bytes <- readBin(marked, "raw", file.size(marked))
  refused_marked <- function(m) {
    paste0("(checkHDF5File) Cannot open file: H5Fopen failed: '", m, "': it is marked open for writing by another ",
           "program (its HDF5 superblock's open-for-writing flag is set); if no program has it open any more, ",
           "clear the mark with 'h5clear -s ", m, "'")
  }
  # A file of tables whose analysis may not grow it.
  full <- file.path(dir, "full.h5")
  tab <- matrix(1:40 + 0.5, 20, dimnames = list(sprintf("i%02d", 1:20), c("u", "v")))
  write_tables(full, "src", list(a = tab, b = tab[5:20, ]))
  gram <- function(sd_min) zq("_zelqa_zelqa_lambda_gram_rcpp", f, "g", "x", 2L, TRUE, sd_min, FALSE)
  read_manifest <- function(g, dg) zq("_zelqa_zelqa_read_manifest_rcpp", f, g, dg)
  list_group <- function(g) zq("_zelqa_zelqa_list_group_rcpp", f, g)
  in_f <- paste0(" in the file '", f, "'")
  analysis <- function(g, tables) zq("_zelqa_zelqa_rcpp", f, g, tables, 1L, 1L, NULL, TRUE, TRUE, "auto", "w", "res", NULL)
  unread <- function(d) paste0("readDatasetBlock (DataSet IException): dataset 'g/", d, "' of file '", f,
                               "' could not be read: ")
  no_sources <- paste0("please create Dataset before proceed: group 'nodata' is not in file '", f, "': the tables ",
                       "to analyse are read from that group, so write them into it first (or give the group that ",
                       "holds them)")
  cases <- list(
    list(quote(list_group("")), paste0("zelqa_list_group_rcpp: unknown error: there is no group ''", in_f)),
    list(quote(list_group("..")), paste0("zelqa_list_group_rcpp: unknown error: there is no group '..'", in_f)),
    list(quote(list_group("nope")), paste0("zelqa_list_group_rcpp: unknown error: there is no group 'nope'", in_f)),
    list(quote(list_group("g/x")), paste0("zelqa_list_group_rcpp: unknown error: 'g/x'", in_f, " is a dataset, not a group")),
    list(quote(list_group("g/dangling")), paste0("zelqa_list_group_rcpp: unknown error: 'g/dangling'", in_f,
                                                 " cannot be read: a soft link to 'nowhere', whose target is missing")),
    list(quote(read_attrs(f, "nope", "")), paste0("zelqa_read_attrs_rcpp: unknown error: there is no group 'nope'", in_f)),
    list(quote(dims(f, "g", "dangling")), paste0("openDataset (File IException) 'g/dangling' of '", f,
                                                 "': a soft link to 'nowhere', whose target is missing")),
    list(quote(dims(f, "g", "loop1")), paste0("openDataset (File IException) 'g/loop1' of '", f,
                                              "': a soft link to 'loop2', which cannot be followed (the links loop or nest too deep)")),
    list(quote(blocks(f, "g", "ext")), paste0("openDataset (File IException) 'g/ext' of '", f,
                                              "': an external link to '/x' in the file 'other.h5', which cannot be opened")),
    list(quote(save_audit(f, "data/new", list(t = matrix(1)))),
         paste0("zelqa_save_audit_rcpp: 'data' is not a group of the file '", f,
                "': its object header cannot be read (the file is damaged)")),
    list(quote(gram(NaN)), "zelqa_lambda_gram_rcpp: scaled_block_gram: sd_min is NaN; it must be a number (the columns whose standard deviation exceeds it are kept)"),
    list(quote(gram(NA_real_)), "zelqa_lambda_gram_rcpp: scaled_block_gram: sd_min is NA; it must be a number (the columns whose standard deviation exceeds it are kept)"),
    list(quote(dims(txt, "g", "x")), paste0("File is not in HDF5 format: '", txt, "'")),
    list(quote(dims(cut, "g", "x")), paste0("(checkHDF5File) Cannot open file: H5Fopen failed: '", cut, "'")),
    list(quote(save_audit(file.path(dir, "no", "x.h5"), "g", list(t = matrix(1)))),
         paste0("hdf5File (File IException) cannot create '", dir, "/no/x.h5': the folder '", dir,
                "/no' does not exist")),
    list(quote(save_audit(f, "g", list(t = matrix(1:6, 2)))),
         paste0("zelqa_save_audit_rcpp: table 't' must be a double matrix (it is an integer matrix: convert it ",
                "with storage.mode(x) <- \"double\")")),
    # A filter HDF5 does not have (h5py's own), a chunk that is not a deflate stream.
    list(quote(blocks(f, "g", "lzf")),
         paste0(unread("lzf"), "required filter 'lzf' is not registered; the dataset was written with an HDF5 ",
                "filter that this HDF5 library does not have (make the filter's plugin available through ",
                "HDF5_PLUGIN_PATH, or rewrite the dataset without it)")),
    list(quote(blocks(f, "g", "broken")),
         paste0(unread("broken"), "inflate() failed on the chunk at offset (0, 0) (in HDF5's order of dimensions); ",
                "its stored data is damaged, perhaps left over from an ",
                "unfinished write (a copy of the file taken while a call was writing it)")),
    # A missing group of tables is named, also when too few tables are named.
    list(quote(analysis("nodata", c("a", "b"))), no_sources),
    list(quote(analysis("nodata", "a")), no_sources),
    list(quote(zq("_zelqa_zelqa_getK_rcpp", f, "nodata", character(0), "w")), no_sources),
    list(quote(save_audit("", "g", list(t = matrix(1)))), "hdf5File (File IException) cannot create '': the file name is empty"),
    list(quote(save_audit(dangling, "g", list(t = matrix(1)))),
         paste0("hdf5File (File IException) cannot create '", dangling, "': it is a symbolic link whose target '",
                dir, "/gone.h5' is missing")),
    list(quote(row_names(f, "g", "named")),
         paste0("hdf5Dataset::readDimnames: readStringDataset (File IException): H5Dopen2 failed: the dataset ",
                "'g/.named_dimnames/2' of the file '", f, "' cannot be opened: a group, not a dataset")),
    list(quote(read_manifest("g/x", "")),
         paste0("zelqa_read_manifest_rcpp HDF5 error: H5Gopen2 failed: the group 'g/x'", in_f,
                " cannot be opened: a dataset, not a group")),
    list(quote(read_manifest("/", "g/x")),
         paste0("zelqa_read_manifest_rcpp HDF5 error: H5Gopen2 failed: the group 'g/x'", in_f,
                " cannot be opened: a dataset, not a group")),
    list(quote(dims(f, "g", "badlayout")), paste0("openDataset (File IException) 'g/badlayout' of '", f,
                                                  "': bad version number for layout message")),
    list(quote(dims(f, "/", "g")), paste0("openDataset (File IException) 'g' of '", f, "': a group, not a dataset")),
    list(quote(dims(loop, "g", "x")),
         paste0("File is not in HDF5 format: '", loop, "': it is a symbolic link to 'loop2.h5' in a loop of ",
                "symbolic links (Too many levels of symbolic links)")),
    list(quote(dims(marked, "g", "x")), refused_marked(marked)),
    list(quote(save_audit(marked, "g", list(t = matrix(1)))), refused_marked(marked)),
    list(quote(dims(swmr, "g", "x")), refused_marked(swmr)),
    list(quote(dims(rootless, "g", "x")),
         paste0("(checkHDF5File) Structure validation failed: H5Gopen2 failed: '", rootless,
                "': the root group cannot be opened: not a group")),
    # The first write of the analysis step meets the limit; its text names
    # the dataset, the file and the system's cause.
    list(quote(limited_error(full, 'zq("_zelqa_zelqa_getK_rcpp", f, "src", c("a", "b"), "w")')),
         paste0("^writeDatasetBlock std::vector \\(DataSet IException\\): dataset 'w/[^']+' of file '",
                esc(full), "' could not be written: File too large$"), regex = TRUE))
  for (cs in cases) {
    got <- tryCatch({ eval(cs[[1]]); "no error" }, error = conditionMessage)
    if (isTRUE(cs$regex)) {
      expect_match(got, cs[[2]], label = deparse(cs[[1]]))
    } else {
      expect_identical(got, cs[[2]], label = deparse(cs[[1]]))
    }
  }
  expect_identical(readBin(f, "raw", file.size(f)), before)
  expect_identical(readBin(cut, "raw", file.size(cut)), before[1:2000])
  # The marked file is left as it was, and once the mark is cleared as the
  # text says, it opens.
  expect_identical(readBin(marked, "raw", file.size(marked)), marked_bytes)
  system2("h5clear", c("-s", shQuote(marked)))
  expect_identical(dims(marked, "g", "x"), list(nrow = c(x = 3), ncol = c(x = 2)))
  expect_false(file.exists(file.path(dir, "gone.h5")))
  expect_false(file.exists(file.path(dir, "no")))
  expect_false(is_open(f))
})
