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

// The ways the scans below can go: a byte at a time; 16 bytes a step with
// the vector instructions that every x86-64 processor (SSE2) and every ARM64
// processor (NEON) has; 32 bytes a step (AVX2), where the processor has it.
// Every way gives the same results.
enum class ScanPath : unsigned char { kPlain, kVector, kWide };

// Makes the scans below go `path`'s way, so that one machine can check every
// way it has. Returns false, and changes nothing, when the way cannot be had
// here. Without a choice they go the widest way the processor has, and ask
// the processor only once a text long enough for the step to matter comes
// along.
bool ChooseScan(ScanPath path) noexcept;

// Counts the line ends of the text in [begin, end), which ends early at its
// first zero byte, if any. One pass finds both.
LineEndCounts CountLineEnds(const char* begin, const char* end) noexcept;

// The line ends of the text in [begin, end), front to back: where each
// starts and whether it is CR LF (two bytes) or a lone CR or LF (one). It
// works on blocks of 64 bytes, a bit per byte, so that finding the next line
// end is a bit search rather than a byte loop, and it never branches on
// which kind of line end it met.
//
// A block is read when the search reaches it. Bytes behind the line end
// last given are not read again, so they may change afterwards without
// harm: the line list gives a line's spare byte its new value there.
class LineEndScanner {
 public:
  LineEndScanner(const char* begin, const char* end) noexcept;

  // The next line end; false when there is none.
  bool Next(const char** at, std::size_t* size) noexcept {
    while (ends_ == 0) {
      if (end_ - block_ <= static_cast<std::ptrdiff_t>(kBlock)) return false;
      block_ += kBlock;
      Load();
    }
    const int bit = __builtin_ctzll(ends_);
    ends_ &= ends_ - 1;
    *at = block_ + bit;
    *size = 1 + ((pairs_ >> bit) & 1);
    return true;
  }

 private:
  static constexpr std::size_t kBlock = 64;
  static constexpr std::size_t kPrefetchDistance = 16 * kBlock;
  void Load() noexcept;

  const char* block_;
  const char* end_;
  std::uint64_t ends_ = 0;   // bit i: a line end starts at block_[i]
  std::uint64_t pairs_ = 0;  // bit i: ... and it is CR LF
  // The last block's last byte began a CR LF: this block's first byte is
  // its LF, whatever it reads now.
  std::uint64_t carried_lf_ = 0;
};

}  // namespace inset
