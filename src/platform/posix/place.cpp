// Where OUT stands on POSIX (Linux): its directory, held by a descriptor
// from the first look of its name (files.h), and opening OUT through it.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>
#include <utility>

#include "platform/posix/files.h"

namespace inset::posix {
namespace {

constexpr int kMostLinks = 40;  // as the kernel follows at most

}  // namespace

// The place of `name`, found now or kept from before; nullptr where
// none can be held (a name that ends in a slash, a directory that
// cannot be opened, links without end): the name is then used as it
// stands, and the OS gives its own reason. A place whose directory has
// gone (a test's scratch folder removed, and another made under the
// same name) is found again.
const PosixFiles::Place* PosixFiles::PlaceOf(const std::string& name) {
  if (place_.directory >= 0 && place_.name == name) {
    struct statx folder {};
    if (statx(place_.directory, "", AT_EMPTY_PATH, STATX_NLINK, &folder) == 0 &&
        folder.stx_nlink > 0) {
      return &place_;
    }
  }
  ForgetPlace();
  std::string path = name;
  std::string reached;
  int directory = -1;
  for (int hop = 0; hop < kMostLinks; ++hop) {
    const std::string::size_type slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") break;
    const std::string folder =
        slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // A link's relative target is read from the directory that holds it.
    const int next = openat(directory >= 0 ? directory : AT_FDCWD, folder.c_str(),
                            O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder[0] == '/' || hop == 0) {
      reached = folder;
    } else {
      reached.append("/").append(folder);
    }
    if (directory >= 0) close(directory);
    directory = next;
    if (directory < 0) break;
    // Where the directory's file system cannot be told, neither can a
    // link of the kernel's from a link of a user's.
    struct statfs file_system {};
    if (fstatfs(directory, &file_system) != 0) break;
    const bool kernel = file_system.f_type == PROC_SUPER_MAGIC;
    char target[PATH_MAX];
    const ssize_t got =
        kernel ? -1 : readlinkat(directory, base.c_str(), target, sizeof target);
    if (kernel || (got < 0 && (errno == EINVAL || errno == ENOENT))) {
      place_ = {name, directory, std::move(base), std::move(reached), kernel};
      return &place_;
    }
    if (got <= 0 || static_cast<std::size_t>(got) == sizeof target) break;
    path.assign(target, static_cast<std::size_t>(got));
  }
  if (directory >= 0) close(directory);
  return nullptr;
}

void PosixFiles::ForgetPlace() {
  if (place_.directory >= 0) close(place_.directory);
  place_ = {};
}

// Opens the last name of the place, without following a link there
// (the place has followed them), or `name` itself where there is none.
int PosixFiles::OpenAtPlace(const Place* place, const std::string& name, int flags) {
  flags |= O_CLOEXEC | O_NOCTTY;
  if (place == nullptr || place->directory < 0) return open(name.c_str(), flags, 0666);
  const int fd = openat(place->directory, place->base.c_str(),
                        place->through_kernel ? flags : flags | O_NOFOLLOW, 0666);
  if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
  // No descriptor left for OUT beside its directory's (ulimit -n 4): the
  // directory is let go, and OUT is opened by its name alone. Nothing is
  // then made beside it: a replacement needs the directory held, and
  // without it OUT is written over.
  ForgetPlace();
  return open(name.c_str(), flags, 0666);
}

// Whether the way to OUT's directory still leads to the directory held:
// one that was moved away, or swapped for a link, gets no file.
bool PosixFiles::PlaceStillHeld() const {
  struct statx held {};
  struct statx there {};
  return place_.directory >= 0 &&
         statx(place_.directory, "", AT_EMPTY_PATH, STATX_INO, &held) == 0 &&
         statx(AT_FDCWD, place_.directory_path.c_str(), 0, STATX_INO, &there) == 0 &&
         held.stx_dev_major == there.stx_dev_major &&
         held.stx_dev_minor == there.stx_dev_minor && held.stx_ino == there.stx_ino;
}

// Whether OUT's name in the directory held is still the file `out`.
bool PosixFiles::StillAtItsName(const struct stat& out) const {
  struct stat named {};
  return fstatat(place_.directory, place_.base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == out.st_dev && named.st_ino == out.st_ino;
}

}  // namespace inset::posix
