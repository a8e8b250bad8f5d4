# Attributes of groups and datasets, and the manifest.

write_attrs <- function(file, group, dataset, attrs) zq("_zelqa_zelqa_write_attrs_rcpp", file, group, dataset, attrs)
read_attrs <- function(file, group, dataset) zq("_zelqa_zelqa_read_attrs_rcpp", file, group, dataset)
write_manifest <- function(file, group, attrs, dgroup, dattrs) {
  zq("_zelqa_zelqa_write_manifest_rcpp", file, group, attrs, dgroup, dattrs)
}
read_manifest <- function(file, group, dgroup) zq("_zelqa_zelqa_read_manifest_rcpp", file, group, dgroup)

# A file made by an independent writer: group "g" with the 2 x 3 double
# datasets "d1" and "d2", a subgroup "sub" and the empty group "empty".
attr_fixture <- function(env = parent.frame()) {
  f <- tmp_h5(env)
  h <- hdf5r::H5File$new(f, "w")
  g <- h$create_group("g")
  g[["d1"]] <- matrix(as.numeric(1:6), 2)
  g[["d2"]] <- matrix(as.numeric(7:12), 2)
  g$create_group("sub")
  h$create_group("empty")
  h$close_all()
  f
}

# Runs fun on an hdf5r handle of the object (group, or dataset when named)
# and closes the file again, so that the library can open it afterwards.
with_h5r <- function(file, group, dataset, fun) {
  h <- hdf5r::H5File$new(file, "r")
  on.exit(h$close_all())
  obj <- if (nzchar(dataset)) h[[paste0(group, "/", dataset)]] else h[[group]]
  fun(obj)
}

err_text <- function(expr) tryCatch({ expr; NA_character_ }, error = conditionMessage)

# Each case: the R value written and what reads back.
attr_cases <- list(
  chr        = list(c("a", "caf\u00e9", "NA", ""), c("a", "caf\u00e9", "NA", "")),
  chr1       = list("one", "one"),
  chr_long   = list(strrep("x", 300), strrep("x", 300)),
  lgl        = list(c(TRUE, FALSE, NA), c(1L, 0L, NA)),
  int        = list(c(1L, -2L, NA, .Machine$integer.max), c(1L, -2L, NA, .Machine$integer.max)),
  int_named  = list(c(a = 3L, b = 4L), c(3L, 4L)),
  dbl        = list(c(2.5, NA, NaN, Inf, -Inf, -0), c(2.5, NA, NaN, Inf, -Inf, -0)),
  dbl_matrix = list(matrix(c(1.5, 2.5, 3.5, 4.5, 5.5, 6.5), 2), c(1.5, 2.5, 3.5, 4.5, 5.5, 6.5)),
  date       = list(as.Date("2024-02-29"), as.numeric(as.Date("2024-02-29")))
)
targets <- list(group = c("g", ""), dataset = c("g", "d1"), root = c("/", ""))

test_that("every attribute type reads back as mapped, on groups and datasets", {
  f <- attr_fixture()
  values <- lapply(attr_cases, `[[`, 1)
  expected <- lapply(attr_cases, `[[`, 2)
  for (tn in names(targets)) {
    tg <- targets[[tn]]
    expect_null(write_attrs(f, tg[1], tg[2], values))
    got <- read_attrs(f, tg[1], tg[2])
    expect_identical(got, expected, info = tn)
    # NA and NaN keep their own bit patterns.
    expect_true(is.na(got$dbl[2]) && !is.nan(got$dbl[2]), info = tn)
    expect_true(is.nan(got$dbl[3]), info = tn)
    expect_identical(1 / got$dbl[6], -Inf, info = tn)
  }
})

test_that("an independent reader sees one-dimensional attributes of the mapped types", {
  f <- attr_fixture()
  values <- lapply(attr_cases, `[[`, 1)
  write_attrs(f, "g", "d1", values)
  with_h5r(f, "g", "d1", function(obj) {
    # hdf5r refuses bytes above 127 in a string of the default (ASCII)
    # character set, so the non-ASCII case is left to the round trip above.
    for (n in setdiff(names(attr_cases), "chr")) {
      a <- obj$attr_open(n)
      want <- attr_cases[[n]][[2]]
      expect_identical(a$get_space()$dims, length(want), info = n)
      cls <- as.character(a$get_type()$get_class())
      expect_identical(cls, switch(typeof(want), character = "H5T_STRING", integer = "H5T_INTEGER",
                                   double = "H5T_FLOAT"), info = n)
      if (is.character(want)) expect_true(a$get_type()$is_vlen(), info = n)
      expect_identical(as.vector(a$read()), want, info = n)
    }
  })
})

test_that("attributes written by another writer read back by their type class", {
  f <- attr_fixture()
  h <- hdf5r::H5File$new(f, "a")
  g <- h[["g"]]
  g$create_attr("scalar_int", robj = 5L, dtype = hdf5r::h5types$H5T_NATIVE_INT,
                space = hdf5r::H5S$new(type = "scalar"))
  g$create_attr("scalar_dbl", robj = 3.5, dtype = hdf5r::h5types$H5T_NATIVE_DOUBLE,
                space = hdf5r::H5S$new(type = "scalar"))
  g$create_attr("fixed", robj = c("ab", "abcde"), dtype = hdf5r::H5T_STRING$new(type = "c", size = 5),
                space = hdf5r::H5S$new(dims = 2L))
  g$create_attr("short", robj = c(1L, -3L), dtype = hdf5r::h5types$H5T_NATIVE_SHORT,
                space = hdf5r::H5S$new(dims = 2L))
  g$create_attr("uchar", robj = c(200L, 7L), dtype = hdf5r::h5types$H5T_NATIVE_UCHAR,
                space = hdf5r::H5S$new(dims = 2L))
  g$create_attr("float", robj = c(1.5, 2.25), dtype = hdf5r::h5types$H5T_NATIVE_FLOAT,
                space = hdf5r::H5S$new(dims = 2L))
  h$close_all()
  expect_identical(read_attrs(f, "g", ""), list(
    scalar_int = 5L, scalar_dbl = 3.5,
    fixed = c("ab", "abcde"),  # up to the first NUL, or the whole slot
    short = c(1L, -3L), uchar = c(200L, 7L), float = c(1.5, 2.25)))
})

test_that("an attribute type without mapping is refused by name", {
  f <- attr_fixture()
  h <- hdf5r::H5File$new(f, "a")
  hdf5r::h5attr(h[["g"]], "flag") <- TRUE  # hdf5r stores a logical as an enum
  h$close_all()
  expect_error(read_attrs(f, "g", ""),
               "zelqa_read_attrs_rcpp: readAttribute: unsupported HDF5 type for attribute 'flag'", fixed = TRUE)
  expect_error(read_manifest(f, "g", ""),
               "zelqa_read_manifest_rcpp: readAttribute: unsupported HDF5 type for attribute 'flag'", fixed = TRUE)
})

test_that("writing replaces an attribute of the same name, whatever the types", {
  f <- attr_fixture()
  write_attrs(f, "g", "", list(a = "text", b = 1L))
  write_attrs(f, "g", "", list(a = c(1.5, 2.5)))
  write_attrs(f, "g", "", list(b = c("x", "y")))
  got <- read_attrs(f, "g", "")
  # A replaced attribute may keep its old listing position: compare by name.
  expect_identical(got[order(names(got))], list(a = c(1.5, 2.5), b = c("x", "y")))
})

test_that("a replacement touches no other attribute, whatever its name", {
  f <- attr_fixture()
  # Each case: the attributes written first, then the call's list; every name
  # of both must read back with its last value.
  cases <- list(
    later = list(list("u.zelqa-staging" = "keep me", "u.zelqa-staging.1" = "me too"), list(u = 1)),
    same_call = list(list(x = 0), list("x.zelqa-staging" = 1, x = 2)),
    replaced_too = list(list("y.zelqa-staging" = "a", y = "b"), list(y = 3, "y.zelqa-staging" = 4)))
  for (tg in targets[c("group", "dataset")]) {
    for (cn in names(cases)) {
      cs <- cases[[cn]]
      write_attrs(f, tg[1], tg[2], cs[[1]])
      write_attrs(f, tg[1], tg[2], cs[[2]])
      want <- modifyList(cs[[1]], cs[[2]])
      got <- read_attrs(f, tg[1], tg[2])
      expect_identical(got[names(want)], want, info = paste(tg[2], cn))
    }
    expect_identical(sort(names(read_attrs(f, tg[1], tg[2]))),
                     sort(unique(unlist(lapply(cases, function(cs) c(names(cs[[1]]), names(cs[[2]])))))),
                     info = tg[2])
  }
})

test_that("a refused value leaves the stored attribute in place", {
  f <- attr_fixture()
  refused <- list(factor = factor(c("u", "v")), complex = 1i, list = list(1), null = NULL,
                  raw = as.raw(1), empty_chr = character(0), empty_int = integer(0),
                  empty_dbl = numeric(0), empty_lgl = logical(0))
  # The type given, as the refusal names it.
  given <- c(factor = "a factor", complex = "type complex", list = "type list", null = "type NULL", raw = "type raw")
  for (tg in targets[c("group", "dataset")]) {
    write_attrs(f, tg[1], tg[2], list(keep = "old"))
    for (n in names(refused)) {
      value <- setNames(list(refused[[n]]), "keep")
      what <- if (startsWith(n, "empty")) "empty value for attribute 'keep'" else
        paste0("unsupported R type for attribute 'keep' (", given[[n]], "); an attribute takes a character, ",
               "logical, integer (not a factor) or double vector")
      expect_identical(err_text(write_attrs(f, tg[1], tg[2], value)),
                       sprintf("zelqa_write_attrs_rcpp: writeAttribute: %s", what), info = n)
      expect_identical(err_text(write_manifest(f, "g", if (nzchar(tg[2])) list() else value, "g",
                                               if (nzchar(tg[2])) setNames(list(value), tg[2]) else list())),
                       sprintf("zelqa_write_manifest_rcpp: writeAttribute: %s", what), info = n)
      expect_identical(read_attrs(f, tg[1], tg[2]), list(keep = "old"), info = n)
    }
  }
  # Every entry is checked first: a refused later entry writes nothing.
  expect_error(write_attrs(f, "g", "", list(first = 1, keep = factor("z"), last = 2)),
               "zelqa_write_attrs_rcpp: writeAttribute: unsupported R type for attribute 'keep'", fixed = TRUE)
  expect_identical(read_attrs(f, "g", ""), list(keep = "old"))
})

test_that("the storage layer's marker \"internal\" is never written nor listed", {
  f <- tmp_h5()
  zq("_zelqa_zelqa_save_audit_rcpp", f, "a", list(t = matrix(1, 1, 1)), list())
  expect_identical(read_attrs(f, "a", "t"), list())
  expect_error(write_attrs(f, "a", "t", list(other = 2L, internal = "x")),
               "^zelqa_write_attrs_rcpp: writeAttribute: the attribute name 'internal' is reserved for the storage layer$")
  expect_identical(read_attrs(f, "a", "t"), list())
  with_h5r(f, "a", "t", function(obj) expect_identical(hdf5r::h5attr(obj, "internal"), "0"))
})

test_that("the attribute routines report their failures under their own names", {
  f <- attr_fixture()
  missing <- file.path(tempdir(), "no-such-file.h5")
  # An empty list returns before anything is opened.
  expect_null(write_attrs(missing, "g", "", list()))
  expect_false(file.exists(missing))
  expect_error(write_attrs(f, "g", "", list(1, 2)), "^zelqa_write_attrs_rcpp: attrs must be a named list$")
  # HDF5 failures have no form of their own here.
  expect_error(read_attrs(f, "nope", ""),
               paste0("^zelqa_read_attrs_rcpp: unknown error: there is no group 'nope' in the file '", f, "'$"))
  expect_error(write_attrs(f, "g", "", list(a = 1, 2)), "^zelqa_write_attrs_rcpp: writeAttribute: empty attribute name$")
  # The storage layer's own texts pass unprefixed.
  expect_error(read_attrs(f, "g", "nope"), "^please create Dataset before proceed$")
  expect_error(read_attrs(missing, "g", ""), paste("File does not exist:", missing), fixed = TRUE)
})

test_that("write_attrs names a target that is missing or not of its kind, and the file", {
  f <- attr_fixture()
  before <- content(f)
  cases <- list(
    list("nope", "", "there is no group 'nope' in the file '%s'"),
    list("g/nope", "", "there is no group 'g/nope' in the file '%s'"),
    list("g/d1", "", "'g/d1' in the file '%s' is a dataset, not a group"),
    list("g", "nope", "there is no dataset 'g/nope' in the file '%s'"),
    list("nope", "d1", "there is no dataset 'nope/d1' in the file '%s'"),
    list("g", "sub", "'g/sub' in the file '%s' is a group, not a dataset"))
  for (cs in cases) {
    expect_identical(err_text(write_attrs(f, cs[[1]], cs[[2]], list(a = 1))),
                     paste0("zelqa_write_attrs_rcpp: ", sprintf(cs[[3]], f)))
  }
  expect_identical(content(f), before)
})

test_that("a missing string is refused by name before anything is written", {
  f <- attr_fixture()
  write_attrs(f, "g", "d1", list(keep = "old"))
  before <- content(f)
  msg <- "writeAttribute: element 2 of attribute 'v' is NA; a string attribute cannot hold a missing value"
  expect_identical(err_text(write_attrs(f, "g", "d1", list(ok = 1, v = c("a", NA)))),
                   paste0("zelqa_write_attrs_rcpp: ", msg))
  expect_identical(err_text(write_attrs(f, "g", "", list(v = c("a", NA_character_)))),
                   paste0("zelqa_write_attrs_rcpp: ", msg))
  expect_identical(err_text(write_manifest(f, "g", list(), "g", list(d1 = list(v = c("b", NA))))),
                   paste0("zelqa_write_manifest_rcpp: ", msg))
  expect_identical(err_text(zq("_zelqa_zelqa_save_audit_rcpp", f, "g", list(t = matrix(1)), list(v = c("a", NA)))),
                   paste0("zelqa_save_audit_rcpp: ", msg))
  expect_identical(content(f), before)
})

test_that("names and strings held in latin1 are stored in UTF-8", {
  f <- attr_fixture()
  cafe <- "caf\xe9"
  Encoding(cafe) <- "latin1"
  for (tg in targets) {
    write_attrs(f, tg[1], tg[2], setNames(list(c(cafe, "x")), cafe))
    got <- read_attrs(f, tg[1], tg[2])
    expect_identical(got, setNames(list(c("caf\u00e9", "x")), "caf\u00e9"))
    # Written again under its UTF-8 spelling, it is the same attribute.
    write_attrs(f, tg[1], tg[2], setNames(list("y"), "caf\u00e9"))
    expect_identical(read_attrs(f, tg[1], tg[2]), setNames(list("y"), "caf\u00e9"))
    write_attrs(f, tg[1], tg[2], setNames(list(1), "caf\u00e9"))
  }
  with_h5r(f, "g", "d1", function(obj) expect_identical(hdf5r::h5attr_names(obj), "caf\u00e9"))
})

test_that("many attributes are written and rewritten, in place or replaced", {
  f <- attr_fixture()
  n <- 400
  first <- setNames(as.list(seq_len(n) + 0.5), sprintf("a%04d", seq_len(n)))
  again <- setNames(lapply(seq_len(n), function(i) if (i %% 2) -i else as.character(i)), names(first))
  for (tg in targets[c("group", "dataset")]) {
    write_attrs(f, tg[1], tg[2], first)
    expect_identical(read_attrs(f, tg[1], tg[2]), first)
    write_attrs(f, tg[1], tg[2], again)
    got <- read_attrs(f, tg[1], tg[2])
    expect_identical(got[names(again)], again)
    expect_length(got, n)
  }
})

test_that("a manifest reads back as its group and per-dataset attributes", {
  f <- attr_fixture()
  expect_null(write_manifest(f, "empty", list(version = "1.2", n = 3L), "g",
                             list(d2 = list(role = "second", w = c(0.5, 0.25)),
                                  d1 = c(role = "first", unit = "cm"))))  # through as.list
  m <- read_manifest(f, "empty", "g")
  expect_identical(names(m), c("group", "datasets"))
  expect_identical(m$group, list(version = "1.2", n = 3L))
  # Datasets only (the subgroup is passed over), in name order.
  expect_identical(m$datasets, list(d1 = list(role = "first", unit = "cm"),
                                    d2 = list(role = "second", w = c(0.5, 0.25))))
  # Both sides read back through the attribute routines too.
  expect_identical(read_attrs(f, "g", "d1"), list(role = "first", unit = "cm"))
  # A dataset group that is empty, missing or not given lists nothing.
  for (dg in c("", "nope", "empty")) expect_identical(read_manifest(f, "empty", dg)$datasets, list(), info = dg)
})

test_that("a manifest lists datasets without attributes and skips names groups", {
  f <- tmp_h5()
  zq("_zelqa_zelqa_save_audit_rcpp", f, "a",
     list(t = matrix(1:4 + 0.5, 2, dimnames = list(c("r1", "r2"), c("c1", "c2")))), list())
  write_manifest(f, "a", list(), "a", list(t = NULL))
  expect_identical(read_manifest(f, "a", "a"), list(group = list(), datasets = list(t = list())))
})

test_that("the manifest writer checks dataset_attrs before it opens the file", {
  f <- attr_fixture()
  missing <- file.path(tempdir(), "no-such-file.h5")
  expect_error(write_manifest(missing, "g", list(a = 1), "g", list(list(a = 1))),
               "^zelqa_write_manifest_rcpp: dataset_attrs must be a named list$")
  expect_error(write_manifest(missing, "g", list(a = 1), "g", list(d1 = list(1))),
               "^zelqa_write_manifest_rcpp: dataset_attrs must be a named list$")
  expect_false(file.exists(missing))
  # attrs are checked after the file is opened.
  expect_error(write_manifest(missing, "g", list(1), "g", list()), paste("File does not exist:", missing), fixed = TRUE)
  expect_error(write_manifest(f, "g", list(1), "g", list()), "^zelqa_write_manifest_rcpp: attrs must be a named list$")
  # Empty attrs never open the group; empty dataset_attrs check nothing.
  expect_null(write_manifest(f, "nope", list(), "nope", list()))
})

test_that("a manifest failing on a missing dataset writes nothing", {
  f <- attr_fixture()
  before <- read_manifest(f, "g", "g")
  expect_error(write_manifest(f, "g", list(top = 1), "g", list(d1 = list(x = 1), ghost = NULL, d2 = list(y = 2))),
               "^zelqa_write_manifest_rcpp: 'g/ghost' is not in the file$")
  expect_identical(read_manifest(f, "g", "g"), before)
  expect_error(write_manifest(f, "g", list(), "nope", list(d1 = list(x = 1))),
               "^zelqa_write_manifest_rcpp: 'nope' is not in the file$")
  expect_error(read_manifest(f, "nope", "g"),
               "^zelqa_read_manifest_rcpp: 'nope' is not in the file$")
  # An HDF5 failure has its own form in the manifest routines.
  expect_match(err_text(write_manifest(f, "nope", list(a = 1), "g", list())),
               "^zelqa_write_manifest_rcpp HDF5 error: ")
})

test_that("the dataset object gives its HDF5 dataset only once opened", {
  f <- attr_fixture()
  m <- test_module("attributes")
  expect_null(m("t_zelqa_dataset_handle", f, "g", "d1", FALSE))
  expect_identical(m("t_zelqa_dataset_handle", f, "g", "d1", TRUE), "/g/d1")
})

test_that("a named vector given as attrs reaches the writer as its as.list", {
  f <- attr_fixture()
  write_attrs(f, "g", "", c(a = "x", b = "y"))
  expect_identical(read_attrs(f, "g", ""), list(a = "x", b = "y"))
})

test_that("a replacement uses no other name: attributes of any type and name are replaced in place", {
  # Each case: what another writer stored (name = list(value, character set
  # of a string), NULL set for other types) and the call's list; every name
  # reads back with the call's value, and no other attribute appears.
  utf8 <- function() { t <- hdf5r::H5T_STRING$new(type = "c", size = Inf); t$set_cset("UTF-8"); t }
  ascii <- function() hdf5r::H5T_STRING$new(type = "c", size = Inf)
  cases <- list(
    staging_names = list(stored = list(x = list(1, NULL), "x.zelqa-staging" = list("y", utf8)),
                         call = list(x = 3, "x.zelqa-staging" = "z")),
    utf8_to_ascii = list(stored = list(s = list("\u00e9t\u00e9", utf8)), call = list(s = "plain")),
    ascii_to_utf8 = list(stored = list(s = list("plain", ascii)), call = list(s = "caf\u00e9")),
    staged_suffix = list(stored = list(v = list("a", ascii), "v.zelqa-staging.1" = list(2, NULL)),
                         call = list(v = 1:3)))
  for (cn in names(cases)) {
    cs <- cases[[cn]]
    f <- attr_fixture()
    h <- hdf5r::H5File$new(f, "a")
    for (n in names(cs$stored)) {
      v <- cs$stored[[n]]
      if (is.null(v[[2]])) hdf5r::h5attr(h[["g"]], n) <- v[[1]]
      else h[["g"]]$create_attr(n, robj = v[[1]], dtype = v[[2]](), space = hdf5r::H5S$new(dims = 1L))
    }
    h$close_all()
    expect_null(write_attrs(f, "g", "", cs$call), info = cn)
    got <- read_attrs(f, "g", "")
    want <- modifyList(lapply(cs$stored, `[[`, 1), cs$call)
    expect_identical(got[order(names(got))], want[order(names(want))], info = cn)
  }
})

test_that("a failed call that replaced attributes leaves every attribute as before", {
  rule <- readLines(file.path(source_root(), "corvane", "storage", "call_changes.hpp"))
  skip_if_not(any(grepl("call_changed_existing", rule)), "the failed-call rollback rule is not built in")
  m <- test_module("attributes")
  large <- as.numeric(seq_len(20000))  # more than an object header of this file holds
  # Each case: the call's list on "g" (or "g/d1") after the attributes
  # a = 1, b = "two", c = 3L; then whether it fails by injection.
  cases <- list(list("", list(a = 5, b = 7L, big = large), FALSE),
                list("d1", list(b = "new", a = "other type", big = large), FALSE),
                list("", list(c = 9L, z = "added"), TRUE),
                list("d1", list(a = 2), TRUE))
  for (cs in cases) {
    f <- attr_fixture()
    write_attrs(f, "g", cs[[1]], list(a = 1, b = "two", c = 3L))
    before <- readBin(f, "raw", file.size(f))
    expect_error(m("t_write_attrs_then_fail", f, "g", cs[[1]], cs[[2]], cs[[3]]), info = names(cs[[2]]))
    expect_identical(readBin(f, "raw", file.size(f)), before, info = paste(names(cs[[2]]), collapse = " "))
  }
  # Without a failure the same writer replaces them.
  f <- attr_fixture()
  write_attrs(f, "g", "", list(a = 1, b = "two"))
  m("t_write_attrs_then_fail", f, "g", "", list(b = 2L, a = "one"), FALSE)
  got <- read_attrs(f, "g", "")
  expect_identical(got[order(names(got))], list(a = "one", b = 2L))
})
