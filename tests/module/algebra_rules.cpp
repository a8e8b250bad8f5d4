// Test-only routines over the thread policy and the memory and block-size
// rules. Built by the test suite with CORVANE_TEST_SEAM.
#include <Corvane>

#include "frame/frame.h"

using namespace zelqa::frame;

namespace {

// Counts destructions, to show that a warning turned into an error unwinds
// the C++ frames below it.
int& destroyed() {
  static int count = 0;
  return count;
}
struct Sentinel {
  ~Sentinel() { ++destroyed(); }
};

}  // namespace

extern "C" {

SEXP t_omp_info() {
  return call([&]() -> SEXP {
    return Rcpp::List::create(Rcpp::Named("procs") = omp_get_num_procs(),
                              Rcpp::Named("thread_limit") = omp_get_thread_limit(),
                              Rcpp::Named("max_threads") = omp_get_max_threads());
  });
}

SEXP t_read_env_int(SEXP name, SEXP deflt) {
  return call([&]() -> SEXP {
    std::string n = as_string(name);
    return Rcpp::wrap(read_env_int(n.c_str(), as_int(deflt)));
  });
}

// The value initDTthreads returns and the budget it stored.
SEXP t_init_threads() {
  return call([&]() -> SEXP {
    thread_budget = -99;
    int returned = initDTthreads();
    return Rcpp::IntegerVector::create(returned, thread_budget);
  });
}

// get_number_threads and the count a region takes from it. `unset` names the
// optional passed default-constructed ("threads" or "parallel").
SEXP t_get_number_threads(SEXP threads, SEXP parallel, SEXP unset) {
  return call([&]() -> SEXP {
    std::string u = as_string(unset);
    Rcpp::Nullable<int> t = u == "threads" ? Rcpp::Nullable<int>() : Rcpp::Nullable<int>(threads);
    Rcpp::Nullable<bool> p =
        u == "parallel" ? Rcpp::Nullable<bool>() : Rcpp::Nullable<bool>(parallel);
    int n = get_number_threads(t, p);
    return Rcpp::IntegerVector::create(n, clamp_region_threads(n));
  });
}

// Runs a parallel region sized by region_threads and reports the team size.
SEXP t_region_team(SEXP threads) {
  return call([&]() -> SEXP {
    int n = region_threads(Rcpp::Nullable<int>(threads), Rcpp::Nullable<bool>(R_NilValue));
    int team = 0;
#pragma omp parallel num_threads(n)
    {
#pragma omp single
      team = omp_get_num_threads();
    }
    return Rcpp::wrap(team);
  });
}

// initDTthreads with an object alive whose destructor must run even when a
// warning ends the call as an R error.
SEXP t_budget_with_sentinel() {
  return call([&]() -> SEXP {
    Sentinel s;
    std::vector<double> held(1000, 1.0);
    return Rcpp::wrap(initDTthreads() + static_cast<int>(held.size()) * 0);
  });
}

SEXP t_destroyed() {
  return call([&]() -> SEXP { return Rcpp::wrap(destroyed()); });
}

SEXP t_seam_set(SEXP name, SEXP value) {
  return call([&]() -> SEXP {
    Corvane::test_seam::set(as_string(name), as_double(value));
    return R_NilValue;
  });
}

SEXP t_seam_clear_all() {
  return call([&]() -> SEXP {
    Corvane::test_seam::clear_all();
    return R_NilValue;
  });
}

SEXP t_seam_read_count(SEXP name) {
  return call([&]() -> SEXP {
    return Rcpp::wrap(static_cast<double>(Corvane::test_seam::read_count(as_string(name))));
  });
}

SEXP t_available_mb() {
  return call([&]() -> SEXP { return Rcpp::wrap(static_cast<double>(Corvane::getAvailableMemoryMB())); });
}

// The platform reading against a fake /proc and file-system root.
SEXP t_platform_bytes(SEXP proc, SEXP root) {
  return call([&]() -> SEXP {
    double bytes = -1;
    bool ok = Corvane::platform::available_physical_bytes(bytes, as_string(proc), as_string(root));
    return Rcpp::wrap(ok ? bytes : NA_REAL);
  });
}

SEXP t_memory_limit_mb(SEXP available_mb) {
  return call([&]() -> SEXP {
    return Rcpp::wrap(Corvane::memory_limit_mb(static_cast<std::uint64_t>(as_double(available_mb))));
  });
}

// fits_in_memory for each row/col pair; `available_mb` NULL reads the memory now.
SEXP t_fits(SEXP rows, SEXP cols, SEXP available_mb) {
  return call([&]() -> SEXP {
    std::vector<double> r = Rcpp::as<std::vector<double>>(rows);
    std::vector<double> c = Rcpp::as<std::vector<double>>(cols);
    Rcpp::LogicalVector out(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) {
      std::uint64_t ri = static_cast<std::uint64_t>(r[i]), ci = static_cast<std::uint64_t>(c[i]);
      out[i] = Rf_isNull(available_mb)
                   ? Corvane::fits_in_memory(ri, ci)
                   : Corvane::fits_in_memory(ri, ci, static_cast<std::uint64_t>(as_double(available_mb)));
    }
    return out;
  });
}

// getMaxBlockSize; `unset` TRUE passes a default-constructed block size.
SEXP t_max_block_size(SEXP dims, SEXP factor, SEXP block, SEXP unset) {
  return call([&]() -> SEXP {
    std::vector<int> d = Rcpp::as<std::vector<int>>(dims);
    Rcpp::Nullable<int> b = as_bool(unset) ? Rcpp::Nullable<int>() : Rcpp::Nullable<int>(block);
    return Rcpp::wrap(Corvane::getMaxBlockSize(d[0], d[1], d[2], d[3], as_int(factor), b));
  });
}

SEXP t_mult_blocks(SEXP a, SEXP b, SEXP c) {
  return call([&]() -> SEXP {
    Corvane::multiplication_blocks r = Corvane::calculate_multiplication_blocks(
        static_cast<std::uint64_t>(as_double(a)), static_cast<std::uint64_t>(as_double(b)),
        static_cast<std::uint64_t>(as_double(c)));
    return Rcpp::NumericVector::create(static_cast<double>(r.inner), static_cast<double>(r.outer),
                                       r.case_id);
  });
}

}  // extern "C"
