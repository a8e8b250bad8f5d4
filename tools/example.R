# The library's main job on a small built-in example: three tables over 40
# individuals, each missing some of them, written into an HDF5 file; the
# analysis aligns them, forms each table's operator on its route, and takes
# the leading eigenpairs of their weighted sum and the consensus Y.
suppressPackageStartupMessages(library(zelqa))
zq <- function(routine, ...) .Call(routine, ..., PACKAGE = "zelqa")

set.seed(1)
ids <- sprintf("P%03d", 1:40)
latent <- matrix(rnorm(40 * 2), 40, 2, dimnames = list(ids, NULL))
table_of <- function(rows, p, prefix) {
  x <- latent[rows, ] %*% matrix(rnorm(2 * p), 2, p) + matrix(rnorm(length(rows) * p, sd = 0.7), length(rows), p)
  dimnames(x) <- list(rows, sprintf("%s%02d", prefix, seq_len(p)))
  x
}
tables <- list(rna      = table_of(ids[-(1:10)], 60, "gene"),          # 30 individuals, 60 variables
               protein  = table_of(ids[-c(5, 12, 33, 34, 40)], 8, "prot"),
               clinical = table_of(ids[-c(2, 7)], 4, "clin"))

path <- tempfile(fileext = ".h5")
invisible(zq("_zelqa_zelqa_save_audit_rcpp", path, "data", tables, list()))

res <- zq("_zelqa_zelqa_rcpp", path, "data", names(tables), 2L, 2L, c(1, 1, 1),
          TRUE, TRUE, "auto", "work", "results", NULL)

cat(sprintf("file: %s\n%d individuals aligned over %d tables (each misses some)\n",
            basename(res$filename), res$m, length(res$datasets)))
for (t in res$datasets) {
  cat(sprintf("  %-9s %2d individuals x %2d variables -> %s route\n", t, nrow(tables[[t]]), ncol(tables[[t]]),
              if (res$route_dual[[t]]) "dual" else "covariance"))
}
cat("leading eigenvalues:", format(res$eig_values, digits = 4), "\n")
cat("results in the file:\n")
cat("  consensus Y:            results/Y\n")
cat("  scaling statistics:    ", paste0("results/scaling/", res$datasets), "\n")
cat("  eigenpairs:             EIGEN/MKsum05/",
    paste(zq("_zelqa_zelqa_list_group_rcpp", path, "EIGEN/MKsum05"), collapse = ", "), "\n", sep = "")
visible <- function(group) grep("^[.]", zq("_zelqa_zelqa_list_group_rcpp", path, group), value = TRUE, invert = TRUE)
cat("  results group holds:   ", visible("results"), "\n")
cat("  work group holds:      ", visible("work"), "\n")
Y <- zq("_zelqa_zelqa_read_blocks_rcpp", path, "results", "Y")
cat("first rows of Y:\n")
print(round(head(`rownames<-`(Y$values$Y, Y$rownames$Y), 3), 3))
unlink(path)
