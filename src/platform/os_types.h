// What the OS layer's calls take and give, shared by all its parts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace inset {

// An OS error code (errno on POSIX, GetLastError() on Windows), taken at the
// call that failed: anything called later may overwrite the OS's own copy.
using OsError = std::uint32_t;

using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// What Size gives for a file without a size (pipes, devices), and for a
// size the OS failed to tell.
inline constexpr std::int64_t kSizeUnknown = -1;
inline constexpr std::int64_t kSizeFailed = -2;

// A large page, where Linux backs memory with them (x86-64, and ARM64 with
// 4 KiB pages): its blocks from AllocateLarge start on one, and memory is
// handed back in whole ones, since giving back part of a large page would
// first have the kernel split it.
inline constexpr std::size_t kLargePage = std::size_t{2} << 20;

// A file is mapped in whole units of this many bytes, a page of every OS
// the tool runs on (Windows maps files in 64 KiB units).
inline constexpr std::size_t kMapUnit = std::size_t{64} << 10;

// What a file was when it was looked at: which file it is, its size, and
// when its bytes and its other attributes last changed.
struct FileState {
  bool known = false;
  bool on_disk = false;  // a file on disk, not a pipe or a device
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // in the OS's own unit
  std::int64_t changed = 0;
};

// What the OS tells of a fault (a bad memory access, an illegal instruction
// and the like) that it raised inside the tool.
struct Fault {
  enum class Kind { kAccessViolation, kOther };
  Kind kind;
  std::uint32_t code;        // the OS's number for the fault
  const void* instruction;   // where it happened
  const void* data_address;  // the address accessed (access violations)
  bool is_write;             // the access was a write (access violations)
};

// Called on the fault's own (alternate) stack; must obtain no memory.
using FaultReporter = void (*)(const Fault& fault);

// What a question about room for bytes is answered: there is room (and
// it is reserved where the file system can), the disk, a quota or the
// file-size limit has none, or it would cost memory the run cannot have.
enum class Room { kEnough, kNone, kNoMemory };

}  // namespace inset
