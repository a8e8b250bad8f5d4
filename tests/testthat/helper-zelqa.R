# Shared helpers of the test suite.

# Calls a registered routine of the package by its routine name.
zq <- function(routine, ...) .Call(routine, ..., PACKAGE = "zelqa")

source_root <- function() {
  root <- Sys.getenv("ZELQA_SOURCE_ROOT")
  if (!nzchar(root)) root <- normalizePath(file.path(getwd(), "..", ".."))
  root
}

# Compiles a test-only C++ module (tests/module/<name>.cpp) against the
# corvane/ headers and the frame, once per content, into the module cache, and
# returns the path of the shared object. The module is built with
# CORVANE_TEST_SEAM, which lets tests set the memory reading and sizes that
# choose the out-of-core paths.
build_test_module <- function(name) {
  root <- source_root()
  src <- file.path(root, "tests", "module", paste0(name, ".cpp"))
  deps <- c(src, list.files(file.path(root, "tests", "module"), pattern = "\\.h$", full.names = TRUE),
            list.files(file.path(root, "corvane"), recursive = TRUE, full.names = TRUE),
            # Modules include package sources (headers and .cpp files) directly.
            list.files(file.path(root, "src"), pattern = "\\.(h|cpp)$", recursive = TRUE, full.names = TRUE))
  # The user's Makevars (R_MAKEVARS_USER, else ~/.R/Makevars) sets flags of
  # the compile and the link (tools/sanitize.sh builds with the sanitizers
  # through it): a module built with other flags is another module.
  makevars <- Sys.getenv("R_MAKEVARS_USER", path.expand(file.path("~", ".R", "Makevars")))
  deps <- c(deps, makevars[file.exists(makevars)])
  key <- substr(digest_files(deps), 1, 16)
  cache <- Sys.getenv("ZELQA_TEST_CACHE", file.path(root, "tests", "testthat", "_cache"))
  dir.create(cache, showWarnings = FALSE, recursive = TRUE)
  so <- file.path(cache, paste0(name, "_", key, .Platform$dynlib.ext))
  if (file.exists(so)) return(so)
  build <- tempfile("module_")
  dir.create(build)
  on.exit(unlink(build, recursive = TRUE), add = TRUE)
  file.copy(src, file.path(build, basename(src)))
  rcpp <- system.file("include", package = "Rcpp")
  eigen <- system.file("include", package = "RcppEigen")
  hdf5 <- hdf5_flags(root)
  env <- c(
    PKG_CPPFLAGS = paste(sprintf("-I%s -I%s -I%s -I%s -I%s",
                                 file.path(root, "corvane"), file.path(root, "src"),
                                 file.path(root, "tests", "module"), rcpp, eigen),
                         hdf5[["HDF5_CPPFLAGS"]], "-DRCPP_DEMANGLER_ENABLED=0 -DUSE_FC_LEN_T -DCORVANE_TEST_SEAM"),
    PKG_CXXFLAGS = "$(SHLIB_OPENMP_CXXFLAGS)",
    PKG_LIBS = paste("$(SHLIB_OPENMP_CXXFLAGS)", hdf5[["HDF5_LIBS"]], "-lz",
                     "$(LAPACK_LIBS) $(BLAS_LIBS) $(FLIBS)"))
  env <- paste0(names(env), "=", shQuote(env))
  # Built under a private name and moved into place, so that builds running
  # side by side never load a half-written object.
  part <- file.path(build, basename(so))
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "-o", shQuote(part), shQuote(file.path(build, basename(src)))),
                 env = env, stdout = TRUE, stderr = TRUE)
  if (!file.exists(part)) stop("building test module ", name, " failed:\n", paste(out, collapse = "\n"))
  if (!file.exists(so)) file.copy(part, so)
  so
}

# The names of every test-only module.
test_module_names <- function() {
  sub("\\.cpp$", "", list.files(file.path(source_root(), "tests", "module"), pattern = "\\.cpp$"))
}

# Loads a test-only module (built when missing) and returns a function that
# calls its routines by name.
test_module <- local({
  loaded <- list()
  function(name) {
    if (!is.null(loaded[[name]])) return(loaded[[name]])
    dll <- dyn.load(build_test_module(name))
    f <- function(routine, ...) .Call(getNativeSymbolInfo(routine, dll), ...)
    loaded[[name]] <<- f
    f
  }
})

# The shell prefix of a command that bounds its process's address space to
# `kb` KiB. Under AddressSanitizer (tools/sanitize.sh preloads it), whose
# shadow memory no such bound holds, every single allocation is bounded to
# that size instead: a larger one is a sanitizer report.
address_limit <- function(kb) {
  if (!grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) return(sprintf("ulimit -v %d;", kb))
  sprintf("ASAN_OPTIONS=%s", shQuote(paste0(Sys.getenv("ASAN_OPTIONS"), ":max_allocation_size_mb=", kb %/% 1024)))
}

# The HDF5 flags the package itself is built with (tools/hdf5-flags.sh), found
# once per session.
hdf5_flags <- local({
  flags <- NULL
  function(root) {
    if (is.null(flags)) {
      out <- system2("sh", shQuote(file.path(root, "tools", "hdf5-flags.sh")), stdout = TRUE, stderr = TRUE)
      kv <- regmatches(out, regexpr("=", out), invert = TRUE)
      kv <- kv[lengths(kv) == 2]
      flags <<- setNames(vapply(kv, `[`, "", 2), vapply(kv, `[`, "", 1))
      if (!all(c("HDF5_CPPFLAGS", "HDF5_LIBS") %in% names(flags)))
        stop("finding the HDF5 libraries failed:\n", paste(out, collapse = "\n"))
    }
    flags
  }
})

digest_files <- function(files) {
  sums <- tools::md5sum(sort(files))
  tmp <- tempfile()
  writeLines(paste(basename(names(sums)), sums), tmp)
  unname(tools::md5sum(tmp))
}

# A fresh temporary .h5 path, removed when the calling test ends.
tmp_h5 <- function(env = parent.frame()) withr::local_tempfile(fileext = ".h5", .local_envir = env)

# The whole content of a small file as h5dump prints it (data included): a
# refused call must leave it identical.
content <- function(f) system2("h5dump", shQuote(f), stdout = TRUE)

# Extent, maximum extent, layout, chunk (all in HDF5 order), filters in
# pipeline order, type class and the "internal" attribute of a stored
# dataset, read with hdf5r (an independent reader).
h5_layout <- function(file, dataset) {
  f <- hdf5r::H5File$new(file, mode = "r")
  on.exit(f$close_all())
  d <- f[[dataset]]
  p <- d$get_create_plist()
  chunked <- as.character(p$get_layout()) == "H5D_CHUNKED"
  filters <- vapply(seq_len(p$get_nfilters()) - 1L, function(i) {
    fi <- p$get_filter(i)
    if (fi$name == "deflate") paste0("deflate", fi$cd_values[1]) else fi$name
  }, "")
  list(extent = rev(d$dims), maxdims = rev(d$maxdims),
       chunk = if (chunked) rev(p$get_chunk(2)) else "contiguous",
       filters = filters, class = as.character(d$get_type()$get_class()),
       internal = hdf5r::h5attr(d, "internal"))
}

# Faults injected at a call's writes (the test seam of the file driver) run
# in a child process that loads only the test module `so` (the package's copy
# of the driver would otherwise serve the module's files too, without the
# seam), on one thread: a fault that kills ends processes forked from it.
# `child(call, kills, failures, ...)` runs there with `args`: `call(routine,
# ...)` calls a routine of the module, `kills` and `failures` are the two
# runs below. Returns what `child` returns.
fault_child <- function(so, child, args) {
  entry <- function(so, child, args, kills, failures) {
    invisible(loadNamespace("Rcpp"))  # the module's routines call into Rcpp
    dll <- dyn.load(so)
    call <- function(routine, ...) .Call(getNativeSymbolInfo(routine, dll), ...)
    do.call(child, c(list(call = call, kills = kills, failures = failures), args))
  }
  # Functions reach the child without the environment they were made in.
  bare <- function(f) {
    environment(f) <- globalenv()
    f
  }
  callr::r(bare(entry), list(so = so, child = bare(child), args = args, kills = bare(fault_kills),
                       failures = bare(fault_failures)),
           env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "1"))
}

# In the child: runs start(i) for i in 1..count, each in a process forked
# from the child, four at a time; TRUE where the call returned a value (its
# fault, a kill, should have ended the process).
fault_kills <- function(count, start) {
  survived <- logical(0)
  for (batch in split(seq_len(count), ceiling(seq_len(count) / 4))) {
    jobs <- lapply(batch, function(i) parallel::mcparallel(start(i), silent = TRUE))
    res <- parallel::mccollect(jobs)
    survived <- c(survived, vapply(seq_along(jobs), function(j) {
      !is.null(res[[j]]) && !inherits(res[[j]], "try-error")
    }, TRUE))
  }
  survived
}

# In the child: runs fail(i, kind) for each write number numbers[i], the
# fault a refused write: ENOSPC (kind 1) at an odd number, EIO (kind 2) at an
# even one. The error texts ("no error" where the call returned).
fault_failures <- function(numbers, fail) {
  vapply(seq_along(numbers), function(i) {
    tryCatch({ fail(i, 1 + (numbers[i] %% 2 == 0)); "no error" }, error = conditionMessage)
  }, "")
}

# The file `f` after a fault at write `n` of a call: killed (`survived` from
# fault_kills) or failed (`error` from fault_failures). Any library call first
# rolls back what an ended call left; then the file is byte-identical to
# `before`, no journal is left and hdf5r opens it.
expect_fault_left_file <- function(f, mode, n, before, label, survived = NA, error = NA_character_) {
  if (mode == "kill") {
    expect_false(survived, label = paste(label, ": the process ended"))
    zq("_zelqa_zelqa_list_group_rcpp", f, "src")
  } else {
    cause <- if (n %% 2 == 0) "Input/output error" else "No space left on device"
    expect_match(error, cause, fixed = TRUE, label = paste(label, ": the error names the cause"))
  }
  expect_identical(unname(tools::md5sum(f)), before, label = paste(label, ": the file is as before"))
  expect_false(file.exists(paste0(f, "-journal")), label = paste(label, ": no journal left"))
  h <- tryCatch(hdf5r::H5File$new(f, mode = "r"), error = function(e) NULL)
  expect_false(is.null(h), label = paste(label, ": hdf5r opens the file"))
  if (!is.null(h)) h$close_all()
}

# Starts a child process that loads only the test module `so` and re-saves
# table "b" of group "src" of `f` with `x`, paused at its write `n` (the fault
# seam, kind 4), under a bound that kills a process that hangs; returns the
# process ($process) once it says it is paused, and what it printed ($text).
paused_save <- function(so, f, x, n, env = parent.frame()) {
  xs <- withr::local_tempfile(fileext = ".rds", .local_envir = env)
  saveRDS(x, xs)
  script <- withr::local_tempfile(fileext = ".R", .local_envir = env)
  writeLines(c(
    "args <- commandArgs(trailingOnly = TRUE)",
    "invisible(loadNamespace('Rcpp'))",
    "dll <- dyn.load(args[1])",
    ".Call(getNativeSymbolInfo('t_fault_case', dll), 'save_audit', args[2], readRDS(args[3]), as.numeric(args[4]), 4)"),
    script)
  # ("current": the caller's environment too, such as the sanitizers' preload
  # of tools/sanitize.sh; processx gives a child only the variables named.)
  p <- processx::process$new("timeout", c("-s", "KILL", "60", file.path(R.home("bin"), "Rscript"), script, so, f, xs,
                                         as.character(n)),
                             stderr = "|", wd = withr::local_tempdir(.local_envir = env),
                             env = c("current", callr::rcmd_safe_env(), OMP_NUM_THREADS = "1"))
  err <- ""
  while (p$is_alive() && !grepl("paused", err)) {
    p$poll_io(1000)
    err <- paste0(err, p$read_error())
  }
  list(process = p, text = err)
}

# Three small tables of 40 rows (a, b, c), their values shifted by `shift`.
lock_tables <- function(shift = 0) {
  mk <- function(p, pre) {
    matrix(seq_len(40 * p) / 7 + shift, 40, p, dimnames = list(sprintf("i%02d", 1:40), paste0(pre, seq_len(p))))
  }
  list(a = mk(5, "a"), b = mk(6, "b"), c = mk(4, "c"))
}

# Runs f(call, ...) with `args` in an R process that loads only the test
# module `so` (so the module's copy of the store serves every file there);
# in the background when `bg`.
in_module <- function(so, f, args, bg = FALSE) {
  entry <- function(so, f, args) {
    invisible(loadNamespace("Rcpp"))
    dll <- dyn.load(so)
    call <- function(routine, ...) .Call(getNativeSymbolInfo(routine, dll), ...)
    do.call(f, c(list(call = call), args))
  }
  environment(entry) <- globalenv()
  environment(f) <- globalenv()
  run <- if (bg) callr::r_bg else callr::r
  run(entry, list(so = so, f = f, args = args), env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "1"))
}

# Runs f(...) with `args` in an R process with the package loaded.
in_package <- function(f, args, bg = FALSE) {
  entry <- function(f, args) {
    suppressPackageStartupMessages(library(zelqa))
    do.call(f, args)
  }
  environment(entry) <- globalenv()
  environment(f) <- globalenv()
  run <- if (bg) callr::r_bg else callr::r
  run(entry, list(f = f, args = args), env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "1"))
}

# Waits (at most a minute) until `path` exists or the process `p` ends.
wait_for_file <- function(path, p) {
  deadline <- Sys.time() + 60
  while (!file.exists(path) && p$is_alive() && Sys.time() < deadline) Sys.sleep(0.01)
  file.exists(path)
}

# Starts a process (loading only the test module `so`) whose routine call
# re-saves the tables `new` (a, b and c) into group "src" of `f`, with the
# knobs `knobs`, and pauses after the first, holding the file, until the file
# `go` exists; returns it (killed when the calling test ends) once it has
# paused (the file `marker` then exists). Its result is "done".
paused_resave <- function(so, f, new, marker, go, knobs = numeric(), env = parent.frame()) {
  writer <- in_module(so, function(call, f, new, marker, go, knobs) {
    call("t_cl_resave_paused", f, "src", new, marker, go, knobs)
    "done"
  }, list(f = f, new = new, marker = marker, go = go, knobs = knobs), bg = TRUE)
  withr::defer(if (writer$is_alive()) writer$kill(), envir = env)
  testthat::expect_true(wait_for_file(marker, writer))
  writer
}

# A file with lock_tables() in group "src", and a process of the test module
# `so` that re-saves lock_tables(100) there and pauses after the first table
# (paused_resave()) until at("go") exists, at(name) naming a file of a fresh
# folder: list(f, new, at, writer).
paused_writer <- function(so, env = parent.frame()) {
  f <- tmp_h5(env)
  write_tables(f, "src", lock_tables())
  new <- lock_tables(100)
  dir <- withr::local_tempdir(.local_envir = env)
  at <- function(name) file.path(dir, name)
  list(f = f, new = new, at = at, writer = paused_resave(so, f, new, at("paused"), at("go"), env = env))
}
