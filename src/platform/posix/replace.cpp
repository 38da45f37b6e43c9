// A new file that takes the place of OUT in one step on POSIX (Linux): made
// in OUT's directory, unnamed where the file system can, given what OUT has
// besides its bytes, and linked or renamed over it; and whether another
// process would go on writing into the file it replaces.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/posix/files.h"
#include "platform/posix/parts.h"
#include "platform/posix/retry.h"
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

// Whether the descriptor that /proc's `fdinfo` file tells of was opened
// to write: its "flags:" line, in octal. Where it cannot be read, it
// may have been.
bool OpenedForWriting(const std::string& fdinfo) {
  const int fd = open(fdinfo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;  // a descriptor closed meanwhile writes no more
  char text[512];
  const ssize_t got = RetryOnInterrupt([&] { return read(fd, text, sizeof text - 1); });
  close(fd);
  if (got <= 0) return true;
  text[got] = '\0';
  const char* flags = std::strstr(text, "flags:");
  if (flags == nullptr) return true;
  const unsigned long mode = std::strtoul(flags + 6, nullptr, 8);
  return (mode & O_ACCMODE) != O_RDONLY;
}

// Whether another process holds the file open for writing: it would go
// on writing into the file that a replacement takes the place of (a
// daemon's log, an editor). Each process's descriptors are looked at in
// /proc; those of a process this user may not look into (another
// user's, where the tool does not run as root) cannot be seen, and count
// as none. Asked only where a lease says that someone holds it open.
bool OpenForWritingElsewhere(const struct stat& out) {
  DIR* const processes = opendir("/proc");
  if (processes == nullptr) return true;
  const std::string self = std::to_string(getpid());
  bool writing = false;
  while (!writing) {
    // One stream at a time, on one thread: readdir_r, which it would
    // need otherwise, is deprecated.
    // cppcheck-suppress readdirCalled
    const dirent* const process = readdir(processes);
    if (process == nullptr) break;
    if (process->d_name[0] < '0' || process->d_name[0] > '9' || self == process->d_name) {
      continue;
    }
    std::string root = "/proc/";
    root += process->d_name;
    const int descriptors =
        open(std::string(root).append("/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptors < 0) continue;
    DIR* const listing = fdopendir(descriptors);
    if (listing == nullptr) {
      close(descriptors);
      continue;
    }
    while (!writing) {
      // cppcheck-suppress readdirCalled ; as above
      const dirent* const entry = readdir(listing);
      if (entry == nullptr) break;
      struct stat open_file {};
      if (entry->d_name[0] == '.' ||
          fstatat(descriptors, entry->d_name, &open_file, 0) != 0 ||
          open_file.st_dev != out.st_dev || open_file.st_ino != out.st_ino) {
        continue;
      }
      writing = OpenedForWriting(std::string(root).append("/fdinfo/").append(entry->d_name));
    }
    closedir(listing);
  }
  closedir(processes);
  return writing;
}

// Whether /proc/locks shows a request waiting for a lock on the file: a
// waiter holds it open, and would write into the file replaced. The
// kernel takes its lock table's lock for writing to list it, which cost
// 5 to 13 ms here the first time in a process, against a run of 1 ms:
// it is read only where a lease says that someone holds the file open.
bool WaitedForInLocks(const struct stat& status) {
  const int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
  // Where it cannot be told, a waiter is assumed: the file is written
  // over, as it always may be.
  if (fd < 0) return true;
  char id[64];
  std::snprintf(id, sizeof id, " %02x:%02x:%llu ", major(status.st_dev), minor(status.st_dev),
                static_cast<unsigned long long>(status.st_ino));
  // A waiter's line reads "N: -> FLOCK  ADVISORY  WRITE pid dev:ino ...".
  // Read a line at a time into a fixed area: a line longer than it is
  // no lock's.
  char line[512];
  std::size_t length = 0;
  bool awaited = false;
  char buffer[4096];
  ssize_t got;
  while (!awaited &&
         (got = RetryOnInterrupt([&] { return read(fd, buffer, sizeof buffer); })) != 0) {
    if (got < 0) {
      awaited = true;
      break;
    }
    for (ssize_t i = 0; i < got && !awaited; ++i) {
      if (buffer[i] != '\n') {
        if (length < sizeof line - 2) line[length++] = buffer[i];
        continue;
      }
      line[length++] = ' ';
      line[length] = '\0';
      awaited = std::strstr(line, "->") != nullptr && std::strstr(line, id) != nullptr;
      length = 0;
    }
  }
  close(fd);
  return awaited;
}

// Gives the unnamed file `fd` the name `base` in `directory`.
OsError LinkInPlace(int fd, int directory, const std::string& base, bool over) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (!over) {
    // A link fails where the name has come to exist meanwhile: that file
    // is then replaced like any other.
    if (linkat(AT_FDCWD, self.c_str(), directory, base.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return 0;
    }
    if (errno != EEXIST) return LastError();
  }
  // An unnamed file cannot be renamed: it is given a hidden name first,
  // with termination held, and renamed over the file there. Only SIGKILL
  // between the two can leave that name behind.
  std::string hidden;
  for (int attempt = 0;; ++attempt) {
    hidden = HiddenName(base);
    if (linkat(AT_FDCWD, self.c_str(), directory, hidden.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      break;
    }
    // A name someone made first is never taken: another is drawn.
    if (errno != EEXIST || attempt == kHiddenNameAttempts) return LastError();
  }
  if (renameat(directory, hidden.c_str(), directory, base.c_str()) != 0) {
    const OsError failure = LastError();
    unlinkat(directory, hidden.c_str(), 0);
    return failure;
  }
  return 0;
}

}  // namespace

FileHandle PosixFiles::CreateReplacement(const std::string& name, FileHandle current,
                                         FileHandle from, bool* adopted, OsError* error) {
  *error = 0;
  *adopted = false;
  replacement_ = {};
  // A standard stream (/dev/stdout, /proc/self/fd/1, a link to them) is
  // written over as it always was: its holder, the shell say, writes on
  // through it after the run. So is anything under /dev or /proc.
  if (name.rfind("/proc/", 0) == 0 || name.rfind("/dev/", 0) == 0) return kNoFile;
  const Place* place = PlaceOf(name);
  if (place == nullptr || place->through_kernel) return kNoFile;
  const int directory = place->directory;
  const char* const base = place->base.c_str();
  struct stat named {};
  const bool there = fstatat(directory, base, &named, AT_SYMLINK_NOFOLLOW) == 0;
  if (!there && errno != ENOENT) return kNoFile;
  // Made, or gone, since OUT was opened: the name is written over, or
  // created, as it now stands.
  if (there != (current != kNoFile)) return kNoFile;
  struct statx folder {};
  // An append-only directory takes a new name but gives none back: a
  // rename over OUT is refused there, and the new file's name would stay
  // for good. An immutable one takes nothing.
  if (statx(directory, "", AT_EMPTY_PATH, STATX_MODE | STATX_UID, &folder) != 0 ||
      (folder.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0) {
    return kNoFile;
  }
  struct stat now {};
  if (current != kNoFile) {
    if (IsStandardStream(static_cast<int>(current))) return kNoFile;
    struct statx mount {};
    // Only a regular file with one name, still the one at the name in
    // the directory held, not mounted on its own.
    if (fstat(static_cast<int>(current), &now) != 0 || !S_ISREG(now.st_mode) ||
        now.st_nlink != 1 || named.st_dev != now.st_dev || named.st_ino != now.st_ino ||
        statx(directory, base, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &mount) != 0 ||
        (mount.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
        (mount.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
      return kNoFile;
    }
    // In a sticky directory only the owner of an entry may replace it.
    if ((folder.stx_mode & S_ISVTX) != 0 && geteuid() != 0 && now.st_uid != geteuid() &&
        folder.stx_uid != geteuid()) {
      return kNoFile;
    }
  } else {
    struct statvfs names {};
    // A name too long for the directory is refused now, as a create
    // would, not when the new file is linked in.
    if (fstatvfs(directory, &names) == 0 && names.f_namemax > 0 &&
        place->base.size() > names.f_namemax) {
      *error = ENAMETOOLONG;
      return kNoFile;
    }
  }
  // Until it takes OUT's place, the new file is this process's alone.
  const mode_t mode = current != kNoFile ? 0600 : 0666;
  int fd = -1;
  if (from != kNoFile && OnMountOf(static_cast<int>(from), directory)) {
    // The file is its own replacement: a second descriptor of it, for
    // the replacement's owner to close.
    fd = fcntl(static_cast<int>(from), F_DUPFD_CLOEXEC, 0);
    *adopted = fd >= 0;
    if (*adopted && current == kNoFile) GiveCreatedAccess(fd, directory);
  }
  std::string hidden;
  if (fd < 0) fd = openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here (FUSE, NFS): a hidden name, made and later
    // renamed, or removed, with termination held. Made with a new file's
    // own mode where it is a new OUT: what a create gives, a default ACL
    // of the directory's included.
    const bool held_already = TerminationHeld();
    if (!held_already) ProcessPart().HoldTermination();
    fd = MakeHidden(directory, place->base, mode, &hidden);
    if (!held_already) ProcessPart().ReleaseTermination();
  }
  if (fd < 0) {
    if (current != kNoFile) return kNoFile;
    *error = LastError();
    return kNoFile;
  }
  replacement_.current = current != kNoFile ? static_cast<int>(current) : -1;
  replacement_.taken = now;
  replacement_.hidden = hidden;
  if (current != kNoFile && !TakeIdentity(fd, static_cast<int>(current), now)) {
    DropReplacement(fd);
    close(fd);
    return kNoFile;
  }
  return fd;
}

bool PosixFiles::OthersMayWrite(FileHandle file) {
  const int out = static_cast<int>(file);
  // A write lease is had only where no other process holds the file
  // open: taken and given back at once, it says that no one can write
  // into it after the run, or be waiting for its lock, for two calls.
  // Should another open the file between the two calls, the lease's
  // break is told by SIGURG, whose default changes nothing.
  if (fcntl(out, F_SETSIG, SIGURG) == 0 && fcntl(out, F_SETLEASE, F_WRLCK) == 0) {
    fcntl(out, F_SETLEASE, F_UNLCK);
    return false;
  }
  struct stat status {};
  if (fstat(out, &status) != 0) return true;
  return OpenForWritingElsewhere(status) || WaitedForInLocks(status);
}

OsError PosixFiles::PutInPlace(FileHandle replacement, bool* write_failed, bool* kept) {
  *write_failed = false;
  *kept = false;
  const int fd = static_cast<int>(replacement);
  const bool over = replacement_.current >= 0;
  if (!PlaceStillHeld()) {
    // The directory that held OUT is no longer where OUT's name leads:
    // nothing goes elsewhere. An existing OUT is written over through
    // its own descriptor; a new one is not made.
    if (over) {
      *kept = true;
      return 0;
    }
    DropReplacement(fd);
    close(fd);
    return ENOENT;
  }
  if (over) {
    // What OUT is now, under its lock, not what it was when the run
    // began: a chmod, a chown or a new attribute meanwhile is taken
    // too, and a second name made meanwhile has OUT written over.
    struct stat now {};
    const struct stat& taken = replacement_.taken;
    if (fstat(replacement_.current, &now) != 0 || now.st_nlink != 1 ||
        !StillAtItsName(now)) {
      *kept = true;
      return 0;
    }
    if ((now.st_mode != taken.st_mode || now.st_uid != taken.st_uid ||
         now.st_gid != taken.st_gid || now.st_ctim.tv_sec != taken.st_ctim.tv_sec ||
         now.st_ctim.tv_nsec != taken.st_ctim.tv_nsec) &&
        !TakeIdentity(fd, replacement_.current, now)) {
      *kept = true;
      return 0;
    }
    // A write by a process that may not keep them (no CAP_FSETID: any
    // user but root) clears the set-user-ID and set-group-ID bits the
    // new file took: they are given again once the last byte is in.
    if ((now.st_mode & (S_ISUID | S_ISGID)) != 0 && fchmod(fd, now.st_mode & 07777) != 0) {
      *kept = true;
      return 0;
    }
  }
  const int directory = place_.directory;
  const std::string& base = place_.base;
  if (!replacement_.hidden.empty()) {
    // A named file (FUSE, NFS) is closed first: such a file system may
    // tell of a failed write only at the close.
    const std::string hidden = replacement_.hidden;
    replacement_ = {};
    OsError failure = close(fd) == 0 ? 0 : LastError();
    *write_failed = failure != 0;
    if (failure == 0 && renameat(directory, hidden.c_str(), directory, base.c_str()) != 0) {
      failure = LastError();
    }
    if (failure != 0) unlinkat(directory, hidden.c_str(), 0);
    return failure;
  }
  replacement_ = {};
  const OsError failure = LinkInPlace(fd, directory, base, over);
  // Gone with its descriptor where it was not linked in. Its close is
  // still a write's last word.
  if (close(fd) != 0 && failure == 0) {
    *write_failed = true;
    return LastError();
  }
  return failure;
}

void PosixFiles::DropReplacement(FileHandle) {
  if (!replacement_.hidden.empty()) unlinkat(place_.directory, replacement_.hidden.c_str(), 0);
  replacement_ = {};
}

// A rename takes the place of a file that is open; OUT's lock is held
// until it has.
bool PosixFiles::PutInPlaceNeedsItClosed() { return false; }

}  // namespace inset::posix
