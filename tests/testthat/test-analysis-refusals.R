# What the analysis refuses before it writes anything, and how its refusals
# name the argument, table, dataset or file at fault.

refusal_tables <- function() {
  set.seed(31)
  ids <- sprintf("P%02d", 1:10)
  mk <- function(rows, p, prefix) {
    matrix(round(rnorm(length(rows) * p), 3), length(rows), p,
           dimnames = list(rows, paste0(prefix, seq_len(p))))
  }
  list(a = mk(ids[1:8], 3, "v"), b = mk(ids[3:10], 2, "w"))
}

# What a missing group's refusal says to do: the tables to analyse are the
# user's to write, a work group is an earlier step's.
sources <- paste0(": the tables to analyse are read from that group, so write them into it first ",
                  "(or give the group that holds them)")
step <- ": an earlier step of the analysis writes that group, so run that step first (or give the group it wrote)"

analysis_call <- function(f, tables, nfac = 1L, method = 1L, lambda = NULL, scores = TRUE, normalize = TRUE,
                          route = "auto", group = "src", threads = NULL) {
  zq("_zelqa_zelqa_rcpp", f, group, tables, nfac, method, lambda, scores, normalize, route, "w", "res", threads)
}

test_that("tables the analysis cannot use are refused before the first write, naming the table", {
  base <- refusal_tables()
  with_table <- function(name, value) { tabs <- base; tabs[[name]] <- value; tabs }
  constant <- base$a; constant[, 3] <- 4
  wide <- matrix(rnorm(12), 3, 4, dimnames = list(c("P01", "P02", "P03"), paste0("u", 1:4)))
  cases <- list(
    list(tabs = with_table("a", `rownames<-`(base$a, c("P01", "P01", sprintf("P%02d", 3:8)))), normalize = FALSE,
         msg = "zelqa_rcpp error: table 'a' has duplicated row names, first 'P01'"),
    list(tabs = with_table("b", base$b[0, , drop = FALSE]), normalize = FALSE,
         msg = "zelqa_rcpp error: table 'b' has no individuals (0 rows)"),
    list(tabs = with_table("b", base$b[, 0, drop = FALSE]), normalize = TRUE,
         msg = "zelqa_rcpp error: table 'b' has no variables (0 columns)"),
    list(tabs = with_table("b", base$b[1, , drop = FALSE]), normalize = TRUE,
         msg = "zelqa_rcpp error: table 'b' has 1 individual: its variables cannot be scaled (normalize needs 2 or more)"),
    list(tabs = with_table("a", constant), normalize = TRUE,
         msg = "zelqa_rcpp error: column 'v3' of table 'a' is constant: it cannot be scaled (normalize)"),
    # The ordinary inverse on the covariance route: fewer individuals than
    # variables is known from the stored sizes.
    list(tabs = with_table("b", wide), normalize = FALSE, route = "cov",
         msg = paste0("zelqa_rcpp error: method = \"solve\" needs an ordinary inverse of X'X for every table, ",
                      "and table 'b' does not have one: it has 4 variables but only 3 measured individuals.")))
  for (cs in cases) {
    f <- tmp_h5()
    write_tables(f, "src", cs$tabs)
    before <- tools::md5sum(f)
    got <- tryCatch(analysis_call(f, names(cs$tabs), normalize = cs$normalize,
                                  route = if (is.null(cs$route)) "auto" else cs$route),
                    error = conditionMessage)
    expect_true(startsWith(got, cs$msg), label = cs$msg)
    expect_identical(tools::md5sum(f), before, label = cs$msg)
  }
  # Unscaled, a constant column is an ordinary variable.
  f <- tmp_h5()
  write_tables(f, "src", with_table("a", constant))
  expect_length(analysis_call(f, c("a", "b"), normalize = FALSE)$eig_values, 1)
})

test_that("arguments are refused by name, missing and misnamed tables by table and file", {
  f <- tmp_h5()
  write_tables(f, "src", refusal_tables())
  before <- tools::md5sum(f)
  Sys.sleep(1.1)  # a rewrite by HDF5 now carries another time stamp
  ab <- c("a", "b")
  cases <- list(
    list(quote(analysis_call(f, ab, scores = NA)), "argument 'scores': must be TRUE or FALSE, not NA"),
    list(quote(analysis_call(f, ab, normalize = NA)), "argument 'normalize': must be TRUE or FALSE, not NA"),
    list(quote(analysis_call(f, ab, nfac = 1:2)), "argument 'nfac': Expecting a single value: [extent=2]."),
    list(quote(analysis_call(f, ab, nfac = "one")),
         "argument 'nfac': Not compatible with requested type: [type=character; target=integer]."),
    list(quote(analysis_call(f, ab, method = 1:2)), "argument 'inv_method': Expecting a single value: [extent=2]."),
    list(quote(analysis_call(f, ab, method = 2L, lambda = c("a", "b"))),
         "zelqa_rcpp error: argument 'lambda': Not compatible with requested type: [type=character; target=double]."),
    list(quote(analysis_call(f, ab, threads = 1:2)), "argument 'threads': Expecting a single value: [extent=2]."),
    list(quote(analysis_call(f, ab, threads = "two")),
         "argument 'threads': Not compatible with requested type: [type=character; target=integer]."),
    # NaN is shown as R shows it, not as the NA the conversion made of it.
    list(quote(analysis_call(f, ab, nfac = NaN)),
         "zelqa_rcpp error: run_eigen: nfac (NaN) must be in 1..10 (number of individuals)"),
    list(quote(analysis_call(f, ab, nfac = NA_real_)),
         "zelqa_rcpp error: run_eigen: nfac (NA) must be in 1..10 (number of individuals)"),
    list(quote(analysis_call(f, ab, nfac = NA_integer_)),
         "zelqa_rcpp error: run_eigen: nfac (NA) must be in 1..10 (number of individuals)"),
    # The readers' third argument is the datasets' names.
    list(quote(zq("_zelqa_zelqa_read_blocks_rcpp", f, "src", 1:2)),
         "argument 'datasets': Expecting a string vector: [type=integer; required=STRSXP]."),
    list(quote(zq("_zelqa_zelqa_read_dimensions_rcpp", f, "src", NULL)),
         "argument 'datasets': Expecting a string vector: [type=NULL; required=STRSXP]."),
    list(quote(zq("_zelqa_zelqa_read_rownames_rcpp", f, "src", list("a"))),
         "argument 'datasets': Expecting a string vector: [type=list; required=STRSXP]."),
    list(quote(analysis_call(f, c("a", "zz"))),
         sprintf("please create Dataset before proceed: table 'zz' is not in group 'src' of file '%s'", f)),
    list(quote(analysis_call(f, ab, group = "nogroup")),
         sprintf("please create Dataset before proceed: group 'nogroup' is not in file '%s'%s", f, sources)),
    list(quote(analysis_call(f, c("a", ""))), "zelqa_rcpp error: '' is not a valid table name"),
    list(quote(analysis_call(f, c("a", ".a_dimnames"))),
         sprintf("openDataset (File IException): 'src/.a_dimnames' of file '%s' is a group, not a table", f)),
    list(quote(zq("_zelqa_zelqa_XKX_rcpp", f, "w", "a", 1L, NULL, NULL)),
         sprintf("please create Dataset before proceed: group 'w/X' is not in file '%s'%s", f, step)),
    list(quote(zq("_zelqa_zelqa_svd_rcpp", f, "src", c("a", "zz"), 1L, NULL, "auto", NULL)),
         sprintf("please create Dataset before proceed: group 'src/X' is not in file '%s'%s", f, step)),
    list(quote(zq("_zelqa_zelqa_solve_rank_guard_rcpp", f, "src", ab, FALSE, "sideways")),
         "zelqa_rcpp error: route must be 'auto', 'cov' or 'dual'"))
  for (cs in cases) {
    expect_identical(tryCatch(eval(cs[[1]]), error = conditionMessage), cs[[2]], label = cs[[2]])
    expect_identical(tools::md5sum(f), before, label = cs[[2]])
  }
})

test_that("the eigen, correlation and scores steps name a missing input with its group and file", {
  f <- tmp_h5()
  write_tables(f, "src", refusal_tables())
  analysis_call(f, c("a", "b"))  # the covariance route: no dual-route inputs
  h <- hdf5r::H5File$new(f, "r+")
  h$link_delete("w/K/b")  # the scores read it last, after their first writes
  h$close_all()
  before <- tools::md5sum(f)
  missing <- function(what) sprintf("please create Dataset before proceed: %s of file '%s'", what, f)
  no_group <- function(g) sprintf("please create Dataset before proceed: group '%s' is not in file '%s'%s", g, f, step)
  cases <- list(
    list(quote(zq("_zelqa_zelqa_eigen_rcpp", f, "w", c("a", "zz"), 1L, "res", NULL)),
         missing("table 'zz' is not in group 'w/K'")),
    list(quote(zq("_zelqa_zelqa_eigen_rcpp", f, "nowork", "a", 1L, "res", NULL)), no_group("nowork/K")),
    list(quote(zq("_zelqa_zelqa_cor_ave_rcpp", f, "w", c("a", "zz"), 1L, "res")),
         missing("table 'zz' is not in group 'w/X'")),
    list(quote(zq("_zelqa_zelqa_cor_ave_rcpp", f, "w", "a", 1L, "nores")), no_group("nores")),
    list(quote(zq("_zelqa_zelqa_scores_rcpp", f, "w", c("a", "zz"), 1L, "res")),
         missing("table 'zz' is not in group 'w/X'")),
    list(quote(zq("_zelqa_zelqa_scores_rcpp", f, "w", "a", 1L, "nores")), no_group("nores")),
    list(quote(zq("_zelqa_zelqa_scores_rcpp", f, "w", c("a", "b"), 1L, "res")),
         missing("table 'b' is not in group 'w/K'")),
    list(quote(zq("_zelqa_zelqa_scores_svd_rcpp", f, "w", "a", 1L, 1L, NULL, "res")), no_group("w/U")))
  for (cs in cases) {
    expect_identical(tryCatch(eval(cs[[1]]), error = conditionMessage), cs[[2]], label = cs[[2]])
    expect_identical(tools::md5sum(f), before, label = cs[[2]])
  }
})

test_that("a failing ordinary inverse names its table and the cause", {
  f <- tmp_h5()
  tabs <- refusal_tables()
  tabs$a[, 3] <- 0  # a zero variable: X'X has a zero pivot
  write_tables(f, "src", tabs)
  zq("_zelqa_zelqa_getK_rcpp", f, "src", names(tabs), "w")
  expect_error(zq("_zelqa_zelqa_XKX_rcpp", f, "w", "a", 1L, NULL, NULL),
               paste0("zelqa_XKX_rcpp error: method = \"solve\" needs an ordinary inverse of X'X for every table, ",
                      "and table 'a' does not have one: its cross-product is not positive definite"), fixed = TRUE)
  expect_error(zq("_zelqa_zelqa_XKX_rcpp", f, "w", "a", 2L, 0, NULL),
               "zelqa_XKX_rcpp error: table 'a': X'X + lambda I is not positive definite", fixed = TRUE)
})

test_that("a chunk that cannot be read is reported with its dataset and file", {
  m <- test_module("chunk_io")
  p <- tmp_h5()
  m("t_cio_make", p, "d", c(23, 17), c(7, 5), c("deflate6", "shuffle"), TRUE)
  m("t_cio_put_raw", p, "d", c(7, 5), as.raw(0:99), 0L)  # not a deflate stream
  expect_error(zq("_zelqa_zelqa_read_blocks_rcpp", p, "/", "d"),
               sprintf("readDatasetBlock (DataSet IException): dataset 'd' of file '%s' could not be read: %s", p,
                       paste0("inflate() failed on the chunk at offset (7, 5) (in HDF5's order of dimensions); its stored ",
                              "data is damaged, perhaps left over from an unfinished write")),
               fixed = TRUE)
})

test_that("a file whose root group index is damaged is reported as damaged, not as a missing group", {
  f <- tmp_h5()
  write_tables(f, "data", list(t = matrix(as.numeric(1:6), 3, dimnames = list(c("x", "y", "z"), NULL))))
  bytes <- readBin(f, "raw", file.size(f))
  # The root group's symbol table points at the first B-tree node ("TREE"):
  # move that address past the end of the file.
  tree <- grepRaw(charToRaw("TREE"), bytes) - 1
  address <- writeBin(as.integer(c(tree, 0)), raw(), size = 4, endian = "little")
  at <- grepRaw(address, bytes)
  expect_length(at, 1)
  bytes[at:(at + 3)] <- as.raw(0xff)
  writeBin(bytes, f)
  for (r in c("zelqa_read_blocks_rcpp", "zelqa_read_dimensions_rcpp", "zelqa_read_rownames_rcpp")) {
    expect_error(zq(paste0("_zelqa_", r), f, "data", "t"),
                 sprintf("%s is damaged: the group '/' cannot be read", f), fixed = TRUE)
  }
})
