// OUT on POSIX (Linux): its name resolved by the kernel, OUT opened as a
// create opens it, and the directory that holds the file it reached.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <string>

#include "platform/posix/files.h"

namespace inset::posix {

std::string OwnLink(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string KernelPath(int fd) {
  char path[PATH_MAX];
  const ssize_t got = readlink(OwnLink(fd).c_str(), path, sizeof path);
  if (got <= 0 || static_cast<std::size_t>(got) == sizeof path || path[0] != '/') return {};
  return std::string(path, static_cast<std::size_t>(got));
}

SplitName::SplitName(const std::string& name) {
  const std::string::size_type slash = name.rfind('/');
  base = slash == std::string::npos ? name : name.substr(slash + 1);
  directory = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
}

// OUT's directory is resolved by the kernel, once, and held; the last name
// is then looked at in it. Where nothing is there, nothing is made now: a
// new OUT is made whole in the directory held, and named last
// (CreateReplacement). Where something is, it is opened as the create
// opens it, without emptying: O_CREAT is what has the kernel apply
// protected_regular and protected_fifos to an existing file of a shared
// directory, and protected_symlinks applies to a link it follows, a link
// that leads nowhere included. Whether that open made the file (the link's
// target was missing) the kernel does not say: a file it makes gets the
// mode asked for here, 0, which no create of anyone else's asks for, and
// which the tool's own later steps give back; an empty file of this user's
// with that mode, born since just before the call (to the second: some
// file systems keep no finer times), is taken for the one made. Returns -1
// with the directory held and `free` set where the name is free.
int PosixFiles::OpenOut(const std::string& name, bool* made) {
  ForgetOut();
  *made = false;
  SplitName split(name);
  // A name that ends in a slash, or an empty one, names no file in a
  // directory: the create gives its own answer.
  int directory = -1;
  if (!split.base.empty()) {
    directory = open(split.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  // Held only where the kernel tells the way to it, by which its move is
  // told at the commit.
  std::string directory_path = directory >= 0 ? KernelPath(directory) : std::string();
  if (directory >= 0 && directory_path.empty()) {
    close(directory);
    directory = -1;
  }
  const bool held = directory >= 0;
  if (held) {
    out_.directory = directory;
    out_.base = std::move(split.base);
    out_.directory_path = std::move(directory_path);
    struct stat there {};
    if (fstatat(directory, out_.base.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      out_.free = true;
      return -1;
    }
  }
  struct timespec before {};
  clock_gettime(CLOCK_REALTIME_COARSE, &before);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;
  int fd = held ? openat(directory, out_.base.c_str(), kFlags, 0) : -1;
  if (!held || (fd < 0 && (errno == EMFILE || errno == ENFILE))) {
    // No directory to hold, or no descriptor left for OUT beside it
    // (ulimit -n 4): OUT is opened by its name alone, and written over.
    ForgetOut();
    fd = open(name.c_str(), kFlags, 0);
  }
  if (fd < 0) {
    const int failure = errno;
    ForgetOut();
    errno = failure;
    return -1;
  }
  struct statx file {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &file) == 0 &&
      S_ISREG(file.stx_mode)) {
    const statx_timestamp born =
        (file.stx_mask & STATX_BTIME) != 0 ? file.stx_btime : file.stx_ctime;
    *made = file.stx_size == 0 && (file.stx_mode & 07777) == 0 && file.stx_nlink == 1 &&
            file.stx_uid == geteuid() && born.tv_sec + 1 >= before.tv_sec;
    struct stat status {};
    // At its name in the directory held, or where a link led it.
    if (fstat(fd, &status) != 0 || !StillAtItsName(status)) FindDirectory(fd);
    out_.made = *made;
  } else {
    ForgetOut();
  }
  return fd;
}

// The directory is opened by the way the kernel tells, and held only where
// the name in it is the file `fd` holds: a file renamed or removed
// meanwhile, or reached through a mount the path does not show, gets none.
void PosixFiles::FindDirectory(int fd) {
  ForgetOut();
  const std::string path = KernelPath(fd);
  if (path.empty()) return;
  const std::string::size_type slash = path.rfind('/');
  std::string directory_path = slash == 0 ? "/" : path.substr(0, slash);
  const int directory = open(directory_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return;
  out_.directory = directory;
  out_.base = path.substr(slash + 1);
  out_.directory_path = std::move(directory_path);
  struct stat file {};
  if (fstat(fd, &file) != 0 || !StillAtItsName(file)) ForgetOut();
}

void PosixFiles::ForgetOut() {
  if (out_.directory >= 0) close(out_.directory);
  out_ = {};
}

// Whether the way to OUT's directory still leads to the directory held:
// one that was moved away, or swapped for a link, gets no file.
bool PosixFiles::PlaceStillHeld() const {
  struct statx held {};
  struct statx there {};
  return out_.directory >= 0 &&
         statx(out_.directory, "", AT_EMPTY_PATH, STATX_INO, &held) == 0 &&
         statx(AT_FDCWD, out_.directory_path.c_str(), 0, STATX_INO, &there) == 0 &&
         held.stx_dev_major == there.stx_dev_major &&
         held.stx_dev_minor == there.stx_dev_minor && held.stx_ino == there.stx_ino;
}

// Whether OUT's name in the directory held is still the file `out`.
bool PosixFiles::StillAtItsName(const struct stat& out) const {
  return AtName(out_.base.c_str(), out);
}

// Whether `name` in the directory held is the file `file`, not a link to it.
bool PosixFiles::AtName(const char* name, const struct stat& file) const {
  struct stat named {};
  return out_.directory >= 0 &&
         fstatat(out_.directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == file.st_dev && named.st_ino == file.st_ino;
}

}  // namespace inset::posix
