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
  # Blocks of whole chunks (up to the extent's edge) move whole chunks.
  whole_chunks <- function(w, chunk) {
    end <- w$off + w$cnt
    all(w$off %% chunk == 0 & (end %% chunk == 0 | end == dims))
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
  cases <- list(
    list(raw = as.raw(0:99), mask = 0L, ok = FALSE),                          # not a deflate stream
    list(raw = memCompress(bytes[1:80], "gzip"), mask = 0L, ok = FALSE),       # zlib header: not raw chunk bytes
    list(raw = shuffled[1:200], mask = 1L, ok = FALSE),                       # deflate skipped, chunk too short
    list(raw = shuffled, mask = 1L, ok = TRUE))                                # deflate skipped
  for (case in cases) {
    p <- tmp_h5()
    m("t_cio_make", p, "d", dims, c(7, 5), c("deflate6", "shuffle"), TRUE)
    m("t_cio_put_raw", p, "d", c(7, 5), case$raw, case$mask)
    if (case$ok) {
      expect_identical(m("t_cio_store_read", p, "d", c(7, 5), c(7, 5)), values)
    } else {
      expect_error(m("t_cio_store_read", p, "d", c(0, 0), dims),
                   "^readDatasetBlock \\(DataSet IException\\): dataset 'd' of file '.+' could not be read$")
    }
  }
})

test_that("large chunks that deflate cannot shrink by a tenth are stored with deflate skipped", {
  m <- test_module("chunk_io")
  set.seed(13)
  dims <- c(760, 200)
  chunk <- c(256, 160)  # 320 KiB of doubles; edge chunks hold 248 of 256 rows, 40 of 160 columns
  # Chunk rows 1-256: full-precision doubles; 257-512: rounded values; 513-760: full precision.
  v <- rbind(matrix(rnorm(256 * 200), 256, 200), matrix(round(rnorm(256 * 200), 2), 256, 200),
             matrix(rnorm(248 * 200), 248, 200))
  p <- tmp_h5()
  m("t_cio_make", p, "ref", dims, chunk, c("deflate6", "shuffle"), TRUE)
  m("t_cio_make", p, "st", dims, chunk, c("deflate6", "shuffle"), FALSE)
  m("t_cio_h5write", p, "ref", row_major(v), c(0, 0), dims)
  m("t_cio_store_write", p, "st", row_major(v), NULL, NULL)
  st <- m("t_cio_raw_chunks", p, "st")
  ref <- m("t_cio_raw_chunks", p, "ref")
  # Deflate skipped on full-precision values, also on an edge chunk with
  # little padding; kept on rounded values and where the padding (zeros) is
  # most of the chunk, which is stored as by a normal write.
  masks <- c(`0,0` = 1L, `0,160` = 0L, `256,0` = 0L, `256,160` = 0L, `512,0` = 1L, `512,160` = 0L)
  expect_identical(vapply(st, attr, 0L, "mask")[names(masks)], masks)
  kept <- names(masks)[masks == 0L]
  expect_identical(st[kept], ref[kept])
  expect_lt(length(st[["256,0"]]), 0.5 * 8 * prod(chunk))
  # A skipped chunk's bytes are the shuffle of its values.
  bytes <- writeBin(row_major(v[1:256, 1:160]), raw())
  expect_identical(as.vector(st[["0,0"]]), as.vector(t(matrix(bytes, nrow = 8))))
  # Every chunk reads back, by the store and by hdf5r, also after a write
  # into part of a skipped chunk (through HDF5's own pipeline).
  v[11:15, 21:25] <- 1:25
  m("t_cio_store_write", p, "st", row_major(v[11:15, 21:25]), c(10, 20), c(5, 5))
  expect_identical(m("t_cio_store_read", p, "st", c(0, 0), dims), row_major(v))
  f <- hdf5r::H5File$new(p, mode = "r")
  expect_identical(f[["st"]]$read(), t(v))
  f$close_all()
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
