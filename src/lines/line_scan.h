// Finding line ends many bytes at a time. Scanning a byte at a time costs
// more than copying the file.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#define INSET_SCAN_BLOCKS_SSE2 1
// The masks below take the first byte for the lowest bit, which holds for
// NEON's lanes on a little-endian processor only.
#elif defined(__aarch64__) && defined(__ARM_NEON) && defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#include <arm_neon.h>
#define INSET_SCAN_BLOCKS_NEON 1
#endif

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
// Every way gives the same results. The scanner takes 16 bytes a step on
// both of the vector ways: built into its caller's loop, those steps cost
// less than a call to a function built for AVX2.
enum class ScanPath : unsigned char { kPlain, kVector, kWide };

namespace scan_detail {

// The scanner goes a byte at a time: chosen, to check that way.
extern bool plain_blocks;

// Bit i of *crs (*lfs): byte i of the 64 at `block` is a CR (an LF).
inline void VectorMasks(const char* block, std::uint64_t* crs, std::uint64_t* lfs) noexcept {
#if defined(INSET_SCAN_BLOCKS_SSE2)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  // Written out, not looped: the compiler kept the loop, with a shift by
  // a register each time round.
  const auto part = [block](std::ptrdiff_t k) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
  };
  const auto bits = [](__m128i bytes, __m128i of) {
    return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, of)))};
  };
  const __m128i p0 = part(0);
  const __m128i p1 = part(1);
  const __m128i p2 = part(2);
  const __m128i p3 = part(3);
  *crs = bits(p0, cr) | bits(p1, cr) << 16 | bits(p2, cr) << 32 | bits(p3, cr) << 48;
  *lfs = bits(p0, lf) | bits(p1, lf) << 16 | bits(p2, lf) << 32 | bits(p3, lf) << 48;
#elif defined(INSET_SCAN_BLOCKS_NEON)
  // NEON has no movemask. The block is loaded de-interleaved, so that lane
  // j of vector k holds byte 4j + k: three shift-and-inserts then gather
  // the four compares of bytes 4j to 4j + 3 into one byte, whose two
  // nibbles are alike, and one narrowing shift keeps a nibble of each
  // byte, in order.
  const uint8x16x4_t bytes = vld4q_u8(reinterpret_cast<const std::uint8_t*>(block));
  const auto mask = [&bytes](uint8x16_t of) {
    // Each byte: bit 7 from the first argument, bits 6 to 0 from the
    // second's bit 7.
    const uint8x16_t one_two = vsriq_n_u8(vceqq_u8(bytes.val[1], of),
                                          vceqq_u8(bytes.val[0], of), 1);
    const uint8x16_t three_four = vsriq_n_u8(vceqq_u8(bytes.val[3], of),
                                             vceqq_u8(bytes.val[2], of), 1);
    // Bits 7 to 4: bytes 4j + 3 to 4j; the low nibble repeats them.
    const uint8x16_t four = vsriq_n_u8(three_four, one_two, 2);
    const uint8x16_t both = vsriq_n_u8(four, four, 4);
    const uint8x8_t packed = vshrn_n_u16(vreinterpretq_u16_u8(both), 4);
    return vget_lane_u64(vreinterpret_u64_u8(packed), 0);
  };
  *crs = mask(vdupq_n_u8('\r'));
  *lfs = mask(vdupq_n_u8('\n'));
#else
  (void)block;
  *crs = 0;
  *lfs = 0;
#endif
}

// Where the first CR of the 16 bytes at `p` is; 16 when they hold none.
inline int FirstCrIn16(const char* p) noexcept {
#if defined(INSET_SCAN_BLOCKS_SSE2)
  const auto crs = static_cast<unsigned>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('\r'))));
  return crs == 0 ? 16 : __builtin_ctz(crs);
#elif defined(INSET_SCAN_BLOCKS_NEON)
  // Four bits a byte, in order (see VectorMasks).
  const uint8x16_t is_cr = vceqq_u8(vld1q_u8(reinterpret_cast<const std::uint8_t*>(p)),
                                    vdupq_n_u8('\r'));
  const std::uint64_t crs =
      vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(is_cr), 4)), 0);
  return crs == 0 ? 16 : __builtin_ctzll(crs) / 4;
#else
  int at = 0;
  while (at < 16 && p[at] != '\r') ++at;
  return at;
#endif
}

inline constexpr bool kHaveVectorMasks =
#if defined(INSET_SCAN_BLOCKS_SSE2) || defined(INSET_SCAN_BLOCKS_NEON)
    true;
#else
    false;
#endif

}  // namespace scan_detail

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
// A block is read when the search reaches it, and not read again.
class LineEndScanner {
 public:
  LineEndScanner(const char* begin, const char* end) noexcept : block_(begin), end_(end) {
    Load();
  }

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

  // Inline, so that the scanner's state stays in registers through the
  // caller's loop: called once a block, a function call cost as much as
  // the masks themselves.
  void Load() noexcept {
    const std::ptrdiff_t left = end_ - block_;
    // Ask for blocks well ahead: waiting for each one as the search
    // reaches it costs more than reading it.
    if (left > static_cast<std::ptrdiff_t>(kPrefetchDistance)) {
      __builtin_prefetch(block_ + kPrefetchDistance);
    }
    std::uint64_t crs = 0;
    std::uint64_t lfs = 0;
    if (scan_detail::kHaveVectorMasks && left >= static_cast<std::ptrdiff_t>(kBlock) &&
        !scan_detail::plain_blocks) {
      scan_detail::VectorMasks(block_, &crs, &lfs);
    } else {
      PlainMasks(left, &crs, &lfs);
    }
    // The first byte is the LF of a pair that began in the last block: it
    // belongs to that line end, and is no line end of its own.
    crs &= ~carried_lf_;
    lfs &= ~carried_lf_;
    // A CR in the last byte pairs with an LF that starts the next block.
    const std::uint64_t next_is_lf =
        left > static_cast<std::ptrdiff_t>(kBlock) && block_[kBlock] == '\n' ? 1 : 0;
    pairs_ = crs & ((lfs >> 1) | (next_is_lf << 63));
    ends_ = (crs | lfs) & ~(pairs_ << 1);
    carried_lf_ = pairs_ >> 63;
  }
  // The masks a byte at a time, of the block's first `left` bytes at most.
  void PlainMasks(std::ptrdiff_t left, std::uint64_t* crs, std::uint64_t* lfs) const noexcept;

  const char* block_;
  const char* end_;
  std::uint64_t ends_ = 0;   // bit i: a line end starts at block_[i]
  std::uint64_t pairs_ = 0;  // bit i: ... and it is CR LF
  // The last block's last byte began a CR LF: this block's first byte is
  // its LF, whatever it reads now.
  std::uint64_t carried_lf_ = 0;
};

}  // namespace inset
