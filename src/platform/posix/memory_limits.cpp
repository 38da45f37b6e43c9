#include "platform/posix/memory_limits.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/posix/retry.h"

namespace inset {
namespace {

// A limit this high is how version 1 writes "none".
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 62;

// The whole of a file; nothing when it cannot be read, and then *blind set
// unless the file is simply not there (a limit that is not set).
std::optional<std::string> ReadWhole(const std::string& path, bool* blind = nullptr) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (blind != nullptr && errno != ENOENT) *blind = true;
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = posix::RetryOnInterrupt([&] { return read(fd, buffer, sizeof buffer); });
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}

std::optional<std::uint64_t> Number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The number in the line that starts with `key` in a "key value" listing.
std::optional<std::uint64_t> Field(std::string_view listing, std::string_view key) {
  while (!listing.empty()) {
    const std::size_t end = std::min(listing.find('\n'), listing.size());
    const std::string_view line = listing.substr(0, end);
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        (line[key.size()] == ' ' || line[key.size()] == '\t')) {
      return Number(line.substr(key.size() + 1));
    }
    listing.remove_prefix(std::min(end + 1, listing.size()));
  }
  return std::nullopt;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// mountinfo writes a space, a tab, a newline and a backslash in a path as
// three octal digits after a backslash.
std::string Unescaped(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        text.push_back(static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) |
                                         (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    text.push_back(field[i]);
  }
  return text;
}

struct Mount {
  std::string root;   // the part of the hierarchy mounted
  std::string point;  // where
};

// The mount of the memory controller's hierarchy of `version`.
std::optional<Mount> FindMount(std::string_view mountinfo, MemoryGroups::Version version) {
  for (const std::string_view line : Split(mountinfo, '\n')) {
    const std::vector<std::string_view> fields = Split(line, ' ');
    // The optional fields end at a lone "-"; the file system's type follows.
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    bool memory = false;
    if (version == MemoryGroups::Version::kV2) {
      memory = type == "cgroup2";
    } else if (type == "cgroup") {
      for (const std::string_view option : Split(dash[3], ',')) memory |= option == "memory";
    }
    if (memory) return Mount{Unescaped(fields[3]), Unescaped(fields[4])};
  }
  return std::nullopt;
}

// The group's directory and every one above it, up to the mount point.
void AddGroups(const std::string& root, const Mount& mount, std::string_view path,
               MemoryGroups::Version version, MemoryGroups* found) {
  // In a control-group namespace the mount shows a part of the hierarchy;
  // the path then starts with that part, or is already inside it.
  std::string inside(path);
  if (mount.root != "/" && inside.compare(0, mount.root.size(), mount.root) == 0 &&
      (inside.size() == mount.root.size() || inside[mount.root.size()] == '/')) {
    inside.erase(0, mount.root.size());
  }
  while (!inside.empty() && inside.back() == '/') inside.pop_back();
  for (;;) {
    std::string directory = root;
    directory.append(mount.point).append(inside);
    found->groups.push_back({std::move(directory), version});
    if (inside.empty()) return;
    inside.erase(inside.rfind('/'));
  }
}

std::uint64_t Subtract(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// What one group lets its members still fill; UINT64_MAX without a limit.
std::uint64_t GroupHeadroom(const MemoryGroups::Group& group, bool* blind) {
  const bool v2 = group.version == MemoryGroups::Version::kV2;
  const std::optional<std::string> limit_text =
      ReadWhole(group.directory + (v2 ? "/memory.max" : "/memory.limit_in_bytes"), blind);
  if (!limit_text) return UINT64_MAX;
  const std::optional<std::uint64_t> limit = Number(*limit_text);
  // "max", or a number too large to be a limit.
  if (!limit || *limit >= kNoLimit) return UINT64_MAX;
  const std::optional<std::string> usage_text =
      ReadWhole(group.directory + (v2 ? "/memory.current" : "/memory.usage_in_bytes"), blind);
  const std::uint64_t usage = usage_text ? Number(*usage_text).value_or(0) : 0;
  // Page cache counts in the usage, but the kernel takes it back before it
  // kills anything: the input's own pages are there, for one.
  std::uint64_t reclaimable = 0;
  if (const std::optional<std::string> stat = ReadWhole(group.directory + "/memory.stat", blind)) {
    reclaimable = Field(*stat, v2 ? "active_file" : "total_active_file").value_or(0) +
                  Field(*stat, v2 ? "inactive_file" : "total_inactive_file").value_or(0);
  }
  return Subtract(*limit, Subtract(usage, reclaimable));
}

}  // namespace

MemoryGroups FindMemoryGroups(const std::string& root) {
  MemoryGroups found;
  const std::optional<std::string> cgroups = ReadWhole(root + "/proc/self/cgroup");
  const std::optional<std::string> mountinfo = ReadWhole(root + "/proc/self/mountinfo");
  if (!cgroups || !mountinfo) return found;
  // "hierarchy:controllers:path"; version 2's line is "0::path".
  for (const std::string_view line : Split(*cgroups, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second =
        first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view hierarchy = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    std::optional<MemoryGroups::Version> version;
    if (hierarchy == "0" && controllers.empty()) {
      version = MemoryGroups::Version::kV2;
    } else {
      for (const std::string_view controller : Split(controllers, ',')) {
        if (controller == "memory") version = MemoryGroups::Version::kV1;
      }
    }
    if (!version) continue;
    if (const std::optional<Mount> mount = FindMount(*mountinfo, *version)) {
      AddGroups(root, *mount, path, *version, &found);
    }
  }
  return found;
}

std::uint64_t MemoryHeadroom(const std::string& root, const MemoryGroups& groups,
                            bool* blind) {
  std::uint64_t headroom = UINT64_MAX;
  if (const std::optional<std::string> meminfo = ReadWhole(root + "/proc/meminfo", blind)) {
    // Swap holds what memory cannot, slowly; the kernel kills only when
    // both are gone. Both are counted in kB.
    if (const std::optional<std::uint64_t> available = Field(*meminfo, "MemAvailable:")) {
      headroom = (*available + Field(*meminfo, "SwapFree:").value_or(0)) * 1024;
    }
  }
  for (const MemoryGroups::Group& group : groups.groups) {
    headroom = std::min(headroom, GroupHeadroom(group, blind));
  }
  return headroom;
}

}  // namespace inset
