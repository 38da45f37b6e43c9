// The Win32 environment: the ANSI Win32 calls behind each operation, with
// the sharing, creation and error rules of the console tool. A few take
// several calls where Windows has no one call for them (a create that
// checks the room first, the size of a file by name).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>
#include <aclapi.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace inset {
namespace {

// Room the system keeps on the stack for the fault filter when the fault
// is a stack overflow: the report is formed in fixed areas on the stack.
constexpr ULONG kStackGuarantee = 64 * 1024;

// One ReadFile or WriteFile carries at most a DWORD's count; a round
// gigabyte keeps every request well inside it.
constexpr std::size_t kMaxRequest = std::size_t{1} << 30;

// The full path a module name is read into, and the terminator.
constexpr DWORD kModulePathArea = MAX_PATH + 1;

FaultReporter fault_reporter = nullptr;

HANDLE AsHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

// The OS hands out no negative handle for a file it opened.
bool IsFile(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle) >= 0; }

// Wine tells itself apart by this export of its ntdll.dll, which Windows
// lacks.
bool UnderWine() {
  static const bool wine = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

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

bool IsEndOfPipe(DWORD failure) {
  return failure == ERROR_BROKEN_PIPE || failure == ERROR_PIPE_NOT_CONNECTED ||
         failure == ERROR_HANDLE_EOF;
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

class WindowsEnv final : public Process,
                         public FileSystem,
                         public OpenFiles,
                         public Memory,
                         public Threads,
                         public FailureOutput {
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

  std::int64_t SizeOfNamed(const std::string& name) override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &data)) return kSizeFailed;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return kSizeUnknown;
    return static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) |
                                     data.nFileSizeLow);
  }

  FileHandle OpenForReading(const std::string& name, OsError* error) override {
    const HANDLE file =
        CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!IsFile(file)) {
      *error = GetLastError();
      return kNoFile;
    }
    return reinterpret_cast<FileHandle>(file);
  }

  FileState StateOf(FileHandle file) override { return StateOfHandle(AsHandle(file)); }

  FileHandle CreateForWriting(const std::string& name, const FileState& input,
                              bool* created, OsError* error) override {
    // The same file as the input, changed since it was read (an append
    // that waited for the input's share mode to go, say): the rewrite would
    // lose that change. Asked before the create, which empties the file;
    // refused as a file that someone holds is.
    if (input.known && input.on_disk && ChangedSince(name, input)) {
      *error = ERROR_SHARING_VIOLATION;
      return kNoFile;
    }
    const HANDLE file =
        CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!IsFile(file)) {
      *error = GetLastError();
      return kNoFile;
    }
    *created = GetLastError() != ERROR_ALREADY_EXISTS;
    return reinterpret_cast<FileHandle>(file);
  }

  FileHandle OpenToReplace(const std::string& name, const FileState& input,
                           OsError* error) override {
    *error = 0;
    if (input.known && input.on_disk && ChangedSince(name, input)) {
      *error = ERROR_SHARING_VIOLATION;
      return kNoFile;
    }
    // With the create's rights and sharing, so that its two refusals of an
    // existing file come first, with the OS's own reasons: a file held
    // elsewhere, and a read-only one. Every other failure is left to the
    // create, whose reason may differ from an open's (a hidden or system
    // file, which CREATE_ALWAYS with normal attributes refuses, opens).
    const DWORD attributes = GetFileAttributesA(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) {
      return kNoFile;
    }
    const HANDLE file = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!IsFile(file)) {
      const DWORD failure = GetLastError();
      if (failure == ERROR_SHARING_VIOLATION || failure == ERROR_ACCESS_DENIED) {
        *error = failure;
      }
      return kNoFile;
    }
    return reinterpret_cast<FileHandle>(file);
  }

  FileHandle CreateReplacement(const std::string& name, FileHandle current, FileHandle,
                               bool* adopted, OsError* error) override {
    *adopted = false;
    *error = 0;
    replacement_ = {};
    const HANDLE now = AsHandle(current);
    std::wstring target;
    if (current != kNoFile) {
      if (!Replaceable(now)) return kNoFile;
      // By the name the file has, that a link leads to: the rename gives
      // the file the name it is handed, so "F.TXT" for f.txt would rename
      // it, and a link would be replaced by a file.
      target = FinalPath(now);
    } else {
      // Made meanwhile, or there but left to the create: written over.
      if (GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES) return kNoFile;
      target = Widened(FullPath(name));
    }
    const std::size_t slash = target.find_last_of(L"\\/");
    if (target.empty() || slash == std::wstring::npos) return kNoFile;
    // Where no file can be made beside it, the create says why.
    const std::wstring directory = target.substr(0, slash + 1);
    std::wstring made;
    const HANDLE file = CreateBeside(directory, &made);
    if (!IsFile(file)) return kNoFile;
    // Marked for deletion at once, so that it goes with the process however
    // it ends, until PutInPlace takes the mark off.
    FILE_DISPOSITION_INFO remove{TRUE};
    if (!SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove)) {
      CloseHandle(file);
      DeleteFileW(made.c_str());
      return kNoFile;
    }
    // What cannot be carried over (an owner this user may not give, say):
    // OUT is written over instead, and keeps all it is.
    if (current != kNoFile && !TakeIdentity(now, file)) {
      CloseHandle(file);
      return kNoFile;
    }
    replacement_.target = target;
    replacement_.directory = directory;
    replacement_.over = current != kNoFile;
    replacement_.file = file;
    return reinterpret_cast<FileHandle>(file);
  }

  // Nobody else can hold open, or wait for, a file that is shared with
  // nobody.
  bool OthersMayWrite(FileHandle) override { return false; }

  OsError PutInPlace(FileHandle replacement, bool* write_failed, bool* kept) override {
    *write_failed = false;
    *kept = false;
    const HANDLE file = AsHandle(replacement);
    const Replacement made = replacement_;
    replacement_ = {};
    // One rename, by the file's own handle, over OUT or into a name still
    // free. ReplaceFileA would carry more over by itself (streams,
    // compression), but in several steps, and a kill between them (seen
    // under Wine) leaves no OUT at all; what it would carry is taken over
    // by CreateReplacement, or OUT is written over.
    // The mark for deletion comes off first: a kill between the two calls
    // leaves the whole new text beside OUT, under the name ins*.tmp.
    FILE_DISPOSITION_INFO keep{FALSE};
    if (!SetFileInformationByHandle(file, FileDispositionInfo, &keep, sizeof keep)) {
      const DWORD failure = GetLastError();
      CloseHandle(file);
      return failure;
    }
    const std::size_t bytes = made.target.size() * sizeof(wchar_t);
    std::string area(sizeof(FILE_RENAME_INFO) + bytes, '\0');
    auto* const rename = reinterpret_cast<FILE_RENAME_INFO*>(area.data());
    rename->ReplaceIfExists = made.over ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(bytes);
    std::memcpy(rename->FileName, made.target.data(), bytes);
    if (!SetFileInformationByHandle(file, FileRenameInfo, rename,
                                    static_cast<DWORD>(area.size()))) {
      const DWORD failure = GetLastError();
      FILE_DISPOSITION_INFO remove{TRUE};
      SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove);
      // Windows renames over no file that a handle holds open, one to its
      // attributes only included (an indexer's, a virus scanner's), and
      // the name may have been taken meanwhile: the name is written over
      // instead, as the create would have done.
      if (failure == ERROR_ACCESS_DENIED || failure == ERROR_SHARING_VIOLATION ||
          failure == ERROR_ALREADY_EXISTS || failure == ERROR_FILE_EXISTS) {
        replacement_ = made;
        *kept = true;
        return 0;
      }
      CloseHandle(file);
      return failure;
    }
    // A close tells of no failed write on Windows (only a flush would, and
    // the tool forces nothing to the disk); the file is in place already.
    CloseHandle(file);
    return 0;
  }

  void DropReplacement(FileHandle replacement) override {
    // Still marked for deletion, unless PutInPlace failed after taking the
    // mark off: it goes as it is closed.
    FILE_DISPOSITION_INFO remove{TRUE};
    SetFileInformationByHandle(AsHandle(replacement), FileDispositionInfo, &remove,
                               sizeof remove);
    replacement_ = {};
  }

  bool PutInPlaceNeedsItClosed() override { return true; }

  bool RoomBeforeCreate(const std::string& name, std::uint64_t size) override {
    // CREATE_ALWAYS empties the file as it opens it, so the room is asked
    // for first: what this user may still use on the file's disk (quotas
    // included), and what the file gives back. A check, not a reservation:
    // another program may take the room before the write.
    if (size == 0) return true;
    const std::string path = FullPath(name);
    const std::size_t slash = path.find_last_of("\\/");
    if (slash == std::string::npos) return true;
    const std::string directory = path.substr(0, slash + 1);
    ULARGE_INTEGER available{};
    // A pipe, a device or a disk that tells nothing: the write will say.
    if (!GetDiskFreeSpaceExA(directory.c_str(), &available, nullptr, nullptr)) return true;
    std::uint64_t given_back = 0;
    WIN32_FILE_ATTRIBUTE_DATA existing{};
    if (GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &existing) &&
        (existing.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      given_back = (std::uint64_t{existing.nFileSizeHigh} << 32) | existing.nFileSizeLow;
    }
    return size <= available.QuadPart + given_back;
  }

  Room Reserve(FileHandle file, std::uint64_t size) override {
    // A check, not a reservation: Windows reserves no room ahead of a
    // write without also writing it. For OUT it was asked before the
    // create (RoomBeforeCreate), counting what OUT gives back; a
    // replacement needs the whole text beside OUT.
    if (replacement_.file != AsHandle(file)) return Room::kEnough;
    return FreeRoomFor(replacement_.directory, size) ? Room::kEnough : Room::kNone;
  }

  std::uint64_t MemoryToWrite(FileHandle, std::uint64_t) override {
    // Committing memory charges it against what the system can back, so a
    // file in memory would fail its own writes, not end the process.
    return 0;
  }

  bool RewriteNeedsNewBlocks(FileHandle) override {
    // The create has emptied the file already.
    return false;
  }

  OsError Truncate(FileHandle file, std::uint64_t size) override {
    const HANDLE handle = AsHandle(file);
    // A pipe or a device has no length to cut.
    if (GetFileType(handle) != FILE_TYPE_DISK) return 0;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
      return GetLastError();
    }
    return 0;
  }

  void RemoveCreated(FileHandle, const std::string&) override {
    // Never needed here: the room is asked for before the create, and
    // nothing else can fail between the create and the first write.
  }

  std::int64_t Size(FileHandle file, OsError* error) override {
    const HANDLE handle = AsHandle(file);
    // A pipe or a device has no end to move to: it is read to its end.
    if (GetFileType(handle) != FILE_TYPE_DISK) return kSizeUnknown;
    LARGE_INTEGER zero{};
    LARGE_INTEGER here{};
    LARGE_INTEGER end{};
    // A failure at any step fails the whole: after the move to the end, a
    // failed move back would leave the file to be read from its end.
    if (!SetFilePointerEx(handle, zero, &here, FILE_CURRENT) ||
        !SetFilePointerEx(handle, zero, &end, FILE_END) ||
        !SetFilePointerEx(handle, here, nullptr, FILE_BEGIN)) {
      *error = GetLastError();
      return kSizeFailed;
    }
    return end.QuadPart;
  }

  std::int64_t Read(FileHandle file, char* buffer, std::size_t count,
                    OsError* error) override {
    const HANDLE handle = AsHandle(file);
    DWORD got = 0;
    if (!ReadFile(handle, buffer, static_cast<DWORD>(std::min(count, kMaxRequest)), &got,
                  nullptr)) {
      const DWORD failure = GetLastError();
      // A pipe whose writer has closed it, or whose server has ended the
      // connection (after waiting for the last byte to be read, as servers
      // do), has come to its end. From a file on disk the same codes tell
      // of a failure, and taken for the end they would cut the text short.
      if (IsEndOfPipe(failure) && GetFileType(handle) == FILE_TYPE_PIPE) return 0;
      *error = failure;
      return -1;
    }
    return got;
  }

  std::int64_t ReadAt(FileHandle file, char* buffer, std::size_t count, std::uint64_t offset,
                      OsError* error) override {
    // On a handle opened for synchronous reads, the offset in an OVERLAPPED
    // makes the read start there; the call still waits for it, and moves
    // the file's position.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(AsHandle(file), buffer, static_cast<DWORD>(std::min(count, kMaxRequest)), &got,
                  &at)) {
      const DWORD failure = GetLastError();
      if (failure == ERROR_HANDLE_EOF) return 0;
      *error = failure;
      return -1;
    }
    return got;
  }

  std::int64_t Write(FileHandle file, const char* buffer, std::size_t count,
                     OsError* error) override {
    DWORD put = 0;
    if (!WriteFile(AsHandle(file), buffer,
                   static_cast<DWORD>(std::min(count, kMaxRequest)), &put, nullptr)) {
      *error = GetLastError();
      return -1;
    }
    return put;
  }

  std::size_t MaxRequest() override { return kMaxRequest; }

  OsError Close(FileHandle file) override {
    if (file == kNoFile) return 0;
    return CloseHandle(AsHandle(file)) ? 0 : GetLastError();
  }

  void HoldTermination() override { holding_ = BeginHold(); }

  void ReleaseTermination() override {
    if (!holding_) return;
    holding_ = false;
    EndHold();
  }

  std::string FullPath(const std::string& name) override {
    // Where no full path can be formed, the name as given is the best a
    // report can show: the ANSI call forms none of MAX_PATH bytes or more
    // on some systems (Wine), and none for an empty name.
    char area[MAX_PATH];
    DWORD length = GetFullPathNameA(name.c_str(), sizeof area, area, nullptr);
    if (length == 0) return name;
    if (length < sizeof area) return std::string(area, length);
    // Too long for the area: the count is the size it needs, terminator
    // included. Ask again with that much, until it fits (the current
    // directory may change in between).
    std::string path;
    do {
      path.assign(length, '\0');
      length = GetFullPathNameA(name.c_str(), static_cast<DWORD>(path.size()),
                                path.data(), nullptr);
      if (length == 0) return name;
    } while (length >= path.size());
    path.resize(length);
    return path;
  }

  std::string ErrorText(OsError error) override {
    char area[256];
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
            FORMAT_MESSAGE_ARGUMENT_ARRAY,
        nullptr, error, 0, area, sizeof area, nullptr);
    return std::string(area, std::min<std::size_t>(length, sizeof area));
  }

  void PrepareMemoryCheck() override {
    // Asked of the system each time, through no file.
  }

  std::uint64_t MemoryHeadroom(std::uint64_t) override {
    // Committing memory charges it against what the system can back, so an
    // allocation that cannot be had fails at once. What is asked here is
    // whether it would stand in memory, not in the page file: an output
    // larger than the memory free is laid out on disk instead.
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return UINT64_MAX;
    return status.ullAvailPhys;
  }

  void* AllocateLarge(std::size_t size) override {
    // Fresh committed pages read as zero. Large pages would need a
    // privilege that a user's console tool does not hold.
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  }

  void FreeLarge(void* block, std::size_t) override {
    if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
  }

  void* ResizeLarge(void* block, std::size_t size, std::size_t new_size,
                    std::size_t used) override {
    void* grown = AllocateLarge(new_size);
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, block, std::min(used, size));
    FreeLarge(block, size);
    return grown;
  }

  void ReleasePages(void* begin, std::size_t size) override {
    const auto start = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t first = PageAlign(start);
    const std::uintptr_t last = (start + size) & ~(PageSize() - 1);
    if (first >= last) return;
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(begin, &region, sizeof region) == 0) return;
    if (region.Type == MEM_MAPPED) {
      // A view's pages leave the working set (unlocking pages that are not
      // locked does that), so that the system drops them first.
      VirtualUnlock(reinterpret_cast<void*>(first), last - first);
      return;
    }
    // The pages go back to the system, commit charge and all.
    VirtualFree(reinterpret_cast<void*>(first), last - first, MEM_DECOMMIT);
  }

  // A text laid out on disk is copied into its replacement: a file that
  // goes with its last handle (FILE_FLAG_DELETE_ON_CLOSE) keeps that mark
  // for good, so the store's own file could never become OUT.
  FileHandle OpenTemporaryBeside(const std::string&) override { return kNoFile; }

  FileHandle OpenTemporary() override {
    char directory[MAX_PATH + 1];
    char name[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof directory, directory);
    if (length == 0 || length > MAX_PATH || GetTempFileNameA(directory, "ins", 0, name) == 0) {
      return kNoFile;
    }
    // Nobody else may open it, and it goes with its last handle, however
    // the process ends.
    HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      DeleteFileA(name);
      return kNoFile;
    }
    // A mapping makes the file as long as the view; sparse, the part not
    // yet filled takes no room on the disk.
    DWORD returned = 0;
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    temporary_directory_ = Widened(directory);
    return reinterpret_cast<FileHandle>(file);
  }

  Room Allocate(FileHandle, std::uint64_t offset, std::uint64_t size) override {
    // A check, not a reservation, as for OUT: Windows reserves no room
    // ahead of a write without also writing it.
    return FreeRoomFor(temporary_directory_, offset + size) ? Room::kEnough : Room::kNone;
  }

  std::int64_t WriteAt(FileHandle file, const char* buffer, std::size_t count,
                       std::uint64_t offset, OsError* error) override {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD put = 0;
    if (!WriteFile(AsHandle(file), buffer, static_cast<DWORD>(std::min(count, kMaxRequest)),
                   &put, &at)) {
      *error = GetLastError();
      return -1;
    }
    return put;
  }

  bool MapsInPlace() override { return false; }

  void* MapFile(FileHandle file, std::uint64_t offset, std::size_t size, void* place) override {
    if (place != nullptr) return nullptr;
    const std::uint64_t end = offset + size;
    HANDLE mapping = CreateFileMappingA(AsHandle(file), nullptr, PAGE_READWRITE,
                                        static_cast<DWORD>(end >> 32), static_cast<DWORD>(end),
                                        nullptr);
    if (mapping == nullptr) return nullptr;
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, static_cast<DWORD>(offset >> 32),
                               static_cast<DWORD>(offset), size);
    // The view holds the mapping for as long as it stands.
    CloseHandle(mapping);
    return view;
  }

  void UnmapFile(void* view, std::size_t) override { UnmapViewOfFile(view); }

  bool FlushMapped(void* begin, std::size_t size) override {
    return FlushViewOfFile(begin, size) != 0;
  }

  void StartWriteBack(FileHandle, std::uint64_t, std::uint64_t) override {
    // No call writes part of a file back without waiting for it.
  }

  void DropCached(FileHandle, std::uint64_t, std::uint64_t) override {
    // The cache manager drops a file's pages as it sees fit.
  }

  void PunchHole(FileHandle, std::uint64_t, std::uint64_t) override {
    // A view's blocks stay with the file until it goes.
  }

  std::int64_t CopyRange(FileHandle, std::uint64_t, FileHandle, std::size_t,
                         OsError*) override {
    return kCannotCopy;
  }

  bool StartPrefault(void*, std::size_t) override {
    // Windows has no call that makes a fresh page present without writing
    // to it, and a write from a second thread would race the caller's.
    return false;
  }
  void StopPrefault() override {}

  bool StartWorker(void (*work)(void*), void* context) override {
    if (worker_ != nullptr) return false;
    work_ = work;
    context_ = context;
    worker_ = CreateThread(nullptr, kWorkerStack, RunWorker, this,
                           STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    return worker_ != nullptr;
  }
  void JoinWorker() override {
    if (worker_ == nullptr) return;
    WaitForSingleObject(worker_, INFINITE);
    CloseHandle(worker_);
    worker_ = nullptr;
  }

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

 private:
  static std::uintptr_t PageSize() {
    static const std::uintptr_t size = [] {
      SYSTEM_INFO info{};
      GetSystemInfo(&info);
      return static_cast<std::uintptr_t>(info.dwPageSize);
    }();
    return size;
  }
  static std::uintptr_t PageAlign(std::uintptr_t at) {
    return (at + PageSize() - 1) & ~(PageSize() - 1);
  }

  // Whether a replacement can take the file's place and keep all it is: a
  // file on disk with one name, compressed or encrypted by nothing a new
  // file cannot be given by its handle, and no stream but its bytes.
  static bool Replaceable(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(file) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(file, &information) || information.nNumberOfLinks != 1 ||
        (information.dwFileAttributes &
         (FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_SPARSE_FILE |
          FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      return false;
    }
    // The file's streams, the unnamed one "::$DATA" first. A file system
    // without streams refuses the question, and a list too long for the
    // area has named ones.
    alignas(FILE_STREAM_INFO) char area[4096];
    if (!GetFileInformationByHandleEx(file, FileStreamInfo, area, sizeof area)) {
      return GetLastError() != ERROR_MORE_DATA;
    }
    for (std::size_t at = 0;;) {
      const auto& stream = *reinterpret_cast<const FILE_STREAM_INFO*>(area + at);
      const std::wstring_view stream_name(stream.StreamName,
                                          stream.StreamNameLength / sizeof(wchar_t));
      if (stream_name != L"::$DATA") return false;
      if (stream.NextEntryOffset == 0) return true;
      at += stream.NextEntryOffset;
      if (at >= sizeof area) return false;
    }
  }

  // The file's owner, group and access rules, its attributes and its
  // creation time, given to `to`, a new file beside it. False where any
  // cannot be given.
  static bool TakeIdentity(HANDLE from, HANDLE to) {
    constexpr SECURITY_INFORMATION kWho =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL rules = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(from, SE_FILE_OBJECT, kWho, &owner, &group, &rules, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
      return false;
    }
    PSID own_owner = nullptr;
    PSID own_group = nullptr;
    PACL own_rules = nullptr;
    PSECURITY_DESCRIPTOR own = nullptr;
    if (GetSecurityInfo(to, SE_FILE_OBJECT, kWho, &own_owner, &own_group, &own_rules,
                        nullptr, &own) != ERROR_SUCCESS) {
      LocalFree(descriptor);
      return false;
    }
    // Only the parts the new file lacks are given: a part given is formed
    // again (rules, from the directory), and under Wine changes the mode.
    const bool protect = Protected(descriptor);
    SECURITY_INFORMATION differs = 0;
    if (!SameSid(owner, own_owner)) differs |= OWNER_SECURITY_INFORMATION;
    if (!SameSid(group, own_group)) differs |= GROUP_SECURITY_INFORMATION;
    // Rules the file inherits from its directory are formed again for the
    // new file from the same directory; rules kept from inheriting stay so.
    if (protect != Protected(own) || !SameRules(rules, own_rules)) {
      differs |= DACL_SECURITY_INFORMATION | (protect ? PROTECTED_DACL_SECURITY_INFORMATION
                                                      : UNPROTECTED_DACL_SECURITY_INFORMATION);
    }
    LocalFree(own);
    // Wine keeps no owner, group or rules of a file's own: it shows the
    // Unix owner and mode as a descriptor, ignores an owner or group given,
    // and turns rules given back into a mode, the owner's rights given to
    // the group too and read bringing execute (its SetSecurityInfo adds the
    // directory's inheritable rules on top). No rules give a file 0600,
    // 0640 or 0644 there: OUT's own made 0600 and 0640 into 0770, 0644 into
    // 0775. So there a replacement takes OUT's place only where it is all
    // OUT is already, and OUT is written over otherwise. The rules show no
    // group or execute bits, so a file that differs from a new one only
    // there (0755 against 0644) is still replaced, with a new file's mode.
    // This can go when Wine keeps a descriptor it is given.
    const bool given =
        differs == 0 ||
        (!UnderWine() &&
         SetSecurityInfo(to, SE_FILE_OBJECT, differs, owner, group, rules, nullptr) ==
             ERROR_SUCCESS);
    LocalFree(descriptor);
    if (!given) return false;
    // The times of the last write, access and change are the new file's
    // own (0 leaves them).
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(from, FileBasicInfo, &basic, sizeof basic)) return false;
    basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = 0;
    basic.ChangeTime.QuadPart = 0;
    return SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof basic) != 0;
  }

  static bool Protected(PSECURITY_DESCRIPTOR descriptor) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    return GetSecurityDescriptorControl(descriptor, &control, &revision) &&
           (control & SE_DACL_PROTECTED) != 0;
  }

  // Neither, or both and equal.
  static bool SameSid(PSID one, PSID other) {
    if (one == nullptr || other == nullptr) return one == other;
    return EqualSid(one, other) != FALSE;
  }

  // The same rules in the same order; none (a null DACL, which lets
  // everyone in) only as none.
  static bool SameRules(PACL one, PACL other) {
    if (one == nullptr || other == nullptr) return one == other;
    if (one->AceCount != other->AceCount) return false;
    for (DWORD at = 0; at < one->AceCount; ++at) {
      void* mine = nullptr;
      void* theirs = nullptr;
      if (!GetAce(one, at, &mine) || !GetAce(other, at, &theirs)) return false;
      const WORD size = static_cast<const ACE_HEADER*>(mine)->AceSize;
      if (size != static_cast<const ACE_HEADER*>(theirs)->AceSize ||
          std::memcmp(mine, theirs, size) != 0) {
        return false;
      }
    }
    return true;
  }

  // A new file in `directory` (ending in a separator), read and written
  // by this process only, under a name of the form ins*.tmp that no file
  // has; *path is set to its path.
  static HANDLE CreateBeside(const std::wstring& directory, std::wstring* path) {
    static LONG made = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
      wchar_t name[40];
      swprintf(name, sizeof name / sizeof *name, L"ins%lX%lX.tmp", GetCurrentProcessId(),
               static_cast<unsigned long>(InterlockedIncrement(&made)));
      *path = directory + name;
      const HANDLE file =
          CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC |
                                         WRITE_OWNER,
                      0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (IsFile(file) || GetLastError() != ERROR_FILE_EXISTS) return file;
    }
    return INVALID_HANDLE_VALUE;
  }

  // The full path of an open file, by the names it has (those a link leads
  // to); empty where the OS cannot tell it.
  static std::wstring FinalPath(HANDLE file) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD length = GetFinalPathNameByHandleW(file, path.data(),
                                                     static_cast<DWORD>(path.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (length == 0) return {};
      if (length < path.size()) {
        path.resize(length);
        return path;
      }
      path.assign(length, L'\0');
    }
  }

  // A name in the ANSI code page, as the OS's wide calls take it.
  static std::wstring Widened(const std::string& name) {
    if (name.empty()) return {};
    const int length = MultiByteToWideChar(CP_ACP, 0, name.data(),
                                           static_cast<int>(name.size()), nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), wide.data(),
                        length);
    return wide;
  }

  // Whether the named file is the one `before` tells of, changed since.
  // A file that cannot be looked at is not known to be that file.
  static bool ChangedSince(const std::string& name, const FileState& before) {
    const HANDLE file = CreateFileA(name.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!IsFile(file)) return false;
    const FileState now = StateOfHandle(file);
    CloseHandle(file);
    return now.known && now.device == before.device && now.file == before.file &&
           (now.size != before.size || now.modified != before.modified ||
            now.changed != before.changed);
  }

  static FileState StateOfHandle(HANDLE handle) {
    FileState state;
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(handle) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(handle, &information)) {
      return state;
    }
    state.known = true;
    state.on_disk = true;
    state.device = information.dwVolumeSerialNumber;
    state.file = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    state.size = static_cast<std::int64_t>((std::uint64_t{information.nFileSizeHigh} << 32) |
                                           information.nFileSizeLow);
    state.modified = static_cast<std::int64_t>(
        (std::uint64_t{information.ftLastWriteTime.dwHighDateTime} << 32) |
        information.ftLastWriteTime.dwLowDateTime);
    // The change time (attributes as well as bytes) where the system tells it.
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
      state.changed = basic.ChangeTime.QuadPart;
    }
    return state;
  }

  // Whether this user may still write `size` bytes in the directory.
  static bool FreeRoomFor(const std::wstring& directory, std::uint64_t size) {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(directory.c_str(), &available, nullptr, nullptr)) return true;
    return size <= available.QuadPart;
  }

  static DWORD WINAPI RunWorker(void* self) {
    const auto& env = *static_cast<WindowsEnv*>(self);
    env.work_(env.context_);
    return 0;
  }

  static constexpr SIZE_T kWorkerStack = SIZE_T{256} << 10;

  // The replacement under way: what it takes the place of.
  struct Replacement {
    std::wstring target;
    std::wstring directory;  // the target's, ending in a separator
    bool over = false;       // an existing file, not a free name
    HANDLE file = nullptr;
  };
  Replacement replacement_;
  // Where OpenTemporary makes its files, for Allocate to ask its room.
  std::wstring temporary_directory_;
  bool holding_ = false;
  HANDLE worker_ = nullptr;
  void (*work_)(void*) = nullptr;
  void* context_ = nullptr;
};

}  // namespace

Env& Env::Default() {
  static WindowsEnv os;
  static Env env(os, os, os, os, os, os);
  return env;
}

}  // namespace inset
