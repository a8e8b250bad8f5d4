# A held file survives a failed call: no HDF5 handle of a file stays open
# while that file's bytes are rolled back. A fault at every write of a held
# file's call (its hold, the write, a second write through the hold, its
# release), for a re-save, an attribute write and a call that writes the
# held file and another file, leaves the file as before or as after each
# call, in the process that goes on (through the hold) and in a new one,
# and the hold goes on working.

hf_tables <- function(k = 1) {
  set.seed(41)
  mk <- function(r, p, pre) matrix(rnorm(r * p) * k, r, p, dimnames = list(sprintf("P%02d", 1:r), paste0(pre, 1:p)))
  list(a = mk(40, 6, "a"), b = mk(40, 12, "b"), c = mk(30, 3, "c"))
}

# What a new process reads of the file: the tables of "src", the attributes
# of "src/a" and whether "more/z" (the second write through the hold) is there.
hf_state <- function(f) {
  list(tables = stored(f, "src", c("a", "b", "c")), attrs = zq("_zelqa_zelqa_read_attrs_rcpp", f, "src", "a"))
}
# The file every run starts from a copy of, in the folder `d`.
hf_base <- function(d) {
  base <- file.path(d, "base.h5")
  write_tables(base, "src", hf_tables())
  base
}
hf_has_more <- function(f) "z" %in% tryCatch(zq("_zelqa_zelqa_list_group_rcpp", f, "more"), error = function(e) character())

test_that("a fault at any write of a held file's calls leaves it as before or after each call, and the hold working", {
  so <- build_test_module("faults")
  d <- normalizePath(withr::local_tempdir())
  base <- hf_base(d)
  x <- hf_tables(10)$b
  for (what in c("save_audit", "write_attrs", "two")) {
    res <- fault_child(so, function(call, kills, failures, base, x, what, dir) {
      copy <- function() {
        g <- tempfile(fileext = ".h5", tmpdir = dir)
        file.copy(base, g)
        g
      }
      say <- function(expr) tryCatch({ force(expr); "ok" }, error = conditionMessage)
      # hold, the write (of the held file `f`, and of `g` for "two"), a read
      # and a second write through the hold, the release; the fault at
      # operation n (0: none).
      run <- function(f, g, n, kind) {
        call("t_set_fault", n, kind)
        h <- NULL
        out <- list(f = f, g = g, hold = say(h <- call("t_hold", f)))
        out$after_hold <- call("t_operations")
        if (is.null(h)) return(out)
        out$wrote <- say(if (what == "two") call("t_case_two", f, g, x) else call("t_case", what, f, x))
        out$after_write <- call("t_operations")
        out$same <- list(tables = call("t_read_tables", f, "src", c("a", "b", "c"))$tables,
                         attrs = call("t_read_attrs", f, "src", "a"))
        out$more <- say(call("t_save", f, "more", list(z = matrix(1:4 / 4, 2, 2, dimnames = list(c("r1", "r2"), c("v1", "v2"))))))
        out$released <- say(call("t_release", h))
        out$operations <- call("t_operations")
        out
      }
      clean <- run(copy(), copy(), 0, 1)
      n <- clean$operations
      failed <- lapply(seq_len(n), function(i) run(copy(), copy(), i, 1 + (i %% 2 == 0)))
      gc()  # (releases the holds whose call failed, before the forks)
      killed <- lapply(seq_len(n), function(i) c(copy(), copy()))
      survived <- kills(n, function(i) run(killed[[i]][1], killed[[i]][2], i, 3))
      list(clean = clean, failed = failed, killed = killed, survived = survived)
    }, list(base = base, x = x, what = what, dir = d))
    before <- hf_state(base)
    after <- hf_state(res$clean$f)
    expect_false(identical(before, after), label = what)
    g_before <- stored(base, "src", "b")
    g_after <- stored(res$clean$g, "src", "b")
    # The state of the file `f` (or `g`) of a run: it opens with an
    # independent reader, no journal is left, and it is `want`.
    expect_file <- function(f, want, label) {
      h <- tryCatch(hdf5r::H5File$new(f, mode = "r"), error = function(e) NULL)
      expect_false(is.null(h), label = paste(label, ": hdf5r opens the file"))
      if (!is.null(h)) h$close_all()
      expect_identical(want, TRUE, label = label)
      expect_false(file.exists(paste0(f, "-journal")), label = paste(label, ": no journal left"))
    }
    for (i in seq_along(res$failed)) {
      r <- res$failed[[i]]
      label <- sprintf("%s, fault at operation %d", what, i)
      if (r$hold != "ok") {
        expect_match(r$hold, if (i %% 2 == 0) "Input/output error" else "No space left on device", fixed = TRUE,
                     label = label)
        expect_file(r$f, identical(hf_state(r$f), before), paste(label, ": a failed hold"))
        next
      }
      committed <- function(f) r$wrote == "ok" || grepl(paste0("committed: '", f, "'"), r$wrote, fixed = TRUE)
      # In this process, through the hold, right after the call: as before
      # or as after it, as a new process reads it. (A failure in the journal
      # of the second file's commit does not always name the held file
      # committed before it: for "two", either state, the same everywhere.)
      now <- hf_state(r$f)
      expect_identical(r$same, now, label = paste(label, ": read through the hold and in a new process"))
      if (what == "two" && !committed(r$f)) {
        expect_file(r$f, identical(now, before) || identical(now, after), label)
        next
      }
      expect_identical(r$same, if (committed(r$f)) after else before, label = paste(label, ": read through the hold"))
      # The hold goes on working: the second write through it took, unless
      # the fault met it.
      if (r$wrote != "ok") expect_identical(r$more, "ok", label = paste(label, ": a later write through the hold"))
      expect_identical(hf_has_more(r$f), r$more == "ok", label = paste(label, ": what the later write left"))
      # In a new process.
      expect_file(r$f, identical(hf_state(r$f), if (committed(r$f)) after else before), label)
      if (what == "two") {
        expect_file(r$g, identical(stored(r$g, "src", "b"), if (committed(r$g)) g_after else g_before),
                    paste(label, ": the other file"))
      }
    }
    expect_false(any(res$survived), label = paste(what, ": every kill ended the process"))
    for (i in seq_along(res$killed)) {
      f <- res$killed[[i]][1]
      label <- sprintf("%s, killed at operation %d", what, i)
      zq("_zelqa_zelqa_list_group_rcpp", f, "src")  # (rolls back what the kill left)
      got <- hf_state(f)
      want <- if (i <= res$clean$after_hold) list(before) else if (i > res$clean$after_write) list(after) else
        list(before, after)
      expect_file(f, any(vapply(want, identical, TRUE, got)), label)
    }
  }
})

test_that("a held file that cannot be opened again is named in the call's error, with why, after the call's own", {
  # (1) A re-save through a hold with an I/O error at write k and at every
  # write after it: where the held file, closed to be flushed, cannot be
  # opened again, the call's error ends with "the hold of '<file>' was
  # closed: ..." (after the call's own error and its rollback's failure) and
  # the hold stays without a handle. (2) The hold's own call, with an I/O
  # error at write k (its commit) and another j writes later (its rollback,
  # or the reopening of the held file after it): the reopening's failure is
  # named after the call's own, never in its place.
  so <- build_test_module("faults")
  d <- normalizePath(withr::local_tempdir())
  base <- hf_base(d)
  x <- hf_tables(10)$b
  res <- fault_child(so, function(call, kills, failures, base, x, dir) {
    copy <- function() {
      g <- tempfile(fileext = ".h5", tmpdir = dir)
      file.copy(base, g)
      g
    }
    say <- function(expr) tryCatch({ force(expr); "ok" }, error = conditionMessage)
    probe <- copy()
    h <- call("t_hold", probe)
    n <- call("t_save_knobs", probe, "src", list(b = x), c(fault_write_number = 1e15))
    call("t_release", h)
    later <- lapply(seq_len(n + 6), function(k) {
      f <- copy()
      h <- call("t_hold", f)
      e <- say(call("t_save_knobs", f, "src", list(b = x), c(fault_write_number = k, fault_write_kind = 2,
                                                             fault_write_onward = 1)))
      call("t_seam", "fault_write_number", NULL)
      list(f = f, e = e, open = call("t_is_open", h), released = say(call("t_release", h)))
    })
    call("t_set_fault", 0, 1)
    h <- call("t_hold", copy())
    m <- call("t_operations")
    call("t_release", h)
    own <- list()
    for (k in seq_len(m)) for (j in 1:8) {
      f <- copy()
      call("t_set_fault", k, 2)
      call("t_seam", "fault_write_again", k + j)
      own[[length(own) + 1]] <- list(f = f, e = say(call("t_hold", f)))
      call("t_seam", "fault_write_number", NULL)
    }
    list(later = later, own = own)
  }, list(base = base, x = x, dir = d))
  eio <- ": Input/output error"
  kept <- "its journal is kept, and the file is opened again only once a call has rolled it back"
  before <- hf_state(base)
  # The file in a new process (this one): the first call rolls back a journal
  # kept beside it, and then it reads as before the call.
  expect_as_before <- function(f, label) {
    got <- hf_state(f)
    expect_false(file.exists(paste0(f, "-journal")), label = paste(label, ": the next call rolled the journal back"))
    expect_identical(got, before, label = paste(label, ": as before the call"))
  }
  closed <- 0
  for (k in seq_along(res$later)) {
    r <- res$later[[k]]
    f <- r$f
    label <- sprintf("a held file's call, an I/O error from write %d on", k)
    expect_identical(r$released, "ok", label = label)
    # (Past the call's last write, or at the commit's mark, its step 4: the
    # call's writes are kept.)
    if (r$e == "ok" || grepl("keeps the call's writes, whole", r$e, fixed = TRUE)) next
    if (r$open) {
      expect_false(grepl("the hold of", r$e, fixed = TRUE), label = paste(label, ":", r$e))
    } else {
      closed <- closed + 1
      j <- paste0(f, "-journal")
      # (A file whose rollback failed is not opened again: HDF5 would write
      # over what its kept journal gives back.)
      # (Or, a fault met while it was closed to be flushed before the
      # commit: it could not be opened again then.)
      head <- paste0("; Rolling back '", f, "' failed; its journal '", j,
                     "' is kept, and the next call that opens the file rolls it back", eio, "; the hold of '", f,
                     "' was closed: ")
      at <- regexpr(head, r$e, fixed = TRUE)
      why <- if (at > 0) substring(r$e, at + nchar(head)) else ""
      reopen <- startsWith(why, "it could not be opened again (") && endsWith(why, ")")
      expect_true(at > 1 && grepl(eio, substr(r$e, 1, at - 1), fixed = TRUE) && (why == kept || reopen),
                  label = paste(label, ":", r$e))
    }
    expect_as_before(f, label)
  }
  expect_gte(closed, 1)
  whys <- character()
  misfits <- 0
  for (i in seq_along(res$own)) {
    r <- res$own[[i]]
    f <- r$f
    j <- paste0(f, "-journal")
    label <- sprintf("the hold's own call, case %d", i)
    expect_false(identical(r$e, "ok"), label = label)
    parts <- regmatches(r$e, regexec(paste0("^(.+); the hold of '", f, "' was closed: (.+)$"), r$e, fixed = FALSE))[[1]]
    if (length(parts) == 3) {
      # The call's own error first (its cause too), then why the reopening
      # failed, with its own cause or the journal that stands in its way.
      expect_match(parts[2], "Input/output error", fixed = TRUE, label = label)
      forms <- c(create = paste0("Cannot create the journal '", j, "' of '", f, "'", eio),
                 journal = paste0("Writing the journal '", j, "' of '", f, "' failed", eio),
                 written = paste0("Writing '", f, "' failed", eio),
                 kept = kept)
      stands <- startsWith(parts[3], paste0("Cannot create the journal '", j, "' of '", f, "': ")) &&
        grepl("stands at its name", parts[3], fixed = TRUE)
      expect_true(parts[3] %in% forms || stands, label = paste(label, ":", parts[3]))
      whys <- c(whys, names(forms)[forms == parts[3]])
      if (identical(parts[2], paste0("Writing '", f, "' failed", eio)) && identical(parts[3], forms[["create"]])) {
        whys <- c(whys, "whole")
      }
    } else {
      expect_false(grepl("the hold of", r$e, fixed = TRUE), label = paste(label, ":", r$e))
    }
    # (Left out: the call's writes kept whole; and a rollback that failed
    # whose kept journal the file no longer fits: such a journal is never
    # applied, and the reads say so. Rare, and counted below.)
    expect_false(grepl("does not fit", r$e, fixed = TRUE), label = paste(label, ":", r$e))
    if (!grepl("keeps the call's writes, whole", r$e, fixed = TRUE)) {
      misfit <- FALSE
      got <- withCallingHandlers(hf_state(f), warning = function(w) {
        if (!grepl("does not fit the file", conditionMessage(w), fixed = TRUE)) return()
        misfit <<- TRUE
        invokeRestart("muffleWarning")
      })
      if (misfit) {
        misfits <- misfits + 1
        next
      }
      expect_false(file.exists(j), label = paste(label, ": the next call rolled the journal back"))
      expect_identical(got, before, label = paste(label, ": as before the call"))
      expect_identical(unname(tools::md5sum(f)), unname(tools::md5sum(base)), label = label)
    }
  }
  # The full text of one: "Writing '<file>' failed: Input/output error; the
  # hold of '<file>' was closed: Cannot create the journal '<file>-journal' of
  # '<file>': Input/output error".
  expect_true(all(c("create", "journal", "written", "whole") %in% whys), label = paste(unique(whys), collapse = " "))
  expect_lte(misfits, 4)
})
