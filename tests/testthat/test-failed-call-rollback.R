# A routine call that fails after removing or changing anything that stood in
# its file before it (a table, its names, its values, a link) is rolled back
# whole: the file is byte for byte as before the call. A call that failed
# having only added objects keeps them.

rb_bytes <- function(f) readBin(f, "raw", file.size(f))

# Tables "a", "b", "c" of group "g" saved by the library, and an extendible "u".
rb_fixture <- function(f) {
  set.seed(41)
  mk <- function(r, c, pre) matrix(rnorm(r * c), r, c, dimnames = list(paste0(pre, "r", 1:r), paste0(pre, "c", 1:c)))
  write_tables(f, "g", list(a = mk(4, 3, "a"), b = mk(5, 2, "b"), c = mk(3, 3, "c")))
  test_module("contract")("t_steps_then_fail", f, "unlimited", FALSE)
  f
}

test_that("a failed call that removed or changed what existed is rolled back; one that only added keeps it", {
  m <- test_module("contract")
  cases <- list("replace", c("add", "replace"), "values", "remove", "create", "extend", "move")
  for (steps in cases) {
    f <- rb_fixture(tmp_h5())
    before <- rb_bytes(f)
    expect_error(m("t_steps_then_fail", f, steps, TRUE), "injected failure", fixed = TRUE)
    expect_identical(rb_bytes(f), before, label = paste(steps, collapse = ", "))
  }
  # Only additions (a new table, a write into it, a temporary made and
  # removed again): kept, as before.
  f <- rb_fixture(tmp_h5())
  expect_error(m("t_steps_then_fail", f, "add", TRUE), "injected failure", fixed = TRUE)
  expect_identical(stored(f, "g", "n")$n, matrix(c(2.5, 1.5, 1.5, 1.5), 2, 2))
  expect_false("tmp" %in% zq("_zelqa_zelqa_list_group_rcpp", f, "g"))
  # The same steps in a call that succeeds change the file.
  f <- rb_fixture(tmp_h5())
  m("t_steps_then_fail", f, "replace", FALSE)
  expect_identical(stored(f, "g", "b")$b, matrix(7.5, 3, 2))
})

test_that("a rerun of the analysis that fails after replacing old results is rolled back whole", {
  set.seed(42)
  ids <- sprintf("P%02d", 1:30)
  mk <- function(p, pre) matrix(rnorm(30 * p), 30, p, dimnames = list(ids, paste0(pre, seq_len(p))))
  tabs <- list(a = mk(4, "v"), b = mk(3, "w"))
  run <- function(f) zq("_zelqa_zelqa_rcpp", f, "src", names(tabs), 1L, 1L, NULL, TRUE, FALSE, "cov", "w", "res", 1L)
  f <- tmp_h5()
  write_tables(f, "src", tabs)
  run(f)
  one <- file.size(f)
  # A user's group under the name a rerun once staged the names of "res/Y" under.
  h <- hdf5r::H5File$new(f, "a")
  h$create_group("res/..Y_replacing_dimnames")
  h[["res/..Y_replacing_dimnames/1"]] <- c("mine", "too")
  h$close_all()
  mine <- function(f) system2("h5dump", c("-g", "/res/..Y_replacing_dimnames", shQuote(f)), stdout = TRUE)
  kept <- mine(f)
  y <- read_ds(f, "res", "Y")
  run(f)
  expect_identical(mine(f), kept)
  expect_equal(read_ds(f, "res", "Y"), y, tolerance = 1e-12)
  expect_lt(file.size(f), 1.1 * one + 65536)
  # A zero variable: the covariance step fails after the alignment has
  # replaced its old results.
  tabs$a[, 2] <- 0
  write_tables(f, "src", tabs["a"])
  before <- rb_bytes(f)
  expect_error(run(f), "does not have one: its cross-product is not positive definite", fixed = TRUE)
  expect_identical(rb_bytes(f), before)
})
