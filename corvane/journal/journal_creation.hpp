// The creation of a new file by a routine call, journaled from before the
// file has a name (rollback_journal.hpp describes the journal): used by the
// file driver (hdf5_driver.hpp) for every file the store creates.
#ifndef CORVANE_JOURNAL_JOURNAL_CREATION_HPP
#define CORVANE_JOURNAL_JOURNAL_CREATION_HPP

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "journal_file.hpp"
#include "rollback_journal.hpp"

namespace Corvane {
namespace journal {

// create_new_file() cannot make the file without a name here (no O_TMPFILE
// on this file system or kernel, no /proc): the caller creates it by name.
constexpr int kNoUnnamedFile = -3;

// Creates the file at `path` (which must not exist) for the current call,
// so that no crash leaves it without the journal of its creation: the file
// is made without a name (O_TMPFILE) in its folder, the journal that records
// its creation (and its identity) is made, synced and named, and only then
// is the file linked under its name (failing with EEXIST when anything
// stands there, as an exclusive creation does); one sync of the folder then
// makes both names durable, in that order on a file system that journals
// its folders' changes in order (Linux's do), before anything is written to
// the file. Until its call commits, a crash at any step leaves no file, or an
// empty or partly written one whose journal rolls it back to not existing; a
// journal left without its file is removed by the next creation
// (remove_dead_creation()), once its creator's lock on it is gone.
//
// The umask may make the file read-only for its owner too (umask 0222): it
// is then writable for its owner alone while its call writes it (the store
// opens it by name), and takes the mode the umask gave it once the call's
// commit point has passed (journal_commit.hpp): a creation killed before it
// leaves a file its owner can still roll back.
//
// 0 with the file's key in `key`, kNoUnnamedFile, EEXIST when something
// stands at the name or another process is creating the file now (its
// journal stands, held by its creator), or errno (a journal that cannot be
// made names itself in the call's failure).
inline int create_new_file(const std::string& path, FileKey& key) {
  if (exiting_in_call()) return kNoUnnamedFile;
#ifdef O_TMPFILE
  const std::string file = resolved_path(path);
  int tfd = ::open(folder_of(file).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (tfd < 0) return kNoUnnamedFile;
  struct stat st;
  const std::string self = "/proc/self/fd/" + std::to_string(tfd);
  if (::fstat(tfd, &st) != 0 || ::access(self.c_str(), F_OK) != 0) {
    detail::close_fd(tfd);
    return kNoUnnamedFile;
  }
  key = FileKey(st.st_dev, st.st_ino);
  mode_t mode = 0;
  if ((st.st_mode & S_IWUSR) == 0) {
    if (::fchmod(tfd, (st.st_mode & 07777) | S_IWUSR) != 0) {
      const int err = errno != 0 ? errno : EIO;
      detail::close_fd(tfd);
      return err;
    }
    mode = st.st_mode & 07777;
  }
  Registry& r = registry();
  Guard guard(r.mutex);
  if (!guard.owns()) {
    detail::close_fd(tfd);
    return kNoUnnamedFile;
  }
  Entry e;
  e.path = path;
  e.file = file;
  e.jpath = file + "-journal";
  e.created = true;
  e.mode = mode;
  e.fd = ::fcntl(tfd, F_DUPFD_CLOEXEC, 0);
  e.id = identity_of(tfd, st);
  int err = e.fd < 0 ? (errno != 0 ? errno : EIO) : detail::create_journal(r, e, false);
  bool named = false;
  // (The test build may hold a creation here, its journal named and its file not yet.)
  if (err == 0) test_seam::pause("create_link_pause_ms");
  if (err == 0) {
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      err = errno != 0 ? errno : EIO;
    } else {
      named = true;
      err = sync_folder(e.jpath);
      if (err != 0) r.failure = "Writing the journal '" + e.jpath + "' of '" + e.path + "' failed";
    }
  }
  detail::close_fd(tfd);
  if (err != 0) {
    // Nothing was written to the file: it goes, then its journal. A file
    // whose removal fails keeps its journal, which rolls it back at the next
    // call that opens it, once this call has ended (its lock released).
    bool kept = false;
    if (named && detail::stands_at(path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino))) {
      kept = ::unlink(path.c_str()) != 0 && errno != ENOENT;
    }
    if (!kept) detail::remove_journal(e);
    detail::close_fd(e.fd);
    detail::close_fd(e.jfd);
    return err;
  }
  r.entries.emplace(key, std::move(e));
  return 0;
#else
  (void)path;
  (void)key;
  return kNoUnnamedFile;
#endif
}

}  // namespace journal
}  // namespace Corvane

#endif
