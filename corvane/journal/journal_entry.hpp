// One file's part in a call, as the journal sees it: its entry, and the
// entry's life as one state with every legal move in one place
// (rollback_journal.hpp describes the journal; journal_commit.hpp the commit
// and the rollback that end the life). Nothing here does any I/O.
#ifndef CORVANE_JOURNAL_JOURNAL_ENTRY_HPP
#define CORVANE_JOURNAL_JOURNAL_ENTRY_HPP

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "journal_file.hpp"

namespace Corvane {
namespace journal {

// The life of an entry. Writing:
//   Open       made at the call's first write to the file; no journal yet
//   Created    its journal made: the header and the first page's old copy, synced
//   Kept       the journal keeps old pages (or page states) of the call's writes
// Committing (journal_commit.hpp, whose steps these are):
//   Synced     step 1 done: the first page's new state journaled, the file synced
//   Spent      step 2 done: the journal's header marked spent and synced
//   Removed    the journal deleted, or left spent for the next call: committed
//   LeftWhole  step 4: the mark's state unknown, the file kept whole with the
//              call's writes, the journal deleted where it could be
// Failing:
//   Refused    a write refused (its errno in `err`): the call rolls the file
//              back. A journal already made still keeps pages: what another
//              handle writes before the rollback must be undone too
//   Discarding the file is being rolled back (a commit that failed at its
//              step 1 or 3 too): every later write is dropped
//   Dropped    a held file being closed whose journal cannot be made: what
//              HDF5 writes at the close is dropped, the file stays as the
//              last committed call left it
//   RolledBack the file rolled back (cut, or deleted when the call created
//              it) and its journal removed
//   Stranded   a rollback that did not finish: the journal stays, unmarked,
//              for the next call's recovery
enum class Stage {
  Open, Created, Kept,                                // writing
  Synced, Spent, Removed, LeftWhole,                  // committing
  Refused, Discarding, Dropped, RolledBack, Stranded  // failing
};

struct Entry {
  Stage stage = Stage::Open;
  int err = 0;               // Refused: the errno of the refused write
  std::string path;          // the file, by the path it was first written through
  std::string file;          // its resolved path
  std::string jpath;         // its journal's name
  int fd = -1;               // this registry's own descriptor of the file
  int jfd = -1;              // the journal; -1 until created
  bool linked = false;       // the journal stands at jpath (made by this entry)
  std::uint64_t jdev = 0, jino = 0;  // the journal's identity
  std::uint64_t old_size = 0;
  std::uint64_t jsize = 0;   // bytes in the journal
  std::uint64_t salt = 0;
  Identity id;
  bool created = false;      // the file did not exist before the call
  mode_t mode = 0;           // the mode a created file takes at its commit (0: as made)
  bool truncated = false;    // the call truncated the file (created over it)
  bool unsynced = false;     // the journal holds records not synced yet (in Refused too)
  std::unordered_set<std::uint64_t> pages;   // pages already copied
  std::unordered_set<std::uint64_t> states;  // states of page 0 the journal knows
  std::vector<unsigned char> first;  // the first page as the call wrote it; empty when untouched
  std::uint64_t first_len = 0;       // its bytes that lie within the file
};

namespace detail {

// Every legal move, by the stage it leads to and the stages it leaves from.
inline bool legal_move(Stage from, Stage to) {
  switch (to) {
    case Stage::Open:
      return false;
    case Stage::Created:
      return from == Stage::Open;
    case Stage::Kept:
      return from == Stage::Created;
    case Stage::Synced:
      return from == Stage::Created || from == Stage::Kept;
    case Stage::Spent:
    case Stage::LeftWhole:
      return from == Stage::Synced;
    case Stage::Removed:
      return from == Stage::Spent;
    case Stage::Refused:
      return from == Stage::Open || from == Stage::Created || from == Stage::Kept || from == Stage::Refused;
    case Stage::Discarding:
      return from == Stage::Created || from == Stage::Kept || from == Stage::Refused || from == Stage::Synced;
    case Stage::Dropped:
      return from == Stage::Refused;
    case Stage::RolledBack:
    case Stage::Stranded:
      return from == Stage::Created || from == Stage::Kept || from == Stage::Refused || from == Stage::Discarding ||
             from == Stage::Synced;
  }
  return false;
}

// Moves `e` to `to` when that move is legal from where it stands; false, and
// nothing changed, when it is not.
inline bool move(Entry& e, Stage to) {
  if (!legal_move(e.stage, to)) return false;
  e.stage = to;
  return true;
}

// The moves, by name.
inline bool journal_created(Entry& e) { return move(e, Stage::Created); }
// The first records of the call's writes reach the journal (a refused entry
// stays refused).
inline bool pages_kept(Entry& e) { return move(e, Stage::Kept); }
inline bool file_synced(Entry& e) { return move(e, Stage::Synced); }
inline bool marked_spent(Entry& e) { return move(e, Stage::Spent); }
inline bool journal_removed(Entry& e) { return move(e, Stage::Removed); }
inline bool left_whole(Entry& e) { return move(e, Stage::LeftWhole); }
// A write refused with `err`: the latest refusal is the one reported.
inline bool refuse(Entry& e, int err) {
  if (!move(e, Stage::Refused)) return false;
  e.err = err;
  return true;
}
inline bool discard(Entry& e) { return move(e, Stage::Discarding); }
// A refused journal of a held file being closed: its refusal is forgotten.
inline bool drop(Entry& e) {
  if (!move(e, Stage::Dropped)) return false;
  e.err = 0;
  return true;
}
inline bool rolled_back(Entry& e) { return move(e, Stage::RolledBack); }
inline bool stranded(Entry& e) { return move(e, Stage::Stranded); }

// What the stages mean to a write.
inline bool writes_dropped(const Entry& e) { return e.stage == Stage::Discarding || e.stage == Stage::Dropped; }
inline bool refused(const Entry& e) { return e.stage == Stage::Refused; }

}  // namespace detail
}  // namespace journal
}  // namespace Corvane

#endif
