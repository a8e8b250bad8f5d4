# The chunks the store holds between strips, on compressed datasets of small
# chunks whose edges the algebra's tiles and blocks cut through: every block
# road of the algebra at several thread counts, repeated (a race shows only
# sometimes), against base R; two objects of one dataset in one call; an
# object destroyed while a caught exception unwinds; the tiled stages one
# call each; a pass of strips stopped by an interrupt or a refused write at
# several points (nothing encoded after it, the file as before), and in the
# write-back at a call's end (the call ends in R's interrupt); a file closed
# in the middle of a call that holds another file's chunks. The
# memory rule keeps its normal limit (an eighth of it is the budget of the
# table of decoded chunks), so the store holds chunks as it does at real
# sizes.

hcm <- function() test_module("held_chunks")

set.seed(20270105)
spd <- function(n) {
  x <- matrix(rnorm(n * (n + 4)), n)
  tcrossprod(x) / n + diag(0.5, n)
}
upper <- function(x) x[upper.tri(x, diag = TRUE)]
# Asymmetric, so that a mirror or a diagonal write in the wrong place shows.
asym <- function(a) {
  a[lower.tri(a)] <- a[lower.tri(a)] + 1
  a
}
r_pinv <- function(a) {
  s <- svd(a)
  keep <- s$d > max(dim(a)) * max(s$d) * .Machine$double.eps
  s$v[, keep, drop = FALSE] %*% (t(s$u[, keep, drop = FALSE]) / s$d[keep])
}

# Stores x with chunks `chunk` (of the stored extent), shuffle and deflate 6.
put <- function(p, name, x, chunk = c(6, 6)) hcm()("t_hc_make", p, name, x, chunk, 6L)

test_that("every block road gives base R's result on deflated small chunks, at 1 to 8 threads, repeated", {
  m <- hcm()
  A23 <- spd(23); A41 <- spd(41)
  X <- matrix(rnorm(90 * 14), 90, 14); Y <- matrix(rnorm(90 * 11), 90, 11)
  W <- matrix(rnorm(14 * 90), 14, 90); V <- matrix(rnorm(11 * 90), 11, 90)
  S <- matrix(rnorm(90 * 13, 3, 2), 90, 13)
  P <- matrix(rnorm(30 * 5), 30, 5) %*% matrix(rnorm(5 * 19), 5, 19)  # rank 5
  stats <- rbind(colMeans(S), apply(S, 2, sd))
  d41 <- seq_len(41) / 7
  # road, input, second operand (or argument), output fixture, knobs, expected, compared part
  cases <- list(
    list("chol_tiled", A23, NULL, "zeros", c(cholesky_tile_size = 4), chol2inv(chol(A23)), "all"),
    list("chol_tiled", A41, NULL, "zeros", c(cholesky_tile_size = 4), chol2inv(chol(A41)), "all"),
    list("tiled_factor", A41, NULL, "zeros", c(cholesky_tile_size = 4), chol(A41), "upper"),
    list("chol_blockwise", A41, NULL, "zeros", c(cholesky_element_cap = 300), chol2inv(chol(A41)), "all"),
    list("chol_router", A41, NULL, "zeros", c(), chol2inv(chol(A41)), "all"),
    list("crossprod", X, Y, "none", c(), crossprod(X, Y), "all"),
    list("tcrossprod", W, V, "none", c(), tcrossprod(W, V), "all"),
    list("multiply", W, Y, "none", c(), W %*% Y, "all"),
    list("normalize", S, stats, "zeros", c(), scale(S, stats[1, ], stats[2, ]), "all"),
    list("set_diagonal", NULL, d41, "A41", c(), local({ B <- asym(A41); diag(B) <- d41; B }), "all"),
    list("mirror", NULL, 30, "A41", c(), local({ B <- A41; B[lower.tri(B)] <- t(B)[lower.tri(B)]; B }), "all"),
    list("pinv", P, NULL, "none", c(), r_pinv(P), "all"))
  runs <- 5
  for (cs in cases) {
    road <- cs[[1]]
    wrong <- integer()
    for (threads in c(1L, 2L, 4L, 8L)) {
      bad <- 0L
      for (run in seq_len(runs)) {
        p <- tmp_h5()
        if (!is.null(cs[[2]])) put(p, "in", cs[[2]])
        if (identical(cs[[4]], "zeros")) put(p, "out", matrix(0, nrow(cs[[6]]), ncol(cs[[6]])))
        if (identical(cs[[4]], "A41")) {
          put(p, "out", asym(A41))
        }
        extra <- cs[[3]]
        if (road %in% c("crossprod", "tcrossprod", "multiply")) {
          put(p, "b", extra)
          extra <- "b"
        }
        res <- tryCatch({
          quiet <- capture.output(m("t_hc_road", road, p, "in", "out", extra, threads, cs[[5]]))
          got <- m("t_hc_read", p, "out")
          if (cs[[7]] == "upper") max(abs(upper(got) - upper(cs[[6]]))) else max(abs(got - cs[[6]]))
        }, error = function(e) conditionMessage(e))
        if (!is.numeric(res) || !(res < 1e-8)) bad <- bad + 1L
      }
      wrong[as.character(threads)] <- bad
    }
    expect_true(all(wrong == 0),
                label = sprintf("%s %dx%d: wrong or failed runs of %d by threads %s", road, nrow(cs[[6]]),
                                ncol(cs[[6]]), runs, paste(names(wrong), wrong, sep = ":", collapse = " ")))
  }
})

test_that("two objects of one dataset in one call: the later reads and writes are what the dataset holds", {
  m <- hcm()
  # Stored extent 9 x 12 (R sees 12 x 9): rows 0-2 and 4-6 of the extent
  # share chunks of 6 x 6, which the first object holds after its strip.
  base <- matrix(-(1:108) + 0, 12, 9)
  rows_of <- function(x, r0, k, value) {
    # HDF5 rows r0 .. r0 + k - 1 are R's columns; values row-major there.
    x[, r0 + seq_len(k)] <- matrix(value + seq_len(k * 12) - 1, 12, k)
    x
  }
  a_rows <- rows_of(base, 0, 3, 1000)
  cases <- list(
    list("whole", rows_of(base, 0, 9, 2000)),
    list("rows", rows_of(a_rows, 4, 3, 3000)),
    list("same", rows_of(base, 0, 3, 4000)),
    list("read", a_rows))
  for (cs in cases) {
    for (order in c("b_first", "a_first")) {
      p <- tmp_h5()
      put(p, "d", base)
      label <- sprintf("B %s, %s destroyed first", cs[[1]], if (order == "a_first") "A" else "B")
      seen <- tryCatch(m("t_hc_two_objects", p, "d", cs[[1]], order), error = conditionMessage)
      expect_false(is.character(seen), label = label)
      if (cs[[1]] == "read") expect_identical(seen, a_rows, label = paste(label, "(what B read)"))
      got <- m("t_hc_read", p, "d")
      expect_identical(sum(got != cs[[2]]), 0L, label = paste(label, "(values wrong of 108)"))
    }
  }
})

test_that("a caught exception does not fail the call; a failing call reports its own cause", {
  m <- hcm()
  base <- matrix(-(1:108) + 0, 12, 9)
  written <- base
  written[, 1:3] <- matrix(1000 + 0:35, 12, 3)
  p <- tmp_h5()
  put(p, "d", base)
  res <- tryCatch(m("t_hc_caught", p, "d", "caught"), error = conditionMessage)
  expect_null(res)
  expect_identical(m("t_hc_read", p, "d"), written)
  for (mode in c("caught_then_fail", "fail_while_held")) {
    p <- tmp_h5()
    put(p, "d", base)
    expect_error(m("t_hc_caught", p, "d", mode), "the body's own failure", fixed = TRUE, label = mode)
    # The failed call is rolled back whole.
    expect_identical(m("t_hc_read", p, "d"), base, label = mode)
  }
  # An interrupt the body caught still ends the call whole: what it held
  # may have been dropped since, and is never committed in part.
  p <- tmp_h5()
  put(p, "d", base)
  expect_error(m("t_hc_caught", p, "d", "interrupt_caught"), "The call was interrupted; its files were rolled back",
               fixed = TRUE)
  expect_identical(m("t_hc_read", p, "d"), base)
})

test_that("the tiled stages succeed one call each on deflated inputs and give the factor, its inverse, the inverse", {
  m <- chm <- test_module("cholesky")
  for (cs in list(list(23, 1L), list(41, 4L))) {
    n <- cs[[1]]
    A <- spd(n)
    U <- chol(A)
    expected <- list(U, backsolve(U, diag(n)), chol2inv(U))
    stages <- c("tiled_factor", "tiled_invert", "tiled_product")
    for (run in 1:3) {
      p <- tmp_h5()
      m("t_chol_write", p, "M/A", A, 6L)
      for (s in seq_along(stages)) {
        label <- sprintf("%s n=%d threads=%d run %d", stages[s], n, cs[[2]], run)
        status <- tryCatch(m("t_chol_stage", stages[s], p, "M/A", "M/L", n, n, 10L, cs[[2]],
                             c(cholesky_tile_size = 4)), error = conditionMessage)
        expect_false(is.character(status), label = paste(label, "failed:", status))
        if (s == 1) expect_identical(status, -1L, label = label)
        got <- m("t_chol_read", p, "M/L")
        expect_equal(upper(got), upper(expected[[s]]), tolerance = 1e-10, label = label)
      }
    }
  }
})

test_that("a pass of strips stopped by an interrupt or a refused write encodes nothing after it; the file is as before", {
  m <- hcm()
  # Stored extent 60 x 24 in chunks of 6 x 6 (40 chunks), strips of 4 rows
  # that cut them; two threads, so that the pass writes back the rows of
  # chunks it has passed every two rows, and holds the others.
  base <- matrix(-(1:1440) + 0, 24, 60)
  passed <- matrix(5000 + 0:1439, 24, 60)
  knobs <- c(strip_transfer_threads = 2)
  fresh <- function(env = parent.frame()) {
    p <- tmp_h5(env)
    put(p, "d", base)
    p
  }
  # A whole pass, committed: every chunk encoded once; its checks and its
  # operations of the file driver and the journal.
  p <- fresh()
  m("t_hc_pass", p, "d", 4L, c(knobs, fault_write_number = 1e9))
  whole <- m("t_hc_seen")
  expect_identical(m("t_hc_read", p, "d"), passed)
  expect_equal(whole[["encoded"]], 40)
  checks <- whole[["checks"]]
  ops <- whole[["operations"]]
  expect_true(checks >= 15 && ops >= 10, label = sprintf("%d checks, %d operations", checks, ops))
  # Where the pass stops: the nth interrupt check (between strips, inside
  # the write-back of the rows passed, in the write-back of the last rows at
  # the file's close), or the nth operation refused (no space left on
  # device) while strips are written.
  points <- rbind(
    data.frame(kind = "interrupt", at = unique(c(1, 2, 3, 5, round(checks / 2), checks - 2, checks - 1, checks))),
    data.frame(kind = "fault", at = unique(c(1, 2, round(ops / 4), round(ops / 2)))))
  for (i in seq_len(nrow(points))) {
    kind <- points$kind[i]
    at <- points$at[i]
    label <- sprintf("%s at %d", kind, at)
    p <- fresh()
    before <- unname(tools::md5sum(p))
    set <- if (kind == "interrupt") c(knobs, interrupt_after_checks = at) else c(knobs, fault_write_number = at)
    out <- tryCatch({
      m("t_hc_pass", p, "d", 4L, set)
      "ok"
    }, interrupt = function(e) "interrupted", error = conditionMessage)
    seen <- m("t_hc_seen")
    moment <- seen[[if (kind == "interrupt") "at_interrupt" else "at_fault"]]
    if (kind == "interrupt") {
      expect_identical(out, "interrupted", label = label)
    } else {
      expect_match(out, "No space left on device", fixed = TRUE, label = label)
    }
    expect_true(moment >= 0, label = paste(label, "(the stop was met)"))
    expect_equal(seen[["encoded"]] - moment, 0, label = paste(label, "(chunks encoded after it)"))
    expect_identical(unname(tools::md5sum(p)), before, label = label)
    expect_false(file.exists(paste0(p, "-journal")), label = label)
    expect_identical(m("t_hc_read", p, "d"), base, label = label)
  }
})

test_that("an interrupt in the write-back at a call's end ends the call in R's interrupt; the file is as before", {
  m <- hcm()
  # Written through a held file's own object, which no close of the body
  # closes: the chunks the call holds are written back at its end, before
  # its commit.
  base <- matrix(-(1:1440) + 0, 24, 60)
  passed <- matrix(5000 + 0:1439, 24, 60)
  knobs <- c(strip_transfer_threads = 2)
  held <- function(env = parent.frame()) {
    p <- tmp_h5(env)
    put(p, "d", base)
    list(p = p, h = m("t_hc_hold", p))
  }
  # Where the checks of that write-back lie: after the body's.
  f <- held()
  m("t_hc_pass", f$h, "d", 4L, knobs)
  whole <- m("t_hc_seen")
  expect_identical(m("t_hc_read", f$p, "d"), passed)
  m("t_hc_release", f$h)
  body <- whole[["checks_in_body"]]
  expect_true(whole[["checks"]] > body, label = sprintf("%d checks, %d of them in the body", whole[["checks"]], body))
  for (at in unique(c(body + 1, whole[["checks"]]))) {
    label <- sprintf("interrupt at check %d (the body's end at %d)", at, body)
    f <- held()
    before <- unname(tools::md5sum(f$p))
    out <- tryCatch({
      m("t_hc_pass", f$h, "d", 4L, c(knobs, interrupt_after_checks = at))
      "ok"
    }, interrupt = function(e) "interrupted", error = conditionMessage)
    seen <- m("t_hc_seen")
    expect_identical(out, "interrupted", label = label)
    expect_equal(seen[["encoded"]] - seen[["at_interrupt"]], 0, label = paste(label, "(chunks encoded after it)"))
    expect_identical(unname(tools::md5sum(f$p)), before, label = label)
    expect_false(file.exists(paste0(f$p, "-journal")), label = label)
    expect_identical(m("t_hc_read", f$p, "d"), base, label = label)
    # The rerun, through the same hold, commits the whole pass.
    m("t_hc_pass", f$h, "d", 4L, knobs)
    m("t_hc_seen")
    expect_identical(m("t_hc_read", f$p, "d"), passed, label = paste(label, "(the rerun)"))
    m("t_hc_release", f$h)
  }
})

test_that("a file closed in the middle of a call writes back its own chunks alone", {
  m <- hcm()
  base <- matrix(-(1:720) + 0, 24, 30)
  passed <- matrix(5000 + 0:719, 24, 30)
  other <- matrix(rnorm(18 * 20), 18, 20)
  p <- tmp_h5()
  put(p, "d", base)
  q <- tmp_h5()
  put(q, "g/e", other)
  # A file opened read-only, read in strips and closed while the call holds
  # the chunks of another: none of those is written at its close.
  res <- m("t_hc_other_close", p, "d", q, "g/e", "reader")
  expect_equal(res$encoded, 0)
  expect_identical(res$seen, other)
  # The call committed the chunks it held at its end.
  expect_identical(m("t_hc_read", p, "d"), passed)
  # A writer's file closed and opened again: its own chunks written at its
  # close, and read back from the file.
  p <- tmp_h5()
  put(p, "d", base)
  res <- m("t_hc_other_close", p, "d", "", "", "reopen")
  expect_true(res$encoded > 0)
  expect_identical(res$seen, passed)
  expect_identical(m("t_hc_read", p, "d"), passed)
})
