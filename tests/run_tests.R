# Runs every test file under tests/testthat against the package installed in
# ZELQA_TEST_LIB and ends with the line "N passed, N failed".
# Optional argument: a filter on test file names.
args <- commandArgs(trailingOnly = TRUE)
lib <- Sys.getenv("ZELQA_TEST_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(testthat)
  library(zelqa)
})
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), ".."))
Sys.setenv(ZELQA_SOURCE_ROOT = root)

testthat::set_max_fails(Inf)
filter <- if (length(args)) args[1] else NULL
res <- testthat::test_dir(file.path(root, "tests", "testthat"), filter = filter,
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE, load_package = "none")
df <- as.data.frame(res)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
