// The rollback journal's side of a routine call (rollback_journal.hpp): the
// call's beginning and end, the files it writes, and their commit or
// rollback, used by call_unit.hpp and the file objects (hdf5_file.hpp).
#ifndef CORVANE_JOURNAL_JOURNAL_CALLS_HPP
#define CORVANE_JOURNAL_JOURNAL_CALLS_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "journal_commit.hpp"
#include "rollback_journal.hpp"

namespace Corvane {
namespace journal {

// ---------------------------------------------------------------------------
// Routine calls (used by call_unit.hpp).
// ---------------------------------------------------------------------------

inline void begin_call() {
  Registry& r = registry();
  Guard guard(r.mutex);
  if (r.depth++ == 0) {
    r.failure.clear();
    r.opened_for_writing.clear();
    ++r.serial;
  }
}

// The number of the outermost routine call under way (or the last one).
inline std::uint64_t call_serial() {
  Registry& r = registry();
  Guard guard(r.mutex);
  return r.serial;
}

// Notes that the current call opened the file `key` for writing: a held file
// is flushed at the call's commit only then (call_unit.hpp).
inline void note_opened_for_writing(const FileKey& key) {
  Registry& r = registry();
  Guard guard(r.mutex);
  if (guard.owns()) r.opened_for_writing.insert(key);
}
inline bool opened_for_writing(const FileKey& key) {
  Registry& r = registry();
  Guard guard(r.mutex);
  return guard.owns() && (r.opened_for_writing.count(key) != 0 || r.entries.count(key) != 0);
}

// For its lifetime, a held file is being closed for good (its handle
// released): a write whose journal cannot be made (something stands at its
// name, a full disk, a folder that may not be written) is dropped instead of
// failing the release (its entry goes to Stage::Dropped): the file's content
// was committed by the calls that wrote it, and what HDF5 writes at the close
// (its open-for-writing mark) is left as it was. The entry is made by the
// close's first write, so the registry keeps the file until then.
class ClosingHeldFile {
 public:
  explicit ClosingHeldFile(const FileKey& key) : key_(key) { mark(true); }
  ~ClosingHeldFile() { mark(false); }
  ClosingHeldFile(const ClosingHeldFile&) = delete;
  ClosingHeldFile& operator=(const ClosingHeldFile&) = delete;

 private:
  void mark(bool on) {
    Registry& r = registry();
    Guard guard(r.mutex);
    if (!guard.owns()) return;
    if (on) {
      r.closing_held.insert(key_);
    } else {
      r.closing_held.erase(key_);
    }
  }
  FileKey key_;
};

// The files written in the current call.
inline std::vector<FileKey> written_files() {
  Registry& r = registry();
  Guard guard(r.mutex);
  std::vector<FileKey> keys;
  if (!guard.owns()) return keys;
  for (const auto& kv : r.entries) keys.push_back(kv.first);
  return keys;
}

// Drops every later write to the files written in this call (a held file is
// closed before its rollback: what HDF5 still holds of it goes nowhere).
inline void discard_writes() {
  Registry& r = registry();
  Guard guard(r.mutex);
  if (!guard.owns()) return;
  for (auto& kv : r.entries) detail::discard(kv.second);
}

// Whether any file of the call had a write refused.
inline bool any_refused() {
  Registry& r = registry();
  Guard guard(r.mutex);
  if (!guard.owns()) return true;
  for (const auto& kv : r.entries) {
    if (detail::refused(kv.second)) return true;
  }
  return false;
}

// Commits (`commit`) or rolls back every file written in the call. Returns
// the text of the first failure (with its errno in `err`), empty when none.
// Once a file's commit failed (it is rolled back), the files not committed
// yet are rolled back too; the text then names the files committed before
// it, so that it never says the call was rolled back for them.
inline std::string finish_files(bool commit, int& err) {
  Registry& r = registry();
  Guard guard(r.mutex);
  std::string first;
  err = 0;
  if (!guard.owns()) return first;
  std::vector<std::string> committed;
  for (auto& kv : r.entries) {
    std::string text;
    const bool this_commit = commit && first.empty();
    const bool written = kv.second.stage != Stage::Dropped;
    const int rc = detail::finish(kv.second, this_commit, text, !committed.empty());
    if (rc != 0 && first.empty()) {
      first = text;
      err = rc;
    } else if (rc == 0 && this_commit && written) {
      committed.push_back(kv.second.path);
    }
  }
  r.entries.clear();
  if (!first.empty() && !committed.empty()) {
    first += " (the call's other files were committed:";
    for (std::size_t i = 0; i < committed.size(); ++i) first += (i == 0 ? " '" : ", '") + committed[i] + "'";
    first += ")";
  }
  return first;
}

inline void end_call() {
  Registry& r = registry();
  Guard guard(r.mutex);
  if (r.depth > 0) --r.depth;
}

inline bool outermost_call() {
  Registry& r = registry();
  return r.depth.load() == 1;
}

}  // namespace journal
}  // namespace Corvane

#endif
