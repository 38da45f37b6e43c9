// How much memory a Linux process may still fill, from what the kernel
// publishes under /proc and in the memory control groups' files. Kept apart
// from the rest of the platform layer so that a test can hand it a made-up
// tree of those files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace inset {

// The memory control groups the process is in, innermost first, each with
// every group above it up to its hierarchy's root.
struct MemoryGroups {
  enum class Version { kV1, kV2 };
  struct Group {
    std::string directory;
    Version version;
  };
  std::vector<Group> groups;
};

// Finds the groups from /proc/self/cgroup and /proc/self/mountinfo under
// `root` ("" for the real ones). None where no memory controller is mounted.
MemoryGroups FindMemoryGroups(const std::string& root);

// The bytes the process may still fill: the least of what the machine has
// available (MemAvailable and free swap in `root`/proc/meminfo) and, for each
// group, its limit less what it holds that the kernel cannot reclaim (page
// cache can be). UINT64_MAX where nothing sets a bound. *blind is set when a
// file that would tell could not be read (no descriptor left, say), as
// distinct from one that is not there; the figure then leaves that file out.
std::uint64_t MemoryHeadroom(const std::string& root, const MemoryGroups& groups,
                             bool* blind);

}  // namespace inset
