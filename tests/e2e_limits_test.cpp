// The built executable against the limits of the machine it runs on: a file
// system that fills up, a memory control group, a file-size limit lowered
// while the output is being written, a limit on open files, a script that
// appends to the file being rewritten and a close that fails. Each test
// works in a scratch directory of its own; what it mounts or makes there (a
// tmpfs, an ext4 image on a loop device, a memory control group) it takes
// down again in TearDown, whether it passed or not.
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e_checks.h"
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

constexpr std::size_t kKiB = std::size_t{1} << 10;
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr char kLockedText[] = "Resource temporarily unavailable";  // EAGAIN
// Long enough for the slowest run here under the emulator; a tool that
// hangs fails its test instead of holding up the suite.
constexpr unsigned kHangLimit = 300;

// A memory control group measures everything its members fill.
#ifdef INSET_SANITIZE
constexpr const char* kNoMemoryGroup =
    "a sanitizer build's runtime fills memory of its own: a group's limit would "
    "measure it, not the tool";
#elif defined(INSET_EMULATOR)
constexpr const char* kNoMemoryGroup =
    "under qemu-user the emulator's own memory counts in the group";
#else
constexpr const char* kNoMemoryGroup = nullptr;
#endif

testing::AssertionResult OutOfMemory(const ToolResult& result) {
  return FailedWith(result, "EOutOfMemory", "Out of memory");
}

testing::AssertionResult WriteError(const ToolResult& result) {
  return FailedWith(result, "EWriteError", "Stream write error");
}

// An input and the output the tool makes of it.
struct Text {
  std::string input;
  std::string output;
};

// The line `line` (with its line end) over and over, to `size` bytes at
// most; each comes out as `indented`.
Text RepeatedLines(const std::string& line, const std::string& indented, std::size_t size) {
  const std::size_t count = size / line.size();
  return {RepeatedTo(line, line.size() * count), RepeatedTo(indented, indented.size() * count)};
}

// Numbered lines with every kind of line end: the output is a little
// longer than the input.
Text LongLines(std::size_t size) {
  Text text;
  for (int i = 0; text.input.size() < size; ++i) {
    const std::string line = "line " + std::to_string(i);
    text.input += line + (i % 3 == 0 ? "\n" : i % 3 == 1 ? "\r\n" : "\r");
    text.output += " " + line + "\r\n";
  }
  return text;
}

// Lines of no, one and two bytes with every kind of line end: the output
// comes to about one and a half times the input.
Text ShortLines(std::size_t size) {
  const char* const kEnds[] = {"\n", "\r\n", "\r"};
  Text text;
  for (std::size_t i = 0; text.input.size() < size; ++i) {
    const std::string line(i % 3, static_cast<char>('a' + i % 26));
    // After a CR, a lone LF would join it: an empty line ends in CR LF.
    text.input += line + (line.empty() ? "\r\n" : kEnds[(i / 3) % 3]);
    text.output += " " + line + "\r\n";
  }
  return text;
}


// The first of `candidates` that is there to be run.
std::optional<std::string> FindProgram(std::initializer_list<const char*> candidates) {
  for (const char* candidate : candidates) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Bytes free to an unprivileged writer on the file system that holds
// `path`, once everything written there has reached it.
std::uint64_t FreeBytes(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    syncfs(fd);
    close(fd);
  }
  struct statvfs room {};
  if (statvfs(path.c_str(), &room) != 0) return 0;
  return std::uint64_t{room.f_bavail} * room.f_frsize;
}

std::int64_t Difference(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
}

class LimitsTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()) << "no scratch directory"; }

  void TearDown() override {
    // Groups first: a group goes only once its members have, and the pages
    // it was charged for on a tmpfs go with the mount below.
    for (auto group = groups_.rbegin(); group != groups_.rend(); ++group) {
      // A helper the tool's shell started (the writer of a pipe whose
      // reader was killed, say) may still be on its way out: it is ended,
      // and the group removed once it has gone.
      for (int attempt = 0; attempt < 500 && rmdir(group->c_str()) != 0 && errno == EBUSY;
           ++attempt) {
        std::ifstream members(*group + "/cgroup.procs");
        for (pid_t member = 0; members >> member;) kill(member, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    for (auto point = mounts_.rbegin(); point != mounts_.rend(); ++point) {
      // A mount still busy is taken out of the tree at once and goes when
      // its last user does; a loop device set up by mount -o loop goes
      // with it.
      if (umount2(point->c_str(), 0) != 0) umount2(point->c_str(), MNT_DETACH);
    }
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  void WriteFile(const std::string& name, const std::string& bytes) const {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << name;
  }

  std::optional<std::string> Read(const std::string& name) const {
    return ReadFile(Path(name));
  }

  // What the file holds, for SameBytes: a missing file shows as such.
  std::string Holds(const std::string& name) const {
    return Read(name).value_or("<missing>");
  }

  // inset with `args` after its own name, started in the scratch directory.
  ToolResult Inset(const std::vector<std::string>& args, ToolOptions options = {}) const {
    std::vector<std::string> argv{"inset"};
    argv.insert(argv.end(), args.begin(), args.end());
    options.working_directory = dir_;
    if (options.hang_limit_seconds == 0) options.hang_limit_seconds = kHangLimit;
    return RunTool(INSET_EXE, argv, options);
  }

  // Mounts a tmpfs of `size` bytes on the directory `name`. Returns why it
  // cannot be done here, if it cannot.
  std::optional<std::string> MountTmpfs(const std::string& name, std::size_t size) {
    if (geteuid() != 0) return "only root may mount a file system";
    const std::string point = Path(name);
    if (mkdir(point.c_str(), 0755) != 0) return "cannot make " + point + ": " + strerror(errno);
    const std::string options = "size=" + std::to_string(size) + ",mode=0755";
    if (mount("tmpfs", point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return "mounting a tmpfs is not allowed here: "s + strerror(errno);
    }
    mounts_.push_back(point);
    return std::nullopt;
  }

  // Makes an ext4 image of `size` bytes in the scratch directory and mounts
  // it on the directory `name` through a loop device. Returns why it cannot
  // be done here, if it cannot.
  std::optional<std::string> MountExt4(const std::string& name, std::size_t size) {
    if (geteuid() != 0) return "only root may mount a file system";
    if (access("/dev/loop-control", R_OK | W_OK) != 0) return "no loop devices here";
    const std::optional<std::string> mkfs =
        FindProgram({"/sbin/mkfs.ext4", "/usr/sbin/mkfs.ext4"});
    if (!mkfs) return "mkfs.ext4 is missing (e2fsprogs)";
    const std::optional<std::string> mounter = FindProgram({"/bin/mount", "/usr/bin/mount"});
    if (!mounter) return "mount is missing";
    const std::string image = Path(name + ".img");
    const std::string point = Path(name);
    std::ofstream(image, std::ios::binary).close();
    if (truncate(image.c_str(), static_cast<off_t>(size)) != 0) {
      return "cannot size " + image + ": " + strerror(errno);
    }
    // No blocks kept for root: root, who runs these tests, could write
    // into them, and the free room would not be what statvfs tells.
    const ToolResult made = RunTool(*mkfs, {"mkfs.ext4", "-q", "-F", "-m", "0", image});
    if (!Succeeded(made)) {
      ADD_FAILURE() << "mkfs.ext4: " << ShownRun(made);
      return "mkfs.ext4 failed";
    }
    if (mkdir(point.c_str(), 0755) != 0) return "cannot make " + point + ": " + strerror(errno);
    const ToolResult mounted = RunTool(*mounter, {"mount", "-o", "loop", image, point});
    if (!Succeeded(mounted)) return "no loop device could be set up: " + ShownRun(mounted);
    mounts_.push_back(point);
    return std::nullopt;
  }

  // Makes a btrfs image in the scratch directory, mounts it on the
  // directory `name` through a loop device, and makes a subvolume `name`/sv
  // whose quota is `limit` bytes. Returns why it cannot be done here, if it
  // cannot.
  std::optional<std::string> MountBtrfsWithQuota(const std::string& name, std::uint64_t limit) {
    if (geteuid() != 0) return "only root may mount a file system";
    if (access("/dev/loop-control", R_OK | W_OK) != 0) return "no loop devices here";
    const std::optional<std::string> mkfs =
        FindProgram({"/sbin/mkfs.btrfs", "/usr/sbin/mkfs.btrfs"});
    const std::optional<std::string> btrfs =
        FindProgram({"/bin/btrfs", "/usr/bin/btrfs", "/sbin/btrfs", "/usr/sbin/btrfs"});
    if (!mkfs || !btrfs) return "mkfs.btrfs or btrfs is missing (btrfs-progs)";
    const std::optional<std::string> mounter = FindProgram({"/bin/mount", "/usr/bin/mount"});
    if (!mounter) return "mount is missing";
    const std::string image = Path(name + ".img");
    const std::string point = Path(name);
    std::ofstream(image, std::ios::binary).close();
    // Above the least that mkfs.btrfs makes.
    if (truncate(image.c_str(), static_cast<off_t>(256 * kMiB)) != 0) {
      return "cannot size " + image + ": " + strerror(errno);
    }
    // These tools tell of what they did on standard output: only their
    // status counts.
    const auto ran = [](const ToolResult& result) {
      return result.exited && result.exit_status == 0;
    };
    const ToolResult made = RunTool(*mkfs, {"mkfs.btrfs", "-q", "-f", image});
    if (!ran(made)) return "mkfs.btrfs failed: " + ShownRun(made);
    if (mkdir(point.c_str(), 0755) != 0) return "cannot make " + point + ": " + strerror(errno);
    const ToolResult mounted = RunTool(*mounter, {"mount", "-o", "loop", image, point});
    if (!ran(mounted)) return "no btrfs could be mounted here: " + ShownRun(mounted);
    mounts_.push_back(point);
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"btrfs", "quota", "enable", point},
          std::vector<std::string>{"btrfs", "subvolume", "create", point + "/sv"},
          std::vector<std::string>{"btrfs", "qgroup", "limit", std::to_string(limit),
                                   point + "/sv"}}) {
      const ToolResult done = RunTool(*btrfs, step);
      if (!ran(done)) return "btrfs " + step[1] + " " + step[2] + ": " + ShownRun(done);
    }
    return std::nullopt;
  }

  static constexpr char kHierarchy[] = "/sys/fs/cgroup/memory";

  // Why no memory control group (cgroup v1) can be made here, if none can.
  static std::optional<std::string> NoMemoryGroups() {
    if (kNoMemoryGroup) return kNoMemoryGroup;
    if (access(kHierarchy, W_OK) != 0) {
      return "no writable memory control group hierarchy at "s + kHierarchy;
    }
    return std::nullopt;
  }

  // Makes a memory control group limited to `limit` bytes and returns the
  // file a process joins it through; empty, with a failure added, where it
  // could not be made.
  std::string MakeMemoryGroup(std::uint64_t limit) {
    // One of its own for each run: what an earlier run left charged to a
    // group (the page cache of its output) is none of the next one's.
    const std::string group = std::string(kHierarchy) + "/inset_limits." +
                              std::to_string(getpid()) + "." +
                              fs::path(dir_).filename().string() + "." +
                              std::to_string(groups_.size());
    if (mkdir(group.c_str(), 0755) != 0) {
      ADD_FAILURE() << "cannot make the group " << group << ": " << strerror(errno);
      return "";
    }
    groups_.push_back(group);
    // The kernel keeps a limit in whole pages.
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::string text = std::to_string((limit + page - 1) / page * page);
    std::ofstream(group + "/memory.limit_in_bytes") << text;
    if (ReadFile(group + "/memory.limit_in_bytes") != text + "\n") {
      ADD_FAILURE() << "the limit of " << group << " could not be set to " << text;
      return "";
    }
    return group + "/cgroup.procs";
  }

  // Takes down the group made last, once its member has ended.
  void RemoveLastGroup() {
    if (groups_.empty()) return;
    EXPECT_EQ(rmdir(groups_.back().c_str()), 0) << groups_.back() << ": " << strerror(errno);
    groups_.pop_back();
  }

  // Removed once TearDown has taken down what was mounted in it.
  const inset_test::ScratchDir scratch_{"inset_limits"};
  const std::string dir_ = scratch_.path();
  std::vector<std::string> mounts_;
  std::vector<std::string> groups_;
};

// ---------------------------------------------------------------------------
// A file system without room for the output: the run is refused before a
// byte of OUT changes, and leaves the room as it found it. Each case runs
// on a tmpfs and on ext4, which reserve room differently.

enum class FileSystem { kTmpfs, kExt4 };

void PrintTo(FileSystem file_system, std::ostream* os) {
  *os << (file_system == FileSystem::kTmpfs ? "tmpfs" : "ext4");
}

struct RoomCase {
  const char* name;
  // OUT: the input itself, another file with old content, or a file that
  // is not there yet.
  enum class Out { kInput, kOld, kNew } out;
  // What OUT holds before the run, when it is another file that is there.
  std::size_t old_size;
  // The free room left for the run, beside what it needs (OUT's own blocks
  // count as room it may write over): a fraction of the need, or the need
  // and a little more.
  enum class Room { kHalf, kNone, kJustEnough } room;
};

constexpr std::size_t kRoomInputSize = 3 * kMiB;
// A run that fits does so with this much room to spare: less than the
// input, so a check that left out the blocks the file holds already would
// refuse the rewrite in place.
constexpr std::uint64_t kSmallMargin = 256 * kKiB;
// The room a file system may spend on its own records beside a file's
// blocks (an extent block, say); "unchanged" room is unchanged within it.
constexpr std::uint64_t kRoomSlack = 64 * kKiB;

const RoomCase kRoomCases[] = {
    {"InPlaceShortOfRoom", RoomCase::Out::kInput, 0, RoomCase::Room::kHalf},
    {"ExistingOutputShortOfRoom", RoomCase::Out::kOld, 64 * kKiB, RoomCase::Room::kHalf},
    {"NewOutputShortOfRoom", RoomCase::Out::kNew, 0, RoomCase::Room::kHalf},
    // An output longer than the new one has all the room it needs, however
    // full the file system is; the rest of it is cut off.
    {"LongerOutputOnAFullFileSystem", RoomCase::Out::kOld, 6 * kMiB, RoomCase::Room::kNone},
    {"InPlaceFitsByASmallMargin", RoomCase::Out::kInput, 0, RoomCase::Room::kJustEnough},
    {"NewOutputFitsByASmallMargin", RoomCase::Out::kNew, 0, RoomCase::Room::kJustEnough},
};

using RoomParam = std::tuple<FileSystem, RoomCase>;

struct RoomCaseName {
  std::string operator()(const testing::TestParamInfo<RoomParam>& row) const {
    return std::string(std::get<0>(row.param) == FileSystem::kTmpfs ? "Tmpfs" : "Ext4") +
           std::get<1>(row.param).name;
  }
};

class RoomTest : public LimitsTest, public testing::WithParamInterface<RoomParam> {
 protected:
  // Fills the file system at `point` until `target` bytes are left free,
  // with a file of its own. Returns the free room it got to, which may be a
  // little less where the file system spends blocks on the filler's records.
  std::uint64_t LeaveFree(const std::string& point, std::uint64_t target) {
    const std::string filler = point + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << filler << ": " << strerror(errno);
    if (fd < 0) return 0;
    std::uint64_t free = FreeBytes(point);
    std::int64_t size = 0;
    for (int round = 0; round < 8 && free > target; ++round) {
      const std::int64_t more = Difference(free, target) & ~std::int64_t{4095};
      if (more <= 0) break;
      // A file system that needs a block of its own for the records of
      // so many blocks refuses the last ones: ask for a little less.
      if (fallocate(fd, 0, size, more) != 0) {
        const int error = errno;
        EXPECT_EQ(error, ENOSPC) << strerror(error);
        const std::int64_t less = more - static_cast<std::int64_t>(kRoomSlack);
        if (error != ENOSPC || less <= 0 || fallocate(fd, 0, size, less) != 0) break;
        size += less;
      } else {
        size += more;
      }
      free = FreeBytes(point);
    }
    close(fd);
    return free;
  }
};

TEST_P(RoomTest, OutputWithoutRoomIsRefusedAndLeavesEverythingAsItWas) {
  const auto& [file_system, c] = GetParam();
  const std::optional<std::string> not_here = file_system == FileSystem::kTmpfs
                                                  ? MountTmpfs("fs", 16 * kMiB)
                                                  : MountExt4("fs", 32 * kMiB);
  if (not_here) GTEST_SKIP() << *not_here;
  if (HasFailure()) return;

  const Text text = ShortLines(kRoomInputSize);
  ASSERT_GT(text.output.size(), text.input.size() + kSmallMargin);
  WriteFile("fs/in.txt", text.input);
  std::optional<std::string> old_output;
  if (c.out == RoomCase::Out::kOld) {
    old_output = std::string(c.old_size - 1, 'o') + "\n";
    WriteFile("fs/out.txt", *old_output);
  }
  const std::string out = c.out == RoomCase::Out::kInput ? "fs/in.txt" : "fs/out.txt";

  // What the output needs beyond the blocks OUT holds already.
  std::uint64_t held = 0;
  struct stat status {};
  if (stat(Path(out).c_str(), &status) == 0) {
    held = static_cast<std::uint64_t>(status.st_blocks) * 512;
  }
  const std::uint64_t need = text.output.size() > held ? text.output.size() - held : 0;
  const std::uint64_t target = c.room == RoomCase::Room::kHalf    ? need / 2
                               : c.room == RoomCase::Room::kNone ? 0
                                                                 : need + kSmallMargin;
  const std::uint64_t free_before = LeaveFree(Path("fs"), target);
  if (HasFailure()) return;
  // The room is what the case asks for, near enough to stay on its side of
  // the need.
  ASSERT_LE(free_before, target + kRoomSlack);
  ASSERT_GE(free_before + kRoomSlack, target);
  if (c.room == RoomCase::Room::kHalf) { ASSERT_GT(free_before, kRoomSlack); }
  if (c.room == RoomCase::Room::kJustEnough) { ASSERT_GT(free_before, need); }

  const ToolResult result = Inset({"fs/in.txt", out});
  const std::uint64_t free_after = FreeBytes(Path("fs"));

  if (c.room == RoomCase::Room::kHalf) {
    EXPECT_TRUE(WriteError(result));
    EXPECT_TRUE(SameBytes(Holds("fs/in.txt"), text.input));
    if (c.out == RoomCase::Out::kOld) { EXPECT_TRUE(SameBytes(Holds("fs/out.txt"), *old_output)); }
    // A file the run made for its output is taken back.
    if (c.out == RoomCase::Out::kNew) { EXPECT_FALSE(fs::exists(Path("fs/out.txt"))); }
    // Not a block of what the refused run reserved is left behind.
    EXPECT_LE(free_before, free_after + kRoomSlack)
        << "the run took " << Difference(free_before, free_after) << " bytes";
    EXPECT_LE(free_after, free_before + kRoomSlack);
    return;
  }
  EXPECT_TRUE(Succeeded(result));
  EXPECT_TRUE(SameBytes(Holds(out), text.output));
  if (c.out != RoomCase::Out::kInput) { EXPECT_TRUE(SameBytes(Holds("fs/in.txt"), text.input)); }
  if (old_output) {
    // The old output's blocks past the new end are given back.
    EXPECT_GE(free_after + kRoomSlack, free_before + old_output->size() - text.output.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, RoomTest,
                         testing::Combine(testing::Values(FileSystem::kTmpfs, FileSystem::kExt4),
                                          testing::ValuesIn(kRoomCases)),
                         RoomCaseName());

// ---------------------------------------------------------------------------
// Memory control groups: whatever the limit, the run either completes or is
// refused with a report and the file untouched; the kernel never kills it.

struct GroupSweepCase {
  const char* name;
  std::string pattern;   // the input is this line, over and over
  std::string indented;  // what each comes out as
  std::vector<std::size_t> limits;  // MiB
};

// The input: 63 MiB, rewritten in place on a tmpfs, where every page the
// file gains is memory charged to the group. Where the group cannot hold
// the list's store, the store goes to a temporary file on disk, but the
// pages OUT gains cannot: a run is refused only when those, and what a
// run on disk holds, do not fit. The limits are densest about that point.
constexpr std::size_t kSweepInputSize = 63 * kMiB;

const GroupSweepCase kGroupSweepCases[] = {
    // Every byte a line: the output (189 MiB) is three times the input.
    {"BlankLines", "\n", " \r\n", {120, 160, 180, 190, 195, 200, 205, 210, 260, 400}},
    // The output (79 MiB) is a quarter longer than the input: OUT gains
    // 16 MiB.
    {"EightByteLines", "abcdefg\n", " abcdefg\r\n", {20, 30, 40, 45, 50, 55, 60, 80, 100, 140}},
};

class GroupSweepTest : public LimitsTest,
                       public testing::WithParamInterface<GroupSweepCase> {};

TEST_P(GroupSweepTest, EveryLimitGivesTheWholeFileOrARefusalNeverAKill) {
  const GroupSweepCase& c = GetParam();
  if (const auto not_here = NoMemoryGroups()) GTEST_SKIP() << *not_here;
  if (const auto not_here = MountTmpfs("fs", 512 * kMiB)) GTEST_SKIP() << *not_here;
  const Text text = RepeatedLines(c.pattern, c.indented, kSweepInputSize);

  int completed = 0;
  int refused = 0;
  for (const std::size_t limit : c.limits) {
    SCOPED_TRACE("limit " + std::to_string(limit) + " MiB");
    // Written afresh by the test, whose group its pages are charged to.
    std::remove(Path("fs/f.txt").c_str());
    WriteFile("fs/f.txt", text.input);
    ToolOptions options;
    options.join_group = MakeMemoryGroup(limit * kMiB);
    ASSERT_FALSE(options.join_group.empty());
    const ToolResult result = Inset({"fs/f.txt", "fs/f.txt"}, options);
    const std::string after = Holds("fs/f.txt");
    if (result.exited && result.exit_status == 0) {
      ++completed;
      EXPECT_TRUE(Succeeded(result));
      EXPECT_TRUE(SameBytes(after, text.output));
    } else {
      ++refused;
      EXPECT_TRUE(OutOfMemory(result));
      EXPECT_TRUE(SameBytes(after, text.input));
    }
    // The pages the run added go before their group does.
    std::remove(Path("fs/f.txt").c_str());
    RemoveLastGroup();
  }
  // The limits reach from one side of what the run needs to the other.
  EXPECT_GT(completed, 0);
  EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Limits, GroupSweepTest, testing::ValuesIn(kGroupSweepCases),
                         CaseName());

// The memory check reads its limits before IN takes a descriptor: a limit
// on open files that leaves none for the kernel's files later must not
// blind it. 4 is standard input, output and error, and IN. The tool is
// started by a shell, as `ulimit -n 4; inset IN OUT` starts it, and straight
// from a program that holds a few hundred MiB itself (this test): what the
// tool counts as its own memory must be its own, whoever started it.
TEST_F(LimitsTest, LimitOnOpenFilesLeavesTheMemoryCheckItsLimits) {
  if (const auto not_here = NoMemoryGroups()) GTEST_SKIP() << *not_here;
  constexpr char kShell[] = "/bin/sh";
  if (access(kShell, X_OK) != 0) GTEST_SKIP() << kShell << " is missing";
  const struct {
    const char* name;
    Text text;
    bool fits;
  } kCases[] = {
      // 120 MiB of output cannot stand in 100 MiB.
      {"output does not fit", RepeatedLines("\n", " \r\n", 40 * kMiB), false},
      {"output fits", LongLines(8 * kMiB), true},
  };
  // Pages of the program that starts the tool, as a large program's: the
  // tool starts as a copy of it.
  const std::string ballast(256 * kMiB, 'b');
  for (const bool from_shell : {true, false}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (from_shell ? ", started by a shell"
                                                     : ", started by a large program"));
      WriteFile("in.txt", c.text.input);
      WriteFile("out.txt", "old output\n");
      ToolOptions options;
      options.join_group = MakeMemoryGroup(100 * kMiB);
      ASSERT_FALSE(options.join_group.empty());
      ToolResult result;
      if (from_shell) {
        // Not the shell's last word, so the shell starts the tool as a
        // process of its own instead of becoming it.
        std::vector<std::string> argv = {"sh", "-c", "ulimit -n 4 && \"$@\"; exit $?", "sh"};
        for (const std::string& word : ToolCommand(INSET_EXE)) argv.push_back(word);
        argv.insert(argv.end(), {"in.txt", "out.txt"});
        options.working_directory = dir_;
        options.hang_limit_seconds = kHangLimit;
        result = RunTool(kShell, argv, options);
      } else {
        options.open_files_limit = 4;
        result = Inset({"in.txt", "out.txt"}, options);
      }
      if (c.fits) {
        EXPECT_TRUE(Succeeded(result));
        EXPECT_TRUE(SameBytes(Holds("out.txt"), c.text.output));
      } else {
        EXPECT_TRUE(OutOfMemory(result));
        EXPECT_TRUE(SameBytes(Holds("out.txt"), "old output\n"));
      }
      EXPECT_TRUE(SameBytes(Holds("in.txt"), c.text.input));
      std::remove(Path("out.txt").c_str());
      RemoveLastGroup();
    }
  }
  EXPECT_EQ(ballast.find_first_not_of('b'), std::string::npos);
}

// The check asks for what the run needs, not for a wide berth: a file of
// 100 MiB rewritten in place completes under a limit not far above its
// output's size.
TEST_F(LimitsTest, InPlaceRewriteFitsALimitCloseAboveTheOutput) {
  struct statfs file_system {};
  ASSERT_EQ(statfs(dir_.c_str(), &file_system), 0);
  if (file_system.f_type == TMPFS_MAGIC || file_system.f_type == RAMFS_MAGIC) {
    GTEST_SKIP() << "the scratch directory is on a file system in memory, whose every "
                    "page the output gains counts against the limit too";
  }
  if (const auto not_here = NoMemoryGroups()) GTEST_SKIP() << *not_here;
  const Text text = LongLines(100 * kMiB);
  WriteFile("f.txt", text.input);
  ToolOptions options;
  options.join_group = MakeMemoryGroup(text.output.size() + 28 * kMiB);
  ASSERT_FALSE(options.join_group.empty());
  EXPECT_TRUE(Succeeded(Inset({"f.txt", "f.txt"}, options)));
  EXPECT_TRUE(SameBytes(Holds("f.txt"), text.output));
  std::remove(Path("f.txt").c_str());
}

// A file's size is not its text: a 0x00 ends the text, and the run needs
// memory for the text alone. This one is 30 GiB, more than the memory of
// most machines and far more than a small group's; its text is 6 bytes.
TEST_F(LimitsTest, SparseFileIsTakenAtItsTextNotItsSize) {
  constexpr off_t kSize = off_t{30} << 30;
  const std::string text = "abc\r\nd\0"s;
  for (const bool in_place : {false, true}) {
    for (const bool in_group : {false, true}) {
      SCOPED_TRACE(std::string(in_place ? "in place" : "to another file") +
                   (in_group ? ", in a 64 MiB group" : ", in the machine's memory"));
      WriteFile("sparse.txt", text);
      if (truncate(Path("sparse.txt").c_str(), kSize) != 0) {
        GTEST_SKIP() << "the scratch directory takes no file of " << kSize
                     << " bytes: " << strerror(errno);
      }
      ToolOptions options;
      if (in_group) {
        // Where no group can be made, the machine's own memory is the
        // limit, as in the run before.
        if (NoMemoryGroups()) continue;
        options.join_group = MakeMemoryGroup(64 * kMiB);
        ASSERT_FALSE(options.join_group.empty());
      }
      const std::string out = in_place ? "sparse.txt" : "out.txt";
      EXPECT_TRUE(Succeeded(Inset({"sparse.txt", out}, options)));
      // Read only once its size is right: a file left at 30 GiB is not
      // read whole.
      struct stat status {};
      const off_t size = stat(Path(out).c_str(), &status) == 0 ? status.st_size : -1;
      EXPECT_EQ(size, 10) << out;
      if (size == 10) { EXPECT_EQ(Read(out), " abc\r\n d\r\n"); }
      if (!in_place) {
        EXPECT_EQ(stat(Path("sparse.txt").c_str(), &status) == 0 ? status.st_size : -1, kSize);
      }
      std::remove(Path("sparse.txt").c_str());
      std::remove(Path("out.txt").c_str());
      if (in_group) RemoveLastGroup();
    }
  }
}

// On btrfs, writing over a file's own blocks takes new ones: a reservation
// over the file secures nothing, and a quota may stop the rewrite halfway,
// then refuse the cut to what was written as well. Rewritten in place, a
// file that the quota holds once but not twice either comes out whole or
// holds the beginning of the output, never its old bytes after the new;
// so does one whose output the quota cannot hold at all.
TEST_F(LimitsTest, RewriteOnBtrfsUnderAQuotaLeavesNoOldBytesAfterTheNew) {
  if (const auto not_here = MountBtrfsWithQuota("btrfs", 30 * kMiB)) GTEST_SKIP() << *not_here;
  const struct {
    const char* name;
    Text text;
  } kTexts[] = {{"20 MiB, a little more out", LongLines(20 * kMiB)},
                {"12 MiB, three times more out", RepeatedLines("\n", " \r\n", 12 * kMiB)}};
  const std::string path = Path("btrfs/sv/f.txt");
  for (const auto& [name, text] : kTexts) {
    SCOPED_TRACE(name);
    // One write: one extent, which stays charged whole while any of it is
    // still in the file.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(WriteAll(fd, text.input));
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
    sync();
    const ToolResult result = Inset({path, path});
    const std::string after = Holds("btrfs/sv/f.txt");
    if (Succeeded(result)) {
      EXPECT_TRUE(SameBytes(after, text.output));
    } else if (after != text.input) {
      // The file as it was is a refusal before a byte changed.
      EXPECT_TRUE(WriteError(result));
      EXPECT_LT(after.size(), text.output.size());
      EXPECT_TRUE(SameBytes(after, text.output.substr(0, after.size())));
    } else {
      EXPECT_TRUE(WriteError(result));
    }
    std::remove(path.c_str());
    sync();
  }
}

// ---------------------------------------------------------------------------
// Outputs larger than the memory a group allows: the lines are laid out on
// a temporary file instead, and the run completes byte for byte in a group
// a fraction of the output's size. The temporary directory ($TMPDIR) is
// one of the test's own, so that what a run leaves there can be seen.

// Small beside every output below, and large beside what a run on disk
// holds in memory.
constexpr std::uint64_t kSmallGroup = 64 * kMiB;

class LargerThanMemoryTest : public LimitsTest {
 protected:
  void SetUp() override {
    LimitsTest::SetUp();
    if (const char* before = getenv("TMPDIR")) temp_before_ = before;
    temp_ = Path("tmp");
    ASSERT_EQ(mkdir(temp_.c_str(), 0700), 0) << strerror(errno);
    setenv("TMPDIR", temp_.c_str(), 1);
    struct statfs file_system {};
    if (statfs(temp_.c_str(), &file_system) == 0 &&
        (file_system.f_type == TMPFS_MAGIC || file_system.f_type == RAMFS_MAGIC)) {
      GTEST_SKIP() << "the scratch directory is on a file system in memory, which holds "
                      "no temporary file for a run larger than memory";
    }
  }

  void TearDown() override {
    if (temp_before_) {
      setenv("TMPDIR", temp_before_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    LimitsTest::TearDown();
  }

  // What the temporary directory holds: nothing, after any run.
  std::vector<std::string> LeftInTemp() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp_)) {
      left.push_back(entry.path().filename().string());
    }
    return left;
  }

  // inset IN OUT with IN read from a pipe that `cat` fills from the file
  // `from`, in the group that `options` joins.
  ToolResult InsetFromPipe(const std::string& from, const std::string& out,
                           ToolOptions options) const {
    std::vector<std::string> argv = {"sh", "-c", "cat \"$0\" | \"$@\"", from};
    for (const std::string& word : ToolCommand(INSET_EXE)) argv.push_back(word);
    argv.insert(argv.end(), {"/dev/stdin", out});
    options.working_directory = dir_;
    options.hang_limit_seconds = kHangLimit;
    return RunTool("/bin/sh", argv, options);
  }

  std::string temp_;
  std::optional<std::string> temp_before_;
};

TEST_F(LargerThanMemoryTest, OutputSeveralTimesTheGroupCompletesByteForByte) {
  if (const auto not_here = NoMemoryGroups()) GTEST_SKIP() << *not_here;
  const struct {
    const char* name;
    Text text;
  } kTexts[] = {
      {"numbered lines, 3.5 times the limit", LongLines(200 * kMiB)},
      // Every byte a line: the marks grow fastest, and the output is four
      // times the limit.
      {"blank lines, 4 times the limit", RepeatedLines("\n", " \r\n", 86 * kMiB)},
  };
  enum class Way { kNewFile, kInPlace, kFromPipe };
  for (const auto& t : kTexts) {
    for (const Way way : {Way::kNewFile, Way::kInPlace, Way::kFromPipe}) {
      const char* const way_name = way == Way::kNewFile   ? "to a new file"
                                   : way == Way::kInPlace ? "in place"
                                                          : "from a pipe";
      SCOPED_TRACE(std::string(t.name) + ", " + way_name);
      WriteFile("in.txt", t.text.input);
      // Built beside OUT, the file that becomes OUT takes what OUT was,
      // or what a new file gets.
      ASSERT_EQ(chmod(Path("in.txt").c_str(), 0640), 0);
      const mode_t mask = umask(0);
      umask(mask);
      ToolOptions options;
      options.join_group = MakeMemoryGroup(kSmallGroup);
      ASSERT_FALSE(options.join_group.empty());
      const std::string out = way == Way::kInPlace ? "in.txt" : "out.txt";
      const ToolResult result = way == Way::kFromPipe
                                    ? InsetFromPipe("in.txt", out, options)
                                    : Inset({"in.txt", out}, options);
      EXPECT_TRUE(Succeeded(result));
      EXPECT_TRUE(SameBytes(Holds(out), t.text.output));
      EXPECT_EQ(LeftInTemp(), std::vector<std::string>());
      struct stat made {};
      ASSERT_EQ(stat(Path(out).c_str(), &made), 0);
      EXPECT_EQ(made.st_mode & 07777, way == Way::kInPlace ? 0640 : 0666 & ~mask);
      std::remove(Path("in.txt").c_str());
      std::remove(Path("out.txt").c_str());
      RemoveLastGroup();
    }
  }
}

// SIGKILL, which no tool can hold, at any moment of a run: OUT is then as
// it was or whole (a new OUT absent or whole), never a mix of the two or a
// part, and nothing is left in the temporary directory, nor beside OUT but
// for one thing: Linux gives an unnamed file a name only by a link, so the
// new file is linked in under a hidden name (.NAME.inset- and 16 hex digits
// drawn at random) and exchanged with OUT, and the name then removed: a
// kill between the link and the exchange leaves that name holding the
// whole new text, one after the exchange leaves it holding OUT as it was. The moments are spread over the whole of a run, as long
// as one uncut run of the case takes, and a little past its end.
TEST_F(LargerThanMemoryTest, KillAtAnyMomentLeavesOutAsItWasOrWhole) {
#ifdef INSET_SANITIZE
  GTEST_SKIP() << "a kill that lands in LeakSanitizer's check at the exit leaves its tracer "
                  "a report of the thread it lost; the build without the sanitizers runs it";
#endif
  enum class Out { kInput, kOld, kNew };
  const struct {
    const char* name;
    Out out;
    std::size_t size;
    bool in_group;  // in a memory group smaller than the output: on disk
  } kCases[] = {
      {"in place, in memory", Out::kInput, 8 * kMiB, false},
      {"another file, in memory", Out::kOld, 8 * kMiB, false},
      {"a new file, in memory", Out::kNew, 8 * kMiB, false},
      {"in place, on disk", Out::kInput, 72 * kMiB, true},
  };
  constexpr int kKills = 100;
  // Far more than a sweep needs: most runs meet their kill.
  constexpr int kMostRounds = 10 * kKills;
  std::mt19937 random(20261214);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.in_group && NoMemoryGroups()) continue;
    const Text text = LongLines(c.size);
    const std::string old_output = "the old output\n";
    const std::string out = c.out == Out::kInput ? "in.txt" : "out.txt";
    const std::string before = c.out == Out::kInput ? text.input : old_output;
    const auto prepare = [&] {
      WriteFile("in.txt", text.input);
      std::remove(Path("out.txt").c_str());
      if (c.out == Out::kOld) WriteFile("out.txt", old_output);
    };
    const auto run = [&](const std::function<void(pid_t)>& while_running) {
      ToolOptions options;
      if (c.in_group) options.join_group = MakeMemoryGroup(kSmallGroup);
      options.while_running = while_running;
      ToolResult result = Inset({"in.txt", out}, options);
      if (c.in_group) RemoveLastGroup();
      return result;
    };
    // How long an uncut run takes. The machine's pace drifts (a busy
    // neighbour, a cache warmed by the first run), so a run that ends
    // before its kill says that a run now takes less than that delay, and
    // the next delays are drawn below it; the sweep goes on until it has
    // its kills, rather than counting on the first run's time.
    prepare();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Succeeded(run(nullptr)));
    std::chrono::microseconds whole = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(SameBytes(Holds(out), text.output));

    int killed = 0;
    int hidden_left = 0;
    for (int round = 0; killed < kKills && round < kMostRounds; ++round) {
      prepare();
      const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(
          whole * std::uniform_real_distribution<double>(0.0, 1.1)(random));
      const ToolResult result = run([delay](pid_t tool) {
        std::this_thread::sleep_for(delay);
        kill(tool, SIGKILL);
      });
      if (!result.exited && result.signal == SIGKILL) {
        ++killed;
      } else if (result.exited) {
        whole = delay;
      }
      const std::optional<std::string> after = ReadFile(Path(out));
      const bool as_it_was = c.out == Out::kNew ? !after.has_value() : after == before;
      const bool new_whole = after == text.output;
      ASSERT_TRUE(as_it_was || new_whole)
          << "after a kill at " << delay.count() << " us of " << ShownRun(result) << "; OUT holds "
          << (after ? std::to_string(after->size()) + " bytes" : "nothing");
      if (result.exited) {
        ASSERT_TRUE(new_whole) << ShownRun(result);
      }
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(dir_)) {
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, std::regex(R"(\..+\.inset-[0-9a-f]{16})"))) {
          ++hidden_left;
          // Cut between the link and the exchange, OUT as it was: the new
          // text; cut after the exchange, OUT whole: OUT as it was.
          EXPECT_TRUE(SameBytes(Holds(name), new_whole ? before : text.output))
              << name;
          fs::remove(entry.path());
          continue;
        }
        names.push_back(name);
      }
      std::sort(names.begin(), names.end());
      std::vector<std::string> expected = {"in.txt", "tmp"};
      if (after.has_value() && out == "out.txt") expected.insert(expected.begin() + 1, "out.txt");
      ASSERT_EQ(names, expected) << "after a kill at " << delay.count() << " us";
      ASSERT_EQ(LeftInTemp(), std::vector<std::string>());
    }
    // The sweep met the run often enough to show something; the instant
    // between the link and the rename, only a few times.
    EXPECT_EQ(killed, kKills);
    EXPECT_LE(hidden_left, kKills / 20);
  }
}

// Where an output larger than memory is built. Beside a regular OUT on a
// file system on disk, in a file that then becomes OUT: the temporary
// directory may then be too small, or kept in memory, and the run still
// completes, leaving nothing there. Where that file system cannot hold the
// output, the run is refused as a full disk is, before OUT is touched.
// Anywhere else (a pipe or a device as OUT) in the temporary directory: one
// kept in memory (a tmpfs) is memory, whose pages would count against the
// group as the run's own and have the kernel kill the run; it is refused as
// memory that runs out.
TEST_F(LargerThanMemoryTest, OutputIsBuiltBesideOutOrInTheTemporaryDirectory) {
  if (const auto not_here = NoMemoryGroups()) GTEST_SKIP() << *not_here;
  enum class Place { kScratch, kSmallExt4, kTmpfs };
  const struct {
    const char* name;
    Place temporary;  // $TMPDIR
    Place out_in;     // the directory of OUT
    bool in_place;
    bool standard_output;  // OUT is /dev/stdout, a pipe
    const char* class_name;  // nullptr: the run completes
  } kCases[] = {
      {"small temporary directory, new file", Place::kSmallExt4, Place::kScratch, false, false,
       nullptr},
      {"small temporary directory, in place", Place::kSmallExt4, Place::kScratch, true, false,
       nullptr},
      {"temporary directory in memory, new file", Place::kTmpfs, Place::kScratch, false, false,
       nullptr},
      {"temporary directory in memory, in place", Place::kTmpfs, Place::kScratch, true, false,
       nullptr},
      {"OUT on a file system too small", Place::kScratch, Place::kSmallExt4, false, false,
       "EWriteError"},
      {"OUT a pipe, temporary directory in memory", Place::kTmpfs, Place::kScratch, false, true,
       "EOutOfMemory"},
      {"OUT a pipe, temporary directory too small", Place::kSmallExt4, Place::kScratch, false,
       true, "EWriteError"},
  };
  const Text text = LongLines(150 * kMiB);
  if (const auto not_here = MountExt4("small", 16 * kMiB)) GTEST_SKIP() << *not_here;
  if (const auto not_here = MountTmpfs("memory", 512 * kMiB)) GTEST_SKIP() << *not_here;
  ASSERT_FALSE(HasFailure());
  // What a new ext4 holds of its own.
  fs::remove(Path("small/lost+found"));
  const auto directory = [](Place place) {
    return place == Place::kScratch ? std::string(".")
           : place == Place::kSmallExt4 ? std::string("small")
                                        : std::string("memory");
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    setenv("TMPDIR", c.temporary == Place::kScratch ? temp_.c_str()
                                                    : Path(directory(c.temporary)).c_str(),
           1);
    const std::string out = c.standard_output ? "/dev/stdout"
                            : c.in_place      ? "in.txt"
                                              : directory(c.out_in) + "/out.txt";
    // A run in place before changed it.
    WriteFile("in.txt", text.input);
    if (!c.in_place && !c.standard_output) WriteFile(out, "old output\n");
    ToolOptions options;
    options.join_group = MakeMemoryGroup(kSmallGroup);
    ASSERT_FALSE(options.join_group.empty());
    const ToolResult result = Inset({"in.txt", out}, options);
    if (c.class_name == nullptr) {
      EXPECT_TRUE(Succeeded(result));
      EXPECT_TRUE(SameBytes(Holds(out), text.output));
    } else {
      EXPECT_TRUE(FailedWith(result, c.class_name,
                             std::string(c.class_name) == "EWriteError" ? "Stream write error"
                                                                        : "Out of memory"));
      EXPECT_TRUE(SameBytes(Holds("in.txt"), text.input));
      if (!c.standard_output) {
        EXPECT_TRUE(SameBytes(Holds(out), "old output\n"));
      }
    }
    if (!c.standard_output && !c.in_place) std::remove(Path(out).c_str());
    // Nothing of the file the output was built in is left anywhere.
    EXPECT_TRUE(fs::is_empty(Path("small")));
    EXPECT_TRUE(fs::is_empty(Path("memory")));
    EXPECT_TRUE(fs::is_empty(temp_));
    RemoveLastGroup();
  }
}

// Where the temporary directory's file system makes no file without a
// name (FUSE), the file is named from its create to its unlink just
// after. A request to end the run that comes in between waits until the
// name is gone (SIGKILL alone cannot wait). The probe makes the unnamed
// file fail as FUSE does, and holds the unlink until SIGTERM has come.
TEST_F(LargerThanMemoryTest, RequestToEndNeverLeavesANamedTemporaryFile) {
  if (const auto not_here = NoMemoryGroups()) GTEST_SKIP() << *not_here;
  const Text text = LongLines(150 * kMiB);
  WriteFile("in.txt", text.input);
  WriteFile("out.txt", "old output\n");
  ToolOptions options;
  options.join_group = MakeMemoryGroup(kSmallGroup);
  ASSERT_FALSE(options.join_group.empty());
  options.working_directory = dir_;
  options.hang_limit_seconds = kHangLimit;
  bool named_seen = false;
  const std::string temp = temp_;
  options.while_running = [&named_seen, temp](pid_t tool) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!named_seen && !ToolHasEnded(tool) && std::chrono::steady_clock::now() < give_up) {
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(temp, ignored)) {
        if (entry.path().filename().string().rfind("inset.", 0) == 0) named_seen = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(tool, SIGTERM);
  };
  setenv("INSET_NO_UNNAMED_FILES", "1", 1);
  setenv("INSET_PAUSE_UNLINK", "1", 1);
  const ToolResult result =
      RunTool(BuiltProgram(SWEEP_PROBE_EXE), {"inset", "in.txt", "out.txt"}, options);
  unsetenv("INSET_NO_UNNAMED_FILES");
  unsetenv("INSET_PAUSE_UNLINK");
  EXPECT_TRUE(named_seen) << ShownRun(result);
  EXPECT_EQ(result.signal, SIGTERM) << ShownRun(result);
  EXPECT_TRUE(SameBytes(Holds("out.txt"), "old output\n"));
  EXPECT_EQ(LeftInTemp(), std::vector<std::string>());
}

// The file an output larger than memory is built in has no name from the
// start, beside OUT as in the temporary directory: a run killed with
// SIGKILL, which nothing can catch, leaves nothing behind in either. The
// input never ends, so the run is certainly under way on disk when it is
// killed.
TEST_F(LargerThanMemoryTest, KilledRunLeavesNothingInTheTemporaryDirectory) {
  if (const auto not_here = NoMemoryGroups()) GTEST_SKIP() << *not_here;
  WriteFile("out.txt", "old output\n");
  ToolOptions options;
  options.join_group = MakeMemoryGroup(kSmallGroup);
  ASSERT_FALSE(options.join_group.empty());
  bool seen_on_disk = false;
  const std::string temp = temp_;
  const std::string scratch = dir_;
  options.while_running = [&seen_on_disk, temp, scratch](pid_t tool) {
    // The run is on disk once the tool (or the emulator running it) holds
    // a file beside OUT or in the temporary directory (OUT itself is
    // opened only once the input has ended).
    const std::string fds = "/proc/" + std::to_string(tool) + "/fd";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!seen_on_disk && !ToolHasEnded(tool) && std::chrono::steady_clock::now() < give_up) {
      std::error_code ignored;
      for (const auto& fd : fs::directory_iterator(fds, ignored)) {
        const std::string target = fs::read_symlink(fd.path(), ignored).string();
        if (target.rfind(temp + "/", 0) == 0 || target.rfind(scratch + "/", 0) == 0) {
          seen_on_disk = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Some way on, then killed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(tool, SIGKILL);
  };
  // bash makes the pipe and its writer, then becomes inset: the process
  // watched and killed is the tool's own.
  constexpr char kBash[] = "/bin/bash";
  if (access(kBash, X_OK) != 0) GTEST_SKIP() << kBash << " is missing";
  std::vector<std::string> argv = {"bash", "-c", "exec \"$@\" <(yes 'a line of text') out.txt",
                                   "bash"};
  for (const std::string& word : ToolCommand(INSET_EXE)) argv.push_back(word);
  options.working_directory = dir_;
  options.hang_limit_seconds = kHangLimit;
  const ToolResult result = RunTool(kBash, argv, options);
  EXPECT_TRUE(seen_on_disk) << ShownRun(result);
  EXPECT_EQ(result.signal, SIGKILL) << ShownRun(result);
  EXPECT_TRUE(SameBytes(Holds("out.txt"), "old output\n"));
  EXPECT_EQ(LeftInTemp(), std::vector<std::string>());
  std::vector<std::string> beside_out;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    beside_out.push_back(entry.path().filename().string());
  }
  std::sort(beside_out.begin(), beside_out.end());
  EXPECT_EQ(beside_out, (std::vector<std::string>{"out.txt", "tmp"}));
}

// ---------------------------------------------------------------------------
// A script appends to the file under flock -x while `inset f f` rewrites
// it. An append that waits for the tool's shared lock on IN may land in
// the gap between IN's close and OUT's lock: the tool then refuses the
// rewrite. One that waits for the tool's lock on OUT comes after the new
// text. Either way the line is never lost.

// Whether someone holds a flock(2) lock of `kind` (" READ ", " WRITE ") on
// the file (device, inode), as /proc/locks tells.
bool HoldsFlock(dev_t device, ino_t inode, const char* kind) {
  char file_id[64];
  std::snprintf(file_id, sizeof file_id, " %02x:%02x:%lu ", major(device), minor(device),
                static_cast<unsigned long>(inode));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // "->" marks a request still waiting for its lock.
    if (line.find("->") == std::string::npos && line.find(" FLOCK ") != std::string::npos &&
        line.find(kind) != std::string::npos && (line + " ").find(file_id) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(LimitsTest, LineAppendedUnderFlockDuringAnInPlaceRunIsNeverLost) {
  if (access("/proc/locks", R_OK) != 0) GTEST_SKIP() << "/proc/locks cannot be read";
  // Millions of lines: the tool works on them for a while between the
  // close of IN and the open of OUT.
  const Text text = LongLines(32 * kMiB);
  const std::string appended = "appended under flock -x\n";
  // Two writers that wait for the lock: one appends through the descriptor
  // it waited on, which a replaced OUT would leave behind; the other, as
  // `flock -x f.txt sh -c 'echo ... >> f.txt'` does, opens the file again
  // by name once it has the lock. Each starts to wait while the tool reads
  // IN, or once it holds OUT.
  const struct {
    const char* name;
    bool on_out;
    bool reopen;
  } kWriters[] = {
      {"waits while IN is read, appends through its descriptor", false, false},
      {"waits while IN is read, opens the file again", false, true},
      {"waits while OUT is held, appends through its descriptor", true, false},
      {"waits while OUT is held, opens the file again", true, true},
  };
  for (const auto& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    int shown = 0;
    for (int attempt = 0; attempt < 6 && shown < 3; ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt));
      WriteFile("f.txt", text.input);
      struct stat status {};
      ASSERT_EQ(stat(Path("f.txt").c_str(), &status), 0);
      bool saw_lock = false;
      bool added = false;
      ToolOptions options;
      options.hang_limit_seconds = kHangLimit;
      options.while_running = [&](pid_t tool) {
        while (!(saw_lock = HoldsFlock(status.st_dev, status.st_ino,
                                       writer.on_out ? " WRITE " : " READ ")) &&
               !ToolHasEnded(tool)) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (!saw_lock) return;
        const int fd = open(Path("f.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) return;
        if (flock(fd, LOCK_EX) == 0) {
          if (writer.reopen) {
            const int again = open(Path("f.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            added = again >= 0 && WriteAll(again, appended);
            if (again >= 0) close(again);
          } else {
            added = WriteAll(fd, appended);
          }
          flock(fd, LOCK_UN);
        }
        close(fd);
      };
      const ToolResult result = Inset({"f.txt", "f.txt"}, options);
      // The tool was done before its lock was seen: the run shows nothing.
      if (!saw_lock) continue;
      ++shown;
      ASSERT_TRUE(added);
      const std::string after = Holds("f.txt");
      if (result.exited && result.exit_status == 0) {
        // The tool had OUT locked first: the line came after its output.
        EXPECT_TRUE(Succeeded(result));
        EXPECT_TRUE(SameBytes(after, text.output + appended));
      } else {
        EXPECT_FALSE(writer.on_out) << "the tool held OUT first: " << ShownRun(result);
        EXPECT_TRUE(FailedWith(result, "EFCreateError",
                               "Cannot create file \"" + Path("f.txt") + "\". " + kLockedText));
        EXPECT_TRUE(SameBytes(after, text.input + appended));
      }
    }
    EXPECT_GT(shown, 0) << "the tool's lock was never seen";
  }
}

// ---------------------------------------------------------------------------
// Writes and closes that fail.

// strace makes every close(2) of the tool fail with EIO. The closes of the
// kernel's files and of IN fail too, and change nothing; the failed close of
// OUT is a write that failed. (strace skips a call it fails: IN stays open,
// and so do its locks, which a run in place would meet on OUT.)
TEST_F(LimitsTest, FailedCloseOfTheOutputIsAWriteError) {
#ifdef INSET_EMULATOR
  GTEST_SKIP() << "under qemu-user every close of the emulator's own would fail too";
#endif
  const std::optional<std::string> strace = FindProgram({"/usr/bin/strace", "/bin/strace"});
  if (!strace) GTEST_SKIP() << "strace is missing";
  const ToolResult traced = RunTool(*strace, {"strace", "-o", "/dev/null", "/bin/true"});
  if (!Succeeded(traced)) GTEST_SKIP() << "strace cannot trace here: " << ShownRun(traced);

  // A small input and a larger one, whose run has more to look up on its
  // way, and more to close.
  for (const std::size_t size : {64 * kKiB, 2 * kMiB}) {
    SCOPED_TRACE(size);
    const Text text = LongLines(size);
    WriteFile("in.txt", text.input);
    ToolOptions options;
    options.working_directory = dir_;
    options.hang_limit_seconds = kHangLimit;
    const ToolResult result =
        RunTool(*strace, {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=close",
                          "-e", "inject=close:error=EIO", INSET_EXE, "in.txt", "out.txt"},
                options);
    // A build linked against shared libraries (the .deb's, a sanitizer's)
    // starts with the loader, whose own closes fail too.
    if (result.err.find("error while loading shared libraries") != std::string::npos) {
      GTEST_SKIP() << "the build is linked dynamically: the loader's closes fail too, "
                      "and it gives up before the tool starts";
    }
    EXPECT_TRUE(WriteError(result));
    EXPECT_TRUE(SameBytes(Holds("in.txt"), text.input));
    std::remove(Path("out.txt").c_str());
  }
}

// A request to end the process waits while OUT is rewritten; a write that
// fails meanwhile (here: the file-size limit is lowered under the running
// tool) is still reported, with exit status 1, instead of the process ending
// by the signal without a word. OUT, replaced only once whole, is then as
// it was.
TEST_F(LimitsTest, WriteThatFailsWhileASignalIsHeldIsReported) {
  const Text text = LongLines(64 * kMiB);
  bool in_time = false;
  for (int attempt = 0; attempt < 10 && !in_time; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    WriteFile("f.txt", text.input);
    bool lowered = false;
    ToolOptions options;
    options.hang_limit_seconds = kHangLimit;
    options.while_running = [&](pid_t tool) {
      while (!ToolHasEnded(tool)) {
        if (inset_test::WritesAReplacementIn(tool, dir_)) {
          const rlimit one_byte{1, 1};
          lowered = prlimit(tool, RLIMIT_FSIZE, &one_byte, nullptr) == 0;
          kill(tool, SIGINT);
          break;
        }
      }
    };
    const ToolResult result = Inset({"f.txt", "f.txt"}, options);
    const std::string after = Holds("f.txt");
    if (!lowered) continue;
    if (!result.exited && result.signal == SIGINT && after == text.output) {
      // The writing was done before the limit came: the signal ended the
      // run once the file was whole, as it should. Another attempt.
      continue;
    }
    in_time = true;
    EXPECT_TRUE(WriteError(result));
    EXPECT_TRUE(SameBytes(after, text.input));
  }
  EXPECT_TRUE(in_time) << "the tool was never caught writing, in ten attempts";
}

}  // namespace
