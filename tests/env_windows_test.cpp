// The Win32 environment where it does more than pass one call through:
// full paths of any length, sources without a size, the module of an
// address, and memory given back in part.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/env.h"

namespace inset {
namespace {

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
    EXPECT_EQ(env.FullPath(name), cwd + name) << "full path of " << full_length;
  }
  EXPECT_EQ(env.FullPath("C:\\a\\.\\b\\..\\c"), "C:\\a\\c");
  EXPECT_EQ(env.FullPath(""), "");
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
    EXPECT_EQ(env.FullPath(name), cwd + name) << "full path of " << full_length;
  }
}

TEST(WindowsEnv, ErrorTextOfACodeWithoutTextIsEmpty) {
  EXPECT_EQ(Env::Default().ErrorText(0x2000BEEF), "");
  EXPECT_FALSE(Env::Default().ErrorText(ERROR_FILE_NOT_FOUND).empty());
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
  EXPECT_EQ(env.Size(file, &error), kSizeUnknown);
  char buffer[16];
  EXPECT_EQ(env.Read(file, buffer, sizeof buffer, &error), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(env.Read(file, buffer, sizeof buffer, &error), 0);
  EXPECT_EQ(error, 0u);
  env.Close(file);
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
  const FileHandle file = env.OpenForReading(path, &error);
  ASSERT_NE(file, kNoFile) << error;
  char buffer[16];
  ASSERT_EQ(env.Read(file, buffer, 3, &error), 3);
  EXPECT_EQ(env.Size(file, &error), 10);
  ASSERT_EQ(env.Read(file, buffer, sizeof buffer, &error), 7);
  EXPECT_EQ(std::string(buffer, 7), "3456789");
  env.Close(file);
  DeleteFileA(path);
}

void AFunctionOfThisExecutable() {}

TEST(WindowsEnv, ModuleOfNamesTheModuleFileAndTheOffsetInIt) {
  Env& env = Env::Default();
  char name[261];
  std::uint32_t offset = 0;

  const auto here = reinterpret_cast<const void*>(&AFunctionOfThisExecutable);
  ASSERT_TRUE(env.ModuleOf(here, name, sizeof name, &offset));
  EXPECT_STREQ(name, "unit_tests.exe");
  EXPECT_EQ(offset, reinterpret_cast<std::uintptr_t>(here) -
                        reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr)));

  const HMODULE kernel = GetModuleHandleA("kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  const auto system_code = reinterpret_cast<const void*>(GetProcAddress(kernel, "GetTickCount"));
  ASSERT_TRUE(env.ModuleOf(system_code, name, sizeof name, &offset));
  EXPECT_EQ(lstrcmpiA(name, "kernel32.dll"), 0) << name;

  // No module: the executable's name, and the offset is left alone.
  offset = 12345;
  EXPECT_FALSE(env.ModuleOf(nullptr, name, sizeof name, &offset));
  EXPECT_STREQ(name, "unit_tests.exe");
  EXPECT_EQ(offset, 12345u);

  // A name longer than its area is cut and still terminated.
  char small[5];
  std::memset(small, '#', sizeof small);
  EXPECT_TRUE(env.ModuleOf(here, small, sizeof small, &offset));
  EXPECT_STREQ(small, "unit");
}

TEST(WindowsEnv, DiscardGivesBackOnlyTheWholePagesInside) {
  Env& env = Env::Default();
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const std::size_t page = system.dwPageSize;
  const std::size_t size = 8 * page;
  auto* block = static_cast<char*>(env.AllocateLarge(size));
  ASSERT_NE(block, nullptr);
  for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << "at " << i;
  std::memset(block, 'x', size);

  // From inside page 1 to inside page 4: pages 2 and 3 go back.
  env.DiscardLarge(block + page + 100, 3 * page);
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
  env.FreeLarge(block, size);
}

}  // namespace
}  // namespace inset
