# Benchmark of attribute metadata at large counts: write_attrs of n new
# attributes on one object, a rewrite with values of the same type, and
# read_attrs of all of them, on a group and on a dataset. Each figure is
# printed as wall and CPU seconds (user + system) with its time per item and
# the ratio of that to the smallest count's: a ratio near 1 is growth linear
# in the count.
# Objects of files this library creates have version-1 object headers, whose
# attributes HDF5 keeps in a list that every open by name or creation looks
# through (growth with the square of the count remains, HDF5's own); objects
# with version-2 headers (a file made by h5py with libver="latest") keep many
# attributes densely, indexed by name: the "dense" case, run when h5py is
# available, shows the linear growth there.
# Run: Rscript bench/attributes.R [counts...]  (the package installed;
# BENCH_LIB, else ZELQA_TEST_LIB, names the library to measure when set).
lib <- Sys.getenv("BENCH_LIB", Sys.getenv("ZELQA_TEST_LIB"))
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(zelqa))
zq <- function(routine, ...) .Call(routine, ..., PACKAGE = "zelqa")
counts <- as.numeric(commandArgs(TRUE))
if (length(counts) == 0) counts <- c(4000, 8000, 16000)
# Seconds past which a case is not run at the next larger count.
limit <- as.numeric(Sys.getenv("BENCH_LIMIT", "300"))

timed <- function(expr) {
  t <- system.time(expr)
  c(wall = unname(t[["elapsed"]]), cpu = unname(t[["user.self"]] + t[["sys.self"]]))
}

report <- function(what, counts, times) {
  per <- times[, "wall"] / counts
  for (i in seq_along(counts)) {
    cat(sprintf("%-28s %6d %9.3f s wall %9.3f s cpu %8.1f us/item %6.2f x\n", what, counts[i],
                times[i, "wall"], times[i, "cpu"], per[i] * 1e6, per[i] / per[1]))
  }
}

# A file whose group "g" has a version-2 object header, made by h5py; NULL
# when h5py is not available.
dense_file <- function() {
  f <- tempfile(fileext = ".h5")
  script <- tempfile(fileext = ".py")
  writeLines(c("import h5py", sprintf("f = h5py.File(r'%s', 'w', libver='latest')", f), "f.create_group('g')",
               "f.close()"), script)
  ok <- FALSE
  for (py in unique(c(Sys.which("python3"), "/usr/bin/python3"))) {
    if (!ok && nzchar(py) && file.exists(py)) ok <- suppressWarnings(system2(py, script, stdout = FALSE, stderr = FALSE)) == 0
  }
  unlink(script)
  if (ok && file.exists(f)) f else NULL
}

attr_case <- function(target) {
  out <- list(first = NULL, same = NULL, read = NULL)
  done <- numeric(0)
  for (n in counts) {
    if (target == "dense") {
      f <- dense_file()
      if (is.null(f)) return(invisible())
    } else {
      f <- tempfile(fileext = ".h5")
      zq("_zelqa_zelqa_save_audit_rcpp", f, "g", list(t = matrix(1, 1, 1)), list())
    }
    a <- setNames(as.list(seq_len(n) + 0.5), sprintf("attr%05d", seq_len(n)))
    ds <- if (target == "dataset") "t" else ""
    out$first <- rbind(out$first, timed(zq("_zelqa_zelqa_write_attrs_rcpp", f, "g", ds, a)))
    out$same <- rbind(out$same, timed(zq("_zelqa_zelqa_write_attrs_rcpp", f, "g", ds, lapply(a, function(v) v * 2))))
    got <- NULL
    out$read <- rbind(out$read, timed(got <- zq("_zelqa_zelqa_read_attrs_rcpp", f, "g", ds)))
    # Densely stored attributes list in HDF5's order, not in creation order.
    stopifnot(length(got) == n, setequal(names(got), names(a)), identical(got[[names(a)[n]]], (n + 0.5) * 2))
    unlink(f)
    done <- c(done, n)
    if (max(vapply(out, function(x) x[nrow(x), "wall"], 0)) > limit) break
  }
  report(sprintf("write_attrs, %s, first", target), done, out$first)
  report(sprintf("write_attrs, %s, same type", target), done, out$same)
  report(sprintf("read_attrs, %s", target), done, out$read)
}

cat(sprintf("%-28s %6s %16s %15s %16s %8s\n", "case", "count", "wall", "cpu", "per item", "ratio"))
attr_case("group")
attr_case("dataset")
attr_case("dense")
