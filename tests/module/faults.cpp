// Test-only routines that run the small writing calls of the file layer and
// the store with a fault injected at one of their writes: the Nth write,
// truncation or sync to a file or its journal fails with ENOSPC or EIO, or
// ends the process. Built by the test suite with CORVANE_TEST_SEAM.
#include <Corvane>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "frame/frame.h"
#include "io/file_contract.cpp"
#include "tables/attributes.cpp"
#include "tables/attribute_front_ends.cpp"
#include "tables/audit.cpp"
#include "tables/held_files.cpp"

using namespace zelqa::frame;

namespace {

std::unique_ptr<Corvane::hdf5File> open_rw(const std::string& path) {
  std::unique_ptr<Corvane::hdf5File> f(new Corvane::hdf5File(path, false));
  f->openFile("rw");
  return f;
}

// Runs one call of the table of cases on the file `path`:
//   save_audit  re-saves table "b" of group "src" (and its names)
//   write_full  overwrites "src/c" with its names
//   write_attrs writes two attributes of "src/a"
//   create      creates "src/c" again, with overwrite
//   subset      rows 1, 3, 5 of "src/a" into "out/sub"
//   move        "src/a" onto the existing "src/c", with overwrite
//   copy        "src/a" into "cp/a2" of the same file
void run_case(const std::string& what, const std::string& path, SEXP x) {
  const Rcpp::NumericMatrix m(x);
  Rcpp::List dn = Rcpp::List(m.attr("dimnames"));
  if (what == "save_audit") {
    zelqa_save_audit_rcpp(path, "src", Rcpp::List::create(Rcpp::Named("b") = m), Rcpp::List());
  } else if (what == "write_full") {
    Eigen::MatrixXd X = Rcpp::as<Eigen::MatrixXd>(x);
    SEXP rn = dn[0], cn = dn[1];
    zelqa::write_full(path, "src", "c", X, 6, Rcpp::Nullable<Rcpp::CharacterVector>(rn),
                      Rcpp::Nullable<Rcpp::CharacterVector>(cn), true);
  } else if (what == "write_attrs") {
    zelqa_write_attrs_rcpp(path, "src", "a",
                           Rcpp::List::create(Rcpp::Named("run") = "second", Rcpp::Named("k") = 2.5));
  } else if (what == "create") {
    auto f = open_rw(path);
    Corvane::hdf5Dataset ds(f.get(), "src", "c", true);
    ds.createDataset(static_cast<hsize_t>(m.nrow()), static_cast<hsize_t>(m.ncol()), "real", 6);
  } else if (what == "subset") {
    Corvane::hdf5Dataset ds(path, "src/a", false);
    ds.openDataset();
    ds.createSubsetDataset({1, 3, 5}, true, "out", "sub");
  } else if (what == "move") {
    Corvane::hdf5Dataset ds(path, "src/a", false);
    ds.openDataset();
    ds.moveDataset("src/c", true);
  } else if (what == "copy") {
    Corvane::hdf5Dataset ds(path, "src/a", false);
    ds.openDataset();
    ds.copyToFile(path, "cp", "a2", 7, false);
  } else {
    throw std::invalid_argument("unknown case " + what);
  }
}

// Sets the fault of kind `kind` at operation `n` (0: none), the counts of
// operations started afresh.
void set_fault(SEXP n, SEXP kind) {
  Corvane::test_seam::clear_all();
  const double at = as_double(n);
  Corvane::test_seam::set("fault_write_number", at > 0 ? at : 1e15);
  Corvane::test_seam::set("fault_write_kind", as_double(kind));
}

// The operations counted so far.
SEXP operations() {
  return Rf_ScalarReal(static_cast<double>(Corvane::test_seam::read_count("fault_write_number")));
}

}  // namespace

extern "C" {

// Runs the case `what` on `path` with the fault of kind `kind` (1 ENOSPC,
// 2 EIO, 3 end of the process) at operation `n` (0: no fault). Returns the
// number of operations the call made on its files and journals.
SEXP t_fault_case(SEXP what, SEXP path, SEXP x, SEXP n, SEXP kind) {
  return call([&]() -> SEXP {
    set_fault(n, kind);
    struct Clear {
      ~Clear() { Corvane::test_seam::clear_all(); }
    } clear;
    run_case(as_string(what), as_string(path), x);
    return operations();
  });
}

// The fault of kind `kind` at operation `n` (0: none) for the calls that
// follow, the counts started afresh, until the next call that sets one;
// t_case() runs a case under it, t_operations() counts.
SEXP t_set_fault(SEXP n, SEXP kind) {
  return call([&]() -> SEXP {
    set_fault(n, kind);
    return R_NilValue;
  });
}
SEXP t_case(SEXP what, SEXP path, SEXP x) {
  return call([&]() -> SEXP {
    run_case(as_string(what), as_string(path), x);
    return R_NilValue;
  });
}
// As t_fault_case, but the fault stays set through the call's commit, whose
// operations count too (until the next call that sets a fault):
// t_operations() then tells the operations of the whole call.
SEXP t_fault_whole(SEXP what, SEXP path, SEXP x, SEXP n, SEXP kind) {
  return call([&]() -> SEXP {
    set_fault(n, kind);
    run_case(as_string(what), as_string(path), x);
    return R_NilValue;
  });
}
SEXP t_operations() {
  return call([&]() -> SEXP { return operations(); });
}
// Re-saves table "b" of group "src" in two files, in one call.
SEXP t_case_two(SEXP path1, SEXP path2, SEXP x) {
  return call([&]() -> SEXP {
    run_case("save_audit", as_string(path1), x);
    run_case("save_audit", as_string(path2), x);
    return R_NilValue;
  });
}

// Held files and reads, for a child process that loads only this module.
SEXP t_hold(SEXP path) {
  return call([&]() -> SEXP { return zelqa_hold_file_rcpp(as_string(path)); });
}
SEXP t_release(SEXP handle) {
  return call([&]() -> SEXP {
    zelqa_release_file_rcpp(handle);
    return R_NilValue;
  });
}
SEXP t_is_open(SEXP handle) {
  return call([&]() -> SEXP { return Rf_ScalarLogical(zelqa_file_is_open_rcpp(handle)); });
}
SEXP t_read_tables(SEXP path, SEXP group, SEXP names) {
  return call([&]() -> SEXP { return zelqa_read_audit_rcpp(as_string(path), as_string(group), as_strings(names)); });
}
SEXP t_read_attrs(SEXP path, SEXP group, SEXP name) {
  return call([&]() -> SEXP { return zelqa_read_attrs_rcpp(as_string(path), as_string(group), as_string(name)); });
}
SEXP t_save(SEXP path, SEXP group, SEXP tables) {
  return call([&]() -> SEXP {
    zelqa_save_audit_rcpp(as_string(path), as_string(group), Rcpp::List(tables), Rcpp::List());
    return R_NilValue;
  });
}
SEXP t_open_files() {
  return call([&]() -> SEXP {
    Rcpp::NumericVector out = {static_cast<double>(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE)),
                               static_cast<double>(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_DATASET)),
                               static_cast<double>(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_GROUP)),
                               static_cast<double>(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_DATATYPE)),
                               static_cast<double>(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ATTR))};
    return out;
  });
}

// Saves `tables` into `group` of `path` with the fault of kind `kind` at
// operation `n` (0: none), as t_fault_case; returns the operations counted
// by the end of the save. The fault stays set through the call's commit (the
// operations after that count), until the next call that sets one.
SEXP t_save_fault(SEXP path, SEXP group, SEXP tables, SEXP n, SEXP kind) {
  return call([&]() -> SEXP {
    set_fault(n, kind);
    zelqa_save_audit_rcpp(as_string(path), as_string(group), Rcpp::List(tables), Rcpp::List());
    return operations();
  });
}

// Sets (or, with NULL, clears) a knob of the test seam.
SEXP t_seam(SEXP name, SEXP value) {
  return call([&]() -> SEXP {
    if (Rf_isNull(value)) {
      Corvane::test_seam::clear(as_string(name));
    } else {
      Corvane::test_seam::set(as_string(name), as_double(value));
    }
    return R_NilValue;
  });
}

// Re-saves `tables` into `group` of `path` and, while the file is still open
// (its objects alive), raises an R error straight from R's API, as a refused
// allocation or a failed type check would: a long jump through the call's
// C++ frames. `where` 0 jumps before anything is written, 1 after the save.
SEXP t_save_then_r_error(SEXP path, SEXP group, SEXP tables, SEXP where) {
  return call([&]() -> SEXP {
    const std::string file = as_string(path);
    std::unique_ptr<Corvane::hdf5File> held = open_rw(file);
    if (as_int(where) == 0) Rf_error("an R error before the save");
    zelqa_save_audit_rcpp(file, as_string(group), Rcpp::List(tables), Rcpp::List());
    Corvane::hdf5Dataset ds(held.get(), as_string(group), Rcpp::as<std::vector<std::string>>(Rcpp::List(tables).names())[0], false);
    ds.openDataset();
    (void)VECTOR_ELT(Rf_ScalarReal(1), 0);  // R's own check: a long jump
    return R_NilValue;
  });
}

// Saves `tables` into `group` of `path` and then, the file still open, meets
// an R error or an interrupt as R code run inside a call would: `how` 0
// evaluates `fun()` through Rcpp (an R error there reaches the call as
// Rcpp's LongjumpException), 1 throws Rcpp's interrupt.
SEXP t_save_then(SEXP path, SEXP group, SEXP tables, SEXP how, SEXP fun) {
  return call([&]() -> SEXP {
    const std::string file = as_string(path);
    std::unique_ptr<Corvane::hdf5File> held = open_rw(file);
    zelqa_save_audit_rcpp(file, as_string(group), Rcpp::List(tables), Rcpp::List());
    if (as_int(how) == 1) throw Rcpp::internal::InterruptedException();
    Rcpp::Shield<SEXP> expr(Rf_lang1(fun));
    Rcpp::Rcpp_fast_eval(expr, R_GlobalEnv);
    return R_NilValue;
  });
}

// Saves `tables` into `group` of `path` with the fault of kind `kind` at
// operation `n` (0: none), as t_save_fault, and then fails with an error of
// its own: the call, which only added finished tables, is committed, and a
// fault past the save falls in that commit.
SEXP t_save_then_fail(SEXP path, SEXP group, SEXP tables, SEXP n, SEXP kind) {
  return call([&]() -> SEXP {
    set_fault(n, kind);
    zelqa_save_audit_rcpp(as_string(path), as_string(group), Rcpp::List(tables), Rcpp::List());
    throw std::runtime_error("the call's own failure");
  });
}

// Saves `tables` into `group` of two files in one call, with the fault of
// kind `kind` at operation `n` (0: none), as t_save_fault.
SEXP t_save_two(SEXP path1, SEXP path2, SEXP group, SEXP tables, SEXP n, SEXP kind) {
  return call([&]() -> SEXP {
    set_fault(n, kind);
    zelqa_save_audit_rcpp(as_string(path1), as_string(group), Rcpp::List(tables), Rcpp::List());
    zelqa_save_audit_rcpp(as_string(path2), as_string(group), Rcpp::List(tables), Rcpp::List());
    return operations();
  });
}

// Saves `tables` into `group` of `path` with the knobs `knobs` of the test
// seam (a named numeric vector: a first and a second fault, a refused
// deletion of the journal, ...), the counts started afresh; returns the
// operations counted by the end of the save. The knobs stay set through the
// call's commit, until the next call that sets knobs.
SEXP t_save_knobs(SEXP path, SEXP group, SEXP tables, SEXP knobs) {
  return call([&]() -> SEXP {
    Corvane::test_seam::clear_all();
    Rcpp::NumericVector v(knobs);
    Rcpp::CharacterVector names(v.attr("names"));
    for (R_xlen_t i = 0; i < v.size(); ++i) Corvane::test_seam::set(Rcpp::as<std::string>(names[i]), v[i]);
    zelqa_save_audit_rcpp(as_string(path), as_string(group), Rcpp::List(tables), Rcpp::List());
    return operations();
  });
}

// Runs R's garbage collector inside a call (finalisers run there) and
// returns the number of files open right after it.
SEXP t_gc_in_call() {
  return call([&]() -> SEXP {
    (void)Corvane::r_guarded([]() {
      R_gc();
      return 0;
    });
    return Rf_ScalarReal(static_cast<double>(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE)));
  });
}

// Holds the call lock of `path` shared, as a reader does, without rolling
// back anything beside it; creates the file `marker`, then waits (at most two
// minutes) for the file `go`.
SEXP t_hold_shared(SEXP path, SEXP marker, SEXP go) {
  return call([&]() -> SEXP {
    Corvane::call_lock::CallLock lock;
    lock.shared(as_path(path));
    FILE* out = std::fopen(as_path(marker).c_str(), "w");
    if (out != nullptr) std::fclose(out);
    const std::string gofile = as_path(go);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    struct stat st;
    while (::stat(gofile.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return R_NilValue;
  });
}

// Reads the tables `names` of `group` of `path`; returns them with the
// number of times the read asked whether a journal beside the file was to be
// rolled back ($polls) and the number of journals it parsed ($parses).
SEXP t_read_counting(SEXP path, SEXP group, SEXP names) {
  return call([&]() -> SEXP {
    Corvane::test_seam::clear_all();
    Rcpp::List got = zelqa_read_audit_rcpp(as_string(path), as_string(group), as_strings(names));
    return Rcpp::List::create(
        Rcpp::Named("tables") = got["tables"],
        Rcpp::Named("polls") = static_cast<double>(Corvane::test_seam::read_count("journal_recovery_polls")),
        Rcpp::Named("parses") = static_cast<double>(Corvane::test_seam::read_count("journal_parses")));
  });
}

// Outside any routine call, as a program using the store directly: opens
// `path` for writing, creates the dataset "src/c" (3 x 4), and closes the file
// (its commit) with the fault of kind `kind` at operation `n` (0: none).
// Returns the failure's text ("" when none) and the operations counted.
SEXP t_write_outside_call(SEXP path, SEXP n, SEXP kind) {
  std::string text;
  double ops = 0;
  try {
    set_fault(n, kind);
    {
      auto f = open_rw(as_string(path));
      {
        Corvane::hdf5Dataset ds(f.get(), "src", "c", true);
        ds.createDataset(3, 4, "real", 6);
      }
      f->close_file();
    }
    ops = static_cast<double>(Corvane::test_seam::read_count("fault_write_number"));
  } catch (Corvane::StorageError& e) {
    text = e.message();
  } catch (std::exception& e) {
    text = std::string("unexpected: ") + e.what();
  }
  Corvane::test_seam::clear_all();
  Rcpp::List out = Rcpp::List::create(Rcpp::Named("text") = text, Rcpp::Named("operations") = ops);
  return out;
}

// The bytes written to journals by this module so far.
SEXP t_journal_bytes() {
  return call([&]() -> SEXP { return Rf_ScalarReal(static_cast<double>(Corvane::journal::journal_bytes_written())); });
}

}  // extern "C"
