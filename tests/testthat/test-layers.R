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

# The doors to a stored dataset. Every HDF5 call that reads, writes, resizes,
# removes, moves or copies what a stored dataset holds must first settle the
# chunks the store holds of it (storage/hdf5_chunk_table.hpp): it goes
# through pipeline::Door (storage/hdf5_pipeline.hpp). The stored chunks read
# and written whole, past HDF5's filters, are the second door
# (storage/hdf5_pipeline_chunks.hpp), used by the store's chunk reader and
# writer and the table's write-back alone. The table's write-back also
# writes through HDF5's pipeline (H5Dwrite) a chunk stored with a filter
# skipped: it is the settling itself.
door_headers <- c(pipeline = "corvane/storage/hdf5_pipeline.hpp",
                  chunks = "corvane/storage/hdf5_pipeline_chunks.hpp",
                  write_back = "corvane/storage/hdf5_chunk_table.hpp")

# HDF5's calls, by the doors that may make them. Through HDF5's C++ API, a
# member named outright (&H5::DataSet::write) is refused here; the member
# calls themselves (ds.read(...), grp.unlink(...)) below.
door_forms <- list(
  list(where = c("pipeline", "write_back"), re = "H5Dwrite"),
  list(where = c("pipeline", "chunks"), re = "H5D(read|write)_chunk\\w*|H5DO(read|write)_chunk"),
  list(where = "pipeline", re = paste(c(
    "H5Dread(_multi)?(_async)?", "H5Dwrite_(multi|async|multi_async)", "H5Dset_extent(_async)?", "H5Dextend",
    "H5DOappend",
    # A link's removal, move or copy; an object's copy takes its stored chunks as they are.
    "H5L(delete|move|copy)\\w*", "H5G(unlink|move2?)", "H5Ocopy\\w*",
    "(H5::)?(DataSet|Group|H5File|H5Location|H5Object|CommonFG)::(read|write|extend|unlink|move|moveLink|copyLink)"),
    collapse = "|")))

# The same through HDF5's C++ API (H5::DataSet's read, write and extend;
# H5::H5Location's unlink, move, moveLink and copyLink, which H5::Group and
# H5::H5File inherit): a member call of one of those names is refused
# unless its receiver is declared (by the nearest declaration of its name
# before the call, in the same file) with one of the types below, none of
# them a stored dataset or a place of its links, or is a temporary of one.
# Any other receiver (of another type, of `auto`, a member declared
# elsewhere, a call's result) is refused.
door_member_call <- "(\\.|->)\\s*(read|write|extend|unlink|move|moveLink|copyLink)\\s*\\("
not_stored <- c(
  "(pipeline::)?Door",  # the door itself
  # An attribute lives in its object's header, never in the chunks the
  # table holds: its read and write (H5Aread, H5Awrite alike) need no door.
  "(H5::)?Attribute",
  # A stream of an ordinary file (no HDF5); the POSIX calls on the journal's
  # files (::write, ::unlink) are no member calls and are not refused.
  "std::(i|o)?(f|string)?stream",
  # The call's list of the datasets it reads and writes: names, no HDF5 call.
  "((zelqa::)?analysis::)?CallPlan",
  # A block of a product: written by the store's block write, which goes
  # through the door.
  "(detail::)?ProductBlock")
not_stored_re <- paste0("^(", paste(not_stored, collapse = "|"), ")$")

# The type `name` is declared with last in `before` (NA: none).
declared_type <- function(before, name) {
  re <- paste0("(?<![A-Za-z0-9_:])([A-Za-z_][A-Za-z0-9_:]*(\\s*<[^<>;()]*>)?)(\\s+|\\s*[&*]+\\s*)(const\\s+)?",
               name, "\\s*[=({;,)\\[]")
  found <- regmatches(before, gregexpr(re, before, perl = TRUE))[[1]]
  types <- sub(re, "\\1", found, perl = TRUE)
  types <- types[!types %in% c("const", "return", "else", "throw", "case", "new", "delete", "do")]
  if (length(types)) gsub("\\s+", "", types[length(types)]) else NA_character_
}

# Whether a member call whose receiver ends `before` (the code before its
# `.` or `->`, the file's code up to there) is on a receiver of a type in
# not_stored.
receiver_not_stored <- function(before) {
  before <- sub("\\s+$", "", before)
  name <- regmatches(before, regexpr("[A-Za-z_][A-Za-z0-9_]*$", before))
  if (length(name)) {
    if (grepl("(::|\\.|->)\\s*[A-Za-z_][A-Za-z0-9_]*$", before)) return(FALSE)  # a member, declared elsewhere
    type <- declared_type(before, name)
    return(!is.na(type) && grepl(not_stored_re, type, perl = TRUE))
  }
  if (!endsWith(before, ")")) return(FALSE)
  # A temporary: Type(...).call(...).
  chars <- strsplit(before, "")[[1]]
  depth <- 0L
  for (at in rev(seq_along(chars))) {
    depth <- depth + (chars[at] == ")") - (chars[at] == "(")
    if (depth == 0L) break
  }
  type <- regmatches(substr(before, 1L, at - 1L), regexpr("[A-Za-z_][A-Za-z0-9_:]*\\s*$", substr(before, 1L, at - 1L)))
  length(type) == 1L && grepl(not_stored_re, trimws(type), perl = TRUE)
}

# The offences of `file` read as the source file `rel` (its path under the
# root): one line each, "rel:line: code".
door_offences <- function(file, rel) {
  lines <- code_lines(file)
  own <- names(door_headers)[door_headers == rel]
  bounded <- function(re) paste0("(^|[^A-Za-z0-9_])(", re, ")([^A-Za-z0-9_]|$)")
  hit <- logical(length(lines))
  for (form in door_forms) {
    if (!any(form$where %in% own)) hit <- hit | grepl(bounded(form$re), lines, perl = TRUE)
  }
  if (!"pipeline" %in% own) {
    for (i in setdiff(grep(door_member_call, lines, perl = TRUE), which(hit))) {
      code <- paste(c(lines[seq_len(i - 1L)], ""), collapse = "\n")
      calls <- gregexpr(door_member_call, lines[i], perl = TRUE)[[1]]
      hit[i] <- !all(vapply(calls, function(at) receiver_not_stored(paste0(code, substr(lines[i], 1L, at - 1L))),
                            TRUE))
    }
  }
  at <- which(hit)
  if (length(at)) sprintf("%s:%d: %s", rel, at, trimws(lines[at])) else character()
}

test_that("a stored dataset is reached only through its doors", {
  root <- source_root()
  skip_if_not(dir.exists(file.path(root, "src")), "the package sources are not at hand")
  expect_true(all(file.exists(file.path(root, door_headers))))
  expect_none(unlist(lapply(source_files(root), function(f) door_offences(f, relative_to(f, root)))))

  # Planted calls, through the same scan: each line goes at the end of a
  # copy of a source file outside the doors and of each door header, and is
  # refused there but in the doors it names (none: ordinary code, refused
  # nowhere).
  planted <- list(
    list("H5Dread(dset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf);", "pipeline"),
    list("if (H5Dwrite(dset, H5T_NATIVE_DOUBLE, mem, file, H5P_DEFAULT, buf) < 0) return false;",
         c("pipeline", "write_back")),
    list("H5Dwrite_multi(2, dsets, types, mems, files, H5P_DEFAULT, bufs);", "pipeline"),
    list("H5Dset_extent(dset, size);", "pipeline"),
    list("H5Dextend(dset, size);", "pipeline"),
    list("H5Ldelete(loc, \"x\", H5P_DEFAULT);", "pipeline"),
    list("H5Ldelete_by_idx(loc, \".\", H5_INDEX_NAME, H5_ITER_INC, 0, H5P_DEFAULT);", "pipeline"),
    list("H5Lmove(src, \"a\", dst, \"b\", H5P_DEFAULT, H5P_DEFAULT);", "pipeline"),
    list("H5Lcopy(src, \"a\", dst, \"b\", H5P_DEFAULT, H5P_DEFAULT);", "pipeline"),
    list("H5Ocopy(src, \"a\", dst, \"b\", H5P_DEFAULT, H5P_DEFAULT);", "pipeline"),
    list("H5Gunlink(loc, \"x\"); H5Gmove2(src, \"a\", dst, \"b\");", "pipeline"),
    list("H5Dread_chunk(dset, H5P_DEFAULT, off, &filters, buf);", c("pipeline", "chunks")),
    list("H5Dwrite_chunk(dset, H5P_DEFAULT, 0, off, size, buf);", c("pipeline", "chunks")),
    list("H5DOread_chunk(dset, H5P_DEFAULT, off, &filters, buf);", c("pipeline", "chunks")),
    list("H5DOwrite_chunk(dset, H5P_DEFAULT, 0, off, size, buf);", c("pipeline", "chunks")),
    list("auto raw = &H5Dwrite_chunk;", c("pipeline", "chunks")),
    list("ds.read(buf, PredType::NATIVE_DOUBLE);", "pipeline"),
    list("pdataset->write(buf, H5::PredType::NATIVE_DOUBLE, mem, file);", "pipeline"),
    list("ds . extend(size);", "pipeline"),
    list("grp.unlink(\"x\");", "pipeline"),
    list("file->unlink(name);", "pipeline"),
    list("grp.move(\"a\", \"b\");", "pipeline"),
    list("grp.moveLink(\"a\", dst, \"b\");", "pipeline"),
    list("loc.copyLink(\"a\", \"b\");", "pipeline"),
    list("file.openDataSet(\"x\").read(buf, type);", "pipeline"),
    list("this->table.write(buf, type);", "pipeline"),
    list("auto d = f.openDataSet(\"x\"); d.write(buf, type);", "pipeline"),
    list("H5::DataSet attr = g.openDataSet(\"x\"); attr.write(buf, type);", "pipeline"),
    list("H5::Attribute d = o.openAttribute(\"n\"); { H5::DataSet d = g.openDataSet(\"x\"); d.read(buf, t); }",
         "pipeline"),
    list("door.write(*ds, buf, type); ds.write(buf, type);", "pipeline"),
    list("auto w = &H5::DataSet::write;", "pipeline"),
    # Ordinary code.
    list("const char* s = \"H5Ldelete(loc)\"; // H5Dwrite(dset) /* H5Dread_chunk( */", character()),
    list("H5::Attribute attr = ds.openAttribute(\"a\"); attr.write(strtype, value.data());", character()),
    list("H5Awrite(attr, H5T_NATIVE_INT, &v); H5Aread(attr, H5T_NATIVE_INT, &v);", character()),
    list("H5Dget_chunk_info_by_coord(dset, origin, &mask, &addr, &size);", character()),
    list("pipeline::Door door(id); door.write(*pdataset, buf, memtype); door.extend(*pdataset, size);",
         character()),
    list("zelqa::analysis::CallPlan plan; plan.read(group, \"Y\"); plan.write(group, \"Y\");", character()),
    list("ProductBlock(block, r0, c0).write(C);", character()),
    list("std::ifstream in(path); in.read(buf, n);", character()),
    list("(void)::unlink(path.c_str()); ::write(fd, buf, n); unlink_journal(jpath);", character()),
    list("auto v = std::move(w); const auto at = s.find(\"//\"); move(e, Stage::Kept);", character()))
  outside <- "corvane/storage/hdf5_dataset_io.hpp"
  hosts <- c(outside = outside, door_headers)
  copies <- withr::local_tempdir()
  for (case in planted) {
    for (host in names(hosts)) {
      original <- file.path(root, hosts[[host]])
      copy <- file.path(copies, basename(original))
      lines <- readLines(original, warn = FALSE)
      writeLines(c(lines, case[[1]]), copy)
      want <- if (host %in% case[[2]] || length(case[[2]]) == 0L) character() else
        sprintf("%s:%d: %s", hosts[[host]], length(lines) + 1L, trimws(code_lines(copy)[length(lines) + 1L]))
      expect_identical(door_offences(copy, hosts[[host]]), c(door_offences(original, hosts[[host]]), want),
                       info = paste(case[[1]], "in", hosts[[host]]))
    }
  }
})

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
