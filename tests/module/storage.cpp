// Test-only routines over the storage classes that no registered routine
// reaches directly. Built by the test suite with CORVANE_TEST_SEAM.
#include <Corvane>

#include "frame/frame.h"

using namespace zelqa::frame;

extern "C" {

SEXP t_split(SEXP path) {
  return call([&]() -> SEXP {
    Corvane::ElementPath p = Corvane::SplitElementName(as_string(path));
    return Rcpp::CharacterVector::create(p.path, p.element);
  });
}

SEXP t_file_ctor1(SEXP path) {
  return call([&]() -> SEXP {
    Corvane::hdf5File f(as_string(path), false);
    return Rcpp::CharacterVector::create(f.getFilePath(), f.getFilename(), f.getFullPath());
  });
}

SEXP t_file_ctor2(SEXP dir, SEXP name) {
  return call([&]() -> SEXP {
    Corvane::hdf5File f(as_string(dir), as_string(name), nullptr, false);
    return Rcpp::CharacterVector::create(f.getFilePath(), f.getFilename(), f.getFullPath());
  });
}

// createFile's result code; the file is closed again when the object ends.
SEXP t_create(SEXP path, SEXP overwrite) {
  return call([&]() -> SEXP {
    Corvane::hdf5File f(as_string(path), as_bool(overwrite));
    int code = f.createFile();
    bool owns = f.getOwnsFile() && f.getFileptr() != nullptr;
    return Rcpp::List::create(Rcpp::Named("code") = code, Rcpp::Named("owns") = owns);
  });
}

// Opens with the given mode and reports the access the handle got.
SEXP t_open_intent(SEXP path, SEXP mode) {
  return call([&]() -> SEXP {
    Corvane::hdf5File f(as_string(path), false);
    f.openFile(as_string(mode));
    unsigned intent = 0;
    H5Fget_intent(f.getFileptr()->getId(), &intent);
    return Rcpp::wrap((intent & H5F_ACC_RDWR) ? "rw" : "r");
  });
}

SEXP t_is_open(SEXP path) {
  return call([&]() -> SEXP {
    Corvane::hdf5File f(as_string(path), false);
    return Rcpp::wrap(f.isOpenInCurrentProcess());
  });
}

// Opens the file and then fails the way a storage method does: the file
// object must be destroyed (and its file closed) before R sees the error.
SEXP t_open_then_fail(SEXP path, SEXP message) {
  return call([&]() -> SEXP {
    Corvane::hdf5File f(as_string(path), false);
    f.openFile("r");
    Corvane::raise_storage_error(as_string(message));
  });
}

// The same failure wrapped the way a front end handles standard exceptions:
// the storage text must pass through unprefixed.
SEXP t_front_end_passes_storage_error(SEXP message) {
  return call([&]() -> SEXP {
    try {
      Corvane::raise_storage_error(as_string(message));
    } catch (std::exception& e) {
      Rcpp::stop(std::string("front_end error: ") + e.what());
    }
    return R_NilValue;
  });
}

// Many threads make their first use of the lock at the same moment; each then
// takes and releases it a number of times. Returns the total count of
// critical sections entered, which equals threads * rounds only if the lock
// excluded them from each other.
SEXP t_lock_race(SEXP threads, SEXP rounds) {
  return call([&]() -> SEXP {
    int nt = as_int(threads), nr = as_int(rounds);
    long counter = 0;
    Corvane::ParallelFailure failure;
#pragma omp parallel num_threads(nt)
    {
      for (int r = 0; r < nr; ++r) {
        try {
          Corvane::HDF5LockGuard guard;
          long seen = counter;
          counter = seen + 1;
        } catch (...) {
          failure.record();
        }
      }
    }
    failure.raise_if_failed();
    return Rcpp::wrap(static_cast<double>(counter));
  });
}

// A failure thrown on a worker thread reaches R, after the region, with its
// exact text.
SEXP t_worker_failure(SEXP message) {
  return call([&]() -> SEXP {
    std::string text = as_string(message);
    Corvane::ParallelFailure failure;
#pragma omp parallel for num_threads(4) schedule(dynamic, 1)
    for (int i = 0; i < 64; ++i) {
      if (failure.failed()) continue;
      try {
        if (i == 17) Corvane::raise_storage_error(text);
      } catch (...) {
        failure.record();
      }
    }
    failure.raise_if_failed();
    return R_NilValue;
  });
}

// Two datasets of one file, "a" (plain) and "b" (internal class), each used
// by storage calls inside a region; the calls on `culprit` ("a" or "b") fail.
// After the region the failure is raised with its text, only the dataset of
// the failed call is closed, and the holder is empty again. Returns the text
// and whether "a" and "b" are still open.
SEXP t_region_closes_culprit(SEXP path, SEXP culprit) {
  return call([&]() -> SEXP {
    const std::string p = as_string(path), which = as_string(culprit);
    {
      Corvane::hdf5File file(p, true);
      file.createFile();
    }
    Corvane::hdf5Dataset a(p, "g", "a", true);
    a.createDataset(2, 2, "real", 0);
    Corvane::hdf5DatasetInternal b(p, "g/b", true);
    b.createDataset(2, 2, "real", 0);
    Corvane::ParallelFailure failure;
#pragma omp parallel for num_threads(3) schedule(dynamic, 1)
    for (int i = 0; i < 12; ++i) {
      failure.run([&] {
        const bool on_a = i % 2 == 0;
        auto op = [&] {
          if ((on_a ? "a" : "b") == which) Corvane::raise_storage_error("failed on " + which);
        };
        if (on_a) {
          failure.storage(&a, op);
        } else {
          failure.storage(&b, op);
        }
      });
    }
    std::string text;
    try {
      failure.raise_if_failed();
    } catch (Corvane::StorageError& e) {
      text = e.message();
    }
    failure.raise_if_failed();  // empty again: returns
    auto open = [](const Corvane::hdf5Dataset& d) { return H5Iis_valid(d.getDatasetptr()->getId()) > 0; };
    return Rcpp::List::create(Rcpp::Named("text") = text, Rcpp::Named("a") = open(a), Rcpp::Named("b") = open(b));
  });
}

}  // extern "C"
