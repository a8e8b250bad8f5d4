# Correlations and AVE, and weights and scores on both routes, run one step at
# a time on work groups written from the base-R reference.

# Tables with overlapping individuals; `shapes` gives rows and columns, and
# each table's identifiers start `shift` places further in the pool.
make_tables <- function(seed, shapes, shift = 2) {
  set.seed(seed)
  tabs <- list()
  for (i in seq_along(shapes)) {
    n <- shapes[[i]][1]; p <- shapes[[i]][2]
    ids <- sprintf("id%02d", (i - 1) * shift + seq_len(n))
    tabs[[paste0("t", i)]] <- matrix(rnorm(n * p), n, p, dimnames = list(ids, paste0("t", i, "v", seq_len(p))))
  }
  tabs
}

cases <- list(
  list(name = "covariance route, ordinary inverse, a constant variable",
       tabs = function() { x <- make_tables(1, list(c(10, 3), c(9, 2))); x$t1[, 2] <- 4; x },
       nfac = 2, method = 1, lambda = NULL, route = "cov"),
  list(name = "both routes, ridge",
       tabs = function() make_tables(2, list(c(9, 3), c(8, 2), c(7, 14))),
       nfac = 2, method = 2, lambda = c(0.5, 2, 1), route = "auto"),
  list(name = "dual route, rank below m",
       tabs = function() make_tables(3, list(c(8, 9), c(7, 12))),
       nfac = 3, method = 1, lambda = NULL, route = "dual"),
  list(name = "covariance route, generalised inverse of a repeated variable",
       tabs = function() { x <- make_tables(4, list(c(9, 3), c(10, 2))); x$t1[, 3] <- x$t1[, 1]; x },
       nfac = 1, method = 3, lambda = NULL, route = "cov")
)

for (case in cases) {
  test_that(paste("correlations, AVE, weights and scores match base R:", case$name), {
    tabs <- case$tabs()
    ref <- zref_run(tabs, case$nfac, case$method, case$lambda, case$route)
    path <- tmp_h5()
    write_work(path, ref)
    nm <- names(tabs)
    cov <- nm[!ref$dual]; dual <- nm[ref$dual]
    expect_identical(zq("_zelqa_zelqa_cor_ave_rcpp", path, "w", nm, case$nfac, "f"), list(filename = path))
    expect_identical(zq("_zelqa_zelqa_scores_rcpp", path, "w", cov, case$nfac, "f"), list(filename = path))
    lam <- if (case$method == 2) case$lambda[ref$dual] else NULL
    expect_identical(zq("_zelqa_zelqa_scores_svd_rcpp", path, "w", dual, case$method, case$nfac, lam, "f"),
                     list(filename = path))

    comps <- paste0("comp", seq_len(case$nfac))
    cors <- stored(path, "f/corsY", nm); pval <- stored(path, "f/pval", nm)
    A <- stored(path, "f/A", nm); W <- stored(path, "f/weights", nm); S <- stored(path, "f/scores", nm)
    for (t in nm) {
      vars <- colnames(tabs[[t]])
      expect_values(cors[[t]], ref$corsY[[t]], 1e-10)
      expect_values(pval[[t]], ref$pval[[t]], 1e-8)
      expect_identical(dimnames(cors[[t]]), list(vars, comps))
      expect_identical(dimnames(pval[[t]]), list(vars, comps))
      sc <- ref$scores[[t]]
      expect_values(A[[t]], sc$A, 1e-9)
      expect_values(W[[t]], sc$W, 1e-9)
      expect_values(S[[t]], sc$S, 1e-9)
      expect_identical(dimnames(A[[t]]), list(vars, comps))
      expect_identical(dimnames(W[[t]]), list(vars, comps))
      expect_identical(dimnames(S[[t]]), list(ref$U, comps))
      # Absent individuals are a quiet NaN (never NA), present ones finite,
      # and every component has sample sd 1 over the present individuals.
      present <- ref$K[[t]] != 0
      expect_true(all(is.nan(S[[t]][!present, ])))
      expect_true(all(is.finite(S[[t]][present, ])))
      expect_equal(apply(S[[t]][present, , drop = FALSE], 2, sd), rep(1, case$nfac), tolerance = 1e-12, check.attributes = FALSE)
    }
    # The constant variable: r = 0 and p = 1 with every component.
    if (case$name == cases[[1]]$name) {
      expect_identical(unname(cors$t1[2, ]), rep(0, case$nfac))
      expect_identical(unname(pval$t1[2, ]), rep(1, case$nfac))
    }
    ave <- stored(path, "f/AVE", c("AVE_X", "AVE_outer", "AVE_inner"))
    expect_equal(ave$AVE_X, ref$AVE_X, tolerance = 1e-10)
    expect_equal(ave$AVE_outer, matrix(ref$AVE_outer), tolerance = 1e-10)
    expect_identical(ave$AVE_inner, matrix(ref$AVE_inner))
    # Work datasets of each route.
    expect_setequal(members(path, "w/XtY"), cov)
    if (length(dual)) expect_setequal(members(path, "w/inner"), dual)
    expect_setequal(members(path, "w/KXA"), nm)
  })
}

test_that("with the ridge, both routes give one table the same A, weights and scores", {
  tabs <- make_tables(5, list(c(9, 4), c(8, 3)))
  ref <- zref_run(tabs, 2, 2, c(0.7, 1.3), "cov")
  path <- tmp_h5()
  write_work(path, ref)
  op <- zref_op_dual(ref$X$t1, 2, 0.7)
  m <- ref$m
  put1(path, "w/U", "t1", op$Q[, m:1])
  put1(path, "w/lambda", "t1", matrix(rev(op$l), 1))
  put(path, "fd", Y = ref$Y)
  zq("_zelqa_zelqa_scores_rcpp", path, "w", "t1", 2L, "f")
  zq("_zelqa_zelqa_scores_svd_rcpp", path, "w", "t1", 2L, 2L, 0.7, "fd")
  for (g in c("A", "weights", "scores")) {
    expect_equal(stored(path, paste0("fd/", g), "t1")$t1, stored(path, paste0("f/", g), "t1")$t1, tolerance = 1e-9)
  }
})

# A small cov-route work group: t1 (4 variables, 9 present), t2 (2 variables,
# 2 present) over m = 12 individuals.
small_work <- function(env = parent.frame()) {
  tabs <- make_tables(6, list(c(9, 4), c(6, 2)), shift = 6)
  ref <- zref_run(tabs, 2, 2, c(1, 1), "cov")
  path <- tmp_h5(env)
  write_work(path, ref)
  list(path = path, ref = ref)
}

test_that("correlations are refused before anything is written when the inputs do not fit", {
  s <- small_work(); path <- s$path
  refusals <- list(
    list(ncomp = 0L, text = "run_cor_ave: ncomp (0) must be in 1..2 (columns of Y and stored eigenvalues)"),
    list(ncomp = 3L, text = "run_cor_ave: ncomp (3) must be in 1..2 (columns of Y and stored eigenvalues)"),
    list(ncomp = 2L, values = matrix(0.9, 1), text = "run_cor_ave: ncomp (2) must be in 1..1 (columns of Y and stored eigenvalues)"),
    list(ncomp = 2L, X = TRUE, text = "run_cor_ave: 'w/X/t2' has 11 rows but Y has 12"),
    list(ncomp = 2L, K = TRUE, text = "run_cor_ave: 'w/K/t2' has 13 rows but Y has 12"))
  for (r in refusals) {
    p2 <- tmp_h5()
    file.copy(path, p2, overwrite = TRUE)
    if (!is.null(r$values)) put(p2, "EIGEN/MKsum05", values = r$values)
    if (isTRUE(r$X)) put(p2, "w/X", t2 = s$ref$X$t2[-1, ])
    if (isTRUE(r$K)) put(p2, "w/K", t2 = matrix(c(s$ref$K$t2, 1)))
    expect_error(zq("_zelqa_zelqa_cor_ave_rcpp", p2, "w", c("t1", "t2"), r$ncomp, "f"),
                 paste("zelqa_cor_ave_rcpp error:", r$text), fixed = TRUE)
    expect_identical(sort(members(p2, "f")), "Y")
  }
})

test_that("a table with two present individuals has no p-value; earlier tables stay written", {
  s <- small_work(); path <- s$path
  put(path, "w/K", t2 = matrix(replace(s$ref$K$t2, which(s$ref$K$t2 == 1)[-(1:2)], 0)))
  expect_error(zq("_zelqa_zelqa_cor_ave_rcpp", path, "w", c("t1", "t2"), 2L, "f"),
               "zelqa_cor_ave_rcpp error: run_cor_ave: block 't2' has fewer than three present individuals; no p-value is defined",
               fixed = TRUE)
  expect_identical(members(path, "f/corsY"), "t1")
  expect_false("AVE" %in% members(path, "f"))
})

test_that("scores refusals: too many components, short or missing lambda, one present individual", {
  s <- small_work(); path <- s$path
  expect_error(zq("_zelqa_zelqa_scores_rcpp", path, "w", "t1", 3L, "f"),
               "zelqa_scores_rcpp error: run_scores: ncomp (3) exceeds the 2 columns of Y", fixed = TRUE)
  op <- zref_op_dual(s$ref$X$t1, 2, 1)
  put1(path, "w/U", "t1", op$Q); put1(path, "w/lambda", "t1", matrix(op$l, 1))
  expect_error(zq("_zelqa_zelqa_scores_svd_rcpp", path, "w", "t1", 1L, 3L, NULL, "f"),
               "zelqa_scores_svd_rcpp error: run_scores_svd: ncomp (3) exceeds the 2 columns of Y", fixed = TRUE)
  expect_error(zq("_zelqa_zelqa_scores_svd_rcpp", path, "w", c("t1", "t2"), 2L, 2L, 1, "f"),
               "zelqa_scores_svd_rcpp error: argument 'lambda': Expecting one value per table (2): [extent=1].", fixed = TRUE)
  expect_error(zq("_zelqa_zelqa_scores_svd_rcpp", path, "w", "t1", 2L, 2L, NULL, "f"),
               "zelqa_scores_svd_rcpp error: penalized needs lambda", fixed = TRUE)
  expect_identical(sort(members(path, "f")), "Y")
  expect_false(any(c("XtY", "inner", "KXA") %in% members(path, "w")))

  # One present individual: XtY, A and KXA are written, then the refusal;
  # the tables after it are not processed.
  put(path, "w/K", t2 = matrix(replace(s$ref$K$t2, which(s$ref$K$t2 == 1)[-1], 0)))
  expect_error(zq("_zelqa_zelqa_scores_rcpp", path, "w", c("t2", "t1"), 2L, "f"),
               "zelqa_scores_rcpp error: scores: block 't2' has fewer than two present individuals; its scores cannot be scaled",
               fixed = TRUE)
  expect_identical(members(path, "w/XtY"), "t2")
  expect_identical(members(path, "f/A"), "t2")
  expect_identical(members(path, "w/KXA"), "t2")
  expect_false("weights" %in% members(path, "f"))
})

test_that("fewer components than Y's columns scale only those; empty lists write nothing", {
  s <- small_work(); path <- s$path
  expect_identical(zq("_zelqa_zelqa_scores_rcpp", path, "w", character(0), 2L, "f"), list(filename = path))
  expect_identical(zq("_zelqa_zelqa_scores_svd_rcpp", path, "w", character(0), 1L, 2L, NULL, "f"),
                   list(filename = path))
  expect_identical(sort(members(path, "f")), "Y")
  zq("_zelqa_zelqa_scores_rcpp", path, "w", "t1", 1L, "f")
  W <- stored(path, "f/weights", "t1")$t1
  sc <- s$ref$scores$t1
  expect_values(W[, 1], sc$W[, 1], 1e-9)
  expect_values(W[, 2], sc$A[, 2], 1e-9)
  # The names of the components do not fit two columns: only row names.
  expect_identical(dimnames(W), list(colnames(s$ref$X$t1), NULL))
})

test_that("column blocks of the correlations and block paths of the products give the same results", {
  mod <- test_module("results")
  tabs <- make_tables(9, list(c(9, 7), c(8, 2), c(7, 16)))
  ref <- zref_run(tabs, 2, 2, c(0.5, 2, 1), "auto")
  path <- tmp_h5()
  write_work(path, ref)
  m <- ref$m
  check_results <- function() {
    cors <- stored(path, "f/corsY", names(tabs)); pval <- stored(path, "f/pval", names(tabs))
    S <- stored(path, "f/scores", names(tabs)); W <- stored(path, "f/weights", names(tabs))
    A <- stored(path, "f/A", names(tabs)); KXA <- stored(path, "w/KXA", names(tabs))
    for (t in names(tabs)) {
      expect_values(cors[[t]], ref$corsY[[t]], 1e-10)
      expect_values(pval[[t]], ref$pval[[t]], 1e-8)
      expect_values(A[[t]], ref$scores[[t]]$A, 1e-9)
      expect_values(KXA[[t]], ref$X[[t]] %*% ref$scores[[t]]$A, 1e-9)
      expect_values(W[[t]], ref$scores[[t]]$W, 1e-9)
      expect_values(S[[t]], ref$scores[[t]]$S, 1e-9)
    }
    expect_equal(stored(path, "f/AVE", "AVE_X")$AVE_X, ref$AVE_X, tolerance = 1e-10)
  }
  # Three columns per block: 3 + 3 + 1 and 3 x 5 + 1 columns, one of two.
  runs <- list(mod("t_cor_ave", list(cor_ave_block_elements = 3 * m), path, "w", names(tabs), 2L, "f"),
               mod("t_scores", list(memory_limit_mb = 0), path, "w", c("t1", "t2"), 2L, "f"),
               mod("t_scores_svd", list(memory_limit_mb = 0), path, "w", "t3", 2L, 2L, 1, "f"))
  for (run in runs) expect_gt(run$reads[[1]], 0)
  check_results()
  # Streamed passes of the scores over stored matrices that do not fit (a
  # count of passes): per covariance table X twice (X'Y, then X A) and XKX
  # once; per dual table U twice (U'Y, then U d U'Y) and X once (A and X A
  # together). Every matrix that fits is read whole, once: no pass.
  blocks <- c(result_block_elements = 3 * m)
  for (limit in c(0, 1e6)) {
    cov <- mod("t_scores", as.list(c(memory_limit_mb = limit, blocks)), path, "w", c("t1", "t2"), 2L, "f")
    dual <- mod("t_scores_svd", as.list(c(memory_limit_mb = limit, blocks)), path, "w", "t3", 2L, 2L, 1, "f")
    expect_identical(c(cov$reads[["result_block_elements"]], dual$reads[["result_block_elements"]]),
                     if (limit == 0) c(6, 3) else c(0, 0))
    check_results()
  }
})
