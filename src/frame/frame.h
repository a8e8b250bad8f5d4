// The frame shared by every R-callable routine: random-number scope, argument
// conversion, the call of one front end, and the translation of whatever the
// front end throws into an R condition.
#ifndef ZELQA_FRAME_FRAME_H
#define ZELQA_FRAME_FRAME_H

#include <Rcpp.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/call_scope.hpp"
#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/r_alloc.hpp"
#include "common/r_strings.hpp"
#include "common/r_values.hpp"
#include "common/warning.hpp"
#include "storage/call_changes.hpp"
#include "storage/call_unit.hpp"
#include "storage/hdf5_driver.hpp"
#include "journal/rollback_journal.hpp"

// R's flag of suspended interrupts (declared by R's graphics device header).
extern "C" {
LibExtern Rboolean R_interrupts_suspended;
}

namespace zelqa {
namespace frame {

// The error of a call rolled back for the user's interrupt while R's
// interrupts are suspended (R's interrupt then returns, and stays pending).
constexpr const char* INTERRUPTED_TEXT = "the call was interrupted, and rolled back";

// The refusal of a missing string argument: Rcpp would turn NA into the text
// "NA" (a file named NA, a group /NA).
constexpr const char* NA_STRING_REFUSAL = "Expecting a string, not NA";

// Runs one argument conversion; a refusal names the argument, followed by
// the converter's own message: "argument 'nfac': Expecting a single value:
// [extent=2]."
// Every length is R's long length, checked against what the argument may
// be before anything of its size is allocated or any element read: one
// value for a scalar, one per table for the ridge's lambda, at most R's
// integer range of elements for a vector (r_values.hpp).
// (Without a name, the test-only modules' use, the message is the
// converter's alone.)
// Every conversion runs guarded (r_alloc.hpp): an R error R's API raises in
// it (a coercion warning made an error, a refused allocation) unwinds C++.
template <class Convert>
auto named(const char* arg, Convert&& convert) -> decltype(convert()) {
  if (arg == nullptr) return Corvane::r_guarded(convert);
  try {
    return Corvane::r_guarded(convert);
  } catch (std::exception& e) {
    throw std::invalid_argument(std::string("argument '") + arg + "': " + e.what());
  }
}

// Argument conversions, one per argument kind of the registration table,
// each given the argument's name. None of them runs R's coercion (which
// warns from inside the call) or evaluates R code (Rcpp's conversion to
// strings calls as.character() from the user's workspace): values are read
// natively (r_values.hpp), with R's coercion's results. What R would have
// warned about is refused, naming the argument, or recorded as the call's
// warning. Rcpp's wording is kept where Rcpp refused alike ("Expecting a
// single value: [extent=2]."). Strings are refused when NA, and so are flags
// (Rcpp would read NA as TRUE). Names of groups, datasets and tables come in
// UTF-8 whatever encoding R holds them in (r_strings.hpp); a file's path
// comes in the native encoding the file system expects.
// One string, refused when NA; `text` converts its element.
template <class Text>
std::string single_string(SEXP x, Text&& text) {
  if (TYPEOF(x) != STRSXP || Rf_xlength(x) != 1) {
    throw std::invalid_argument(std::string("Expecting a single string value: [type=") + Rf_type2char(TYPEOF(x)) +
                                "; extent=" + std::to_string(Rf_xlength(x)) + "].");
  }
  if (STRING_ELT(x, 0) == NA_STRING) throw std::invalid_argument(NA_STRING_REFUSAL);
  return text(STRING_ELT(x, 0));
}
inline std::string as_string(SEXP x, const char* arg = nullptr) {
  return named(arg, [x]() { return single_string(x, [](SEXP s) { return Corvane::utf8_string(s); }); });
}
inline std::string as_path(SEXP x, const char* arg = nullptr) {
  return named(arg, [x]() { return single_string(x, [](SEXP s) { return Corvane::native_string(s); }); });
}
// A vector of strings: a character vector (anything else refused, as Rcpp
// refused it).
inline std::vector<std::string> as_strings(SEXP x, const char* arg = nullptr) {
  return named(arg, [x]() {
    if (TYPEOF(x) != STRSXP) {
      throw std::invalid_argument(std::string("Expecting a string vector: [type=") + Rf_type2char(TYPEOF(x)) +
                                  "; required=STRSXP].");
    }
    Corvane::r_values::check_not_long(x);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(Rf_xlength(x)));
    for (R_xlen_t i = 0; i < Rf_xlength(x); ++i) {
      if (STRING_ELT(x, i) == NA_STRING) throw std::invalid_argument(NA_STRING_REFUSAL);
      out.push_back(Corvane::utf8_string(STRING_ELT(x, i)));
    }
    return out;
  });
}
// The integer arguments of the call under way that came as a double NaN,
// which R's conversion makes NA like NA itself: a refusal shows them as R
// shows them (shown_int()). Emptied when a routine call begins.
inline std::vector<std::string>& nan_arguments() {
  static std::vector<std::string>* names = new std::vector<std::string>();
  return *names;
}
// One integer. A double beyond R's integer range is refused ("argument
// 'nfac': 3e+10 is out of the integer range"); NA and NaN come as
// NA_INTEGER, for the front end to judge.
inline int as_int(SEXP x, const char* arg = nullptr) {
  return named(arg, [x, arg]() {
    const int v = Corvane::r_values::scalar_int(x);
    if (arg != nullptr && v == NA_INTEGER && TYPEOF(x) == REALSXP && !R_IsNA(REAL(x)[0])) {
      nan_arguments().push_back(arg);
    }
    return v;
  });
}
// An integer argument's value as the user gave it, for a front end's
// refusal: "NA", "NaN" (a double NaN the frame converted) or the number.
inline std::string shown_int(int v, const char* arg) {
  if (v != NA_INTEGER) return std::to_string(v);
  for (const std::string& name : nan_arguments()) {
    if (name == arg) return "NaN";
  }
  return "NA";
}
inline double as_double(SEXP x, const char* arg = nullptr) {
  return named(arg, [x]() { return Corvane::r_values::scalar_double(x); });
}
inline bool as_bool(SEXP x, const char* arg = nullptr) {
  return named(arg, [x]() { return Corvane::r_values::scalar_bool(x); });
}
// An optional count (a thread count): R's NULL, or one number, passed on as
// an R integer. A count beyond R's integer range is clamped to it (and then
// to the thread budget by the library's rule: threads = 3e10 is "as many as
// the budget gives"); NA comes as NA_INTEGER, for the front end to judge.
// (A Nullable does not protect its value: a count made here is kept from
// R's garbage collector until the call has ended.)
inline Rcpp::Nullable<int> as_optional_int(SEXP x, const char* arg = nullptr) {
  if (Rf_isNull(x) || (TYPEOF(x) == INTSXP && Rf_xlength(x) == 1)) return Rcpp::Nullable<int>(x);
  return named(arg, [x]() {
    const int v = Corvane::r_values::scalar_int(x, Corvane::r_values::Beyond::clamp);
    SEXP count = Corvane::alloc_r_vector(INTSXP, 1);
    INTEGER(count)[0] = v;
    Rcpp::unwindProtect([count]() -> SEXP {
      R_PreserveObject(count);
      return R_NilValue;
    });
    Corvane::call_scope::defer([count]() { R_ReleaseObject(count); });
    return Rcpp::Nullable<int>(count);
  });
}
// A numeric, integer or logical vector or matrix (Rcpp's vector and matrix
// classes), coerced as R's coercion does. A double beyond R's integer range
// in an integer vector is refused.
// A vector holds at most R's integer range of elements; a matrix is refused
// as Rcpp refuses it when it is not one, before its values are converted.
template <class T>
struct r_type_of;
template <int R, template <class> class S>
struct r_type_of<Rcpp::Vector<R, S>> {
  static constexpr SEXPTYPE value = R;
  static void check(SEXP x) { Corvane::r_values::check_not_long(x); }
};
template <int R, template <class> class S>
struct r_type_of<Rcpp::Matrix<R, S>> {
  static constexpr SEXPTYPE value = R;
  static void check(SEXP x) {
    if (!Rf_isMatrix(x)) throw Rcpp::not_a_matrix();
  }
};
template <class T>
T as_r(SEXP x, const char* arg = nullptr) {
  return named(arg, [x]() {
    r_type_of<T>::check(x);
    return T(Corvane::r_values::coerce(x, r_type_of<T>::value));
  });
}
// A vector of `expected` values, one per `each` ("block of Glist"): another
// length is refused before any of it is converted.
template <class T>
T as_r(SEXP x, const char* arg, R_xlen_t expected, const char* each) {
  return named(arg, [x, expected, each]() {
    Corvane::r_values::check_length(x, expected, each);
    return T(Corvane::r_values::coerce(x, r_type_of<T>::value));
  });
}
// A list, converted as base R's as.list converts a list (as it is, a data
// frame too), NULL (an empty list), a pairlist or a vector (one element per
// element, its names kept), read directly from the value: never through a
// function found in the user's workspace. Anything else is refused.
inline Rcpp::List as_list(SEXP x, const char* arg = nullptr) {
  return named(arg, [x]() -> Rcpp::List {
    switch (TYPEOF(x)) {
      case VECSXP:
        return Rcpp::List(x);
      case NILSXP:
        return Rcpp::List(Rf_allocVector(VECSXP, 0));
      case LISTSXP:
        return Rcpp::List(Rf_PairToVectorList(x));
      case LGLSXP:
      case INTSXP:
      case REALSXP:
      case CPLXSXP:
      case STRSXP:
      case RAWSXP:
        if (Rf_isFactor(x)) break;
        Corvane::r_values::check_not_long(x);
        return Rcpp::List(Rf_coerceVector(x, VECSXP));
        break;
      default:
        break;
    }
    throw std::invalid_argument(std::string("Expecting a list: [type=") + Rf_type2char(TYPEOF(x)) +
                                (OBJECT(x) ? ", an object of a class" : "") + "].");
  });
}

// A character vector, converted without evaluating R code (r_strings.hpp).
inline Rcpp::CharacterVector as_character(SEXP x, const char* arg = nullptr) {
  return named(arg, [x]() {
    Corvane::r_values::check_not_long(x);
    return Corvane::r_character(x);
  });
}

// Optional values are converted by the front end when it reads them (some
// read them only for some settings), through optional_doubles, which takes
// `expected` values, one per `each` ("table"): a value of another length is
// refused before any of it is read.
inline Rcpp::Nullable<std::vector<double>> as_optional_doubles(SEXP x) {
  return Rcpp::Nullable<std::vector<double>>(x);
}
inline std::vector<double> optional_doubles(const Rcpp::Nullable<std::vector<double>>& x, const char* arg,
                                            std::size_t expected, const char* each) {
  return named(arg, [&x, expected, each]() {
    Corvane::r_values::check_length(x.get(), static_cast<R_xlen_t>(expected), each);
    const Rcpp::NumericVector v(Corvane::r_values::coerce(x.get(), REALSXP));
    return std::vector<double>(v.begin(), v.end());
  });
}

// Puts the system cause of the call's failure, if any, and then `after` (the
// failures of the call's ending, when not empty) after the message of an R
// condition built by Rcpp (a list whose first element is the message), so
// that the call's own error comes first. `buffer` (of `size` bytes) holds
// the new text while R allocates, so that nothing with a destructor is alive
// if the allocation fails.
inline void amend_condition(SEXP condition, const char* after, char* buffer, std::size_t size) {
  if ((Corvane::system_cause().empty() && after[0] == '\0') || TYPEOF(condition) != VECSXP ||
      Rf_xlength(condition) < 1) {
    return;
  }
  SEXP msg = VECTOR_ELT(condition, 0);
  if (TYPEOF(msg) != STRSXP || Rf_xlength(msg) != 1) return;
  {
    std::string text = CHAR(STRING_ELT(msg, 0));
    if (after[0] != '\0') text += std::string("; ") + after;
    text = Corvane::with_system_cause(text);
    std::strncpy(buffer, text.c_str(), size - 1);
    buffer[size - 1] = '\0';
  }
  SEXP text = PROTECT(Rf_mkCharCE(buffer, CE_UTF8));
  SET_VECTOR_ELT(condition, 0, Rf_ScalarString(text));
  UNPROTECT(1);
}

// Runs `body` under R's unwind protection. A C++ exception it throws is
// passed on as it is. An R error raised straight through its C++ frames (a
// long jump from R's API that no guard turned into a C++ exception) skips
// their destructors: it is caught here and passed on as
// Rcpp::LongjumpException, with `jumped` set, so that the call gives back
// what those frames held (call_scope.hpp) and is rolled back. A backstop:
// the library's own R API calls inside a call are guarded.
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

// How a routine call ended, in plain values only: the frame raises R's
// conditions from it once every C++ object of the call is gone.
// An R error raised by R's interrupt check (an event handler's, a time
// limit's: interrupt.hpp) is `checked`, its message the text.
struct Outcome {
  enum Kind { ok = 0, interrupted = 1, condition = 2, jump = 3, storage = 4, checked = 5 };
  int kind = ok;
  SEXP value = R_NilValue;  // the result (ok), the condition, or the jump's token (unprotected)
  char message[8192];       // the storage layer's text (storage, checked); R's message buffer is this size
  char after[4096];         // what failed in the ending of a call that failed (condition)
};

inline void set_message(Outcome& out, const std::string& text) {
  std::strncpy(out.message, Corvane::with_system_cause(text).c_str(), sizeof(out.message) - 1);
  out.message[sizeof(out.message) - 1] = '\0';
}

// A failure of the call's ending (its commit, the random-number state) after
// the call's own error, when the call failed already: the own error first.
// Returns false when the outcome carries no text of its own (ok, an
// interrupt, an R jump).
inline bool add_after(Outcome& out, const char* text) {
  char* to = nullptr;
  std::size_t size = 0;
  if (out.kind == Outcome::storage || out.kind == Outcome::checked) {
    to = out.message;
    size = sizeof(out.message);
  } else if (out.kind == Outcome::condition) {
    to = out.after;
    size = sizeof(out.after);
  } else {
    return false;
  }
  const std::size_t used = std::strlen(to);
  std::snprintf(to + used, size - used, "%s%s", used > 0 ? "; " : "", text);
  if (to == out.message) set_message(out, out.message);  // the system cause, if any, last
  return true;
}

// The R condition of a C++ exception (Rcpp's own, with the call and class
// Rcpp gives it), built once the call has ended: Rcpp looks the call up by
// evaluating R code. An R error while it is built becomes the outcome.
inline void build_condition(const std::exception_ptr& failure, Outcome& out) {
  try {
    out.value = Rcpp::unwindProtect([&]() -> SEXP {
      try {
        std::rethrow_exception(failure);
      } catch (Rcpp::exception& ex) {
        return rcpp_exception_to_r_condition(ex);
      } catch (std::exception& ex) {
        return exception_to_r_condition(ex);
      } catch (...) {
      }
      return string_to_try_error("c++ exception (unknown reason)");
    });
  } catch (Rcpp::LongjumpException& ex) {
    out.kind = Outcome::jump;
    out.value = ex.token;
  }
}

// Runs one routine call from the start of its unit of work to the end of it
// (call_unit.hpp), and, the call over, builds the R condition of its failure.
// Nothing here runs R code while the call's unit is open: R errors inside
// the body reach here as C++ exceptions (or, for a raw jump, through
// run_protected()), and R warnings are recorded (warning.hpp). Every C++
// object of the call is destroyed when this returns.
template <class Body>
void run_call(const char* routine, Body& body, Outcome& out) {
  std::exception_ptr failure;
  bool jumped = false;
  {
    Rcpp::RObject value;
    Corvane::call_scope::begin_call(routine);
    nan_arguments().clear();
    Corvane::clear_system_cause();
    Corvane::begin_call_unit();
    Corvane::clear_call_changes();
    try {
      value = run_protected(body, jumped);
    } catch (Corvane::CheckError& ex) {
      out.kind = Outcome::checked;
      set_message(out, ex.message());
    } catch (Rcpp::internal::InterruptedException&) {
      out.kind = Outcome::interrupted;
    } catch (Rcpp::LongjumpException& ex) {
      out.kind = Outcome::jump;
      out.value = ex.token;  // preserved by Rcpp until the jump is resumed
    } catch (Corvane::StorageError& ex) {
      out.kind = Outcome::storage;
      set_message(out, ex.message());
    } catch (...) {
      out.kind = Outcome::condition;
      failure = std::current_exception();
    }
    // Every object of the body is gone: its files are closed, or, after a
    // raw jump, given back here. The call's files are committed when it
    // ended cleanly, or with an error of its own after only adding finished objects.
    // They are rolled back when a failed call added nothing (what HDF5 wrote
    // of its own while the files were open for writing goes too, so a
    // refused call leaves them as they were, byte for byte), when a write was refused, when the call removed
    // or changed anything that stood in its files before it, when it left an
    // object it created unfinished (a dataset whose writing an exception
    // ended, a new file with nothing finished in it, a part of the
    // analysis's run; call_changes.hpp), and when an R error or an interrupt ended it,
    // however it arrived (a raw jump, an R error Rcpp turned into a C++
    // exception, Rcpp's interrupt, an R error of R's interrupt check): all
    // those end the call whole.
    // An interrupt (or an R error of R's check) met at a close of the body,
    // where nothing may throw, ends the call as if the body had thrown it.
    if (out.kind == Outcome::ok && Corvane::interrupt_polled()) {
      const std::string polled = Corvane::polled_check_message();
      out.kind = polled.empty() ? Outcome::interrupted : Outcome::checked;
      if (!polled.empty()) set_message(out, polled);
    }
    if (jumped) Corvane::call_scope::abandon_all();
    const bool r_ended =
        out.kind == Outcome::interrupted || out.kind == Outcome::jump || out.kind == Outcome::checked;
    const bool keep = out.kind == Outcome::ok ||
                      (!r_ended && Corvane::call_added_any() && !Corvane::write_failed() &&
                       !Corvane::call_changed_existing() && !Corvane::call_left_unfinished());
    Corvane::EndingInterrupt stopped;
    const std::string ended = Corvane::end_call_unit(keep, stopped);
    // An interrupt (or an R error of R's check) raised while the chunks the
    // call held were written back, before its commit, ends the call as an
    // interrupt of its body would: its files were rolled back whole, which
    // is what the call's end tells, in place of its own outcome.
    if (stopped.met) {
      out.kind = stopped.check_error ? Outcome::checked : Outcome::interrupted;
      if (stopped.check_error) {
        set_message(out, stopped.message.empty() ? std::string("an R error in R's interrupt check") : stopped.message);
      }
    }
    // Work deferred to the call's end (a held file whose handle R collected
    // meanwhile) runs with the call still under way: its warnings are the
    // call's.
    Corvane::call_scope::run_deferred();
    Corvane::call_scope::end_call();
    if (out.kind == Outcome::ok) {
      // A write the operating system refused while files were flushed or
      // closed (the file driver froze that file) fails the call all the
      // same; its files were rolled back.
      if (!Corvane::write_failed() && ended.empty()) {
        out.value = value;  // kept alive by the caller's protection, below
        return;
      }
      // Its own error is that write (the files were rolled back for it),
      // followed by the ending's failure, if any; else the ending's.
      out.kind = Outcome::storage;
      set_message(out, Corvane::write_failed() ? Corvane::write_failure_text() : ended);
      if (Corvane::write_failed() && !ended.empty()) add_after(out, ended.c_str());
    } else if (!ended.empty()) {
      // A failed call whose commit or rollback failed too: its own error
      // first, then the ending's.
      add_after(out, ended.c_str());
    }
    // A journal that could not be created or written during the call is the
    // cause to name, in place of the call's own error; the ending's failure
    // follows it.
    if (out.kind == Outcome::condition || out.kind == Outcome::storage) {
      const std::string journal_failure = Corvane::journal::journal_failure();
      if (!journal_failure.empty()) {
        out.kind = Outcome::storage;
        set_message(out, journal_failure);
        out.after[0] = '\0';
        if (!ended.empty()) add_after(out, ended.c_str());
      }
    }
    // The routine ends in an error: what it made that the user will never
    // receive is undone (a held file's handle), its value still alive.
    if (out.kind != Outcome::ok) Corvane::call_scope::run_failed_ending();
  }
  if (out.kind == Outcome::condition) build_condition(failure, out);
}

// Gives R's random-number state back, catching R's error (a locked
// .Random.seed): its message is written into `failure` (empty when none).
inline SEXP put_rng_state(void*) {
  PutRNGstate();
  return R_NilValue;
}
inline void give_rng_state_back(Corvane::detail::CheckOutcome& failure) {
  R_tryCatchError(put_rng_state, nullptr, Corvane::detail::r_check_failed, &failure);
  if (failure.errored && failure.message[0] == '\0') {
    std::strncpy(failure.message, "the random-number state could not be given back", sizeof(failure.message) - 1);
  }
}

// Raises the call's recorded warnings, in order. An R error one of them
// leads to (options(warn = 2), a handler that stops or jumps) is returned as
// the jump to resume (R_NilValue when none).
inline SEXP raise_warnings(SEXP warnings) {
  static SEXP warning_sym = Rf_install("warning");
  static SEXP domain_sym = Rf_install("domain");
  try {
    Rcpp::unwindProtect([&]() -> SEXP {
      for (R_xlen_t i = 0; i < Rf_xlength(warnings); ++i) {
        SEXP text = PROTECT(Rf_ScalarString(STRING_ELT(warnings, i)));
        SEXP na = PROTECT(Rf_ScalarLogical(NA_LOGICAL));
        SEXP expr = PROTECT(Rf_lang3(warning_sym, text, na));
        SET_TAG(CDDR(expr), domain_sym);
        Rf_eval(expr, R_BaseEnv);
        UNPROTECT(3);
      }
      return R_NilValue;
    });
  } catch (Rcpp::LongjumpException& ex) {
    return ex.token;
  }
  return R_NilValue;
}

// The warnings the call recorded, as an R character vector (R_NilValue when
// none). An R error while it is made (a refused allocation) becomes the
// jump `jump` to resume.
inline SEXP call_warnings(SEXP& jump) {
  std::vector<std::string> texts = Corvane::take_call_warnings();
  if (texts.empty()) return R_NilValue;
  try {
    return Rcpp::unwindProtect([&]() -> SEXP {
      SEXP v = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(texts.size())));
      for (std::size_t i = 0; i < texts.size(); ++i) {
        SET_STRING_ELT(v, static_cast<R_xlen_t>(i), Rf_mkChar(texts[i].c_str()));
      }
      UNPROTECT(1);
      return v;
    });
  } catch (Rcpp::LongjumpException& ex) {
    jump = ex.token;
    return R_NilValue;
  }
}

// The refusal of a routine called while another call of this package is
// under way in this process, written into `buffer`.
inline void nested_refusal(const char* routine, char* buffer, std::size_t size) {
  const char* prefix = "_zelqa_";
  if (routine != nullptr && std::strncmp(routine, prefix, std::strlen(prefix)) == 0) routine += std::strlen(prefix);
  std::snprintf(buffer, size,
                "%s cannot run while another call of this package is under way in this process (from a "
                "finaliser or R code run inside that call); call it after that call has ended",
                routine != nullptr && routine[0] != '\0' ? routine : "A routine of this package");
}

// Runs one routine, `routine` its registered name (nullptr for the test-only
// modules). `body` converts the arguments, calls the front end and returns
// the R value. R meets the call only at its edge:
//  - a routine called while another call of this process is under way (a
//    finaliser, R code run inside that call) is refused before anything;
//  - R's random-number state is taken before the call's unit of work begins
//    and given back after it has ended;
//  - inside, no R code runs: the library's R warnings are recorded, and R
//    errors of R's API reach the frame as C++ exceptions (a raw jump is
//    caught by run_protected());
//  - once the call is committed or rolled back and every C++ object of it
//    is gone, the recorded warnings are raised, in order, then its failure:
//     - Rcpp's interrupt becomes R's own interrupt (an R error, "the call
//       was interrupted, and rolled back", when R's interrupts are
//       suspended: R's interrupt then returns, and stays pending);
//     - an R error of R's interrupt check (an event handler's, a time
//       limit's) becomes an R error with its message;
//     - an R jump that Rcpp intercepted is resumed;
//     - the storage layer's error becomes an R error with exactly its text;
//     - Rcpp and standard exceptions become Rcpp's conditions (message =
//       what());
//     - anything else becomes Rcpp's "c++ exception (unknown reason)";
//     - a write refused by the operating system that no step reported
//       becomes "Writing '<file>' failed";
//     - a journal that could not be created or written is named in the
//       error ("Cannot create the journal '<file>-journal' of '<file>'").
// A warning made an error (options(warn = 2), a handler that stops) thus
// comes after the call's writes were committed.
// A failure of the call's ending comes after the call's own error, joined
// by "; ": a commit or rollback of a failed call that failed too, R's
// random-number state that cannot be given back (a locked .Random.seed; a
// call that did not fail ends in that error alone). A routine that ends in
// an error however it does (its ending, a warning made an error) undoes what
// it registered for that (call_scope.hpp: a held file's handle is released).
// When the failure came from the operating system (a full disk, a file-size
// limit, permissions, a read-only file system), its cause follows the text:
// "writeDatasetBlock (DataSet IException): No space left on device".
template <class Body>
SEXP call(const char* routine, Body&& body) {
  static SEXP stop_sym = Rf_install("stop");
  // Plain values only from here: an R error raised here does not return,
  // so nothing with a destructor may be alive when one is.
  if (Corvane::call_scope::under_way()) {
    char refusal[1024];
    nested_refusal(routine, refusal, sizeof(refusal));
    Rf_error("%s", refusal);
  }
  GetRNGstate();
  Outcome out;
  out.message[0] = '\0';
  out.after[0] = '\0';
  run_call(routine, body, out);
  int nprot = 0;
  if (out.kind == Outcome::ok || out.kind == Outcome::condition) {
    PROTECT(out.value);
    ++nprot;
  }
  // The random-number state given back; when it cannot be (a locked
  // .Random.seed), the routine ends in that error: after the call's own
  // error if it failed, alone (what it made undone) if it did not.
  Corvane::detail::CheckOutcome rng;
  give_rng_state_back(rng);
  if (rng.errored && !add_after(out, rng.message) && out.kind == Outcome::ok) {
    Corvane::call_scope::run_failed_ending();
    out.kind = Outcome::storage;
    std::strncpy(out.message, rng.message, sizeof(out.message) - 1);
    out.message[sizeof(out.message) - 1] = '\0';
  }
  SEXP jump = R_NilValue;
  SEXP warnings = PROTECT(call_warnings(jump));
  ++nprot;
  if (jump == R_NilValue) jump = raise_warnings(warnings);
  if (jump != R_NilValue) {
    if (out.kind == Outcome::ok) Corvane::call_scope::run_failed_ending();
    Rcpp::internal::resumeJump(jump);
  }
  switch (out.kind) {
    case Outcome::interrupted:
      // With R's interrupts suspended R's interrupt returns (it stays
      // pending): the call, rolled back, ends in an error all the same.
      if (!R_interrupts_suspended) Rf_onintr();
      Rf_error("%s", INTERRUPTED_TEXT);
      break;
    case Outcome::condition: {
      amend_condition(out.value, out.after, out.message, sizeof(out.message));
      SEXP expr = PROTECT(Rf_lang2(stop_sym, out.value));
      ++nprot;
      Rf_eval(expr, R_BaseEnv);
      break;
    }
    case Outcome::jump:
      Rcpp::internal::resumeJump(out.value);
      break;
    case Outcome::storage:
    case Outcome::checked:
      Rf_error("%s", out.message);
      break;
    default:
      Corvane::call_scope::forget_failed_ending();
      break;
  }
  UNPROTECT(nprot);
  return out.kind == Outcome::ok ? out.value : R_NilValue;
}

// A routine of the test-only modules (no registered name).
template <class Body>
SEXP call(Body&& body) {
  return call(nullptr, std::forward<Body>(body));
}

}  // namespace frame
}  // namespace zelqa

#endif
