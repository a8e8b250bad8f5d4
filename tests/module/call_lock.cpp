// Test-only routines for the call lock: a re-save of several tables in one
// routine call that pauses after the first table until a file appears (with
// knobs: call_lock_no_ofd stands for a kernel without OFD locks), a
// reader that keeps its file open until a file appears, reads with a chosen
// bound on the lock's wait, a reader whose recovery of a journal pauses under
// the exclusive lock, and a write of attributes whose file fails to close.
// Built by the test suite with CORVANE_TEST_SEAM.
#include <Corvane>

#include <chrono>
#include <thread>

#include "frame/frame.h"
#include "io/file_contract.cpp"
#include "tables/attributes.cpp"
#include "tables/attribute_front_ends.cpp"
#include "tables/audit.cpp"
#include "tables/held_files.cpp"

using namespace zelqa::frame;

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Creates the file `marker`, then waits (at most two minutes) for the file
// `go`.
void signal_and_wait(const std::string& marker, const std::string& go) {
  FILE* out = std::fopen(marker.c_str(), "w");
  if (out != nullptr) std::fclose(out);
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!exists(go) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The knobs `names` set to `values` for the rest of the call.
struct Knobs {
  Knobs(SEXP knobs) {
    Corvane::test_seam::clear_all();
    Rcpp::NumericVector v(knobs);
    if (v.size() == 0) return;
    Rcpp::CharacterVector names(v.attr("names"));
    for (R_xlen_t i = 0; i < v.size(); ++i) {
      Corvane::test_seam::set(Rcpp::as<std::string>(names[i]), v[i]);
    }
  }
  ~Knobs() { Corvane::test_seam::clear_all(); }
};

}  // namespace

extern "C" {

// Re-saves each table of `tables` (a named list) into group `group` of
// `path`, one table at a time, all in one routine call, with the knobs
// `knobs`; after the first table, creates the file `marker` and waits (at
// most two minutes) for the file `go`.
SEXP t_cl_resave_paused(SEXP path, SEXP group, SEXP tables, SEXP marker, SEXP go, SEXP knobs) {
  return call([&]() -> SEXP {
    Knobs k(knobs);
    const std::string f = as_path(path), g = as_string(group), m = as_path(marker), gofile = as_path(go);
    Rcpp::List tabs(tables);
    Rcpp::CharacterVector names(tabs.attr("names"));
    for (R_xlen_t i = 0; i < tabs.size(); ++i) {
      Rcpp::List one = Rcpp::List::create(tabs[i]);
      one.attr("names") = Rcpp::CharacterVector::create(names[i]);
      zelqa_save_audit_rcpp(f, g, one, Rcpp::List());
      if (i == 0) signal_and_wait(m, gofile);
    }
    return R_NilValue;
  });
}

// Opens `path` for reading (holding its call lock shared), creates the file
// `marker`, waits (at most two minutes) for the file `go`, then closes it.
SEXP t_cl_hold_read(SEXP path, SEXP marker, SEXP go) {
  return call([&]() -> SEXP {
    Corvane::hdf5File file(as_path(path), false);
    file.openFile("r");
    signal_and_wait(as_path(marker), as_path(go));
    return R_NilValue;
  });
}

// Reads the tables `names` of `group` with the knobs `knobs` (a named numeric
// vector: call_lock_wait_ms, reader_recovery_pause_ms, fault_write_number...).
SEXP t_cl_read(SEXP path, SEXP group, SEXP names, SEXP knobs) {
  return call([&]() -> SEXP {
    Knobs k(knobs);
    return zelqa_read_audit_rcpp(as_path(path), as_string(group), as_strings(names))["tables"];
  });
}

// Re-saves the tables `tables` into `group` with the knobs `knobs`; returns
// the number of operations on the file and its journal (the read count of
// fault_write_number, set beyond reach when the knobs leave it out).
SEXP t_cl_save(SEXP path, SEXP group, SEXP tables, SEXP knobs) {
  return call([&]() -> SEXP {
    Knobs k(knobs);
    double n;
    if (!Corvane::test_seam::lookup("fault_write_number", n)) Corvane::test_seam::set("fault_write_number", 1e15);
    zelqa_save_audit_rcpp(as_path(path), as_string(group), Rcpp::List(tables), Rcpp::List());
    return Rf_ScalarReal(static_cast<double>(Corvane::test_seam::read_count("fault_write_number")));
  });
}

// Writes the attributes `attrs` of `name` in `group` with the knobs `knobs`
// (trust_persisted_free_space: the close of a file whose persisted
// free-space information is stale fails).
SEXP t_cl_write_attrs(SEXP path, SEXP group, SEXP name, SEXP attrs, SEXP knobs) {
  return call([&]() -> SEXP {
    Knobs k(knobs);
    zelqa_write_attrs_rcpp(as_path(path), as_string(group), as_string(name), Rcpp::List(attrs));
    return R_NilValue;
  });
}

}  // extern "C"
