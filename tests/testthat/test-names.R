# String datasets, the packing of string data and the names group of a
# matrix dataset ("<group>/.<name>_dimnames" holding "1" and "2").

# The refusal of an identifier that does not fit a 64-byte record.
refusal <- function(pos, id) {
  bytes <- charToRaw(id)
  excerpt <- if (length(bytes) > 40) paste0(rawToChar(bytes[1:40]), "...") else id
  paste0("dimname/identifier at position ", pos, " is ", length(bytes), " bytes ('", excerpt,
         "'), exceeding the maximum storable identifier length of 63 bytes. Identifiers are ",
         "never truncated (a truncated id could silently collide with another and corrupt ",
         "cross-layer matching); shorten the id or raise MAXSTRING in Corvane.")
}

# A file holding the numeric matrix `x` at group/name, written by this library.
matrix_file <- function(x, group = "g", name = "x", env = parent.frame()) {
  p <- tmp_h5(env)
  test_module("names")("t_write_matrix", p, group, name, x)
  p
}

write_names <- function(p, via, ..., group = "g", name = "x") {
  test_module("names")("t_write_names", p, group, name, via, list(...))
}
read_back <- function(p, group = "g", name = "x") test_module("names")("t_read_matrix", p, group, name)
stored_names <- function(p, group = "g", name = "x") read_back(p, group, name)$dimnames

# Members of the names group, as hdf5r lists them (NULL when it is absent).
names_members <- function(p, group = "g", name = "x") {
  f <- hdf5r::H5File$new(p, mode = "r")
  on.exit(f$close_all())
  g <- file.path(group, paste0(".", name, "_dimnames"))
  if (!f$exists(g)) return(NULL)
  sort(f[[g]]$ls()$name)
}

test_that("identifiers of 64 bytes are refused by both names writers, never cut", {
  m <- test_module("names")
  x <- matrix(as.numeric(1:6), 3, 2)
  cases <- list(
    # id, what the hdf5Dims writer stores (NULL: refused), what the dataset's writer stores
    list("63 bytes", strrep("a", 63), strrep("a", 63), strrep("a", 63)),
    list("64 bytes", strrep("a", 64), NULL, NULL),
    list("100 bytes", strrep("b", 100), NULL, NULL),
    list("quote inside", "a\"b", "ab", "a\"b"),
    list("63 bytes and two quotes", paste0("\"", strrep("q", 63), "\""), strrep("q", 63), NULL),
    list("31 two-byte chars", strrep("\u00e9", 31), strrep("\u00e9", 31), strrep("\u00e9", 31)),
    list("32 two-byte chars", strrep("\u00e9", 32), NULL, NULL),
    list("mixed multi-byte", "id-\u4e2d\u6587-\u00fc", "id-\u4e2d\u6587-\u00fc", "id-\u4e2d\u6587-\u00fc")
  )
  for (case in cases) {
    label <- case[[1]]; id <- case[[2]]
    rn <- c("r1", id, "r3")
    # hdf5Dims: quotes removed first, then the byte length checked.
    p <- matrix_file(x)
    if (is.null(case[[3]])) {
      stripped <- gsub("\"", "", id, fixed = TRUE)
      expect_error(write_names(p, "dims", list(rn, character(0))),
                   paste0("write_hdf5_string_vector: ", refusal(2, stripped)), fixed = TRUE, info = label)
      expect_identical(names_members(p), character(0), info = label)  # nothing created
    } else {
      write_names(p, "dims", list(rn, character(0)))
      got <- stored_names(p)$rownames
      expect_identical(got, c("r1", case[[3]], "r3"), info = label)
      expect_identical(charToRaw(got[2]), charToRaw(case[[3]]), info = label)
    }
    # The dataset's own writer keeps quotes and counts them.
    p <- matrix_file(x)
    if (is.null(case[[4]])) {
      expect_error(write_names(p, "dataset", list(rn, character(0))),
                   paste0("hdf5Dataset::writeDimnames: writeStringDataset: ", refusal(2, id)),
                   fixed = TRUE, info = label)
    } else {
      write_names(p, "dataset", list(rn, character(0)))
      got <- stored_names(p)$rownames
      expect_identical(got, c("r1", case[[4]], "r3"), info = label)
      expect_identical(charToRaw(got[2]), charToRaw(case[[4]]), info = label)
    }
  }
})

test_that("a too-long name fails the call, which removed the old names: the names are as before the call", {
  x <- matrix(as.numeric(1:6), 3, 2)
  old <- list(c("o1", "o2", "o3"), c("oa", "ob"))
  rn <- c("r1", "r2", "r3")
  bad <- c("ok", strrep("z", 64))
  for (via in c("dataset", "dims")) {
    p <- matrix_file(x)
    write_names(p, via, old)
    expect_identical(names_members(p), c("1", "2"), info = via)
    prefix <- if (via == "dims") "write_hdf5_string_vector: " else
      "hdf5Dataset::writeDimnames: writeStringDataset: "
    expect_error(write_names(p, via, list(rn, bad)), paste0(prefix, refusal(2, bad[2])),
                 fixed = TRUE, info = via)
    # The call had removed the old names group: it is rolled back whole.
    expect_identical(names_members(p), c("1", "2"), info = via)
    expect_identical(stored_names(p), list(rownames = old[[1]], colnames = old[[2]]), info = via)
  }
})

test_that("row and column names round trip through both writers", {
  cases <- list(
    # rows, cols, group: lengths on both sides of the 32-record slices
    list(1, 33, "g"), list(32, 64, "a/b"), list(70, 2, "/"), list(33, 1, "/g/")
  )
  for (case in cases) {
    nr <- case[[1]]; nc <- case[[2]]; group <- case[[3]]
    x <- matrix(rnorm(nr * nc), nr, nc)
    rn <- sprintf("row %d \u00e9 '%d'", seq_len(nr), seq_len(nr))
    cn <- sprintf("col.%03d", seq_len(nc))
    for (via in c("dataset", "dims")) {
      label <- paste(nr, nc, group, via)
      p <- matrix_file(x, group = group)
      paths <- write_names(p, via, list(rn, cn), group = group)
      back <- read_back(p, group = group)
      expect_identical(back$values, x, info = label)
      expect_identical(back$dimnames, list(rownames = rn, colnames = cn), info = label)
      # Only the hdf5Dims writer records where the names went; the group path
      # of the dataset object is left as it was given.
      g <- paste0(group, "/.x_dimnames")
      want <- if (via == "dims") c(paste0(g, "/1"), paste0(g, "/2")) else c("", "")
      expect_identical(paths, c(want, group), info = label)
    }
  }
})

test_that("names of the wrong length are skipped; empty names and rewrites warn", {
  x <- matrix(as.numeric(1:6), 3, 2)
  rn <- c("r1", "r2", "r3"); cn <- c("c1", "c2")
  for (via in c("dataset", "dims")) {
    p <- matrix_file(x)
    expect_identical(stored_names(p), list(rownames = character(0), colnames = character(0)))
    expect_silent(write_names(p, via, list(rn[1:2], cn)))
    expect_identical(stored_names(p), list(rownames = character(0), colnames = cn), info = via)
    expect_silent(write_names(p, via, list(rn, cn[1])))
    expect_identical(stored_names(p), list(rownames = rn, colnames = character(0)), info = via)
  }

  # hdf5Dims: both empty warns, and its constructor has already emptied the group.
  p <- matrix_file(x)
  write_names(p, "dims", list(rn, cn))
  expect_warning(write_names(p, "dims", list(character(0), character(0))),
                 "^Data not provided to write dimensions$")
  expect_identical(names_members(p), character(0))

  # A second write on the same hdf5Dims object warns and replaces.
  p <- matrix_file(x)
  w <- character(0)
  withCallingHandlers(
    write_names(p, "dims", list(rn, cn), list(toupper(rn), toupper(cn))),
    warning = function(cond) { w <<- c(w, conditionMessage(cond)); invokeRestart("muffleWarning") })
  expect_identical(w[1], "Rownames already exits and will be overwritten")
  expect_length(w, 2)
  expect_identical(stored_names(p), list(rownames = toupper(rn), colnames = toupper(cn)))

  # A warning turned into an error is raised once the call is over: the call
  # (which removed the names group) is committed whole, then the error comes.
  withr::local_options(warn = 2)
  expect_error(write_names(p, "dims", list(character(0), character(0))),
               "Data not provided to write dimensions", fixed = TRUE)
  expect_identical(stored_names(p), list(rownames = character(0), colnames = character(0)))
  expect_false(file.exists(paste0(p, "-journal")))
})

test_that("string datasets round trip, read in slices of 32", {
  m <- test_module("names")
  p <- matrix_file(matrix(1, 1, 1))
  cases <- list(
    list("one", "solo"),
    list("32", sprintf("s%02d", 1:32)),
    list("33", sprintf("s%02d", 1:33)),
    list("70 mixed", c(strrep("a", 63), "q\"uote", NA, "", "\u00e9\u4e2d", sprintf("n%02d", 1:65))),
    list("empty", character(0))
  )
  for (i in seq_along(cases)) {
    values <- cases[[i]][[2]]
    path <- paste0("/s", i)
    m("t_write_strings", p, path, values)
    want <- values; want[is.na(want)] <- "NA"
    expect_identical(m("t_read_strings", p, path), want, info = cases[[i]][[1]])
  }
  expect_identical(m("t_read_strings", p, "/no/such"), character(0))

  # A 64-byte string is refused before anything is created.
  expect_error(m("t_write_strings", p, "/long", c("a", "b", strrep("\u00e9", 32))),
               paste0("writeStringDataset: ", refusal(3, strrep("\u00e9", 32))), fixed = TRUE)
  expect_identical(m("t_read_strings", p, "/long"), character(0))
  f <- hdf5r::H5File$new(p, mode = "r"); expect_false(f$exists("long")); f$close_all()

  # Existing links are not replaced; other element types are not strings.
  expect_error(m("t_write_strings", p, "/s1", "again"), "^writeStringDataset \\(File IException\\): ")
  expect_error(m("t_read_strings", p, "/g/x"), "^readStringDataset: '/g/x' is not a string dataset of records")
})

test_that("string data is packed into 64-byte records, cut with one warning", {
  m <- test_module("names")
  p <- tmp_h5()
  expect_identical(m("t_pack", p, 2, 2, c("a", "b", "c"), TRUE), c("a", "b", "c", ""))
  expect_silent(out <- m("t_pack", p, 2, 2, letters[1:5], TRUE))
  expect_identical(out, letters[1:4])
  expect_identical(m("t_pack", p, 2, 2, c("a", "b", "c"), FALSE), c("a", "b", "c"))
  expect_identical(m("t_pack", p, 1, 3, c(NA, "x", NA), TRUE), c("NA", "x", "NA"))
  expect_identical(m("t_pack", p, 1, 2, c(1.5, 2), TRUE), c("1.5", "2"))
  expect_identical(m("t_pack", p, 3, 1, c(strrep("a", 63), "", "b"), TRUE), c(strrep("a", 63), "", "b"))

  # String data (not identifiers) is cut to 63 bytes, with one warning.
  long <- c(strrep("x", 64), "short", strrep("y", 70))
  expect_warning(
    out <- m("t_pack", p, 3, 1, long, TRUE),
    paste0("^convert_DataFrame_to_RangeList: 2 string\\(s\\) exceeded the maximum stored length of 63 ",
           "characters and were truncated \\(longest = 70\\)\\. Increase MAXSTRING in Corvane to store ",
           "them in full\\.$"))
  expect_identical(out, c(strrep("x", 63), "short", strrep("y", 63)))
})

test_that("the names group layout is what an independent reader expects", {
  skip_if(Sys.which("h5dump") == "", "h5dump not available")
  x <- matrix(as.numeric(1:12), 3, 4)
  p <- matrix_file(x)
  write_names(p, "dims", list(c("r1", "r2", "r3"), c("a", "b", "c", "d")))
  for (case in list(list("1", 3, c("r1", "r2", "r3")), list("2", 4, c("a", "b", "c", "d")))) {
    out <- system2("h5dump", c("-p", "-A", "-d", shQuote(paste0("/g/.x_dimnames/", case[[1]])), shQuote(p)),
                   stdout = TRUE)
    dump <- gsub("\\s+", " ", paste(out, collapse = " "))
    expect_match(dump, paste0("DATASET \"/g/.x_dimnames/", case[[1]], "\" { DATATYPE H5T_COMPOUND { ",
                              "H5T_STRING { STRSIZE 64; STRPAD H5T_STR_NULLTERM; CSET H5T_CSET_ASCII; ",
                              "CTYPE H5T_C_S1; } \"chr\"; } DATASPACE SIMPLE { ( ", case[[2]], " ) / ( ",
                              case[[2]], " ) }"), fixed = TRUE)
    expect_match(dump, "STORAGE_LAYOUT { CONTIGUOUS", fixed = TRUE)
    expect_match(dump, "FILTERS { NONE }", fixed = TRUE)
    expect_no_match(dump, "ATTRIBUTE")
    data <- system2("h5dump", c("-d", shQuote(paste0("/g/.x_dimnames/", case[[1]])), shQuote(p)), stdout = TRUE)
    vals <- regmatches(data, regexpr("\"[^\"]*\"", data))
    expect_identical(gsub("\"", "", tail(vals, length(case[[3]]))), case[[3]])
  }
})

test_that("a named matrix crosses between this library and hdf5r in both directions", {
  skip_if_not_installed("hdf5r")
  x <- matrix(c(1.5, -2, 3, 4e10, NaN, 6, 7, 8, -9, 10, 11, 12.25), 3, 4)
  rn <- c("id-1", "id \u00e9", "id\"3")
  cn <- c("w", "x", "y", "z")

  # Written here, read by hdf5r: the matrix keeps its orientation and the
  # names datasets are compounds whose "chr" member holds the names.
  p <- matrix_file(x)
  write_names(p, "dims", list(rn, cn))
  f <- hdf5r::H5File$new(p, mode = "r")
  expect_identical(f[["g/x"]]$read(), x)
  expect_identical(f[["g/.x_dimnames/1"]]$read()$chr, gsub("\"", "", rn))
  expect_identical(f[["g/.x_dimnames/2"]]$read()$chr, cn)
  f$close_all()

  # Written by hdf5r in the same layout, read here.
  p <- tmp_h5()
  f <- hdf5r::H5File$new(p, mode = "w")
  f$create_group("t")
  f[["t/y"]] <- x
  chr <- hdf5r::H5T_STRING$new(type = "c", size = 64)
  rec <- hdf5r::H5T_COMPOUND$new("chr", dtypes = list(chr))
  grp <- f$create_group("t/.y_dimnames")
  grp$create_dataset("1", robj = data.frame(chr = rn, stringsAsFactors = FALSE), dtype = rec)
  grp$create_dataset("2", robj = data.frame(chr = cn, stringsAsFactors = FALSE), dtype = rec)
  f$close_all()
  back <- read_back(p, group = "t", name = "y")
  expect_identical(back$values, x)
  expect_identical(back$dimnames, list(rownames = rn, colnames = cn))
})
