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
  // would not fit (EnsureMemoryFor). A size of 0 obtains nothing.
  LargeBuffer(Env& env, std::size_t size);
  ~LargeBuffer() { Reset(); }
  // The same, but gives an empty buffer when the OS has no memory to give,
  // and asks nothing of EnsureMemoryFor: for address space that may stay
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
  // of EnsureMemoryFor: the caller asks for what it fills).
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

// Has the pages of [begin, begin + size), inside a LargeBuffer, made present
// on another thread while this one fills them from the start (see
// Memory::StartPrefault); only for spans large enough to repay a thread. Stops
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
