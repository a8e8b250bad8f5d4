# A dataset created where a removed one lay reads as zeros outside what was
# written: the freed space's old bytes never show through.
test_that("a new dataset reads as zeros wherever it was not written", {
  m <- test_module("internal")
  expected <- matrix(0, 64, 64)
  # The block {3, 5} + {2, 2} in dataset order: columns 4-5, rows 6-7.
  expected[6:7, 4:5] <- 7
  for (internal in c(FALSE, TRUE)) for (level in c(0L, -1L, 4L)) {
    p <- tmp_h5()
    got <- m("t_fresh_reads_zero", p, level, internal)
    expect_identical(got, expected, info = sprintf("internal %s, level %d", internal, level))
  }
})
