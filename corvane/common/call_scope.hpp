// The resources of a routine call held by its C++ objects (an open file, a
// lock claim, the thread count), so that a call left by an R error raised
// straight through its C++ frames (a long jump, which runs no destructor)
// can still give them back.
//
// An object that takes such a resource enlists a way to give it back, made
// of values only (the objects of skipped frames lie in stack memory that is
// used again), and delists it when it gives the resource back itself (its
// destructor). The R call frame runs every routine's body under R's unwind
// protection: when a long jump leaves the body, the frame gives back what the
// call enlisted (abandon_from()), oldest first, before it rolls the call back
// and lets the jump go on.
//
// The frame also records where on the C stack each routine call runs: a
// call that begins above a call still recorded (the stack has unwound past
// it) finds that call left open by a jump that skipped its frame, and ends
// it first (left_open()).
//
// R's thread only; nothing here calls R or throws.
#ifndef CORVANE_COMMON_CALL_SCOPE_HPP
#define CORVANE_COMMON_CALL_SCOPE_HPP

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace Corvane {
namespace call_scope {

namespace detail {

struct Record {
  int depth;                       // of the call that enlisted it
  std::function<void()> give_back;  // never throws
};

struct State {
  std::map<long, Record> records;      // by enlistment, oldest first
  long next = 1;
  std::vector<std::uintptr_t> frames;  // stack addresses of the calls under way
};

// Never destroyed: resources may be given back while the process exits.
inline State& state() {
  static State* s = new State();
  return *s;
}

}  // namespace detail

// The depth of the routine calls under way (nested ones count).
inline int depth() { return static_cast<int>(detail::state().frames.size()); }

// Enlists how to give one resource back (values only; never throws when
// run); returns its ticket (0 when it could not be enlisted).
inline long enlist(std::function<void()> give_back) noexcept {
  try {
    detail::State& s = detail::state();
    const long id = s.next++;
    s.records.emplace(id, detail::Record{depth(), std::move(give_back)});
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

// Gives back every resource enlisted at `depth` or deeper, oldest first.
inline void abandon_from(int depth) noexcept {
  detail::State& s = detail::state();
  for (auto it = s.records.begin(); it != s.records.end();) {
    if (it->second.depth < depth) {
      ++it;
      continue;
    }
    std::function<void()> give_back = std::move(it->second.give_back);
    it = s.records.erase(it);
    try {
      if (give_back) give_back();
    } catch (...) {
    }
  }
}

// A routine call begins with its frame at stack address `frame`; returns its
// depth. A call must first end the calls left_open() reports.
inline int enter(std::uintptr_t frame) noexcept {
  detail::State& s = detail::state();
  try {
    s.frames.push_back(frame);
  } catch (...) {
  }
  return depth();
}

// The routine call under way at the top ends.
inline void leave_call() noexcept {
  detail::State& s = detail::state();
  if (!s.frames.empty()) s.frames.pop_back();
}

// Whether the innermost recorded call was left open by a jump, seen from a
// call whose frame is at `frame`: the stack grows down, so a call still
// under way runs at a higher address than any call it makes.
inline bool left_open(std::uintptr_t frame) noexcept {
  const detail::State& s = detail::state();
  return !s.frames.empty() && s.frames.back() <= frame;
}

}  // namespace call_scope
}  // namespace Corvane

#endif
