# The source tree's layout: each folder is one floor and includes only from its
# own folder or from the floors below it (see the README's "Layout" section).

# Floors, lowest first. Folders on one floor are siblings: they never include
# each other.
floors <- list(
  "corvane/common" = 1L,
  "corvane/journal" = 1.5,  # crash safety: the journal and the file locks, no HDF5
  "corvane/storage" = 2L,
  "corvane/algebra" = 3L,
  "corvane" = 3.5,  # the umbrella header of the test modules and benchmarks
  "src/frame" = 4L,
  "src/io" = 5L,
  "src/analysis" = 6L,
  "src/reliability" = 6L,
  "src/tables" = 6L,
  "src" = 7L
)

source_files <- function(root) {
  files <- list.files(file.path(root, c("corvane", "src")), pattern = "\\.(h|hpp|cpp)$",
                      recursive = TRUE, full.names = TRUE)
  c(files, file.path(root, "corvane", "Corvane"))
}

relative_to <- function(path, root) {
  sub(paste0("^", normalizePath(root), "/"), "", normalizePath(path, mustWork = FALSE))
}

folder_of <- function(rel) dirname(rel)

# Fails with the list of offences, one a line.
expect_none <- function(offences) {
  expect(length(offences) == 0L, paste(c("", offences), collapse = "\n  "))
}

# The quoted includes of a file, resolved the way the compiler resolves them:
# beside the file first, then on the package's include paths (corvane/, src/).
resolved_includes <- function(file, root) {
  lines <- readLines(file, warn = FALSE)
  hits <- regmatches(lines, regexec('^\\s*#\\s*include\\s+"([^"]+)"', lines))
  names <- vapply(Filter(length, hits), `[`, "", 2L)
  vapply(names, function(name) {
    for (dir in c(dirname(file), file.path(root, "corvane"), file.path(root, "src"))) {
      candidate <- file.path(dir, name)
      if (file.exists(candidate)) return(relative_to(candidate, root))
    }
    NA_character_
  }, "")
}

test_that("no include runs up a floor or across to a sibling", {
  root <- source_root()
  skip_if_not(dir.exists(file.path(root, "src")), "the package sources are not at hand")
  files <- source_files(root)
  offences <- character()
  for (file in files) {
    rel <- relative_to(file, root)
    own <- folder_of(rel)
    own_floor <- floors[[own]]
    if (is.null(own_floor)) {
      offences <- c(offences, paste0(rel, ": not in a known folder"))
      next
    }
    targets <- resolved_includes(file, root)
    for (i in seq_along(targets)) {
      target <- targets[[i]]
      if (is.na(target)) {
        offences <- c(offences, paste0(rel, ": cannot resolve \"", names(targets)[i], "\""))
        next
      }
      there <- folder_of(target)
      there_floor <- floors[[there]]
      allowed <- identical(there, own) || (!is.null(there_floor) && there_floor < own_floor)
      if (!allowed) offences <- c(offences, paste0(rel, " includes ", target))
    }
    # The floors below the store use no HDF5.
    if (own %in% c("corvane/common", "corvane/journal")) {
      lines <- readLines(file, warn = FALSE)
      hdf5 <- grep("^\\s*#\\s*include\\s*<(H5|hdf5)", lines)
      if (length(hdf5)) offences <- c(offences, paste0(rel, ":", hdf5, ": includes HDF5"))
    }
  }
  expect_none(offences)
})

test_that("package sources include what they use, not the umbrella header", {
  root <- source_root()
  skip_if_not(dir.exists(file.path(root, "src")), "the package sources are not at hand")
  files <- list.files(file.path(root, "src"), pattern = "\\.(h|cpp)$", recursive = TRUE,
                      full.names = TRUE)
  umbrella <- Filter(function(f) any(grepl("^\\s*#\\s*include\\s*<Corvane>",
                                           readLines(f, warn = FALSE))), files)
  expect_none(vapply(umbrella, relative_to, "", root = root, USE.NAMES = FALSE))
})

test_that("HDF5's pipeline is reached on a stored dataset only through its door", {
  # A read or write through HDF5's pipeline, a change of extent, a link's
  # removal or move: each must settle the chunks the store holds first,
  # which storage/hdf5_pipeline.hpp does. The table's own write-back is the
  # other place that writes through the pipeline.
  root <- source_root()
  skip_if_not(dir.exists(file.path(root, "src")), "the package sources are not at hand")
  allowed <- c("corvane/storage/hdf5_pipeline.hpp", "corvane/storage/hdf5_chunk_table.hpp")
  offences <- character()
  for (f in source_files(root)) {
    rel <- relative_to(f, root)
    if (rel %in% allowed) next
    lines <- sub("//.*$", "", readLines(f, warn = FALSE))
    # Names declared as HDF5 datasets in this file, and the store's own member.
    decl <- regmatches(lines, gregexpr("H5::DataSet\\s*\\*?\\s*[A-Za-z_][A-Za-z0-9_]*", lines))
    names <- unique(c("pdataset", sub("^H5::DataSet\\s*\\*?\\s*", "", unlist(decl))))
    names <- setdiff(names, c("const", "ds_"))
    calls <- c("\\bH5D(read|write|set_extent|extend)\\s*\\(", "\\bH5L(delete|move)\\s*\\(",
               sprintf("\\b(%s)\\s*(->|\\.)\\s*(read|write|extend)\\s*\\(", paste(names, collapse = "|")))
    for (pattern in calls) {
      at <- grep(pattern, lines, perl = TRUE)
      offences <- c(offences, sprintf("%s:%d: %s", rel, at, trimws(lines[at])))
    }
  }
  expect_none(offences)
})

test_that("includes stand at the top of each file and no file is oversized", {
  root <- source_root()
  skip_if_not(dir.exists(file.path(root, "src")), "the package sources are not at hand")
  offences <- character()
  for (file in source_files(root)) {
    lines <- readLines(file, warn = FALSE)
    rel <- relative_to(file, root)
    includes <- grep("^\\s*#\\s*include", lines)
    code <- grep("^\\s*(namespace|class|struct|template|inline|static|void|int|double)\\b", lines)
    if (length(includes) && length(code) && max(includes) > min(code)) {
      offences <- c(offences, paste0(rel, ": include after code at line ", max(includes)))
    }
    if (length(lines) > 700L) offences <- c(offences, paste0(rel, ": ", length(lines), " lines"))
  }
  expect_none(offences)
})

# The code of a source file without its comments and string literals, one
# element a line (line numbers kept).
code_lines <- function(file) {
  text <- paste(readLines(file, warn = FALSE), collapse = "\n")
  text <- gsub('"(\\\\.|[^"\\\\\n])*"', '""', text, perl = TRUE)  # strings
  text <- gsub("//[^\n]*", "", text)
  blocks <- gregexpr("/\\*(.|\n)*?\\*/", text, perl = TRUE)
  regmatches(text, blocks) <- lapply(regmatches(text, blocks), function(b) gsub("[^\n]", "", b))
  strsplit(text, "\n", fixed = TRUE)[[1]]
}

# R's API that evaluates R code, and what raises an R error or warning
# straight through C++ frames (a long jump): inside a call neither may run.
r_evaluation <- c("Rf_eval", "Rcpp_fast_eval", "Rcpp_eval", "R_tryEval", "R_tryEvalSilent", "R_forceAndCall",
                  "Rf_applyClosure", "R_ParseVector", "Rf_findFun", "Rf_lang[1-6]", "Rf_lcons", "LCONS",
                  "Rcpp::Function", "Rcpp::Environment", "Rcpp::Language", "Function\\s*\\(\\s*\"",
                  "Environment::", "R_ToplevelExec")
r_jumps <- c("Rf_error", "Rf_errorcall", "Rf_warning", "Rf_warningcall", "Rcpp::warning", "R_CheckUserInterrupt",
             "Rf_onintr", "Rcpp::internal::resumeJump", "R_ContinueUnwind")

scan_sources <- function(files, patterns, root) {
  re <- paste0("(^|[^A-Za-z0-9_])(", paste(patterns, collapse = "|"), ")([^A-Za-z0-9_]|$)")
  unlist(lapply(files, function(file) {
    lines <- code_lines(file)
    hit <- grep(re, lines, perl = TRUE)
    if (length(hit)) paste0(relative_to(file, root), ":", hit, ": ", trimws(lines[hit]))
  }))
}

test_that("R code is evaluated and R errors raised only at a call's edge", {
  root <- source_root()
  skip_if_not(dir.exists(file.path(root, "src")), "the package sources are not at hand")
  # The library's floors below src/: no R evaluation and no jump, but in the
  # guarded warning helper (it raises at once only outside any call) and the
  # interrupt check (R's check under R_ToplevelExec, which never jumps).
  corvane <- setdiff(list.files(file.path(root, "corvane"), pattern = "\\.hpp$", recursive = TRUE, full.names = TRUE),
                     file.path(root, "corvane", "common", c("warning.hpp", "interrupt.hpp")))
  expect_none(scan_sources(corvane, c(r_evaluation, r_jumps), root))
  # src/ but the call frame, which alone raises the call's conditions after
  # the call has ended.
  src <- list.files(file.path(root, "src"), pattern = "\\.(h|cpp)$", recursive = TRUE, full.names = TRUE)
  src <- src[!startsWith(src, file.path(root, "src", "frame"))]
  expect_none(scan_sources(src, c(r_evaluation, r_jumps), root))
  # The scan finds what it looks for.
  probe <- withr::local_tempfile(fileext = ".hpp")
  writeLines(c("// Rf_eval in a comment", "/* Rf_error(", "   Rf_lang2 */ const char* s = \"Rf_error\";",
               "  Rcpp::Function f(\"as.list\");", "  Rf_warning(\"x\");"), probe)
  expect_identical(sub("^[^:]*:", "", scan_sources(probe, c(r_evaluation, r_jumps), dirname(probe))),
                   c("4: Rcpp::Function f(\"\");", "5: Rf_warning(\"\");"))
})

# R's coercion and what is built on it: its warnings ("NAs introduced by
# coercion to integer range") and errors come from inside the call, where a
# user's handler would run and options(warn = 2) would jump over the call's
# frames; Rcpp's conversion to strings evaluates as.character() from the
# user's workspace; R's translation of strings raises R errors. Rcpp's
# interrupt check takes an R error of R's check (a time limit) for an
# interrupt. Inside a call values are read natively
# (corvane/common/r_values.hpp, r_strings.hpp) and interrupts are checked by
# Corvane::check_interrupt (interrupt.hpp). Coercion to strings and to a
# list warns of nothing and stays.
r_coercion <- c("Rcpp::as", "as(?=\\s*<)", "r_cast", "Rf_asInteger", "Rf_asReal", "Rf_asLogical", "Rf_asChar",
                "Rf_coerceVector(?!\\s*\\([^,()]*,\\s*(STRSXP|VECSXP)\\s*\\))", "Rf_translateChar\\w*",
                "translateChar\\w*", "checkUserInterrupt", "R_tryCatch\\w*")

# The arguments a registered routine hands on without a conversion of the
# frame (as_int(xSEXP, "x"), as_r<...>(xSEXP, "x"), ...): each must reach a
# front end whose parameters are all SEXP, or Rcpp would convert it in the
# front end's signature.
raw_arguments <- function(root) {
  code <- paste(code_lines(file.path(root, "src", "registration.cpp")), collapse = "\n")
  bodies <- strsplit(code, "return call(__func__", fixed = TRUE)[[1]][-1]
  declared <- paste(unlist(lapply(list.files(file.path(root, "src"), pattern = "^front_ends\\.h$", recursive = TRUE,
                                             full.names = TRUE), code_lines)), collapse = "\n")
  unlist(lapply(bodies, function(body) {
    body <- sub("\\}\\);.*$", "", body)
    body <- gsub("as_\\w+(<[^>]*>)?\\(\\s*\\w+SEXP", "", body, perl = TRUE)
    raw <- regmatches(body, gregexpr("\\w+\\(\\s*\\w+SEXP\\b", body, perl = TRUE))[[1]]
    unlist(lapply(raw, function(use) {
      callee <- sub("\\(.*$", "", use)
      decl <- regmatches(declared, regexpr(paste0("\\b", callee, "\\s*\\([^)]*\\)"), declared, perl = TRUE))
      params <- trimws(strsplit(sub("^[^(]*\\(([^)]*)\\)$", "\\1", decl), ",")[[1]])
      if (length(decl) == 1L && length(params) && all(grepl("^SEXP\\b", params))) NULL
      else paste0("src/registration.cpp: ", use, "...: an argument handed on without the frame's conversion")
    }))
  }))
}

test_that("no R coercion, string translation or Rcpp interrupt check runs inside a call", {
  root <- source_root()
  skip_if_not(dir.exists(file.path(root, "src")), "the package sources are not at hand")
  files <- c(list.files(file.path(root, "corvane"), pattern = "\\.hpp$", recursive = TRUE, full.names = TRUE),
             list.files(file.path(root, "src"), pattern = "\\.(h|cpp)$", recursive = TRUE, full.names = TRUE))
  # The interrupt check alone catches the errors of R's check; the frame
  # gives the random-number state back at the call's edge the same way.
  files <- setdiff(files, file.path(root, c("corvane/common/interrupt.hpp", "src/frame/frame.h")))
  expect_none(scan_sources(files, r_coercion, root))
  expect_none(scan_sources(file.path(root, c("corvane/common/interrupt.hpp", "src/frame/frame.h")),
                           setdiff(r_coercion, "R_tryCatch\\w*"), root))
  expect_none(raw_arguments(root))
  # The scans find what they look for.
  probe <- withr::local_tempfile(fileext = ".hpp")
  writeLines(c("  int n = Rcpp::as<int>(x);", "  std::string s = as<std::string>(y);", "  Rcpp::checkUserInterrupt();",
               "  SEXP v = Rf_coerceVector(x, INTSXP);", "  SEXP w = Rf_coerceVector(x, STRSXP);",
               "  const char* c = Rf_translateChar(s);", "  double alias = 1; // as<int>(x)"), probe)
  expect_identical(sub(":.*$", "", sub("^[^:]*:", "", scan_sources(probe, r_coercion, dirname(probe)))),
                   c("1", "2", "3", "4", "6"))
  fake <- withr::local_tempdir()
  dir.create(file.path(fake, "src", "tables"), recursive = TRUE)
  writeLines(c("SEXP a(SEXP xSEXP, SEXP hSEXP, SEXP mSEXP) {",
               "  return call(__func__, [&]() -> SEXP { return f(as_int(xSEXP, \"x\"), g(hSEXP), k(mSEXP)); });", "}"),
             file.path(fake, "src", "registration.cpp"))
  writeLines(c("SEXP g(SEXP handle);", "SEXP k(Rcpp::NumericMatrix m);"), file.path(fake, "src", "tables", "front_ends.h"))
  expect_identical(raw_arguments(fake),
                   "src/registration.cpp: k(mSEXP...: an argument handed on without the frame's conversion")
})
