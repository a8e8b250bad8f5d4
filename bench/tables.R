# Benchmark of the file-layer writers on many objects: write_attrs with many
# attributes on one dataset and on one group (first write, rewrite with values
# of the same type), and save_audit into a deep group path (first save,
# re-save). Each figure is printed with its time per item and the ratio of
# that to the smallest count's: a ratio near 1 is growth linear in the count.
# A rewrite that changes the attributes' type is measured at smaller counts:
# each such replacement removes an attribute message, after which HDF5
# condenses the whole object header, so it grows with the square of the count.
# Run: Rscript bench/tables.R  (the package installed; BENCH_LIB, else
# ZELQA_TEST_LIB, names the library to measure when set).
lib <- Sys.getenv("BENCH_LIB", Sys.getenv("ZELQA_TEST_LIB"))
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(zelqa))
zq <- function(routine, ...) .Call(routine, ..., PACKAGE = "zelqa")
secs <- function(expr) unname(system.time(expr)[["elapsed"]])
# Seconds past which a case is not run at the next larger count.
limit <- as.numeric(Sys.getenv("BENCH_LIMIT", "120"))

report <- function(what, counts, times) {
  per <- times / counts
  for (i in seq_along(counts)) {
    cat(sprintf("%-34s %6d %9.3f s %9.1f us/item %6.2f x\n", what, counts[i], times[i],
                per[i] * 1e6, per[i] / per[1]))
  }
}

attr_case <- function(target, counts, kinds = c("first", "same")) {
  out <- list(first = numeric(0), same = numeric(0), other = numeric(0))
  for (n in counts) {
    f <- tempfile(fileext = ".h5")
    zq("_zelqa_zelqa_save_audit_rcpp", f, "g", list(t = matrix(1, 1, 1)), list())
    a <- setNames(as.list(seq_len(n) + 0.5), sprintf("attr%05d", seq_len(n)))
    ds <- if (target == "dataset") "t" else ""
    out$first <- c(out$first, secs(zq("_zelqa_zelqa_write_attrs_rcpp", f, "g", ds, a)))
    out$same <- c(out$same, secs(zq("_zelqa_zelqa_write_attrs_rcpp", f, "g", ds, lapply(a, function(v) v * 2))))
    if ("other" %in% kinds) {
      out$other <- c(out$other, secs(zq("_zelqa_zelqa_write_attrs_rcpp", f, "g", ds, lapply(a, as.character))))
    }
    got <- zq("_zelqa_zelqa_read_attrs_rcpp", f, "g", ds)
    last <- if ("other" %in% kinds) as.character(n + 0.5) else (n + 0.5) * 2
    stopifnot(length(got) == n, identical(got[[n]], last))
    unlink(f)
    if (max(vapply(out[kinds], function(x) x[length(x)], 0)) > limit) break
  }
  done <- counts[seq_along(out$first)]
  labels <- c(first = "first", same = "same type", other = "other type")
  for (k in kinds) report(sprintf("write_attrs, %s, %s", target, labels[[k]]), done, out[[k]])
}

deep_case <- function(levels) {
  first <- again <- numeric(0)
  for (L in levels) {
    f <- tempfile(fileext = ".h5")
    g <- paste(sprintf("l%d", seq_len(L)), collapse = "/")
    m <- matrix(1:4 + 0.5, 2, dimnames = list(c("r1", "r2"), c("c1", "c2")))
    first <- c(first, secs(zq("_zelqa_zelqa_save_audit_rcpp", f, g, list(t = m), list(k = 1))))
    again <- c(again, secs(zq("_zelqa_zelqa_save_audit_rcpp", f, g, list(t = m * 2), list(k = 2))))
    stopifnot(identical(zq("_zelqa_zelqa_read_audit_rcpp", f, g, "t")$tables$t, m * 2))
    unlink(f)
    if (max(first[length(first)], again[length(again)]) > limit) break
  }
  done <- levels[seq_along(first)]
  report("save_audit, deep group, first", done, first)
  report("save_audit, deep group, again", done, again)
}

cat(sprintf("%-34s %6s %11s %17s %8s\n", "case", "count", "time", "per item", "ratio"))
attr_case("dataset", c(1000, 2000, 5000))
attr_case("group", c(1000, 2000, 5000))
attr_case("dataset", c(125, 250, 500), kinds = "other")
deep_case(c(500, 1000, 2000))
