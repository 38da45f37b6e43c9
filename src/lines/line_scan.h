// Finding line ends many bytes at a time. Scanning a byte at a time costs
// more than copying the file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace inset {

struct LineEndCounts {
  const char* end = nullptr;  // where the text ends
  std::uint64_t cr = 0;       // CR bytes
  std::uint64_t lf = 0;       // LF bytes
  std::uint64_t cr_lf = 0;    // CR bytes followed by LF
};

// Counts the line ends of the text in [begin, end), which ends early at its
// first zero byte, if any. One pass finds both.
LineEndCounts CountLineEnds(const char* begin, const char* end) noexcept;

// Finds the CR and LF bytes of [begin, end) front to back. It reads each
// block of 64 bytes once, when the search first reaches it, and keeps a mask
// of where its CR and LF bytes are; bytes behind the search may change
// afterwards without harm.
class LineEndScanner {
 public:
  LineEndScanner(const char* begin, const char* end) noexcept;
  // The first CR or LF in [from, end), or end. `from` never moves back.
  const char* Next(const char* from) noexcept {
    // An earlier search went past this block's start and found nothing
    // before it.
    if (from < block_) from = block_;
    for (;;) {
      const auto skip = static_cast<std::size_t>(from - block_);
      if (skip < kBlock) {
        const std::uint64_t ahead = mask_ >> skip;
        if (ahead != 0) return from + __builtin_ctzll(ahead);
      }
      if (end_ - block_ <= static_cast<std::ptrdiff_t>(kBlock)) return end_;
      block_ += kBlock;
      if (from < block_) from = block_;
      Load();
    }
  }

 private:
  static constexpr std::size_t kBlock = 64;
  void Load() noexcept;

  const char* block_;
  const char* end_;
  std::uint64_t mask_ = 0;  // bit i: block_[i] is CR or LF
};

}  // namespace inset
