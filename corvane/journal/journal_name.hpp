// What stands at a journal's name (journal_file.hpp gives the journal's
// own format): examined without opening anything for writing or following a
// link, and the texts that refuse a write because of it. Anything at the
// name that is not this file's journal, or that does not fit it, is never
// opened for writing, applied or deleted. Nothing here takes a lock or calls
// R.
#ifndef CORVANE_JOURNAL_JOURNAL_NAME_HPP
#define CORVANE_JOURNAL_JOURNAL_NAME_HPP

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "journal_file.hpp"

namespace Corvane {
namespace journal {

// What stands at a journal's name: nothing; something that is not a journal
// of this file (Foreign); this file's journal that does not fit it (Misfit),
// or that fits it and is to be applied (Fits); the journal of a committed
// call of this file, to be removed and never applied (Spent).
enum class Found { Nothing, Foreign, Misfit, Fits, Spent };

// What stands there when it is not this file's journal (Foreign), or why
// this file's journal does not fit it (Misfit): a kind, with the errno or the
// count of links that goes with it. Its words: cause_text().
struct Cause {
  enum class Kind {
    None,
    Unexaminable,  // the name cannot be examined (err)
    SymbolicLink,
    Folder,
    NamedPipe,
    Socket,
    Device,
    HardLinks,     // a file with `links` hard links
    Unreadable,    // a regular file that cannot be opened (err); it may be a journal
    NotAsJournal,  // it changed between its examination and its opening
    NotOurs,       // not a journal of this library
    HeaderUnsound,
    FileGone,      // the journal of a file that is no longer there
    OtherFinished, // the spent journal of another file
    OtherFile,
    Committed,     // (Spent) the journal of a committed call of this file
    Shorter,       // (Misfit) the file is shorter than its old size
    BeyondEnd,     // (Misfit) records beyond the old end
    PageUnreadable,  // (Misfit) the file's first page cannot be read
    Changed,       // (Misfit) the first page is in a state the journal does not know
  };
  Kind kind = Kind::None;
  int err = 0;
  unsigned long long links = 0;
};

inline std::string cause_text(const Cause& c) {
  typedef Cause::Kind K;
  if (c.kind == K::Unexaminable) return std::string("something that cannot be examined (") + std::strerror(c.err) + ")";
  if (c.kind == K::Unreadable) return std::string("a file that cannot be read (") + std::strerror(c.err) + ")";
  if (c.kind == K::HardLinks) return "a file with " + std::to_string(c.links) + " hard links";
  static const struct {
    K kind;
    const char* text;
  } fixed[] = {
      {K::SymbolicLink, "a symbolic link"},
      {K::Folder, "a folder"},
      {K::NamedPipe, "a named pipe"},
      {K::Socket, "a socket"},
      {K::Device, "a device"},
      {K::NotAsJournal, "a file that cannot be read as a journal"},
      {K::NotOurs, "a file that is not a journal of this library"},
      {K::HeaderUnsound, "a journal whose header does not check"},
      {K::FileGone, "the journal of a file that is no longer there"},
      {K::OtherFinished, "the journal of a finished call of another file"},
      {K::OtherFile, "the journal of another file"},
      {K::Committed, "the journal of a committed call"},
      {K::Shorter, "the file is shorter than it was when the journal was made"},
      {K::BeyondEnd, "its records lie beyond the file's old end"},
      {K::PageUnreadable, "the file's first page cannot be read"},
      {K::Changed, "the file was changed after the journal was left"},
  };
  for (const auto& f : fixed) {
    if (f.kind == c.kind) return f.text;
  }
  return std::string();  // None
}

struct Finding {
  Found kind = Found::Nothing;
  Cause cause;
  std::uint64_t jdev = 0, jino = 0;  // the journal's own identity
  Parsed parsed;
};

// Examines what stands at `jpath`, the journal's name of the file `file`
// (resolved). Opens nothing for writing and follows no link.
inline Finding examine(const std::string& jpath, const std::string& file) {
  Finding out;
  struct stat jst;
  if (::lstat(jpath.c_str(), &jst) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    out.kind = Found::Foreign;
    out.cause.kind = Cause::Kind::Unexaminable;
    out.cause.err = errno;
    return out;
  }
  out.kind = Found::Foreign;
  if (S_ISLNK(jst.st_mode)) {
    out.cause.kind = Cause::Kind::SymbolicLink;
  } else if (S_ISDIR(jst.st_mode)) {
    out.cause.kind = Cause::Kind::Folder;
  } else if (S_ISFIFO(jst.st_mode)) {
    out.cause.kind = Cause::Kind::NamedPipe;
  } else if (S_ISSOCK(jst.st_mode)) {
    out.cause.kind = Cause::Kind::Socket;
  } else if (!S_ISREG(jst.st_mode)) {
    out.cause.kind = Cause::Kind::Device;
  } else if (jst.st_nlink > 1) {
    out.cause.kind = Cause::Kind::HardLinks;
    out.cause.links = static_cast<unsigned long long>(jst.st_nlink);
  }
  if (out.cause.kind != Cause::Kind::None) return out;
  const int jfd = ::open(jpath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat now;
  if (jfd < 0) {
    out.cause.kind = Cause::Kind::Unreadable;
    out.cause.err = errno;
    return out;
  }
  if (::fstat(jfd, &now) != 0 || now.st_dev != jst.st_dev || now.st_ino != jst.st_ino ||
      !S_ISREG(now.st_mode) || now.st_nlink != 1) {
    ::close(jfd);
    out.cause.kind = Cause::Kind::NotAsJournal;
    return out;
  }
  out.jdev = static_cast<std::uint64_t>(now.st_dev);
  out.jino = static_cast<std::uint64_t>(now.st_ino);
  out.parsed = parse(jfd);
  ::close(jfd);
  const Parsed& p = out.parsed;
  if (!p.ours) {
    out.cause.kind = Cause::Kind::NotOurs;
    return out;
  }
  if (!p.sound) {
    out.cause.kind = Cause::Kind::HeaderUnsound;
    return out;
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    out.cause.kind = Cause::Kind::FileGone;
    return out;
  }
  const Identity id = identity_of(fd, st);
  std::vector<unsigned char> page;
  const bool read = current_page(fd, page);
  ::close(fd);
  if (!same_file(p.id, id)) {
    out.cause.kind = p.spent() ? Cause::Kind::OtherFinished : Cause::Kind::OtherFile;
    return out;
  }
  if (p.spent()) {
    out.kind = Found::Spent;
    out.cause.kind = Cause::Kind::Committed;
    return out;
  }
  out.kind = Found::Misfit;
  if (!p.created() && (p.flags & kTruncated) == 0 && static_cast<std::uint64_t>(st.st_size) < p.old_size) {
    out.cause.kind = Cause::Kind::Shorter;
  } else if (!p.fits) {
    out.cause.kind = Cause::Kind::BeyondEnd;
  } else if (!read) {
    out.cause.kind = Cause::Kind::PageUnreadable;
  } else if (!p.knows(page.data())) {
    out.cause.kind = Cause::Kind::Changed;
  } else {
    out.kind = Found::Fits;
  }
  return out;
}

// The journals of unfinished writes that this process applied (the file was
// rolled back) but could not delete (an immutable journal, a folder that may
// not be written), by device, inode and salt, with the errno of the refused
// deletion: a write of the file is then refused saying so, and a reader does
// not roll the file back again at every open.
struct AppliedJournal {
  std::uint64_t jdev, jino, salt;
  bool operator<(const AppliedJournal& o) const {
    return jdev != o.jdev ? jdev < o.jdev : (jino != o.jino ? jino < o.jino : salt < o.salt);
  }
};
inline std::mutex& applied_unremovable_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
inline std::map<AppliedJournal, int>& applied_unremovable() {
  static std::map<AppliedJournal, int>* journals = new std::map<AppliedJournal, int>();
  return *journals;
}
inline AppliedJournal applied_key(const Finding& f) { return AppliedJournal{f.jdev, f.jino, f.parsed.salt}; }
inline void note_applied_unremovable(const Finding& f, int err) {
  std::lock_guard<std::mutex> guard(applied_unremovable_mutex());
  applied_unremovable()[applied_key(f)] = err;
}
// The errno of the refused deletion of the journal `f` after this process
// rolled its file back, 0 when it did not.
inline int applied_unremovable_errno(const Finding& f) {
  std::lock_guard<std::mutex> guard(applied_unremovable_mutex());
  const auto it = applied_unremovable().find(applied_key(f));
  return it == applied_unremovable().end() ? 0 : it->second;
}

// The refusal of a write of `path` while `f` stands at its journal's name
// (`removal_err`: the errno of a spent journal that could not be removed).
inline std::string occupied_text(const std::string& path, const std::string& jpath, const Finding& f,
                                 int removal_err = 0) {
  const std::string head = "Cannot create the journal '" + jpath + "' of '" + path + "': ";
  if (f.kind == Found::Spent) {
    return head + "the journal of a committed call of '" + path + "' stands at its name and cannot be removed" +
           (removal_err == 0 ? std::string() : std::string(" (") + std::strerror(removal_err) + ")") +
           "; it is never applied: delete it, or let its folder be written, to write '" + path + "' again";
  }
  if (f.kind == Found::Fits) {
    // The open that came before rolled the file back from it (or, when it
    // did not, the next open does).
    const int err = applied_unremovable_errno(f);
    if (err == 0) {
      return head + "the journal of an unfinished write of '" + path + "' stands at its name; the next call that "
             "opens '" + path + "' rolls it back and removes the journal: try again";
    }
    return head + "'" + path + "' was rolled back from the journal of an unfinished write that stands at its name, "
           "but that journal could not be removed (" + std::strerror(err) + "); '" + path + "' holds what it held "
           "before that write. Delete the journal (a file made immutable must first be made mutable again, as with "
           "chattr -i), or let its folder be written, to write '" + path + "' again";
  }
  std::string what;
  if (f.kind == Found::Misfit) {
    what = "a journal that does not fit '" + path + "' stands at its name (" + cause_text(f.cause) + ")";
  } else {
    what = cause_text(f.cause) + " stands at its name";
  }
  return head + what + "; the library never writes, applies or deletes it, and does not write '" + path +
         "' while it is there: move it away or delete it";
}

// The refusal of a write of a file with `links` hard links.
inline std::string hard_links_text(const std::string& path, unsigned long long links) {
  return "'" + path + "' has " + std::to_string(links) +
         " hard links; the library writes only a file with one link, so that its journal is always found: "
         "copy it to a file of its own and use that";
}

}  // namespace journal
}  // namespace Corvane

#endif
