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
