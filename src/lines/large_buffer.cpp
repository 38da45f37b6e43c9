#include "lines/large_buffer.h"

#include <algorithm>

#include "failure/errors.h"

namespace inset {
namespace {

// What the process has been let fill so far, for a platform that can no
// longer read what it holds (Env::MemoryHeadroom).
std::uint64_t granted = 0;

}  // namespace

void RaiseForRoom(Env::Room room) {
  switch (room) {
    case Env::Room::kSecured:
      return;
    case Env::Room::kNoMemory:
      Raise<EOutOfMemory>();
    case Env::Room::kNone:
      Raise<EWriteError>("Stream write error");
  }
}

bool HasRoom(Env& env, std::uint64_t size) {
  if (size < kRoomCheckMin) return true;
  const std::uint64_t headroom = env.MemoryHeadroom(granted);
  if (headroom < kRoomKeptFree || size > headroom - kRoomKeptFree) return false;
  granted += size;
  return true;
}

void EnsureRoom(Env& env, std::uint64_t size) {
  if (!HasRoom(env, size)) Raise<EOutOfMemory>();
}

LargeBuffer::LargeBuffer(Env& env, std::size_t size) : env_(&env), size_(size) {
  if (size == 0) return;
  EnsureRoom(env, size);
  data_ = static_cast<char*>(env.AllocateLarge(size));
  if (data_ == nullptr) Raise<EOutOfMemory>();
}

LargeBuffer LargeBuffer::TryAllocate(Env& env, std::size_t size) noexcept {
  LargeBuffer buffer;
  if (size == 0) return buffer;
  buffer.data_ = static_cast<char*>(env.AllocateLarge(size));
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
  if (size <= size_) return true;
  void* moved = env_->ResizeLarge(data_, size_, size, used);
  if (moved == nullptr) return false;
  data_ = static_cast<char*>(moved);
  size_ = size;
  return true;
}

void LargeBuffer::Discard(std::size_t begin, std::size_t end) noexcept {
  if (data_ != nullptr && begin < end) env_->ReleasePages(data_ + begin, end - begin);
}

void LargeBuffer::Reset() noexcept {
  if (data_ != nullptr) env_->FreeLarge(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

PrefaultScope::PrefaultScope(Env& env, void* begin, std::size_t size) noexcept {
  if (size >= kLeast && env.StartPrefault(begin, size)) env_ = &env;
}

void PrefaultScope::Stop() noexcept {
  if (env_ != nullptr) env_->StopPrefault();
  env_ = nullptr;
}

}  // namespace inset
