# Chunk cache and chunk transfers of the matrix store. Store-written chunks are
# compared byte for byte with chunks HDF5 wrote through its own pipeline
# (H5Dwrite on a dataset of the same layout); values read by the store are
# compared with an R model of the dataset.

# A block of values with compressible and incompressible parts.
block_values <- function(n0, n1) {
  v <- matrix(round(rnorm(n0 * n1), 3), n0, n1)
  v[seq(1, n0, by = 3), ] <- 7
  v
}

# Row-major values of an R matrix whose rows run along HDF5 dimension 0.
row_major <- function(m) as.vector(t(m))

test_that("store transfers store the bytes of a normal write and read back what was written", {
  m <- test_module("chunk_io")
  set.seed(11)
  dims <- c(23, 17)
  layouts <- list(
    list(chunk = c(7, 5), filters = c("deflate6", "shuffle"), direct = TRUE),
    list(chunk = c(7, 5), filters = c("shuffle", "deflate4"), direct = TRUE),
    list(chunk = c(7, 5), filters = "deflate1", direct = TRUE),
    list(chunk = c(7, 5), filters = character(), direct = TRUE),
    list(chunk = c(23, 17), filters = c("deflate9", "shuffle"), direct = TRUE),
    list(chunk = c(4, 12), filters = c("deflate6", "shuffle"), direct = TRUE),
    list(chunk = c(7, 5), filters = c("fletcher32", "deflate6"), direct = FALSE),
    list(chunk = numeric(), filters = character(), direct = FALSE))
  # Block writes, in HDF5 order: chunks used in part, one inner chunk, edge
  # chunks, a single element, and last the whole extent.
  writes <- list(list(off = c(3, 2), cnt = c(10, 9)), list(off = c(7, 5), cnt = c(7, 5)),
                 list(off = c(14, 10), cnt = c(9, 7)), list(off = c(22, 0), cnt = c(1, 1)),
                 list(off = c(0, 0), cnt = dims))
  # Blocks of whole chunks (up to the extent's edge) move whole chunks: the
  # whole extent, or a chunk for each of the 3 threads; a thinner block goes
  # with the chunks the dataset object holds.
  whole_chunks <- function(w, chunk) {
    end <- w$off + w$cnt
    all(w$off %% chunk == 0 & (end %% chunk == 0 | end == dims)) &&
      (identical(w$cnt, dims) || prod(ceiling(w$cnt / chunk)) >= 3)
  }
  m("t_cio_transfers", 3)
  for (lay in layouts) {
    label <- paste(c(lay$chunk, lay$filters), collapse = " ")
    p <- tmp_h5()
    m("t_cio_make", p, "ref", dims, lay$chunk, lay$filters, TRUE)
    m("t_cio_make", p, "st", dims, lay$chunk, lay$filters, FALSE)
    model <- matrix(0, dims[1], dims[2])
    for (w in writes) {
      before <- m("t_cio_transfers", 3)
      v <- block_values(w$cnt[1], w$cnt[2])
      m("t_cio_h5write", p, "ref", row_major(v), w$off, w$cnt)
      whole <- identical(w$cnt, dims)
      if (whole) m("t_cio_store_write", p, "st", row_major(v), NULL, NULL)
      else m("t_cio_store_write", p, "st", row_major(v), w$off, w$cnt)
      direct <- lay$direct && whole_chunks(w, lay$chunk)
      expect_equal(m("t_cio_transfers", 3) - before, as.numeric(direct), info = label)
      rows <- w$off[1] + seq_len(w$cnt[1]); cols <- w$off[2] + seq_len(w$cnt[2])
      model[rows, cols] <- v
      if (length(lay$chunk)) {
        expect_identical(m("t_cio_raw_chunks", p, "st"), m("t_cio_raw_chunks", p, "ref"), info = label)
      }
      expect_identical(m("t_cio_store_read", p, "st", c(0, 0), dims), row_major(model), info = label)
      expect_identical(m("t_cio_store_read", p, "st", c(5, 3), c(17, 13)),
                       row_major(model[6:22, 4:16]), info = label)
    }
  }
  # What hdf5r reads of a store-written dataset.
  f <- hdf5r::H5File$new(p, mode = "r")
  expect_identical(f[["st"]]$read(), t(model))
  f$close_all()
})

test_that("chunk transfers and transfers through the chunk cache see each other's writes", {
  m <- test_module("chunk_io")
  set.seed(12)
  dims <- c(23, 17)
  p <- tmp_h5()
  m("t_cio_make", p, "d", dims, c(7, 5), c("deflate6", "shuffle"), TRUE)
  v1 <- row_major(block_values(23, 17))
  v2 <- row_major(block_values(23, 17))
  v3 <- block_values(9, 8)
  r <- m("t_cio_mixed", p, "d", v1, v2, row_major(v3), c(4, 3), c(9, 8))
  expect_identical(r$a, v1)
  expect_identical(r$b, v2)
  expected <- matrix(v2, 23, 17, byrow = TRUE)
  expected[5:13, 4:11] <- v3
  expect_identical(r$c, row_major(expected))
})

test_that("stored chunks that do not decode are read errors; skipped filters are honoured", {
  m <- test_module("chunk_io")
  dims <- c(23, 17)
  values <- as.numeric(1:35)  # one 7 x 5 chunk
  bytes <- writeBin(values, raw())
  shuffled <- as.vector(t(matrix(bytes, nrow = 8)))
  # The chunk reader refuses such a chunk itself, naming it, and never hands
  # it to HDF5 (whose pipeline reads past the end of a short chunk).
  chunk <- "the chunk at offset (7, 5) (in HDF5's order of dimensions)"
  inflate <- paste("inflate() failed on", chunk)
  short <- paste(chunk, "does not decode to one whole chunk")
  cases <- list(
    list(raw = as.raw(0:99), mask = 0L, ok = FALSE, cause = inflate),                     # not a deflate stream
    list(raw = memCompress(bytes[1:80], "gzip"), mask = 0L, ok = FALSE, cause = inflate), # zlib header: not raw chunk bytes
    list(raw = shuffled[1:200], mask = 1L, ok = FALSE, cause = short),                    # deflate skipped, chunk too short
    list(raw = as.raw(rep(7, 5000)), mask = 0L, ok = FALSE,                               # more bytes than deflate makes
         cause = paste(chunk, "is stored in more bytes than any encoding of it takes")),
    list(raw = shuffled, mask = 1L, ok = TRUE))                                            # deflate skipped
  for (case in cases) {
    p <- tmp_h5()
    m("t_cio_make", p, "d", dims, c(7, 5), c("deflate6", "shuffle"), TRUE)
    m("t_cio_put_raw", p, "d", c(7, 5), case$raw, case$mask)
    if (case$ok) {
      expect_identical(m("t_cio_store_read", p, "d", c(7, 5), c(7, 5)), values)
    } else {
      # The whole extent, and a block that uses the chunk in part.
      for (block in list(list(c(0, 0), dims), list(c(3, 2), c(9, 8)))) {
        expect_error(m("t_cio_store_read", p, "d", block[[1]], block[[2]]),
                     paste0("readDatasetBlock (DataSet IException): dataset 'd' of file '", p, "' could not be read: ",
                            case$cause, "; its stored data is damaged, perhaps left over from an unfinished write ",
                            "(a copy of the file taken while a call was writing it)"), fixed = TRUE)
      }
    }
  }
})

test_that("a filter whose parameters do not fit the table's type is refused by every read, naming the table", {
  m <- test_module("chunk_io")
  set.seed(13)
  dims <- c(23, 17)
  p <- tmp_h5()
  m("t_cio_make", p, "d", dims, c(7, 5), c("deflate6", "shuffle"), TRUE)
  values <- row_major(block_values(23, 17))
  m("t_cio_store_write", p, "d", values, NULL, NULL)
  expect_identical(m("t_cio_store_read", p, "d", c(0, 0), dims), values)
  # The shuffle filter's one parameter, its element size, edited from 8 to
  # 0 (HDF5 records the filter with its name, then its parameters).
  bytes <- readBin(p, "raw", file.size(p))
  name <- grepRaw(c(charToRaw("shuffle"), as.raw(0)), bytes, fixed = TRUE, all = TRUE)
  expect_length(name, 1)
  size <- name + 8:11
  expect_identical(bytes[size], as.raw(c(8, 0, 0, 0)))
  bytes[size] <- as.raw(0)
  writeBin(bytes, p)
  before <- tools::md5sum(p)
  refused <- sprintf("readDatasetBlock (DataSet IException): dataset 'd' of file '%s' could not be read: ", p)
  reads <- list(
    whole = quote(zq("_zelqa_zelqa_read_blocks_rcpp", p, "/", "d")),
    chunks = quote(m("t_cio_store_read", p, "d", c(7, 5), c(7, 10))),
    part = quote(m("t_cio_store_read", p, "d", c(3, 2), c(9, 8))),
    strips = quote(m("t_cio_read_strips", p, "d", 0L, 7, 0:3, NULL)),
    strips_across = quote(m("t_cio_read_strips", p, "d", 1L, 5, 3:0, 0.001)))
  for (what in names(reads)) {
    got <- tryCatch(eval(reads[[what]]), error = conditionMessage)
    expect_true(is.character(got) && startsWith(got, refused), label = paste(what, ":", format(got)[1]))
  }
  expect_identical(tools::md5sum(p), before)
})

test_that("the decoder's checksum and inflation agree with zlib's, and a stream with a wrong checksum is refused", {
  m <- test_module("chunk_io")
  set.seed(11)
  # Lengths around the 16-byte steps and the 5552-byte span between
  # reductions; bytes at their largest, random, mostly zero; start values at
  # a stream's start and near the modulus.
  lengths <- c(0, 1, 15, 16, 17, 5551, 5552, 5553, 5568, 11104 + 7, 300000)
  patterns <- list(max = function(n) as.raw(rep(255, n)), random = function(n) as.raw(sample(0:255, n, TRUE)),
                   sparse = function(n) as.raw(ifelse(runif(n) < 0.9, 0, sample(0:255, n, TRUE))))
  for (what in names(patterns)) for (n in lengths) for (start in c(1, 65520 * 65536 + 65520, 0)) {
    sums <- m("t_cio_adler", patterns[[what]](n), start)
    expect_identical(sums[1], sums[2], info = paste(what, n, start))
  }

  values <- writeBin(round(rnorm(40000), 2), raw())
  stream <- memCompress(values, "gzip")  # a zlib stream, as HDF5's deflate writes
  n <- length(stream)
  wrong_sum <- stream
  wrong_sum[n] <- xor(wrong_sum[n], as.raw(1))
  wrong_data <- stream
  wrong_data[n %/% 2] <- xor(wrong_data[n %/% 2], as.raw(16))
  cases <- list(
    list(what = "whole", raw = stream, cap = length(values), ok = TRUE),
    list(what = "bytes after the stream", raw = c(stream, as.raw(1:9)), cap = length(values), ok = TRUE),
    list(what = "wrong checksum", raw = wrong_sum, cap = length(values), ok = FALSE),
    list(what = "a changed byte", raw = wrong_data, cap = length(values), ok = FALSE),
    list(what = "cut before its checksum", raw = stream[1:(n - 2)], cap = length(values), ok = FALSE),
    list(what = "cut short", raw = stream[1:(n %/% 2)], cap = length(values), ok = FALSE),
    list(what = "no room", raw = stream, cap = length(values) - 8, ok = FALSE))
  for (case in cases) {
    out <- m("t_cio_inflate", case$raw, case$cap)
    expect_identical(out[[1]], out[[3]], info = case$what)  # zlib's own code for the same stream
    expect_identical(out[[1]] == 0L, case$ok, info = case$what)
    if (case$ok) expect_identical(out[[2]], values, info = case$what)
  }

  # A stored chunk: the shuffle of a zlib stream of its bytes (the store's
  # filter order) reads back; with its checksum wrong, it is refused.
  shuffle <- function(b) {
    k <- length(b) %/% 8 * 8
    c(as.vector(t(matrix(b[seq_len(k)], nrow = 8))), b[-seq_len(k)])
  }
  chunk <- as.numeric(1:35)
  z <- memCompress(writeBin(chunk, raw()), "gzip")
  broken <- z
  broken[length(z)] <- xor(broken[length(z)], as.raw(1))
  for (case in list(list(raw = z, ok = TRUE), list(raw = broken, ok = FALSE))) {
    p <- tmp_h5()
    m("t_cio_make", p, "d", c(23, 17), c(7, 5), c("deflate6", "shuffle"), TRUE)
    m("t_cio_put_raw", p, "d", c(7, 5), shuffle(case$raw), 0L)
    if (case$ok) {
      expect_identical(m("t_cio_store_read", p, "d", c(7, 5), c(7, 5)), chunk)
    } else {
      expect_error(m("t_cio_store_read", p, "d", c(7, 5), c(7, 5)), "inflate() failed", fixed = TRUE)
    }
  }
})

test_that("a strip read is not refused for a damaged chunk it only reads ahead", {
  m <- test_module("chunk_io")
  dims <- c(23, 17)
  v <- block_values(23, 17)
  p <- tmp_h5()
  m("t_cio_make", p, "d", dims, c(7, 5), c("deflate6", "shuffle"), TRUE)
  m("t_cio_store_write", p, "d", row_major(v), c(0, 0), dims)
  m("t_cio_put_raw", p, "d", c(7, 5), as.raw(0:99), 0L)  # below the first strip
  # Four threads: the first strip (in four chunks it stops inside) also
  # decodes the next row of chunks, the damaged one with it.
  m("t_cio_transfers", 4)
  on.exit(m("t_cio_transfers", NULL), add = TRUE)
  expect_identical(m("t_cio_store_read", p, "d", c(0, 0), c(6, 17)), row_major(v[1:6, ]))
  expect_identical(m("t_cio_store_read", p, "d", c(14, 0), c(9, 17)), row_major(v[15:23, ]))
  expect_error(m("t_cio_store_read", p, "d", c(7, 0), c(7, 17)), "inflate() failed", fixed = TRUE)
})

test_that("large chunks of full-precision values are stored as stored blocks and zero runs, with every filter applied", {
  m <- test_module("chunk_io")
  set.seed(13)
  chunk <- c(256, 160)  # 320 KiB of doubles
  # Rows and columns (rows run along HDF5 dimension 0) of absent individuals,
  # and zeros scattered over the values.
  absent <- function(v, frac) {
    v[sample(nrow(v), frac * nrow(v)), ] <- 0
    v[, sample(ncol(v), frac * ncol(v))] <- 0
    v
  }
  scattered <- function(v, frac) {
    v[sample(length(v), frac * length(v))] <- 0
    v
  }
  full <- function(r, c) matrix(rnorm(r * c), r, c)
  # fast: stored as the chunk writer's own stream; otherwise deflated as by a
  # normal write (rounded values, chunks most of whose values are zeros).
  cases <- list(
    list(what = "full precision", v = full(256, 160), fast = TRUE),
    list(what = "edge chunks", v = full(300, 200), fast = TRUE),  # edge chunks: 44 of 256 rows, 40 of 160 columns
    list(what = "all zero", v = matrix(0, 256, 160), fast = TRUE),
    list(what = "rounded", v = matrix(round(rnorm(300 * 200), 2), 300, 200), fast = FALSE),
    list(what = "absent individuals, half of them", v = absent(full(256, 160), 0.5), fast = FALSE),
    list(what = "zeros scattered, half of the values", v = scattered(full(256, 160), 0.5), fast = FALSE),
    list(what = "absent individuals", v = absent(full(512, 320), 0.15), fast = TRUE))
  unshuffle <- function(b) {
    k <- 8 * (length(b) %/% 8)
    c(as.vector(t(matrix(b[seq_len(k)], k / 8, 8))), b[-seq_len(k)])
  }
  for (case in cases) {
    v <- case$v
    dims <- dim(v)
    p <- tmp_h5()
    m("t_cio_make", p, "ref", dims, chunk, c("deflate6", "shuffle"), TRUE)
    m("t_cio_make", p, "st", dims, chunk, c("deflate6", "shuffle"), FALSE)
    m("t_cio_h5write", p, "ref", row_major(v), c(0, 0), dims)
    m("t_cio_store_write", p, "st", row_major(v), NULL, NULL)
    st <- m("t_cio_raw_chunks", p, "st")
    ref <- m("t_cio_raw_chunks", p, "ref")
    # No filter is skipped.
    expect_true(all(vapply(st, attr, 0L, "mask") == 0L), info = case$what)
    if (!case$fast) {
      expect_identical(st, ref, info = case$what)
    } else {
      for (k in names(st)) {
        at <- as.numeric(strsplit(k, ",")[[1]])
        rows <- seq_len(min(chunk[1], dims[1] - at[1]))
        cols <- seq_len(min(chunk[2], dims[2] - at[2]))
        bytes <- matrix(0, chunk[1], chunk[2])  # the chunk, padding included
        bytes[rows, cols] <- v[at[1] + rows, at[2] + cols]
        # A fast chunk is the shuffle of a zlib stream of the chunk's bytes,
        # which stores the values of its rows that are not all zero (zero
        # columns included) in stored blocks, a few bytes longer; runs of
        # zeros (padding, absent rows) cost at most a fiftieth of their size.
        expect_identical(memDecompress(unshuffle(as.vector(st[[k]])), "gzip"), writeBin(row_major(bytes), raw()),
                         info = paste(case$what, k))
        values <- 8 * length(cols) * sum(rowSums(bytes != 0) > 0)
        expect_gte(length(st[[k]]), 8 * sum(bytes != 0))
        expect_lt(length(st[[k]]), 1.002 * values + 0.02 * (8 * prod(chunk) - values))
      }
    }
    # Every chunk reads back, by the store, hdf5r and h5py.
    expect_identical(m("t_cio_store_read", p, "st", c(0, 0), dims), row_major(v), info = case$what)
    f <- hdf5r::H5File$new(p, mode = "r")
    expect_identical(f[["st"]]$read(), t(v), info = case$what)
    f$close_all()
    out <- tempfile()
    system2("/usr/bin/python3", c("-c", shQuote(sprintf("import h5py; h5py.File('%s', 'r')['st'][...].tofile('%s')",
                                                        p, out))))
    expect_identical(readBin(out, "double", length(v) + 1), row_major(v), info = case$what)
    unlink(out)
  }
  # A write into part of a fast chunk (through HDF5's own pipeline; the last
  # case's) reads back with the rest of the chunk.
  v[11:15, 21:25] <- 1:25
  m("t_cio_store_write", p, "st", row_major(v[11:15, 21:25]), c(10, 20), c(5, 5))
  expect_identical(m("t_cio_store_read", p, "st", c(0, 0), dim(v)), row_major(v))
})

test_that("what the chunk writer stores reads back through every reader, in its process and in others", {
  m <- test_module("chunk_io")
  set.seed(14)
  # One chunk of 200 x 200 doubles (320000 bytes), and chunks of it with edge
  # chunks, in both pipeline orders.
  layouts <- list(list(dims = c(200, 200), filters = c("deflate6", "shuffle")),
                  list(dims = c(410, 300), filters = c("shuffle", "deflate6")))
  for (lay in layouts) {
    label <- paste(c(lay$dims, lay$filters), collapse = " ")
    p <- tmp_h5()
    m("t_cio_make", p, "d", lay$dims, c(200, 200), lay$filters, TRUE)
    n <- prod(lay$dims)
    # Full precision (stored blocks), rounded (deflated), full precision again.
    steps <- list(rnorm(n), round(rnorm(n), 2), rnorm(n))
    before <- m("t_cio_transfers", NULL)
    got <- m("t_cio_readers", p, "d", steps)
    expect_equal(m("t_cio_transfers", NULL) - before, 3 * 2)  # every write and store read moved whole chunks
    for (i in seq_along(steps)) {
      for (reader in names(got[[i]])) expect_identical(got[[i]][[reader]], steps[[i]], info = paste(label, i, reader))
    }
    last <- matrix(steps[[3]], lay$dims[1], byrow = TRUE)
    # Other processes: hdf5r, h5py and h5dump.
    expect_identical(callr::r(function(p) {
      f <- hdf5r::H5File$new(p, mode = "r"); on.exit(f$close_all()); t(f[["d"]]$read())
    }, list(p)), last, info = label)
    out <- tempfile()
    py <- sprintf("import h5py; h5py.File('%s', 'r')['d'][...].tofile('%s')", p, out)
    system2("/usr/bin/python3", c("-c", shQuote(py)))
    expect_identical(readBin(out, "double", n + 1), steps[[3]], info = label)
    unlink(out)
    system2("h5dump", c("-d", "/d", "-b", "LE", "-o", shQuote(out), shQuote(p)), stdout = FALSE)
    expect_identical(readBin(out, "double", n + 1), steps[[3]], info = label)
    unlink(out)
  }
})

test_that("a chunk another writer stored with a filter skipped reads back and is overwritten soundly", {
  m <- test_module("chunk_io")
  set.seed(15)
  values <- rnorm(200 * 200)
  bytes <- writeBin(values, raw())
  shuffled <- as.vector(t(matrix(bytes, nrow = 8)))
  deflated <- memCompress(bytes, "gzip")
  # The mask's bits follow the pipeline's order.
  cases <- list(list(filters = c("deflate6", "shuffle"), mask = 1L, raw = shuffled),  # deflate skipped
                list(filters = c("shuffle", "deflate6"), mask = 2L, raw = shuffled),  # deflate skipped
                list(filters = c("shuffle", "deflate6"), mask = 1L, raw = deflated),  # shuffle skipped
                list(filters = c("deflate6", "shuffle"), mask = 3L, raw = bytes))     # both skipped
  for (case in cases) {
    label <- paste(c(case$filters, case$mask), collapse = " ")
    p <- tmp_h5()
    m("t_cio_make", p, "d", c(200, 200), c(200, 200), case$filters, TRUE)
    m("t_cio_put_raw", p, "d", c(0, 0), case$raw, case$mask)
    expect_identical(m("t_cio_store_read", p, "d", c(0, 0), c(200, 200)), values, info = label)
    # Writes over it take HDF5's own path, which records the new mask; every
    # reader of the process then reads the new values.
    steps <- list(rnorm(200 * 200), round(rnorm(200 * 200), 1))
    before <- m("t_cio_transfers", NULL)
    got <- m("t_cio_readers", p, "d", steps)
    expect_equal(m("t_cio_transfers", NULL) - before, 2 * 1 + 1, info = label)
    for (i in seq_along(steps)) {
      for (reader in names(got[[i]])) expect_identical(got[[i]][[reader]], steps[[i]], info = paste(label, i, reader))
    }
  }
})

test_that("chunked datasets get a chunk cache of one strip of chunks, capped", {
  m <- test_module("chunk_io")
  MiB <- 2^20
  cases <- list(
    list(rows = 20000, cols = 2000, level = 6L, internal = FALSE, limit = 1e6, bytes = 160 * MiB),
    list(rows = 100000, cols = 3000, level = 6L, internal = FALSE, limit = 1e6, bytes = 256 * MiB),
    list(rows = 20000, cols = 2000, level = 6L, internal = FALSE, limit = 64, bytes = 64 * MiB),
    list(rows = 50, cols = 40, level = 6L, internal = FALSE, limit = 1e6, bytes = 1 * MiB),
    list(rows = 3000, cols = 3000, level = 4L, internal = TRUE, limit = 1e6, bytes = 24 * MiB))
  for (case in cases) {
    p <- tmp_h5()
    got <- m("t_cio_cache", p, "d", TRUE, case$rows, case$cols, case$level, case$internal, case$limit)
    expect_equal(got[1], case$bytes, info = paste(case$rows, case$cols))
    expect_gte(got[2], 521)
  }
  # Opening: a dataset written elsewhere, 2000 x 20000 in chunks of 1024 x 1024.
  p <- tmp_h5()
  m("t_cio_make", p, "big", c(2000, 20000), c(1024, 1024), c("deflate6", "shuffle"), TRUE)
  expect_equal(m("t_cio_cache", p, "big", FALSE, 0, 0, 0L, FALSE, 1e6)[1], 160 * MiB)
})

# Strips of `s` along HDF5 dimension `d` of an extent: their count.
strip_count <- function(ext, d, s) ceiling(ext[d + 1] / s)

# The chunks that strips of `s` along `d` use in part (the others are read
# or written as whole chunks): each is decoded, or encoded, once in a pass in
# order.
strip_chunks <- function(ext, chunk, d, s) {
  at <- seq(0, ext[d + 1] - 1, by = s)
  end <- pmin(at + s, ext[d + 1])
  ch <- chunk[d + 1]
  part <- !(at %% ch == 0 & (end %% ch == 0 | end == ext[d + 1]))
  used <- unique(unlist(Map(function(a, b) (a %/% ch):((b - 1) %/% ch), at[part], end[part])))
  length(used) * ceiling(ext[2 - d] / chunk[2 - d])
}

# The chunks that strips of `s` along `d` use, counted once for every strip
# that uses a chunk in part: what a pass decodes, or encodes, when no chunk
# may be kept from one strip to the next.
# With `all`, the strips of whole chunks too (thinner than a chunk a thread,
# they take the same path).
strip_touches <- function(ext, chunk, d, s, all = FALSE) {
  at <- seq(0, ext[d + 1] - 1, by = s)
  end <- pmin(at + s, ext[d + 1])
  ch <- chunk[d + 1]
  part <- all | !(at %% ch == 0 & (end %% ch == 0 | end == ext[d + 1]))
  sum((end[part] - 1) %/% ch - at[part] %/% ch + 1) * ceiling(ext[2 - d] / chunk[2 - d])
}

test_that("strips on and off the chunk grid, in order and out of order, read what a whole read and R see", {
  m <- test_module("chunk_io")
  set.seed(13)
  # Working size: chunks of 1024 x 1024 doubles (8 MiB), 3 x 2 of them; and
  # small chunks.
  cases <- list(
    list(ext = c(2348, 1500), chunk = c(1024, 1024), strips = list(c(0, 256), c(0, 300), c(1, 1000), c(1, 1024))),
    list(ext = c(23, 17), chunk = c(7, 5), strips = list(c(0, 3), c(0, 7), c(1, 4), c(1, 5))))
  for (cs in cases) {
    p <- tmp_h5()
    m("t_cio_make", p, "d", cs$ext, cs$chunk, c("deflate6", "shuffle"), TRUE)
    model <- block_values(cs$ext[1], cs$ext[2])
    m("t_cio_store_write", p, "d", row_major(model), NULL, NULL)
    whole <- m("t_cio_store_read", p, "d", c(0, 0), cs$ext)
    expect_identical(whole, row_major(model))
    for (st in cs$strips) {
      d <- st[1]; s <- st[2]
      n <- strip_count(cs$ext, d, s)
      label <- sprintf("%s, strips of %d along %d", paste(cs$ext, collapse = "x"), s, d)
      ordered <- m("t_cio_read_strips", p, "d", d, s, seq_len(n) - 1L, NULL)
      expect_identical(ordered$values, whole, info = label)
      # In order, every chunk is decoded once; strips of whole chunks with a
      # chunk for every thread are chunk transfers, thinner ones are read
      # with those after them.
      expect_true(ordered$decodes %in% c(strip_chunks(cs$ext, cs$chunk, d, s), prod(ceiling(cs$ext / cs$chunk))),
                  info = paste(label, ordered$decodes))
      shuffled <- m("t_cio_read_strips", p, "d", d, s, rev(seq_len(n) - 1L)[c(2:n, 1)], NULL)
      expect_identical(shuffled$values, whole, info = paste(label, "out of order"))
      # A budget below one chunk: nothing is kept, each strip decodes the
      # chunks it uses, in windows.
      small <- m("t_cio_read_strips", p, "d", d, s, seq_len(n) - 1L, 1)
      expect_identical(small$values, whole, info = paste(label, "streaming"))
      if (cs$chunk[1] > 1000) {
        expect_true(small$decodes %in% c(strip_touches(cs$ext, cs$chunk, d, s),
                                         strip_touches(cs$ext, cs$chunk, d, s, all = TRUE)),
                    info = paste(label, small$decodes))
      }
    }
  }
})

test_that("strips on and off the chunk grid, in order and out of order, write what R holds", {
  m <- test_module("chunk_io")
  set.seed(14)
  cases <- list(
    list(ext = c(2348, 1500), chunk = c(1024, 1024), strips = list(c(0, 300), c(1, 1000), c(1, 1024))),
    list(ext = c(23, 17), chunk = c(7, 5), strips = list(c(0, 3), c(1, 4), c(1, 5))))
  for (cs in cases) {
    for (st in cs$strips) {
      d <- st[1]; s <- st[2]
      n <- strip_count(cs$ext, d, s)
      for (order in list(seq_len(n) - 1L, rev(seq_len(n) - 1L)[c(2:n, 1)])) {
        label <- sprintf("%s, strips of %d along %d, order %s", paste(cs$ext, collapse = "x"), s, d,
                         paste(head(order, 3), collapse = " "))
        p <- tmp_h5()
        m("t_cio_make", p, "d", cs$ext, cs$chunk, c("deflate6", "shuffle"), TRUE)
        # A dataset written before (its chunks merged), then one never written.
        old <- block_values(cs$ext[1], cs$ext[2])
        m("t_cio_store_write", p, "d", row_major(old), NULL, NULL)
        model <- block_values(cs$ext[1], cs$ext[2])
        encoded <- m("t_cio_write_strips", p, "d", row_major(model), d, s, order, NULL, NULL)
        expect_identical(m("t_cio_store_read", p, "d", c(0, 0), cs$ext), row_major(model), info = label)
        # In order, every chunk is encoded once; strips of whole chunks with
        # a chunk for every thread are chunk transfers, thinner ones are
        # encoded with those after them.
        if (identical(order, seq_len(n) - 1L)) {
          expect_true(encoded %in% c(strip_chunks(cs$ext, cs$chunk, d, s), prod(ceiling(cs$ext / cs$chunk))),
                      info = paste(label, encoded))
        }
        f <- hdf5r::H5File$new(p, mode = "r")
        expect_identical(f[["d"]]$read(), t(model), info = label)
        f$close_all()
        # Part of the strips only: the rest stays as it was.
        part <- head(order, max(1, n %/% 2))
        m("t_cio_make", p, "e", cs$ext, cs$chunk, c("deflate6", "shuffle"), FALSE)
        m("t_cio_store_write", p, "e", row_major(old), NULL, NULL)
        m("t_cio_write_strips", p, "e", row_major(model), d, s, part, NULL, NULL)
        expected <- old
        for (k in part) {
          idx <- k * s + seq_len(min(s, cs$ext[d + 1] - k * s))
          if (d == 0) expected[idx, ] <- model[idx, ] else expected[, idx] <- model[, idx]
        }
        expect_identical(m("t_cio_store_read", p, "e", c(0, 0), cs$ext), row_major(expected), info = label)
      }
    }
  }
})

test_that("strip writes over the memory rule's budget stream, and an interrupted pass leaves the file as before", {
  m <- test_module("chunk_io")
  set.seed(15)
  ext <- c(2348, 1500)
  chunk <- c(1024, 1024)
  p <- tmp_h5()
  m("t_cio_make", p, "d", ext, chunk, c("deflate6", "shuffle"), TRUE)
  old <- block_values(ext[1], ext[2])
  m("t_cio_store_write", p, "d", row_major(old), NULL, NULL)
  model <- block_values(ext[1], ext[2])
  # A budget below one chunk: nothing held, each strip's chunks merged,
  # encoded and written at once.
  encoded <- m("t_cio_write_strips", p, "d", row_major(model), 0, 300, 0:7, 1, NULL)
  expect_equal(encoded, strip_touches(ext, chunk, 0, 300))
  expect_identical(m("t_cio_store_read", p, "d", c(0, 0), ext), row_major(model))
  # Interrupted at a check of a pass of strips (while chunks are decoded,
  # held or written): the call is rolled back whole.
  m("t_cio_store_write", p, "d", row_major(old), NULL, NULL)
  before <- unname(tools::md5sum(p))
  outcomes <- character(0)
  for (nth in c(1, 2, 3, 5, 8)) {
    out <- tryCatch({
      m("t_cio_write_strips", p, "d", row_major(model), 1, 1000, 0:1, NULL, nth)
      "ok"
    }, interrupt = function(e) "interrupted", error = conditionMessage)
    outcomes <- c(outcomes, out)
    if (out == "ok") break
    # An interrupt while the object's last chunks are written at its end
    # fails the call with the text of the held chunks, naming the dataset
    # and its file.
    expect_true(out == "interrupted" ||
                  out == sprintf("Writing the chunks held for dataset 'd' of file '%s' failed", p), label = out)
    expect_identical(unname(tools::md5sum(p)), before, label = paste("interrupted at check", nth))
    expect_false(file.exists(paste0(p, "-journal")))
  }
  expect_true(sum(outcomes != "ok") >= 3)
  last <- if (tail(outcomes, 1) == "ok") model else old
  expect_identical(m("t_cio_store_read", p, "d", c(0, 0), ext), row_major(last))
})
