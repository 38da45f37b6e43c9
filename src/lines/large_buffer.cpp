#include "lines/large_buffer.h"

#include "failure/errors.h"

namespace inset {

LargeBuffer::LargeBuffer(Env& env, std::size_t size) : env_(&env), size_(size) {
  if (size == 0) return;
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

void LargeBuffer::Discard(std::size_t begin, std::size_t end) noexcept {
  if (data_ != nullptr && begin < end) env_->DiscardLarge(data_ + begin, end - begin);
}

void LargeBuffer::Reset() noexcept {
  if (data_ != nullptr) env_->FreeLarge(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace inset
