# The analysis end to end against the base-R reference, and the refusals of
# its steps and front ends.

run_analysis <- function(file, tabs, nfac = 2L, method = 1L, lambda = NULL, route = "auto",
                         normalize = FALSE, scores = FALSE, threads = NULL) {
  zq("_zelqa_zelqa_rcpp", file, "src", names(tabs), as.integer(nfac), as.integer(method), lambda,
     scores, normalize, route, "w", "res", threads)
}

members <- function(file, group = "/") sort(zq("_zelqa_zelqa_list_group_rcpp", file, group))

expect_close <- function(got, ref, tol = 1e-10) {
  expect_equal(dim(as.matrix(got)), dim(as.matrix(ref)))
  scale <- max(1, max(abs(ref)))
  expect_lt(max(abs(unname(as.matrix(got)) - unname(as.matrix(ref)))), tol * scale)
}

cases <- list(
  list(route = "auto", method = 1, lambda = NULL,          normalize = FALSE, equal = FALSE),
  list(route = "auto", method = 2, lambda = c(0.5, 2, 1),  normalize = TRUE,  equal = FALSE),
  list(route = "cov",  method = 3, lambda = NULL,          normalize = FALSE, equal = TRUE),
  list(route = "cov",  method = 2, lambda = c(1, 0.25, 3), normalize = FALSE, equal = FALSE),
  list(route = "dual", method = 1, lambda = NULL,          normalize = TRUE,  equal = TRUE),
  list(route = "dual", method = 2, lambda = c(2, 1, 0.5),  normalize = FALSE, equal = FALSE),
  list(route = "auto", method = 3, lambda = NULL,          normalize = FALSE, equal = TRUE)
)

test_that("the whole analysis matches the base-R reference on every route and inverse", {
  for (cs in cases) {
    label <- sprintf("route %s, method %d, normalize %s, equal %s", cs$route, cs$method, cs$normalize, cs$equal)
    f <- tmp_h5()
    tabs <- analysis_fixture(equal = cs$equal)
    write_tables(f, "src", tabs)
    res <- run_analysis(f, tabs, method = cs$method, lambda = cs$lambda, route = cs$route,
                        normalize = cs$normalize)
    ref <- zref_run(tabs, 2, cs$method, cs$lambda, cs$route, cs$normalize)

    expect_identical(names(res), c("filename", "datasets", "nfac", "m", "eig_values", "scores", "route",
                                   "route_dual", "final_group"), label = label)
    expect_identical(res$m, ref$m, label = label)
    expect_identical(res$route_dual, ref$dual, label = label)
    for (t in names(tabs)) {
      X <- zq("_zelqa_zelqa_read_blocks_rcpp", f, "w/X", t)
      expect_identical(X$rownames[[t]], ref$U, label = label)
      expect_close(X$values[[t]], ref$X[[t]])
      expect_identical(as.vector(read_ds(f, "w/K", t)), ref$K[[t]], label = label)
      expect_close(read_ds(f, "w/Mi", t), ref$ops[[t]]$Mi)
      if (ref$dual[[t]]) {
        expect_close(read_ds(f, "w/lambda", t), t(rev(ref$ops[[t]]$l)))
      } else {
        expect_close(read_ds(f, "w/XKX", t), ref$ops[[t]]$H)
        expect_close(read_ds(f, "w/M", t), ref$ops[[t]]$M)  # the ridge leaves X'X
      }
      if (cs$normalize) {
        st <- zq("_zelqa_zelqa_read_blocks_rcpp", f, "res/scaling", t)
        expect_close(st$values[[t]], zref_normalize(tabs[[t]])$stats)
        expect_identical(st$rownames[[t]], colnames(tabs[[t]]))
      }
    }
    expect_close(read_ds(f, "w", "Msum"), ref$Msum)
    expect_close(read_ds(f, "w", "MKsum05"), ref$MKsum05)
    expect_close(read_ds(f, "EIGEN/MKsum05", "values"), t(ref$values))
    expect_close(res$eig_values, ref$values[1:2])
    Y <- zq("_zelqa_zelqa_read_blocks_rcpp", f, "res", "Y")
    expect_identical(Y$rownames$Y, ref$U, label = label)
    expect_close(align_signs(Y$values$Y, ref$Y), ref$Y, 1e-8)
    expect_equal(read_ds(f, "EIGEN/MKsum05", "eiggap")[1], ref$eiggap, tolerance = 1e-8)
    expect_equal(read_ds(f, "EIGEN/MKsum05", "eiggap_rel")[1], ref$eiggap_rel, tolerance = 1e-8)
    expect_lt(read_ds(f, "EIGEN/MKsum05", "eig_residual")[1], 1e-10)
  }
})

test_that("alignment orders the universe by the row-name counts' rule and refuses a repeated row name", {
  f <- tmp_h5()
  tabs <- list(t1 = matrix(1:3, 3, 1, dimnames = list(c("b", "a10", "ab"), "v")),
               t2 = matrix(4:7, 4, 1, dimnames = list(c("B", "a2", "abc", "b"), "v")),
               t3 = matrix(4:8, 5, 1, dimnames = list(c("B", "a2", "abc", "b", "b"), "v")))
  write_tables(f, "src", tabs)
  # One individual twice in a table would silently drop one of its rows.
  before <- tools::md5sum(f)
  expect_error(zq("_zelqa_zelqa_getK_rcpp", f, "src", c("t1", "t3"), "w"),
               "zelqa_getK_rcpp error: table 't3' has duplicated row names, first 'b'", fixed = TRUE)
  expect_identical(tools::md5sum(f), before)
  res <- zq("_zelqa_zelqa_getK_rcpp", f, "src", c("t1", "t2"), "w")
  expect_identical(names(res), c("filename", "out_group", "datasets", "m", "rn"))
  expect_identical(res$rn, c("B", "a10", "a2", "ab", "abc", "b"))
  expect_identical(res$m, 6L)
  expect_identical(as.vector(read_ds(f, "w/X", "t2")), c(4, 0, 5, 0, 6, 7))
  expect_identical(as.vector(read_ds(f, "w/K", "t1")), c(0, 1, 0, 1, 0, 1))

  # Equal counts: order of first appearance.
  f2 <- tmp_h5()
  eq <- list(t1 = matrix(1:3, 3, 1, dimnames = list(c("z", "y", "x"), "v")),
             t2 = matrix(1:3, 3, 1, dimnames = list(c("w", "x", "a"), "v")))
  write_tables(f2, "src", eq)
  expect_identical(zq("_zelqa_zelqa_getK_rcpp", f2, "src", names(eq), "w")$rn, c("z", "y", "x", "w", "a"))
})

test_that("alignment refuses tables without one row name per row before writing anything", {
  f <- tmp_h5()
  tabs <- analysis_fixture()
  write_tables(f, "src", tabs)
  write_tables(f, "bare", list(n = matrix(1, 7, 2), n2 = matrix(1, 7, 2)))
  expect_error(zq("_zelqa_zelqa_getK_rcpp", f, "src", "a", "w"),
               "zelqa_getK_rcpp error: need at least two tables", fixed = TRUE)
  expect_error(zq("_zelqa_zelqa_getK_rcpp", f, "bare", c("n", "n2"), "w"),
               "zelqa_getK_rcpp error: run_getK: table 'n' has 7 rows but 0 row names", fixed = TRUE)
  expect_false("w" %in% members(f))
})

test_that("the driver refuses a bad route or lambda before touching the file", {
  f <- tmp_h5()
  tabs <- analysis_fixture()
  write_tables(f, "src", tabs)
  for (route in c("Auto", "COV", "")) {
    expect_error(run_analysis(f, tabs, route = route),
                 "zelqa_rcpp error: route must be 'auto', 'cov' or 'dual'", fixed = TRUE)
  }
  expect_error(run_analysis(f, tabs, method = 2),
               "zelqa_rcpp error: penalized (inv_method=2) requires lambda", fixed = TRUE)
  expect_error(run_analysis(f, tabs, method = 2, lambda = c(1, 2)),
               "zelqa_rcpp error: argument 'lambda': Expecting one value per table (3): [extent=2].", fixed = TRUE)
  expect_identical(members(f), "src")
  # Codes other than 2 never read lambda.
  res <- run_analysis(f, tabs, method = 1, lambda = "ignored")
  expect_length(res$eig_values, 2)
})

test_that("the auto route sends a table with p = m to the dual route and p = m - 1 to the covariance route", {
  f <- tmp_h5()
  tabs <- analysis_fixture()           # m = 10
  tabs$b <- tabs$b[, 1:10]             # p = m
  tabs$c <- cbind(tabs$c, tabs$c, tabs$c, tabs$c, tabs$c)[, 1:9]  # p = m - 1
  colnames(tabs$c) <- paste0("c", 1:9)
  tabs$c <- tabs$c + seq_len(nrow(tabs$c)) / 7
  write_tables(f, "src", tabs)
  res <- run_analysis(f, tabs, method = 3)
  expect_identical(res$route_dual, c(a = FALSE, b = TRUE, c = FALSE))
})

test_that("with the ridge the covariance and dual operators of one table agree", {
  f <- tmp_h5()
  tabs <- analysis_fixture()
  write_tables(f, "src", tabs)
  zq("_zelqa_zelqa_getK_rcpp", f, "src", names(tabs), "w")
  zq("_zelqa_zelqa_XKX_rcpp", f, "w", names(tabs), 2L, c(0.5, 1, 2), NULL)
  cov <- lapply(names(tabs), function(t) read_ds(f, "w/Mi", t))
  out <- zq("_zelqa_zelqa_svd_rcpp", f, "w", names(tabs), 2L, c(0.5, 1, 2), "eigen", 3L)
  expect_identical(out, list(filename = f, tmp_group = "w", datasets = names(tabs), inv_method = 2L,
                             svd_method = "eigen"))
  for (i in seq_along(tabs)) expect_close(read_ds(f, "w/Mi", names(tabs)[i]), cov[[i]])
})

test_that("the route front ends check the method and lambda; the ridge restores X'X when the inverse fails", {
  f <- tmp_h5()
  tabs <- analysis_fixture()
  write_tables(f, "src", tabs)
  zq("_zelqa_zelqa_getK_rcpp", f, "src", names(tabs), "w")
  expect_error(zq("_zelqa_zelqa_XKX_rcpp", f, "w", "a", 2L, NULL, NULL),
               "zelqa_XKX_rcpp error: penalized needs lambda", fixed = TRUE)
  expect_error(zq("_zelqa_zelqa_XKX_rcpp", f, "w", c("a", "c"), 2L, 1, NULL),
               "zelqa_XKX_rcpp error: argument 'lambda': Expecting one value per table (2): [extent=1].", fixed = TRUE)
  expect_error(zq("_zelqa_zelqa_svd_rcpp", f, "w", "b", 2L, NULL, "auto", NULL),
               "zelqa_svd_rcpp error: penalized needs lambda", fixed = TRUE)
  expect_error(zq("_zelqa_zelqa_svd_rcpp", f, "w", "b", 2L, c(1, 2), "auto", NULL),
               "zelqa_svd_rcpp error: argument 'lambda': Expecting one value per table (1): [extent=2].", fixed = TRUE)
  expect_false("M" %in% members(f, "w"))
  expect_false("G" %in% members(f, "w"))

  expect_error(zq("_zelqa_zelqa_XKX_rcpp", f, "w", c("a", "c"), 7L, NULL, NULL),
               "zelqa_XKX_rcpp error: inv_method must be 1, 2 or 3", fixed = TRUE)
  expect_false("M" %in% members(f, "w"))

  # Method 1 on a table with more variables than individuals is not positive definite.
  expect_error(zq("_zelqa_zelqa_XKX_rcpp", f, "w", "b", 1L, NULL, NULL), "zelqa_XKX_rcpp error: ")
  expect_false("Mi" %in% members(f, "w"))

  # Internal marking of the inverse: 1 for Cholesky, 0 for the generalised inverse.
  zq("_zelqa_zelqa_XKX_rcpp", f, "w", "a", 1L, NULL, NULL)
  expect_identical(h5_layout(f, "w/XKX/a")$internal, "1")
  zq("_zelqa_zelqa_XKX_rcpp", f, "w", "a", 3L, NULL, NULL)
  expect_identical(h5_layout(f, "w/XKX/a")$internal, "0")
})

test_that("the dual route refuses a table whose Gram matrix cannot be decomposed", {
  f <- tmp_h5()
  tabs <- analysis_fixture()
  write_tables(f, "src", tabs)
  zq("_zelqa_zelqa_getK_rcpp", f, "src", names(tabs), "w")
  # The alignment refuses a non-finite value: put one into the aligned table.
  X <- zq("_zelqa_zelqa_read_blocks_rcpp", f, "w/X", "b")$values$b
  X[2, 3] <- NaN
  write_tables(f, "w/X", list(b = X))
  expect_error(zq("_zelqa_zelqa_svd_rcpp", f, "w", "b", 1L, NULL, "auto", NULL),
               "zelqa_svd_rcpp error: run_svd: the eigendecomposition of G/b did not succeed", fixed = TRUE)
  expect_false("Mi" %in% members(f, "w"))
})

test_that("the eigen front end checks nfac and its inputs before writing anything", {
  f <- tmp_h5()
  tabs <- analysis_fixture()
  write_tables(f, "src", tabs)
  zq("_zelqa_zelqa_getK_rcpp", f, "src", names(tabs), "w")
  zq("_zelqa_zelqa_XKX_rcpp", f, "w", c("a", "c"), 3L, NULL, NULL)
  zq("_zelqa_zelqa_svd_rcpp", f, "w", "b", 1L, NULL, "auto", NULL)
  eig <- function(tables, nfac) zq("_zelqa_zelqa_eigen_rcpp", f, "w", tables, as.integer(nfac), "res", 4L)
  expect_error(eig(names(tabs), 0), "zelqa_eigen_rcpp error: run_eigen: nfac (0) must be in 1..10 (number of individuals)",
               fixed = TRUE)
  expect_error(eig(names(tabs), 11), "run_eigen: nfac (11) must be in 1..10 (number of individuals)", fixed = TRUE)
  # A missing count is shown as R shows it.
  for (v in list(NA_integer_, NA_real_, NaN)) {
    expect_error(zq("_zelqa_zelqa_eigen_rcpp", f, "w", names(tabs), v, "res", 4L),
                 sprintf("zelqa_eigen_rcpp error: run_eigen: nfac (%s) must be in 1..10 (number of individuals)",
                         if (is.nan(v)) "NaN" else "NA"), fixed = TRUE)
  }
  expect_error(eig(character(), 2), "zelqa_eigen_rcpp error: run_eigen: no tables given", fixed = TRUE)
  # Without table c, individual id10 is in no table.
  expect_error(eig(c("a", "b"), 2),
               "zelqa_eigen_rcpp error: run_eigen: individual 'id10' is present in none of the tables", fixed = TRUE)
  # A presence vector of another length.
  write_tables(f, "w/K", list(short = matrix(1, 4, 1)))
  expect_error(eig(c("a", "short"), 2), "run_eigen: presence vector w/K/short has 4 rows, the first table's has 10",
               fixed = TRUE)
  expect_false(any(c("Msum", "MKsum05") %in% members(f, "w")))
  expect_false("EIGEN" %in% members(f))

  # nfac = m: every pair, no gap.
  res <- eig(names(tabs), 10)
  expect_identical(names(res), c("filename", "nfac", "eig_values", "Y_path"))
  expect_identical(res$Y_path, "res/Y")
  expect_length(res$eig_values, 10)
  expect_true(is.na(read_ds(f, "EIGEN/MKsum05", "eiggap")) && !is.nan(read_ds(f, "EIGEN/MKsum05", "eiggap")))
  expect_identical(dim(read_ds(f, "EIGEN/MKsum05", "vectors")), c(10L, 10L))
})

test_that("the dense and the iterative eigen paths agree", {
  f <- tmp_h5()
  tabs <- analysis_fixture()
  write_tables(f, "src", tabs)
  dense <- run_analysis(f, tabs, nfac = 3)
  Yd <- read_ds(f, "res", "Y")
  for (env in list(c(ZELQA_EIGEN_DIRECT_MAX = "2"), c(ZELQA_EIGEN_MAX_MB = "0.0001"),
                   c(ZELQA_EIGEN_DIRECT_MAX = "5rows"))) {
    withr::local_envvar(env)
    iter <- run_analysis(f, tabs, nfac = 3)
    expect_equal(iter$eig_values, dense$eig_values, tolerance = 1e-10)
    expect_close(align_signs(read_ds(f, "res", "Y"), Yd), Yd, 1e-8)
    expect_lt(read_ds(f, "EIGEN/MKsum05", "eig_residual")[1], 1e-8)
    expect_identical(dim(read_ds(f, "EIGEN/MKsum05", "vectors")), c(10L, 4L))
  }
})

test_that("the analysis on its block-wise roads matches the base-R reference", {
  mod <- test_module("analysis")
  knobs <- c(memory_limit_mb = 0, pipeline_block_elements = 25)
  for (cs in cases[c(2, 3, 5)]) {
    f <- tmp_h5()
    tabs <- analysis_fixture(equal = cs$equal)
    write_tables(f, "src", tabs)
    out <- mod("t_analysis", knobs, f, "src", names(tabs), 2L, as.integer(cs$method), cs$lambda, FALSE,
               cs$normalize, cs$route, "w", "res", NULL)
    expect_gt(out$reads[["pipeline_block_elements"]], 0)
    expect_gt(out$reads[["memory_limit_mb"]], 0)
    ref <- zref_run(tabs, 2, cs$method, cs$lambda, cs$route, cs$normalize)
    for (t in names(tabs)) expect_close(read_ds(f, "w/Mi", t), ref$ops[[t]]$Mi)
    expect_close(read_ds(f, "w", "Msum"), ref$Msum)
    expect_close(read_ds(f, "w", "MKsum05"), ref$MKsum05)
    expect_close(out$result$eig_values, ref$values[1:2])
    expect_close(align_signs(read_ds(f, "res", "Y"), ref$Y), ref$Y, 1e-8)
  }
})

test_that("the operators the routes hand over in memory sum row block by row block as stored", {
  # Memory to spare, small row blocks: the eigen step takes the held operators
  # of both routes a few rows at a time.
  mod <- test_module("analysis")
  cs <- cases[[2]]
  f <- tmp_h5()
  tabs <- analysis_fixture(equal = cs$equal)
  write_tables(f, "src", tabs)
  out <- mod("t_analysis", c(pipeline_block_elements = 25), f, "src", names(tabs), 2L, as.integer(cs$method),
             cs$lambda, FALSE, cs$normalize, cs$route, "w", "res", NULL)
  expect_gt(out$reads[["pipeline_block_elements"]], 0)
  ref <- zref_run(tabs, 2, cs$method, cs$lambda, cs$route, cs$normalize)
  expect_true(any(ref$dual) && !all(ref$dual))
  expect_close(read_ds(f, "w", "Msum"), Reduce(`+`, lapply(names(tabs), function(t) read_ds(f, "w/Mi", t))))
  expect_close(read_ds(f, "w", "Msum"), ref$Msum)
  expect_close(read_ds(f, "w", "MKsum05"), ref$MKsum05)
  expect_close(out$result$eig_values, ref$values[1:2])
})

test_that("the dual route's rank-k updates give U diag(w) U' for every kind of weight", {
  m <- test_module("analysis")
  set.seed(3)
  U <- qr.Q(qr(matrix(rnorm(49), 7, 7)))
  weights <- list(
    indicator_trailing = c(0, 0, 1, 1, 1, 1, 1),
    indicator_scattered = c(1, 0, 1, 0, 0, 1, 1),
    ridge = c(0.1, 0.3, 0.5, 0.7, 0.8, 0.9, 0.95),
    negative_and_zero = c(-1e-3, -0.2, 0, 0.4, 0, 0.9, 1),
    all_zero = rep(0, 7),
    nan = c(NaN, 0, 0, 0.5, 1, 1, 1)
  )
  for (k in names(weights)) {
    w <- weights[[k]]
    got <- m("t_weighted_projection", U, w)
    ref <- U %*% (w * t(U))
    if (any(is.nan(w))) {
      expect_true(all(is.nan(got)), label = k)
    } else {
      expect_equal(got, ref, tolerance = 1e-14, label = k)
      expect_identical(got, t(got), label = k)
    }
  }
  expect_identical(dim(m("t_weighted_projection", matrix(0, 0, 0), numeric())), c(0L, 0L))
  # Working size: the updates run in strips of 512 columns (the last one
  # narrower), each checked for an interrupt.
  U <- qr.Q(qr(matrix(rnorm(700 * 700), 700, 700)))
  for (w in list(c(rep(0, 300), rep(1, 400)), runif(700, -0.2, 1))) {
    got <- m("t_weighted_projection", U, w)
    expect_equal(got, U %*% (w * t(U)), tolerance = 1e-12)
    expect_identical(got, t(got))
  }
})

test_that("a call's thread count holds for its BLAS and Eigen work and does not outlive the call", {
  m <- test_module("analysis")
  rules <- test_module("algebra_rules")
  before <- rules("t_omp_info")$max_threads
  expect_identical(m("t_call_threads", 1L), list(max_threads = 1L, eigen = 1L))
  expect_identical(m("t_call_threads", 0L)$max_threads, 1L)  # a count below 1 runs one thread
  expect_identical(rules("t_omp_info")$max_threads, before)
  f <- tmp_h5()
  tabs <- analysis_fixture()
  write_tables(f, "src", tabs)
  run_analysis(f, tabs, threads = 1L)
  expect_identical(rules("t_omp_info")$max_threads, before)
  expect_error(run_analysis(f, tabs, route = "dual", method = 2L, lambda = c(1, 1, 1), threads = 1L,
                            nfac = 99L), "nfac (99) must be in 1..", fixed = TRUE)
  expect_identical(rules("t_omp_info")$max_threads, before)
})

test_that("the storage layer's errors reach R with their own text, without a front end's prefix", {
  f <- tmp_h5()
  tabs <- analysis_fixture()
  write_tables(f, "src", tabs)
  err <- tryCatch(run_analysis(f, c(tabs, list(missing = tabs$a))), error = function(e) conditionMessage(e))
  expect_false(grepl("zelqa_rcpp", err, fixed = TRUE))
  expect_true(nzchar(err))
  expect_false("w" %in% members(f))
})

test_that("the driver checks its arguments, inputs and outputs before the first write", {
  f <- tmp_h5()
  tabs <- analysis_fixture()
  write_tables(f, "src", c(tabs, list(Y = tabs$a)))
  write_tables(f, "w/IN", tabs)
  none <- character()
  test_module("internal")("t_fixture", f, "src", "s", matrix(letters[1:14], 7), "string",
                          rownames(tabs$a), none)
  before <- tools::md5sum(f)
  # HDF5 stamps what it rewrites with the time in seconds: from here on, a
  # refused call that let HDF5 rewrite anything shows in the digest.
  Sys.sleep(1.1)
  pre <- "zelqa_rcpp error: "
  lambda_msg <- function(v) paste0(pre, "lambda must be finite and >= 0, and is ", v, " for table 'b'")
  cases <- list(
    list(nfac = 0, msg = "run_eigen: nfac (0) must be in 1..10 (number of individuals)"),
    list(nfac = 11, msg = "run_eigen: nfac (11) must be in 1..10 (number of individuals)"),
    list(method = 7, msg = "inv_method must be 1, 2 or 3"),
    list(tables = "a", normalize = TRUE, msg = "need at least two tables"),
    list(tables = c("a", "b", "a"), msg = "table 'a' is listed twice"),
    list(tables = c("a", "s"), msg = "'src/s' is not a numeric dataset"),
    list(method = 2, lambda = c(1, NaN, 1), msg = lambda_msg("NaN"), raw = TRUE),
    list(method = 2, lambda = c(1, Inf, 1), msg = lambda_msg("Inf"), raw = TRUE),
    list(method = 2, lambda = c(1, NA, 1), msg = lambda_msg("NA"), raw = TRUE),
    list(method = 2, lambda = c(1, -1, 1), msg = lambda_msg("-1"), raw = TRUE),
    list(group = "w/IN", normalize = TRUE, msg = "output 'w/IN/a' would overwrite the input 'w/IN/a'"),
    list(tables = c("a", "Y"), final = "src", msg = "output 'src/Y' would overwrite the input 'src/Y'"),
    list(final = "src/a", msg = "output 'src/a/Y' would overwrite the input 'src/a'"),
    list(work = "EIGEN",
         msg = "output 'EIGEN/MKsum05' would be a dataset where output 'EIGEN/MKsum05/values' needs a group"))
  for (cs in cases) {
    tables <- if (is.null(cs$tables)) names(tabs) else cs$tables
    err <- tryCatch(zq("_zelqa_zelqa_rcpp", f, if (is.null(cs$group)) "src" else cs$group, tables,
                       as.integer(if (is.null(cs$nfac)) 2 else cs$nfac),
                       as.integer(if (is.null(cs$method)) 1 else cs$method), cs$lambda, TRUE,
                       isTRUE(cs$normalize), "auto", if (is.null(cs$work)) "w" else cs$work,
                       if (is.null(cs$final)) "res" else cs$final, NULL),
                    error = conditionMessage)
    expect_identical(err, if (isTRUE(cs$raw)) cs$msg else paste0(pre, cs$msg), label = cs$msg)
    expect_identical(tools::md5sum(f), before, label = cs$msg)
  }
})

test_that("a non-finite value is named with its table, row and column before any arithmetic", {
  tabs <- analysis_fixture()
  # (The generalised inverse on route "cov": b has fewer individuals than
  # variables, which the ordinary inverse refuses from the sizes alone.)
  cases <- list(list(v = NaN, route = "cov", normalize = FALSE, method = 3),
                list(v = Inf, route = "dual", normalize = TRUE),
                list(v = NA, route = "auto", normalize = FALSE), list(v = -Inf, route = "auto", normalize = TRUE))
  for (cs in cases) {
    f <- tmp_h5()
    bad <- tabs
    bad$b[4, 7] <- cs$v
    write_tables(f, "src", bad)
    expect_error(run_analysis(f, bad, route = cs$route, normalize = cs$normalize,
                              method = if (is.null(cs$method)) 1 else cs$method),
                 "zelqa_rcpp error: table 'b' holds non-finite values (NaN/Inf/NA) at row 4, column 7",
                 fixed = TRUE, label = paste(cs$v, cs$route, cs$normalize))
  }
})

test_that("with lambda 0 the dual route's ridge is the covariance route's projection", {
  f <- tmp_h5()
  tabs <- analysis_fixture()
  write_tables(f, "src", tabs)
  zq("_zelqa_zelqa_getK_rcpp", f, "src", names(tabs), "w")
  zq("_zelqa_zelqa_XKX_rcpp", f, "w", "a", 2L, 0, NULL)
  cov <- read_ds(f, "w/Mi", "a")
  zq("_zelqa_zelqa_svd_rcpp", f, "w", "a", 2L, 0, "auto", NULL)
  dual <- read_ds(f, "w/Mi", "a")
  expect_close(dual, cov)
  expect_equal(sum(diag(dual)), 3, tolerance = 1e-10)
  expect_close(dual %*% dual, dual)
})

test_that("the step front ends refuse bad arguments and outputs over inputs, the file unchanged", {
  f <- tmp_h5()
  tabs <- analysis_fixture()
  write_tables(f, "src", tabs)
  run_analysis(f, tabs, method = 2, lambda = c(1, 1, 1), scores = TRUE)
  none <- character()
  test_module("internal")("t_fixture", f, "src", "s", matrix(letters[1:14], 7), "string",
                          rownames(tabs$a), none)
  before <- tools::md5sum(f)
  lambda_msg <- function(fe, v, t = "a") paste0(fe, " error: lambda must be finite and >= 0, and is ", v,
                                                " for table '", t, "'")
  cases <- list(
    list(quote(zq("_zelqa_zelqa_XKX_rcpp", f, "w", c("a", "c"), 2L, c(-1e6, 1), NULL)),
         lambda_msg("zelqa_XKX_rcpp", "-1e+06")),
    list(quote(zq("_zelqa_zelqa_XKX_rcpp", f, "w", c("a", "c"), 2L, c(1, NaN), NULL)),
         lambda_msg("zelqa_XKX_rcpp", "NaN", "c")),
    list(quote(zq("_zelqa_zelqa_svd_rcpp", f, "w", "b", 2L, Inf, "auto", NULL)), lambda_msg("zelqa_svd_rcpp", "Inf", "b")),
    list(quote(zq("_zelqa_zelqa_scores_svd_rcpp", f, "w", "b", 2L, 2L, -0.5, "res")),
         lambda_msg("zelqa_scores_svd_rcpp", "-0.5", "b")),
    list(quote(zq("_zelqa_zelqa_svd_rcpp", f, "w", "b", 1L, NULL, "bogus", NULL)),
         "zelqa_svd_rcpp error: svd_method must be 'auto', 'eigen' or 'svd', not 'bogus'"),
    list(quote(zq("_zelqa_zelqa_cor_ave_rcpp", f, "w", character(), 2L, "res")),
         "zelqa_cor_ave_rcpp error: run_cor_ave: no tables given"),
    list(quote(zq("_zelqa_zelqa_cor_ave_rcpp", f, "w", c("a", "b", "a"), 2L, "res")),
         "zelqa_cor_ave_rcpp error: table 'a' is listed twice"),
    list(quote(zq("_zelqa_zelqa_eigen_rcpp", f, "w", c("a", "b", "c", "b"), 2L, "res", NULL)),
         "zelqa_eigen_rcpp error: table 'b' is listed twice"),
    list(quote(zq("_zelqa_zelqa_eigen_rcpp", f, "EIGEN", c("a", "b", "c"), 2L, "res", NULL)),
         "zelqa_eigen_rcpp error: output 'EIGEN/MKsum05' would be a dataset where output 'EIGEN/MKsum05/values' needs a group"),
    list(quote(zq("_zelqa_zelqa_scores_rcpp", f, "w", "a", NA_integer_, "res")),
         "zelqa_scores_rcpp error: ncomp (NA) must be 0 or more"),
    list(quote(zq("_zelqa_zelqa_scores_svd_rcpp", f, "w", "b", 1L, -1L, NULL, "res")),
         "zelqa_scores_svd_rcpp error: ncomp (-1) must be 0 or more"),
    list(quote(zq("_zelqa_zelqa_scores_rcpp", f, "w", "a", 2L, "w/X/a")),
         "zelqa_scores_rcpp error: output 'w/X/a/A/a' would overwrite the input 'w/X/a'"),
    list(quote(zq("_zelqa_zelqa_getK_rcpp", f, "src", c("a", "s"), "w")),
         "zelqa_getK_rcpp error: 'src/s' is not a numeric dataset"),
    list(quote(zq("_zelqa_reliability_gram_block", f, "src", "s", "out", 0L, NULL, FALSE)),
         "reliability_gram_block error: 'src/s' is not a numeric dataset"))
  for (cs in cases) {
    expect_identical(tryCatch(eval(cs[[1]]), error = conditionMessage), cs[[2]], label = cs[[2]])
    expect_identical(tools::md5sum(f), before, label = cs[[2]])
  }
})
