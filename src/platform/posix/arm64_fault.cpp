#include "platform/posix/arm64_fault.h"

#include <cstring>

namespace inset::arm64 {
namespace {

// Bits high..low of a syndrome.
constexpr std::uint32_t Bits(std::uint64_t word, int high, int low) {
  return static_cast<std::uint32_t>((word >> low) & ((std::uint64_t{1} << (high - low + 1)) - 1));
}

}  // namespace

bool FindSyndrome(const unsigned char* records, std::size_t size, std::uint64_t* syndrome) {
  constexpr std::size_t kHead = 8;
  std::size_t at = 0;
  while (size - at >= kHead) {
    std::uint32_t magic;
    std::uint32_t length;
    std::memcpy(&magic, records + at, sizeof magic);
    std::memcpy(&length, records + at + sizeof magic, sizeof length);
    if (magic == 0 || length < kHead || length > size - at) return false;
    if (magic == kEsrMagic) {
      if (length < kHead + sizeof *syndrome) return false;
      std::memcpy(syndrome, records + at + kHead, sizeof *syndrome);
      return true;
    }
    at += length;
  }
  return false;
}

Access AccessOfSyndrome(std::uint64_t syndrome) {
  // Exception classes 0x24 and 0x25: a data abort from user code, or from
  // the kernel at work on the program's behalf.
  const std::uint32_t exception_class = Bits(syndrome, 31, 26);
  if (exception_class != 0x24 && exception_class != 0x25) return Access::kRead;
  const bool write_not_read = Bits(syndrome, 6, 6) != 0;
  const bool cache_maintenance = Bits(syndrome, 8, 8) != 0;
  return write_not_read && !cache_maintenance ? Access::kWrite : Access::kRead;
}

}  // namespace inset::arm64
