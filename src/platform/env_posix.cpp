// The POSIX (Linux) environment. Share modes become locks of both kinds
// that programs take, open file description locks and flock(2) locks,
// taken without waiting; the rest maps one to one onto system calls.
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "platform/arm64_fault.h"
#include "platform/env.h"
#include "platform/full_path.h"
#include "platform/memory_limits.h"

namespace inset {
namespace {

FaultReporter fault_reporter = nullptr;

// Room for the fault reporter to run on when the fault is a stack overflow.
alignas(16) char fault_stack[64 * 1024];

// The modules loaded at start-up and the spans of their loaded segments,
// listed once, before any fault can happen, so that a fault's report looks
// an address up in these fixed tables alone: asking the loader from the
// signal handler (dl_iterate_phdr) is not safe there, as it takes the
// loader's lock, which the faulting code may hold. The loader's list
// rather than the linker's symbols of the executable (__ehdr_start, _end),
// so that code in a shared library (the C library of a dynamic build, a
// sanitizer's runtime) keeps its own module and offset; a static program,
// a static-pie and a PIE are listed alike. The tool loads and unloads
// nothing later, so the list and its names stay good.
struct LoadedModule {
  std::uintptr_t base;  // where its lowest segment starts
  const char* path;     // "" for the executable itself
};
struct LoadedSegment {
  std::uintptr_t start;
  std::uintptr_t size;
  int module;
};
struct LoadedModules {
  bool known = false;
  int module_count = 0;
  int segment_count = 0;
  LoadedModule modules[32];
  LoadedSegment segments[128];
};
LoadedModules loaded_modules;

int AddModule(dl_phdr_info* module, std::size_t, void* data) {
  auto& table = *static_cast<LoadedModules*>(data);
  constexpr int kMostModules = sizeof table.modules / sizeof table.modules[0];
  constexpr int kMostSegments = sizeof table.segments / sizeof table.segments[0];
  if (table.module_count == kMostModules) return 1;
  std::uintptr_t lowest = UINTPTR_MAX;
  const int first_segment = table.segment_count;
  for (int i = 0; i < module->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = module->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = module->dlpi_addr + segment.p_vaddr;
    lowest = std::min(lowest, start);
    if (table.segment_count == kMostSegments) {
      // A module whose segments do not all fit is left out, not told in part.
      table.segment_count = first_segment;
      return 1;
    }
    table.segments[table.segment_count++] = {start, segment.p_memsz, table.module_count};
  }
  if (table.segment_count == first_segment) return 0;
  table.modules[table.module_count++] = {lowest, module->dlpi_name};
  return 0;
}

// Fills the tables, once; StartProcess does it before the fault handler is
// in place.
void KnowLoadedModules() {
  if (loaded_modules.known) return;
  dl_iterate_phdr(AddModule, &loaded_modules);
  loaded_modules.known = true;
}

// The module whose loaded segments hold `address`, or nullptr.
const LoadedModule* LoadedModuleOf(std::uintptr_t address) {
  for (int i = 0; i < loaded_modules.segment_count; ++i) {
    const LoadedSegment& segment = loaded_modules.segments[i];
    if (address >= segment.start && address - segment.start < segment.size) {
      return &loaded_modules.modules[segment.module];
    }
  }
  return nullptr;
}

#if defined(__aarch64__)
// Whether the access that faulted was a write, as the fault's syndrome in
// the signal frame says. An emulator (qemu-user) writes no syndrome, and
// nothing else tells a write for certain: the access then counts as a
// read, as one does that the x86-64 error code does not mark as a write.
bool FaultIsWrite(const mcontext_t& machine) {
  std::uint64_t syndrome = 0;
  return arm64::FindSyndrome(machine.__reserved, sizeof machine.__reserved, &syndrome) &&
         arm64::AccessOfSyndrome(syndrome) == arm64::Access::kWrite;
}
#endif

// The fault signals, routed to OnFault while the process runs.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
struct sigaction fault_action {};

// Whether requests to end the process are held (Env::HoldTermination), and
// a fault signal sent from outside that came meanwhile, for the release to
// end the process by. The signal handler reads and writes them.
volatile sig_atomic_t termination_held = 0;
volatile sig_atomic_t held_request = 0;

// Ends the process by `signal_number`, as its default action would.
void EndBySignal(int signal_number) {
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigaction(signal_number, &by_default, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  raise(signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

// A fault signal that a process sent (kill, sigqueue, tkill: a code of 0
// or less) is a request to end, as SIGTERM is, not a fault of the tool's:
// the tool's own faults come from the kernel, and its own abort() from its
// own process id.
bool SentFromOutside(const siginfo_t* info) {
  return info->si_code <= 0 && info->si_pid != getpid();
}

void OnFault(int signal_number, siginfo_t* info, void* context) {
  if (SentFromOutside(info)) {
    if (termination_held != 0) {
      // Kept for the release, the handler put back (SA_RESETHAND took it
      // off) so that a fault of the tool's meanwhile is still reported.
      held_request = signal_number;
      sigaction(signal_number, &fault_action, nullptr);
      return;
    }
    // Delivered once the handler returns and the signal's mask comes off.
    raise(signal_number);
    return;
  }
  Fault fault{};
  fault.kind = signal_number == SIGSEGV || signal_number == SIGBUS
                   ? Fault::Kind::kAccessViolation
                   : Fault::Kind::kOther;
  fault.code = static_cast<std::uint32_t>(signal_number);
  fault.data_address = info->si_addr;
  const auto* machine = &static_cast<ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  fault.instruction = reinterpret_cast<const void*>(machine->gregs[REG_RIP]);
  // Bit 1 of the page-fault error code: the access was a write.
  fault.is_write = (machine->gregs[REG_ERR] & 2) != 0;
#elif defined(__aarch64__)
  fault.instruction = reinterpret_cast<const void*>(machine->pc);
  fault.is_write = FaultIsWrite(*machine);
#else
  (void)machine;
#endif
  if (fault_reporter != nullptr) fault_reporter(fault);
  _exit(1);
}

// Takes a lock on the whole file without waiting, of each kind: record
// locks are what programs and NFS use, flock(2) is what shell scripts use
// (flock -x). Both belong to the open file description, so they never
// conflict with each other inside the tool, even where NFS makes one kind
// out of the other. Returns 0 when the locks are held or the file system
// keeps no locks of a kind; the error code when someone else holds a lock
// that conflicts.
OsError LockWholeFile(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES)) {
    return static_cast<OsError>(errno);
  }
  if (flock(fd, (type == F_RDLCK ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0 &&
      errno == EWOULDBLOCK) {
    return static_cast<OsError>(errno);
  }
  return 0;
}

// Every signal whose default action ends the process, but for the fault
// signals, whose handler holds those sent from outside (SIGABRT is both:
// blocked here, and abort() lets its own through to the handler), and
// SIGKILL and SIGSTOP, which no process can hold. While a file is
// rewritten they wait, so that it is never left cut short.
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number :
       {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
        SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR}) {
    sigaddset(&set, signal_number);
  }
  // The C library keeps a few real-time signals for itself and will not
  // block them; sigaddset refuses those.
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    sigaddset(&set, signal_number);
  }
  return set;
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

OsError LastError() { return static_cast<OsError>(errno); }

// The executable's file name, without its directory, into `name`.
void OwnFileName(char* name, std::size_t capacity) {
  char path[4096];
  const char* start = path;
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) {
    path[length] = '\0';
  } else {
    const auto* given = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    start = given != nullptr ? given : "";
  }
  if (const char* slash = std::strrchr(start, '/')) start = slash + 1;
  const std::size_t size = std::min(std::strlen(start), capacity - 1);
  std::memcpy(name, start, size);
  name[size] = '\0';
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older C library headers lack it
#endif

// Starts run(context) on a thread of its own with a stack of `stack` bytes.
// Signals stay with the main thread, where the fault handling and the hold
// on requests to end the process expect them: the thread starts with all
// of them blocked.
bool StartThread(pthread_t* thread, void* (*run)(void*), void* context, std::size_t stack) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, stack);
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const bool started = pthread_create(thread, &attributes, run, context) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attributes);
  return started;
}

// Makes fresh pages of a large buffer present on a thread of its own, from
// the end back, while the caller fills the buffer from the start. The kernel
// does the touching (MADV_POPULATE_WRITE): it zeroes a fresh page and leaves
// a present one alone, so no byte the caller writes meanwhile is at risk.
class Prefaulter {
 public:
  bool Start(void* begin, std::size_t size, std::uintptr_t page_size) {
    if (running_ || size == 0) return false;
    const auto start = reinterpret_cast<std::uintptr_t>(begin);
    begin_ = start & ~(page_size - 1);
    end_ = (start + size + page_size - 1) & ~(page_size - 1);
    stop_.store(false, std::memory_order_relaxed);
    // The thread needs almost no stack of its own.
    running_ = StartThread(&thread_, Run, this, kStack);
    return running_;
  }

  void Stop() {
    if (!running_) return;
    stop_.store(true, std::memory_order_relaxed);
    pthread_join(thread_, nullptr);
    running_ = false;
  }

 private:
  // Steps of a few large pages: each costs a system call, and the stop is
  // looked at between steps.
  static constexpr std::uintptr_t kStep = std::uintptr_t{4} << 20;
  static constexpr std::size_t kStack = std::size_t{64} << 10;

  static void* Run(void* self) {
    auto& work = *static_cast<Prefaulter*>(self);
    std::uintptr_t end = work.end_;
    while (end > work.begin_ && !work.stop_.load(std::memory_order_relaxed)) {
      // Step boundaries fall on large pages, so no large page is split
      // between two steps.
      std::uintptr_t from = (end - 1) & ~(kStep - 1);
      if (from < work.begin_) from = work.begin_;
      // A kernel without the service, or memory the system cannot give:
      // the caller's own first touches will do the work, or fail as they
      // would have.
      if (madvise(reinterpret_cast<void*>(from), end - from,
                  MADV_POPULATE_WRITE) != 0) {
        break;
      }
      end = from;
    }
    return nullptr;
  }

  pthread_t thread_{};
  bool running_ = false;
  std::uintptr_t begin_ = 0;
  std::uintptr_t end_ = 0;
  std::atomic<bool> stop_{false};
};

// The second worker: one piece of work on a thread of its own.
class Worker {
 public:
  bool Start(void (*work)(void*), void* context) {
    if (running_) return false;
    work_ = work;
    context_ = context;
    running_ = StartThread(&thread_, Run, this, kStack);
    return running_;
  }
  void Join() {
    if (!running_) return;
    pthread_join(thread_, nullptr);
    running_ = false;
  }

 private:
  static constexpr std::size_t kStack = std::size_t{256} << 10;

  static void* Run(void* self) {
    const auto& worker = *static_cast<Worker*>(self);
    worker.work_(worker.context_);
    return nullptr;
  }

  pthread_t thread_{};
  bool running_ = false;
  void (*work_)(void*) = nullptr;
  void* context_ = nullptr;
};

class PosixEnv final : public Process,
                       public FileSystem,
                       public OpenFiles,
                       public Memory,
                       public Threads,
                       public FailureOutput {
 public:
  void StartProcess(int argc, char** argv, FaultReporter reporter) override {
    argc_ = argc;
    argv_ = argv;
    // A closed standard stream would hand its number to the next file we
    // open, and the failure report would then be written into that file.
    for (int fd = 0; fd <= 2; ++fd) {
      if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
        open("/dev/null", O_RDWR);
      }
    }
    // A reader of standard error or of OUT that has gone must not end the
    // process with a signal: the write fails and says so (the report may
    // be lost, but the exit status stays 1).
    signal(SIGPIPE, SIG_IGN);
    // Likewise a write that meets the file-size limit (ulimit -f): it
    // fails with EFBIG and the run reports it.
    signal(SIGXFSZ, SIG_IGN);

    KnowLoadedModules();
    fault_reporter = reporter;
    stack_t stack{};
    stack.ss_sp = fault_stack;
    stack.ss_size = sizeof fault_stack;
    sigaltstack(&stack, nullptr);
    fault_action.sa_sigaction = OnFault;
    fault_action.sa_flags = static_cast<int>(SA_SIGINFO | SA_ONSTACK | SA_RESETHAND);
    sigfillset(&fault_action.sa_mask);
    for (int signal_number : kFaultSignals) sigaction(signal_number, &fault_action, nullptr);
  }

  const char* CommandLineText() override { return nullptr; }

  std::string_view SplitArgument(int k) override {
    if (k < 0 || k >= argc_ || argv_[k] == nullptr) return {};
    return argv_[k];
  }

  const char* NextChar(const char* p) override { return *p != '\0' ? p + 1 : p; }

  std::int64_t SizeOfNamed(const std::string& name) override {
    struct stat named {};
    if (stat(name.c_str(), &named) != 0) return kSizeFailed;
    return S_ISREG(named.st_mode) ? named.st_size : kSizeUnknown;
  }

  FileHandle OpenForReading(const std::string& name, OsError* error) override {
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

  FileState StateOf(FileHandle file) override {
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

  FileHandle CreateForWriting(const std::string& name, const FileState& input,
                              bool* created, OsError* error) override {
    // Not O_TRUNC: a file keeps its bytes until the room for the new ones
    // is secured, and someone else's file keeps them for good. Write only:
    // a reader of its own FIFO or pipe, the tool would swallow its output
    // or never see its reader go.
    *created = false;
    const Place* place = PlaceOf(name);
    int fd = -1;
    {
      // Opening a FIFO waits for a reader, as it does for every writer,
      // and must stay easy to stop: nothing has changed yet.
      const LetTerminationThrough let_through(*this);
      fd = OpenAtPlace(place, name, O_WRONLY);
      if (fd < 0 && errno == ENOENT) {
        // O_EXCL, so that a file made by someone else meanwhile is never
        // taken for one of the tool's own and removed on a failure. A
        // link that leads nowhere has been followed to the name it leads
        // to, which is made, as a create through the link makes it.
        fd = OpenAtPlace(place, name, O_WRONLY | O_CREAT | O_EXCL);
        *created = fd >= 0;
        if (fd < 0 && errno == EEXIST) fd = OpenAtPlace(place, name, O_WRONLY);
      }
    }
    if (fd < 0) {
      *error = LastError();
      return kNoFile;
    }
    return LockForWriting(fd, name, input, *created, error);
  }

  FileHandle OpenToReplace(const std::string& name, const FileState& input,
                           OsError* error) override {
    const Place* place = PlaceOf(name);
    int fd = -1;
    {
      // As in CreateForWriting: a FIFO's open waits for a reader.
      const LetTerminationThrough let_through(*this);
      fd = OpenAtPlace(place, name, O_WRONLY);
    }
    if (fd < 0) {
      *error = errno == ENOENT ? 0 : LastError();
      return kNoFile;
    }
    return LockForWriting(fd, name, input, false, error);
  }

  FileHandle CreateReplacement(const std::string& name, FileHandle current, FileHandle from,
                               bool* adopted, OsError* error) override {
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
      const bool held_already = holding_;
      if (!held_already) HoldTermination();
      fd = MakeHidden(directory, place->base, mode, &hidden);
      if (!held_already) ReleaseTermination();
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

  bool OthersMayWrite(FileHandle file) override {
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

  OsError PutInPlace(FileHandle replacement, bool* write_failed, bool* kept) override {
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

  // Gives the unnamed file `fd` the name `base` in `directory`.
  static OsError LinkInPlace(int fd, int directory, const std::string& base, bool over) {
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

  void DropReplacement(FileHandle) override {
    if (!replacement_.hidden.empty()) unlinkat(place_.directory, replacement_.hidden.c_str(), 0);
    replacement_ = {};
  }

  // A rename takes the place of a file that is open; OUT's lock is held
  // until it has.
  bool PutInPlaceNeedsItClosed() override { return false; }

  FileHandle LockForWriting(int fd, const std::string& name, const FileState& input,
                            bool created, OsError* error) {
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
                  now.changed != input.changed)) {
        failure = EAGAIN;
      }
    }
    if (failure != 0) {
      if (created) RemoveCreated(fd, name);
      close(fd);
      *error = failure;
      return kNoFile;
    }
    return fd;
  }

  bool RoomBeforeCreate(const std::string&, std::uint64_t) override {
    // Opening changes nothing here: the room is reserved on the open file.
    return true;
  }

  Room Reserve(FileHandle file, std::uint64_t size) override {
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
    int result;
    do {
      result = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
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

  std::uint64_t MemoryToWrite(FileHandle file, std::uint64_t size) override {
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

  bool RewriteNeedsNewBlocks(FileHandle file) override {
    struct statfs file_system {};
    struct stat status {};
    return fstatfs(static_cast<int>(file), &file_system) == 0 && CopiesOnWrite(file_system) &&
           fstat(static_cast<int>(file), &status) == 0 && S_ISREG(status.st_mode);
  }

  OsError Truncate(FileHandle file, std::uint64_t size) override {
    int result;
    do {
      result = ftruncate(static_cast<int>(file), static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    // A pipe or a device has no length to cut.
    return result == 0 || errno == EINVAL ? 0 : LastError();
  }

  void RemoveCreated(FileHandle file, const std::string& name) override {
    // Only while the name still stands for this file: someone may have put
    // another in its place.
    struct stat mine {};
    struct stat named {};
    const Place* place = PlaceOf(name);
    if (place == nullptr || fstat(static_cast<int>(file), &mine) != 0) return;
    const int flags = place->through_kernel ? 0 : AT_SYMLINK_NOFOLLOW;
    if (fstatat(place->directory, place->base.c_str(), &named, flags) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
      unlinkat(place->directory, place->base.c_str(), 0);
    }
  }

  std::int64_t Size(FileHandle file, OsError* error) override {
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

  std::int64_t Read(FileHandle file, char* buffer, std::size_t count,
                    OsError* error) override {
    ssize_t got;
    do {
      got = read(static_cast<int>(file), buffer, count);
    } while (got < 0 && errno == EINTR);
    if (got < 0) *error = LastError();
    return got;
  }

  std::int64_t ReadAt(FileHandle file, char* buffer, std::size_t count, std::uint64_t offset,
                      OsError* error) override {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
    ssize_t got;
    do {
      got = pread(static_cast<int>(file), buffer, count, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) *error = LastError();
    return got;
  }

  std::int64_t Write(FileHandle file, const char* buffer, std::size_t count,
                     OsError* error) override {
    ssize_t put;
    do {
      put = write(static_cast<int>(file), buffer, count);
    } while (put < 0 && errno == EINTR);
    if (put < 0) *error = LastError();
    return put;
  }

  // Linux carries at most this much in one read or write.
  std::size_t MaxRequest() override { return 0x7ffff000; }

  OsError Close(FileHandle file) override {
    // Linux releases the descriptor whatever close returns, EINTR included,
    // so it is never tried again; what it reports is a write that failed.
    return close(static_cast<int>(file)) == 0 ? 0 : LastError();
  }

  // The fault signals cannot be held by the mask: a real fault while one
  // is blocked would end the process without its report. One sent from
  // outside is kept by the handler instead (OnFault).
  void HoldTermination() override {
    const sigset_t signals = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &signals, &mask_before_hold_);
    holding_ = true;
    termination_held = 1;
  }

  // A request that came meanwhile is delivered as the mask comes off, and
  // ends the process as it would have then: same signal, same status.
  void ReleaseTermination() override {
    if (!holding_) return;
    holding_ = false;
    termination_held = 0;
    pthread_sigmask(SIG_SETMASK, &mask_before_hold_, nullptr);
    EndByHeldRequest();
  }

  std::string FullPath(const std::string& name) override {
    if (name.empty() || name.front() == '/') return AbsolutePath("/", name);
    std::string cwd(256, '\0');
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
      // Without a current directory the name is the best we can give.
      if (errno != ERANGE) return name;
      cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::strlen(cwd.c_str()));
    return AbsolutePath(cwd, name);
  }

  std::string ErrorText(OsError error) override {
    char buffer[256];
    return strerror_r(static_cast<int>(error), buffer, sizeof buffer);
  }

  void PrepareMemoryCheck() override {
    memory_check_ready_ = true;
    memory_groups_ = FindMemoryGroups("");
    bool blind = false;
    start_headroom_ = inset::MemoryHeadroom("", memory_groups_, &blind);
  }

  std::uint64_t MemoryHeadroom(std::uint64_t granted) override {
    if (!memory_check_ready_) PrepareMemoryCheck();
    // Which groups the process is in does not change during a run; what
    // they hold does.
    bool blind = false;
    const std::uint64_t headroom = inset::MemoryHeadroom("", memory_groups_, &blind);
    if (!blind) return headroom;
    // A file that could be read at first cannot now (no descriptor left,
    // say). What the process itself holds cannot be asked without one
    // either (its peak from getrusage starts at the peak of the program
    // that started it): what was free then, less what was let fill since.
    return start_headroom_ > granted ? start_headroom_ - granted : 0;
  }

  void* AllocateLarge(std::size_t size) override {
    if (size < kLargePage) {
      void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         // cppcheck-suppress invalidFunctionArg ; no file: -1
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) return nullptr;
      return block;
    }
    // Map a large page more than asked, then trim both ends so that the
    // block starts on a large-page boundary and every whole large page in
    // it can be backed by one. A fault on a fresh 4 KiB page costs
    // microseconds here, and a gigabyte holds a quarter million of them.
    const std::size_t padded = size + kLargePage;
    void* mapped = mmap(nullptr, padded, PROT_READ | PROT_WRITE,
                        // cppcheck-suppress invalidFunctionArg ; no file: -1
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t end = start + padded;
    const std::uintptr_t used_end = PageAlign(aligned + size);
    if (aligned != start) munmap(mapped, aligned - start);
    if (used_end < end) munmap(reinterpret_cast<void*>(used_end), end - used_end);
    void* block = reinterpret_cast<void*>(aligned);
    madvise(block, size, MADV_HUGEPAGE);
    return block;
  }

  void FreeLarge(void* block, std::size_t size) override {
    // The parts of a file mapped into the block go with it.
    if (block != nullptr) munmap(block, size);
  }

  void* ResizeLarge(void* block, std::size_t size, std::size_t new_size,
                    std::size_t) override {
    // The pages move with their mapping: nothing is copied.
    void* moved = mremap(block, size, new_size, MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : moved;
  }

  void ReleasePages(void* begin, std::size_t size) override {
    const auto start = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t first = PageAlign(start);
    const std::uintptr_t last = (start + size) & ~(PageSize() - 1);
    if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }

  // An unnamed file in the temporary directory, read and written by this
  // process only. O_TMPFILE makes a file that has no name from the start,
  // so nothing is left however the process ends; where the file system
  // cannot (FUSE), a named one is unlinked at once. /tmp is kept in memory
  // on many systems; /var/tmp is meant to be on disk.
  FileHandle OpenTemporary() override {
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
    const bool held_already = holding_;
    if (!held_already) HoldTermination();
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
    if (!held_already) ReleaseTermination();
    return fd >= 0 ? fd : kNoFile;
  }

  FileHandle OpenTemporaryBeside(const std::string& name) override {
    // Where a replacement of the name would be made, and only where one
    // could be (a regular file, or none yet); only a file with no name,
    // which goes with the process however it ends: in the user's own
    // directory a named one could be left behind.
    if (name.rfind("/proc/", 0) == 0 || name.rfind("/dev/", 0) == 0) return kNoFile;
    const Place* place = PlaceOf(name);
    if (place == nullptr || place->through_kernel) return kNoFile;
    struct stat named {};
    if (fstatat(place->directory, place->base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(named.st_mode)) return kNoFile;
    } else if (errno != ENOENT) {
      return kNoFile;
    }
    struct statfs file_system {};
    if (fstatfs(place->directory, &file_system) != 0 || InMemory(file_system)) return kNoFile;
    const int fd = openat(place->directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return kNoFile;
    return fd;
  }

  Room Allocate(FileHandle file, std::uint64_t offset, std::uint64_t size) override {
    const int fd = static_cast<int>(file);
    if (!WithinSizeLimit(offset + size)) return Room::kNone;
    int result;
    do {
      result = fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    if (result == 0) return Room::kEnough;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return Room::kNone;
    // No reservation here: the free room is asked instead, and the writes
    // tell the rest.
    return FreeRoom(fd, 0, size) ? Room::kEnough : Room::kNone;
  }

  std::int64_t WriteAt(FileHandle file, const char* buffer, std::size_t count,
                       std::uint64_t offset, OsError* error) override {
    ssize_t put;
    do {
      put = pwrite(static_cast<int>(file), buffer, count, static_cast<off_t>(offset));
    } while (put < 0 && errno == EINTR);
    if (put < 0) *error = LastError();
    return put;
  }

  bool MapsInPlace() override { return true; }

  void* MapFile(FileHandle file, std::uint64_t offset, std::size_t size, void* place) override {
    if (place == nullptr) {
      // Past its end a file's mapping faults: the file grows to cover it.
      struct stat status {};
      const auto end = static_cast<off_t>(offset + size);
      if (fstat(static_cast<int>(file), &status) != 0 ||
          (status.st_size < end && ftruncate(static_cast<int>(file), end) != 0)) {
        return nullptr;
      }
    }
    void* mapped = mmap(place, size, PROT_READ | PROT_WRITE,
                        MAP_SHARED | (place != nullptr ? MAP_FIXED : 0),
                        static_cast<int>(file), static_cast<off_t>(offset));
    if (mapped == MAP_FAILED) return nullptr;
    return mapped;
  }

  void UnmapFile(void* view, std::size_t size) override { munmap(view, size); }

  bool FlushMapped(void* begin, std::size_t size) override {
    const auto start = reinterpret_cast<std::uintptr_t>(begin) & ~(PageSize() - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(begin) + size;
    return msync(reinterpret_cast<void*>(start), end - start, MS_SYNC) == 0;
  }

  void StartWriteBack(FileHandle file, std::uint64_t offset, std::uint64_t size) override {
    sync_file_range(static_cast<int>(file), static_cast<off_t>(offset),
                    static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
  }

  void DropCached(FileHandle file, std::uint64_t offset, std::uint64_t size) override {
    // The cache drops only pages that are on the disk.
    sync_file_range(static_cast<int>(file), static_cast<off_t>(offset),
                    static_cast<off_t>(size),
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                        SYNC_FILE_RANGE_WAIT_AFTER);
    posix_fadvise(static_cast<int>(file), static_cast<off_t>(offset), static_cast<off_t>(size),
                  POSIX_FADV_DONTNEED);
  }

  void PunchHole(FileHandle file, std::uint64_t offset, std::uint64_t size) override {
    fallocate(static_cast<int>(file), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
              static_cast<off_t>(offset), static_cast<off_t>(size));
  }

  std::int64_t CopyRange(FileHandle from, std::uint64_t offset, FileHandle to,
                         std::size_t count, OsError* error) override {
    auto at = static_cast<loff_t>(offset);
    ssize_t copied;
    do {
      copied = copy_file_range(static_cast<int>(from), &at, static_cast<int>(to), nullptr,
                               count, 0);
    } while (copied < 0 && errno == EINTR);
    if (copied >= 0) return copied;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF) {
      return kCannotCopy;
    }
    *error = LastError();
    return -1;
  }

  bool StartPrefault(void* begin, std::size_t size) override {
    return prefaulter_.Start(begin, size, PageSize());
  }

  void StopPrefault() override { prefaulter_.Stop(); }

  bool StartWorker(void (*work)(void*), void* context) override {
    return worker_.Start(work, context);
  }
  void JoinWorker() override { worker_.Join(); }

  void ToConsoleCodePage(char*) override {
    // The console takes the same bytes as the files: nothing to convert.
  }

  void WriteStandardError(const char* bytes, std::size_t count) override {
    while (write(STDERR_FILENO, bytes, count) < 0 && errno == EINTR) {
    }
  }

  bool ModuleOf(const void* address, char* name, std::size_t capacity,
                std::uint32_t* offset) override {
    // Already known where a fault asks: filled here only for a caller that
    // never started the process.
    KnowLoadedModules();
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const LoadedModule* module = LoadedModuleOf(at);
    if (module == nullptr || module->path == nullptr || module->path[0] == '\0') {
      // The executable itself is listed without a path.
      OwnFileName(name, capacity);
    } else {
      const char* slash = std::strrchr(module->path, '/');
      const char* base = slash != nullptr ? slash + 1 : module->path;
      const std::size_t size = std::min(std::strlen(base), capacity - 1);
      std::memcpy(name, base, size);
      name[size] = '\0';
    }
    if (module != nullptr) *offset = static_cast<std::uint32_t>(at - module->base);
    return module != nullptr;
  }

 private:
  static std::uintptr_t PageSize() {
    static const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    return size;
  }
  static std::uintptr_t PageAlign(std::uintptr_t at) {
    return (at + PageSize() - 1) & ~(PageSize() - 1);
  }


  // A fault signal sent from outside while requests were held ends the
  // process now, by that signal.
  static void EndByHeldRequest() {
    const int signal_number = held_request;
    if (signal_number == 0) return;
    held_request = 0;
    EndBySignal(signal_number);
  }

  // Lets held requests through for as long as it stands, where the hold
  // is on; a request that came meanwhile ends the process at once.
  class LetTerminationThrough {
   public:
    explicit LetTerminationThrough(PosixEnv& env) : env_(env) {
      if (!env_.holding_) return;
      termination_held = 0;
      pthread_sigmask(SIG_SETMASK, &env_.mask_before_hold_, &held_);
      EndByHeldRequest();
    }
    ~LetTerminationThrough() {
      if (!env_.holding_) return;
      pthread_sigmask(SIG_SETMASK, &held_, nullptr);
      termination_held = 1;
    }
    LetTerminationThrough(const LetTerminationThrough&) = delete;
    LetTerminationThrough& operator=(const LetTerminationThrough&) = delete;

   private:
    PosixEnv& env_;
    sigset_t held_{};
  };

  // Whether the file is one of the process's standard streams.
  static bool IsStandardStream(int fd) {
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

  // Gives the new file `to` what the file `from` has besides its bytes:
  // owner and group first (a change of owner clears the set-ID bits), its
  // extended attributes (ACLs and security labels among them) in place of
  // the new file's own, then its permission bits. False where any of it
  // cannot be given.
  static bool TakeIdentity(int to, int from, const struct stat& status) {
    if ((status.st_uid != geteuid() || status.st_gid != getegid()) &&
        fchown(to, status.st_uid, status.st_gid) != 0) {
      return false;
    }
    if (!ClearAttributes(to) || !CopyAttributes(from, to)) return false;
    return fchmod(to, status.st_mode & 07777) == 0;
  }

  // The names of the file's extended attributes, each ended by a zero;
  // false where they cannot be listed (none is where the file system has
  // none).
  static bool AttributeNames(int fd, std::string* names) {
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

  static bool ClearAttributes(int fd) {
    std::string names;
    if (!AttributeNames(fd, &names)) return false;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
      if (fremovexattr(fd, names.c_str() + at) != 0) return false;
    }
    return true;
  }

  static bool CopyAttributes(int from, int to) {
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

  // The file-size limit is met by a write, not by a reservation.
  static bool WithinSizeLimit(std::uint64_t size) {
    struct rlimit limit {};
    return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
           size <= limit.rlim_cur;
  }

  // Whether `size` bytes fit in the free room of the file's file system
  // that this user may use, counting the blocks of 512 bytes that the file
  // holds already and that are written over in place.
  static bool FreeRoom(int fd, blkcnt_t reused_blocks, std::uint64_t size) {
    struct statvfs room {};
    // Where the file system tells nothing, the writes will.
    if (fstatvfs(fd, &room) != 0 || room.f_blocks == 0) return true;
    const std::uint64_t free_bytes = std::uint64_t{room.f_bavail} * room.f_frsize;
    return size <= free_bytes + static_cast<std::uint64_t>(reused_blocks) * 512;
  }

  // --- where OUT stands ---

  // OUT's directory, held by a descriptor from the first time OUT's name
  // is looked up, and OUT's last name in it. Every later step (the open,
  // the create, the new file, its link and its rename, taking a made file
  // back) goes through that descriptor, so a directory on the way that
  // another user swaps for a link meanwhile sends nothing elsewhere. A
  // link at the last name is followed here, one at a time from the
  // directory that holds it: a link stays a link, the file it leads to is
  // the one replaced, or made where it is missing, as a create through
  // the link would make it.
  struct Place {
    std::string name;            // as given: found once for that name
    int directory = -1;          // O_PATH
    std::string base;            // the last name in `directory`
    std::string directory_path;  // the way to it, to tell that it moved
    // Under /proc: its links (/proc/self/fd/1) are the kernel's own and
    // lead to no name; the last one is opened through the kernel.
    bool through_kernel = false;
  };
  static constexpr int kMostLinks = 40;  // as the kernel follows at most
  static constexpr int kHiddenNameAttempts = 100;

  // The place of `name`, found now or kept from before; nullptr where
  // none can be held (a name that ends in a slash, a directory that
  // cannot be opened, links without end): the name is then used as it
  // stands, and the OS gives its own reason. A place whose directory has
  // gone (a test's scratch folder removed, and another made under the
  // same name) is found again.
  const Place* PlaceOf(const std::string& name) {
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

  void ForgetPlace() {
    if (place_.directory >= 0) close(place_.directory);
    place_ = {};
  }

  // Opens the last name of the place, without following a link there
  // (the place has followed them), or `name` itself where there is none.
  int OpenAtPlace(const Place* place, const std::string& name, int flags) {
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
  bool PlaceStillHeld() const {
    struct statx held {};
    struct statx there {};
    return place_.directory >= 0 &&
           statx(place_.directory, "", AT_EMPTY_PATH, STATX_INO, &held) == 0 &&
           statx(AT_FDCWD, place_.directory_path.c_str(), 0, STATX_INO, &there) == 0 &&
           held.stx_dev_major == there.stx_dev_major &&
           held.stx_dev_minor == there.stx_dev_minor && held.stx_ino == there.stx_ino;
  }

  // Whether OUT's name in the directory held is still the file `out`.
  bool StillAtItsName(const struct stat& out) const {
    struct stat named {};
    return fstatat(place_.directory, place_.base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == out.st_dev && named.st_ino == out.st_ino;
  }

  // A hidden name for a file that is to become `base`, that no one can
  // foresee: another user who made it first could otherwise keep every
  // replacement in a shared directory from being made.
  static std::string HiddenName(const std::string& base) {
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
  static int MakeHidden(int directory, const std::string& base, mode_t mode,
                        std::string* hidden) {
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
  static void GiveCreatedAccess(int fd, int directory) {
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
  static bool OnMountOf(int fd, int directory) {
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

  // Whether another process holds the file open for writing: it would go
  // on writing into the file that a replacement takes the place of (a
  // daemon's log, an editor). Each process's descriptors are looked at in
  // /proc; those of a process this user may not look into (another
  // user's, where the tool does not run as root) cannot be seen, and count
  // as none. Asked only where a lease says that someone holds it open.
  static bool OpenForWritingElsewhere(const struct stat& out) {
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

  // Whether the descriptor that /proc's `fdinfo` file tells of was opened
  // to write: its "flags:" line, in octal. Where it cannot be read, it
  // may have been.
  static bool OpenedForWriting(const std::string& fdinfo) {
    const int fd = open(fdinfo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno != ENOENT;  // a descriptor closed meanwhile writes no more
    char text[512];
    ssize_t got;
    do {
      got = read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0) return true;
    text[got] = '\0';
    const char* flags = std::strstr(text, "flags:");
    if (flags == nullptr) return true;
    const unsigned long mode = std::strtoul(flags + 6, nullptr, 8);
    return (mode & O_ACCMODE) != O_RDONLY;
  }

  // Whether /proc/locks shows a request waiting for a lock on the file: a
  // waiter holds it open, and would write into the file replaced. The
  // kernel takes its lock table's lock for writing to list it, which cost
  // 5 to 13 ms here the first time in a process, against a run of 1 ms:
  // it is read only where a lease says that someone holds the file open.
  static bool WaitedForInLocks(const struct stat& status) {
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
    while (!awaited && (got = read(fd, buffer, sizeof buffer)) != 0) {
      if (got < 0) {
        if (errno == EINTR) continue;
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


  int argc_ = 0;
  char** argv_ = nullptr;
  Prefaulter prefaulter_;
  Worker worker_;
  bool memory_check_ready_ = false;
  MemoryGroups memory_groups_;
  std::uint64_t start_headroom_ = UINT64_MAX;
  bool holding_ = false;
  sigset_t mask_before_hold_{};
  Place place_;
  // The replacement made last: OUT's descriptor where it takes the place
  // of one (-1 for a new OUT), what OUT was when the replacement took its
  // identity, and the replacement's hidden name where it has one.
  struct Replacement {
    int current = -1;
    struct stat taken {};
    std::string hidden;
  };
  Replacement replacement_;
};

}  // namespace

Env& Env::Default() {
  static PosixEnv os;
  static Env env(os, os, os, os, os, os);
  return env;
}

}  // namespace inset
