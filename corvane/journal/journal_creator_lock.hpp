// The lock by which the creator of a file holds the journal of its creation
// (rollback_journal.hpp, journal_creation.hpp), and the judgement of such a
// journal by another process: one whose lock is gone is a dead creation's.
#ifndef CORVANE_JOURNAL_JOURNAL_CREATOR_LOCK_HPP
#define CORVANE_JOURNAL_JOURNAL_CREATOR_LOCK_HPP

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "journal_name.hpp"

namespace Corvane {
namespace journal {
namespace detail {

// The creator of a file holds the journal of its creation locked (an OFD
// write lock on its first byte, taken before the journal has a name) for as
// long as its descriptor of the journal is open: until the call has
// committed the file (the journal is then marked spent) or rolled it back
// (the file is then gone). A lock on the journal itself, not on its folder,
// so that it holds in a folder that may be written but not read. The lock
// ends with the creator's process, whatever ends it.
constexpr off_t kCreatorAt = 0;

// Takes the creator's lock on the journal `jfd` (opened for writing); a file
// system without such locks gives none (its creations are then never judged
// dead: remove_dead_creation()).
inline void lock_as_creator(int jfd) {
#ifdef F_OFD_SETLK
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kCreatorAt;
  fl.l_len = 1;
  (void)::fcntl(jfd, F_OFD_SETLK, &fl);
#else
  (void)jfd;
#endif
}

// remove_dead_creation(): the journal is that of a creation under way (its
// creator holds it, or another process is judging it at this moment).
constexpr int kLiveCreation = -4;

// Whether the creation journal `found` at `jpath` is held by a live process:
// kLiveCreation when it is (or may be: a file system without locks), 0 when
// it is not, with `fd` then open on it under a shared lock that keeps other
// judges off until it is closed; ENOENT when it is no longer there.
inline int judge_creation(const std::string& jpath, const Finding& found, int& fd) {
  fd = -1;
#if defined(F_OFD_SETLK) && defined(F_OFD_GETLK)
  fd = ::open(jpath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? ENOENT : kLiveCreation;
  struct stat st;
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != found.jdev ||
      static_cast<std::uint64_t>(st.st_ino) != found.jino) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    return kLiveCreation;  // another journal stands there now: looked at again
  }
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kCreatorAt;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    return kLiveCreation;  // its creator holds it (or no lock can prove it dead)
  }
  // Any lock of another holder (the creator's, or another judge's) stops it.
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kCreatorAt;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    return kLiveCreation;
  }
  return 0;
#else
  (void)jpath;
  (void)found;
  return kLiveCreation;
#endif
}

}  // namespace detail
}  // namespace journal
}  // namespace Corvane

#endif
