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

// How the files of a call ended: the text of the first failure with its
// errno (empty and 0 when none), and the files committed.
struct FilesEnd {
  std::string text;
  int err = 0;
  std::vector<std::string> committed;
  bool failed_commit = false;  // `key` failed its commit and is to be rolled back
  bool unmarked = false;       // at its step 3 (journal_commit.hpp)
  FileKey key;
  std::vector<FileKey> kept;   // files whose rollback failed: their journals kept
};

// Commits the files written in the call, one by one, until a commit fails
// (its text and errno go to `end`). That file and those not committed yet
// stay for roll_back_files(), as does a file that cannot be committed (a
// refused write); a file whose commit left it whole (journal_commit.hpp,
// step 4) is done with. True when every file was committed: nothing is left
// to roll back.
inline bool commit_files(FilesEnd& end) {
  Registry& r = registry();
  Guard guard(r.mutex);
  if (!guard.owns()) return true;
  bool left = false;
  for (auto it = r.entries.begin(); it != r.entries.end();) {
    Entry& e = it->second;
    if (e.stage != Stage::Dropped && e.stage != Stage::Created && e.stage != Stage::Kept) {
      left = true;
      ++it;
      continue;
    }
    std::string text;
    bool undo = false;
    const bool written = e.stage != Stage::Dropped;
    const int rc = written ? detail::try_commit(e, text, !end.committed.empty(), undo) : detail::finish(e, false, text);
    if (rc != 0) {
      end.text = text;
      end.err = rc;
      if (undo) {
        end.failed_commit = true;
        end.unmarked = e.stage == Stage::Synced;
        end.key = it->first;
      } else {
        r.entries.erase(it);
      }
      return false;
    }
    if (written) end.committed.push_back(e.path);
    it = r.entries.erase(it);
  }
  return !left;
}

// Rolls back every file of the call that commit_files() did not commit (all
// of them when it was not asked to commit). The text: the commit's failure
// first, then every rollback that failed (that file's first), joined by
// "; ", each with its cause but the last, whose errno is `err`; it names the
// files committed before, so that it never says the call was rolled back
// for them.
inline void roll_back_files(FilesEnd& end) {
  Registry& r = registry();
  Guard guard(r.mutex);
  if (!guard.owns()) return;
  const bool others_committed = !end.committed.empty();
  const auto failed = end.failed_commit ? r.entries.find(end.key) : r.entries.end();
  if (failed != r.entries.end()) {
    const int rc = detail::rollback(failed->second, end.text, end.err, end.unmarked, others_committed);
    if (rc != 0) {
      end.err = rc;
      end.kept.push_back(failed->first);
    }
  }
  for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
    if (it == failed) continue;
    std::string text;
    const int rc = detail::finish(it->second, false, text, others_committed);
    if (rc == 0) continue;
    end.kept.push_back(it->first);
    end.text = end.text.empty() ? text : detail::with_errno(end.text, end.err) + "; " + text;
    end.err = rc;
  }
  r.entries.clear();
  if (!end.text.empty() && !end.committed.empty()) {
    end.text += " (the call's other files were committed:";
    for (std::size_t i = 0; i < end.committed.size(); ++i) end.text += (i == 0 ? " '" : ", '") + end.committed[i] + "'";
    end.text += ")";
  }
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
