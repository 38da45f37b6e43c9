// The process on POSIX (Linux): its start, its arguments, the hold on
// requests to end it, the texts for names and errors, and what its failure
// path asks of the OS. Both parts share the signal handling: the fault
// handler reports faults and keeps requests to end that come while they are
// held, and the table of loaded modules it looks addresses up in.
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/failure_output.h"
#include "platform/posix/arm64_fault.h"
#include "platform/posix/full_path.h"
#include "platform/posix/parts.h"
#include "platform/posix/retry.h"
#include "platform/posix/termination.h"
#include "platform/process.h"

namespace inset::posix {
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

// Whether requests to end the process are held (Process::HoldTermination),
// and a fault signal sent from outside that came meanwhile, for the release
// to end the process by. The signal handler reads and writes them.
volatile sig_atomic_t termination_held = 0;
volatile sig_atomic_t held_request = 0;

// Whether HoldTermination holds requests now, and the signal mask from
// before it, to put back. LetTerminationThrough lifts the hold for a while
// but leaves these as they are: the hold is still on once it ends.
bool holding = false;
sigset_t mask_before_hold{};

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

// A fault signal sent from outside while requests were held ends the
// process now, by that signal.
void EndByHeldRequest() {
  const int signal_number = held_request;
  if (signal_number == 0) return;
  held_request = 0;
  EndBySignal(signal_number);
}

class PosixProcess final : public Process {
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

  // The fault signals cannot be held by the mask: a real fault while one
  // is blocked would end the process without its report. One sent from
  // outside is kept by the handler instead (OnFault).
  void HoldTermination() override {
    const sigset_t signals = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &signals, &mask_before_hold);
    holding = true;
    termination_held = 1;
  }

  // A request that came meanwhile is delivered as the mask comes off, and
  // ends the process as it would have then: same signal, same status.
  void ReleaseTermination() override {
    if (!holding) return;
    holding = false;
    termination_held = 0;
    pthread_sigmask(SIG_SETMASK, &mask_before_hold, nullptr);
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

 private:
  int argc_ = 0;
  char** argv_ = nullptr;
};

class PosixFailureOutput final : public FailureOutput {
 public:
  void ToConsoleCodePage(char*) override {
    // The console takes the same bytes as the files: nothing to convert.
  }

  void WriteStandardError(const char* bytes, std::size_t count) override {
    RetryOnInterrupt([&] { return write(STDERR_FILENO, bytes, count); });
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
};

}  // namespace

bool TerminationHeld() { return holding; }

LetTerminationThrough::LetTerminationThrough() {
  if (!holding) return;
  termination_held = 0;
  pthread_sigmask(SIG_SETMASK, &mask_before_hold, &held_);
  EndByHeldRequest();
}

LetTerminationThrough::~LetTerminationThrough() {
  if (!holding) return;
  pthread_sigmask(SIG_SETMASK, &held_, nullptr);
  termination_held = 1;
}

Process& ProcessPart() {
  static PosixProcess process;
  return process;
}

FailureOutput& FailureOutputPart() {
  static PosixFailureOutput failure_output;
  return failure_output;
}

}  // namespace inset::posix
