// The built executable, run as a user runs it: each test works in a fresh
// scratch directory and looks at the exact bytes of the files, of both
// standard streams and at the exit status.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "e2e_checks.h"
#include "posix_acl.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "shown.h"
#include "test_text.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;
using inset_test::BuiltProgram;
using inset_test::CaseName;
using inset_test::FailedWith;
using inset_test::PrintTo;  // found with the rows of this file's tables
using inset_test::ReadFile;
using inset_test::RepeatedTo;
using inset_test::SameBytes;
using inset_test::Succeeded;
using inset_test::RunTool;
using inset_test::ShownRun;
using inset_test::ToolCommand;
using inset_test::ToolHasEnded;
using inset_test::ToolOptions;
using inset_test::ToolResult;
using inset_test::WriteAll;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr char kNoSuchFile[] = "No such file or directory";
constexpr char kIsDirectory[] = "Is a directory";
constexpr char kLockedText[] = "Resource temporarily unavailable";  // EAGAIN

// A sanitizer runtime reserves terabytes of address space as it starts: no
// address-space limit leaves it room to start at all.
#ifdef INSET_SANITIZE
constexpr const char* kNoAddressSpaceLimit =
    "a sanitizer build cannot run under an address-space limit";
#elif defined(INSET_EMULATOR)
// qemu-user ignores a program's setrlimit(RLIMIT_AS), which would bound the
// emulator itself: no limit reaches the tool that way.
constexpr const char* kNoAddressSpaceLimit =
    "qemu-user ignores setrlimit(RLIMIT_AS): no address-space limit reaches the tool";
#else
constexpr const char* kNoAddressSpaceLimit = nullptr;
#endif

// A directory tree as path (relative to the scratch directory) -> what is
// there: a file's bytes, or one of the two markers below.
using Tree = std::map<std::string, std::string>;
const std::string kDirectoryMark = "\x01<directory>";
std::string LinkTo(const std::string& target) { return "\x01<link> " + target; }
// Made as a hard link to `target`; a snapshot shows it as the bytes it holds.
std::string HardLinkTo(const std::string& target) {
  return "\x01<hard link> " + target;
}



class InsetTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()) << "no scratch directory"; }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // `text` with every "{dir}" replaced by the scratch directory.
  std::string Expand(std::string text) const {
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) {
      text.replace(at, 5, dir_);
    }
    return text;
  }

  void Make(const Tree& tree) const {
    for (const auto& [name, what] : tree) {
      const fs::path path = Path(name);
      fs::create_directories(path.parent_path());
      if (what == kDirectoryMark) {
        fs::create_directory(path);
      } else if (what.rfind(LinkTo(""), 0) == 0) {
        fs::create_symlink(what.substr(LinkTo("").size()), path);
      } else if (what.rfind(HardLinkTo(""), 0) == 0) {
        fs::create_hard_link(Path(what.substr(HardLinkTo("").size())), path);
      } else {
        WriteFile(name, what);
      }
    }
  }

  // Everything in the scratch directory; links are not followed.
  Tree Snapshot() const {
    Tree tree;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_)) {
      const std::string name = entry.path().lexically_relative(dir_).string();
      if (entry.is_symlink()) {
        tree[name] = LinkTo(fs::read_symlink(entry.path()).string());
      } else if (entry.is_directory()) {
        tree[name] = kDirectoryMark;
      } else {
        tree[name] = ReadFile(entry.path()).value_or("<unreadable>");
      }
    }
    return tree;
  }

  void WriteFile(const std::string& name, const std::string& bytes) const {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << name;
  }

  std::optional<std::string> Read(const std::string& name) const {
    return ReadFile(Path(name));
  }

  // inset with `args` after its own name, started in the scratch directory.
  ToolResult Inset(const std::vector<std::string>& args,
                   ToolOptions options = {}) const {
    std::vector<std::string> argv{"inset"};
    for (const std::string& arg : args) argv.push_back(Expand(arg));
    options.working_directory = dir_;
    return RunTool(INSET_EXE, argv, options);
  }

  const inset_test::ScratchDir scratch_{"inset_e2e"};
  const std::string dir_ = scratch_.path();
};

// ---------------------------------------------------------------------------
// Line ends and bytes, input file to output file.

struct SplitCase {
  const char* name;
  std::string input;
  std::string output;
};

std::string EveryByteButLineEnds() {
  std::string bytes;
  for (int byte = 0x01; byte <= 0xFF; ++byte) {
    if (byte != '\r' && byte != '\n') bytes += static_cast<char>(byte);
  }
  return bytes;
}

const SplitCase kSplitCases[] = {
    {"Empty", "", ""},
    {"NoLineEnd", "ab", " ab\r\n"},
    {"CrLf", "a\r\nb", " a\r\n b\r\n"},
    {"CrLfAtEnd", "a\r\n", " a\r\n"},
    {"Lf", "a\nb\n", " a\r\n b\r\n"},
    {"Cr", "a\rb\r", " a\r\n b\r\n"},
    {"LfCr", "a\n\rb", " a\r\n \r\n b\r\n"},
    {"CrCrLf", "a\r\r\nb", " a\r\n \r\n b\r\n"},
    {"TwoCrLf", "a\r\n\r\n", " a\r\n \r\n"},
    {"OnlyCrLf", "\r\n", " \r\n"},
    {"ThreeLf", "\n\n\n", " \r\n \r\n \r\n"},
    {"ZeroEndsText", "a\0b\r\nc"s, " a\r\n"},
    {"ZeroBetweenCrAndLf", "a\r\0\nb"s, " a\r\n"},
    {"ZeroFirst", "\0a\r\n"s, ""},
    {"OnlyZeroBytes", std::string(70000, '\0'), ""},
    {"ByteOrderMarkStays", "\xEF\xBB\xBF" "a\r\n", " \xEF\xBB\xBF" "a\r\n"},
    {"SpaceTabEofByteHighByte", " \ta\x1A\xFF", "  \ta\x1A\xFF\r\n"},
    {"LfEndsMissingLastEnd", "ab\n\nc", " ab\r\n \r\n c\r\n"},
    {"EveryOtherByteUnchanged", EveryByteButLineEnds(),
     " " + EveryByteButLineEnds() + "\r\n"},
    // Line ends on and across 16-byte boundaries, and right at the end.
    {"LongLines",
     std::string(15, 'a') + "\r\n" + std::string(32, 'b') + "\r" +
         std::string(16, 'c') + "\n\r",
     " " + std::string(15, 'a') + "\r\n " + std::string(32, 'b') + "\r\n " +
         std::string(16, 'c') + "\r\n \r\n"},
};

class SplitTest : public InsetTest,
                  public testing::WithParamInterface<SplitCase> {};

TEST_P(SplitTest, OutputHoldsEveryLineIndentedAndEndedByCrLf) {
  const SplitCase& c = GetParam();
  WriteFile("in.txt", c.input);

  EXPECT_TRUE(Succeeded(Inset({"in.txt", "out.txt"})));
  EXPECT_EQ(Read("out.txt"), c.output);  // also present when empty
  EXPECT_EQ(Read("in.txt"), c.input);
}

INSTANTIATE_TEST_SUITE_P(Inset, SplitTest, testing::ValuesIn(kSplitCases),
                         CaseName());

TEST_F(InsetTest, LfEndedInputGivesTheTwelveBytes) {
  WriteFile("in.txt", "\x61\x62\x0A\x0A\x63");
  ASSERT_TRUE(Succeeded(Inset({"in.txt", "out.txt"})));
  EXPECT_EQ(Read("out.txt"), "\x20\x61\x62\x0D\x0A\x20\x0D\x0A\x20\x63\x0D\x0A"s);
}

TEST_F(InsetTest, RunningOnItsOwnOutputAddsOneMoreSpace) {
  WriteFile("in.txt", "a\r\n\tb\n\nc");
  ASSERT_TRUE(Succeeded(Inset({"in.txt", "once.txt"})));
  ASSERT_EQ(Read("once.txt"), " a\r\n \tb\r\n \r\n c\r\n");
  ASSERT_TRUE(Succeeded(Inset({"once.txt", "twice.txt"})));
  EXPECT_EQ(Read("twice.txt"), "  a\r\n  \tb\r\n  \r\n  c\r\n");
}

// A large input is read in pieces into a store reserved for its lines, or,
// where the address space will not give that much at once, into a store
// that grows as it fills. Either way nothing may go missing. Lines of many
// lengths put every border anywhere.
TEST_F(InsetTest, InputOfOverAHundredMegabytesComesOutWhole) {
  const char* const kEnds[] = {"\n", "\r\n", "\r"};
  constexpr std::size_t kInputSize = 130 * kMiB;
  std::string expected;
  expected.reserve(kInputSize + kInputSize / 8);
  {
    std::ofstream in(Path("in.txt"), std::ios::binary);
    std::string chunk;
    for (std::size_t i = 0, written = 0; written < kInputSize; ++i) {
      const std::string line((i * 7919) % 211, static_cast<char>('a' + i % 26));
      // An empty line ends in CR LF: after a CR, a lone LF would join it.
      chunk.append(line).append(line.empty() ? "\r\n" : kEnds[i % 3]);
      expected.append(" ").append(line).append("\r\n");
      if (chunk.size() >= kMiB) {
        in.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        written += chunk.size();
        chunk.clear();
      }
    }
    in.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    ASSERT_TRUE(in.good());
  }

  // Room for the input and the lines side by side, not for three inputs.
  for (const std::optional<rlim_t> limit :
       {std::optional<rlim_t>(), std::optional<rlim_t>(kInputSize * 5 / 2)}) {
    SCOPED_TRACE(limit ? "address space limited" : "address space unlimited");
    if (limit && kNoAddressSpaceLimit) GTEST_SKIP() << kNoAddressSpaceLimit;
    ToolOptions options;
    options.address_space_limit = limit;
    ASSERT_TRUE(Succeeded(Inset({"in.txt", "out.txt"}, options)));
    const std::optional<std::string> out = Read("out.txt");
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(SameBytes(*out, expected));
  }
}

// ---------------------------------------------------------------------------
// Runs that succeed: what the directory holds before and after.

struct RunCase {
  const char* name;
  Tree before;
  std::vector<std::string> args;
  Tree after;
};

const RunCase kRunCases[] = {
    {"ThreeArguments", {{"in.txt", "a\nb"}}, {"in.txt", "out.txt", "extra.txt"},
     {{"in.txt", "a\nb"}, {"out.txt", " a\r\n b\r\n"}}},
    {"FiveArguments", {{"in.txt", "a\nb"}}, {"in.txt", "out.txt", "", "in.txt", "x"},
     {{"in.txt", "a\nb"}, {"out.txt", " a\r\n b\r\n"}}},
    {"NamesWithSpacesAndPercentSigns",
     {{"my in %s %d%%.txt", "x\n"}},
     {"my in %s %d%%.txt", " out %n %x .txt"},
     {{"my in %s %d%%.txt", "x\n"}, {" out %n %x .txt", " x\r\n"}}},
    {"RelativeNamesInSubdirectory",
     {{"sub", kDirectoryMark}, {"sub/in.txt", "a"}},
     {"sub/in.txt", "sub/out.txt"},
     {{"sub", kDirectoryMark}, {"sub/in.txt", "a"}, {"sub/out.txt", " a\r\n"}}},
    {"AbsoluteNames", {{"in.txt", "a"}}, {"{dir}/in.txt", "{dir}/out.txt"},
     {{"in.txt", "a"}, {"out.txt", " a\r\n"}}},
    {"LongerOutputIsReplacedWhole",
     {{"in.txt", "a"}, {"out.txt", std::string(1000, 'x') + "\n"}},
     {"in.txt", "out.txt"},
     {{"in.txt", "a"}, {"out.txt", " a\r\n"}}},
    {"SameName", {{"f.txt", "a\nb"}}, {"f.txt", "f.txt"},
     {{"f.txt", " a\r\n b\r\n"}}},
    {"SameFileInputThroughLink",
     {{"f.txt", "a\nb"}, {"link.txt", LinkTo("f.txt")}},
     {"link.txt", "f.txt"},
     {{"f.txt", " a\r\n b\r\n"}, {"link.txt", LinkTo("f.txt")}}},
    {"SameFileOutputThroughLink",
     {{"f.txt", "a\nb"}, {"link.txt", LinkTo("f.txt")}},
     {"f.txt", "link.txt"},
     {{"f.txt", " a\r\n b\r\n"}, {"link.txt", LinkTo("f.txt")}}},
    {"SameFileRelativeAndAbsolute", {{"f.txt", "a\nb"}}, {"f.txt", "{dir}/f.txt"},
     {{"f.txt", " a\r\n b\r\n"}}},
    {"SameFileTwoRelativePaths",
     {{"f.txt", "a\nb"}, {"sub", kDirectoryMark}}, {"sub/../f.txt", "./f.txt"},
     {{"f.txt", " a\r\n b\r\n"}, {"sub", kDirectoryMark}}},
    // Both names stay one file: written through the one, the other holds
    // the same bytes.
    {"SameFileThroughHardLink",
     {{"f.txt", "a\nb"}, {"hard.txt", HardLinkTo("f.txt")}},
     {"hard.txt", "f.txt"},
     {{"f.txt", " a\r\n b\r\n"}, {"hard.txt", " a\r\n b\r\n"}}},
};

class RunTest : public InsetTest, public testing::WithParamInterface<RunCase> {};

TEST_P(RunTest, LeavesExactlyTheIndentedOutput) {
  const RunCase& c = GetParam();
  Make(c.before);

  EXPECT_TRUE(Succeeded(Inset(c.args)));
  const Tree after = Snapshot();
  EXPECT_EQ(after, c.after) << "holds:\n" << ShownTree(after);
}

INSTANTIATE_TEST_SUITE_P(Inset, RunTest, testing::ValuesIn(kRunCases),
                         CaseName());

// ---------------------------------------------------------------------------
// Runs that fail: the exact report, and nothing in the directory changes.

struct FailureCase {
  const char* name;
  Tree before;
  std::vector<std::string> args;
  const char* class_name;
  std::string message;  // "{dir}" stands for the scratch directory
};

const FailureCase kFailureCases[] = {
    {"NoArguments", {{"in.txt", "a"}}, {}, "EFOpenError",
     "Cannot open file \"\". "s + kNoSuchFile},
    {"OneArgument", {{"in.txt", "a\nb"}}, {"in.txt"}, "EFCreateError",
     "Cannot create file \"\". "s + kNoSuchFile},
    {"MissingInput", {}, {"missing.txt", "out.txt"}, "EFOpenError",
     "Cannot open file \"{dir}/missing.txt\". "s + kNoSuchFile},
    {"MissingInputInSubdirectory", {{"sub", kDirectoryMark}},
     {"sub/missing.txt", "out.txt"}, "EFOpenError",
     "Cannot open file \"{dir}/sub/missing.txt\". "s + kNoSuchFile},
    {"MissingInputAbsolute", {}, {"{dir}/missing.txt", "out.txt"}, "EFOpenError",
     "Cannot open file \"{dir}/missing.txt\". "s + kNoSuchFile},
    {"MissingInputWithSpacesAndPercentSigns", {}, {"100% %s %d.txt", "out.txt"},
     "EFOpenError", "Cannot open file \"{dir}/100% %s %d.txt\". "s + kNoSuchFile},
    {"InputIsDirectory", {{"adir", kDirectoryMark}, {"out.txt", "keep"}},
     {"adir", "out.txt"}, "EFOpenError",
     "Cannot open file \"{dir}/adir\". "s + kIsDirectory},
    {"OutputInMissingDirectory", {{"in.txt", "a"}}, {"in.txt", "nodir/out.txt"},
     "EFCreateError", "Cannot create file \"{dir}/nodir/out.txt\". "s + kNoSuchFile},
    {"OutputIsDirectory", {{"in.txt", "a"}, {"odir", kDirectoryMark}},
     {"in.txt", "odir"}, "EFCreateError",
     "Cannot create file \"{dir}/odir\". "s + kIsDirectory},
    {"OutputDeviceFull", {{"in.txt", "a"}}, {"in.txt", "/dev/full"}, "EWriteError",
     "Stream write error"},
    // The process's own memory opens, but reading from its start fails (EIO):
    // the run stops there, and the output that exists keeps its content.
    {"InputReadFails", {{"out.txt", "keep"}}, {"/proc/self/mem", "out.txt"},
     "EReadError", "Stream read error"},
};

class FailureTest : public InsetTest,
                    public testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, ReportsExactlyAndChangesNothing) {
  const FailureCase& c = GetParam();
  Make(c.before);
  const Tree before = Snapshot();

  EXPECT_TRUE(FailedWith(Inset(c.args), c.class_name, Expand(c.message)));
  const Tree after = Snapshot();
  EXPECT_EQ(after, before) << "holds:\n" << ShownTree(after);
}

INSTANTIATE_TEST_SUITE_P(Inset, FailureTest, testing::ValuesIn(kFailureCases),
                         CaseName());

// ---------------------------------------------------------------------------
// Locks held elsewhere on the input or the output.

// Programs take record locks (fcntl); shell scripts take flock(2) locks
// (flock -x FILE command). The tool honours both.
enum class LockKind { kRecord, kFlock };

struct LockCase {
  const char* name;
  const char* locked;  // the file the test holds a lock on
  LockKind kind;
  bool exclusive;
  const char* class_name;  // nullptr: the run succeeds
  const char* message;
};

const LockCase kLockCases[] = {
    {"InputReadLockedIsShared", "in.txt", LockKind::kRecord, false, nullptr, nullptr},
    {"InputWriteLocked", "in.txt", LockKind::kRecord, true, "EFOpenError", "Cannot open file \"{dir}/in.txt\". "},
    {"OutputReadLocked", "out.txt", LockKind::kRecord, false, "EFCreateError", "Cannot create file \"{dir}/out.txt\". "},
    {"OutputWriteLocked", "out.txt", LockKind::kRecord, true, "EFCreateError", "Cannot create file \"{dir}/out.txt\". "},
    {"InputFlockSharedIsShared", "in.txt", LockKind::kFlock, false, nullptr, nullptr},
    {"InputFlockExclusive", "in.txt", LockKind::kFlock, true, "EFOpenError", "Cannot open file \"{dir}/in.txt\". "},
    {"OutputFlockShared", "out.txt", LockKind::kFlock, false, "EFCreateError", "Cannot create file \"{dir}/out.txt\". "},
    {"OutputFlockExclusive", "out.txt", LockKind::kFlock, true, "EFCreateError", "Cannot create file \"{dir}/out.txt\". "},
};

class LockTest : public InsetTest, public testing::WithParamInterface<LockCase> {};

TEST_P(LockTest, ConflictingLockRefusesTheFileAndKeepsItsContent) {
  const LockCase& c = GetParam();
  Make({{"in.txt", "a\nb"}, {"out.txt", "old output\n"}});
  // Locks of an open file description: they conflict with the tool's own
  // locks as another process's locks would.
  const int fd = open(Path(c.locked).c_str(), O_RDWR | O_CLOEXEC);
  // cppcheck-suppress resourceLeak ; a failed open leaves nothing to close
  ASSERT_GE(fd, 0);
  if (c.kind == LockKind::kRecord) {
    struct flock lock {};
    lock.l_type = c.exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    // cppcheck-suppress resourceLeak ; a failed test may keep it: the lock is on its own scratch file
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
  } else {
    // cppcheck-suppress resourceLeak ; as above
    ASSERT_EQ(flock(fd, c.exclusive ? LOCK_EX : LOCK_SH), 0);
  }

  const ToolResult result = Inset({"in.txt", "out.txt"});
  close(fd);

  if (c.class_name == nullptr) {
    EXPECT_TRUE(Succeeded(result));
    EXPECT_EQ(Read("out.txt"), " a\r\n b\r\n");
  } else {
    EXPECT_TRUE(FailedWith(result, c.class_name, Expand(c.message) + kLockedText));
    EXPECT_EQ(Read("out.txt"), "old output\n");
  }
  EXPECT_EQ(Read("in.txt"), "a\nb");
}

INSTANTIATE_TEST_SUITE_P(Inset, LockTest, testing::ValuesIn(kLockCases),
                         CaseName());

// ---------------------------------------------------------------------------
// A user who may not write the output. Root may write any file, so the tool
// runs as nobody.

TEST_F(InsetTest, ReadOnlyOutputIsRefusedToUserWhoIsNotRoot) {
  constexpr char kSetpriv[] = "/usr/bin/setpriv";
  if (geteuid() != 0) GTEST_SKIP() << "only root can run the tool as nobody";
  if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << kSetpriv << " is missing";
  // nobody must reach the scratch directory, but may not write in it.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  for (fs::path at = dir_; at != at.root_path(); at = at.parent_path()) {
    if ((fs::status(at).permissions() & fs::perms::others_exec) == fs::perms::none) {
      GTEST_SKIP() << "nobody cannot reach " << at;
    }
  }
  Make({{"in.txt", "a\nb"}, {"out.txt", "old output\n"}, {"open.txt", "old"}});
  fs::permissions(Path("out.txt"), fs::perms::owner_read | fs::perms::group_read |
                                       fs::perms::others_read);
  fs::permissions(Path("open.txt"), fs::perms::all & ~fs::perms::owner_exec &
                                        ~fs::perms::group_exec & ~fs::perms::others_exec);
  const auto as_nobody = [&](const std::vector<std::string>& args) {
    ToolOptions options;
    options.working_directory = dir_;
    std::vector<std::string> argv = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                     "--clear-groups"};
    for (const std::string& word : ToolCommand(INSET_EXE)) argv.push_back(word);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(kSetpriv, argv, options);
  };
  // nobody must be able to start the tool where it was built: not so in a
  // directory only its owner may enter (a clone under /root) when the
  // emulator, already running as nobody, reads an ARM64 tool from there.
  // Without arguments the tool ends with its own report, whatever it may
  // write; anything else is its start failing.
  const ToolResult probe = as_nobody({});
  if (probe.err.rfind("Exception EFOpenError in module ", 0) != 0) {
    GTEST_SKIP() << "nobody cannot start " << INSET_EXE
                 << " (is a folder above it closed to others?): it gave exit status "
                 << probe.exit_status << ", signal " << probe.signal << " and "
                 << (probe.err.empty() ? "no message" : "the message: " + probe.err);
  }
  const Tree before = Snapshot();

  EXPECT_TRUE(FailedWith(as_nobody({"in.txt", "out.txt"}), "EFCreateError",
                         Expand("Cannot create file \"{dir}/out.txt\". Permission denied")));
  const Tree after = Snapshot();
  EXPECT_EQ(after, before) << "holds:\n" << ShownTree(after);

  // A file that lets everyone write it is written: it is the file that
  // refuses, not the way the tool was started.
  EXPECT_TRUE(Succeeded(as_nobody({"in.txt", "open.txt"})));
  EXPECT_EQ(Read("open.txt"), " a\r\n b\r\n");
}

// ---------------------------------------------------------------------------
// What OUT is besides its bytes: a replaced OUT keeps its permission bits,
// owner, group, extended attributes and ACL; a link to it stays a link; and
// where a new file could not be given all of it, or would change who may
// use the name (a second name, a directory the user may not write, a
// sticky one), OUT is written over and keeps its inode.

// An access ACL, as the kernel keeps it in system.posix_acl_access: the
// owner may read and write, the user nobody (65534) and the group may
// read, others nothing.
std::string AccessAcl() { return inset_test::PosixAcl(6, 4, 4, 4, 0); }

std::optional<std::string> Attribute(const std::string& path, const char* name) {
  char value[256];
  const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
  if (size < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(size));
}

// The tool run as nobody, in nobody's group alone, from `dir`.
ToolResult RunAsNobody(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                   "--clear-groups"};
  for (const std::string& word : ToolCommand(INSET_EXE)) argv.push_back(word);
  argv.insert(argv.end(), args.begin(), args.end());
  ToolOptions options;
  options.working_directory = dir;
  return RunTool("/usr/bin/setpriv", argv, options);
}

// Why nobody cannot run the tool on the files of `dir` here, or nothing
// when nobody can. setpriv still holds root's capabilities at its exec, so
// a program of this processor starts wherever it was built; qemu-user,
// started so, reads the ARM64 tool as nobody, and where a folder above it
// is closed to others (a clone under /root) it ends with status 1 and not a
// word. An IN that is not there, named by its absolute path, tells both
// apart: only a tool that has started and reached `dir` calls it missing.
std::optional<std::string> WhyNobodyCannotRunIn(const std::string& dir) {
  const std::string absent = dir + "/absent.txt";
  const ToolResult probe = RunAsNobody(dir, {absent, absent});
  if (probe.err.rfind("Exception EFOpenError in module ", 0) != 0) {
    return "nobody cannot start " + INSET_EXE + " (is a folder above it closed to others?): " +
           ShownRun(probe);
  }
  if (FailedWith(probe, "EFOpenError", "Cannot open file \"" + absent + "\". Permission denied")) {
    return "nobody cannot reach " + dir + " (is a folder above it closed to others?)";
  }
  // Any other report is the tool's own fault, for the runs to show.
  return std::nullopt;
}

TEST_F(InsetTest, ReplacedOutputKeepsWhatItWas) {
  constexpr char kSetpriv[] = "/usr/bin/setpriv";
  const bool root = geteuid() == 0;
  enum class Link { kNone, kRelative, kAbsolute, kHard };
  enum class Folder { kOwn, kNotWritable, kSticky };
  const struct {
    const char* name;
    mode_t mode;
    bool other_owner;  // owner and group nobody's (only root may give them)
    const char* attribute;  // a user.* extended attribute, or none
    bool acl;
    Link link;
    Folder folder;  // the last two run the tool as nobody
    bool written_over;
  } kCases[] = {
      {"mode 0600", 0600, false, nullptr, false, Link::kNone, Folder::kOwn, false},
      {"mode 0640", 0640, false, nullptr, false, Link::kNone, Folder::kOwn, false},
      {"mode 2755", 02755, false, nullptr, false, Link::kNone, Folder::kOwn, false},
      {"another user's", 0644, true, nullptr, false, Link::kNone, Folder::kOwn, false},
      {"an extended attribute", 0644, false, "kept", false, Link::kNone, Folder::kOwn, false},
      {"an ACL", 0640, false, nullptr, true, Link::kNone, Folder::kOwn, false},
      {"a relative link", 0640, false, nullptr, false, Link::kRelative, Folder::kOwn, false},
      {"an absolute link", 0640, false, nullptr, false, Link::kAbsolute, Folder::kOwn, false},
      {"a second name", 0640, false, nullptr, false, Link::kHard, Folder::kOwn, true},
      {"a folder nobody may not write", 0666, false, nullptr, false, Link::kNone,
       Folder::kNotWritable, true},
      {"a sticky folder", 0666, false, nullptr, false, Link::kNone, Folder::kSticky, true},
  };
  const std::string input = "a\nb";
  const std::string output = " a\r\n b\r\n";
  // nobody must reach the scratch directory.
  if (root) {
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  std::optional<std::string> nobody_cannot;
  if (!root) {
    nobody_cannot = "only root can run the tool as nobody";
  } else if (access(kSetpriv, X_OK) != 0) {
    nobody_cannot = std::string(kSetpriv) + " is missing";
  } else {
    nobody_cannot = WhyNobodyCannotRunIn(dir_);
  }
  // The runs that cannot be made here, under their reason: the test says
  // so at its end instead of passing as if they had been checked.
  std::map<std::string, std::vector<std::string>> left_out;
  for (const auto& c : kCases) {
    for (const bool in_place : {false, true}) {
      const std::string run = std::string(c.name) + (in_place ? ", in place" : ", another file");
      SCOPED_TRACE(run);
      const bool as_nobody = c.folder != Folder::kOwn;
      if (c.other_owner && !root) {
        left_out["only root may give a file to another user"].push_back(run);
        continue;
      }
      if (as_nobody && nobody_cannot) {
        left_out[*nobody_cannot].push_back(run);
        continue;
      }
      const std::string folder = Path("d");
      fs::remove_all(folder);
      fs::create_directory(folder);
      const std::string file = folder + "/f.txt";
      const std::string in = in_place ? file : folder + "/in.txt";
      WriteFile("d/f.txt", in_place ? input : "old output\n");
      if (!in_place) WriteFile("d/in.txt", input);
      // The name the tool is given for OUT.
      std::string out = file;
      if (c.link == Link::kRelative || c.link == Link::kAbsolute) {
        out = folder + "/link";
        fs::create_symlink(c.link == Link::kRelative ? "f.txt" : file, out);
      } else if (c.link == Link::kHard) {
        fs::create_hard_link(file, folder + "/second");
      }
      ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
      if (c.other_owner) {
        ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
      }
      if (c.attribute != nullptr &&
          setxattr(file.c_str(), "user.inset", c.attribute, std::strlen(c.attribute), 0) != 0) {
        left_out["the scratch directory's file system takes no user.* attribute: " +
                 std::string(std::strerror(errno))]
            .push_back(run);
        continue;
      }
      if (c.acl && setxattr(file.c_str(), "system.posix_acl_access", AccessAcl().data(),
                            AccessAcl().size(), 0) != 0) {
        left_out["the scratch directory's file system takes no ACL: " +
                 std::string(std::strerror(errno))]
            .push_back(run);
        continue;
      }
      if (as_nobody) {
        ASSERT_EQ(chmod(folder.c_str(), c.folder == Folder::kSticky ? 01777 : 0755), 0);
        if (!in_place) {
          ASSERT_EQ(chmod(in.c_str(), 0644), 0);
        }
      }
      struct stat before {};
      ASSERT_EQ(stat(file.c_str(), &before), 0);
      const std::optional<std::string> acl_before = Attribute(file, "system.posix_acl_access");

      const std::vector<std::string> args = {
          c.link == Link::kNone || c.link == Link::kHard || !in_place ? in : out, out};
      ToolResult result;
      if (as_nobody) {
        result = RunAsNobody(dir_, args);
      } else {
        std::vector<std::string> argv = ToolCommand(INSET_EXE);
        argv.insert(argv.end(), args.begin(), args.end());
        ToolOptions options;
        options.working_directory = dir_;
        result = RunTool(argv[0], argv, options);
      }
      ASSERT_TRUE(Succeeded(result));
      EXPECT_EQ(ReadFile(file), output);
      struct stat after {};
      ASSERT_EQ(stat(file.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
      if (c.written_over) {
        EXPECT_EQ(after.st_ino, before.st_ino);
      }
      if (c.attribute != nullptr) {
        EXPECT_EQ(Attribute(file, "user.inset"), c.attribute);
      }
      EXPECT_EQ(Attribute(file, "system.posix_acl_access"), acl_before);
      if (c.link == Link::kRelative || c.link == Link::kAbsolute) {
        EXPECT_TRUE(fs::is_symlink(out));
      }
      if (c.link == Link::kHard) {
        struct stat second {};
        ASSERT_EQ(stat((folder + "/second").c_str(), &second), 0);
        EXPECT_EQ(second.st_ino, after.st_ino);
        EXPECT_EQ(ReadFile(folder + "/second"), output);
      }
      // Nothing beside what was there.
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      std::vector<std::string> expected = {"f.txt"};
      if (!in_place) expected.insert(expected.begin(), "in.txt");
      if (c.link == Link::kHard) expected.push_back("second");
      if (c.link == Link::kRelative || c.link == Link::kAbsolute) expected.push_back("link");
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(names, expected);
      ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    }
  }
  if (!left_out.empty()) {
    std::string shown;
    for (const auto& [reason, runs] : left_out) {
      shown += "\n";
      for (const std::string& run : runs) shown += run + (&run == &runs.back() ? "" : "; ");
      shown += " (" + reason + ")";
    }
    GTEST_SKIP() << "the other runs were made; these were left out:" << shown;
  }
}

// ---------------------------------------------------------------------------
// Inputs whose size cannot be known in advance.

TEST_F(InsetTest, InputFromFifoIsReadToItsEnd) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  // More than a pipe holds at once, so the tool reads it in several parts.
  std::string input;
  std::string expected;
  for (int i = 0; input.size() < std::size_t{300} * 1024; ++i) {
    const std::string line = "line " + std::to_string(i);
    input += line + (i % 2 == 0 ? "\n" : "\r\n");
    expected += " " + line + "\r\n";
  }
  // A reader of the test's own keeps the pipe alive, so that the writer
  // never waits for the tool to open it and the tool, whenever it opens it,
  // finds everything still there.
  const int keeper = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(keeper, 0);
  bool written = false;
  std::thread writer([&] {
    const int fd = open(Path("fifo").c_str(), O_WRONLY | O_CLOEXEC);
    written = fd >= 0 && WriteAll(fd, input);
    if (fd >= 0) close(fd);
  });

  const ToolResult result = Inset({"fifo", "out.txt"});
  // Whatever the tool left unread, so that the writer can finish.
  fcntl(keeper, F_SETFL, 0);
  char drain[65536];
  while (read(keeper, drain, sizeof drain) > 0) {
  }
  writer.join();
  close(keeper);

  EXPECT_TRUE(written);
  EXPECT_TRUE(Succeeded(result));
  const std::optional<std::string> out = Read("out.txt");
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(SameBytes(*out, expected));
}

// /proc files claim a size of 0 yet hold text.
TEST_F(InsetTest, InputFromProcFileIsReadToItsEnd) {
  for (const char* name : {"/proc/sys/kernel/ostype", "/proc/sys/kernel/osrelease"}) {
    SCOPED_TRACE(name);
    const std::optional<std::string> content = ReadFile(name);
    ASSERT_TRUE(content.has_value());
    // One line ended by LF: the expected output is that line indented.
    ASSERT_FALSE(content->empty());
    ASSERT_EQ(content->find_first_of("\r\n\0"s), content->size() - 1);
    ASSERT_EQ(content->back(), '\n');

    ASSERT_TRUE(Succeeded(Inset({name, "out.txt"})));
    std::string expected = " ";
    expected.append(*content, 0, content->size() - 1).append("\r\n");
    EXPECT_EQ(Read("out.txt"), expected);
  }
}

TEST_F(InsetTest, InputFromDevZeroIsEmptyText) {
  // Its first byte, 0x00, ends the text. The limit turns a tool that reads
  // on forever into a failure instead of a hang; under qemu-user, which
  // sets no such limit, the time limit does.
#ifdef INSET_SANITIZE
  GTEST_SKIP() << kNoAddressSpaceLimit;
#endif
  ToolOptions options;
  options.address_space_limit = 512 * kMiB;
#ifdef INSET_EMULATOR
  options.hang_limit_seconds = 120;
#endif
  EXPECT_TRUE(Succeeded(Inset({"/dev/zero", "out.txt"}, options)));
  EXPECT_EQ(Snapshot(), (Tree{{"out.txt", ""}}));
}

// The input named as a shell names `<(command)`: /dev/fd/N, the read end of
// a pipe that the command writes.
struct PipeCase {
  const char* name;
  const char* command;  // its standard output is the input
  std::string output;   // what out.txt, first holding old output, holds after
  std::optional<rlim_t> limit = std::nullopt;
  const char* class_name = nullptr;  // nullptr: the run succeeds
  const char* message = nullptr;
};

const PipeCase kPipeCases[] = {
    {"Nothing", "true", ""},
    {"MixedLineEnds", R"(printf 'a\nb\r\nc\rd')", " a\r\n b\r\n c\r\n d\r\n"},
    {"ZeroEndsText", R"(printf 'a\nb\0c\n')", " a\r\n b\r\n"},
    // More than a pipe holds at once: the text comes in many parts.
    {"ManyParts", "yes line | head -n 100000", RepeatedTo(" line\r\n", std::size_t{100000} * 7)},
    // A text that never ends cannot be held: memory runs out while reading.
    {"EndlessIsOutOfMemory", "yes", "old output\n", 64 * kMiB, "EOutOfMemory",
     "Out of memory"},
};

class PipeTest : public InsetTest, public testing::WithParamInterface<PipeCase> {};

TEST_P(PipeTest, InputFromProcessSubstitution) {
  const PipeCase& c = GetParam();
  constexpr char kBash[] = "/bin/bash";
  if (access(kBash, X_OK) != 0) GTEST_SKIP() << kBash << " is missing";
  if (c.limit && kNoAddressSpaceLimit) GTEST_SKIP() << kNoAddressSpaceLimit;
  Make({{"out.txt", "old output\n"}});
  ToolOptions options;
  options.working_directory = dir_;
  options.address_space_limit = c.limit;

  // bash makes the pipe and its writer, then becomes inset.
  std::vector<std::string> argv = {"bash", "-c",
                                   "exec \"$@\" <("s + c.command + ") out.txt", "bash"};
  for (const std::string& word : ToolCommand(INSET_EXE)) argv.push_back(word);
  const ToolResult result = RunTool(kBash, argv, options);
  if (c.class_name == nullptr) {
    EXPECT_TRUE(Succeeded(result));
  } else {
    EXPECT_TRUE(FailedWith(result, c.class_name, c.message));
  }
  const Tree after = Snapshot();
  EXPECT_TRUE(after == (Tree{{"out.txt", c.output}})) << "holds:\n" << ShownTree(after);
}

INSTANTIATE_TEST_SUITE_P(Inset, PipeTest, testing::ValuesIn(kPipeCases), CaseName());

// ---------------------------------------------------------------------------
// Exhausted memory.

// Each row runs out at one stage of the run, under an address-space limit
// sized from its input. There is no row for the join: the lines are
// indented where they were split, so the joined text is the lines as they
// stand and obtains no memory; no input can make that stage run out.

struct MemoryCase {
  const char* name;
  std::string pattern;  // the input is this, repeated to its size
  std::size_t size;
  rlim_t limit;
  bool output_is_input;  // else the output is another file, with old content
  // A file of one line this long, without a line end, comes out whole under
  // the same limit: the limit is no bar to a run as such.
  std::size_t line_that_fits;
};

constexpr std::size_t kReadSize = 64 * kMiB;
constexpr std::size_t kSplitSize = 64 * kMiB;
constexpr std::size_t kSplitSameFileSize = 32 * kMiB;

const MemoryCase kMemoryCases[] = {
    // The input text itself does not fit.
    {"WhileReading", "the quick brown fox jumps over the lazy dog\n", kReadSize,
     kReadSize / 2, false, 100},
    // The input text fits, but not beside its lines: these inputs are
    // nothing but line ends, and each comes out as three bytes.
    {"WhileSplitting", "\n", kSplitSize, 5 * kSplitSize / 2 + 16 * kMiB, false, kSplitSize},
    // The input, read and then short of memory for its lines, must come
    // through as it was: nothing is written before the whole text stands.
    {"WhileSplittingOutputIsInput", "\n", kSplitSameFileSize,
     5 * kSplitSameFileSize / 2 + 16 * kMiB, true, kSplitSameFileSize},
};

class MemoryTest : public InsetTest, public testing::WithParamInterface<MemoryCase> {};

TEST_P(MemoryTest, RunsOutAndChangesNothing) {
  if (kNoAddressSpaceLimit) GTEST_SKIP() << kNoAddressSpaceLimit;
  const MemoryCase& c = GetParam();
  WriteFile("in.txt", RepeatedTo(c.pattern, c.size));
  if (!c.output_is_input) WriteFile("out.txt", "old output\n");
  const Tree before = Snapshot();
  ToolOptions options;
  options.address_space_limit = c.limit;

  const char* const output = c.output_is_input ? "in.txt" : "out.txt";
  EXPECT_TRUE(FailedWith(Inset({"in.txt", output}, options), "EOutOfMemory",
                         "Out of memory"));
  const Tree after = Snapshot();
  EXPECT_TRUE(after == before) << "holds:\n" << ShownTree(after);
  fs::remove(Path("in.txt"));
  fs::remove(Path("out.txt"));

  const std::string line(c.line_that_fits, 'x');
  WriteFile("line.txt", line);
  const char* const line_output = c.output_is_input ? "line.txt" : "out.txt";
  ASSERT_TRUE(Succeeded(Inset({"line.txt", line_output}, options)));
  const std::optional<std::string> out = Read(line_output);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(SameBytes(*out, " " + line + "\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Inset, MemoryTest, testing::ValuesIn(kMemoryCases),
                         CaseName());

// Under every address-space limit from too small for the run to ample, a
// run whose blocks grow in steps completes or runs out of memory, leaving
// every file as it was. Near some limits one block has moved as it grew
// when the next could not: nothing may read it where it was. The limits
// are in KiB, as ulimit -v takes them, around those where the run first
// fits; the text is 20 MiB of line ends, read in place from a file and
// through a pipe.
TEST_F(InsetTest, EveryAddressSpaceLimitGivesTheOutputOrOutOfMemory) {
  if (kNoAddressSpaceLimit) GTEST_SKIP() << kNoAddressSpaceLimit;
  constexpr char kShell[] = "/bin/sh";
  if (access(kShell, X_OK) != 0) GTEST_SKIP() << kShell << " is missing";
  constexpr std::size_t kSize = 20 * kMiB;
  const std::string input(kSize, '\n');
  const std::string output = RepeatedTo(" \r\n", 3 * kSize);
  for (rlim_t kib = 50000; kib <= 80000; kib += 2500) {
    SCOPED_TRACE("ulimit -v " + std::to_string(kib));
    ToolOptions options;
    options.working_directory = dir_;
    options.address_space_limit = kib * 1024;

    WriteFile("io.txt", input);
    const ToolResult in_place = Inset({"io.txt", "io.txt"}, options);
    if (Succeeded(in_place)) {
      EXPECT_TRUE(SameBytes(Read("io.txt").value_or(""), output));
    } else {
      EXPECT_TRUE(FailedWith(in_place, "EOutOfMemory", "Out of memory"));
      EXPECT_TRUE(SameBytes(Read("io.txt").value_or(""), input));
    }

    std::vector<std::string> argv = {"sh", "-c", "cat io.txt | exec \"$@\" /dev/stdin out.txt",
                                     "sh"};
    WriteFile("io.txt", input);
    for (const std::string& word : ToolCommand(INSET_EXE)) argv.push_back(word);
    const ToolResult piped = RunTool(kShell, argv, options);
    if (Succeeded(piped)) {
      EXPECT_TRUE(SameBytes(Read("out.txt").value_or(""), output));
    } else {
      EXPECT_TRUE(FailedWith(piped, "EOutOfMemory", "Out of memory"));
      EXPECT_FALSE(Read("out.txt").has_value());
    }
    fs::remove(Path("out.txt"));
    if (HasFailure()) break;
  }
}

// ---------------------------------------------------------------------------
// Standard streams closed or unread at the start.

struct StreamCase {
  const char* name;
  bool close_stdout;
  bool close_stderr;
  bool stderr_reader_gone;
  Tree before;
  std::vector<std::string> args;
  int exit_status;
  Tree after;
  // A failure whose report still reaches standard error: nullptr when the
  // run succeeds or its report has nowhere to go.
  const char* class_name = nullptr;
  std::string message = {};
};

const Tree kInput{{"in.txt", "a\nb"}};
const Tree kInputAndOutput{{"in.txt", "a\nb"}, {"out.txt", " a\r\n b\r\n"}};
const Tree kInputAndOldOutput{{"in.txt", "a\nb"}, {"out.txt", "old output\n"}};

const StreamCase kStreamCases[] = {
    {"StdoutClosed", true, false, false, kInput, {"in.txt", "out.txt"}, 0, kInputAndOutput},
    {"StderrClosed", false, true, false, kInput, {"in.txt", "out.txt"}, 0, kInputAndOutput},
    {"BothClosed", true, true, false, kInput, {"in.txt", "out.txt"}, 0, kInputAndOutput},
    {"StderrClosedMissingInput", false, true, false, kInputAndOldOutput,
     {"missing.txt", "out.txt"}, 1, kInputAndOldOutput},
    {"BothClosedOutputIsDirectory", true, true, false,
     {{"in.txt", "a\nb"}, {"odir", kDirectoryMark}}, {"in.txt", "odir"}, 1,
     {{"in.txt", "a\nb"}, {"odir", kDirectoryMark}}},
    {"StderrClosedWriteError", false, true, false, kInput, {"in.txt", "/dev/full"}, 1, kInput},
    {"StderrReaderGone", false, false, true, kInput, {"in.txt", "out.txt"}, 0, kInputAndOutput},
    {"StderrReaderGoneMissingInput", false, false, true, kInputAndOldOutput,
     {"missing.txt", "out.txt"}, 1, kInputAndOldOutput},
    // The report goes to standard error alone, whatever became of the other.
    {"StdoutClosedWriteError", true, false, false, kInput, {"in.txt", "/dev/full"}, 1,
     kInput, "EWriteError", "Stream write error"},
    {"StdoutClosedMissingInput", true, false, false, kInputAndOldOutput,
     {"missing.txt", "out.txt"}, 1, kInputAndOldOutput, "EFOpenError",
     "Cannot open file \"{dir}/missing.txt\". "s + kNoSuchFile},
};

class StreamTest : public InsetTest, public testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, ExitStatusAndFilesAreAsWithOpenStreams) {
  const StreamCase& c = GetParam();
  Make(c.before);
  ToolOptions options;
  options.close_stdout = c.close_stdout;
  options.close_stderr = c.close_stderr;
  options.stderr_reader_gone = c.stderr_reader_gone;

  const ToolResult result = Inset(c.args, options);
  if (c.class_name != nullptr) {
    EXPECT_TRUE(FailedWith(result, c.class_name, Expand(c.message)));
  } else {
    EXPECT_EQ(result.start_error, 0);
    EXPECT_TRUE(result.exited) << ShownRun(result);  // not killed by SIGPIPE
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
  // Nothing meant for a standard stream lands in a file of the run.
  const Tree after = Snapshot();
  EXPECT_EQ(after, c.after) << "holds:\n" << ShownTree(after);
}

INSTANTIATE_TEST_SUITE_P(Inset, StreamTest, testing::ValuesIn(kStreamCases),
                         CaseName());

// ---------------------------------------------------------------------------
// Pipes and FIFOs as the output, limits, signals.

// Lines of every kind of end, more than a pipe holds at once.
struct LongText {
  std::string input;
  std::string output;
};

LongText MakeLongText(std::size_t size) {
  LongText text;
  for (int i = 0; text.input.size() < size; ++i) {
    const std::string line = "line " + std::to_string(i);
    text.input += line + (i % 3 == 0 ? "\n" : i % 3 == 1 ? "\r\n" : "\r");
    text.output += " " + line + "\r\n";
  }
  return text;
}

// Everything that comes through `fd` until its writers have all gone.
std::string ReadToEnd(int fd) {
  std::string got;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST_F(InsetTest, OutputFifoWaitsForItsReaderAndGetsEverything) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  // Less than a pipe holds, and more.
  for (const std::size_t size : {std::size_t{10}, std::size_t{300} * 1024}) {
    SCOPED_TRACE(size);
    const LongText text = MakeLongText(size);
    WriteFile("in.txt", text.input);
    bool waited = false;
    std::string got;
    ToolOptions options;
    options.hang_limit_seconds = 60;
    options.while_running = [&](pid_t tool) {
      // A writer of a FIFO waits for its reader. One that read its own
      // FIFO would end at once, its output lost with the pipe.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      waited = !ToolHasEnded(tool);
      // A reader of a FIFO waits for its writer: none would come.
      if (!waited) return;
      const int fd = open(Path("fifo").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        got = ReadToEnd(fd);
        close(fd);
      }
    };

    EXPECT_TRUE(Succeeded(Inset({"in.txt", "fifo"}, options)));
    EXPECT_TRUE(waited);
    EXPECT_TRUE(SameBytes(got, text.output));
  }
}

// Stopped and continued while it waits on a full pipe (Ctrl+Z, then fg, on
// `inset IN /dev/stdout | less`), the tool's write comes back having taken
// part of its bytes: the rest follows, and the run completes.
TEST_F(InsetTest, StopAndContinueWhileWritingAPipeLosesNothing) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  const LongText text = MakeLongText(std::size_t{1} << 20);
  WriteFile("in.txt", text.input);
  bool stopped_while_full = false;
  std::string got;
  ToolOptions options;
  options.hang_limit_seconds = 120;
  options.while_running = [&](pid_t tool) {
    const int fd = open(Path("fifo").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // The pipe full, its writer waits in the middle of a write.
    int queued = 0;
    for (int i = 0; i < 6000 && !ToolHasEnded(tool); ++i) {
      if (ioctl(fd, FIONREAD, &queued) == 0 && queued >= 65536) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (queued >= 65536 && kill(tool, SIGSTOP) == 0) {
      stopped_while_full = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(tool, SIGCONT);
    }
    got = ReadToEnd(fd);
    close(fd);
  };
  const ToolResult result = Inset({"in.txt", "fifo"}, options);
  EXPECT_TRUE(Succeeded(result));
  EXPECT_TRUE(stopped_while_full);
  EXPECT_TRUE(SameBytes(got, text.output));
}

TEST_F(InsetTest, SignalWhileWaitingForAReaderEndsTheRunAtOnce) {
  // Nothing has been emptied yet: there is nothing to finish first. A
  // fault signal that another process sends is such a request too, not a
  // fault to report.
  WriteFile("in.txt", "a\n");
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  for (const int signal_number : {SIGTERM, SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(strsignal(signal_number));
    ToolOptions options;
    options.hang_limit_seconds = 60;
    options.while_running = [signal_number](pid_t tool) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(tool, signal_number);
    };
    const ToolResult result = Inset({"in.txt", "fifo"}, options);
    EXPECT_FALSE(result.exited) << ShownRun(result);
    EXPECT_EQ(result.signal, signal_number);
#ifdef INSET_EMULATOR
    // qemu-user tells of a program that a signal ended with a core, on its
    // own line; the tool writes nothing.
    const std::regex emulators_line("(qemu: uncaught target signal [^\n]*\n)?");
    EXPECT_TRUE(std::regex_match(result.err, emulators_line)) << ShownRun(result);
#else
    EXPECT_EQ(result.err, "");
#endif
  }
}

// OUT given as /dev/stdout, standard output a pipe to another command, as
// in `inset IN /dev/stdout | command`.
struct StdoutPipeCase {
  const char* name;
  const char* reader;       // the command that reads the pipe
  bool reader_reads_all;    // else it reads one byte and goes
};

const StdoutPipeCase kStdoutPipeCases[] = {
    {"ReaderTakesEverything", "cat > piped.txt", true},
    // The tool must not wait for ever, nor be killed by SIGPIPE: the write
    // fails and the report says so.
    {"ReaderGoesAfterOneByte", "head -c1 > piped.txt", false},
};

class StdoutPipeTest : public InsetTest,
                       public testing::WithParamInterface<StdoutPipeCase> {};

TEST_P(StdoutPipeTest, WritesToThePipeOrReportsItsEnd) {
  const StdoutPipeCase& c = GetParam();
  constexpr char kBash[] = "/bin/bash";
  if (access(kBash, X_OK) != 0) GTEST_SKIP() << kBash << " is missing";
  const LongText text = MakeLongText(std::size_t{1} << 20);
  WriteFile("in.txt", text.input);
  ToolOptions options;
  options.working_directory = dir_;
  // timeout ends a tool that hangs, and otherwise passes its status on.
  std::vector<std::string> argv = {
      "bash", "-c",
      "timeout -s KILL 60 \"$@\" in.txt /dev/stdout | "s + c.reader + "; exit ${PIPESTATUS[0]}",
      "bash"};
  for (const std::string& word : ToolCommand(INSET_EXE)) argv.push_back(word);
  const ToolResult result = RunTool(kBash, argv, options);
  if (c.reader_reads_all) {
    EXPECT_TRUE(Succeeded(result));
    EXPECT_TRUE(SameBytes(Read("piped.txt").value_or(""), text.output));
  } else {
    EXPECT_TRUE(FailedWith(result, "EWriteError", "Stream write error"));
    EXPECT_EQ(Read("piped.txt"), text.output.substr(0, 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Inset, StdoutPipeTest, testing::ValuesIn(kStdoutPipeCases),
                         CaseName());

// A source that sends a zero byte and then nothing for a long while (here,
// never): the text ended with the zero byte, so the tool does not wait.
TEST_F(InsetTest, ZeroByteFromASlowSourceEndsTheReadAtOnce) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  // Opened for reading and writing, the FIFO never reaches its end while
  // the test holds it.
  const int keeper = open(Path("fifo").c_str(), O_RDWR | O_CLOEXEC);
  // cppcheck-suppress resourceLeak ; a failed open leaves nothing to close
  ASSERT_GE(keeper, 0);
  const bool written = WriteAll(keeper, "a\nb\0cd"s);
  ToolOptions options;
  options.hang_limit_seconds = 60;
  // With nothing to read, the tool would only wait for its limit.
  const ToolResult result = written ? Inset({"fifo", "out.txt"}, options) : ToolResult{};
  close(keeper);
  ASSERT_TRUE(written);
  EXPECT_TRUE(Succeeded(result));
  EXPECT_EQ(Read("out.txt"), " a\r\n b\r\n");
}

// A file-size limit (ulimit -f) that the output would pass is found before
// OUT is touched, and reported as a write that falls short: OUT keeps every
// byte, even when it is the input.
struct FileSizeLimitCase {
  const char* name;
  rlim_t limit;  // bytes
  bool in_place;
};

const FileSizeLimitCase kFileSizeLimitCases[] = {
    // The first byte meets the limit: the OS would end the tool by SIGXFSZ.
    {"NoByteFits", 0, false},
    {"SomeBytesFit", 1000, false},
    // Between the input's size and the output's: the old way emptied the
    // file and cut it off at the limit.
    {"InPlaceBetweenInputAndOutput", 4500, true},
};

class FileSizeLimitTest : public InsetTest,
                          public testing::WithParamInterface<FileSizeLimitCase> {};

TEST_P(FileSizeLimitTest, OutputBeyondTheLimitIsAWriteErrorThatChangesNothing) {
  const FileSizeLimitCase& c = GetParam();
  const LongText text = MakeLongText(4096);
  ASSERT_LT(text.input.size(), c.in_place ? c.limit : 4096 + 100);
  ASSERT_GT(text.output.size(), c.limit);
  WriteFile("in.txt", text.input);
  WriteFile("out.txt", "old output\n");
  ToolOptions options;
  options.file_size_limit = c.limit;
  const std::string out = c.in_place ? "in.txt" : "out.txt";

  EXPECT_TRUE(FailedWith(Inset({"in.txt", out}, options), "EWriteError",
                         "Stream write error"));
  EXPECT_EQ(Read("out.txt"), "old output\n");
  EXPECT_EQ(Read("in.txt"), text.input);

  // A limit the output fits under lets the run complete.
  options.file_size_limit = text.output.size();
  EXPECT_TRUE(Succeeded(Inset({"in.txt", "out.txt"}, options)));
  EXPECT_EQ(Read("out.txt"), text.output);
}

INSTANTIATE_TEST_SUITE_P(Inset, FileSizeLimitTest,
                         testing::ValuesIn(kFileSizeLimitCases), CaseName());

// A request to end the process that comes while the output file is being
// rewritten waits until the write is done, then ends the process as it
// would have: the file is never left cut short, even when it was the input.
// Every signal whose default action ends a process is held, but for the
// tool's own faults and SIGKILL: a fault signal that another process sends
// is a request like the others, and so is SIGABRT.
struct HeldSignalCase {
  const char* name;
  int signal;
};

const HeldSignalCase kHeldSignalCases[] = {
    {"Term", SIGTERM},   {"Int", SIGINT},         {"Hup", SIGHUP},
    {"Quit", SIGQUIT},   {"Usr1", SIGUSR1},       {"Usr2", SIGUSR2},
    {"Alrm", SIGALRM},   {"Xcpu", SIGXCPU},       {"Vtalrm", SIGVTALRM},
    {"Prof", SIGPROF},   {"Realtime", SIGRTMIN + 4},
    {"Abrt", SIGABRT},   {"Segv", SIGSEGV},       {"Bus", SIGBUS},
    {"Ill", SIGILL},     {"Fpe", SIGFPE},         {"Trap", SIGTRAP},
    {"Sys", SIGSYS}};

// The state letter /proc gives the process, once a stop sent to it has
// taken effect or it has ended: 'T' stopped, 'Z' ended.
char ProcessState(pid_t process) {
  const std::string path = "/proc/" + std::to_string(process) + "/stat";
  for (;;) {
    const std::optional<std::string> stat = ReadFile(path);
    // "pid (name) S ...": the state follows the name's closing parenthesis.
    const std::size_t close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos || close + 2 >= stat->size()) return 'X';
    const char state = (*stat)[close + 2];
    if (state == 'T' || state == 't' || state == 'Z' || state == 'X') return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class HeldSignalTest : public InsetTest,
                       public testing::WithParamInterface<HeldSignalCase> {};

TEST_P(HeldSignalTest, RewriteInPlaceCompletesThenTheSignalEndsTheRun) {
  const HeldSignalCase& c = GetParam();
#ifdef INSET_EMULATOR
  for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) {
    if (c.signal == fault) {
      GTEST_SKIP() << "qemu-user does not always hand a fault signal sent from outside to "
                      "the program it runs: now and then the emulator itself ends by it, "
                      "mid-write (seen with SIGSEGV, SIGILL and SIGFPE)";
    }
  }
#endif
  // Large enough that writing it takes a while: the test sees the tool
  // writing and signals it before the write is done. Under the
  // emulator the tool runs ten times slower, and a quarter of it still
  // takes longer than natively.
#ifdef INSET_EMULATOR
  const LongText text = MakeLongText(16 * kMiB);
#else
  const LongText text = MakeLongText(64 * kMiB);
#endif
  bool signalled = false;
  ToolOptions options;
  options.hang_limit_seconds = 120;
  options.while_running = [&](pid_t tool) {
    while (!ToolHasEnded(tool)) {
      if (inset_test::WritesAReplacementIn(tool, dir_)) {
        // On a busy machine the tool may finish between the look and the
        // signal, and a process that has ended takes a signal without
        // complaint. So it is stopped first (SIGSTOP cannot be held): only
        // a tool seen stopped, not ended, was still writing when signalled.
        if (kill(tool, SIGSTOP) != 0) return;
        const char state = ProcessState(tool);
        if (state == 'T' || state == 't') signalled = kill(tool, c.signal) == 0;
        kill(tool, SIGCONT);
        return;
      }
    }
  };

  // On a busy machine the watcher may not run while the file is being
  // written: such a run shows nothing, and is made again.
  ToolResult result;
  for (int attempt = 0; attempt < 5 && !signalled; ++attempt) {
    WriteFile("f.txt", text.input);
    result = Inset({"f.txt", "f.txt"}, options);
  }
  ASSERT_TRUE(signalled) << "the tool ended before it was seen writing, five times";
  EXPECT_FALSE(result.exited) << ShownRun(result);
  EXPECT_EQ(result.signal, c.signal);
  EXPECT_TRUE(SameBytes(Read("f.txt").value_or(""), text.output));
}

INSTANTIATE_TEST_SUITE_P(Inset, HeldSignalTest, testing::ValuesIn(kHeldSignalCases),
                         CaseName());

// A memory control group (cgroup v1, as this test finds it mounted) whose
// limit is below what a run needs in memory.
class MemoryGroupTest : public InsetTest {
 protected:
  static constexpr char kHierarchy[] = "/sys/fs/cgroup/memory";

  void SetUp() override {
    InsetTest::SetUp();
    // A group measures everything its members fill: a sanitizer's runtime,
    // or the emulator running the tool, would be measured beside the tool.
#ifdef INSET_SANITIZE
    GTEST_SKIP() << "a sanitizer build's runtime fills memory of its own";
#elif defined(INSET_EMULATOR)
    GTEST_SKIP() << "under qemu-user the emulator's own memory counts in the group";
#endif
    if (access(kHierarchy, W_OK) != 0) {
      GTEST_SKIP() << "no writable memory control group hierarchy at " << kHierarchy;
    }
    group_ = std::string(kHierarchy) + "/inset_e2e." + std::to_string(getpid()) + "." +
             fs::path(dir_).filename().string();
    ASSERT_EQ(mkdir(group_.c_str(), 0755), 0) << group_;
    const std::string limit = std::to_string(kLimit);
    std::ofstream(group_ + "/memory.limit_in_bytes") << limit;
    ASSERT_EQ(ReadFile(group_ + "/memory.limit_in_bytes"), limit + "\n");
  }

  void TearDown() override {
    if (!group_.empty()) rmdir(group_.c_str());
    InsetTest::TearDown();
  }

  ToolResult InsetInGroup(const std::vector<std::string>& args) const {
    ToolOptions options;
    options.join_group = group_ + "/cgroup.procs";
    return Inset(args, options);
  }

  static constexpr std::size_t kLimit = 200 * kMiB;
  std::string group_;
};

// A run whose output the group cannot hold is laid out on disk instead:
// beside a regular OUT, in the file that becomes OUT, whatever $TMPDIR
// is; for a pipe as OUT, in $TMPDIR. Where no file can be had for it
// either, it is refused and changes nothing.
TEST_F(MemoryGroupTest, RunThatCannotFitGoesToDiskOrIsRefused) {
  const struct {
    const char* name;
    std::string pattern;
    std::size_t size;
    std::string indented;
  } kCases[] = {
      // The input alone does not fit.
      {"LargeInput", "the quick brown fox jumps over the lazy dog\n", 300 * kMiB,
       " the quick brown fox jumps over the lazy dog\r\n"},
      // The input fits, but not its lines: every byte is a line of its own,
      // and comes out as three.
      {"ManyLines", "\n", 80 * kMiB, " \r\n"},
  };
  const struct {
    const char* name;
    bool has_temp;
    bool to_pipe;  // OUT is /dev/stdout, a pipe
  } kWays[] = {
      {"beside OUT, without a temporary directory", false, false},
      {"to a pipe, in the temporary directory", true, true},
      {"to a pipe, without a temporary directory", false, true},
  };
  const char* const before = getenv("TMPDIR");
  const std::optional<std::string> tmpdir_before =
      before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  const std::string temp = Path("tmp");
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
  for (const auto& c : kCases) {
    // Whole lines only, so that the output is the indented line as often.
    const std::size_t lines = c.size / c.pattern.size();
    const std::string input = RepeatedTo(c.pattern, lines * c.pattern.size());
    const std::string output = RepeatedTo(c.indented, lines * c.indented.size());
    WriteFile("in.txt", input);
    for (const auto& way : kWays) {
      SCOPED_TRACE(std::string(c.name) + ", " + way.name);
      WriteFile("out.txt", "old output\n");
      setenv("TMPDIR", way.has_temp ? temp.c_str() : Path("missing").c_str(), 1);
      const ToolResult result =
          InsetInGroup({"in.txt", way.to_pipe ? "/dev/stdout" : "out.txt"});
      if (!way.to_pipe) {
        EXPECT_TRUE(Succeeded(result));
        EXPECT_TRUE(SameBytes(Read("out.txt").value_or(""), output));
      } else if (way.has_temp) {
        EXPECT_TRUE(result.exited && result.exit_status == 0 && result.err.empty())
            << ShownRun(result);
        EXPECT_TRUE(SameBytes(result.out, output));
        EXPECT_EQ(Read("out.txt"), "old output\n");
      } else {
        EXPECT_TRUE(FailedWith(result, "EOutOfMemory", "Out of memory"));
        EXPECT_EQ(Read("out.txt"), "old output\n");
      }
      EXPECT_TRUE(fs::is_empty(temp));
      EXPECT_TRUE(SameBytes(Read("in.txt").value_or(""), input));
    }
  }
  if (tmpdir_before) {
    setenv("TMPDIR", tmpdir_before->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  fs::remove(temp);
  // What fits still runs in memory.
  const LongText text = MakeLongText(20 * kMiB);
  WriteFile("in.txt", text.input);
  ASSERT_TRUE(Succeeded(InsetInGroup({"in.txt", "out.txt"})));
  EXPECT_TRUE(SameBytes(Read("out.txt").value_or(""), text.output));
}

// ---------------------------------------------------------------------------
// Where a failure was raised.

// Whether an access was a write, the kernel learns from the processor and
// hands on in the signal frame; qemu-user hands on no such word, and under
// it every access violation is told as a read.
#ifdef INSET_EMULATOR
constexpr const char* kWriteNotTold =
    "qemu-user puts no fault syndrome (ESR) in the signal frame: a write is told as a read";
#else
constexpr const char* kWriteNotTold = nullptr;
#endif

TEST_F(InsetTest, FaultIsReportedAsAccessViolation) {
  // Whether the access was a read or a write, as the processor tells it.
  // The module name is the executable's file name, whatever argv[0] says.
  const struct {
    std::vector<std::string> argv;
    const char* access;
  } kCases[] = {
      {{"renamed", "in.txt", "out.txt"}, "Write"},
      {{"renamed", "read"}, "Read"},
  };
  std::string write_told;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.access);
    ToolOptions options;
    options.working_directory = dir_;
    const ToolResult result = RunTool(BuiltProgram(FAULT_PROBE_EXE), c.argv, options);

    ASSERT_EQ(result.start_error, 0);
    EXPECT_TRUE(result.exited) << ShownRun(result);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    const std::regex report(
        "Exception EAccessViolation in module fault_probe at ([0-9A-F]{8})\\.\r\n"
        "Access violation at address ([0-9A-F]{16}) in module 'fault_probe'\\. "
        "(Read|Write) of address 0000000000000000\\.\r\n\r\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(result.err, match, report)) << Shown(result.err);
    // The offset counts from the module's page-aligned start: it ends in the
    // same three hex digits as the faulting address.
    EXPECT_EQ(match[1].str().substr(5), match[2].str().substr(13));
    // A read is told as one everywhere; whether a write is, last.
    if (c.access == "Write"s) {
      write_told = match[3];
    } else {
      EXPECT_EQ(match[3], c.access);
    }
  }
  if (kWriteNotTold != nullptr) GTEST_SKIP() << kWriteNotTold;
  EXPECT_EQ(write_told, "Write");
}

// A stack overflow is reported too, from the fault's own stack; any other
// fatal signal becomes an external exception with the signal's number.
// abort() raises its signal inside the C library: that is the probe's own
// module where it is linked statically, and libc's where it is linked
// dynamically. In a sanitizer build the overflow may also strike inside
// the sanitizer's own library, whose checks run on the same stack.
#ifdef INSET_SHARED_C_LIBRARY
#define ABORT_MODULE "libc\\.so\\.6"
#else
#define ABORT_MODULE "fault_probe"
#endif
#ifdef INSET_SANITIZE
#define OVERFLOW_MODULE "(fault_probe|libasan\\.so\\.[0-9]+|libubsan\\.so\\.[0-9]+)"
#else
#define OVERFLOW_MODULE "(fault_probe)"
#endif
TEST_F(InsetTest, OverflowAndAbortAreReported) {
  const struct {
    const char* mode;
    const char* report;
  } kCases[] = {
      // The overflow is a write to the stack (group 2).
      {"overflow",
       "Exception EAccessViolation in module " OVERFLOW_MODULE " at [0-9A-F]{8}\\.\r\n"
       "Access violation at address [0-9A-F]{16} in module '\\1'\\. "
       "(Read|Write) of address [0-9A-F]{16}\\.\r\n\r\n"},
      {"abort",
       "Exception EExternalException in module " ABORT_MODULE " at [0-9A-F]{8}\\.\r\n"
       "External exception 6\\.\r\n\r\n"},
  };
  std::string overflow_access;
  for (const auto& c : kCases) {
    ToolOptions options;
    options.working_directory = dir_;
    const ToolResult result =
        RunTool(BuiltProgram(FAULT_PROBE_EXE), {"fault_probe", c.mode}, options);
    ASSERT_EQ(result.start_error, 0);
    EXPECT_TRUE(result.exited) << c.mode << ": " << ShownRun(result);
    EXPECT_EQ(result.exit_status, 1) << c.mode;
    EXPECT_EQ(result.out, "") << c.mode;
    std::smatch match;
    EXPECT_TRUE(std::regex_match(result.err, match, std::regex(c.report)))
        << c.mode << ": " << Shown(result.err);
    if (match.size() > 2) overflow_access = match[2];
  }
  if (kWriteNotTold != nullptr) GTEST_SKIP() << kWriteNotTold;
  EXPECT_EQ(overflow_access, "Write");
}

TEST_F(InsetTest, OffsetIdentifiesWhereTheFailureWasRaised) {
  Make({{"in.txt", "a"}, {"adir", kDirectoryMark}});
  std::string missing_first, missing_again, directory_input, directory_output,
      write_error;
  const std::string no_file = "Cannot open file \"" + Path("missing.txt") + "\". " + kNoSuchFile;
  ASSERT_TRUE(FailedWith(Inset({"missing.txt", "out.txt"}), "EFOpenError", no_file,
                         &missing_first));
  ASSERT_TRUE(FailedWith(Inset({"missing.txt", "out.txt"}), "EFOpenError", no_file,
                         &missing_again));
  ASSERT_TRUE(FailedWith(Inset({"adir", "out.txt"}), "EFOpenError",
                         "Cannot open file \"" + Path("adir") + "\". " + kIsDirectory,
                         &directory_input));
  ASSERT_TRUE(FailedWith(Inset({"in.txt", "adir"}), "EFCreateError",
                         "Cannot create file \"" + Path("adir") + "\". " + kIsDirectory,
                         &directory_output));
  ASSERT_TRUE(FailedWith(Inset({"in.txt", "/dev/full"}), "EWriteError",
                         "Stream write error", &write_error));

  EXPECT_EQ(missing_again, missing_first);
  // One open that fails for another reason fails at the same place.
  EXPECT_EQ(directory_input, missing_first);
  EXPECT_NE(directory_output, missing_first);
  EXPECT_NE(write_error, missing_first);
  EXPECT_NE(write_error, directory_output);
}

}  // namespace
