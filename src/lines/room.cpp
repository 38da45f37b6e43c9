/*
 * Gates memory and disk asks: memory goes through HasMemoryFor, which counts each grant in
 * `granted`, file room through the OS's reservation, and RaiseForRoom turns each refusal into its
 * report.
 */
#include "lines/room.h"

#include "failure/errors.h"

namespace inset {
namespace {

// What the process has been let fill so far, for a platform that can no
// longer read what it holds (Memory::MemoryHeadroom).
std::uint64_t granted = 0;

}  // namespace

bool HasMemoryFor(Env& env, std::uint64_t size) {
  if (size < kRoomCheckMin) return true;
  const std::uint64_t headroom = env.memory().MemoryHeadroom(granted);
  // The first test keeps the subtraction from wrapping; say headroom is 100 MiB and kRoomKeptFree
  // 16 MiB, then asks up to 84 MiB pass.
  if (headroom < kRoomKeptFree || size > headroom - kRoomKeptFree) return false;
  // Counted only once granted, so the next ask's headroom leaves it out.
  granted += size;
  return true;
}

void EnsureMemoryFor(Env& env, std::uint64_t size) {
  if (!HasMemoryFor(env, size)) Raise<EOutOfMemory>();
}

bool FileHasRoom(Env& env, FileHandle file, std::uint64_t size, bool counts_memory) {
  // Memory is checked first; the file is reserved only when that passes.
  return (!counts_memory || HasMemoryFor(env, env.open_files().MemoryToWrite(file, size))) &&
         env.open_files().Reserve(file, size) == Room::kEnough;
}

void EnsureFileRoom(Env& env, FileHandle file, std::uint64_t size, bool counts_memory) {
  if (counts_memory) EnsureMemoryFor(env, env.open_files().MemoryToWrite(file, size));
  RaiseForRoom(env.open_files().Reserve(file, size));
}

void EnsureRoomBeforeCreate(Env& env, const std::string& name, std::uint64_t size) {
  if (!env.file_system().RoomBeforeCreate(name, size)) RaiseForRoom(Room::kNone);
}

// No memory raises EOutOfMemory, no room on the disk a failed write.
void RaiseForRoom(Room room) {
  switch (room) {
    case Room::kEnough:
      return;
    case Room::kNoMemory:
      Raise<EOutOfMemory>();
    case Room::kNone:
      Raise<EWriteError>("Stream write error");
  }
}

}  // namespace inset
