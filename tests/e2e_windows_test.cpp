// The built Windows executable, run as a Windows program runs it: each test
// works in a fresh scratch directory, starts the tool with CreateProcessA and
// an exact command line, and looks at the exact bytes of the files, of both
// standard streams and at the exit code.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "run_tool_windows.h"
#include "shown.h"

namespace {

using namespace std::string_literals;
using inset_test::CaseName;
using inset_test::OwnDirectory;
using inset_test::PrintTo;  // found with the rows of this file's tables
using inset_test::RunTool;
using inset_test::ToolResult;
using inset_test::ToolRun;

// A directory tree as path (relative to the scratch directory, backslashes)
// -> what is there: a file's bytes, or the directory mark.
using Tree = std::map<std::string, std::string>;
const std::string kDirectoryMark = "\x01<directory>";


std::string ShownRun(const ToolResult& result) {
  std::ostringstream shown;
  shown << "start error " << result.start_error << ", exit code " << result.exit_code
        << ", stdout " << Shown(result.out) << ", stderr " << Shown(result.err);
  return shown.str();
}

// The system's text for an error code as a file-error message carries it:
// FormatMessageA's text, less its trailing spaces, control bytes and full
// stops.
std::string OsText(DWORD code) {
  char area[256];
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
          FORMAT_MESSAGE_ARGUMENT_ARRAY,
      nullptr, code, 0, area, sizeof area, nullptr);
  std::string text(area, length);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 0x20 ||
                           text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

// The error code the system gives for a file name that is empty.
DWORD EmptyNameError() {
  const HANDLE file = CreateFileA("", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD error = GetLastError();
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return error;
}

std::string ToOem(std::string text) {
  CharToOemA(text.c_str(), text.data());
  return text;
}

testing::AssertionResult Succeeded(const ToolResult& result) {
  if (result.start_error == 0 && result.exit_code == 0 && result.out.empty() &&
      result.err.empty()) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << ShownRun(result);
}

// The run failed with exit code 1, nothing on standard output and exactly
// the report of `class_name` raised in `module` with `message` on standard
// error, in the OEM code page. The offset, which depends on the build, is
// only checked for its form and handed back.
testing::AssertionResult FailedWith(const ToolResult& result, const std::string& module,
                                    const std::string& class_name,
                                    const std::string& message,
                                    std::string* offset = nullptr) {
  static const std::regex kOffset("[0-9A-F]{8}");
  const std::string head = ToOem("Exception " + class_name + " in module " + module + " at ");
  const std::string tail =
      ToOem(".\r\n" + message + (message.ends_with('.') ? "" : ".") + "\r\n") + "\r\n";
  const std::string& err = result.err;
  const bool report_matches =
      err.size() == head.size() + 8 + tail.size() && err.starts_with(head) &&
      std::regex_match(err.substr(head.size(), 8), kOffset) && err.ends_with(tail);
  if (result.start_error == 0 && result.exit_code == 1 && result.out.empty() &&
      report_matches) {
    if (offset != nullptr) *offset = err.substr(head.size(), 8);
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << ShownRun(result) << "\nexpected exit code 1 and stderr "
                                     << Shown(head + "XXXXXXXX" + tail);
}

std::optional<std::string> ReadWhole(const std::string& path) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    bytes.append(buffer, got);
  }
  CloseHandle(file);
  return bytes;
}

class InsetTest : public testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof temp, temp);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, sizeof temp);
    const std::string base = std::string(temp, length) + "inset_e2e." +
                             std::to_string(GetCurrentProcessId()) + ".";
    for (int i = 0;; ++i) {
      ASSERT_LT(i, 1000) << "no free scratch directory name";
      if (CreateDirectoryA((base + std::to_string(i)).c_str(), nullptr)) {
        dir_ = base + std::to_string(i);
        break;
      }
    }
    // The tool names the directory as the OS completes it.
    char full[MAX_PATH + 1];
    const DWORD full_length = GetFullPathNameA(dir_.c_str(), sizeof full, full, nullptr);
    ASSERT_GT(full_length, 0u);
    ASSERT_LT(full_length, sizeof full);
    dir_.assign(full, full_length);
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string Path(const std::string& name) const { return dir_ + "\\" + name; }

  // `text` with every "{dir}" replaced by the scratch directory.
  std::string Expand(std::string text) const {
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) {
      text.replace(at, 5, dir_);
    }
    return text;
  }

  void WriteFile(const std::string& name, const std::string& bytes) const {
    const HANDLE file = CreateFileA(Path(name).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << Shown(name);
    DWORD put = 0;
    const BOOL written = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()),
                                     &put, nullptr);
    CloseHandle(file);
    ASSERT_TRUE(written && put == bytes.size()) << Shown(name);
  }

  std::optional<std::string> Read(const std::string& name) const {
    return ReadWhole(Path(name));
  }

  void Make(const Tree& tree) const {
    for (const auto& [name, what] : tree) {
      if (what == kDirectoryMark) {
        ASSERT_TRUE(CreateDirectoryA(Path(name).c_str(), nullptr)) << Shown(name);
      } else {
        WriteFile(name, what);
      }
    }
  }

  // Everything in the scratch directory, named by FindFirstFileA: the names'
  // own ANSI bytes.
  Tree Snapshot() const {
    Tree tree;
    AddToSnapshot("", tree);
    return tree;
  }

  // inset with `rest` after its own name and one space, started in the
  // scratch directory.
  ToolResult Inset(const std::string& rest) const {
    return RunTool({InsetExe(), "inset " + Expand(rest), dir_, false});
  }

  static std::string InsetExe() { return OwnDirectory() + "inset.exe"; }

  std::string dir_;

 private:
  void AddToSnapshot(const std::string& prefix, Tree& tree) const {
    WIN32_FIND_DATAA entry;
    const HANDLE search = FindFirstFileA(Path(prefix + "*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
      const std::string name = entry.cFileName;
      if (name == "." || name == "..") continue;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        tree[prefix + name] = kDirectoryMark;
        AddToSnapshot(prefix + name + "\\", tree);
      } else {
        tree[prefix + name] = Read(prefix + name).value_or("<unreadable>");
      }
    } while (FindNextFileA(search, &entry));
    FindClose(search);
  }
};

// ---------------------------------------------------------------------------
// Runs that succeed.

TEST_F(InsetTest, IndentsEveryLineAndWritesNothingElse) {
  std::string every_byte;
  for (int byte = 0x01; byte <= 0xFF; ++byte) {
    if (byte != '\r' && byte != '\n') every_byte += static_cast<char>(byte);
  }
  const struct {
    std::string input;
    std::string output;
  } cases[] = {
      {"", ""},
      {"ab", " ab\r\n"},
      {"a\r\nb\rc\nd\n\re\r\r\nf", " a\r\n b\r\n c\r\n d\r\n \r\n e\r\n \r\n f\r\n"},
      {"a\0b\r\nc"s, " a\r\n"},
      {"\xEF\xBB\xBF" "a\x1A\r\n", " \xEF\xBB\xBF" "a\x1A\r\n"},
      {every_byte, " " + every_byte + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Shown(c.input));
    WriteFile("in.txt", c.input);
    ASSERT_TRUE(Succeeded(Inset("in.txt out.txt")));
    EXPECT_EQ(Read("out.txt"), c.output);  // also present when empty
    EXPECT_EQ(Read("in.txt"), c.input);
  }
}

// The input is closed before the output, shared with nobody, is created.
TEST_F(InsetTest, OutputMayNameTheInputFile) {
  for (const char* rest : {"f.txt f.txt", "f.txt .\\F.TXT", "f.txt {dir}\\f.txt"}) {
    SCOPED_TRACE(rest);
    WriteFile("f.txt", "a\nb");
    ASSERT_TRUE(Succeeded(Inset(rest)));
    EXPECT_EQ(Snapshot(), (Tree{{"f.txt", " a\r\n b\r\n"}}));
  }
}

// What a file is, apart from its bytes: which file it is, and what a
// replacement must keep of it.
struct Identity {
  std::uint64_t file = 0;
  DWORD links = 0;
  DWORD attributes = 0;
  std::int64_t created = 0;
};

std::optional<Identity> IdentityOf(const std::string& path) {
  const HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information{};
  const BOOL told = GetFileInformationByHandle(file, &information);
  CloseHandle(file);
  if (!told) return std::nullopt;
  Identity identity;
  identity.file = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
  identity.links = information.nNumberOfLinks;
  identity.attributes = information.dwFileAttributes;
  identity.created = static_cast<std::int64_t>(
      (std::uint64_t{information.ftCreationTime.dwHighDateTime} << 32) |
      information.ftCreationTime.dwLowDateTime);
  return identity;
}

// A finished run replaces OUT by a new file that keeps OUT's attributes and
// creation time; OUT with a second name is written over instead, so that
// both names hold the new text.
TEST_F(InsetTest, OutputIsReplacedAndKeepsWhatItWas) {
  const struct {
    const char* name;
    const char* out;
    bool second_name;
  } kCases[] = {
      {"in place", "in.txt", false},
      {"another file", "out.txt", false},
      {"a second name", "out.txt", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Make({{"in.txt", "a\nb"}});
    if (c.out != "in.txt"s) WriteFile(c.out, "old output\n");
    // A creation time of its own, and an attribute a new file lacks.
    const HANDLE file = CreateFileA(Path(c.out).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME long_ago{};
    SYSTEMTIME day{2001, 2, 0, 3, 4, 5, 6, 0};
    ASSERT_TRUE(SystemTimeToFileTime(&day, &long_ago));
    ASSERT_TRUE(SetFileTime(file, &long_ago, nullptr, nullptr));
    CloseHandle(file);
    ASSERT_TRUE(SetFileAttributesA(Path(c.out).c_str(), FILE_ATTRIBUTE_ARCHIVE));
    if (c.second_name) {
      ASSERT_TRUE(CreateHardLinkA(Path("other.txt").c_str(), Path(c.out).c_str(), nullptr));
    }
    const std::optional<Identity> before = IdentityOf(Path(c.out));
    ASSERT_TRUE(before.has_value());

    ASSERT_TRUE(Succeeded(Inset("in.txt "s + c.out)));
    const std::optional<Identity> after = IdentityOf(Path(c.out));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(Read(c.out), " a\r\n b\r\n");
    EXPECT_EQ(after->file != before->file, !c.second_name) << "replaced";
    EXPECT_EQ(after->links, before->links);
    EXPECT_EQ(after->attributes, before->attributes);
    // Wine keeps no creation time of a file's own (Linux sets none): it is
    // looked at where the system kept the one set here.
    const auto set = static_cast<std::int64_t>(
        (std::uint64_t{long_ago.dwHighDateTime} << 32) | long_ago.dwLowDateTime);
    if (before->created == set) {
      EXPECT_EQ(after->created, set);
    }
    if (c.second_name) {
      EXPECT_EQ(Read("other.txt"), " a\r\n b\r\n");
    }
    for (const char* name : {"in.txt", "out.txt", "other.txt"}) {
      DeleteFileA(Path(name).c_str());
    }
    EXPECT_EQ(Snapshot(), Tree{});
  }
}

// Who may use a file: its owner, group and access rules, as SDDL. The
// DACL's flags AI and AR, which tell how its inherited rules were formed,
// are left out; P, which keeps them from being formed again, stays.
std::optional<std::string> AccessOf(const std::string& path) {
  constexpr SECURITY_INFORMATION kWho =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, kWho, nullptr, nullptr, nullptr,
                            nullptr, &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  LPSTR text = nullptr;
  const BOOL converted = ConvertSecurityDescriptorToStringSecurityDescriptorA(
      descriptor, SDDL_REVISION_1, kWho, &text, nullptr);
  LocalFree(descriptor);
  if (!converted) return std::nullopt;
  std::string access = text;
  LocalFree(text);
  const std::size_t flags = access.find("D:");
  if (flags != std::string::npos) {
    const std::size_t end = std::min(access.find('(', flags), access.size());
    std::string kept = access.substr(flags + 2, end - flags - 2);
    for (const char* formed : {"AI", "AR"}) {
      for (std::size_t at; (at = kept.find(formed)) != std::string::npos;) kept.erase(at, 2);
    }
    access.replace(flags + 2, end - flags - 2, kept);
  }
  return access;
}

// This user's SID as SDDL spells it.
std::string OwnSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  alignas(TOKEN_USER) char area[256];
  DWORD size = 0;
  std::string sid;
  LPSTR text = nullptr;
  if (GetTokenInformation(token, TokenUser, area, sizeof area, &size) &&
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(area)->User.Sid, &text)) {
    sid = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return sid;
}

// `argument` quoted for a command line as CommandLineToArgvW reads it.
std::string AsArgument(const std::string& argument) {
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  return quoted.append(2 * backslashes, '\\') + "\"";
}

std::wstring Wide(const std::string& text, UINT code_page) {
  std::wstring wide(text.size(), L'\0');
  wide.resize(static_cast<std::size_t>(MultiByteToWideChar(
      code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(),
      static_cast<int>(wide.size()))));
  return wide;
}

// The new file's name cannot be foreseen. Wine hands a new process an id a
// little above its parent's; a name made from the process id and a count,
// planted beforehand for every id the tool may get next, would leave no
// name free, and OUT would be written over, where a kill can cut it. OUT is
// replaced, and every planted file stays as it was. (Where the tool's id
// falls outside the ids planted for, as Windows' own spread ids may, the
// run is only checked to replace OUT.)
TEST_F(InsetTest, PlantedNamesLeaveTheNewFileAName) {
  Make({{"in.txt", "a\nb"}, {"out.txt", "old output\n"}});
  // Other tests running beside this one take ids too: a wide margin.
  const DWORD first = GetCurrentProcessId() + 4;
  const DWORD last = first + 0x400;
  Tree expected = {{"in.txt", "a\nb"}, {"out.txt", " a\r\n b\r\n"}};
  for (DWORD id = first; id <= last; id += 4) {
    for (unsigned count = 1; count <= 16; ++count) {
      char name[40];
      std::snprintf(name, sizeof name, "ins%lX%X.tmp", static_cast<unsigned long>(id), count);
      const HANDLE planted = CreateFileA(Path(name).c_str(), GENERIC_WRITE, 0, nullptr,
                                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(planted, INVALID_HANDLE_VALUE) << name << ": " << GetLastError();
      CloseHandle(planted);
      expected[name] = "";
    }
  }
  const std::optional<Identity> before = IdentityOf(Path("out.txt"));
  ASSERT_TRUE(before.has_value());

  const ToolResult result = Inset("in.txt out.txt");
  ASSERT_TRUE(Succeeded(result)) << ShownRun(result);
  const std::optional<Identity> after = IdentityOf(Path("out.txt"));
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->file, before->file) << "OUT was written over, not replaced (tool's id "
                                       << result.process_id << ")";
  EXPECT_EQ(Snapshot(), expected);
}

// The Unix side of files under Wine, where a file's mode shows in its access
// rules only in part (no group, no execute bits) and most modes cannot be
// given by rules at all: Unix programs, stat(1) and chmod(1), look at the
// file and change it. Absent elsewhere.
class UnixSide {
 public:
  UnixSide() {
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    unix_name_ = reinterpret_cast<UnixNameOf>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
    dos_name_ = reinterpret_cast<DosNameOf>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")));
  }

  bool present() const { return unix_name_ != nullptr && dos_name_ != nullptr; }

  // The Unix name of the file at a Windows path (ANSI), empty if none.
  std::string UnixName(const std::string& path) const {
    const std::wstring wide = Wide(path, CP_ACP);
    char* name = unix_name_(wide.c_str());
    if (name == nullptr) return {};
    std::string unix_name = name;
    HeapFree(GetProcessHeap(), 0, name);
    return unix_name;
  }

  // What `arguments`, run as a Unix command, printed on both its streams,
  // with `directory` (a Windows path) for the file it is handed back in.
  // Wine's CreateProcess starts a Unix program, but gives neither a handle
  // to wait for nor the standard handles passed: the shell renames its
  // output into place when the command has ended. Empty when it cannot be
  // started or has not ended in two minutes.
  std::optional<std::string> Run(const std::string& directory,
                                 const std::vector<std::string>& arguments) const {
    wchar_t* shell = dos_name_("/bin/sh");
    if (shell == nullptr) return std::nullopt;
    const std::wstring shell_path = shell;
    HeapFree(GetProcessHeap(), 0, shell);
    const std::string result = directory + "\\unix-side.out";
    std::string command = "sh -c " +
                          AsArgument("r=$1; shift; \"$@\" > \"$r.part\" 2>&1; "
                                     "mv -- \"$r.part\" \"$r\"") +
                          " sh " + AsArgument(UnixName(result));
    for (const std::string& argument : arguments) command += " " + AsArgument(argument);
    std::wstring line = Wide(command, CP_UTF8);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(shell_path.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
      return std::nullopt;
    }
    if (process.hThread != nullptr) CloseHandle(process.hThread);
    if (process.hProcess != nullptr) CloseHandle(process.hProcess);
    for (int waited = 0; GetFileAttributesA(result.c_str()) == INVALID_FILE_ATTRIBUTES;
         waited += 10) {
      if (waited >= 120000) return std::nullopt;
      Sleep(10);
    }
    std::optional<std::string> printed = ReadWhole(result);
    DeleteFileA(result.c_str());
    return printed;
  }

 private:
  using UnixNameOf = char*(CDECL*)(const wchar_t*);
  using DosNameOf = wchar_t*(CDECL*)(const char*);
  UnixNameOf unix_name_ = nullptr;
  DosNameOf dos_name_ = nullptr;
};

// OUT's directory moved away as the new file appears, while the run writes:
// by a Windows program, which the directory the run holds refuses; by a
// Unix one under Wine, which asks nothing; and moved with a link to another
// directory put in its place. The run completes, OUT (in the directory
// where it went) whole, or fails with OUT as it was; its status says which,
// no file is left beside OUT in either place, and the other directory gets
// nothing. A move refused leaves the run to complete.
TEST_F(InsetTest, DirectoryMovedDuringTheRunLeavesNothingBehindAndTellsWhatOutHolds) {
  enum class Mover { kWindows, kUnix, kUnixThenLink };
  const struct {
    const char* name;
    Mover mover;
  } kCases[] = {{"moved by a Windows program", Mover::kWindows},
                {"moved by a Unix program", Mover::kUnix},
                {"moved, a link to another directory put in its place", Mover::kUnixThenLink}};
  std::string input;
  std::string output;
  for (int i = 0; input.size() < std::size_t{16} << 20; ++i) {
    const std::string line = "line " + std::to_string(i) + " of the text that is moved";
    input += line + "\n";
    output += " " + line + "\r\n";
  }
  const std::string old_output = "old output\n";
  const std::string others = "the other directory's own\n";
  const UnixSide unix_side;
  WriteFile("in.txt", input);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.mover != Mover::kWindows && !unix_side.present()) continue;  // Wine's alone
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      Make({{"d", kDirectoryMark}, {"d\\out.txt", old_output}, {"e", kDirectoryMark},
            {"e\\out.txt", others}});
      std::atomic<bool> ended{false};
      std::thread mover([&] {
        if (c.mover == Mover::kWindows) {
          while (!ended) {
            WIN32_FIND_DATAA entry;
            const HANDLE search = FindFirstFileA(Path("d\\ins*.tmp").c_str(), &entry);
            if (search != INVALID_HANDLE_VALUE) {
              FindClose(search);
              MoveFileA(Path("d").c_str(), Path("moved").c_str());
              return;
            }
          }
          return;
        }
        // Waits for the new file, or for the run's end (the file "ended").
        const char* script =
            "while ! [ -e \"$4\" ]; do for f in \"$1\"/ins*.tmp; do "
            "if [ -e \"$f\" ]; then mv -- \"$1\" \"$2\" && "
            "{ [ -z \"$3\" ] || ln -s -- \"$3\" \"$1\"; }; exit 0; fi; done; done";
        unix_side.Run(dir_, {"sh", "-c", script, "sh", unix_side.UnixName(Path("d")),
                             unix_side.UnixName(Path("moved")),
                             c.mover == Mover::kUnixThenLink ? unix_side.UnixName(Path("e")) : "",
                             unix_side.UnixName(Path("ended"))});
      });
      const ToolResult result = Inset("in.txt d\\out.txt");
      ended = true;
      WriteFile("ended", "");
      mover.join();
      DeleteFileA(Path("ended").c_str());
      const bool moved = GetFileAttributesA(Path("moved").c_str()) != INVALID_FILE_ATTRIBUTES;
      const std::string where = moved ? "moved" : "d";
      SCOPED_TRACE(moved ? "moved" : "not moved");
      SCOPED_TRACE(ShownRun(result));
      // Compared, not printed: the texts are megabytes long.
      const std::optional<std::string> got = Read(where + "\\out.txt");
      if (result.exit_code == 0) {
        EXPECT_TRUE(got == output) << "OUT is not the new text; " << ShownRun(result);
      } else {
        EXPECT_TRUE(got == old_output) << "OUT is not as it was; " << ShownRun(result);
      }
      if (!moved) {
        EXPECT_EQ(result.exit_code, 0u) << ShownRun(result);
      }
      EXPECT_EQ(Read("e\\out.txt"), others);
      // Nothing but OUT in its directory, and nothing in the other one but
      // its own file (seen through the link too).
      std::vector<std::string> left;
      for (const auto& [name, bytes] : Snapshot()) {
        // Wine tells a file by the path it was opened under, its
        // directory's too: moved by a program that does not ask, the new
        // file can be neither renamed nor removed by its handle, and the
        // run fails with OUT as it was, the new file left beside it.
        if (c.mover != Mover::kWindows && moved && result.exit_code != 0 &&
            name.rfind(where + "\\ins", 0) == 0) {
          continue;
        }
        left.push_back(name);
      }
      std::vector<std::string> expected = {"e", "e\\out.txt", "in.txt", where,
                                           where + "\\out.txt"};
      if (moved && c.mover == Mover::kUnixThenLink) {
        expected.insert(expected.end(), {"d", "d\\out.txt"});
      }
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(left, expected);
      if (unix_side.present()) {
        unix_side.Run(dir_, {"rm", "-rf", "--", unix_side.UnixName(Path("d")),
                             unix_side.UnixName(Path("moved")), unix_side.UnixName(Path("e"))});
      } else {
        std::error_code ignored;
        for (const char* name : {"d", "moved", "e"}) std::filesystem::remove_all(Path(name), ignored);
      }
    }
  }
}

struct AccessCase {
  const char* name;
  // OUT's access rules, given by SetFileSecurityA, in SDDL: "{me}" stands
  // for this user, "{own}" for the rules OUT was created with; empty: those
  // rules.
  std::string rules;
  // Under Wine: the mode chmod(1) gives OUT first, with the rules above
  // kept empty. Nothing elsewhere: the case is skipped.
  const char* unix_mode;
};

const AccessCase kAccessCases[] = {
    {"AsCreated", "", nullptr},
    {"OwnerAndSystemOnly", "D:P(A;;FA;;;SY)(A;;FA;;;{me})", nullptr},
    // Read and write for everyone, before what OUT inherits.
    {"EveryoneMayAlsoWrite", "D:(A;;0x12019f;;;WD){own}", nullptr},
    {"UnixMode600", "", "600"},
    {"UnixMode640", "", "640"},
    {"UnixMode644", "", "644"},
};

class AccessTest : public InsetTest, public testing::WithParamInterface<AccessCase> {};

// OUT keeps exactly who may use it, in place and for another file: a
// replacement is given it, or OUT is written over where a new file cannot
// be (under Wine). Under Wine its Unix mode is kept too.
TEST_P(AccessTest, OutputKeepsWhoMayUseIt) {
  const AccessCase& c = GetParam();
  const UnixSide unix_side;
  if (c.unix_mode != nullptr && !unix_side.present()) {
    GTEST_SKIP() << "a Unix mode is Wine's alone";
  }
  const std::string me = OwnSid();
  ASSERT_FALSE(me.empty());
  for (const char* out : {"in.txt", "out.txt"}) {
    SCOPED_TRACE(out);
    Make({{"in.txt", "a\nb"}});
    if (out != "in.txt"s) WriteFile(out, "old output\n");
    const std::string path = Path(out);
    if (!c.rules.empty()) {
      std::string rules = c.rules;
      const auto put = [&rules](const std::string& mark, const std::string& value) {
        if (const std::size_t at = rules.find(mark); at != std::string::npos) {
          rules.replace(at, mark.size(), value);
        }
      };
      put("{me}", me);
      if (rules.find("{own}") != std::string::npos) {
        const std::optional<std::string> own = AccessOf(path);
        ASSERT_TRUE(own.has_value());
        // Its rules alone, from the first.
        put("{own}", own->substr(std::min(own->find('(', own->find("D:")), own->size())));
      }
      PSECURITY_DESCRIPTOR descriptor = nullptr;
      ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
          rules.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
          << rules << ": " << GetLastError();
      const BOOL set = SetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, descriptor);
      LocalFree(descriptor);
      ASSERT_TRUE(set) << rules << ": " << GetLastError();
    }
    const std::string unix_name = unix_side.present() ? unix_side.UnixName(path) : "";
    if (c.unix_mode != nullptr) {
      ASSERT_EQ(unix_side.Run(dir_, {"chmod", c.unix_mode, "--", unix_name}), "");
    }
    const std::optional<std::string> before = AccessOf(path);
    ASSERT_TRUE(before.has_value());
    std::optional<std::string> mode_before;
    if (unix_side.present()) {
      mode_before = unix_side.Run(dir_, {"stat", "-c", "%a", "--", unix_name});
      ASSERT_TRUE(mode_before.has_value());
    }
    if (c.unix_mode != nullptr) {
      ASSERT_EQ(mode_before, c.unix_mode + "\n"s);
    }

    ASSERT_TRUE(Succeeded(Inset("in.txt "s + out)));
    EXPECT_EQ(Read(out), " a\r\n b\r\n");
    EXPECT_EQ(AccessOf(path), before);
    if (unix_side.present()) {
      EXPECT_EQ(unix_side.Run(dir_, {"stat", "-c", "%a", "--", unix_name}), mode_before);
    }
    for (const char* name : {"in.txt", "out.txt"}) DeleteFileA(Path(name).c_str());
    ASSERT_EQ(Snapshot(), Tree{});
  }
}

INSTANTIATE_TEST_SUITE_P(Inset, AccessTest, testing::ValuesIn(kAccessCases), CaseName());

// TerminateProcess, which no program can hold off, at any moment of a run:
// OUT is then as it was or whole, a new OUT absent or whole, never a part
// or a mix. Nothing is left beside it but the replacement under its own
// name (ins*.tmp) in one of two instants: empty, between its create and
// its mark for deletion; whole, between the mark coming off and its rename
// into OUT's place.
TEST_F(InsetTest, KillAtAnyMomentLeavesOutAsItWasOrWhole) {
  std::string input;
  std::string output;
  for (int i = 0; input.size() < std::size_t{1} << 20; ++i) {
    const std::string line = "line " + std::to_string(i);
    input += line + "\n";
    output += " " + line + "\r\n";
  }
  const std::string old_output = "old output\n";
  enum class Out { kInput, kOld, kNew };
  const struct {
    const char* name;
    Out out;
  } kCases[] = {{"in place", Out::kInput}, {"another file", Out::kOld}, {"a new file", Out::kNew}};
  constexpr int kKills = 20;
  std::mt19937 random(20261215);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string out = c.out == Out::kInput ? "in.txt" : "out.txt";
    const std::string before = c.out == Out::kInput ? input : old_output;
    const auto prepare = [&] {
      WriteFile("in.txt", input);
      DeleteFileA(Path("out.txt").c_str());
      if (c.out == Out::kOld) WriteFile("out.txt", old_output);
    };
    // Started as the other tests start it, its standard streams the NUL
    // device, but ended from here. False where it could not be started, or
    // was not gone soon after its end. (A console of its own, as
    // CREATE_NO_WINDOW gives it, would be a second process under Wine that
    // outlives a killed tool, holding this program's own output open.)
    const auto run = [&](DWORD kill_after_ms, bool* ended_itself) {
      SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
      const HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                     OPEN_EXISTING, 0, nullptr);
      if (nul == INVALID_HANDLE_VALUE) return false;
      STARTUPINFOA startup{};
      startup.cb = sizeof startup;
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = nul;
      startup.hStdOutput = nul;
      startup.hStdError = nul;
      PROCESS_INFORMATION process{};
      std::string command = "inset in.txt " + out;
      const BOOL started = CreateProcessA(InsetExe().c_str(), command.data(), nullptr, nullptr,
                                          TRUE, 0, nullptr, dir_.c_str(), &startup, &process);
      CloseHandle(nul);
      if (!started) return false;
      *ended_itself = WaitForSingleObject(process.hProcess, kill_after_ms) == WAIT_OBJECT_0;
      if (!*ended_itself) TerminateProcess(process.hProcess, 9);
      const bool gone = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
      return gone;
    };
    prepare();
    bool ended = false;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(120000, &ended));
    ASSERT_TRUE(ended);
    const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    ASSERT_EQ(Read(out), output);

    int killed = 0;
    int left = 0;
    for (int round = 0; round < kKills; ++round) {
      prepare();
      const auto delay = static_cast<DWORD>(
          static_cast<double>(whole) * std::uniform_real_distribution<double>(0.0, 1.1)(random));
      ASSERT_TRUE(run(delay, &ended)) << "not gone a minute after a kill at " << delay << " ms";
      if (!ended) ++killed;
      const std::optional<std::string> after = Read(out);
      const bool as_it_was = c.out == Out::kNew ? !after.has_value() : after == before;
      ASSERT_TRUE(as_it_was || after == output)
          << "after a kill at " << delay << " ms, OUT holds "
          << (after ? std::to_string(after->size()) + " bytes" : "nothing");
      for (const auto& [name, bytes] : Snapshot()) {
        if (name == "in.txt" || name == "out.txt") continue;
        ASSERT_TRUE(std::regex_match(name, std::regex("ins[0-9A-F]+\\.tmp")) &&
                    (bytes.empty() || bytes == output))
            << "left after a kill at " << delay << " ms: " << name << ", " << bytes.size()
            << " bytes";
        ++left;
        DeleteFileA(Path(name).c_str());
      }
    }
    EXPECT_GT(killed, 0);
    // Each instant is a call or two wide: a few at most.
    EXPECT_LE(left, kKills / 4);
  }
}

// ---------------------------------------------------------------------------
// The command line, cut by the tool itself from GetCommandLineA.

struct ArgumentCase {
  const char* name;
  std::string rest;  // what follows the program's name and one space
  std::string arg1;  // as a name in the scratch directory
  std::string arg2;
};

const ArgumentCase kArgumentCases[] = {
    {"Plain", "in.txt out.txt", "in.txt", "out.txt"},
    {"Tab", "in.txt\tout.txt", "in.txt", "out.txt"},
    {"QuotedName", "\"my file.txt\" out.txt", "my file.txt", "out.txt"},
    {"QuotedStretchJoins", "in\"put 1\".txt out.txt", "input 1.txt", "out.txt"},
    {"EmptyQuotesVanish", "\"\" in.txt out.txt", "in.txt", "out.txt"},
    {"OneArgument", "in.txt", "in.txt", ""},
    {"NoArguments", "", "", ""},
    {"UnclosedQuote", "\"in.txt out.txt", "in.txt out.txt", ""},
    {"LoneQuoteAtEnd", "in.txt \"", "in.txt", ""},
    {"BackslashIsOrdinary", "a\\\"b c\" out.txt", "a\\b c", "out.txt"},
    {"ThirdIgnored", "in.txt out.txt extra.txt", "in.txt", "out.txt"},
    {"ControlBytesSeparate", " \x01in.txt\x1F\r\n\x7Fout.txt  ", "in.txt", "\x7Fout.txt"},
};

class ArgumentTest : public InsetTest,
                     public testing::WithParamInterface<ArgumentCase> {};

TEST_P(ArgumentTest, ToolTakesTheArgumentsTheTokenRulesGive) {
  const ArgumentCase& c = GetParam();
  Tree before;
  if (const std::size_t slash = c.arg1.rfind('\\'); slash != std::string::npos) {
    before[c.arg1.substr(0, slash)] = kDirectoryMark;
  }
  if (!c.arg1.empty()) before[c.arg1] = "x\n";
  Make(before);

  const ToolResult result = Inset(c.rest);
  Tree after = before;
  const std::string empty_name_text = OsText(EmptyNameError());
  if (c.arg1.empty()) {
    EXPECT_TRUE(FailedWith(result, "inset.exe", "EFOpenError",
                           "Cannot open file \"\". " + empty_name_text));
  } else if (c.arg2.empty()) {
    EXPECT_TRUE(FailedWith(result, "inset.exe", "EFCreateError",
                           "Cannot create file \"\". " + empty_name_text));
  } else {
    EXPECT_TRUE(Succeeded(result));
    after[c.arg2] = " x\r\n";
  }
  const Tree now = Snapshot();
  EXPECT_EQ(now, after) << "holds:\n" << ShownTree(now);
}

INSTANTIATE_TEST_SUITE_P(Inset, ArgumentTest, testing::ValuesIn(kArgumentCases),
                         CaseName());

// ---------------------------------------------------------------------------
// Runs that fail: the exact report, and nothing in the directory changes.

struct FailureCase {
  const char* name;
  Tree before;
  std::string rest;
  const char* class_name;
  std::string message;  // "{dir}" stands for the scratch directory
  DWORD error;          // its OS text ends the message
};

const FailureCase kFailureCases[] = {
    {"MissingInput", {}, "missing.txt out.txt", "EFOpenError",
     "Cannot open file \"{dir}\\missing.txt\". ", ERROR_FILE_NOT_FOUND},
    {"MissingInputAbsolute", {}, "{dir}\\missing.txt out.txt", "EFOpenError",
     "Cannot open file \"{dir}\\missing.txt\". ", ERROR_FILE_NOT_FOUND},
    {"FullPathIsTheSystems", {{"sub", kDirectoryMark}}, "sub/./..//missing.txt out.txt",
     "EFOpenError", "Cannot open file \"{dir}\\missing.txt\". ", ERROR_FILE_NOT_FOUND},
    {"PercentSigns", {}, "\"100% %s %d.txt\" out.txt", "EFOpenError",
     "Cannot open file \"{dir}\\100% %s %d.txt\". ", ERROR_FILE_NOT_FOUND},
    {"InputInMissingDirectory", {}, "nodir\\in.txt out.txt", "EFOpenError",
     "Cannot open file \"{dir}\\nodir\\in.txt\". ", ERROR_PATH_NOT_FOUND},
    {"InputIsDirectory", {{"adir", kDirectoryMark}, {"out.txt", "keep"}}, "adir out.txt",
     "EFOpenError", "Cannot open file \"{dir}\\adir\". ", ERROR_ACCESS_DENIED},
    {"OutputInMissingDirectory", {{"in.txt", "a"}}, "in.txt nodir\\out.txt",
     "EFCreateError", "Cannot create file \"{dir}\\nodir\\out.txt\". ",
     ERROR_PATH_NOT_FOUND},
    {"OutputIsDirectory", {{"in.txt", "a"}, {"odir", kDirectoryMark}}, "in.txt odir",
     "EFCreateError", "Cannot create file \"{dir}\\odir\". ", ERROR_ACCESS_DENIED},
};

class FailureTest : public InsetTest,
                    public testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, ReportsExactlyAndChangesNothing) {
  const FailureCase& c = GetParam();
  Make(c.before);
  const Tree before = Snapshot();

  EXPECT_TRUE(FailedWith(Inset(c.rest), "inset.exe", c.class_name,
                         Expand(c.message) + OsText(c.error)));
  const Tree after = Snapshot();
  EXPECT_EQ(after, before) << "holds:\n" << ShownTree(after);
}

INSTANTIATE_TEST_SUITE_P(Inset, FailureTest, testing::ValuesIn(kFailureCases),
                         CaseName());

TEST_F(InsetTest, ReadOnlyOutputIsRefusedAndKeepsItsContent) {
  Make({{"in.txt", "a\nb"}, {"out.txt", "old output\n"}});
  ASSERT_TRUE(SetFileAttributesA(Path("out.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  const HANDLE writer = CreateFileA(Path("out.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (writer != INVALID_HANDLE_VALUE) {
    CloseHandle(writer);
    SetFileAttributesA(Path("out.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    GTEST_SKIP() << "this system opens a read-only file for writing (Wine keeps "
                    "the attribute as the Unix mode only, which root passes)";
  }

  const ToolResult result = Inset("in.txt out.txt");
  const std::optional<std::string> kept = Read("out.txt");
  SetFileAttributesA(Path("out.txt").c_str(), FILE_ATTRIBUTE_NORMAL);

  EXPECT_TRUE(FailedWith(result, "inset.exe", "EFCreateError",
                         Expand("Cannot create file \"{dir}\\out.txt\". ") +
                             OsText(ERROR_ACCESS_DENIED)));
  EXPECT_EQ(kept, "old output\n");
}

// The ANSI calls form no full path of MAX_PATH bytes or more on some systems
// (Wine): the report then names the file as it was given, and never with an
// empty name.
TEST_F(InsetTest, NameWithoutAFullPathIsReportedAsGiven) {
  const struct {
    std::size_t full_length;  // of the file's full path
    bool absolute;            // the name given is the full path
    bool output;              // the name is the output's (else the input's)
  } cases[] = {
      {259, false, false}, {260, false, false}, {300, false, false},
      {300, true, false},  {300, false, true},
  };
  WriteFile("in.txt", "a");
  const Tree before = Snapshot();
  for (const auto& c : cases) {
    // Directories that do not exist, down to the file.
    std::string relative;
    while (relative.size() + dir_.size() + 1 < c.full_length) relative += "d123456789\\";
    relative.resize(c.full_length - dir_.size() - 1);
    relative.back() = 'x';
    const std::string full = dir_ + "\\" + relative;
    const std::string name = c.absolute ? full : relative;
    SCOPED_TRACE(Shown(name));

    // What the system itself gives for this name from the scratch directory.
    char current[MAX_PATH + 1];
    ASSERT_GT(GetCurrentDirectoryA(sizeof current, current), 0u);
    ASSERT_TRUE(SetCurrentDirectoryA(dir_.c_str()));
    std::string formed(c.full_length + 1, '\0');
    formed.resize(GetFullPathNameA(name.c_str(), static_cast<DWORD>(formed.size()),
                                   formed.data(), nullptr));
    const HANDLE file =
        c.output ? CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                 : CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    SetCurrentDirectoryA(current);
    ASSERT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(formed.empty() || formed == full) << Shown(formed);

    const std::string shown = formed.empty() ? name : full;
    if (c.output) {
      EXPECT_TRUE(FailedWith(Inset("in.txt " + name), "inset.exe", "EFCreateError",
                             "Cannot create file \"" + shown + "\". " + OsText(error)));
    } else {
      EXPECT_TRUE(FailedWith(Inset(name + " out.txt"), "inset.exe", "EFOpenError",
                             "Cannot open file \"" + shown + "\". " + OsText(error)));
    }
  }
  EXPECT_EQ(Snapshot(), before);
}

// ---------------------------------------------------------------------------
// Files that another handle holds.

struct ShareCase {
  const char* name;
  const char* held;  // the file the test holds open
  DWORD access;
  DWORD share;
  const char* class_name;  // nullptr: the run succeeds
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

const ShareCase kShareCases[] = {
    {"InputHeldByAReader", "in.txt", GENERIC_READ, FILE_SHARE_READ, nullptr},
    {"InputHeldByAWriter", "in.txt", GENERIC_WRITE, kShareAll, "EFOpenError"},
    {"InputHeldByAReaderWhoSharesNothing", "in.txt", GENERIC_READ, 0, "EFOpenError"},
    {"InputHeldByADeleter", "in.txt", DELETE, kShareAll, "EFOpenError"},
    {"OutputHeldByAReaderWhoSharesAll", "out.txt", GENERIC_READ, kShareAll,
     "EFCreateError"},
    {"OutputHeldByAWriterWhoSharesNothing", "out.txt", GENERIC_WRITE, 0, "EFCreateError"},
    // A handle to its attributes only shares nothing that a write needs,
    // but keeps the file from being deleted, and so from being replaced:
    // it is written over.
    {"OutputHeldForItsAttributesByOneWhoKeepsItFromGoing", "out.txt", FILE_READ_ATTRIBUTES,
     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr},
};

class ShareTest : public InsetTest, public testing::WithParamInterface<ShareCase> {};

TEST_P(ShareTest, HolderWhoDoesNotShareKeepsTheFileAndItsContent) {
  const ShareCase& c = GetParam();
  Make({{"in.txt", "a\nb"}, {"out.txt", "old output\n"}});
  const HANDLE held = CreateFileA(Path(c.held).c_str(), c.access, c.share, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();

  const ToolResult result = Inset("in.txt out.txt");
  CloseHandle(held);

  if (c.class_name == nullptr) {
    EXPECT_TRUE(Succeeded(result));
    EXPECT_EQ(Read("out.txt"), " a\r\n b\r\n");
  } else {
    const std::string action = c.class_name == "EFOpenError"s ? "open" : "create";
    EXPECT_TRUE(FailedWith(result, "inset.exe", c.class_name,
                           "Cannot " + action + " file \"" + Path(c.held) + "\". " +
                               OsText(ERROR_SHARING_VIOLATION)));
    EXPECT_EQ(Read("out.txt"), "old output\n");
  }
  EXPECT_EQ(Read("in.txt"), "a\nb");
}

INSTANTIATE_TEST_SUITE_P(Inset, ShareTest, testing::ValuesIn(kShareCases), CaseName());

// ---------------------------------------------------------------------------
// The report is converted to the console's OEM code page; files keep the
// ANSI names they were given.

TEST_F(InsetTest, ReportIsInTheOemCodePageWhileNamesKeepTheirAnsiBytes) {
  const std::string in = "r\xE9sum\xE9.txt";
  const std::string out = "caf\xE9 \xC6.txt";
  if (ToOem(in) == in) GTEST_SKIP() << "the OEM code page spells these bytes alike";

  ASSERT_TRUE(FailedWith(Inset("\"" + in + "\" \"" + out + "\""), "inset.exe",
                         "EFOpenError",
                         "Cannot open file \"" + Path(in) + "\". " +
                             OsText(ERROR_FILE_NOT_FOUND)));

  WriteFile(in, "\xE9\n");
  ASSERT_TRUE(Succeeded(Inset("\"" + in + "\" \"" + out + "\"")));
  EXPECT_EQ(Snapshot(), (Tree{{in, "\xE9\n"}, {out, " \xE9\r\n"}}));
}

// ---------------------------------------------------------------------------
// Where a failure was raised.

// The module is named by the file it was loaded from, whatever the command
// line calls it; the offset is counted from the module's own start.
TEST_F(InsetTest, ModuleNameIsTheFileTheToolRunsFrom) {
  const std::string copy = Path("tool copy.exe");
  ASSERT_TRUE(CopyFileA(InsetExe().c_str(), copy.c_str(), TRUE)) << GetLastError();
  const std::string message =
      "Cannot open file \"" + Path("missing.txt") + "\". " + OsText(ERROR_FILE_NOT_FOUND);

  std::string original, renamed, named_by_command_line;
  ASSERT_TRUE(FailedWith(RunTool({InsetExe(), "tool.exe missing.txt out.txt", dir_}),
                         "inset.exe", "EFOpenError", message, &original));
  ASSERT_TRUE(FailedWith(RunTool({copy, "inset.exe missing.txt out.txt", dir_}),
                         "tool copy.exe", "EFOpenError", message, &renamed));
  ASSERT_TRUE(FailedWith(RunTool({"", "\"" + copy + "\" missing.txt out.txt", dir_}),
                         "tool copy.exe", "EFOpenError", message,
                         &named_by_command_line));
  EXPECT_EQ(renamed, original);
  EXPECT_EQ(named_by_command_line, original);
}

// In a double-byte code page a 0x5C byte may be the second half of a
// character: such a byte is no backslash, and the module's name goes on
// past it. The build runs this test apart, with Wine in Japanese.
TEST_F(InsetTest, DoubleByteModuleNameKeepsItsTrailBytes) {
  if (GetACP() != 932) {
    GTEST_SKIP() << "needs the ANSI code page 932 (LC_ALL=ja_JP.UTF-8 under Wine)";
  }
  // Two characters whose second bytes are 0x5C, then ".exe".
  const std::string name = "\x95\x5C\x83\x5C.exe";
  ASSERT_TRUE(CopyFileA(InsetExe().c_str(), Path(name).c_str(), TRUE)) << GetLastError();
  EXPECT_TRUE(FailedWith(RunTool({Path(name), "inset missing.txt out.txt", dir_}), name,
                         "EFOpenError",
                         "Cannot open file \"" + Path("missing.txt") + "\". " +
                             OsText(ERROR_FILE_NOT_FOUND)));
}

TEST_F(InsetTest, OffsetIdentifiesWhereTheFailureWasRaised) {
  Make({{"in.txt", "a"}, {"adir", kDirectoryMark}});
  std::string missing, directory_input, directory_output;
  ASSERT_TRUE(FailedWith(Inset("missing.txt out.txt"), "inset.exe", "EFOpenError",
                         "Cannot open file \"" + Path("missing.txt") + "\". " +
                             OsText(ERROR_FILE_NOT_FOUND),
                         &missing));
  ASSERT_TRUE(FailedWith(Inset("adir out.txt"), "inset.exe", "EFOpenError",
                         "Cannot open file \"" + Path("adir") + "\". " +
                             OsText(ERROR_ACCESS_DENIED),
                         &directory_input));
  ASSERT_TRUE(FailedWith(Inset("in.txt adir"), "inset.exe", "EFCreateError",
                         "Cannot create file \"" + Path("adir") + "\". " +
                             OsText(ERROR_ACCESS_DENIED),
                         &directory_output));
  EXPECT_EQ(directory_input, missing);
  EXPECT_NE(directory_output, missing);
}

// `text` as a regular expression that matches exactly it.
std::string Quoted(const std::string& text) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, kSpecial, R"(\$&)");
}

// `name` as a regular expression that matches it in any case: Windows
// spells the names of its own DLLs in capitals, Wine in small letters.
std::string CaseInsensitive(const std::string& name) {
  std::string pattern;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalpha(byte)) {
      pattern += "["s + static_cast<char>(std::tolower(byte)) +
                 static_cast<char>(std::toupper(byte)) + "]";
    } else {
      pattern += Quoted(std::string(1, c));
    }
  }
  return pattern;
}

struct FaultCase {
  const char* name;
  const char* probe;
  const char* kind;  // argument 1 of the probe
  const char* module;  // the module that holds the fault's address
  bool system_module;  // one of the system's, whose name may be in capitals
  const char* class_name;
  // The message; "ADDRESS" stands for the faulting instruction's address.
  const char* message;
};

const FaultCase kFaultCases[] = {
    {"WriteOfNull", "fault_probe.exe", "", "fault_probe.exe", false, "EAccessViolation",
     "Access violation at address ADDRESS in module 'fault_probe.exe'. "
     "Write of address 0000000000000000"},
    {"ReadOfLowAddress", "fault_kinds_probe.exe", "read", "fault_kinds_probe.exe", false,
     "EAccessViolation",
     "Access violation at address ADDRESS in module 'fault_kinds_probe.exe'. "
     "Read of address 0000000000000010"},
    {"StackOverflow", "fault_kinds_probe.exe", "stack", "fault_kinds_probe.exe", false,
     "EExternalException", "External exception C00000FD"},
    {"IntegerDivideByZero", "fault_kinds_probe.exe", "divide", "fault_kinds_probe.exe",
     false, "EExternalException", "External exception C0000094"},
    // RaiseException raises it from inside the system's own DLL.
    {"SoftwareException", "fault_kinds_probe.exe", "raise", "kernelbase.dll", true,
     "EExternalException", "External exception E0ABCDEF"},
};

class FaultTest : public InsetTest, public testing::WithParamInterface<FaultCase> {};

// No dialog, no debugger: the report, then exit code 1.
TEST_P(FaultTest, FaultIsReportedAndEndsTheRun) {
  const FaultCase& c = GetParam();
  const ToolResult result =
      RunTool({OwnDirectory() + c.probe, "probe "s + c.kind, dir_, false});

  const std::string message = c.message;
  const std::size_t address = message.find("ADDRESS");
  const std::string module =
      c.system_module ? CaseInsensitive(c.module) : Quoted(c.module);
  std::string pattern = Quoted("Exception "s + c.class_name + " in module ") + "(" +
                        module + ")" + Quoted(" at ") + "([0-9A-F]{8})" +
                        Quoted(".\r\n");
  if (address == std::string::npos) {
    pattern += Quoted(message);
  } else {
    pattern += Quoted(message.substr(0, address)) + "([0-9A-F]{16})" +
               Quoted(message.substr(address + 7));
  }
  pattern += Quoted(".\r\n\r\n");
  std::smatch match;
  EXPECT_EQ(result.start_error, 0u);
  EXPECT_EQ(result.exit_code, 1u) << ShownRun(result);
  EXPECT_EQ(result.out, "");
  ASSERT_TRUE(std::regex_match(result.err, match, std::regex(pattern)))
      << Shown(result.err);
  if (address != std::string::npos) {
    // The offset counts from the module's start, which lies on a page
    // boundary: it ends in the same three hex digits as the address.
    EXPECT_EQ(match[2].str().substr(5), match[3].str().substr(13));
  }
}

INSTANTIATE_TEST_SUITE_P(Inset, FaultTest, testing::ValuesIn(kFaultCases), CaseName());

// ---------------------------------------------------------------------------
// Sources and targets without a size.

TEST_F(InsetTest, InputFromAPipeIsReadToItsEnd) {
  const std::string pipe_name = "\\\\.\\pipe\\inset-e2e-" + std::to_string(GetCurrentProcessId());
  const HANDLE pipe = CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND,
                                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0,
                                       nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  // More than the pipe holds at once, so the tool reads it in several parts.
  std::string input, expected;
  for (int i = 0; input.size() < std::size_t{300} * 1024; ++i) {
    const std::string line = "line " + std::to_string(i);
    input += line + (i % 2 == 0 ? "\n" : "\r\n");
    expected += " " + line + "\r\n";
  }
  bool written = false;
  std::thread writer([&] {
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    DWORD put = 0;
    written = ::WriteFile(pipe, input.data(), static_cast<DWORD>(input.size()), &put,
                          nullptr) &&
              put == input.size();
    // The tool sees the end of the pipe once it has read all and the
    // writer has gone.
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
  });

  const ToolResult result = Inset(pipe_name + " out.txt");
  // A tool that never connected leaves the writer waiting: connect and
  // read in its place, so that the writer can finish.
  const HANDLE stand_in = CreateFileA(pipe_name.c_str(), GENERIC_READ, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
  if (stand_in != INVALID_HANDLE_VALUE) {
    char drain[65536];
    DWORD got = 0;
    while (ReadFile(stand_in, drain, sizeof drain, &got, nullptr) && got > 0) {
    }
    CloseHandle(stand_in);
  }
  writer.join();
  CloseHandle(pipe);

  EXPECT_TRUE(written);
  EXPECT_TRUE(Succeeded(result));
  EXPECT_TRUE(Read("out.txt") == expected) << "the output differs";
}

TEST_F(InsetTest, NulDeviceIsAnEmptyInputAndTakesAnyOutput) {
  WriteFile("in.txt", "a\nb");
  EXPECT_TRUE(Succeeded(Inset("NUL out.txt")));
  EXPECT_TRUE(Succeeded(Inset("in.txt NUL")));
  EXPECT_EQ(Snapshot(), (Tree{{"in.txt", "a\nb"}, {"out.txt", ""}}));
}

// ---------------------------------------------------------------------------
// Requests to end the process (Ctrl+C, Ctrl+Break, a closed console, logoff,
// shutdown) while the output is rewritten: hold_probe hands them to the
// handlers as the system does, around the platform layer's create, write
// and close, and tells what became of each.

struct HoldCase {
  const char* name;
  Tree before;
  const char* rest;  // the file, then the probe's steps
  std::string out;   // the probe's account
  DWORD exit_code;
  Tree after;
};

const HoldCase kHoldCases[] = {
    // Kept until the file is closed; the process then ends as the request
    // would have ended it.
    {"CtrlCWhileHeld", {{"out.txt", "old output\n"}}, "out.txt create c write close",
     "created\nrequest kept\nwritten\n", STATUS_CONTROL_C_EXIT, {{"out.txt", "line\r\n"}}},
    {"CtrlBreakWhileHeld", {}, "out.txt create break write close",
     "created\nrequest kept\nwritten\n", STATUS_CONTROL_C_EXIT, {{"out.txt", "line\r\n"}}},
    {"TwoRequestsWhileHeld", {}, "out.txt create c break write close",
     "created\nrequest kept\nrequest kept\nwritten\n", STATUS_CONTROL_C_EXIT,
     {{"out.txt", "line\r\n"}}},
    // The system ends the process once the handlers are through with these:
    // the tool's waits until the file is closed, then passes them on.
    {"ConsoleClosedWhileHeld", {}, "out.txt create close-console write close",
     "created\nrequest waits\nwritten\nclosed\nrequest passed on at the close\nend\n", 0,
     {{"out.txt", "line\r\n"}}},
    {"LogoffWhileHeld", {}, "out.txt create logoff write close",
     "created\nrequest waits\nwritten\nclosed\nrequest passed on at the close\nend\n", 0,
     {{"out.txt", "line\r\n"}}},
    {"ShutdownWhileHeld", {}, "out.txt create shutdown write close",
     "created\nrequest waits\nwritten\nclosed\nrequest passed on at the close\nend\n", 0,
     {{"out.txt", "line\r\n"}}},
    // Nothing held: passed on at once.
    {"CtrlCAfterTheClose", {}, "out.txt create write close c",
     "created\nwritten\nclosed\nrequest passed on\nend\n", 0, {{"out.txt", "line\r\n"}}},
    {"ConsoleClosedAfterTheClose", {}, "out.txt create close close-console",
     "created\nclosed\nrequest passed on\nend\n", 0, {{"out.txt", ""}}},
    {"CtrlCWhileADeviceIsWritten", {}, "NUL create c write close",
     "created\nrequest passed on\nwritten\nclosed\nend\n", 0, {}},
    {"ConsoleClosedWhileADeviceIsWritten", {}, "NUL create close-console close",
     "created\nrequest passed on\nclosed\nend\n", 0, {}},
    {"CtrlCAfterAFailedCreate", {{"adir", kDirectoryMark}}, "adir create c",
     "not created\nrequest passed on\nend\n", 0, {{"adir", kDirectoryMark}}},
};

class HoldTest : public InsetTest, public testing::WithParamInterface<HoldCase> {};

TEST_P(HoldTest, RequestWaitsWhileAFileOnDiskIsRewritten) {
  const HoldCase& c = GetParam();
  Make(c.before);
  const ToolResult result =
      RunTool({OwnDirectory() + "hold_probe.exe", "hold_probe "s + c.rest, dir_, false});
  EXPECT_EQ(result.start_error, 0u);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, c.exit_code)
      << std::hex << result.exit_code << " for " << c.exit_code;
  const Tree after = Snapshot();
  EXPECT_EQ(after, c.after) << "holds:\n" << ShownTree(after);
}

INSTANTIATE_TEST_SUITE_P(Inset, HoldTest, testing::ValuesIn(kHoldCases), CaseName());

// ---------------------------------------------------------------------------
// Standard error missing.

TEST_F(InsetTest, WithoutStandardErrorTheRunStillEndsWithExitCodeOne) {
  Make({{"in.txt", "a\nb"}, {"out.txt", "old output\n"}});
  const Tree before = Snapshot();
  ToolRun run{InsetExe(), "inset missing.txt out.txt", dir_, true};
  const ToolResult failed = RunTool(run);
  EXPECT_EQ(failed.start_error, 0u);
  EXPECT_EQ(failed.exit_code, 1u);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "");
  EXPECT_EQ(Snapshot(), before);

  run.command_line = "inset in.txt out.txt";
  EXPECT_EQ(RunTool(run).exit_code, 0u);
  EXPECT_EQ(Read("out.txt"), " a\r\n b\r\n");
}

}  // namespace
