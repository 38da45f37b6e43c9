// The Win32 environment where it does more than pass one call through:
// full paths of any length, sources without a size, the module of an
// address, and memory given back in part. Where no real file can make a
// system call fail at one exact step, the call is made to fail so.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "import_patch_windows.h"
#include "platform/env.h"

namespace inset {
namespace {

using inset_test::ImportPatch;

// Which call of a patched system function fails (counting from 1), with
// which error code, and how many calls came; the others go through.
struct FailAt {
  int call = 0;
  DWORD error = 0;
  // For GetFullPathNameA: calls before the failing one report that they
  // need this much room instead of going through.
  DWORD needs = 0;
  int calls = 0;
};

FailAt set_file_pointer;
FailAt read_file;
FailAt full_path_name;
// The system's own functions, for the calls that go through.
decltype(SetFilePointerEx)* system_set_file_pointer = nullptr;
decltype(ReadFile)* system_read_file = nullptr;
decltype(GetFullPathNameA)* system_full_path_name = nullptr;

BOOL WINAPI FailingSetFilePointerEx(HANDLE file, LARGE_INTEGER distance,
                                    PLARGE_INTEGER position, DWORD method) {
  if (++set_file_pointer.calls == set_file_pointer.call) {
    SetLastError(set_file_pointer.error);
    return FALSE;
  }
  return system_set_file_pointer(file, distance, position, method);
}

BOOL WINAPI FailingReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD got,
                            LPOVERLAPPED overlapped) {
  if (++read_file.calls == read_file.call) {
    SetLastError(read_file.error);
    return FALSE;
  }
  return system_read_file(file, buffer, count, got, overlapped);
}

DWORD WINAPI FailingGetFullPathNameA(LPCSTR name, DWORD size, LPSTR area, LPSTR* file_part) {
  ++full_path_name.calls;
  if (full_path_name.calls == full_path_name.call) {
    SetLastError(full_path_name.error);
    return 0;
  }
  if (full_path_name.calls < full_path_name.call) return full_path_name.needs;
  return system_full_path_name(name, size, area, file_part);
}

// GetDiskFreeSpaceExA reports this much free for the caller; or fails.
ULONGLONG free_for_caller = 0;
bool free_space_fails = false;
decltype(CloseHandle)* system_close_handle = nullptr;
DWORD close_error = 0;

BOOL WINAPI SmallDisk(LPCSTR, PULARGE_INTEGER caller, PULARGE_INTEGER total,
                      PULARGE_INTEGER free) {
  if (free_space_fails) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  if (caller != nullptr) caller->QuadPart = free_for_caller;
  if (total != nullptr) total->QuadPart = free_for_caller;
  if (free != nullptr) free->QuadPart = free_for_caller;
  return TRUE;
}

// Closes the handle, as the system does, but tells of a failure.
BOOL WINAPI FailingCloseHandle(HANDLE handle) {
  system_close_handle(handle);
  SetLastError(close_error);
  return FALSE;
}

// A file in the temporary directory holding `bytes`, deleted at the end.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    char temp[MAX_PATH + 1];
    char path[MAX_PATH + 1];
    if (GetTempPathA(sizeof temp, temp) == 0 ||
        GetTempFileNameA(temp, "ins", 0, path) == 0) {
      ADD_FAILURE() << "no temporary file: " << GetLastError();
      return;
    }
    path_ = path;
    const HANDLE writer = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD put = 0;
    if (writer == INVALID_HANDLE_VALUE ||
        !WriteFile(writer, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) ||
        put != bytes.size()) {
      ADD_FAILURE() << "cannot write " << path << ": " << GetLastError();
    }
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  }
  ~TempFile() {
    if (!path_.empty()) DeleteFileA(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string CurrentDirectory() {
  char area[MAX_PATH + 1];
  const DWORD length = GetCurrentDirectoryA(sizeof area, area);
  EXPECT_GT(length, 0u);
  EXPECT_LT(length, sizeof area);
  return std::string(area, length);
}

// A relative name whose full path is `full_length` bytes long.
std::string NameWithFullPathOf(std::size_t full_length, const std::string& cwd) {
  EXPECT_GT(full_length, cwd.size() + 1);
  std::string name;
  while (name.size() < full_length - cwd.size()) name += "d123456789\\";
  name.resize(full_length - cwd.size());
  if (name.back() == '\\') name.back() = 'x';
  return name;
}

std::string CurrentDirectoryWithBackslash() {
  std::string cwd = CurrentDirectory();
  if (!cwd.ends_with('\\')) cwd += '\\';
  return cwd;
}

TEST(WindowsEnv, FullPathCompletesTheName) {
  Env& env = Env::Default();
  const std::string cwd = CurrentDirectoryWithBackslash();
  for (const std::size_t full_length : {100u, 258u, 259u}) {
    const std::string name = NameWithFullPathOf(full_length, cwd);
    EXPECT_EQ(env.process().FullPath(name), cwd + name) << "full path of " << full_length;
  }
  EXPECT_EQ(env.process().FullPath("C:\\a\\.\\b\\..\\c"), "C:\\a\\c");
  EXPECT_EQ(env.process().FullPath(""), "");
}

// Beyond the first area the system is asked again with the size it needs.
TEST(WindowsEnv, FullPathIsWholeAtAnyLength) {
  Env& env = Env::Default();
  const std::string cwd = CurrentDirectoryWithBackslash();
  {
    const std::string name = NameWithFullPathOf(300, cwd);
    std::string area(1000, '\0');
    if (GetFullPathNameA(name.c_str(), 1000, area.data(), nullptr) == 0) {
      GTEST_SKIP() << "this system's GetFullPathNameA gives no full path of 260 "
                      "bytes or more (error "
                   << GetLastError() << ")";
    }
  }
  for (const std::size_t full_length : {260u, 261u, 262u, 1000u, 5000u}) {
    const std::string name = NameWithFullPathOf(full_length, cwd);
    EXPECT_EQ(env.process().FullPath(name), cwd + name) << "full path of " << full_length;
  }
}

// The name as given where the system forms no full path: the report of a
// file error then still names the file.
TEST(WindowsEnv, FullPathThatCannotBeFormedIsTheNameAsGiven) {
  const struct {
    const char* what;
    FailAt fail;
  } cases[] = {
      {"first call", {1, ERROR_FILENAME_EXCED_RANGE, 0}},
      {"call with the room the first asked for", {2, ERROR_FILENAME_EXCED_RANGE, 300}},
      {"third call, after the directory changed", {3, ERROR_INVALID_NAME, 400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    full_path_name = c.fail;
    ImportPatch<decltype(GetFullPathNameA)> patch("GetFullPathNameA",
                                                  FailingGetFullPathNameA);
    ASSERT_TRUE(patch.patched());
    system_full_path_name = patch.original();
    EXPECT_EQ(Env::Default().process().FullPath("sub\\..\\name.txt"), "sub\\..\\name.txt");
    EXPECT_EQ(full_path_name.calls, c.fail.call);
  }
}

TEST(WindowsEnv, ErrorTextOfACodeWithoutTextIsEmpty) {
  EXPECT_EQ(Env::Default().process().ErrorText(0x2000BEEF), "");
  EXPECT_FALSE(Env::Default().process().ErrorText(ERROR_FILE_NOT_FOUND).empty());
}

TEST(WindowsEnv, PipeHasNoSizeAndEndsWhenItsWriterHasGone) {
  Env& env = Env::Default();
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(write_end, "abc", 3, &put, nullptr));
  CloseHandle(write_end);

  const auto file = reinterpret_cast<FileHandle>(read_end);
  OsError error = 0;
  EXPECT_EQ(env.open_files().Size(file, &error), kSizeUnknown);
  char buffer[16];
  EXPECT_EQ(env.open_files().Read(file, buffer, sizeof buffer, &error), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(env.open_files().Read(file, buffer, sizeof buffer, &error), 0);
  EXPECT_EQ(error, 0u);
  env.open_files().Close(file);
}

// Any step of the lookup may fail, the move back to where the file stood as
// well as the others: none may leave a size that is no size.
TEST(WindowsEnv, SizeFailsWhenAnyStepOfTheLookupFails) {
  Env& env = Env::Default();
  const TempFile temp("0123456789");
  OsError error = 0;
  const FileHandle file = env.file_system().OpenForReading(temp.path(), &error);
  ASSERT_NE(file, kNoFile) << error;
  char buffer[16];
  ASSERT_EQ(env.open_files().Read(file, buffer, 3, &error), 3);

  const FailAt cases[] = {
      {1, ERROR_INVALID_HANDLE},  // where the file stands
      {2, ERROR_NEGATIVE_SEEK},   // its end
      {3, ERROR_IO_DEVICE},       // back to where it stood
  };
  for (const FailAt& c : cases) {
    SCOPED_TRACE(c.call);
    set_file_pointer = c;
    ImportPatch<decltype(SetFilePointerEx)> patch("SetFilePointerEx",
                                                  FailingSetFilePointerEx);
    ASSERT_TRUE(patch.patched());
    system_set_file_pointer = patch.original();
    error = 0;
    EXPECT_EQ(env.open_files().Size(file, &error), kSizeFailed);
    EXPECT_EQ(error, c.error);
    EXPECT_GE(set_file_pointer.calls, c.call) << "the failing step was never taken";
  }
  env.open_files().Close(file);
}

// The codes that end a pipe's text are read errors like any other from a
// file on disk.
TEST(WindowsEnv, ReadFailureIsTheEndOnlyOfAPipe) {
  Env& env = Env::Default();
  const TempFile temp("0123456789");
  OsError error = 0;
  const FileHandle disk = env.file_system().OpenForReading(temp.path(), &error);
  ASSERT_NE(disk, kNoFile) << error;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(write_end, "abc", 3, &put, nullptr));
  const auto pipe = reinterpret_cast<FileHandle>(read_end);

  for (const DWORD code : {DWORD{ERROR_BROKEN_PIPE}, DWORD{ERROR_PIPE_NOT_CONNECTED},
                           DWORD{ERROR_HANDLE_EOF}}) {
    SCOPED_TRACE(code);
    read_file = {1, code};
    ImportPatch<decltype(ReadFile)> patch("ReadFile", FailingReadFile);
    ASSERT_TRUE(patch.patched());
    system_read_file = patch.original();
    char buffer[16];
    error = 0;
    EXPECT_EQ(env.open_files().Read(disk, buffer, sizeof buffer, &error), -1);
    EXPECT_EQ(error, code);
    read_file = {1, code};
    error = 0;
    EXPECT_EQ(env.open_files().Read(pipe, buffer, sizeof buffer, &error), 0);
    EXPECT_EQ(error, 0u);
  }
  env.open_files().Close(disk);
  CloseHandle(write_end);
  env.open_files().Close(pipe);
}

TEST(WindowsEnv, ReadOfAFileOpenedWithoutReadAccessFails) {
  Env& env = Env::Default();
  const TempFile temp("0123456789");
  const HANDLE writer = CreateFileA(temp.path().c_str(), GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE) << GetLastError();
  const auto file = reinterpret_cast<FileHandle>(writer);
  char buffer[16];
  OsError error = 0;
  EXPECT_EQ(env.open_files().Read(file, buffer, sizeof buffer, &error), -1);
  EXPECT_EQ(error, static_cast<OsError>(ERROR_ACCESS_DENIED));
  env.open_files().Close(file);
}

// A read by offset starts where it is told, whatever the file's position,
// and past the end it reads nothing rather than failing.
TEST(WindowsEnv, ReadAtReadsFromTheOffsetAndNothingPastTheEnd) {
  Env& env = Env::Default();
  const TempFile temp("0123456789");
  OsError error = 0;
  const FileHandle file = env.file_system().OpenForReading(temp.path(), &error);
  ASSERT_NE(file, kNoFile) << error;
  char buffer[16];
  ASSERT_EQ(env.open_files().ReadAt(file, buffer, 4, 6, &error), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  ASSERT_EQ(env.open_files().ReadAt(file, buffer, sizeof buffer, 2, &error), 8);
  EXPECT_EQ(std::string(buffer, 8), "23456789");
  EXPECT_EQ(env.open_files().ReadAt(file, buffer, sizeof buffer, 10, &error), 0);
  EXPECT_EQ(env.open_files().ReadAt(file, buffer, sizeof buffer, 1000, &error), 0);
  env.open_files().Close(file);
}

// The worker runs its work on a thread of its own, one at a time, and the
// work is done once JoinWorker returns.
TEST(WindowsEnv, WorkerRunsBesideTheCallerOneAtATime) {
  Env& env = Env::Default();
  struct Work {
    volatile LONG go = 0;
    DWORD thread = 0;
  } work;
  const auto run = [](void* context) {
    auto& w = *static_cast<Work*>(context);
    while (InterlockedCompareExchange(&w.go, 0, 0) == 0) SwitchToThread();
    w.thread = GetCurrentThreadId();
  };
  ASSERT_TRUE(env.threads().StartWorker(run, &work));
  EXPECT_FALSE(env.threads().StartWorker(run, &work));
  InterlockedExchange(&work.go, 1);
  env.threads().JoinWorker();
  env.threads().JoinWorker();
  EXPECT_NE(work.thread, 0u);
  EXPECT_NE(work.thread, GetCurrentThreadId());
  Work again;
  again.go = 1;
  ASSERT_TRUE(env.threads().StartWorker(run, &again));
  env.threads().JoinWorker();
  EXPECT_NE(again.thread, 0u);
}

TEST(WindowsEnv, SizeLeavesThePositionWhereItWas) {
  Env& env = Env::Default();
  char temp[MAX_PATH + 1];
  char path[MAX_PATH + 1];
  ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
  ASSERT_NE(GetTempFileNameA(temp, "ins", 0, path), 0u);
  const HANDLE writer = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  DWORD put = 0;
  WriteFile(writer, "0123456789", 10, &put, nullptr);
  CloseHandle(writer);

  OsError error = 0;
  const FileHandle file = env.file_system().OpenForReading(path, &error);
  ASSERT_NE(file, kNoFile) << error;
  char buffer[16];
  ASSERT_EQ(env.open_files().Read(file, buffer, 3, &error), 3);
  EXPECT_EQ(env.open_files().Size(file, &error), 10);
  ASSERT_EQ(env.open_files().Read(file, buffer, sizeof buffer, &error), 7);
  EXPECT_EQ(std::string(buffer, 7), "3456789");
  env.open_files().Close(file);
  DeleteFileA(path);
}

void AFunctionOfThisExecutable() {}

TEST(WindowsEnv, ModuleOfNamesTheModuleFileAndTheOffsetInIt) {
  Env& env = Env::Default();
  char name[261];
  std::uint32_t offset = 0;

  const auto here = reinterpret_cast<const void*>(&AFunctionOfThisExecutable);
  ASSERT_TRUE(env.failure_output().ModuleOf(here, name, sizeof name, &offset));
  EXPECT_STREQ(name, "unit_tests.exe");
  EXPECT_EQ(offset, reinterpret_cast<std::uintptr_t>(here) -
                        reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr)));

  const HMODULE kernel = GetModuleHandleA("kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  const auto system_code = reinterpret_cast<const void*>(GetProcAddress(kernel, "GetTickCount"));
  ASSERT_TRUE(env.failure_output().ModuleOf(system_code, name, sizeof name, &offset));
  EXPECT_EQ(lstrcmpiA(name, "kernel32.dll"), 0) << name;

  // No module: the executable's name, and the offset is left alone.
  offset = 12345;
  EXPECT_FALSE(env.failure_output().ModuleOf(nullptr, name, sizeof name, &offset));
  EXPECT_STREQ(name, "unit_tests.exe");
  EXPECT_EQ(offset, 12345u);

  // A name longer than its area is cut and still terminated.
  char small[5];
  std::memset(small, '#', sizeof small);
  EXPECT_TRUE(env.failure_output().ModuleOf(here, small, sizeof small, &offset));
  EXPECT_STREQ(small, "unit");
}

TEST(WindowsEnv, ReleaseGivesBackOnlyTheWholePagesInside) {
  Env& env = Env::Default();
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const std::size_t page = system.dwPageSize;
  const std::size_t size = 8 * page;
  auto* block = static_cast<char*>(env.memory().AllocateLarge(size));
  ASSERT_NE(block, nullptr);
  for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << "at " << i;
  std::memset(block, 'x', size);

  // From inside page 1 to inside page 4: pages 2 and 3 go back.
  env.memory().ReleasePages(block + page + 100, 3 * page);
  const auto state = [&](std::size_t at) {
    MEMORY_BASIC_INFORMATION region{};
    EXPECT_NE(VirtualQuery(block + at, &region, sizeof region), 0u);
    return region.State;
  };
  EXPECT_EQ(state(page), static_cast<DWORD>(MEM_COMMIT));
  EXPECT_EQ(state(2 * page), static_cast<DWORD>(MEM_RESERVE));
  EXPECT_EQ(state(3 * page), static_cast<DWORD>(MEM_RESERVE));
  EXPECT_EQ(state(4 * page), static_cast<DWORD>(MEM_COMMIT));
  for (const std::size_t at : {std::size_t{0}, page + 99, page + 100, 2 * page - 1,
                               4 * page, 4 * page + 99, size - 1}) {
    EXPECT_EQ(block[at], 'x') << "at " << at;
  }
  env.memory().FreeLarge(block, size);
}

// The create empties the file, so the room is asked for before it: what
// the user may still use on the disk, and what the file gives back.
TEST(WindowsEnv, RoomBeforeCreateCountsTheFreeRoomAndWhatTheFileGivesBack) {
  Env& env = Env::Default();
  const TempFile existing(std::string(500, 'x'));
  const std::string missing = existing.path() + ".new";
  ImportPatch<decltype(GetDiskFreeSpaceExA)> patch("GetDiskFreeSpaceExA", SmallDisk);
  ASSERT_TRUE(patch.patched());
  free_for_caller = 1000;
  free_space_fails = false;
  EXPECT_TRUE(env.file_system().RoomBeforeCreate(existing.path(), 1500));
  EXPECT_FALSE(env.file_system().RoomBeforeCreate(existing.path(), 1501));
  EXPECT_TRUE(env.file_system().RoomBeforeCreate(missing, 1000));
  EXPECT_FALSE(env.file_system().RoomBeforeCreate(missing, 1001));
  // Nothing to write needs no room, even on a full disk.
  free_for_caller = 0;
  EXPECT_TRUE(env.file_system().RoomBeforeCreate(missing, 0));
  // A disk that tells nothing: the write will say.
  free_space_fails = true;
  EXPECT_TRUE(env.file_system().RoomBeforeCreate(missing, 1u << 30));
}

// Some file systems tell of a failed write only when the file is closed.
TEST(WindowsEnv, CloseTellsOfAFailedClose) {
  Env& env = Env::Default();
  const TempFile temp("x");
  OsError error = 0;
  const FileHandle file = env.file_system().OpenForReading(temp.path(), &error);
  ASSERT_NE(file, kNoFile) << error;
  ImportPatch<decltype(CloseHandle)> patch("CloseHandle", FailingCloseHandle);
  ASSERT_TRUE(patch.patched());
  system_close_handle = patch.original();
  close_error = ERROR_DISK_FULL;
  EXPECT_EQ(env.open_files().Close(file), static_cast<OsError>(ERROR_DISK_FULL));
}

// A run in place reads the file, lets it go, and creates it again: a
// change made in between would be lost under the rewrite, so the create
// refuses it, before it empties anything.
TEST(WindowsEnv, CreateRefusesTheInputChangedSinceItWasRead) {
  Env& env = Env::Default();
  const TempFile temp("old line\r\n");
  OsError error = 0;
  bool created = false;
  FileHandle reading = env.file_system().OpenForReading(temp.path(), &error);
  ASSERT_NE(reading, kNoFile) << error;
  const FileState read_state = env.open_files().StateOf(reading);
  EXPECT_TRUE(read_state.known && read_state.on_disk);
  env.open_files().Close(reading);

  // Someone appends meanwhile.
  const HANDLE appender = CreateFileA(temp.path().c_str(), FILE_APPEND_DATA, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(appender, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(appender, "appended\r\n", 10, &put, nullptr));
  CloseHandle(appender);

  EXPECT_EQ(env.file_system().CreateForWriting(temp.path(), read_state, &created, &error), kNoFile);
  EXPECT_EQ(error, static_cast<OsError>(ERROR_SHARING_VIOLATION));
  reading = env.file_system().OpenForReading(temp.path(), &error);
  ASSERT_NE(reading, kNoFile) << error;
  char bytes[64] = {};
  EXPECT_EQ(env.open_files().Read(reading, bytes, sizeof bytes, &error), 20);
  EXPECT_EQ(std::string(bytes, 20), "old line\r\nappended\r\n");

  // Read again and left alone, it is created (and emptied) as ever.
  const FileState now = env.open_files().StateOf(reading);
  env.open_files().Close(reading);
  const FileHandle out = env.file_system().CreateForWriting(temp.path(), now, &created, &error);
  EXPECT_NE(out, kNoFile) << error;
  EXPECT_FALSE(created);
  env.open_files().Close(out);
}

}  // namespace
}  // namespace inset
