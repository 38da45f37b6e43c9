// A new file that takes the place of OUT in one step on POSIX (Linux): made
// in OUT's directory, unnamed where the file system can, exchanged with
// OUT and given what OUT has besides its bytes; and whether another
// process would go on writing into the file it replaces.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/posix/files.h"
#include "platform/posix/parts.h"
#include "platform/posix/termination.h"

namespace inset::posix {
namespace {

constexpr int kHiddenNameAttempts = 100;

// Whether the file is one of the process's standard streams.
bool IsStandardStream(int fd) {
  struct stat file {};
  if (fstat(fd, &file) != 0) return true;
  for (int stream = 0; stream <= 2; ++stream) {
    struct stat open {};
    if (fstat(stream, &open) == 0 && open.st_dev == file.st_dev && open.st_ino == file.st_ino) {
      return true;
    }
  }
  return false;
}

// The names of the file's extended attributes, each ended by a zero;
// false where they cannot be listed (none is where the file system has
// none).
bool AttributeNames(int fd, std::string* names) {
  for (;;) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) {
      names->clear();
      return errno == ENOTSUP;
    }
    names->resize(static_cast<std::size_t>(size));
    const ssize_t got = size == 0 ? 0 : flistxattr(fd, names->data(), names->size());
    if (got >= 0) {
      names->resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

bool ClearAttributes(int fd) {
  std::string names;
  if (!AttributeNames(fd, &names)) return false;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    if (fremovexattr(fd, names.c_str() + at) != 0) return false;
  }
  return true;
}

bool CopyAttributes(int from, int to) {
  std::string names;
  if (!AttributeNames(from, &names)) return false;
  std::string value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const char* attribute = names.c_str() + at;
    const ssize_t size = fgetxattr(from, attribute, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = size == 0 ? 0 : fgetxattr(from, attribute, value.data(), value.size());
    if (got < 0 || fsetxattr(to, attribute, value.data(), static_cast<std::size_t>(got), 0) != 0) {
      return false;
    }
  }
  return true;
}

// Gives the new file `to` what the file `from` has besides its bytes:
// owner and group first (a change of owner clears the set-ID bits), its
// extended attributes (ACLs and security labels among them) in place of
// the new file's own, then its permission bits. False where any of it
// cannot be given.
bool TakeIdentity(int to, int from, const struct stat& status) {
  if ((status.st_uid != geteuid() || status.st_gid != getegid()) &&
      fchown(to, status.st_uid, status.st_gid) != 0) {
    return false;
  }
  if (!ClearAttributes(to) || !CopyAttributes(from, to)) return false;
  return fchmod(to, status.st_mode & 07777) == 0;
}

// A hidden name for a file that is to become `base`, that no one can
// foresee: another user who made it first could otherwise keep every
// replacement in a shared directory from being made.
std::string HiddenName(const std::string& base) {
  std::uint64_t draw = 0;
  if (getrandom(&draw, sizeof draw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof draw)) {
    // No entropy yet (early boot): the clock and the process, which an
    // attacker cannot plant names for all of at once.
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    static std::uint64_t count = 0;
    draw = (static_cast<std::uint64_t>(now.tv_nsec) * 0x9e3779b97f4a7c15ULL) ^
           (static_cast<std::uint64_t>(getpid()) << 32) ^ ++count;
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(draw));
  std::string name = ".";
  name.append(base, 0, 200).append(".inset-").append(digits);
  return name;
}

// Makes a new file under a hidden name in `directory`, with exclusive
// creation, drawing another name where one is taken.
int MakeHidden(int directory, const std::string& base, mode_t mode, std::string* hidden) {
  for (int attempt = 0; attempt < kHiddenNameAttempts; ++attempt) {
    *hidden = HiddenName(base);
    const int fd = openat(directory, hidden->c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) {
      if (fd < 0) hidden->clear();
      return fd;
    }
  }
  hidden->clear();
  return -1;
}

// Gives a file made for this process only what a create in `directory`
// would give a new file: the mode the umask leaves, or the access a
// default ACL of the directory gives (which the umask does not touch).
// A file made there now says what that is.
void GiveCreatedAccess(int fd, int directory) {
  const int probe = openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  struct stat made {};
  if (probe < 0 || fstat(probe, &made) != 0) {
    if (probe >= 0) close(probe);
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    return;
  }
  fchmod(fd, made.st_mode & 07777);
  char acl[4096];
  const ssize_t size = fgetxattr(probe, "system.posix_acl_access", acl, sizeof acl);
  if (size > 0) fsetxattr(fd, "system.posix_acl_access", acl, static_cast<std::size_t>(size), 0);
  close(probe);
}

// Whether the unnamed file `fd` can be linked into `directory`: it has
// no name, and lies on the directory's own mount (a link across two
// mounts of one file system fails).
bool OnMountOf(int fd, int directory) {
  struct statx file {};
  struct statx folder {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_NLINK | STATX_MNT_ID, &file) != 0 ||
      statx(directory, "", AT_EMPTY_PATH, STATX_MNT_ID, &folder) != 0 ||
      (file.stx_mask & STATX_NLINK) == 0 || file.stx_nlink != 0 ||
      file.stx_dev_major != folder.stx_dev_major || file.stx_dev_minor != folder.stx_dev_minor) {
    return false;
  }
  // Before Linux 5.8 no mount is told: the device must do.
  return (file.stx_mask & folder.stx_mask & STATX_MNT_ID) == 0 ||
         file.stx_mnt_id == folder.stx_mnt_id;
}

// Gives the file `fd` a hidden name in `directory`, one that no one can
// foresee: drawn again where the name is taken, never taking another's.
OsError LinkHidden(int fd, int directory, const std::string& base, std::string* hidden) {
  const std::string self = OwnLink(fd);
  for (int attempt = 0;; ++attempt) {
    *hidden = HiddenName(base);
    if (linkat(AT_FDCWD, self.c_str(), directory, hidden->c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != EEXIST || attempt == kHiddenNameAttempts) {
      hidden->clear();
      return LastError();
    }
  }
}

}  // namespace

FileHandle PosixFiles::CreateReplacement(const std::string&, FileHandle current,
                                         FileHandle from, bool* adopted, OsError* error) {
  *error = 0;
  *adopted = false;
  replacement_ = {};
  // Only where OUT's directory is held: the file the kernel reached, at
  // its own name there.
  const int directory = out_.directory;
  const int out = static_cast<int>(current);
  // Where no replacement is made, the file the create made is OUT, as a
  // create leaves it.
  const auto none = [&] {
    if (out_.made) GiveCreatedAccess(out, directory);
    return kNoFile;
  };
  if ((current == kNoFile && !out_.free) || directory < 0) return none();
  // A new OUT: a free name, or a file the create just made.
  const bool made = out_.made || out_.free;
  struct statx folder {};
  // An append-only directory takes a new name but gives none back: an
  // exchange with OUT is refused there, and the new file's name would
  // stay for good. An immutable one takes nothing.
  if (statx(directory, "", AT_EMPTY_PATH, STATX_MODE, &folder) != 0 ||
      (folder.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0) {
    return none();
  }
  if (current != kNoFile && !made) {
    // A standard stream (/dev/stdout, a link to it) is written over as it
    // always was: its holder, the shell say, writes on through it after
    // the run. So is a file with a second name, or one mounted on its own.
    struct statx file {};
    if (IsStandardStream(out) ||
        statx(out, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &file) != 0 ||
        !S_ISREG(file.stx_mode) || file.stx_nlink != 1 ||
        (file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
        (file.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
      return kNoFile;
    }
  }
  // A new OUT's file gets what a create gives it, the mode that the umask
  // or a default ACL of the directory leaves, and the ACL; one that takes
  // an existing OUT's place is this process's alone until it has, and
  // gets OUT's identity only then.
  const mode_t mode = made ? 0666 : 0600;
  int fd = -1;
  if (from != kNoFile && OnMountOf(static_cast<int>(from), directory)) {
    // The file is its own replacement: a second descriptor of it, for
    // the replacement's owner to close.
    fd = fcntl(static_cast<int>(from), F_DUPFD_CLOEXEC, 0);
    *adopted = fd >= 0;
  }
  std::string hidden;
  if (fd < 0) fd = openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here (FUSE, NFS): a hidden name, made and later
    // renamed, or removed, with termination held.
    const bool held_already = TerminationHeld();
    if (!held_already) ProcessPart().HoldTermination();
    fd = MakeHidden(directory, out_.base, mode, &hidden);
    const int failure = errno;
    if (!held_already) ProcessPart().ReleaseTermination();
    errno = failure;
  }
  if (fd < 0) {
    // Where the name is free, the create is refused as the directory
    // refuses this file.
    if (current == kNoFile) *error = LastError();
    return none();
  }
  if (current == kNoFile) {
    out_.free = false;
  } else if (made) {
    // The new file stands in for the one the create made, whose name goes
    // again: until the new one is whole, OUT is as it was, missing.
    RemoveCreated(current, {});
    out_.made = false;
  } else {
    replacement_.current = out;
  }
  replacement_.hidden = hidden;
  replacement_.adopted = *adopted;
  return fd;
}

bool PosixFiles::OthersMayWrite(FileHandle file) {
  const int out = static_cast<int>(file);
  // A read lease is refused exactly while any descriptor in the system
  // writes the file, or a mapping of it shared and writable stands (what
  // /proc cannot show: another PID namespace, a mapping whose descriptor
  // was closed, a thread's own table); readers do not count. Taken and
  // given back at once. Only the file's owner, or root, may ask: anyone
  // else's file counts as written, and is written over. Should another
  // open the file to write between the two calls, the lease's break is
  // told by SIGURG, whose default changes nothing.
  if ((fcntl(out, F_GETFL) & O_ACCMODE) != O_RDONLY) return true;
  if (fcntl(out, F_SETSIG, SIGURG) != 0 || fcntl(out, F_SETLEASE, F_RDLCK) != 0) return true;
  fcntl(out, F_SETLEASE, F_UNLCK);
  return false;
}

OsError PosixFiles::PutInPlace(FileHandle replacement, bool* write_failed, bool* kept) {
  *write_failed = false;
  *kept = false;
  const int fd = static_cast<int>(replacement);
  const int current = replacement_.current;
  const int directory = out_.directory;
  const std::string& base = out_.base;
  if (!PlaceStillHeld()) {
    // The directory that held OUT is no longer where OUT's name leads:
    // nothing goes elsewhere. An existing OUT is written over through
    // its own descriptor; a new one is not made.
    if (current >= 0) {
      *kept = true;
      return 0;
    }
    DropReplacement(fd);
    close(fd);
    return ENOENT;
  }
  std::string hidden = replacement_.hidden;
  const bool adopted = replacement_.adopted;
  replacement_ = {};
  if (current < 0) {
    // The text's own file, made for this process only before OUT was
    // opened, gets what a create gives now.
    if (adopted) GiveCreatedAccess(fd, directory);
    return PutNewInPlace(fd, hidden, write_failed);
  }
  struct stat out {};
  struct stat named {};
  const bool known = fstat(current, &out) == 0;
  const bool at_name = known && StillAtItsName(out);
  if (!at_name || out.st_nlink != 1) {
    if (!hidden.empty()) unlinkat(directory, hidden.c_str(), 0);
    // Another file renamed onto OUT's name stays, and the run says so.
    // Where OUT has gone, or has a second name now, or cannot be told, it
    // is written over through the descriptor held.
    if (known && !at_name &&
        fstatat(directory, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
      close(fd);
      return EEXIST;
    }
    *kept = true;
    return 0;
  }
  // An unnamed file cannot be exchanged: it is given a hidden name first,
  // with termination held. Only SIGKILL from here to the end can leave
  // that name behind.
  if (hidden.empty()) {
    const OsError failure = LinkHidden(fd, directory, base, &hidden);
    if (failure != 0) {
      close(fd);
      return failure;
    }
  }
  // One exchange, and then a look at what it displaced: the commit takes
  // the place of the file held, and of nothing that was renamed onto
  // OUT's name meanwhile, which is put back. Where the file system cannot
  // exchange, a rename over the name, which the look just before makes
  // exact but for a rename in between.
  const bool exchanged = renameat2(directory, hidden.c_str(), directory, base.c_str(),
                                   RENAME_EXCHANGE) == 0;
  if (!exchanged && errno != EINVAL && errno != ENOSYS) {
    const OsError failure = LastError();
    unlinkat(directory, hidden.c_str(), 0);
    close(fd);
    return failure;
  }
  const auto undo = [&] {
    if (renameat2(directory, hidden.c_str(), directory, base.c_str(), RENAME_EXCHANGE) != 0) {
      return LastError();
    }
    unlinkat(directory, hidden.c_str(), 0);
    return OsError{0};
  };
  if (exchanged && !AtName(hidden.c_str(), out)) {
    // Not OUT: that file stays, and the run says so.
    const OsError failure = undo();
    close(fd);
    return failure != 0 ? failure : EEXIST;
  }
  // What OUT is now, under its lock: a writer that came since the text was
  // written gets OUT written over; a chmod, a chown or a new attribute
  // meanwhile is taken too. Given after the last byte is in, so that the
  // set-ID bits, which a write by anyone but root clears, stay.
  if (OthersMayWrite(current) || !TakeIdentity(fd, current, out)) {
    // Still open, for the caller to write OUT over with its bytes.
    OsError failure = 0;
    if (exchanged) {
      failure = undo();
    } else {
      unlinkat(directory, hidden.c_str(), 0);
    }
    if (failure != 0) {
      close(fd);
      return failure;
    }
    *kept = true;
    return 0;
  }
  // The close is still a write's last word (a network file system may
  // tell of a failed write only here).
  if (close(fd) != 0) {
    const OsError failure = LastError();
    if (exchanged) {
      undo();
    } else {
      unlinkat(directory, hidden.c_str(), 0);
    }
    *write_failed = true;
    return failure;
  }
  if (!exchanged && renameat(directory, hidden.c_str(), directory, base.c_str()) != 0) {
    const OsError failure = LastError();
    unlinkat(directory, hidden.c_str(), 0);
    return failure;
  }
  // The file displaced, OUT as it was.
  if (exchanged) unlinkat(directory, hidden.c_str(), 0);
  return 0;
}

// A new OUT takes a name still free, never one that came to be meanwhile:
// that file stays, and the run says so.
OsError PosixFiles::PutNewInPlace(int fd, const std::string& hidden, bool* write_failed) {
  const int directory = out_.directory;
  const char* const base = out_.base.c_str();
  if (hidden.empty()) {
    const OsError failure =
        linkat(AT_FDCWD, OwnLink(fd).c_str(), directory, base, AT_SYMLINK_FOLLOW) == 0
            ? 0
            : LastError();
    // Gone with its descriptor where it was not linked in.
    if (close(fd) != 0 && failure == 0) {
      *write_failed = true;
      const OsError closing = LastError();
      unlinkat(directory, base, 0);
      return closing;
    }
    return failure;
  }
  // A named file (FUSE, NFS) is closed first: such a file system may tell
  // of a failed write only at the close. A link and the hidden name's
  // removal: a rename would take the place of a file made meanwhile.
  OsError failure = close(fd) == 0 ? 0 : LastError();
  *write_failed = failure != 0;
  if (failure == 0 && linkat(directory, hidden.c_str(), directory, base, 0) != 0) {
    failure = LastError();
  }
  unlinkat(directory, hidden.c_str(), 0);
  return failure;
}

void PosixFiles::DropReplacement(FileHandle) {
  if (!replacement_.hidden.empty()) unlinkat(out_.directory, replacement_.hidden.c_str(), 0);
  replacement_ = {};
}

// A rename takes the place of a file that is open; OUT's lock is held
// until it has.
bool PosixFiles::PutInPlaceNeedsItClosed() { return false; }

}  // namespace inset::posix
