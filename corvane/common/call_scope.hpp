// The routine call under way in this process, and the resources its C++
// objects hold (an open file, a lock claim, the thread count), so that a call
// left by an R error raised straight through its C++ frames (a long jump,
// which runs no destructor) can still give them back.
//
// One routine call runs at a time: the R call frame refuses a routine called
// while another is under way (from a finaliser, or from R code run inside
// that call) before it touches anything, so the resources enlisted are all
// the current call's.
//
// An object that takes such a resource enlists a way to give it back, made
// of values only (the objects of skipped frames lie in stack memory that is
// used again), and delists it when it gives the resource back itself (its
// destructor). The R call frame runs every routine's body under R's unwind
// protection: when a long jump leaves the body, the frame gives back what the
// call enlisted (abandon_all()), oldest first, before it rolls the call back
// and lets the jump go on.
//
// Work that must wait for the call's end (a held file's handle finalised by
// R's garbage collector while the call runs) is deferred to it (defer()).
//
// What a call made that must not outlive a routine ending in an error (a
// held file's handle, which the user never receives then) registers how to
// undo it (on_failed_ending()): the R call frame runs it when the routine
// ends in an error, whether the call itself failed or its ending did (the
// random-number state could not be given back, a warning made an error).
//
// R's thread only; nothing here calls R or throws.
#ifndef CORVANE_COMMON_CALL_SCOPE_HPP
#define CORVANE_COMMON_CALL_SCOPE_HPP

#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace Corvane {
namespace call_scope {

namespace detail {

struct State {
  std::map<long, std::function<void()>> records;  // by enlistment, oldest first; never throw
  long next = 1;
  const char* routine = nullptr;  // the routine under way (its name, or "")
  std::vector<std::function<void()>> deferred;
  std::vector<std::function<void()>> undo_if_failed;  // the current routine's
};

// Never destroyed: resources may be given back while the process exits.
inline State& state() {
  static State* s = new State();
  return *s;
}

}  // namespace detail

// Whether a routine call is under way.
inline bool under_way() noexcept { return detail::state().routine != nullptr; }

// The name of the routine under way ("" when it has none, or none is).
inline const char* routine() noexcept {
  const char* r = detail::state().routine;
  return r == nullptr ? "" : r;
}

// A routine call begins (`name` a static string; "" when unnamed). The
// caller has checked that none is under way.
inline void begin_call(const char* name) noexcept {
  detail::state().routine = name == nullptr ? "" : name;
  detail::state().undo_if_failed.clear();
}

// The routine call ends.
inline void end_call() noexcept { detail::state().routine = nullptr; }

// Enlists how to give one resource back (values only; never throws when
// run); returns its ticket (0 when it could not be enlisted).
inline long enlist(std::function<void()> give_back) noexcept {
  try {
    detail::State& s = detail::state();
    const long id = s.next++;
    s.records.emplace(id, std::move(give_back));
    return id;
  } catch (...) {
    return 0;
  }
}

// The resource of `ticket` was given back (or is kept beyond the call).
inline void delist(long& ticket) noexcept {
  if (ticket == 0) return;
  detail::state().records.erase(ticket);
  ticket = 0;
}

// Gives back every resource enlisted and not delisted, oldest first.
inline void abandon_all() noexcept {
  detail::State& s = detail::state();
  while (!s.records.empty()) {
    auto it = s.records.begin();
    std::function<void()> give_back = std::move(it->second);
    s.records.erase(it);
    try {
      if (give_back) give_back();
    } catch (...) {
    }
  }
}

// Runs `work` now when no routine call is under way, else when the call has
// ended (run_deferred()). `work` never throws.
inline void defer(std::function<void()> work) noexcept {
  detail::State& s = detail::state();
  if (!under_way()) {
    try {
      if (work) work();
    } catch (...) {
    }
    return;
  }
  try {
    s.deferred.push_back(std::move(work));
  } catch (...) {
  }
}

// Runs the work deferred to the end of the call, oldest first.
inline void run_deferred() noexcept {
  detail::State& s = detail::state();
  while (!s.deferred.empty()) {
    std::function<void()> work = std::move(s.deferred.front());
    s.deferred.erase(s.deferred.begin());
    try {
      if (work) work();
    } catch (...) {
    }
  }
}

// Registers how to undo what the call made when the routine ends in an
// error (values only; never throws when run).
inline void on_failed_ending(std::function<void()> undo) noexcept {
  try {
    detail::state().undo_if_failed.push_back(std::move(undo));
  } catch (...) {
  }
}

// The routine ended in an error: undoes what was registered, newest first.
inline void run_failed_ending() noexcept {
  detail::State& s = detail::state();
  while (!s.undo_if_failed.empty()) {
    std::function<void()> undo = std::move(s.undo_if_failed.back());
    s.undo_if_failed.pop_back();
    try {
      if (undo) undo();
    } catch (...) {
    }
  }
}

// The routine ended well: nothing is to be undone.
inline void forget_failed_ending() noexcept { detail::state().undo_if_failed.clear(); }

}  // namespace call_scope
}  // namespace Corvane

#endif
