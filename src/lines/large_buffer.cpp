#include "lines/large_buffer.h"

#include "failure/errors.h"

namespace inset {

LargeBuffer::LargeBuffer(Env& env, std::size_t size) : env_(&env), size_(size) {
  if (size == 0) return;
  data_ = static_cast<char*>(env.AllocateLarge(size));
  if (data_ == nullptr) Raise<EOutOfMemory>();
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
