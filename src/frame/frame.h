// The frame shared by every R-callable routine: random-number scope, argument
// conversion, the call of one front end, and the translation of whatever the
// front end throws into an R condition.
#ifndef ZELQA_FRAME_FRAME_H
#define ZELQA_FRAME_FRAME_H

#include <Rcpp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/call_scope.hpp"
#include "common/error.hpp"
#include "common/r_strings.hpp"
#include "storage/call_changes.hpp"
#include "storage/call_unit.hpp"
#include "storage/hdf5_driver.hpp"
#include "storage/rollback_journal.hpp"

namespace zelqa {
namespace frame {

// The refusal of a missing string argument: Rcpp would turn NA into the text
// "NA" (a file named NA, a group /NA).
constexpr const char* NA_STRING_REFUSAL = "Expecting a string, not NA";

// Runs one argument conversion; a refusal names the argument, followed by
// the converter's own message: "argument 'nfac': Expecting a single value:
// [extent=2]."
// (Without a name, the test-only modules' use, the message is the
// converter's alone.)
template <class Convert>
auto named(const char* arg, Convert&& convert) -> decltype(convert()) {
  if (arg == nullptr) return convert();
  try {
    return convert();
  } catch (std::exception& e) {
    throw std::invalid_argument(std::string("argument '") + arg + "': " + e.what());
  }
}

// Argument conversions, one per argument kind of the registration table,
// each given the argument's name. All of them are Rcpp's, so Rcpp's own
// messages reach R after the name; strings are refused when NA, and so are
// flags (Rcpp would read NA as TRUE). Names of groups, datasets and tables
// come in UTF-8 whatever encoding R holds them in (r_strings.hpp); a file's
// path comes in the native encoding the file system expects.
// One string, refused when NA; `text` converts its element.
template <class Text>
std::string single_string(SEXP x, Text&& text) {
  if (TYPEOF(x) == STRSXP && Rf_xlength(x) == 1) {
    if (STRING_ELT(x, 0) == NA_STRING) throw std::invalid_argument(NA_STRING_REFUSAL);
    return text(STRING_ELT(x, 0));
  }
  return Rcpp::as<std::string>(x);
}
inline std::string as_string(SEXP x, const char* arg = nullptr) {
  return named(arg, [x]() { return single_string(x, [](SEXP s) { return Corvane::utf8_string(s); }); });
}
inline std::string as_path(SEXP x, const char* arg = nullptr) {
  return named(arg, [x]() {
    return single_string(x, [](SEXP s) {
      const char* native = nullptr;
      Rcpp::unwindProtect([&]() -> SEXP {
        native = Rf_translateChar(s);
        return R_NilValue;
      });
      return std::string(native);
    });
  });
}
inline std::vector<std::string> as_strings(SEXP x, const char* arg = nullptr) {
  return named(arg, [x]() {
    if (TYPEOF(x) != STRSXP) return Rcpp::as<std::vector<std::string>>(x);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(Rf_xlength(x)));
    for (R_xlen_t i = 0; i < Rf_xlength(x); ++i) {
      if (STRING_ELT(x, i) == NA_STRING) throw std::invalid_argument(NA_STRING_REFUSAL);
      out.push_back(Corvane::utf8_string(STRING_ELT(x, i)));
    }
    return out;
  });
}
inline int as_int(SEXP x, const char* arg = nullptr) {
  return named(arg, [x]() { return Rcpp::as<int>(x); });
}
inline double as_double(SEXP x, const char* arg = nullptr) {
  return named(arg, [x]() { return Rcpp::as<double>(x); });
}
inline bool as_bool(SEXP x, const char* arg = nullptr) {
  return named(arg, [x]() {
    const bool na = Rf_xlength(x) == 1 &&
                    ((TYPEOF(x) == LGLSXP && LOGICAL(x)[0] == NA_LOGICAL) ||
                     (TYPEOF(x) == INTSXP && INTEGER(x)[0] == NA_INTEGER) ||
                     (TYPEOF(x) == REALSXP && std::isnan(REAL(x)[0])));
    if (na) throw std::invalid_argument("must be TRUE or FALSE, not NA");
    return Rcpp::as<bool>(x);
  });
}
// An optional count: R's NULL, or one value Rcpp converts to an int (its
// value is the front end's to judge).
inline Rcpp::Nullable<int> as_optional_int(SEXP x, const char* arg = nullptr) {
  if (!Rf_isNull(x)) named(arg, [x]() { return Rcpp::as<int>(x); });
  return Rcpp::Nullable<int>(x);
}
// Optional values are converted by the front end when it reads them (some
// read them only for some settings), through optional_doubles.
inline Rcpp::Nullable<std::vector<double>> as_optional_doubles(SEXP x) {
  return Rcpp::Nullable<std::vector<double>>(x);
}
inline std::vector<double> optional_doubles(const Rcpp::Nullable<std::vector<double>>& x, const char* arg) {
  return named(arg, [&x]() { return Rcpp::as<std::vector<double>>(x.get()); });
}

// Puts the system cause of the call's failure, if any, after the message of
// an R condition built by Rcpp (a list whose first element is the message).
// `buffer` (of `size` bytes) holds the new text while R allocates, so that
// nothing with a destructor is alive if the allocation fails.
inline void with_cause(SEXP condition, char* buffer, std::size_t size) {
  if (Corvane::system_cause().empty() || TYPEOF(condition) != VECSXP || Rf_xlength(condition) < 1) return;
  SEXP msg = VECTOR_ELT(condition, 0);
  if (TYPEOF(msg) != STRSXP || Rf_xlength(msg) != 1) return;
  {
    const std::string text = Corvane::with_system_cause(CHAR(STRING_ELT(msg, 0)));
    std::strncpy(buffer, text.c_str(), size - 1);
    buffer[size - 1] = '\0';
  }
  SEXP text = PROTECT(Rf_mkCharCE(buffer, CE_UTF8));
  SET_VECTOR_ELT(condition, 0, Rf_ScalarString(text));
  UNPROTECT(1);
}

// Runs `body` under R's unwind protection. A C++ exception it throws is
// passed on as it is. An R error raised straight through its C++ frames (a
// long jump from R's API: an allocation R refuses, a type check) skips
// their destructors: it is caught here and passed on as
// Rcpp::LongjumpException, with `jumped` set, so that the call gives back
// what those frames held (call_scope.hpp) and is rolled back.
template <class Body>
Rcpp::RObject run_protected(Body& body, bool& jumped) {
  std::exception_ptr failure;
  Rcpp::RObject result;
  std::function<SEXP(void)> run = [&]() -> SEXP {
    try {
      result = body();
    } catch (...) {
      failure = std::current_exception();
    }
    return R_NilValue;
  };
  try {
    (void)Rcpp::unwindProtect(run);
  } catch (Rcpp::LongjumpException&) {
    jumped = true;
    throw;
  }
  if (failure) std::rethrow_exception(failure);
  return result;
}

// Ends the routine calls that a long jump left open without passing through
// their frames (the C stack has unwound past them, seen from the frame at
// `here`): what they held is given back and their files rolled back, so
// that no later call inherits them.
inline void end_left_open_calls(std::uintptr_t here) {
  while (Corvane::call_scope::left_open(here)) {
    Corvane::call_scope::abandon_from(Corvane::call_scope::depth());
    (void)Corvane::end_call_unit(false);
    Corvane::call_scope::leave_call();
  }
}

// Runs one routine. `body` converts the arguments, calls the front end and
// returns the R value. Failures become R conditions, raised only after every
// C++ object of the call has been destroyed and the random-number scope left:
//  - Rcpp's interrupt becomes R's own interrupt;
//  - an R jump that Rcpp intercepted is resumed;
//  - the storage layer's error becomes an R error with exactly its text;
//  - Rcpp and standard exceptions become Rcpp's conditions (message = what());
//  - anything else becomes Rcpp's "c++ exception (unknown reason)";
//  - a write refused by the operating system that no step reported becomes
//    "Writing '<file>' failed";
//  - a journal that could not be created or written is named in the error
//    ("Cannot create the journal '<file>-journal' of '<file>'").
// The call is one unit of work on the files it writes (call_unit.hpp): when
// it ends cleanly, or with an error of its own after only adding objects,
// they are committed; when a write was refused, the call was interrupted, or
// it failed after removing or changing anything that existed before it, they
// are rolled back to what they were before the call, before the error is
// raised. A call left by an R error raised straight through the body's C++
// frames (run_protected()) is rolled back after what those frames held is
// given back, and R's error goes on.
// When the failure came from the operating system (a full disk, a file-size
// limit, permissions, a read-only file system), its cause follows the text:
// "writeDatasetBlock (DataSet IException): No space left on device".
// The static `stop` symbol is per routine, since each body is its own type.
template <class Body>
SEXP call(Body&& body) {
  static SEXP stop_sym = Rf_install("stop");
  int kind = 0;
  int nprot = 0;
  SEXP condition = R_NilValue;
  // A plain buffer: Rf_error does not return, so nothing with a destructor
  // may be alive when it is called. R's own message buffer is this size.
  char storage_message[8192];
  storage_message[0] = '\0';
  const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(&kind);
  end_left_open_calls(here);
  Corvane::clear_system_cause();
  const int depth = Corvane::call_scope::enter(here);
  Corvane::begin_call_unit();
  if (Corvane::journal::outermost_call()) Corvane::clear_call_changes();
  bool unit_open = true;
  bool jumped = false;
  try {
    Rcpp::RObject result;
    {
      Rcpp::RNGScope rng_scope;
      result = run_protected(body, jumped);
    }
    // The files are committed; a write the operating system refused while
    // files were flushed or closed (the file driver froze that file) fails
    // the call all the same, and its files are rolled back.
    unit_open = false;
    const std::string ended = Corvane::end_call_unit(true);
    Corvane::call_scope::leave_call();
    if (!Corvane::write_failed() && ended.empty()) return result;
    kind = 4;
    const std::string text = ended.empty() ? Corvane::write_failure_text() : ended;
    std::strncpy(storage_message, Corvane::with_system_cause(text).c_str(), sizeof(storage_message) - 1);
    storage_message[sizeof(storage_message) - 1] = '\0';
  } catch (Rcpp::internal::InterruptedException&) {
    kind = 1;
  } catch (Rcpp::LongjumpException& ex) {
    kind = 3;
    condition = ex.token;
  } catch (Corvane::StorageError& ex) {
    kind = 4;
    std::strncpy(storage_message, Corvane::with_system_cause(ex.message()).c_str(), sizeof(storage_message) - 1);
    storage_message[sizeof(storage_message) - 1] = '\0';
  } catch (Rcpp::exception& ex) {
    kind = 2;
    condition = PROTECT(rcpp_exception_to_r_condition(ex));
    ++nprot;
  } catch (std::exception& ex) {
    kind = 2;
    condition = PROTECT(exception_to_r_condition(ex));
    ++nprot;
  } catch (...) {
    kind = 2;
    condition = PROTECT(string_to_try_error("c++ exception (unknown reason)"));
    ++nprot;
  }
  if (unit_open) {
    // Every object of the body is gone: its files are closed. A call ended
    // by a refused write or an interrupt is rolled back, and so is a failed
    // call that removed or changed anything that stood in its files before
    // it (call_changes.hpp); a call that refused its input midway having only
    // added objects keeps them.
    // A call left by a long jump through its frames is rolled back whole:
    // its files were closed wherever the jump found them.
    if (jumped) Corvane::call_scope::abandon_from(depth);
    const std::string ended = Corvane::end_call_unit(!jumped && kind != 1 && !Corvane::write_failed() &&
                                                     !Corvane::call_changed_existing() && !Corvane::call_left_unfinished());
    Corvane::call_scope::leave_call();
    if (!ended.empty() && (kind == 2 || kind == 4)) {
      kind = 4;
      std::strncpy(storage_message, Corvane::with_system_cause(ended).c_str(), sizeof(storage_message) - 1);
      storage_message[sizeof(storage_message) - 1] = '\0';
    }
  }
  // A journal that could not be created or written is the cause to name.
  if (kind == 2 || kind == 4) {
    const std::string journal_failure = Corvane::journal::journal_failure();
    if (!journal_failure.empty()) {
      kind = 4;
      std::strncpy(storage_message, Corvane::with_system_cause(journal_failure).c_str(),
                   sizeof(storage_message) - 1);
      storage_message[sizeof(storage_message) - 1] = '\0';
    }
  }
  if (kind == 1) Rf_onintr();
  if (kind == 2) with_cause(condition, storage_message, sizeof(storage_message));
  if (kind == 2) {
    SEXP expr = PROTECT(Rf_lang2(stop_sym, condition));
    ++nprot;
    Rf_eval(expr, R_BaseEnv);
  }
  if (kind == 3) Rcpp::internal::resumeJump(condition);
  if (kind == 4) Rf_error("%s", storage_message);
  UNPROTECT(nprot);
  return R_NilValue;
}

}  // namespace frame
}  // namespace zelqa

#endif
