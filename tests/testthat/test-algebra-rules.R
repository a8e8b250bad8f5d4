# The thread policy (environment variables, budget, region counts) and the
# memory and block-size rules of the block algebra.

thread_vars <- c("R_DATATABLE_NUM_THREADS", "R_DATATABLE_NUM_PROCS_PERCENT", "OMP_THREAD_LIMIT",
                 "OMP_NUM_THREADS", "R_DATATABLE_THROTTLE")
no_thread_vars <- setNames(rep(NA_character_, length(thread_vars)), thread_vars)

int_warning <- function(var, text) {
  sprintf('Ignoring invalid %s=="%s". Not an integer >= 1. Please remove any characters that are not a digit [0-9].',
          var, text)
}
percent_warning <- function(p) {
  sprintf("Ignoring invalid R_DATATABLE_NUM_PROCS_PERCENT==%d. If used it must be an integer between 2 and 100. Default is 50. See ?setDTtheads.", p)
}

# Value of `expr` and the messages of the warnings it raised, in order.
with_warnings <- function(expr) {
  seen <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = seen)
}

# Runs `expr` with the thread variables unset except those in `env`.
with_thread_env <- function(env, expr) {
  vars <- no_thread_vars
  vars[names(env)] <- env
  withr::with_envvar(vars, with_warnings(expr))
}

# What the machine's OpenMP runtime reports; every thread expectation is
# derived from it, never written as a number.
omp <- function() test_module("algebra_rules")("t_omp_info")
runtime_caps <- function(b, info = omp()) as.integer(max(1L, min(b, info$thread_limit, info$max_threads)))
percent_of_procs <- function(p, info = omp()) as.integer(max(1L, (info$procs * p) %/% 100L))

test_that("the integer reader accepts one positive 32-bit integer with blanks and a sign", {
  m <- test_module("algebra_rules")
  var <- "ZELQA_TEST_INT"
  cases <- list(
    list(NA, 7L, FALSE), list("", 7L, FALSE), list("8", 8L, FALSE), list(" 8 ", 8L, FALSE),
    list("\t9\n", 9L, FALSE), list("+4", 4L, FALSE), list("2147483647", 2147483647L, FALSE),
    list("0", 7L, TRUE), list("-3", 7L, TRUE), list("abc", 7L, TRUE), list("4x", 7L, TRUE),
    list("1.5", 7L, TRUE), list("   ", 7L, TRUE), list("+", 7L, TRUE), list("2147483648", 7L, TRUE),
    list("4294967297", 7L, TRUE), list("99999999999999999999", 7L, TRUE), list("-4294967295", 7L, TRUE),
    list("5%s%d", 7L, TRUE)  # the text is quoted literally, never used as a format
  )
  for (case in cases) {
    text <- case[[1]]
    got <- withr::with_envvar(setNames(text, var), with_warnings(m("t_read_env_int", var, 7L)))
    label <- paste0("value '", text, "'")
    expect_identical(got$value, case[[2]], info = label)
    expect_identical(got$warnings, if (case[[3]]) int_warning(var, text) else character(), info = label)
  }
})

test_that("the thread budget follows the environment variables, with their warnings in order", {
  m <- test_module("algebra_rules")
  info <- omp()
  procs <- info$procs
  default <- runtime_caps(percent_of_procs(50))
  nt <- "R_DATATABLE_NUM_THREADS"
  pc <- "R_DATATABLE_NUM_PROCS_PERCENT"
  cases <- list(
    list("nothing set", c(), default, character()),
    list("empty", setNames("", nt), default, character()),
    list("explicit 16", setNames("16", nt), runtime_caps(min(16L, procs)), character()),
    list("explicit 6", setNames("6", nt), runtime_caps(min(6L, procs)), character()),
    list("explicit with blanks", setNames(" 6 ", nt), runtime_caps(min(6L, procs)), character()),
    list("explicit with sign", setNames("+2", nt), runtime_caps(min(2L, procs)), character()),
    list("explicit 1", setNames("1", nt), 1L, character()),
    list("explicit int max", setNames("2147483647", nt), runtime_caps(procs), character())
  )
  for (bad in c("6x", "0", "-2", "abc", "1.5", "  ", "2147483648", "4294967297")) {
    cases[[length(cases) + 1]] <- list(paste("invalid explicit", bad), setNames(bad, nt), default,
                                       int_warning(nt, bad))
  }
  cases <- c(cases, list(
    list("percent 100", setNames("100", pc), runtime_caps(procs), character()),
    list("percent 75", setNames("75", pc), runtime_caps(percent_of_procs(75)), character()),
    list("percent 2", setNames("2", pc), runtime_caps(percent_of_procs(2)), character()),
    list("percent 1", setNames("1", pc), default, percent_warning(1L)),
    list("percent 101", setNames("101", pc), default, percent_warning(101L)),
    list("percent abc", setNames("abc", pc), default, int_warning(pc, "abc")),
    list("percent unread beside an explicit count", setNames(c("3", "abc"), c(nt, pc)),
         runtime_caps(min(3L, procs)), character()),
    list("invalid explicit then invalid percent", setNames(c("0", "101"), c(nt, pc)), default,
         c(int_warning(nt, "0"), percent_warning(101L))),
    list("OMP_THREAD_LIMIT caps", c(R_DATATABLE_NUM_THREADS = "16", OMP_THREAD_LIMIT = "2"),
         runtime_caps(min(2L, procs)), character()),
    list("OMP_NUM_THREADS caps", c(R_DATATABLE_NUM_THREADS = "16", OMP_NUM_THREADS = "2"),
         runtime_caps(min(2L, procs)), character()),
    list("OMP_NUM_THREADS 1", c(OMP_NUM_THREADS = "1"), 1L, character()),
    list("invalid OMP_THREAD_LIMIT", c(R_DATATABLE_NUM_THREADS = "16", OMP_THREAD_LIMIT = "x"),
         runtime_caps(procs), int_warning("OMP_THREAD_LIMIT", "x")),
    list("OpenMP list form is not an integer", c(OMP_NUM_THREADS = "2,1"), default,
         int_warning("OMP_NUM_THREADS", "2,1")),
    list("throttle is validated only", c(R_DATATABLE_THROTTLE = "abc"), default,
         int_warning("R_DATATABLE_THROTTLE", "abc")),
    list("valid throttle has no effect", c(R_DATATABLE_THROTTLE = "1"), default, character()),
    list("every variable invalid",
         c(R_DATATABLE_NUM_THREADS = "a", R_DATATABLE_NUM_PROCS_PERCENT = "b", OMP_THREAD_LIMIT = "c",
           OMP_NUM_THREADS = "d", R_DATATABLE_THROTTLE = "e"),
         default,
         c(int_warning(nt, "a"), int_warning(pc, "b"), int_warning("OMP_THREAD_LIMIT", "c"),
           int_warning("OMP_NUM_THREADS", "d"), int_warning("R_DATATABLE_THROTTLE", "e")))
  ))
  for (case in cases) {
    got <- with_thread_env(case[[2]], m("t_init_threads"))
    # initDTthreads returns the budget and stores it in thread_budget.
    expect_identical(got$value, rep(as.integer(case[[3]]), 2), info = case[[1]])
    expect_identical(got$warnings, case[[4]], info = case[[1]])
  }
})

test_that("OpenMP limits set when the process started cap the budget", {
  m <- test_module("algebra_rules")
  so <- environment(m)$dll[["path"]]
  procs <- omp()$procs
  got <- callr::r(function(so) {
    loadNamespace("Rcpp")
    dll <- dyn.load(so)
    # The runtime read these at start; the process's own copies are gone now.
    Sys.unsetenv(c("OMP_THREAD_LIMIT", "OMP_NUM_THREADS"))
    list(info = .Call(getNativeSymbolInfo("t_omp_info", dll)),
         budget = .Call(getNativeSymbolInfo("t_init_threads", dll)))
  }, args = list(so = so),
  env = c(callr::rcmd_safe_env(), OMP_THREAD_LIMIT = "2", OMP_NUM_THREADS = "3",
          R_DATATABLE_NUM_THREADS = as.character(procs)))
  expect_identical(got$info$thread_limit, 2L)
  expect_identical(got$budget, rep(min(procs, 2L), 2))
})

test_that("a region's thread count comes from the budget, the count and the flag", {
  m <- test_module("algebra_rules")
  b <- runtime_caps(percent_of_procs(50))
  cases <- list(
    list(NULL, NULL, b, b),
    list(NULL, TRUE, b, b),
    list(1L, NULL, 1L, 1L),
    list(3L, NULL, min(3L, b), min(3L, b)),
    list(b + 5L, TRUE, b, b),
    list(5L, FALSE, 1L, 1L),
    list(NULL, FALSE, 1L, 1L),
    # A count of 0 or below comes back unchanged; the count a region uses is 1.
    list(0L, NULL, 0L, 1L),
    list(-3L, TRUE, -3L, 1L),
    list(-3L, FALSE, 1L, 1L)
  )
  for (case in cases) {
    label <- paste(deparse(case[[1]]), deparse(case[[2]]))
    got <- with_thread_env(c(), m("t_get_number_threads", case[[1]], case[[2]], ""))
    expect_identical(got$value, c(as.integer(case[[3]]), as.integer(case[[4]])), info = label)
    expect_identical(got$warnings, character(), info = label)
  }
  # The clamped count is what reaches OpenMP.
  for (t in c(-2L, 0L, 2L)) {
    expect_identical(m("t_region_team", t), max(1L, min(t, b)), info = t)
  }
})

test_that("region counts raise the budget's warnings, once per call when the count is NULL", {
  m <- test_module("algebra_rules")
  b <- runtime_caps(percent_of_procs(50))
  w <- int_warning("R_DATATABLE_NUM_THREADS", "bad")
  env <- c(R_DATATABLE_NUM_THREADS = "bad")
  got <- with_thread_env(env, m("t_get_number_threads", NULL, NULL, ""))
  expect_identical(got, list(value = c(b, b), warnings = w))  # (the budget is read twice: one warning a call)
  got <- with_thread_env(env, m("t_get_number_threads", 5L, FALSE, ""))
  expect_identical(got, list(value = c(1L, 1L), warnings = w))
  got <- with_thread_env(env, m("t_get_number_threads", 2L, NULL, ""))
  expect_identical(got, list(value = rep(min(2L, b), 2), warnings = w))
})

test_that("optionals that were never set fail with Rcpp's text", {
  m <- test_module("algebra_rules")
  expect_error(m("t_get_number_threads", 2L, NULL, "parallel"), "^Not initialized$")
  expect_error(m("t_get_number_threads", NULL, TRUE, "threads"), "^Not initialized$")
  # A false flag decides before the count is looked at.
  expect_identical(m("t_get_number_threads", NULL, FALSE, "threads"), c(1L, 1L))
  expect_error(m("t_max_block_size", c(10L, 10L, 10L, 10L), 2L, NULL, TRUE),
               "^getMaxBlockSize: Not initialized$")
})

test_that("a warning turned into an error or caught by a handler unwinds C++ frames", {
  m <- test_module("algebra_rules")
  withr::local_envvar(c(no_thread_vars, R_DATATABLE_NUM_THREADS = "bad"))
  w <- int_warning("R_DATATABLE_NUM_THREADS", "bad")
  before <- m("t_destroyed")
  withr::with_options(list(warn = 2), {
    expect_error(m("t_budget_with_sentinel"), paste0("(converted from warning) ", w), fixed = TRUE)
  })
  expect_identical(m("t_destroyed"), before + 1L)
  caught <- tryCatch(m("t_budget_with_sentinel"), warning = function(w) conditionMessage(w))
  expect_identical(caught, w)
  expect_identical(m("t_destroyed"), before + 2L)
  # The block-size warning leaves getMaxBlockSize unwrapped.
  withr::with_options(list(warn = 2), {
    expect_error(m("t_max_block_size", c(1L, 1L, 1L, 1L), 2L, 20000L, FALSE),
                 "^\\(converted from warning\\) Warning: block size 20000 is bigger")
  })
})

test_that("the memory reading on this machine is close to MemAvailable", {
  skip_if_not(file.exists("/proc/meminfo"))
  m <- test_module("algebra_rules")
  m("t_seam_clear_all")
  meminfo_mb <- function() {
    line <- grep("^MemAvailable:", readLines("/proc/meminfo"), value = TRUE)
    as.numeric(sub("^MemAvailable:\\s*([0-9]+) kB.*$", "\\1", line)) / 1024
  }
  # Without the cgroup files the reading is MemAvailable itself.
  plain <- m("t_platform_bytes", "/proc", tempfile()) / 2^20
  expect_lt(abs(plain - meminfo_mb()), 256)
  # A cgroup limit can only lower it.
  avail <- m("t_available_mb")
  expect_gte(avail, 1)
  expect_lte(avail, meminfo_mb() + 256)
  expect_identical(avail, floor(avail))
})

test_that("cgroup memory limits lower the reading to what they leave", {
  m <- test_module("algebra_rules")
  root <- withr::local_tempdir()
  w <- function(path, text) {
    path <- file.path(root, path)
    dir.create(dirname(path), recursive = TRUE, showWarnings = FALSE)
    writeLines(text, path)
  }
  gib <- 2^30
  w("proc/meminfo", c("MemTotal: 16777216 kB", "MemAvailable: 8388608 kB"))
  mount2 <- "41 31 0:38 / /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw"
  mount1 <- "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory"
  proc <- file.path(root, "proc")
  # v2: no limit where the process sits, 1 GiB on its parent, 512 MiB used of
  # which 128 MiB inactive file cache.
  w("proc/self/cgroup", "0::/a/b")
  w("proc/self/mountinfo", mount2)
  w("sys/fs/cgroup/a/b/memory.max", "max")
  w("sys/fs/cgroup/a/b/memory.current", "4096")
  w("sys/fs/cgroup/a/memory.max", format(gib, scientific = FALSE))
  w("sys/fs/cgroup/a/memory.current", format(gib / 2, scientific = FALSE))
  w("sys/fs/cgroup/a/memory.stat", c("anon 1", "inactive_file 134217728", "active_file 5"))
  expect_identical(m("t_platform_bytes", proc, root), gib - gib / 2 + 2^27)
  # The limit left no room: 1 MiB, never a failed reading.
  w("sys/fs/cgroup/a/memory.current", format(2 * gib, scientific = FALSE))
  expect_identical(m("t_platform_bytes", proc, root), 2^20)
  # No limit at any level: MemAvailable.
  w("sys/fs/cgroup/a/memory.max", "max")
  expect_identical(m("t_platform_bytes", proc, root), 8 * gib)
  # v1 memory controller, with a limit above MemAvailable and then below it.
  w("proc/self/cgroup", c("5:devices:/", "4:memory:/grp", "0::/"))
  w("proc/self/mountinfo", c(mount1, mount2))
  w("sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712")
  w("sys/fs/cgroup/memory/memory.usage_in_bytes", "1")
  w("sys/fs/cgroup/memory/grp/memory.limit_in_bytes", format(3 * gib, scientific = FALSE))
  w("sys/fs/cgroup/memory/grp/memory.usage_in_bytes", format(gib, scientific = FALSE))
  w("sys/fs/cgroup/memory/grp/memory.stat", c("inactive_file 7", "total_inactive_file 0"))
  expect_identical(m("t_platform_bytes", proc, root), 2 * gib)
  # Nothing readable: a failed reading.
  expect_identical(m("t_platform_bytes", file.path(root, "none"), root), NA_real_)
})

test_that("a failed or implausible memory reading falls back to 4000 MB", {
  m <- test_module("algebra_rules")
  on.exit(m("t_seam_clear_all"))
  cases <- list(
    list(4 * 2^30, 4096), list(300 * 2^20, 300), list(2^20 * 1000.9, 1000),
    list(-1, 4000),  # the query failed
    list(0, 4000), list(Inf, 4000), list(NaN, 4000),
    list(2^50, 4000), list(2^50 - 2^20, 2^30 - 1),
    list(2^19, 0)  # half a MB is positive: truncated to 0
  )
  for (case in cases) {
    m("t_seam_set", "available_memory_bytes", case[[1]])
    expect_identical(m("t_available_mb"), case[[2]], info = format(case[[1]]))
  }
  expect_gt(m("t_seam_read_count", "available_memory_bytes"), 0)
})

test_that("the memory rule allows a fifth of the memory, at least of 512 MB, up to its boundary", {
  m <- test_module("algebra_rules")
  on.exit(m("t_seam_clear_all"))
  m("t_seam_clear_all")
  expect_identical(m("t_memory_limit_mb", 4096), 0.2 * 4096)
  expect_identical(m("t_memory_limit_mb", 4000), 800)
  expect_identical(m("t_memory_limit_mb", 300), 0.2 * 512)
  expect_identical(m("t_memory_limit_mb", 0), 0.2 * 512)
  cases <- list(
    list(4096, c(10000, 11000), c(10000, 11000), c(TRUE, FALSE)),
    # 2^27 doubles are exactly 1024 MB, the limit at 5120 MB.
    list(5120, c(2^27, 2^27 + 1, 16384, 16385), c(1, 1, 8192, 8192), c(TRUE, FALSE, TRUE, FALSE)),
    # 102.4 MB lies between 13421772 and 13421773 doubles.
    list(300, c(13421772, 13421773, 0), c(1, 1, 5), c(TRUE, FALSE, TRUE))
  )
  for (case in cases) {
    expect_identical(m("t_fits", case[[2]], case[[3]], case[[1]]), case[[4]], info = case[[1]])
  }
  # The one-argument form reads the memory at the moment of the decision.
  m("t_seam_set", "available_memory_bytes", 300 * 2^20)
  expect_identical(m("t_fits", c(13421772, 13421773), c(1, 1), NULL), c(TRUE, FALSE))
  m("t_seam_set", "available_memory_bytes", -1)
  expect_identical(m("t_fits", c(104857600, 104857601), c(1, 1), NULL), c(TRUE, FALSE))
  # The seam can send every matrix to the block-wise road.
  m("t_seam_set", "memory_limit_mb", 0)
  expect_identical(m("t_fits", c(1, 0), c(1, 7), NULL), c(FALSE, TRUE))
  expect_gt(m("t_seam_read_count", "memory_limit_mb"), 0)
})

test_that("getMaxBlockSize takes the smallest dimension up to the cap and keeps a given size", {
  m <- test_module("algebra_rules")
  big <- function(s, cap) sprintf("Warning: block size %d is bigger than the maximum recomended %d.", s, cap)
  cases <- list(
    list(c(5000L, 100L, 5000L, 100L), 2L, NULL, 100L, character()),
    list(c(50000L, 20000L, 50000L, 20000L), 2L, NULL, 16383L, character()),
    list(c(20000L, 40000L, 30000L, 50000L), 1L, NULL, 20000L, character()),
    list(c(-5L, 100L, 100L, 100L), 2L, NULL, 16383L, character()),  # 2^31 or more seen as an int
    list(c(0L, 100L, 100L, 100L), 2L, NULL, 0L, character()),
    list(c(5000L, 100L, 5000L, 100L), 2L, 20000L, 20000L, big(20000L, 16383L)),
    list(c(5000L, 100L, 5000L, 100L), 2L, 500L, 500L, character()),
    list(c(5000L, 100L, 5000L, 100L), 2L, 16383L, 16383L, character()),
    list(c(5000L, 100L, 5000L, 100L), 2L, 16384L, 16384L, big(16384L, 16383L)),
    list(c(5000L, 100L, 5000L, 100L), 3L, 12000L, 12000L, big(12000L, 10922L)),
    # A factor below 1 counts as 1 rather than dividing by zero.
    list(c(50000L, 40000L, 50000L, 40000L), 0L, NULL, 32767L, character())
  )
  for (case in cases) {
    label <- paste(c(case[[1]], case[[2]], deparse(case[[3]])), collapse = " ")
    got <- with_warnings(m("t_max_block_size", case[[1]], case[[2]], case[[3]], FALSE))
    expect_identical(got$value, case[[4]], info = label)
    expect_identical(got$warnings, case[[5]], info = label)
  }
  expect_error(m("t_max_block_size", c(1L, 1L, 1L, 1L), 2L, "x", FALSE), "^getMaxBlockSize: ")
})

test_that("product block sizes follow the four cases", {
  m <- test_module("algebra_rules")
  cases <- list(
    list(c(100, 100, 100), c(256, 256, 1)),
    list(c(1, 1, 1), c(256, 256, 1)),
    list(c(9999, 9999, 9999), c(8192, 8192, 1)),
    list(c(5000, 5000, 300), c(320, 1024, 0)),
    list(c(100, 50000, 50000), c(3264, 256, 0)),  # q = 1288490188 / 400800 = 3214
    list(c(10000, 10000, 10000), c(10048, 5056, 2)),
    list(c(20000, 20000, 20000), c(5120, 10048, 2)),
    # f = 14188 still leaves room for no inner block; f = 14189 wraps around.
    list(c(28376, 28376, 28376), c(256, 14208, 2)),
    list(c(28378, 28378, 28378), c(16384, 14208, 2)),
    list(c(60000, 60000, 60000), c(16384, 30016, 2)),
    list(c(100000, 100000, 100000), c(8192, 8192, 3)),
    list(c(200000, 150000, 100000), c(8192, 8192, 3)),
    # Empty products have defined sizes.
    list(c(0, 0, 0), c(256, 256, 0)),
    list(c(0, 0, 5000), c(5056, 256, 0)),
    list(c(0, 7, 7), c(256, 256, 0))
  )
  for (case in cases) {
    abc <- case[[1]]
    expect_identical(m("t_mult_blocks", abc[1], abc[2], abc[3]), case[[2]],
                     info = paste(abc, collapse = " x "))
  }
})

test_that("every parallel region of the library states its thread count", {
  root <- source_root()
  files <- c(list.files(file.path(root, "corvane"), recursive = TRUE, full.names = TRUE),
             list.files(file.path(root, "src"), pattern = "\\.(c|cpp|h|hpp)$", recursive = TRUE,
                        full.names = TRUE))
  offending <- character()
  for (f in files) {
    lines <- readLines(f, warn = FALSE)
    code <- !grepl("^\\s*(//|\\*|/\\*)", lines) & !grepl("^\\s*#\\s*define", lines)
    marked <- grepl("thread-rule:", lines) | grepl("thread-rule:", c("", head(lines, -1)))
    region <- code & grepl("^\\s*#\\s*pragma\\s+omp\\s+parallel", lines) & !grepl("num_threads\\(", lines)
    setter <- code & grepl("omp_set_num_threads\\s*\\(", lines)
    bad <- which((region | setter) & !marked)
    if (length(bad)) offending <- c(offending, paste0(f, ":", bad, ": ", trimws(lines[bad])))
  }
  expect_identical(offending, character())
})
