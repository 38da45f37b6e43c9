/*
 * Obtains, grows, partly gives back and frees LargeBuffer blocks through the Env's memory, and
 * starts and stops PrefaultScope's prefault.
 */
#include "lines/large_buffer.h"

#include <algorithm>

#include "failure/errors.h"
#include "lines/room.h"

namespace inset {

LargeBuffer::LargeBuffer(Env& env, std::size_t size) : env_(&env), size_(size) {
  // A size of 0 leaves data_ null, so Reset frees nothing.
  if (size == 0) return;
  EnsureMemoryFor(env, size);
  data_ = static_cast<char*>(env.memory().AllocateLarge(size));
  if (data_ == nullptr) Raise<EOutOfMemory>();
}

LargeBuffer LargeBuffer::TryAllocate(Env& env, std::size_t size) noexcept {
  LargeBuffer buffer;
  if (size == 0) return buffer;
  // env_ and size_ are set only on success; a failure leaves a default buffer.
  buffer.data_ = static_cast<char*>(env.memory().AllocateLarge(size));
  if (buffer.data_ != nullptr) {
    buffer.env_ = &env;
    buffer.size_ = size;
  }
  return buffer;
}

void LargeBuffer::Resize(std::size_t size, std::size_t used) {
  if (!TryResize(size, used)) Raise<EOutOfMemory>();
}

bool LargeBuffer::TryResize(std::size_t size, std::size_t used) noexcept {
  // Never shrinks: a size at or below size_ changes nothing.
  if (size <= size_) return true;
  void* moved = env_->memory().ResizeLarge(data_, size_, size, used);
  if (moved == nullptr) return false;
  data_ = static_cast<char*>(moved);
  size_ = size;
  return true;
}

void LargeBuffer::Discard(std::size_t begin, std::size_t end) noexcept {
  if (data_ != nullptr && begin < end) env_->memory().ReleasePages(data_ + begin, end - begin);
}

void LargeBuffer::Reset() noexcept {
  if (data_ != nullptr) env_->memory().FreeLarge(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

PrefaultScope::PrefaultScope(Env& env, void* begin, std::size_t size) noexcept {
  // env_ is set only on a successful start, so Stop stops only that.
  if (size >= kLeast && env.memory().StartPrefault(begin, size)) env_ = &env;
}

void PrefaultScope::Stop() noexcept {
  if (env_ != nullptr) env_->memory().StopPrefault();
  // Cleared so a later Stop, the destructor's say, does nothing.
  env_ = nullptr;
}

}  // namespace inset
