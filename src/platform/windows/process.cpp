// The process itself: its start and the filter that reports its faults, its
// arguments, the hold of requests to end it, and the texts of names and
// errors; and what the failure path asks of Windows (the console's code
// page, standard error, the module that holds an address).
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/failure_output.h"
#include "platform/process.h"
#include "platform/windows/parts.h"
#include "platform/windows/win32.h"

namespace inset {
namespace {

// Room the system keeps on the stack for the fault filter when the fault
// is a stack overflow: the report is formed in fixed areas on the stack.
constexpr ULONG kStackGuarantee = 64 * 1024;

// The full path a module name is read into, and the terminator.
constexpr DWORD kModulePathArea = MAX_PATH + 1;

FaultReporter fault_reporter = nullptr;

// --- the hold of requests to end the process while a file is rewritten ---
//
// A request from the console runs the handler on a thread of its own, so the
// state is changed only by interlocked operations, and the handler obtains
// no memory. One file is held at a time: the tool writes one.
constexpr LONG kFree = 0;
constexpr LONG kHeld = 1;
constexpr LONG kHeldWithRequest = 2;  // Ctrl+C or Ctrl+Break came meanwhile
volatile LONG hold_state = kFree;
// Signalled whenever no hold is on: what a close of the console waits for.
HANDLE hold_released = nullptr;

BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // Swallowed and kept for the end of the hold; outside one, passed on
      // to the default handler, which ends the process now.
      return InterlockedCompareExchange(&hold_state, kHeldWithRequest, kHeld) != kFree;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process once the handlers return, so waiting
      // here is the hold. It ends it anyway when a handler takes too long
      // (HandlerRoutine, "Timeouts"): for a closed console after
      // SPI_GETHUNGAPPTIMEOUT, 5000 ms by default. Logoff and shutdown
      // reach services only, after SPI_GETWAITTOKILLTIMEOUT (5000 ms) or,
      // for a shutdown in a service process, SPI_GETWAITTOKILLSERVICETIMEOUT
      // (20000 ms); and since Windows 7 they reach no process that loads
      // user32.dll, as the tool does (SetConsoleCtrlHandler). A rewrite
      // that outlasts the timeout is cut short all the same.
      WaitForSingleObject(hold_released, INFINITE);
      return FALSE;
    default:
      return FALSE;
  }
}

// Installed at the first hold, so that a run that never writes keeps the
// system's handling untouched.
bool InstallControlHandler() {
  hold_released = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  return hold_released != nullptr && SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

// False when no hold was begun: a hold is already on, or the handler could
// not be installed.
bool BeginHold() {
  static const bool installed = InstallControlHandler();
  if (!installed) return false;
  ResetEvent(hold_released);
  return InterlockedCompareExchange(&hold_state, kHeld, kFree) == kFree;
}

void EndHold() {
  const LONG state = InterlockedExchange(&hold_state, kFree);
  SetEvent(hold_released);
  // As the default handler would have ended it.
  if (state == kHeldWithRequest) ExitProcess(STATUS_CONTROL_C_EXIT);
}

// Every fault that nothing handled ends here. The tool's own filter stands
// in for the system's default one: a one-shot console tool must never wait
// on an error dialog or start a debugger, so the fault is reported and the
// process ends.
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  // A fault while the first one is being reported ends the process at once.
  static volatile LONG reporting = 0;
  if (InterlockedExchange(&reporting, 1) != 0) TerminateProcess(GetCurrentProcess(), 1);
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  Fault fault{};
  fault.kind = Fault::Kind::kOther;
  fault.code = record.ExceptionCode;
  fault.instruction = record.ExceptionAddress;
  if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION &&
      record.NumberParameters >= 2) {
    fault.kind = Fault::Kind::kAccessViolation;
    // 0 read, 1 write, 8 execute (taken as a read).
    fault.is_write = record.ExceptionInformation[0] == 1;
    fault.data_address = reinterpret_cast<const void*>(record.ExceptionInformation[1]);
  }
  if (fault_reporter != nullptr) fault_reporter(fault);
  ExitProcess(1);
}

// Copies the part of `path` after its last backslash into `name`, cut to
// `capacity` - 1 bytes. A 0x5C that is the trail byte of a double-byte
// character is part of that character, not a backslash.
void CopyFileName(const char* path, char* name, std::size_t capacity) {
  const char* start = path;
  for (const char* p = path; *p != '\0'; p = CharNextA(p)) {
    if (*p == '\\') start = p + 1;
  }
  const std::size_t size = std::min(std::strlen(start), capacity - 1);
  std::memcpy(name, start, size);
  name[size] = '\0';
}

// The full path of the module loaded at `base` (nullptr: the executable),
// zero-terminated; false when there is none.
bool ModulePath(HMODULE base, char (&path)[kModulePathArea]) {
  const DWORD length = GetModuleFileNameA(base, path, kModulePathArea);
  if (length == 0) return false;
  path[std::min<DWORD>(length, kModulePathArea - 1)] = '\0';
  return true;
}

class Win32Process final : public Process {
 public:
  void StartProcess(int, char**, FaultReporter reporter) override {
    // No message box, ever: not for a fault, a missing disk or a file that
    // cannot be opened. The failure report is the only word of a failure.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                 SEM_NOOPENFILEERRORBOX);
    fault_reporter = reporter;
    ULONG guarantee = kStackGuarantee;
    SetThreadStackGuarantee(&guarantee);
    SetUnhandledExceptionFilter(OnUnhandledException);
  }

  const char* CommandLineText() override { return GetCommandLineA(); }

  std::string_view SplitArgument(int) override { return {}; }

  const char* NextChar(const char* p) override { return CharNextA(p); }

  void HoldTermination() override { holding_ = BeginHold(); }

  void ReleaseTermination() override {
    if (!holding_) return;
    holding_ = false;
    EndHold();
  }

  std::string FullPath(const std::string& name) override { return FullPathOf(name); }

  std::string ErrorText(OsError error) override {
    char area[256];
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
            FORMAT_MESSAGE_ARGUMENT_ARRAY,
        nullptr, error, 0, area, sizeof area, nullptr);
    return std::string(area, std::min<std::size_t>(length, sizeof area));
  }

 private:
  bool holding_ = false;
};

class Win32FailureOutput final : public FailureOutput {
 public:
  void ToConsoleCodePage(char* text) override { CharToOemA(text, text); }

  void WriteStandardError(const char* bytes, std::size_t count) override {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes, static_cast<DWORD>(count),
              &written, nullptr);
  }

  bool ModuleOf(const void* address, char* name, std::size_t capacity,
                std::uint32_t* offset) override {
    char path[kModulePathArea];
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(address, &region, sizeof region) != 0 &&
        region.State == MEM_COMMIT && region.AllocationBase != nullptr &&
        ModulePath(static_cast<HMODULE>(region.AllocationBase), path)) {
      CopyFileName(path, name, capacity);
      *offset = static_cast<std::uint32_t>(
          reinterpret_cast<std::uintptr_t>(address) -
          reinterpret_cast<std::uintptr_t>(region.AllocationBase));
      return true;
    }
    if (!ModulePath(nullptr, path)) path[0] = '\0';
    CopyFileName(path, name, capacity);
    return false;
  }
};

}  // namespace

Process& WindowsProcess() {
  static Win32Process process;
  return process;
}

FailureOutput& WindowsFailureOutput() {
  static Win32FailureOutput failure_output;
  return failure_output;
}

}  // namespace inset
