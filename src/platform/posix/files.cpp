// Opening files on POSIX (Linux), reading and writing them, and the room
// for their bytes. Share modes become locks of both kinds that programs
// take, open file description locks and flock(2) locks, taken without
// waiting; the rest maps one to one onto system calls.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/posix/files.h"
#include "platform/posix/parts.h"
#include "platform/posix/retry.h"
#include "platform/posix/termination.h"

namespace inset::posix {
namespace {

// Takes a lock on the whole file without waiting, of each kind: record
// locks are what programs and NFS use, flock(2) is what shell scripts use
// (flock -x). Both belong to the open file description, so they never
// conflict with each other inside the tool, even where NFS makes one kind
// out of the other. Returns 0 when the locks are held or the file system
// keeps no locks of a kind; the error code when someone else holds a lock
// that conflicts.
OsError LockWholeFile(int fd, short type) {
  struct flock lock {};
  // A descriptor that only reads takes a record lock for reading, which
  // still keeps every writer's lock out; its flock(2) lock is exclusive.
  const bool reads_only = (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY;
  lock.l_type = type == F_WRLCK && reads_only ? static_cast<short>(F_RDLCK) : type;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES)) {
    return static_cast<OsError>(errno);
  }
  if (lock.l_type != type) {
    // The file is shared with nobody: a reader's lock refuses it too.
    struct flock other {};
    other.l_type = F_WRLCK;
    other.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_GETLK, &other) == 0 && other.l_type != F_UNLCK) return EAGAIN;
  }
  if (flock(fd, (type == F_RDLCK ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0 &&
      errno == EWOULDBLOCK) {
    return static_cast<OsError>(errno);
  }
  return 0;
}

// File systems that keep their files in memory: every page a file gains
// there is a page of memory, charged to the writer's control group, which
// the kernel cannot reclaim without swap.
bool InMemory(const struct statfs& file_system) {
  return file_system.f_type == TMPFS_MAGIC || file_system.f_type == RAMFS_MAGIC;
}

// Copy-on-write file systems write new bytes to new blocks, even over old
// ones: a reservation does not cover a rewrite of blocks already in the
// file.
bool CopiesOnWrite(const struct statfs& file_system) {
  constexpr decltype(file_system.f_type) kZfs = 0x2fc12fc1;
  constexpr decltype(file_system.f_type) kBcachefs = 0xca451a4e;
  return file_system.f_type == BTRFS_SUPER_MAGIC || file_system.f_type == kZfs ||
         file_system.f_type == kBcachefs;
}

// Whether the file may have been copied up by an overlay (the root of
// Docker's and Podman's containers) since it was read: opening a file of
// a lower layer to write it copies it to the upper one, the same bytes
// and times, but a change time of the copy's own.
bool CopiedUp(int fd) {
  constexpr decltype(statfs::f_type) kOverlay = 0x794c7630;
  struct statfs file_system {};
  return fstatfs(fd, &file_system) == 0 && file_system.f_type == kOverlay;
}

// The file-size limit is met by a write, not by a reservation.
bool WithinSizeLimit(std::uint64_t size) {
  struct rlimit limit {};
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         size <= limit.rlim_cur;
}

// Whether `size` bytes fit in the free room of the file's file system
// that this user may use, counting the blocks of 512 bytes that the file
// holds already and that are written over in place.
bool FreeRoom(int fd, blkcnt_t reused_blocks, std::uint64_t size) {
  struct statvfs room {};
  // Where the file system tells nothing, the writes will.
  if (fstatvfs(fd, &room) != 0 || room.f_blocks == 0) return true;
  const std::uint64_t free_bytes = std::uint64_t{room.f_bavail} * room.f_frsize;
  return size <= free_bytes + static_cast<std::uint64_t>(reused_blocks) * 512;
}

}  // namespace

std::int64_t PosixFiles::SizeOfNamed(const std::string& name) {
  struct stat named {};
  if (stat(name.c_str(), &named) != 0) return kSizeFailed;
  return S_ISREG(named.st_mode) ? named.st_size : kSizeUnknown;
}

FileHandle PosixFiles::OpenForReading(const std::string& name, OsError* error) {
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = LastError();
    return kNoFile;
  }
  struct stat status {};
  OsError failure = 0;
  if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    failure = EISDIR;
  } else {
    failure = LockWholeFile(fd, F_RDLCK);
  }
  if (failure != 0) {
    close(fd);
    *error = failure;
    return kNoFile;
  }
  return fd;
}

FileHandle PosixFiles::CreateForWriting(const std::string& name, const FileState& input,
                                        bool* created, OsError* error) {
  // Not O_TRUNC: a file keeps its bytes until the room for the new ones
  // is secured, and someone else's file keeps them for good. Write only:
  // a reader of its own FIFO or pipe, the tool would swallow its output
  // or never see its reader go.
  int fd = -1;
  {
    // Opening a FIFO waits for a reader, as it does for every writer,
    // and must stay easy to stop: nothing has changed yet.
    const LetTerminationThrough let_through;
    fd = OpenOut(name, created);
    // O_EXCL, so that a file made by someone else meanwhile is never
    // taken for one of the tool's own and removed on a failure.
    if (fd < 0 && out_.free) {
      fd = openat(out_.directory, out_.base.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
      *created = fd >= 0;
    }
  }
  if (fd < 0) {
    *error = LastError();
    return kNoFile;
  }
  // Made with no access at all, so that it could be told for the one
  // made; it is OUT now, with what a create gives.
  if (*created) {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  return LockForWriting(fd, input, *created, error);
}

FileHandle PosixFiles::OpenToReplace(const std::string& name, const FileState& input,
                                     bool* created, OsError* error) {
  *error = 0;
  int fd = -1;
  {
    // As in CreateForWriting: a FIFO's open waits for a reader.
    const LetTerminationThrough let_through;
    fd = OpenOut(name, created);
  }
  if (fd < 0) {
    // A free name is not made here.
    *error = out_.free ? 0 : LastError();
    return kNoFile;
  }
  struct stat status {};
  if (!*created && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    // A descriptor of the tool's own that writes would hide every other
    // writer from the question that a replacement asks (OthersMayWrite):
    // the file is held for reading, through the one the create gave,
    // which has already met the create's checks. Where it cannot be read
    // (write-only), it is held as opened, and written over.
    const int reader = open(OwnLink(fd).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (reader >= 0) {
      close(fd);
      fd = reader;
    }
  }
  return LockForWriting(fd, input, *created, error);
}

FileHandle PosixFiles::OpenToWrite(FileHandle held, OsError* error) {
  const int fd = static_cast<int>(held);
  if ((fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY) return held;
  const int writer = open(OwnLink(fd).c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (writer < 0) {
    *error = LastError();
    return kNoFile;
  }
  return writer;
}

FileHandle PosixFiles::LockForWriting(int fd, const FileState& input, bool created,
                                      OsError* error) {
  OsError failure = LockWholeFile(fd, F_WRLCK);
  if (failure == 0 && input.known && input.on_disk) {
    // The same file as the input: anything that changed it since it was
    // read (an append that waited for the input's lock, say) would be
    // lost under the rewrite. Refused as a lock held by another is.
    const FileState now = StateOf(fd);
    if (!now.known) {
      failure = LastError();
    } else if (now.device == input.device && now.file == input.file &&
               (now.size != input.size || now.modified != input.modified ||
                (now.changed != input.changed && !CopiedUp(fd)))) {
      failure = EAGAIN;
    }
  }
  if (failure != 0) {
    if (created) RemoveCreated(fd, {});
    close(fd);
    *error = failure;
    return kNoFile;
  }
  return fd;
}

void PosixFiles::RemoveCreated(FileHandle file, const std::string&) {
  // Only while the name still stands for this file: someone may have put
  // another in its place.
  struct stat mine {};
  if (out_.directory >= 0 && fstat(static_cast<int>(file), &mine) == 0 &&
      StillAtItsName(mine)) {
    unlinkat(out_.directory, out_.base.c_str(), 0);
  }
}

bool PosixFiles::RoomBeforeCreate(const std::string&, std::uint64_t) {
  // Opening changes nothing here: the room is reserved on the open file.
  return true;
}

// An unnamed file in the temporary directory, read and written by this
// process only. O_TMPFILE makes a file that has no name from the start,
// so nothing is left however the process ends; where the file system
// cannot (FUSE), a named one is unlinked at once. /tmp is kept in memory
// on many systems; /var/tmp is meant to be on disk.
FileHandle PosixFiles::OpenTemporary() {
  const char* named = getenv("TMPDIR");
  const std::string directory = named != nullptr && named[0] != '\0' ? named : "/var/tmp";
  struct statfs file_system {};
  if (statfs(directory.c_str(), &file_system) == 0 && InMemory(file_system)) return kNoFile;
  int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return kNoFile;
  std::string name = directory + "/inset.XXXXXX";
  // From its create to its unlink the file has a name: no request to end
  // the process that can be held ends it in between. SIGKILL still can.
  const bool held_already = TerminationHeld();
  if (!held_already) ProcessPart().HoldTermination();
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  if (!held_already) ProcessPart().ReleaseTermination();
  return fd >= 0 ? fd : kNoFile;
}

FileHandle PosixFiles::OpenTemporaryBeside(const std::string& name) {
  // Where a replacement of the name would be made, and only where one
  // could be (a regular file, or none yet); only a file with no name,
  // which goes with the process however it ends: in the user's own
  // directory a named one could be left behind. Where it stands is only a
  // guess, made before OUT is opened (a look that makes nothing, which the
  // kernel resolves as it would the create): the save takes this file for
  // OUT only where it is on the mount of the directory it then holds.
  int directory = -1;
  const int file = open(name.c_str(), O_PATH | O_CLOEXEC);
  if (file >= 0) {
    struct stat status {};
    const std::string path = fstat(file, &status) == 0 && S_ISREG(status.st_mode)
                                 ? KernelPath(file)
                                 : std::string();
    close(file);
    if (path.empty()) return kNoFile;
    directory = open(SplitName(path).directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } else if (errno == ENOENT) {
    directory = open(SplitName(name).directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (directory < 0) return kNoFile;
  struct statfs file_system {};
  int fd = -1;
  if (fstatfs(directory, &file_system) == 0 && !InMemory(file_system)) {
    fd = openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  }
  close(directory);
  return fd >= 0 ? fd : kNoFile;
}

FileState PosixFiles::StateOf(FileHandle file) {
  struct stat status {};
  FileState state;
  if (fstat(static_cast<int>(file), &status) != 0) return state;
  state.known = true;
  state.on_disk = S_ISREG(status.st_mode);
  state.device = status.st_dev;
  state.file = status.st_ino;
  state.size = status.st_size;
  state.modified = status.st_mtim.tv_sec * 1'000'000'000 + status.st_mtim.tv_nsec;
  state.changed = status.st_ctim.tv_sec * 1'000'000'000 + status.st_ctim.tv_nsec;
  return state;
}

std::int64_t PosixFiles::Size(FileHandle file, OsError* error) {
  // Only a regular file has a size worth trusting, and asking for it
  // must not move the file's position: a seek to the end that could not
  // be undone would leave nothing to read.
  struct stat status {};
  if (fstat(static_cast<int>(file), &status) != 0) {
    *error = LastError();
    return kSizeFailed;
  }
  return S_ISREG(status.st_mode) ? status.st_size : kSizeUnknown;
}

std::int64_t PosixFiles::Read(FileHandle file, char* buffer, std::size_t count,
                              OsError* error) {
  const ssize_t got =
      RetryOnInterrupt([&] { return read(static_cast<int>(file), buffer, count); });
  if (got < 0) *error = LastError();
  return got;
}

std::int64_t PosixFiles::Write(FileHandle file, const char* buffer, std::size_t count,
                               OsError* error) {
  const ssize_t put =
      RetryOnInterrupt([&] { return write(static_cast<int>(file), buffer, count); });
  if (put < 0) *error = LastError();
  return put;
}

std::int64_t PosixFiles::ReadAt(FileHandle file, char* buffer, std::size_t count,
                                std::uint64_t offset, OsError* error) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  const ssize_t got = RetryOnInterrupt([&] {
    return pread(static_cast<int>(file), buffer, count, static_cast<off_t>(offset));
  });
  if (got < 0) *error = LastError();
  return got;
}

std::int64_t PosixFiles::WriteAt(FileHandle file, const char* buffer, std::size_t count,
                                 std::uint64_t offset, OsError* error) {
  const ssize_t put = RetryOnInterrupt([&] {
    return pwrite(static_cast<int>(file), buffer, count, static_cast<off_t>(offset));
  });
  if (put < 0) *error = LastError();
  return put;
}

// Linux carries at most this much in one read or write.
std::size_t PosixFiles::MaxRequest() { return 0x7ffff000; }

OsError PosixFiles::Close(FileHandle file) {
  // Linux releases the descriptor whatever close returns, EINTR included,
  // so it is never tried again; what it reports is a write that failed.
  return close(static_cast<int>(file)) == 0 ? 0 : LastError();
}

OsError PosixFiles::Truncate(FileHandle file, std::uint64_t size) {
  const int result = RetryOnInterrupt(
      [&] { return ftruncate(static_cast<int>(file), static_cast<off_t>(size)); });
  // A pipe or a device has no length to cut.
  return result == 0 || errno == EINVAL ? 0 : LastError();
}

Room PosixFiles::Reserve(FileHandle file, std::uint64_t size) {
  const int fd = static_cast<int>(file);
  if (size == 0) return Room::kEnough;
  struct statfs file_system {};
  const bool typed = fstatfs(fd, &file_system) == 0;
  struct stat status {};
  if (typed && InMemory(file_system)) {
    // A reservation here would take memory for every byte at once, before
    // one is written: the free room is checked instead. /dev is kept in
    // memory too, and its devices take what they take.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return Room::kEnough;
    return WithinSizeLimit(size) && FreeRoom(fd, status.st_blocks, size) ? Room::kEnough
                                                                         : Room::kNone;
  }
  // As the file was, to put back what a refused reservation changed.
  if (fstat(fd, &status) != 0) status = {};
  if (S_ISREG(status.st_mode) && !WithinSizeLimit(size)) return Room::kNone;
  const int result = RetryOnInterrupt(
      [&] { return fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)); });
  const int failure = result == 0 ? 0 : errno;
  // A pipe or a device takes what it takes; its writes report the rest.
  if (failure == ESPIPE || failure == ENODEV) return Room::kEnough;
  if (failure == EOPNOTSUPP || failure == ENOSYS) {
    // No reservation here (FUSE, NFS before 4.2): the free room is asked
    // instead, counting the blocks the file already holds.
    return FreeRoom(fd, status.st_blocks, size) ? Room::kEnough : Room::kNone;
  }
  if (failure != 0) {
    // A refused reservation may keep the blocks it took past the end
    // (ext4 does, and will not punch a hole there): cutting the file at
    // its own length gives them back, so a full disk is not left fuller.
    // The cut moves the file's times, and its modification time is put
    // back.
    if (status.st_nlink > 0 && ftruncate(fd, status.st_size) == 0) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, status.st_mtim};
      futimens(fd, times);
    }
    return failure == ENOMEM ? Room::kNoMemory : Room::kNone;
  }
  // Over blocks already written, a copy-on-write file system needs new
  // ones: a check of the free room is all that can be had there.
  if (typed && CopiesOnWrite(file_system) && !FreeRoom(fd, 0, size)) {
    return Room::kNone;
  }
  return Room::kEnough;
}

Room PosixFiles::Allocate(FileHandle file, std::uint64_t offset, std::uint64_t size) {
  const int fd = static_cast<int>(file);
  if (!WithinSizeLimit(offset + size)) return Room::kNone;
  const int result = RetryOnInterrupt([&] {
    return fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(size));
  });
  if (result == 0) return Room::kEnough;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return Room::kNone;
  // No reservation here: the free room is asked instead, and the writes
  // tell the rest.
  return FreeRoom(fd, 0, size) ? Room::kEnough : Room::kNone;
}

std::uint64_t PosixFiles::MemoryToWrite(FileHandle file, std::uint64_t size) {
  struct statfs file_system {};
  struct stat status {};
  if (fstatfs(static_cast<int>(file), &file_system) != 0 || !InMemory(file_system) ||
      fstat(static_cast<int>(file), &status) != 0 || !S_ISREG(status.st_mode)) {
    return 0;
  }
  // The pages the file holds already are written over, not added.
  const auto held = static_cast<std::uint64_t>(status.st_blocks) * 512;
  return size > held ? size - held : 0;
}

bool PosixFiles::RewriteNeedsNewBlocks(FileHandle file) {
  struct statfs file_system {};
  struct stat status {};
  return fstatfs(static_cast<int>(file), &file_system) == 0 && CopiesOnWrite(file_system) &&
         fstat(static_cast<int>(file), &status) == 0 && S_ISREG(status.st_mode);
}

void PosixFiles::StartWriteBack(FileHandle file, std::uint64_t offset, std::uint64_t size) {
  sync_file_range(static_cast<int>(file), static_cast<off_t>(offset),
                  static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

void PosixFiles::DropCached(FileHandle file, std::uint64_t offset, std::uint64_t size) {
  // The cache drops only pages that are on the disk.
  sync_file_range(static_cast<int>(file), static_cast<off_t>(offset),
                  static_cast<off_t>(size),
                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                      SYNC_FILE_RANGE_WAIT_AFTER);
  posix_fadvise(static_cast<int>(file), static_cast<off_t>(offset), static_cast<off_t>(size),
                POSIX_FADV_DONTNEED);
}

void PosixFiles::PunchHole(FileHandle file, std::uint64_t offset, std::uint64_t size) {
  fallocate(static_cast<int>(file), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
            static_cast<off_t>(offset), static_cast<off_t>(size));
}

namespace {

PosixFiles& Files() {
  static PosixFiles files;
  return files;
}

}  // namespace

FileSystem& FileSystemPart() { return Files(); }
OpenFiles& OpenFilesPart() { return Files(); }

}  // namespace inset::posix
