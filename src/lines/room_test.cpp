#include "lines/room.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "failure/errors.h"
#include "platform/inert_env.h"

namespace inset {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A machine with `headroom` bytes of memory left, a disk that answers
// `reserve`, and a file system that keeps `memory_per_byte` of what is
// written in memory (1: a tmpfs).
class RoomEnv : public InertEnv {
 public:
  std::uint64_t headroom = UINT64_MAX;
  Room reserve = Room::kEnough;
  std::uint64_t memory_per_byte = 0;
  int reserves = 0;

  std::uint64_t MemoryHeadroom(std::uint64_t) override { return headroom; }
  Room Reserve(FileHandle, std::uint64_t) override {
    ++reserves;
    return reserve;
  }
  std::uint64_t MemoryToWrite(FileHandle, std::uint64_t size) override {
    return memory_per_byte * size;
  }
};

// What EnsureFileRoom raises: "" for nothing.
std::string Raised(RoomEnv& env, std::uint64_t size, bool counts_memory) {
  try {
    EnsureFileRoom(env, FileHandle{3}, size, counts_memory);
  } catch (const Exception& e) {
    return e.ClassName();
  }
  return {};
}

struct RoomCase {
  const char* name;
  std::uint64_t headroom;
  Room reserve;
  std::uint64_t memory_per_byte;
  bool counts_memory;
  const char* raised;  // what EnsureFileRoom raises; FileHasRoom is false then
};

class FileRoomTable : public testing::TestWithParam<RoomCase> {};

TEST_P(FileRoomTable, TheAnswerAndTheReportAgree) {
  const RoomCase& c = GetParam();
  RoomEnv env;
  env.headroom = c.headroom;
  env.reserve = c.reserve;
  env.memory_per_byte = c.memory_per_byte;
  const std::uint64_t size = 64 * kMiB;
  EXPECT_EQ(Raised(env, size, c.counts_memory), c.raised);
  EXPECT_EQ(FileHasRoom(env, FileHandle{3}, size, c.counts_memory), std::string(c.raised).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Room, FileRoomTable,
    testing::Values(
        RoomCase{"DiskAndMemoryHaveRoom", UINT64_MAX, Room::kEnough, 1, true, ""},
        RoomCase{"FullDiskIsAWriteError", UINT64_MAX, Room::kNone, 0, true, "EWriteError"},
        RoomCase{"DiskThatWouldCostMemoryIsOutOfMemory", UINT64_MAX, Room::kNoMemory, 0,
                 true, "EOutOfMemory"},
        // A tmpfs: the file's pages are memory, which the machine lacks.
        RoomCase{"FileInMemoryBeyondTheMemoryLeft", 32 * kMiB, Room::kEnough, 1, true,
                 "EOutOfMemory"},
        // A writer that hands its own copy back as it writes counts none.
        RoomCase{"FileInMemoryWhileTheCopyIsHandedBack", 32 * kMiB, Room::kEnough, 1,
                 false, ""},
        // The memory kept free at every ask is not given to a file.
        RoomCase{"FileInMemoryWithinTheMarginKeptFree", 64 * kMiB + kRoomKeptFree / 2,
                 Room::kEnough, 1, true, "EOutOfMemory"},
        RoomCase{"DiskFileNeedsNoMemory", 32 * kMiB, Room::kEnough, 0, true, ""}),
    [](const testing::TestParamInfo<RoomCase>& c) { return std::string(c.param.name); });

TEST(Room, MemoryBelowTheLeastAskIsNotAsked) {
  RoomEnv env;
  env.headroom = 0;
  EXPECT_TRUE(HasMemoryFor(env, kRoomCheckMin - 1));
  EXPECT_FALSE(HasMemoryFor(env, kRoomCheckMin));
}

TEST(Room, AFileThatLacksMemoryIsRefusedBeforeTheDiskIsAsked) {
  // Reserving first would leave the disk's blocks taken by a run that
  // then ends for want of memory.
  RoomEnv env;
  env.headroom = 0;
  env.memory_per_byte = 1;
  EXPECT_EQ(Raised(env, 64 * kMiB, true), "EOutOfMemory");
  EXPECT_FALSE(FileHasRoom(env, FileHandle{3}, 64 * kMiB, true));
  EXPECT_EQ(env.reserves, 0);
}

}  // namespace
}  // namespace inset
