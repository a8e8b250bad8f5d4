# Audit records: named double tables with their names, plus group attributes.

save_audit <- function(file, group, tables, attrs = list()) zq("_zelqa_zelqa_save_audit_rcpp", file, group, tables, attrs)
read_audit <- function(file, group, names) zq("_zelqa_zelqa_read_audit_rcpp", file, group, names)
members <- function(file, group) zq("_zelqa_zelqa_list_group_rcpp", file, group)
err_text <- function(expr) tryCatch({ expr; NA_character_ }, error = conditionMessage)

audit_tables <- function() list(
  a = matrix(c(1.5, -2, NA, NaN, Inf, 6), 3, 2, dimnames = list(c("r1", "r2", "r3"), c("x", "y"))),
  b = matrix(as.numeric(1:6), 2, 3, dimnames = list(NULL, c("u", "v", "w"))),
  c = matrix(as.numeric(1:4), 4, 1)
)

# Reads one object of the file with hdf5r and closes the file again.
h5r <- function(file, fun) {
  h <- hdf5r::H5File$new(file, "r")
  on.exit(h$close_all())
  fun(h)
}

test_that("an audit reads back as it was saved, in request order", {
  f <- tmp_h5()
  expect_null(save_audit(f, "audit/run1", audit_tables(),
                         list(run = "r-1", n = 3L, ok = TRUE, w = c(0.1, 0.2))))
  got <- read_audit(f, "audit/run1", c("c", "missing", "a", "b"))
  expect_identical(names(got), c("attrs", "tables"))
  expect_identical(got$attrs, list(run = "r-1", n = 3L, ok = 1L, w = c(0.1, 0.2)))
  tabs <- audit_tables()
  expect_identical(got$tables, list(c = tabs$c, missing = NULL, a = tabs$a, b = tabs$b))
})

test_that("an independent reader sees the stored layout", {
  f <- tmp_h5()
  tabs <- audit_tables()
  save_audit(f, "audit/run1", tabs, list(run = "r-1", ok = TRUE))
  h5r(f, function(h) {
    a <- h[["audit/run1/a"]]
    expect_identical(a$dims, c(3L, 2L))  # hdf5r shows the HDF5 extent {2, 3} in R order
    expect_identical(a[, ], unname(tabs$a))
    expect_identical(hdf5r::h5attr(a, "internal"), "0")
    expect_identical(h[["audit/run1/.a_dimnames/1"]][]$chr, c("r1", "r2", "r3"))
    expect_identical(h[["audit/run1/.a_dimnames/2"]][]$chr, c("x", "y"))
    expect_false(h$exists("audit/run1/.b_dimnames/1"))
    expect_identical(h[["audit/run1/.b_dimnames/2"]][]$chr, c("u", "v", "w"))
    expect_false(h$exists("audit/run1/.c_dimnames"))
    stored <- hdf5r::h5attributes(h[["audit/run1"]])
    expect_identical(stored[order(names(stored))], list(ok = 1L, run = "r-1"))
  })
  # Tables are compressed: deflate 6 followed by shuffle.
  dump <- system2("h5dump", c("-p", "-H", "-d", "/audit/run1/a", f), stdout = TRUE)
  expect_true(any(grepl("DEFLATE { LEVEL 6 }", dump, fixed = TRUE)))
  expect_true(any(grepl("SHUFFLE", dump, fixed = TRUE)))
})

test_that("saving again replaces tables by name and removes names no longer given", {
  f <- tmp_h5()
  save_audit(f, "g", audit_tables(), list(run = "first", keep = 1))
  # a: another shape and no names; b: new names; c not named, so kept.
  a2 <- matrix(as.numeric(1:10), 5, 2)
  b2 <- matrix(c(9, 8), 1, 2, dimnames = list("only", c("p", "q")))
  save_audit(f, "g", list(a = a2, b = b2), list(run = "second"))
  got <- read_audit(f, "g", c("a", "b", "c"))
  expect_identical(got$tables, list(a = a2, b = b2, c = audit_tables()$c))
  expect_identical(got$attrs[order(names(got$attrs))], list(keep = 1, run = "second"))
  h5r(f, function(h) expect_false(h$exists("g/.a_dimnames")))
  # Names given again are stored again; same shape without names drops them.
  a3 <- matrix(1, 1, 1, dimnames = list("r", "c"))
  save_audit(f, "g", list(a = a3))
  expect_identical(read_audit(f, "g", "a")$tables$a, a3)
  save_audit(f, "g", list(a = unname(a3)))
  expect_identical(read_audit(f, "g", "a")$tables$a, unname(a3))
})

test_that("stored names of another length are refused, not attached", {
  f <- tmp_h5()
  save_audit(f, "g", list(t = matrix(1:4 + 0.5, 2, 2, dimnames = list(c("r1", "r2"), c("c1", "c2")))))
  # Another writer replaces the table by a 2 x 3 one and leaves the names.
  h <- hdf5r::H5File$new(f, "a")
  h$link_delete("g/t")
  h[["g/t"]] <- matrix(as.numeric(1:6), 2, 3)
  h$close_all()
  expect_error(read_audit(f, "g", "t"), "^hdf5Dataset::readDimnames: readStringDataset: 'g/.t_dimnames/2' holds 2 names for 3 positions$")
})

test_that("a refused audit leaves the file as it was", {
  f <- tmp_h5()
  long <- function(n, ch = "n") strrep(ch, n)
  cases <- list(
    list(list(m = matrix(1:4, 2)), list(),
         "table 'm' must be a double matrix (it is an integer matrix: convert it with storage.mode(x) <- \"double\")"),
    list(list(m = matrix(TRUE, 1, 1)), list(), "table 'm' must be a double matrix"),
    list(list(m = data.frame(x = 1)), list(), "table 'm' must be a double matrix"),
    list(list(m = c(1.5, 2)), list(), "table 'm' must be a double matrix"),
    list(list(matrix(1)), list(), "`tables` must be a named list"),
    list(list(.m_dimnames = matrix(1)), list(), paste0("'.m_dimnames' is not a valid table name: names of the ",
                                                      "form '.<table>_dimnames' hold the row and column names of a table")),
    list(list(m = matrix(1)), list(1), "`attrs` must be a named list"),
    list(list(m = matrix(1:3 + 0, 3, 1, dimnames = list(c("a", "b", long(64)), NULL))), list(),
         paste0("rowname 3 of table 'm' is 64 bytes ('", long(40), "...'), over the 63 bytes HDF5 ",
                "can store for an identifier; identifiers are never truncated, so shorten it")),
    # Bytes, not characters: 32 two-byte characters, cut at byte 40.
    list(list(m = matrix(1, 1, 1, dimnames = list("r", long(32, "\u00e9")))), list(),
         paste0("colname 1 of table 'm' is 64 bytes ('", long(20, "\u00e9"), "...'), over the 63 bytes HDF5 ",
                "can store for an identifier; identifiers are never truncated, so shorten it")),
    list(list(m = matrix(1)), list(ok = 1, bad = factor("z")),
         paste("writeAttribute: unsupported R type for attribute 'bad' (a factor); an attribute takes a character,",
               "logical, integer (not a factor) or double vector"))
  )
  for (case in cases) {
    expect_identical(tryCatch(save_audit(f, "g", case[[1]], case[[2]]), error = conditionMessage),
                     paste0("zelqa_save_audit_rcpp: ", case[[3]]))
    expect_false(file.exists(f))
  }
  # Over an existing audit: nothing of it changes.
  save_audit(f, "g", list(m = matrix(5, 1, 1, dimnames = list("r", "c"))), list(ok = 0))
  before <- read_audit(f, "g", "m")
  for (case in cases) {
    expect_error(save_audit(f, "g", case[[1]], case[[2]]))
    expect_identical(read_audit(f, "g", "m"), before)
  }
})

test_that("identifiers of 63 bytes are stored whole", {
  f <- tmp_h5()
  m <- matrix(c(1, 2), 2, 1, dimnames = list(c(strrep("a", 63), "b"), strrep("c", 63)))
  save_audit(f, "g", list(m = m))
  expect_identical(read_audit(f, "g", "m")$tables$m, m)
})

test_that("an empty audit creates the file and its group", {
  f <- tmp_h5()
  expect_null(save_audit(f, "x/y", list(), list()))
  got <- read_audit(f, "x/y", character(0))
  expect_identical(got$attrs, list())
  expect_length(got$tables, 0)
  # A table with an empty side is stored and read back empty.
  save_audit(f, "x/y", list(e = matrix(numeric(0), 0, 3)))
  expect_identical(read_audit(f, "x/y", "e")$tables$e, matrix(numeric(0), 0, 3))
})

test_that("the manifest, audit and block Gram routines name themselves once in a refusal", {
  f <- tmp_h5()
  save_audit(f, "g", list(m = matrix(as.numeric(1:6), 3)))
  nofile <- file.path(tempdir(), "no-such-file.h5")
  wm <- function(...) zq("_zelqa_zelqa_write_manifest_rcpp", ...)
  rdm <- function(...) zq("_zelqa_zelqa_read_manifest_rcpp", ...)
  lg <- function(group, tables, chunk = 2L) zq("_zelqa_zelqa_lambda_gram_rcpp", f, group, tables, chunk, TRUE, 0, FALSE)
  cases <- list(
    # a missing group or dataset
    list(quote(wm(f, "g", list(), "nope", list(m = list(a = 1)))), "zelqa_write_manifest_rcpp: 'nope' is not in the file"),
    list(quote(wm(f, "g", list(), "g", list(zz = list(a = 1)))), "zelqa_write_manifest_rcpp: 'g/zz' is not in the file"),
    list(quote(rdm(f, "nope", "g")), "zelqa_read_manifest_rcpp: 'nope' is not in the file"),
    list(quote(read_audit(f, "nope", "m")), "zelqa_read_audit_rcpp: 'nope' is not in the file"),
    list(quote(lg("nope", "m")), "zelqa_lambda_gram_rcpp: 'nope' is not in the file"),
    list(quote(lg("g", "zz")), "zelqa_lambda_gram_rcpp: scaled_block_gram: 'g/zz' is not in the file"),
    # a bad argument
    list(quote(lg("g", character(0))), "zelqa_lambda_gram_rcpp: no dataset named"),
    list(quote(lg("g", "m", 0L)), "zelqa_lambda_gram_rcpp: scaled_block_gram: chunk_cols must be >= 1"),
    list(quote(wm(f, "g", list(1), "g", list())), "zelqa_write_manifest_rcpp: attrs must be a named list"),
    list(quote(read_audit(f, "g", "")), "zelqa_read_audit_rcpp: '' is not a valid dataset name"),
    list(quote(save_audit(f, "g", list(matrix(1)))), "zelqa_save_audit_rcpp: `tables` must be a named list"),
    list(quote(save_audit(f, "g/m", list(x = matrix(1)))), "zelqa_save_audit_rcpp: 'g/m' is not a group"),
    # a missing file: the storage layer's own text, with no routine name
    list(quote(wm(nofile, "g", list(a = 1), "g", list())), paste("File does not exist:", nofile)),
    list(quote(rdm(nofile, "g", "g")), paste("File does not exist:", nofile)),
    list(quote(read_audit(nofile, "g", "m")), paste("File does not exist:", nofile)),
    list(quote(zq("_zelqa_zelqa_lambda_gram_rcpp", nofile, "g", "m", 2L, TRUE, 0, FALSE)), paste("File does not exist:", nofile)))
  before <- content(f)
  for (cs in cases) {
    expect_identical(tryCatch(eval(cs[[1]]), error = conditionMessage), cs[[2]], label = cs[[2]])
  }
  expect_identical(content(f), before)
})

test_that("the audit reader reports failures under its own name", {
  f <- tmp_h5()
  save_audit(f, "g", list(m = matrix(1)))
  expect_error(read_audit(f, "nope", "m"),
               "^zelqa_read_audit_rcpp: 'nope' is not in the file$")
  nofile <- file.path(tempdir(), "no-such-file.h5")
  expect_error(read_audit(nofile, "g", "m"), paste("File does not exist:", nofile), fixed = TRUE)
  # An empty attribute name is refused before the tables are written.
  expect_error(save_audit(f, "g", list(n = matrix(2)), list(a = 1, 2)),
               "^zelqa_save_audit_rcpp: writeAttribute: empty attribute name$")
  expect_null(read_audit(f, "g", "n")$tables$n)
})

test_that("a group path is used in its normal form; one that names no group is refused", {
  f <- tmp_h5()
  m <- matrix(1:4 + 0.5, 2, dimnames = list(c("r1", "r2"), c("c1", "c2")))
  save_audit(f, "./g", list(a = m), list(k = 1))
  save_audit(f, "/g//h/./", list(b = m))
  expect_identical(read_audit(f, "g", "a"), list(attrs = list(k = 1), tables = list(a = m)))
  expect_identical(read_audit(f, "g/h", "b")$tables$b, m)
  expect_setequal(members(f, "g"), c("a", ".a_dimnames", "h"))
  # A deep path takes one lookup a level.
  deep <- paste(sprintf("l%d", 1:300), collapse = "/")
  save_audit(f, deep, list(a = m))
  save_audit(f, deep, list(a = m * 2))
  expect_identical(read_audit(f, deep, "a")$tables$a, m * 2)
  before <- content(f)
  refused <- list(list("", "'' is not a valid group path"),
                  list("g/../h", "'g/../h' is not a valid group path"),
                  list("..", "'..' is not a valid group path"),
                  list("g/a/x", "'g/a' is not a group"))
  for (cs in refused) {
    expect_identical(err_text(save_audit(f, cs[[1]], list(t9 = diag(2)), list(k = 1))),
                     paste0("zelqa_save_audit_rcpp: ", cs[[2]]))
  }
  expect_identical(content(f), before)
  f2 <- tmp_h5()
  expect_error(save_audit(f2, "", list(t9 = diag(2))), "'' is not a valid group path", fixed = TRUE)
  expect_false(file.exists(f2))
})

test_that("group, table, row and attribute names held in latin1 are found by their UTF-8 spelling", {
  f <- tmp_h5()
  cafe <- "caf\xe9"
  Encoding(cafe) <- "latin1"
  m <- matrix(1:2 + 0.5, 2, 1, dimnames = list(c(cafe, "b"), cafe))
  save_audit(f, paste0("g/", cafe), setNames(list(m), cafe), setNames(list(cafe), cafe))
  want <- matrix(1:2 + 0.5, 2, 1, dimnames = list(c("caf\u00e9", "b"), "caf\u00e9"))
  got <- read_audit(f, "g/caf\u00e9", "caf\u00e9")
  expect_identical(got$attrs, setNames(list("caf\u00e9"), "caf\u00e9"))
  expect_identical(unname(got$tables), list(want))
  expect_identical(unname(read_audit(f, paste0("g/", cafe), cafe)$tables), list(want))
  expect_identical(members(f, "g/caf\u00e9"), c(".caf\u00e9_dimnames", "caf\u00e9"))
  h5r(f, function(h) expect_true(h$exists("g/caf\u00e9/caf\u00e9")))
})
