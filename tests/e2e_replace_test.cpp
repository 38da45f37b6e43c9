// OUT is held, not looked up again: what others do to the names on the way
// to OUT, to its directory and to OUT itself while a run goes on. The tool
// is stopped (SIGSTOP) while it writes the file that is to replace OUT,
// the change is made, and the tool goes on: every change lands at a known
// point of the run.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_checks.h"
#include "posix_acl.h"
#include "fs_sysctl.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "shown.h"
#include "test_text.h"

namespace {

namespace fs = std::filesystem;
using inset_test::BuiltProgram;
using inset_test::FailedWith;
using inset_test::FsSysctl;
using inset_test::ReadFile;
using inset_test::RunTool;
using inset_test::SameBytes;
using inset_test::ShownRun;
using inset_test::Succeeded;
using inset_test::ToolCommand;
using inset_test::ToolHasEnded;
using inset_test::ToolOptions;
using inset_test::ToolResult;
using inset_test::WriteAll;
using inset_test::WritesAReplacementIn;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr unsigned kHangLimit = 120;
constexpr int kNobody = 65534;

// Lines of 40 bytes, `size` bytes of input in all, and what the tool makes
// of them: long enough that the tool is seen writing its new file.
struct Text {
  std::string input;
  std::string output;
};
Text Lines(std::size_t size) {
  Text text;
  text.input.reserve(size);
  text.output.reserve(size + size / 20);
  const std::string line(39, 'x');
  while (text.input.size() < size) {
    text.input += line + "\n";
    text.output += " " + line + "\r\n";
  }
  return text;
}

std::vector<std::string> Listing(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct stat StatOf(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) status = {};
  return status;
}

// The state of a process, as /proc tells it ('T': stopped).
char ProcessState(pid_t process) {
  std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
  std::string all;
  std::getline(stat, all);
  const std::size_t end = all.rfind(')');
  return end == std::string::npos || end + 2 >= all.size() ? '?' : all[end + 2];
}

class ReplaceTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()) << "no scratch directory"; }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  void WriteFile(const std::string& name, const std::string& bytes) const {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << name;
  }

  std::optional<std::string> Read(const std::string& name) const { return ReadFile(Path(name)); }

  ToolResult Inset(const std::vector<std::string>& args, ToolOptions options = {},
                   const std::string& program = "") const {
    std::vector<std::string> argv{"inset"};
    argv.insert(argv.end(), args.begin(), args.end());
    options.working_directory = dir_;
    options.hang_limit_seconds = kHangLimit;
    return RunTool(program.empty() ? INSET_EXE : program, argv, options);
  }

  // inset IN OUT, stopped once it writes a new file in `directory` (the
  // scratch directory's), `change` made then, and let go on. Tries a few
  // times where the run was done before it was seen writing; false when it
  // never was.
  bool RunStoppedWhileWriting(const std::vector<std::string>& args, const std::string& directory,
                              const std::function<void()>& before,
                              const std::function<void()>& change, ToolResult* result,
                              const std::string& program = "") const {
    for (int attempt = 0; attempt < 5; ++attempt) {
      before();
      bool changed = false;
      ToolOptions options;
      const std::string watched = Path(directory);
      options.while_running = [&](pid_t tool) {
        while (!WritesAReplacementIn(tool, watched)) {
          if (ToolHasEnded(tool)) return;
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        kill(tool, SIGSTOP);
        while (ProcessState(tool) != 'T' && !ToolHasEnded(tool)) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        change();
        changed = true;
        kill(tool, SIGCONT);
      };
      *result = Inset(args, options, program);
      if (changed) return true;
    }
    return false;
  }

  const inset_test::ScratchDir scratch_{"inset_replace"};
  const std::string dir_ = scratch_.path();
};

// ---------------------------------------------------------------------------
// The directory that held OUT is swapped for a link to another while the
// run goes on (as another user may, whose directory it is): nothing lands
// in the other directory. An existing OUT is written over, through the
// descriptor the run opened; a new one is not made, and the run says so.

TEST_F(ReplaceTest, DirectorySwappedForALinkGetsNothing) {
  const Text text = Lines(64 * kMiB);
  WriteFile("in.txt", text.input);
  const bool root = geteuid() == 0;
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing OUT" : "new OUT");
    fs::remove_all(Path("d"));
    fs::remove_all(Path("d.old"));
    fs::remove_all(Path("elsewhere"));
    struct stat before {};
    const auto make = [&] {
      fs::remove_all(Path("d"));
      fs::remove_all(Path("d.old"));
      fs::remove_all(Path("elsewhere"));
      fs::create_directory(Path("d"));
      // Where only the one who runs the tool may write.
      fs::create_directory(Path("elsewhere"));
      chmod(Path("elsewhere").c_str(), 0755);
      if (existing) WriteFile("d/out.txt", "old output\n");
      if (root) {
        // Another user's directory and file, as in the attack.
        ASSERT_EQ(chown(Path("d").c_str(), kNobody, kNobody), 0) << std::strerror(errno);
        if (existing) {
          ASSERT_EQ(chown(Path("d/out.txt").c_str(), kNobody, kNobody), 0)
              << std::strerror(errno);
        }
      }
      before = StatOf(Path("d/out.txt"));
    };
    const auto swap = [&] {
      ASSERT_EQ(rename(Path("d").c_str(), Path("d.old").c_str()), 0);
      ASSERT_EQ(symlink("elsewhere", Path("d").c_str()), 0);
    };
    ToolResult result;
    ASSERT_TRUE(RunStoppedWhileWriting({"in.txt", "d/out.txt"}, "d", make, swap, &result))
        << "the tool was never seen writing its new file";
    EXPECT_EQ(Listing(Path("elsewhere")), std::vector<std::string>());
    if (existing) {
      EXPECT_TRUE(Succeeded(result));
      EXPECT_EQ(Listing(Path("d.old")), std::vector<std::string>{"out.txt"});
      EXPECT_TRUE(SameBytes(Read("d.old/out.txt").value_or(""), text.output));
      EXPECT_EQ(StatOf(Path("d.old/out.txt")).st_ino, before.st_ino) << "not written over";
    } else {
      EXPECT_TRUE(FailedWith(result, "EFCreateError",
                             "Cannot create file \"" + Path("d/out.txt") +
                                 "\". No such file or directory"));
      EXPECT_EQ(Listing(Path("d.old")), std::vector<std::string>());
    }
  }
}

// ---------------------------------------------------------------------------
// Names planted beside OUT by another user, such as a hidden name a run
// might give its new file, or a link of that name to another file: the run
// takes none of them, and leaves each as it was.

TEST_F(ReplaceTest, PlantedNamesAreNeitherTakenNorTouched) {
  const Text text = Lines(64 * kMiB);
  WriteFile("in.txt", text.input);
  WriteFile("victim.txt", "not to be touched\n");
  std::vector<std::string> planted;
  ToolResult result;
  std::string tool_pid;
  const auto make = [&] {
    fs::remove_all(Path("d"));
    fs::create_directory(Path("d"));
    WriteFile("d/out.txt", "old output\n");
    planted.clear();
  };
  const auto plant = [&] {
    // Every name of the forms "." NAME ".inset-" ... and ".inset-" PID "-"
    // FD that a run could foresee, as files and as links.
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (!WritesAReplacementIn(static_cast<pid_t>(std::stoi(pid)), Path("d"))) continue;
      for (int fd = 3; fd < 12; ++fd) {
        const std::string name = ".inset-" + pid + "-" + std::to_string(fd);
        if (fd % 2 == 0) {
          WriteFile("d/" + name, "planted\n");
        } else {
          ASSERT_EQ(symlink(Path("victim.txt").c_str(), Path("d/" + name).c_str()), 0);
        }
        planted.push_back(name);
      }
    }
  };
  ASSERT_TRUE(RunStoppedWhileWriting({"in.txt", "d/out.txt"}, "d", make, plant, &result))
      << "the tool was never seen writing its new file";
  ASSERT_FALSE(planted.empty());
  EXPECT_TRUE(Succeeded(result));
  EXPECT_TRUE(SameBytes(Read("d/out.txt").value_or(""), text.output));
  for (const std::string& name : planted) {
    if (fs::is_symlink(Path("d/" + name))) {
      EXPECT_EQ(fs::read_symlink(Path("d/" + name)), Path("victim.txt")) << name;
    } else {
      EXPECT_EQ(Read("d/" + name), "planted\n") << name;
    }
  }
  EXPECT_EQ(Read("victim.txt"), "not to be touched\n");
  std::vector<std::string> expected = planted;
  expected.push_back("out.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Listing(Path("d")), expected);
}

// ---------------------------------------------------------------------------
// A directory that takes new names but gives none back (chattr +a), or
// takes nothing (chattr +i): OUT is written over, and nothing is left
// beside it; a new OUT in the append-only one is made, in the immutable
// one refused as its create is.

// Sets or clears a directory's inode flag; false where its file system has
// none, or only root may set it.
bool SetDirectoryFlag(const std::string& path, int flag, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? flags | flag : flags & ~flag;
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

TEST_F(ReplaceTest, AppendOnlyOrImmutableDirectoryHasOutWrittenOver) {
  const struct {
    const char* name;
    int flag;
    bool existing;
    const char* refused;  // the create's reason, or nullptr: completes
  } kCases[] = {
      {"append-only, existing OUT", FS_APPEND_FL, true, nullptr},
      {"append-only, new OUT", FS_APPEND_FL, false, nullptr},
      {"immutable, existing OUT", FS_IMMUTABLE_FL, true, nullptr},
      {"immutable, new OUT", FS_IMMUTABLE_FL, false, "Operation not permitted"},
  };
  WriteFile("in.txt", "a\nb");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path("d"));
    fs::create_directory(Path("d"));
    if (c.existing) WriteFile("d/out.txt", "old output\n");
    const struct stat before = StatOf(Path("d/out.txt"));
    if (!SetDirectoryFlag(Path("d"), c.flag, true)) {
      GTEST_SKIP() << "no append-only or immutable directory here (root on a file system "
                      "that has them, such as ext4, can make one)";
    }
    const ToolResult result = Inset({"in.txt", "d/out.txt"});
    const std::vector<std::string> left = Listing(Path("d"));
    const std::optional<std::string> out = Read("d/out.txt");
    const struct stat after = StatOf(Path("d/out.txt"));
    ASSERT_TRUE(SetDirectoryFlag(Path("d"), c.flag, false));
    if (c.refused != nullptr) {
      EXPECT_TRUE(FailedWith(result, "EFCreateError",
                             "Cannot create file \"" + Path("d/out.txt") + "\". " + c.refused));
      EXPECT_EQ(left, std::vector<std::string>());
      continue;
    }
    EXPECT_TRUE(Succeeded(result));
    EXPECT_EQ(out, " a\r\n b\r\n");
    EXPECT_EQ(left, std::vector<std::string>{"out.txt"});
    if (c.existing) {
      EXPECT_EQ(after.st_ino, before.st_ino) << "not written over";
    }
  }
}

// ---------------------------------------------------------------------------
// A new OUT in a directory with a default ACL gets what a create there
// gives a new file, the access ACL and the mode it makes (which the umask
// does not touch), whichever way it is made: in memory, built on disk
// beside OUT, or under a hidden name where the file system makes no file
// without one (the sweep probe makes it so).

// A default ACL: the owner and the group may read and write, the user
// nobody may read, others nothing.
std::string DefaultAcl() { return inset_test::PosixAcl(6, 4, 6, 6, 0); }

std::optional<std::string> AccessAclOf(const std::string& path) {
  char value[512];
  const ssize_t size = getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
  if (size < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(size));
}

TEST_F(ReplaceTest, NewOutputUnderADefaultAclGetsWhatACreateGives) {
  fs::create_directory(Path("d"));
  const std::string acl = DefaultAcl();
  if (setxattr(Path("d").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "no ACLs on this file system";
  }
  // What a create there gives.
  const int made = open(Path("d/created").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  // cppcheck-suppress resourceLeak ; a failed open leaves nothing to close
  ASSERT_GE(made, 0);
  close(made);
  const mode_t created_mode = StatOf(Path("d/created")).st_mode & 07777;
  const std::optional<std::string> created_acl = AccessAclOf(Path("d/created"));
  ASSERT_TRUE(created_acl.has_value()) << "the default ACL gave no access ACL";
  fs::remove(Path("d/created"));
  // A small text that the run, told of little memory, builds on disk.
  const Text big = Lines(34 * kMiB);
  fs::create_directories(Path("kernel/proc"));
  fs::create_directory(Path("tmp"));
  {
    std::ofstream meminfo(Path("kernel/proc/meminfo"));
    meminfo << "MemTotal: 1048576 kB\nMemAvailable: 46080 kB\nSwapFree: 0 kB\n";
  }
  const struct {
    const char* name;
    const char* variable;  // set for the sweep probe's run
    const char* value;
    const Text* text;
  } kCases[] = {
      {"in memory", nullptr, nullptr, nullptr},
      {"no file without a name", "INSET_NO_UNNAMED_FILES", "1", nullptr},
      {"built on disk beside OUT", "INSET_PROC", "kernel", &big},
  };
  const Text small{"a\nb", " a\r\n b\r\n"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Text& text = c.text != nullptr ? *c.text : small;
    WriteFile("in.txt", text.input);
    fs::remove(Path("d/out.txt"));
    std::string program;
    if (c.variable != nullptr) {
      setenv(c.variable, std::string(c.value) == "kernel" ? Path("kernel").c_str() : c.value, 1);
      setenv("TMPDIR", Path("tmp").c_str(), 1);
      program = BuiltProgram(SWEEP_PROBE_EXE);
    }
    const ToolResult result = Inset({"in.txt", "d/out.txt"}, {}, program);
    if (c.variable != nullptr) {
      unsetenv(c.variable);
      unsetenv("TMPDIR");
    }
    EXPECT_TRUE(Succeeded(result));
    EXPECT_TRUE(SameBytes(Read("d/out.txt").value_or(""), text.output));
    EXPECT_EQ(StatOf(Path("d/out.txt")).st_mode & 07777, created_mode);
    EXPECT_EQ(AccessAclOf(Path("d/out.txt")), created_acl);
    EXPECT_EQ(Listing(Path("d")), std::vector<std::string>{"out.txt"});
    EXPECT_EQ(Listing(Path("tmp")), std::vector<std::string>());
  }
}

// ---------------------------------------------------------------------------
// What OUT is, changed while the run goes on, is what OUT is after it: the
// new text takes OUT's mode, owner and attributes as they are when it
// takes OUT's place, and a second name made meanwhile has OUT written over
// so that both names hold the new text.

TEST_F(ReplaceTest, ChangesToOutDuringTheRunAreKept) {
  const bool root = geteuid() == 0;
  const struct {
    const char* name;
    bool needs_root;
    std::function<void(const std::string&)> change;
    std::function<void(const std::string&)> check;
  } kCases[] = {
      {"chmod 600", false, [](const std::string& out) { chmod(out.c_str(), 0600); },
       [](const std::string& out) { EXPECT_EQ(StatOf(out).st_mode & 07777, 0600U); }},
      {"chown to nobody", true,
       [](const std::string& out) { ASSERT_EQ(chown(out.c_str(), kNobody, kNobody), 0); },
       [](const std::string& out) {
         EXPECT_EQ(StatOf(out).st_uid, static_cast<uid_t>(kNobody));
         EXPECT_EQ(StatOf(out).st_gid, static_cast<gid_t>(kNobody));
       }},
      {"an extended attribute", false,
       [](const std::string& out) { setxattr(out.c_str(), "user.inset", "new", 3, 0); },
       [](const std::string& out) {
         char value[16];
         const ssize_t size = getxattr(out.c_str(), "user.inset", value, sizeof value);
         // Without user attributes here the change made none.
         if (size < 0 && errno == ENOTSUP) return;
         EXPECT_EQ(std::string(value, static_cast<std::size_t>(std::max<ssize_t>(size, 0))),
                   "new");
       }},
      {"a second name", false,
       [](const std::string& out) {
         ASSERT_EQ(link(out.c_str(), (out + ".second").c_str()), 0);
       },
       [](const std::string& out) {
         EXPECT_EQ(StatOf(out).st_ino, StatOf(out + ".second").st_ino);
         EXPECT_EQ(ReadFile(out + ".second"), ReadFile(out));
       }},
  };
  const Text text = Lines(64 * kMiB);
  WriteFile("in.txt", text.input);
  const std::string out = Path("d/out.txt");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    const auto make = [&] {
      fs::remove_all(Path("d"));
      fs::create_directory(Path("d"));
      WriteFile("d/out.txt", "old output\n");
      chmod(out.c_str(), 0644);
    };
    ToolResult result;
    ASSERT_TRUE(RunStoppedWhileWriting({"in.txt", "d/out.txt"}, "d", make,
                                       [&] { c.change(out); }, &result))
        << "the tool was never seen writing its new file";
    EXPECT_TRUE(Succeeded(result));
    EXPECT_TRUE(SameBytes(ReadFile(out).value_or(""), text.output));
    c.check(out);
  }
}

// ---------------------------------------------------------------------------
// Names at the edge: OUT at a path of 4,095 bytes, the most the system
// takes, with a short last name; a link to a file that is not there yet,
// whose target is made, as a create through the link makes it.

TEST_F(ReplaceTest, LongPathIsReplacedAndCreated) {
  std::string path = dir_;
  const std::string last = "/out.txt";
  // Folders of up to 200 bytes, so that the whole is 4,095 bytes; none of
  // one byte left over, which no folder can take ("/" and a name).
  ASSERT_LT(path.size() + last.size(), 4000U);
  for (std::size_t left = 4095 - path.size() - last.size(); left > 0;) {
    std::size_t size = std::min<std::size_t>(200, left - 1);
    if (left - (size + 1) == 1) --size;
    path += "/" + std::string(size, 'd');
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path.size() << ": " << std::strerror(errno);
    left -= size + 1;
  }
  path += last;
  ASSERT_EQ(path.size(), 4095U);
  WriteFile("in.txt", "a\nb");
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing OUT" : "new OUT");
    unlink(path.c_str());
    if (existing) {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_TRUE(WriteAll(fd, "old output\n"));
      close(fd);
    }
    EXPECT_TRUE(Succeeded(Inset({"in.txt", path})));
    EXPECT_EQ(ReadFile(path), " a\r\n b\r\n");
  }
}

TEST_F(ReplaceTest, LinkToAMissingFileHasItsTargetMade) {
  const struct {
    const char* name;
    const char* target;  // what the link says
    const char* made;    // the file that then holds the output
  } kCases[] = {
      {"relative", "target.txt", "target.txt"},
      {"into a folder", "sub/target.txt", "sub/target.txt"},
      {"absolute", "{dir}/target.txt", "target.txt"},
  };
  WriteFile("in.txt", "a\nb");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path("sub"));
    fs::remove(Path("target.txt"));
    fs::remove(Path("link"));
    fs::create_directory(Path("sub"));
    std::string target = c.target;
    if (target.rfind("{dir}", 0) == 0) target = dir_ + target.substr(5);
    ASSERT_EQ(symlink(target.c_str(), Path("link").c_str()), 0);
    EXPECT_TRUE(Succeeded(Inset({"in.txt", "link"})));
    EXPECT_TRUE(fs::is_symlink(Path("link")));
    EXPECT_EQ(fs::read_symlink(Path("link")).string(), target);
    EXPECT_EQ(Read(c.made), " a\r\n b\r\n");
  }
}

// ---------------------------------------------------------------------------
// Another program that holds OUT open. One that writes to it (a daemon's
// log, an editor) writes on into the file the name holds after the run:
// OUT is written over, and a line it adds after the run follows the new
// text. One that only reads it keeps reading the old text, and OUT is
// replaced all the same.

TEST_F(ReplaceTest, WriterHoldingOutOpenWritesIntoTheNewText) {
  const struct {
    const char* name;
    int flags;
    bool writes;
  } kCases[] = {
      {"a reader", O_RDONLY, false},
      {"an appending writer", O_WRONLY | O_APPEND, true},
      {"a reader and writer", O_RDWR | O_APPEND, true},
  };
  WriteFile("in.txt", "a\nb");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile("out.txt", "old output\n");
    const ino_t before = StatOf(Path("out.txt")).st_ino;
    const int held = open(Path("out.txt").c_str(), c.flags | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const ToolResult result = Inset({"in.txt", "out.txt"});
    EXPECT_TRUE(Succeeded(result));
    if (c.writes) {
      EXPECT_TRUE(WriteAll(held, "added after\n"));
      EXPECT_EQ(Read("out.txt"), " a\r\n b\r\nadded after\n");
      EXPECT_EQ(StatOf(Path("out.txt")).st_ino, before);
    } else {
      char old[32] = {};
      EXPECT_EQ(read(held, old, sizeof old), 11);
      EXPECT_EQ(std::string(old), "old output\n");
      EXPECT_EQ(Read("out.txt"), " a\r\n b\r\n");
      EXPECT_NE(StatOf(Path("out.txt")).st_ino, before) << "written over, not replaced";
    }
    close(held);
  }
}

// A logger that holds OUT open and appends a line under flock -x now and
// then, while runs rewrite OUT: a run either meets the logger's lock and
// changes nothing, or writes OUT, and every line the logger adds after
// that run follows its text. Hundreds of runs, so that runs start at every
// moment of the logger's cycle.
TEST_F(ReplaceTest, LoggerThatLocksEachLineLosesNoLine) {
  WriteFile("in.txt", "a\nb");
  WriteFile("out.txt", "");
  const int log = open(Path("out.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(log, 0);
  const struct Closed {
    int fd;
    ~Closed() { close(fd); }
  } closed{log};
  std::atomic<bool> stop{false};
  std::atomic<long> written{0};
  // Ended on every way out of the test, a failed assertion's too.
  struct Joined {
    std::atomic<bool>& stop;
    std::thread thread;
    ~Joined() {
      stop.store(true);
      thread.join();
    }
  };
  Joined logger{stop, std::thread([&] {
    for (long line = 1; !stop.load(); ++line) {
      if (flock(log, LOCK_EX) != 0) break;
      const std::string text = "line " + std::to_string(line) + "\n";
      if (!WriteAll(log, text)) break;
      written.store(line);
      flock(log, LOCK_UN);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  })};
  int completed = 0;
  int refused = 0;
  for (int round = 0; round < 200 && !HasFailure(); ++round) {
    const ToolResult result = Inset({"in.txt", "out.txt"});
    // Wait for two more lines: each starts after the run has ended.
    const long after_run = written.load();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (written.load() < after_run + 2 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    ASSERT_GE(written.load(), after_run + 2) << "the logger stopped";
    // Read under the logger's lock, through a descriptor of its own: a
    // lock of the logger's own descriptor would be the logger's lock.
    const int reader = open(Path("out.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    flock(reader, LOCK_EX);
    const std::string now = Read("out.txt").value_or("");
    const long last = written.load();
    close(reader);
    const std::string last_line = "line " + std::to_string(last) + "\n";
    const std::string before_last = "line " + std::to_string(last - 1) + "\n";
    if (result.exited && result.exit_status == 0) {
      ++completed;
      EXPECT_EQ(now.rfind(" a\r\n b\r\n", 0), 0U) << Shown(now.substr(0, 80));
    } else {
      ++refused;
      EXPECT_TRUE(FailedWith(result, "EFCreateError",
                             "Cannot create file \"" + Path("out.txt") +
                                 "\". Resource temporarily unavailable"));
    }
    // The lines added after the run are where the name is.
    const std::string tail = before_last + last_line;
    EXPECT_EQ(now.substr(now.size() - std::min(now.size(), tail.size())), tail)
        << "round " << round << ": " << ShownRun(result);
  }
  EXPECT_GT(completed, 0) << refused << " runs refused";
}

// ---------------------------------------------------------------------------
// The protections of shared directories, as distributions turn them on: a
// run is refused exactly where a create of OUT would be, with the create's
// report, and makes, writes and replaces nothing. Root runs the tool here,
// against the user nobody; the owner of a link still writes through it.

TEST_F(ReplaceTest, SharedDirectoryProtectionsRefuseTheRunAsTheyRefuseTheCreate) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run against another user";
  const FsSysctl symlinks("protected_symlinks", "1");
  const FsSysctl regular("protected_regular", "2");
  const FsSysctl fifos("protected_fifos", "2");
  if (!symlinks.set() || !regular.set() || !fifos.set()) {
    GTEST_SKIP() << "the fs.protected_* sysctls cannot be set here";
  }
  // nobody reaches the scratch directory, and runs a copy of the tool
  // there (the build's may be in a folder of root's own).
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string tool = Path("inset");
  fs::copy_file(INSET_EXE, tool);
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  WriteFile("in.txt", "a\nb");
  ASSERT_EQ(chmod(Path("in.txt").c_str(), 0644), 0);
  const auto as_nobody = [](const std::string& path) {
    ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0) << path << ": " << std::strerror(errno);
  };
  // The shared directories: world-writable and sticky, as /tmp; group-
  // writable and sticky. Root's own, where only root may write.
  const struct {
    const char* name;
    const char* directory;  // where OUT is
    mode_t mode;
    // Makes "out" there; names what it leads to that must stay as it was.
    std::function<void(const std::string&)> make;
    bool refused;
    bool by_nobody;  // the run is nobody's
  } kCases[] = {
      {"another's link to a file only root may write", "shared", 01777,
       [&](const std::string& out) {
         ASSERT_EQ(symlink(Path("private/secret").c_str(), out.c_str()), 0);
         as_nobody(out);
       },
       true, false},
      {"another's link to a missing file", "shared", 01777,
       [&](const std::string& out) {
         ASSERT_EQ(symlink(Path("private/new").c_str(), out.c_str()), 0);
         as_nobody(out);
       },
       true, false},
      {"another's file", "shared", 01777,
       [&](const std::string& out) {
         WriteFile(out.substr(dir_.size() + 1), "nobody's\n");
         ASSERT_EQ(chmod(out.c_str(), 0666), 0);
         as_nobody(out);
       },
       true, false},
      {"another's file in a group-writable directory", "group", 01770,
       [&](const std::string& out) {
         WriteFile(out.substr(dir_.size() + 1), "nobody's\n");
         ASSERT_EQ(chmod(out.c_str(), 0666), 0);
         as_nobody(out);
       },
       true, false},
      {"another's FIFO", "shared", 01777,
       [&](const std::string& out) {
         ASSERT_EQ(mkfifo(out.c_str(), 0666), 0);
         as_nobody(out);
       },
       true, false},
      {"root's own link", "shared", 01777,
       [&](const std::string& out) {
         ASSERT_EQ(symlink(Path("private/target").c_str(), out.c_str()), 0);
       },
       false, false},
      {"a link run by its owner", "shared", 01777,
       [&](const std::string& out) {
         ASSERT_EQ(symlink(Path("nobodys/target").c_str(), out.c_str()), 0);
         as_nobody(out);
       },
       false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* folder : {"shared", "group", "private", "nobodys"}) {
      fs::remove_all(Path(folder));
      fs::create_directory(Path(folder));
    }
    ASSERT_EQ(chmod(Path("shared").c_str(), 01777), 0);
    ASSERT_EQ(chmod(Path("group").c_str(), 01770), 0);
    ASSERT_EQ(chmod(Path("private").c_str(), 0700), 0);
    as_nobody(Path("nobodys"));
    WriteFile("private/secret", "root only\n");
    ASSERT_EQ(chmod(Path("private/secret").c_str(), 0600), 0);
    const std::string out = Path(std::string(c.directory) + "/out");
    c.make(out);
    const struct stat before = StatOf(out);
    const auto listing = [&] {
      std::vector<std::string> all;
      for (const char* folder : {"shared", "group", "private", "nobodys"}) {
        for (const std::string& name : Listing(Path(folder))) {
          all.push_back(std::string(folder) + "/" + name);
        }
      }
      return all;
    };
    const std::vector<std::string> names_before = listing();
    ToolOptions options;
    if (c.by_nobody) options.user = kNobody;
    const ToolResult result = Inset({"in.txt", out}, options, tool);
    if (c.refused) {
      EXPECT_TRUE(FailedWith(result, "EFCreateError",
                             "Cannot create file \"" + out + "\". Permission denied"));
      EXPECT_EQ(listing(), names_before);
      EXPECT_EQ(Read("private/secret"), "root only\n");
      const struct stat after = StatOf(out);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_uid, before.st_uid);
      if (S_ISREG(before.st_mode)) {
        EXPECT_EQ(Read(out.substr(dir_.size() + 1)), "nobody's\n");
      }
    } else {
      EXPECT_TRUE(Succeeded(result));
      // Read where the link leads: root may not follow nobody's link.
      EXPECT_TRUE(fs::is_symlink(out));
      EXPECT_EQ(ReadFile(fs::read_symlink(out).string()), " a\r\n b\r\n");
    }
  }
}

// ---------------------------------------------------------------------------
// One file is taken one way, however its name is spelled: what it is comes
// from the file the kernel reached. Each spelling of a file on disk has it
// replaced; a chain of links as long as the kernel follows (40) reaches the
// file, replaced too, and one longer is refused as its create is.

TEST_F(ReplaceTest, OneFileIsTakenOneWayHoweverItsNameIsSpelled) {
  WriteFile("in.txt", "a\nb");
  std::vector<std::pair<std::string, std::string>> kSpellings = {
      {"out.txt", "out.txt"},
      {"./out.txt", "out.txt"},
      {dir_ + "//out.txt", "out.txt"},
      {"/proc/self/cwd/out.txt", "out.txt"},
      {"link", "out.txt"},
      {"chain0", "out.txt"},
  };
  ASSERT_EQ(symlink("out.txt", Path("link").c_str()), 0);
  // chain0 -> chain1 -> ... -> chain39 -> out.txt: 40 links.
  for (int i = 0; i < 40; ++i) {
    const std::string next = i == 39 ? "out.txt" : "chain" + std::to_string(i + 1);
    ASSERT_EQ(symlink(next.c_str(), Path("chain" + std::to_string(i)).c_str()), 0);
  }
  const std::string shm = "/dev/shm/" + fs::path(dir_).filename().string();
  std::optional<inset_test::ScratchDir> in_memory;
  if (access("/dev/shm", W_OK) == 0) {
    WriteFile("in.txt", "a\nb");
    kSpellings.push_back({shm, shm});
    kSpellings.push_back({"/dev//shm/" + fs::path(shm).filename().string(), shm});
  }
  for (const auto& [name, file] : kSpellings) {
    SCOPED_TRACE(name);
    const std::string path = file[0] == '/' ? file : Path(file);
    {
      std::ofstream old(path, std::ios::binary | std::ios::trunc);
      old << "old output\n";
    }
    const ino_t before = StatOf(path).st_ino;
    EXPECT_TRUE(Succeeded(Inset({"in.txt", name})));
    EXPECT_EQ(ReadFile(path), " a\r\n b\r\n");
    EXPECT_NE(StatOf(path).st_ino, before) << "written over, not replaced";
  }
  unlink(shm.c_str());
  EXPECT_TRUE(fs::is_symlink(Path("link")));
  ASSERT_EQ(symlink("chain0", Path("chain41").c_str()), 0);
  EXPECT_TRUE(FailedWith(Inset({"in.txt", "chain41"}), "EFCreateError",
                         "Cannot create file \"" + Path("chain41") +
                             "\". Too many levels of symbolic links"));
  EXPECT_EQ(Read("out.txt"), " a\r\n b\r\n");
}

// ---------------------------------------------------------------------------
// A writer that /proc does not show: a process that maps OUT shared and
// writable and has closed its descriptor. Its writes must land in the text
// the name holds: OUT is written over.

TEST_F(ReplaceTest, WriterThatMapsOutWritesIntoTheNewText) {
  WriteFile("in.txt", "a\nb");
  WriteFile("out.txt", std::string(4096, 'o'));
  const ino_t before = StatOf(Path("out.txt")).st_ino;
  const int fd = open(Path("out.txt").c_str(), O_RDWR | O_CLOEXEC);
  // cppcheck-suppress resourceLeak ; a failed open leaves nothing to close
  ASSERT_GE(fd, 0);
  const struct Mapping {
    void* at;
    ~Mapping() {
      if (at != MAP_FAILED) munmap(at, 4096);
    }
  } unmapped{mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)};
  close(fd);
  ASSERT_NE(unmapped.at, MAP_FAILED);
  EXPECT_TRUE(Succeeded(Inset({"in.txt", "out.txt"})));
  EXPECT_EQ(StatOf(Path("out.txt")).st_ino, before) << "replaced under a mapping";
  EXPECT_EQ(std::string(static_cast<const char*>(unmapped.at), 8), " a\r\n b\r\n");
  EXPECT_EQ(Read("out.txt"), " a\r\n b\r\n");
}

// ---------------------------------------------------------------------------
// Another file renamed onto OUT's name while the run writes its new file:
// the commit takes the place only of the file it held. That file stays,
// and the run says so.

TEST_F(ReplaceTest, FileRenamedOntoOutsNameMeanwhileStays) {
  const Text text = Lines(64 * kMiB);
  WriteFile("in.txt", text.input);
  const auto make = [&] {
    fs::remove_all(Path("d"));
    fs::create_directory(Path("d"));
    WriteFile("d/out.txt", "old output\n");
    WriteFile("d/other.txt", "another file\n");
  };
  const auto rename_onto = [&] {
    ASSERT_EQ(rename(Path("d/other.txt").c_str(), Path("d/out.txt").c_str()), 0);
  };
  ToolResult result;
  ASSERT_TRUE(RunStoppedWhileWriting({"in.txt", "d/out.txt"}, "d", make, rename_onto, &result))
      << "the tool was never seen writing its new file";
  EXPECT_TRUE(FailedWith(result, "EFCreateError",
                         "Cannot create file \"" + Path("d/out.txt") + "\". File exists"));
  EXPECT_EQ(Read("d/out.txt"), "another file\n");
  EXPECT_EQ(Listing(Path("d")), std::vector<std::string>{"out.txt"});
}

// ---------------------------------------------------------------------------
// Where the file system makes no file without a name (the sweep probe makes
// it so), the new file is made under a hidden name: drawn at random, so
// that a name planted for a draw that does not change is never met, and
// this process's alone (0600) while it is written, whatever OUT's mode. OUT
// gets its mode, set-ID bits included, only as it takes OUT's place.

TEST_F(ReplaceTest, HiddenFileIsUnforeseeableAndTheRunnersAloneUntilItTakesOutsPlace) {
  const Text text = Lines(64 * kMiB);
  WriteFile("in.txt", text.input);
  setenv("INSET_NO_UNNAMED_FILES", "1", 1);
  const std::string planted = ".out.txt.inset-0000000000000000";
  const auto make = [&] {
    fs::remove_all(Path("d"));
    fs::create_directory(Path("d"));
    WriteFile("d/out.txt", "old output\n");
    ASSERT_EQ(chmod(Path("d/out.txt").c_str(), 04755), 0);
    WriteFile("d/" + planted, "planted\n");
  };
  std::vector<mode_t> hidden_modes;
  const auto look = [&] {
    for (const std::string& name : Listing(Path("d"))) {
      if (name != "out.txt" && name != planted) {
        hidden_modes.push_back(StatOf(Path("d/" + name)).st_mode & 07777);
      }
    }
  };
  ToolResult result;
  const ino_t before = [&] {
    make();
    return StatOf(Path("d/out.txt")).st_ino;
  }();
  const bool seen = RunStoppedWhileWriting({"in.txt", "d/out.txt"}, "d", make, look, &result,
                                           BuiltProgram(SWEEP_PROBE_EXE));
  unsetenv("INSET_NO_UNNAMED_FILES");
  ASSERT_TRUE(seen) << "the tool was never seen writing its new file";
  EXPECT_TRUE(Succeeded(result));
  EXPECT_EQ(hidden_modes, std::vector<mode_t>{0600});
  EXPECT_TRUE(SameBytes(Read("d/out.txt").value_or(""), text.output));
  EXPECT_NE(StatOf(Path("d/out.txt")).st_ino, before) << "written over, not replaced";
  EXPECT_EQ(StatOf(Path("d/out.txt")).st_mode & 07777, 04755U);
  EXPECT_EQ(Read("d/" + planted), "planted\n");
  EXPECT_EQ(Listing(Path("d")), (std::vector<std::string>{planted, "out.txt"}));
}

// A user who is not root replaces a file of its own with set-ID bits: a
// write by such a user clears them, and they are given back once the last
// byte is in.
TEST_F(ReplaceTest, SetIdBitsOfAnotherUsersReplacedOutStay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as another user";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string tool = Path("inset");
  fs::copy_file(INSET_EXE, tool);
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  fs::create_directory(Path("d"));
  ASSERT_EQ(chown(Path("d").c_str(), kNobody, kNobody), 0);
  WriteFile("d/in.txt", "a\nb");
  WriteFile("d/out.txt", "old output\n");
  for (const char* file : {"d/in.txt", "d/out.txt"}) {
    ASSERT_EQ(chown(Path(file).c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(chmod(Path("d/out.txt").c_str(), 06755), 0);
  const ino_t before = StatOf(Path("d/out.txt")).st_ino;
  ToolOptions options;
  options.user = kNobody;
  EXPECT_TRUE(Succeeded(Inset({"d/in.txt", "d/out.txt"}, options, tool)));
  EXPECT_EQ(Read("d/out.txt"), " a\r\n b\r\n");
  EXPECT_NE(StatOf(Path("d/out.txt")).st_ino, before) << "written over, not replaced";
  EXPECT_EQ(StatOf(Path("d/out.txt")).st_mode & 07777, 06755U);
  EXPECT_EQ(StatOf(Path("d/out.txt")).st_uid, static_cast<uid_t>(kNobody));
}

// ---------------------------------------------------------------------------
// In place on an overlay (the root of Docker's and Podman's containers): a
// file of the lower layer is copied up as it is opened to be written, the
// same bytes under a change time of its own. The run completes, as on any
// file system.

TEST_F(ReplaceTest, InPlaceOnAnOverlaysLowerLayerCompletes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount an overlay";
  for (const char* folder : {"lower", "upper", "work", "merged"}) {
    fs::create_directory(Path(folder));
  }
  WriteFile("lower/f.txt", "a\nb");
  const std::string options =
      "lowerdir=" + Path("lower") + ",upperdir=" + Path("upper") + ",workdir=" + Path("work");
  if (mount("overlay", Path("merged").c_str(), "overlay", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "no overlay can be mounted here: " << std::strerror(errno);
  }
  const struct Unmounted {
    std::string path;
    ~Unmounted() { umount2(path.c_str(), MNT_DETACH); }
  } unmounted{Path("merged")};
  const ToolResult result = Inset({"merged/f.txt", "merged/f.txt"});
  EXPECT_TRUE(Succeeded(result));
  EXPECT_EQ(Read("merged/f.txt"), " a\r\n b\r\n");
  EXPECT_EQ(Read("lower/f.txt"), "a\nb");
}

}  // namespace
