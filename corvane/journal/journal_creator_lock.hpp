// The lock by which the creator of a file holds the journal of its creation
// (rollback_journal.hpp, journal_creation.hpp), and the judgement of such a
// journal by another process: one whose lock is gone is a dead creation's.
#ifndef CORVANE_JOURNAL_JOURNAL_CREATOR_LOCK_HPP
#define CORVANE_JOURNAL_JOURNAL_CREATOR_LOCK_HPP

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "../common/test_seam.hpp"
#include "file_writer_lock.hpp"
#include "journal_name.hpp"

namespace Corvane {
namespace journal {
namespace detail {

// Whether OFD locks are to be tried at all: the test build may stand for a
// kernel or a file system without them (the call lock reads the same knob:
// call_lock_turns.hpp).
inline bool ofd_locks() { return test_seam::value("call_lock_no_ofd", 0.0) == 0; }

// The creator of a file holds the journal of its creation locked, taken
// before the journal has a name, for as long as its descriptor of the
// journal is open: until the call has committed the file (the journal is
// then marked spent) or rolled it back (the file is then gone). Two locks,
// each ending with the creator's process whatever ends it: an OFD write lock
// on the journal's first byte, and an exclusive flock on the journal, which
// stands in where OFD locks are missing (a kernel before 3.15, a file system
// that refuses them). A judge looks for both, so that whichever kind it can
// take, it sees the creator's. A lock on the journal itself, not on its
// folder, so that it holds in a folder that may be written but not read.
constexpr off_t kCreatorAt = 0;

// A lock of `type` on the creator's byte.
inline struct flock creator_byte(short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kCreatorAt;
  fl.l_len = 1;
  return fl;
}

// The OFD lock of `type` on the creator's byte of `fd`: 0 or errno.
inline int creator_byte_lock(int fd, short type) {
#ifdef F_OFD_SETLK
  if (!ofd_locks()) return EINVAL;
  struct flock fl = creator_byte(type);
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  return errno == EACCES ? EAGAIN : (errno != 0 ? errno : ENOLCK);
#else
  (void)fd;
  (void)type;
  return EINVAL;
#endif
}

// Takes the creator's locks on the journal `jfd` (opened for writing): 0
// when at least one is held, else the errno of the flock refused. A
// creation that holds neither could never be told from a dead one: the
// caller refuses it before its file has a name.
inline int lock_as_creator(int jfd) {
  const bool byte = creator_byte_lock(jfd, F_WRLCK) == 0;
  // (The test build may refuse it too, as a file system without locks would.)
  const int refused = test_seam::value("creator_flock_errno", 0);
  const int whole = refused != 0 ? refused : ::Corvane::detail::flock_retrying(jfd, LOCK_EX | LOCK_NB);
  return byte || whole == 0 ? 0 : (whole != 0 ? whole : ENOLCK);
}

// remove_dead_creation(): the journal is that of a creation under way (its
// creator holds it, or another process is judging it at this moment).
constexpr int kLiveCreation = -4;

// Whether the creation journal `found` at `jpath` is held by a live process:
// kLiveCreation when it is (or may be: no lock at all can be taken on it), 0
// when it is not, with `fd` then open on it under the locks that keep other
// judges off until it is closed; ENOENT when it is no longer there. Each
// kind of lock that can be taken is tried (a judge takes what a creator on
// this system would have taken): the creator's lock of either kind, or
// another judge's, makes it live; it is dead only when at least one kind
// was taken and neither shows another holder.
inline int judge_creation(const std::string& jpath, const Finding& found, int& fd) {
  fd = ::open(jpath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? ENOENT : kLiveCreation;
  const auto live = [&fd]() {
    ::close(fd);
    fd = -1;
    return kLiveCreation;
  };
  struct stat st;
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != found.jdev ||
      static_cast<std::uint64_t>(st.st_ino) != found.jino) {
    return live();  // another journal stands there now: looked at again
  }
  bool taken = false;
  // The OFD lock: a shared lock of the creator's byte (the descriptor only
  // reads), then any lock of another holder (the creator's, or another
  // judge's) stops it.
  const int byte = creator_byte_lock(fd, F_RDLCK);
  if (byte == EAGAIN) return live();
#if defined(F_OFD_SETLK) && defined(F_OFD_GETLK)
  if (byte == 0) {
    struct flock fl = creator_byte(F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK) return live();
    taken = true;
  }
#endif
  // The flock, exclusive: refused while the creator or another judge holds
  // one.
  const int whole = ::Corvane::detail::flock_retrying(fd, LOCK_EX | LOCK_NB);
  if (whole == EWOULDBLOCK || whole == EAGAIN) return live();
  if (whole == 0) taken = true;
  if (!taken) return live();  // no lock can prove it dead
  return 0;
}

}  // namespace detail
}  // namespace journal
}  // namespace Corvane

#endif
