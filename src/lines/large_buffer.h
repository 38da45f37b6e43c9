// An owned block of fresh memory from the OS, for the few large buffers of a
// run (the line store and its marks, the joined text). They come straight
// from the OS so that they can sit on large pages and be given back in part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/env.h"

namespace inset {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  // Raises EOutOfMemory when the OS has no memory to give, or the block
  // would not fit (EnsureRoom). A size of 0 obtains nothing.
  LargeBuffer(Env& env, std::size_t size);
  ~LargeBuffer() { Reset(); }
  // The same, but gives an empty buffer when the OS has no memory to give,
  // and asks nothing of EnsureRoom: for address space that may stay
  // untouched.
  static LargeBuffer TryAllocate(Env& env, std::size_t size) noexcept;

  LargeBuffer(LargeBuffer&& other) noexcept { Swap(other); }
  LargeBuffer& operator=(LargeBuffer&& other) noexcept {
    // cppcheck-suppress accessMoved ; a temporary takes it over, then swaps
    LargeBuffer(std::move(other)).Swap(*this);
    return *this;
  }
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

  // Grows the buffer to `size` bytes, keeping its first `used`; it may
  // move. Raises EOutOfMemory when the OS has no room for it (asks nothing
  // of EnsureRoom: the caller asks for what it fills).
  void Resize(std::size_t size, std::size_t used);
  // The same, but false, with the buffer as it was, where Resize raises.
  bool TryResize(std::size_t size, std::size_t used) noexcept;

  // The bytes in [begin, end) are no longer needed: their memory may go back
  // to the OS, and they must not be read again.
  void Discard(std::size_t begin, std::size_t end) noexcept;
  void Reset() noexcept;

 private:
  void Swap(LargeBuffer& other) noexcept {
    std::swap(env_, other.env_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

  Env* env_ = nullptr;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// What a run holds at its peak beyond the blocks it asks room for: the
// step of the save written to OUT before its memory is handed back, the
// piece being read, and the kernel's own bookkeeping. Every ask leaves this
// much over, so that no step after the last ask can meet the limit.
inline constexpr std::uint64_t kRoomKeptFree = std::uint64_t{12} << 20;

// The report a lack of room gives: EWriteError where the disk, a quota or
// the file-size limit has none (what a failed write reports), EOutOfMemory
// where memory has none. Nothing when the room is secured.
void RaiseForRoom(Env::Room room);

// Below this much, memory goes unasked (HasRoom): asking reads a few files
// of the kernel's, which costs more than the memory does.
inline constexpr std::uint64_t kRoomCheckMin = std::uint64_t{4} << 20;

// Whether `size` more bytes, filled, fit in what the machine, or the memory
// control group the process runs in, still has, kRoomKeptFree left over.
// Less than kRoomCheckMin goes unasked (true).
bool HasRoom(Env& env, std::uint64_t size);
// Raises EOutOfMemory where HasRoom says no: the run then ends with a
// report, instead of being killed by the OS or having it kill another
// process in its place.
void EnsureRoom(Env& env, std::uint64_t size);

// Has the pages of [begin, begin + size), inside a LargeBuffer, made present
// on another thread while this one fills them from the start (see
// Env::StartPrefault); only for spans large enough to repay a thread. Stops
// and waits when it goes out of scope, which must come before the buffer
// goes.
class PrefaultScope {
 public:
  // Below this a thread costs more than the page faults it would take over.
  static constexpr std::size_t kLeast = std::size_t{16} << 20;

  PrefaultScope(Env& env, void* begin, std::size_t size) noexcept;
  ~PrefaultScope() { Stop(); }
  // Stops it before the scope ends: before the block is moved, say.
  void Stop() noexcept;
  PrefaultScope(const PrefaultScope&) = delete;
  PrefaultScope& operator=(const PrefaultScope&) = delete;

 private:
  Env* env_ = nullptr;
};

}  // namespace inset
