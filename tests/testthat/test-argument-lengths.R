# Every argument is checked before anything of its size is allocated or any
# of it read, and every refusal names the argument:
#  - lengths are R's long lengths: a count takes one value, lambda one per
#    table, a vector at most R's integer range of elements. A compact
#    sequence (1:(2^31 + 5)) or a deferred string conversion of one costs
#    nothing to make: read whole, it would take 16 GB;
#  - an attribute value of no attribute type names the type given and the
#    types taken;
#  - a name (group, table, attribute) that is not valid in its encoding is
#    refused, shown as R prints it; valid names in any encoding are kept.
# A refused call leaves the file byte for byte as it was.

# Runs each case's call in one R process whose address space is limited to
# 4 GB, so that an allocation of a long argument's full size fails the case
# instead of swapping. Gives, per case, the error's message (NA when the call
# ran) and whether the file was left as it was.
al_run_limited <- function(cases, f) {
  dir <- withr::local_tempdir()
  input <- file.path(dir, "input.rds")
  output <- file.path(dir, "output.rds")
  saveRDS(list(lib = .libPaths()[1], f = f, calls = lapply(cases, `[[`, "call")), input)
  script <- file.path(dir, "run.R")
  writeLines(c(
    "input <- readRDS(commandArgs(TRUE)[1])",
    ".libPaths(c(input$lib, .libPaths()))",
    "loadNamespace('zelqa')",
    "zq <- function(routine, ...) .Call(routine, ..., PACKAGE = 'zelqa')",
    "f <- input$f",
    "L <- 1:(2^31 + 5)",
    "S <- as.character(L)",
    "out <- lapply(input$calls, function(call) {",
    "  before <- unname(tools::md5sum(f))",
    "  error <- tryCatch({ eval(call); NA_character_ }, error = conditionMessage)",
    "  list(error = error, unchanged = identical(unname(tools::md5sum(f)), before),",
    "       journal = file.exists(paste0(f, '-journal')))",
    "})",
    "saveRDS(out, commandArgs(TRUE)[2])"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  log <- system2("bash", c("-c", shQuote(sprintf("%s %s %s %s %s 2>&1", address_limit(4194304), shQuote(rscript),
                                                 shQuote(script), shQuote(input), shQuote(output)))),
                 stdout = TRUE)
  if (!file.exists(output)) stop("the limited child failed: ", paste(log, collapse = "\n"))
  readRDS(output)
}

test_that("long arguments, attribute types and invalid names are refused by name, the file unchanged", {
  f <- tmp_h5()
  write_tables(f, "src", analysis_fixture())
  zq("_zelqa_zelqa_getK_rcpp", f, "src", c("a", "b", "c"), "w")
  zq("_zelqa_zelqa_write_attrs_rcpp", f, "src", "", list(kept = 1))
  long <- "Expecting at most 2147483647 elements: [extent=2147483653]."
  not_long_value <- "Expecting a single value: [extent=2147483653]."
  # call: evaluated in the child (L a long compact sequence, S its deferred
  # strings); error: the whole message (NA: the call runs).
  cases <- list(
    "lambda, one per table" = list(
      call = quote(zq("_zelqa_zelqa_XKX_rcpp", f, "w", c("a", "b", "c"), 2L, L, NULL)),
      error = "zelqa_XKX_rcpp error: argument 'lambda': Expecting one value per table (3): [extent=2147483653]."),
    "lambda in the whole analysis" = list(
      call = quote(zq("_zelqa_zelqa_rcpp", f, "src", c("a", "b", "c"), 2L, 2L, L, TRUE, TRUE, "auto", "w2",
                      "f2", NULL)),
      error = "zelqa_rcpp error: argument 'lambda': Expecting one value per table (3): [extent=2147483653]."),
    "a ridge per Gram, from a sequence just within the integer range" = list(
      call = quote(zq("_zelqa_reliability_reference_fit", list(diag(2), diag(2)), list(TRUE, TRUE), 1:(2^31 - 1),
                      1L, FALSE)),
      error = "argument 'lambda': Expecting one value per block of Glist (2): [extent=2147483647]."),
    "a count" = list(
      call = quote(zq("_zelqa_zelqa_rcpp", f, "src", c("a", "b", "c"), L, 1L, NULL, TRUE, TRUE, "auto", "w2",
                      "f2", NULL)),
      error = paste("argument 'nfac':", not_long_value)),
    "a thread count" = list(
      call = quote(zq("_zelqa_zelqa_XKX_rcpp", f, "w", c("a", "b", "c"), 1L, NULL, L)),
      error = paste("argument 'threads':", not_long_value)),
    "a file name" = list(
      call = quote(zq("_zelqa_zelqa_write_attrs_rcpp", S, "src", "", list(x = 1))),
      error = "argument 'filename': Expecting a single string value: [type=character; extent=2147483653]."),
    "a group name" = list(
      call = quote(zq("_zelqa_zelqa_write_attrs_rcpp", f, S, "", list(x = 1))),
      error = "argument 'group': Expecting a single string value: [type=character; extent=2147483653]."),
    "a vector of table names" = list(
      call = quote(zq("_zelqa_zelqa_getK_rcpp", f, "src", S, "w3")), error = paste("argument 'tables':", long)),
    "names given as numbers" = list(
      call = quote(zq("_zelqa_reliability_subspace_fit", f, "src", L, matrix(1L), 1L, 0, 1e-8, 1e-8, 1e-8, 1e-8,
                      FALSE)),
      error = paste("argument 'names':", long)),
    "a numeric vector" = list(
      call = quote(zq("_zelqa_reliability_query", diag(2), c(1, 1), L, 1L)), error = paste("argument 'q':", long)),
    "a list of attributes" = list(
      call = quote(zq("_zelqa_zelqa_write_attrs_rcpp", f, "src", "", L)), error = paste("argument 'attrs':", long)),
    "an attribute's value" = list(
      call = quote(zq("_zelqa_zelqa_write_attrs_rcpp", f, "src", "", list(x = 1, y = L))),
      error = paste("zelqa_write_attrs_rcpp: writeAttribute: the value of attribute 'y' (2147483653 elements)",
                    "is too large for an HDF5 attribute")),
    "an attribute of no attribute type" = list(
      call = quote(zq("_zelqa_zelqa_write_attrs_rcpp", f, "src", "", list(x = 1, z = 1i))),
      error = paste("zelqa_write_attrs_rcpp: writeAttribute: unsupported R type for attribute 'z' (type complex);",
                    "an attribute takes a character, logical, integer (not a factor) or double vector")),
    "a factor" = list(
      call = quote(zq("_zelqa_zelqa_write_attrs_rcpp", f, "src", "", list(z = factor("a")))),
      error = paste("zelqa_write_attrs_rcpp: writeAttribute: unsupported R type for attribute 'z' (a factor);",
                    "an attribute takes a character, logical, integer (not a factor) or double vector")),
    "a group name not valid in the session's UTF-8" = list(
      call = quote(zq("_zelqa_zelqa_write_attrs_rcpp", f, "a\xff", "", list(x = 1))),
      error = "argument 'group': \"a\\xff\" is not valid UTF-8"),
    "an attribute name marked UTF-8 that is not" = list(
      call = quote(zq("_zelqa_zelqa_write_attrs_rcpp", f, "src", "",
                      setNames(list(1), `Encoding<-`("caf\xe9", "UTF-8")))),
      error = "zelqa_write_attrs_rcpp: writeAttribute: the attribute name \"caf\\xe9\" is not valid UTF-8"),
    "a string attribute's element" = list(
      call = quote(zq("_zelqa_zelqa_write_attrs_rcpp", f, "src", "", list(x = 1, s = c("ok", "\"\xc3(\"")))),
      error = paste("zelqa_write_attrs_rcpp: writeAttribute: element 2 of attribute 's':",
                    "\"\\\"\\xc3(\\\"\" is not valid UTF-8")),
    "a table name" = list(
      call = quote(zq("_zelqa_zelqa_save_audit_rcpp", f, "audit", setNames(list(diag(2)), "t\xfe"), list())),
      error = "zelqa_save_audit_rcpp: the table name \"t\\xfe\" is not valid UTF-8"),
    "a name marked as bytes" = list(
      call = quote(zq("_zelqa_zelqa_write_attrs_rcpp", f, `Encoding<-`("a\xff", "bytes"), "", list(x = 1))),
      error = "argument 'group': \"a\\xff\" (marked as bytes) is not valid UTF-8"),
    "a valid native UTF-8 group name" = list(
      call = quote(zq("_zelqa_zelqa_write_attrs_rcpp", f, "src", "", setNames(list("gr\xc3\xbcn"), "caf\xc3\xa9"))),
      error = NA_character_))
  got <- al_run_limited(cases, f)
  for (i in seq_along(cases)) {
    what <- names(cases)[i]
    expect_identical(got[[i]]$error, cases[[i]]$error, label = what)
    if (!is.na(cases[[i]]$error)) expect_true(got[[i]]$unchanged, label = paste(what, ": nothing written"))
    expect_false(got[[i]]$journal, label = paste(what, ": no journal left"))
  }
  # The valid name and value read back as UTF-8.
  expect_identical(zq("_zelqa_zelqa_read_attrs_rcpp", f, "src", ""),
                   setNames(list(1, "gr\u00fcn"), c("kept", "caf\u00e9")))
})
