# A short example of what the library does: create an HDF5 file, hold it open
# across calls, and release it.
suppressPackageStartupMessages(library(zelqa))
path <- tempfile(fileext = ".h5")
if (!requireNamespace("hdf5r", quietly = TRUE)) stop("the example needs hdf5r to create its file")
f <- hdf5r::H5File$new(path, mode = "w")
f$close_all()
h <- .Call("_zelqa_zelqa_hold_file_rcpp", path, PACKAGE = "zelqa")
cat("held:", .Call("_zelqa_zelqa_file_is_open_rcpp", h, PACKAGE = "zelqa"), "\n")
invisible(.Call("_zelqa_zelqa_release_file_rcpp", h, PACKAGE = "zelqa"))
cat("released, still open:", .Call("_zelqa_zelqa_file_is_open_rcpp", h, PACKAGE = "zelqa"), "\n")
unlink(path)
