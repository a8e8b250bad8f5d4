# Builds a benchmark's C++ module (bench/<source>) against the package
# sources and returns a caller of its routines.
build_bench_module <- function(root, source, name) {
  so <- file.path(tempdir(), paste0(name, .Platform$dynlib.ext))
  src <- file.path(tempdir(), source)
  file.copy(file.path(root, "bench", source), src, overwrite = TRUE)
  found <- system2("sh", shQuote(file.path(root, "tools", "hdf5-flags.sh")), stdout = TRUE)
  flag <- function(key) sub(paste0("^", key, "="), "", grep(paste0("^", key, "="), found, value = TRUE))
  env <- c(
    PKG_CPPFLAGS = paste(sprintf("-I%s -I%s -I%s -I%s", file.path(root, "corvane"), file.path(root, "src"),
                                 system.file("include", package = "Rcpp"),
                                 system.file("include", package = "RcppEigen")),
                         flag("HDF5_CPPFLAGS"), "-DRCPP_DEMANGLER_ENABLED=0"),
    PKG_CXXFLAGS = "$(SHLIB_OPENMP_CXXFLAGS)",
    PKG_LIBS = paste("$(SHLIB_OPENMP_CXXFLAGS)", flag("HDF5_LIBS"), "-lz"))
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                 env = paste0(names(env), "=", shQuote(env)), stdout = TRUE, stderr = TRUE)
  if (!file.exists(so)) stop("building the benchmark module failed:\n", paste(out, collapse = "\n"))
  dll <- dyn.load(so)
  function(routine, ...) .Call(getNativeSymbolInfo(routine, dll), ...)
}
