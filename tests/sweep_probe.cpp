// Runs like inset, with the real platform layer, but can make chosen points
// of the run fail: the Nth allocation, the Nth file call, or several. Never
// part of inset itself; the sweep tests run it for every N.
//
//   INSET_FAIL_ALLOC=N  the Nth allocation fails ("N,M,..." for several, in
//                       ascending order). Allocations are operator new in
//                       all its forms and the platform layer's mmap, counted
//                       from the start of main.
//   INSET_FAIL_CALL=N   the Nth file call of the platform layer fails (or
//                       several, likewise): open, fstat, fstatfs, fcntl and
//                       flock (locks), fallocate (OUT's reservation, the
//                       temporary file's, a hole punched in it), read,
//                       ftruncate, write, pwrite, sync_file_range, close,
//                       and linkat and rename (the replacement put in
//                       OUT's place), counted from the start of the run
//                       proper.
//   INSET_PROC=DIR      the kernel's files (/proc/..., /sys/...) are read
//                       from DIR/proc/..., DIR/sys/... instead, and their
//                       calls are not points: a test tells the run how
//                       much memory it has (DIR/proc/meminfo), so that a
//                       small text is built on disk, in $TMPDIR.
//   INSET_NO_UNNAMED_FILES=1  an open for a file without a name (O_TMPFILE)
//                       fails with EOPNOTSUPP, as on FUSE.
//   INSET_PAUSE_UNLINK=1  an unlink of a temporary file (inset.*) waits,
//                       before it is made, until SIGTERM has come: held, it
//                       is pending then; not held, it ends the run there.
//   INSET_SWEEP_LOG=P   at the end the file P gets two lines: the kinds of
//                       the points made to fail ("none" when the run never
//                       reached them), then the kind of every point the run
//                       passed, allocations and calls in the order they came.
//
// The platform layer's calls reach the wrappers below through the linker's
// --wrap, so everything else it does is real, and each failure looks as the
// OS would make it (-1 or MAP_FAILED and an errno). Writes to standard error
// are not counted: they carry the report. The checks of the standard streams
// made before the run are not counted either: their failure is repaired, not
// reported, and the tests of closed streams cover them. Nothing is printed:
// standard error holds exactly the tool's report.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>

#include "app/driver.h"
#include "failure/handler.h"

// The linker's --wrap gives these names; they cannot be others.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_fstat(int fd, struct stat* status);
int __real_fstatat(int directory, const char* path, struct stat* status, int flags);
int __real_linkat(int from_directory, const char* from, int to_directory, const char* to,
                  int flags);
int __real_rename(const char* from, const char* to);
int __real_openat(int directory, const char* path, int flags, ...);
int __real_renameat(int from_directory, const char* from, int to_directory, const char* to);
int __real_renameat2(int from_directory, const char* from, int to_directory, const char* to,
                     unsigned int flags);
int __real_fstatfs(int fd, struct statfs* status);
int __real_fallocate(int fd, int mode, off_t offset, off_t length);
int __real_fcntl(int fd, int command, ...);
int __real_flock(int fd, int operation);
ssize_t __real_read(int fd, void* buffer, size_t count);
int __real_ftruncate(int fd, off_t length);
ssize_t __real_write(int fd, const void* buffer, size_t count);
int __real_close(int fd);
int __real_unlink(const char* path);
ssize_t __real_pwrite(int fd, const void* buffer, size_t count, off_t offset);
int __real_sync_file_range(int fd, off_t offset, off_t count, unsigned flags);
void* __real_mmap(void* address, size_t length, int protection, int flags,
                  int fd, off_t offset);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

// Every point the run passed, allocations and file calls in the order they
// came, space-separated; and the kinds of those made to fail.
char passed[64 * 1024];
std::size_t passed_size = 0;
char failed[256];
std::size_t failed_size = 0;

void Note(char* area, std::size_t capacity, std::size_t& size, const char* kind) {
  const std::size_t length = std::strlen(kind);
  if (size + length + 1 >= capacity) return;
  if (size != 0) area[size++] = ' ';
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): counted by size, not ended by 0
  std::memcpy(area + size, kind, length);
  size += length;
}

// One sort of point: counted while armed; the chosen ones fail.
struct Counter {
  bool armed = false;
  long long fail_at[16] = {};  // ascending, 0 after the last
  int next = 0;                // the next of fail_at to come
  long long points = 0;

  // Counts a point of `kind`; true when it is one that must fail.
  bool Point(const char* kind) {
    if (!armed) return false;
    ++points;
    Note(passed, sizeof passed, passed_size, kind);
    if (next == 16 || points != fail_at[next]) return false;
    ++next;
    Note(failed, sizeof failed, failed_size, kind);
    return true;
  }

  // "N" or "N,M,...", ascending.
  void Choose(const char* setting) {
    int count = 0;
    for (const char* p = setting; p != nullptr && *p != '\0' && count < 16;) {
      char* end = nullptr;
      fail_at[count++] = std::strtoll(p, &end, 10);
      p = *end == ',' ? end + 1 : nullptr;
    }
  }
};

Counter allocations;
Counter calls;

// The descriptors the run opened, to name the file a call is about.
int input_fd = -1;
int output_fd = -1;
// The new file that takes OUT's place: OUT's too.
int replacement_fd = -1;
// Whether OUT has been asked for: files without a name made before are
// those an output too large for memory is built in, beside OUT or in the
// temporary directory; those made after, beside OUT, replace it.
bool out_asked = false;
// The files an output is built in, one of which may become OUT's
// replacement itself (a second descriptor of it).
bool built_in[1024];
bool replaced = false;
bool put_in_place = false;

const char* Role(int fd, const char* input_kind, const char* output_kind) {
  return fd == output_fd || fd == replacement_fd ? output_kind : input_kind;
}

// The kernel's files, read from INSET_PROC's copy: not points.
bool kernel_file[1024];
bool IsKernelFile(int fd) {
  return fd >= 0 && fd < static_cast<int>(sizeof kernel_file) && kernel_file[fd];
}

// An exhausted allocator as operator new sees it: the new-handler is called
// (and may throw), or std::bad_alloc is thrown when there is none. A
// handler that returns has made room, and the request is made again.
void* Allocate(std::size_t size, std::size_t alignment) {
  bool fail = allocations.Point("new");
  if (size == 0) size = 1;
  for (;;) {
    if (!fail) {
      void* block = nullptr;
      if (alignment <= alignof(std::max_align_t)) {
        block = std::malloc(size);
      } else if (posix_memalign(&block, alignment, size) != 0) {
        block = nullptr;
      }
      if (block != nullptr) return block;
    }
    fail = false;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* AllocateOrNull(std::size_t size, std::size_t alignment) noexcept {
  try {
    return Allocate(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void Append(char* area, std::size_t capacity, std::size_t& size,
            const char* text, std::size_t length) {
  if (size + length > capacity) length = capacity - size;
  std::memcpy(area + size, text, length);
  size += length;
}

// Written with the real calls and fixed areas only: it counts as nothing.
void WriteLog(const char* path) {
  static char text[sizeof passed + sizeof failed + 16];
  std::size_t size = 0;
  if (failed_size == 0) {
    Append(text, sizeof text, size, "none", 4);
  } else {
    Append(text, sizeof text, size, failed, failed_size);
  }
  Append(text, sizeof text, size, "\n", 1);
  Append(text, sizeof text, size, passed, passed_size);
  Append(text, sizeof text, size, "\n", 1);
  const int fd = __real_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  for (std::size_t done = 0; done < size;) {
    const ssize_t put = __real_write(fd, text + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<std::size_t>(put);
  }
  __real_close(fd);
}

void RunSwept(inset::Env& env) {
  calls.armed = true;
  inset::Run(env);
}

}  // namespace

// --- allocations ---

void* operator new(std::size_t size) { return Allocate(size, 0); }
void* operator new[](std::size_t size) { return Allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}

// --- the platform layer's calls ---

namespace {

// The real open, by name or from a directory held (kByName: by name).
constexpr int kByName = -1000;
int RealOpen(int directory, const char* path, int flags, mode_t mode) {
  return directory == kByName ? __real_open(path, flags, mode)
                              : __real_openat(directory, path, flags, mode);
}

int WrappedOpen(int directory, const char* path, int flags, mode_t mode) {
  // A directory held to make OUT's files in, or passed on the way to OUT:
  // a name looked up, no file opened.
  if ((flags & O_PATH) != 0) return RealOpen(directory, path, flags, mode);
  // OUT opened again through its descriptor: to hold it for reading
  // ("hold-out"), or to write it (OUT's open, as the create's). The descriptor it came from, the create's,
  // is let go then, or kept for its locks, with nothing to tell.
  constexpr char kOwnFd[] = "/proc/self/fd/";
  const long again = std::strncmp(path, kOwnFd, sizeof kOwnFd - 1) == 0
                         ? std::strtol(path + sizeof kOwnFd - 1, nullptr, 10)
                         : -1;
  if (output_fd >= 0 && again == output_fd) {
    if (calls.Point((flags & O_ACCMODE) == O_RDONLY ? "hold-out" : "open-out")) {
      errno = EACCES;
      return -1;
    }
    const int fd = RealOpen(directory, path, flags, mode);
    if (fd >= 0 && fd < static_cast<int>(sizeof kernel_file) &&
        again < static_cast<long>(sizeof kernel_file)) {
      kernel_file[again] = true;
      output_fd = fd;
    }
    return fd;
  }
  // The kernel's own files (a fake one would tell of nothing), never a
  // point.
  const char* proc = std::getenv("INSET_PROC");
  if (std::strcmp(path, "/proc/locks") == 0 ||
      (proc == nullptr && std::strncmp(path, "/proc/", 6) == 0)) {
    const int fd = RealOpen(directory, path, flags, mode);
    if (fd >= 0 && fd < static_cast<int>(sizeof kernel_file)) kernel_file[fd] = true;
    return fd;
  }
  if (proc != nullptr &&
      (std::strncmp(path, "/proc/", 6) == 0 || std::strncmp(path, "/sys/", 5) == 0)) {
    char copy[4096];
    std::snprintf(copy, sizeof copy, "%s%s", proc, path);
    const int fd = RealOpen(directory, copy, flags, mode);
    if (fd >= 0 && fd < static_cast<int>(sizeof kernel_file)) kernel_file[fd] = true;
    return fd;
  }
  // A new file made under a hidden name beside OUT, where the file system
  // makes none without a name: the replacement.
  const bool hidden = (flags & O_CREAT) != 0 && std::strstr(path, ".inset-") != nullptr;
  if ((flags & O_TMPFILE) == O_TMPFILE || hidden) {
    if (!hidden && std::getenv("INSET_NO_UNNAMED_FILES") != nullptr) {
      errno = EOPNOTSUPP;
      return -1;
    }
    // A file made for a moment, write only, to learn what a create gives a
    // new file there: not one the run writes.
    if (!hidden && (flags & O_ACCMODE) == O_WRONLY) return RealOpen(directory, path, flags, mode);
    // The new file that takes OUT's place, in OUT's directory; else the
    // file an output built on disk is laid out in.
    const char* temporary = std::getenv("TMPDIR");
    const bool for_out = out_asked && std::strcmp(path, temporary != nullptr && temporary[0] != '\0'
                                                            ? temporary
                                                            : "/var/tmp") != 0;
    if (for_out) {
      if (calls.Point("open-replacement")) {
        errno = EACCES;
        return -1;
      }
      const int fd = RealOpen(directory, path, flags, mode);
      if (fd >= 0 && calls.armed) {
        replacement_fd = fd;
        replaced = true;
      }
      return fd;
    }
    if (calls.Point("open-temp")) {
      errno = EACCES;
      return -1;
    }
    const int fd = RealOpen(directory, path, flags, mode);
    if (fd >= 0 && fd < static_cast<int>(sizeof built_in)) built_in[fd] = true;
    return fd;
  }
  // The input is read, the output written.
  const bool output = (flags & O_ACCMODE) != O_RDONLY;
  if (output) out_asked = true;
  if (calls.Point(output ? "open-out" : "open-in")) {
    errno = EACCES;
    return -1;
  }
  const int fd = RealOpen(directory, path, flags, mode);
  if (fd >= 0 && calls.armed) (output ? output_fd : input_fd) = fd;
  return fd;
}

mode_t ModeOf(int flags, va_list arguments) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    return static_cast<mode_t>(va_arg(arguments, int));
  }
  return 0;
}

}  // namespace


// NOLINTBEGIN(bugprone-reserved-identifier): names given by --wrap, as above
extern "C" {

void* __wrap_mmap(void* address, size_t length, int protection, int flags,
                  int fd, off_t offset) {
  if (allocations.Point("mmap")) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return __real_mmap(address, length, protection, flags, fd, offset);
}

int __wrap_open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  return WrappedOpen(kByName, path, flags, mode);
}

int __wrap_openat(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  return WrappedOpen(directory, path, flags, mode);
}

int __wrap_linkat(int from_directory, const char* from, int to_directory, const char* to,
                  int flags) {
  if (calls.Point("link")) {
    errno = EIO;
    return -1;
  }
  const int result = __real_linkat(from_directory, from, to_directory, to, flags);
  // A link to a hidden name is only a step on the way to the rename.
  if (result == 0 && std::strstr(to, ".inset-") == nullptr) put_in_place = true;
  return result;
}

int __wrap_rename(const char* from, const char* to) {
  if (calls.Point("rename")) {
    errno = EIO;
    return -1;
  }
  const int result = __real_rename(from, to);
  if (result == 0) put_in_place = true;
  return result;
}

// The first look at OUT's name, in its directory: OUT is asked for, even
// where there is no file to open.
int __wrap_fstatat(int directory, const char* path, struct stat* status, int flags) {
  out_asked = true;
  return __real_fstatat(directory, path, status, flags);
}

int __wrap_renameat2(int from_directory, const char* from, int to_directory, const char* to,
                     unsigned int flags) {
  if (calls.Point("rename")) {
    errno = EIO;
    return -1;
  }
  const int result = __real_renameat2(from_directory, from, to_directory, to, flags);
  // The exchange that takes OUT's place; one that puts OUT back undoes it.
  if (result == 0) put_in_place = !put_in_place;
  return result;
}

int __wrap_renameat(int from_directory, const char* from, int to_directory, const char* to) {
  if (calls.Point("rename")) {
    errno = EIO;
    return -1;
  }
  const int result = __real_renameat(from_directory, from, to_directory, to);
  if (result == 0) put_in_place = true;
  return result;
}

int __wrap_fstat(int fd, struct stat* status) {
  if (calls.Point(Role(fd, "fstat-in", "fstat-out"))) {
    errno = EIO;
    return -1;
  }
  return __real_fstat(fd, status);
}

int __wrap_fstatfs(int fd, struct statfs* status) {
  if (calls.Point(Role(fd, "fstatfs-in", "fstatfs-out"))) {
    errno = EIO;
    return -1;
  }
  return __real_fstatfs(fd, status);
}

int __wrap_fallocate(int fd, int mode, off_t offset, off_t length) {
  // OUT's reservation keeps its size; the temporary file's grows it; a hole
  // punched in the temporary file gives its blocks back as they are copied.
  const char* kind = (mode & FALLOC_FL_PUNCH_HOLE) != 0 ? "punch"
                     : (mode & FALLOC_FL_KEEP_SIZE) == 0 ? "reserve-temp"
                     : fd == replacement_fd              ? "reserve-replacement"
                                                         : "reserve";
  if (calls.Point(kind)) {
    errno = (mode & FALLOC_FL_PUNCH_HOLE) != 0 ? EIO : ENOSPC;
    return -1;
  }
  return __real_fallocate(fd, mode, offset, length);
}

ssize_t __wrap_pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  if (calls.Point("pwrite")) {
    errno = EIO;
    return -1;
  }
  return __real_pwrite(fd, buffer, count, offset);
}

int __wrap_sync_file_range(int fd, off_t offset, off_t count, unsigned flags) {
  if (calls.Point("sync-range")) {
    errno = EIO;
    return -1;
  }
  return __real_sync_file_range(fd, offset, count, flags);
}

int __wrap_fcntl(int fd, int command, ...) {
  // Every command the platform layer gives takes one argument or none;
  // reading one that is absent is harmless on the ABIs this runs on.
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (command == F_OFD_SETLK && calls.Point(Role(fd, "lock-in", "lock-out"))) {
    errno = EAGAIN;  // someone else holds a conflicting lock
    return -1;
  }
  const int result = __real_fcntl(fd, command, argument);
  // The file an output was built in, become OUT's replacement itself.
  if (command == F_DUPFD_CLOEXEC && result >= 0 && fd >= 0 &&
      fd < static_cast<int>(sizeof built_in) && built_in[fd] && calls.armed) {
    replacement_fd = result;
    replaced = true;
  }
  return result;
}

int __wrap_flock(int fd, int operation) {
  if (calls.Point(Role(fd, "flock-in", "flock-out"))) {
    errno = EWOULDBLOCK;  // someone else holds a conflicting lock
    return -1;
  }
  return __real_flock(fd, operation);
}

ssize_t __wrap_read(int fd, void* buffer, size_t count) {
  if (!IsKernelFile(fd) && calls.Point("read")) {
    errno = EIO;
    return -1;
  }
  return __real_read(fd, buffer, count);
}

int __wrap_ftruncate(int fd, off_t length) {
  if (calls.Point("truncate")) {
    errno = EIO;
    return -1;
  }
  return __real_ftruncate(fd, length);
}

ssize_t __wrap_write(int fd, const void* buffer, size_t count) {
  if (fd != STDERR_FILENO && calls.Point("write")) {
    errno = EIO;
    return -1;
  }
  return __real_write(fd, buffer, count);
}

int __wrap_close(int fd) {
  if (IsKernelFile(fd)) {
    kernel_file[fd] = false;
    return __real_close(fd);
  }
  // OUT as it was, once a replacement has been made for it, is closed
  // after the replacement took its place, or written over instead.
  // A replacement dropped, for OUT to be written over instead, is closed
  // with nothing to tell.
  const char* kind = fd == output_fd && replaced                    ? "close-old"
                     : fd == replacement_fd && !put_in_place ? "close-dropped"
                                                              : Role(fd, "close-in", "close-out");
  if (fd == replacement_fd) replacement_fd = -1;
  if (fd >= 0 && fd < static_cast<int>(sizeof built_in)) built_in[fd] = false;
  if (calls.Point(kind)) {
    // Linux frees the descriptor even when close reports an error.
    __real_close(fd);
    errno = EIO;
    return -1;
  }
  return __real_close(fd);
}

int __wrap_unlink(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* base = slash != nullptr ? slash + 1 : path;
  if (std::getenv("INSET_PAUSE_UNLINK") != nullptr && std::strncmp(base, "inset.", 6) == 0) {
    for (int waited = 0; waited < 12000; ++waited) {
      sigset_t pending;
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1) break;
      usleep(10000);
    }
  }
  return __real_unlink(path);
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier)

int main(int argc, char** argv) {
  allocations.Choose(std::getenv("INSET_FAIL_ALLOC"));
  calls.Choose(std::getenv("INSET_FAIL_CALL"));
  allocations.armed = true;

  const int status =
      inset::RunReported(inset::Env::Default(), argc, argv, RunSwept);

  allocations.armed = false;
  calls.armed = false;
  if (const char* log_path = std::getenv("INSET_SWEEP_LOG")) WriteLog(log_path);
  return status;
}
