/*
 * Tests FindMemoryGroups and MemoryHeadroom against made-up /proc and control-group trees written
 * into a scratch directory. Each test lays out its files with Make, then Headroom finds the groups
 * under that root and asks for the figure. The cases cover no files at all, meminfo alone, version
 * 2 group paths, a group at a namespace's mount point, a version 1 memory hierarchy, a group over
 * its limit, and an escaped mount point.
 */
#include "platform/posix/memory_limits.h"
#include "scratch_dir.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace inset {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A made-up /proc and control-group tree: path (from the root) -> content.
using Files = std::map<std::string, std::string>;

class MemoryLimits : public ::testing::Test {
 protected:
  // An empty root would mean the real /proc and control groups, so a missing scratch directory
  // must stop the test.
  void SetUp() override { ASSERT_FALSE(root_.empty()) << "no scratch directory"; }

  // Each path starts with '/' and is joined straight onto the root; parent directories are made
  // first so that nested group files can be written.
  void Make(const Files& files) const {
    for (const auto& [path, content] : files) {
      fs::create_directories(fs::path(root_ + path).parent_path());
      std::ofstream(root_ + path, std::ios::binary) << content;
    }
  }

  // Only the figure is checked; whether a file could not be read is dropped here.
  std::uint64_t Headroom() const {
    bool blind = false;
    return MemoryHeadroom(root_, FindMemoryGroups(root_), &blind);
  }

  const inset_test::ScratchDir scratch_{"inset_memory"};
  // Initialised from scratch_, so it must stay declared after it.
  const std::string root_ = scratch_.path();
};

// /proc/meminfo of a machine with `available` MiB available and `swap` MiB
// of free swap.
std::string MemInfo(std::uint64_t available, std::uint64_t swap) {
  // meminfo counts in kB, hence MiB times 1024; all swap is free.
  return "MemTotal:       24000000 kB\nMemFree:         1000 kB\nMemAvailable:   " +
         std::to_string(available * 1024) + " kB\nSwapTotal:      " +
         std::to_string(swap * 1024) + " kB\nSwapFree:       " +
         std::to_string(swap * 1024) + " kB\n";
}

const char kV2Mount[] = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";

TEST_F(MemoryLimits, NothingToGoBySetsNoBound) {
  EXPECT_EQ(Headroom(), UINT64_MAX);
}

TEST_F(MemoryLimits, MachineCountsAvailableMemoryAndFreeSwap) {
  Make({{"/proc/meminfo", MemInfo(3000, 500)}});
  // 3000 MiB available plus 500 MiB of free swap gives 3500 MiB.
  EXPECT_EQ(Headroom(), 3500 * kMiB);
}

TEST_F(MemoryLimits, Version2TakesTheTightestGroupOnThePathLessWhatCannotBeReclaimed) {
  Make({{"/proc/meminfo", MemInfo(20000, 0)},
        {"/proc/self/cgroup", "0::/box/job\n"},
        {"/proc/self/mountinfo",
         "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n" + std::string(kV2Mount)},
        // The outer group is the tighter one: 1000 MiB less 700 held, of
        // which 300 are page cache.
        {"/sys/fs/cgroup/box/memory.max", std::to_string(1000 * kMiB) + "\n"},
        {"/sys/fs/cgroup/box/memory.current", std::to_string(700 * kMiB) + "\n"},
        {"/sys/fs/cgroup/box/memory.stat",
         "anon 1\nfile 2\nactive_anon 5\ninactive_anon 6\nactive_file " +
             std::to_string(100 * kMiB) + "\ninactive_file " + std::to_string(200 * kMiB) +
             "\n"},
        {"/sys/fs/cgroup/box/job/memory.max", "max\n"},
        {"/sys/fs/cgroup/box/job/memory.current", std::to_string(50 * kMiB) + "\n"}});
  // box allows 1000 less (700 held less 100 + 200 of file cache) = 600; job's "max" sets no bound,
  // and the machine's 20000 is looser.
  EXPECT_EQ(Headroom(), 600 * kMiB);
}

TEST_F(MemoryLimits, Version2InANamespaceFindsTheGroupAtTheMountPoint) {
  // Inside a container: the group is the root of what is mounted.
  Make({{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/memory.max", std::to_string(256 * kMiB) + "\n"},
        {"/sys/fs/cgroup/memory.current", std::to_string(56 * kMiB) + "\n"}});
  // With no meminfo and no memory.stat, the figure is 256 - 56 = 200 MiB.
  EXPECT_EQ(Headroom(), 200 * kMiB);
}

TEST_F(MemoryLimits, Version1FindsTheMemoryHierarchyAndItsHierarchicalCache) {
  Make({{"/proc/meminfo", MemInfo(20000, 0)},
        {"/proc/self/cgroup", "5:cpu,cpuacct:/\n4:memory:/jobs/one\n0::/\n"},
        {"/proc/self/mountinfo",
         "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
         "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
         "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        // The root group and an outer one without a limit of their own.
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/sys/fs/cgroup/memory/jobs/one/memory.limit_in_bytes",
         std::to_string(200 * kMiB) + "\n"},
        {"/sys/fs/cgroup/memory/jobs/one/memory.usage_in_bytes",
         std::to_string(150 * kMiB) + "\n"},
        {"/sys/fs/cgroup/memory/jobs/one/memory.stat",
         "cache 1\nactive_file 1\ninactive_file 1\ntotal_active_file " +
             std::to_string(40 * kMiB) + "\ntotal_inactive_file " +
             std::to_string(60 * kMiB) + "\n"}});
  // The total_ counts are the ones taken: 200 - (150 - (40 + 60)) = 150 MiB, while the outer
  // limits are looser.
  EXPECT_EQ(Headroom(), 150 * kMiB);
}

TEST_F(MemoryLimits, GroupThatHoldsMoreThanItsLimitLeavesNothing) {
  Make({{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/memory.max", std::to_string(100 * kMiB) + "\n"},
        {"/sys/fs/cgroup/memory.current", std::to_string(120 * kMiB) + "\n"}});
  // 120 held against a limit of 100 gives 0, not a wrapped-around figure.
  EXPECT_EQ(Headroom(), 0u);
}

TEST_F(MemoryLimits, MountPointWithASpaceIsUnescaped) {
  Make({{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", "30 23 0:26 / /cg\\040root rw - cgroup2 none rw\n"},
        {"/cg root/memory.max", std::to_string(64 * kMiB) + "\n"}});
  // "\040" stands for a space in mountinfo; with no memory.current the whole 64 MiB is left.
  EXPECT_EQ(Headroom(), 64 * kMiB);
}

}  // namespace
}  // namespace inset
