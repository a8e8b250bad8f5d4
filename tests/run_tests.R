# Runs every test file under tests/testthat against the installed package and
# ends with the line "N passed, N failed". Runs from the source tree (the
# package then comes from ZELQA_TEST_LIB) and inside R CMD check (the package
# comes from the check's library; the sources are the check's copy of the
# tarball).
# Optional argument: a filter on test file names.
args <- commandArgs(trailingOnly = TRUE)
lib <- Sys.getenv("ZELQA_TEST_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
# Non-ASCII identifiers must read back as UTF-8.
if (!l10n_info()[["UTF-8"]]) invisible(Sys.setlocale("LC_CTYPE", "C.UTF-8"))
suppressPackageStartupMessages({
  library(testthat)
  library(zelqa)
})

script <- grep("^--file=", commandArgs(), value = TRUE)
tests_dir <- if (length(script)) dirname(normalizePath(sub("^--file=", "", script[1]))) else getwd()
# The source tree: the folder above tests/, or inside R CMD check the
# unpacked tarball beside the check's tests/ folder.
root <- Sys.getenv("ZELQA_SOURCE_ROOT")
if (!nzchar(root)) {
  candidates <- file.path(tests_dir, c("..", file.path("..", "00_pkg_src", "zelqa")))
  found <- candidates[file.exists(file.path(candidates, "corvane", "Corvane"))]
  if (!length(found)) stop("cannot find the package sources (corvane/) from ", tests_dir)
  root <- normalizePath(found[1])
}
Sys.setenv(ZELQA_SOURCE_ROOT = root)

testthat::set_max_fails(Inf)
filter <- if (length(args)) args[1] else NULL
# The test-only modules take most of a run's time to compile: for a whole run,
# build them all up front, side by side.
if (is.null(filter)) local({
  helpers <- new.env()
  sys.source(file.path(tests_dir, "testthat", "helper-zelqa.R"), envir = helpers)
  # One compile can take 2.5 GB: no more compiles at once than memory holds.
  by_memory <- if (file.exists("/proc/meminfo")) {
    line <- grep("^MemAvailable:", readLines("/proc/meminfo"), value = TRUE)
    if (length(line)) floor(as.numeric(gsub("[^0-9]", "", line)) / 2.5e6) else NA
  } else NA
  cores <- max(1L, min(parallel::detectCores(), 8L, by_memory, na.rm = TRUE))
  built <- parallel::mclapply(helpers$test_module_names(), function(name)
    tryCatch(helpers$build_test_module(name), error = conditionMessage),
    mc.cores = cores, mc.preschedule = FALSE)
  # A module that fails here fails again, with its message, in its tests.
  invisible(built)
})
res <- testthat::test_dir(file.path(tests_dir, "testthat"), filter = filter,
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE, load_package = "none")
df <- as.data.frame(res)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
cat(sprintf("%d skipped\n", skipped))
cat(sprintf("%d passed, %d failed\n", passed, failed))
if (failed > 0) quit(status = 1)
