#include "lines/line_scan.h"

#include <algorithm>

// The vector ways are those the header's masks have: SSE2, or NEON on a
// little-endian processor (the bit masks take the first byte for the
// lowest bit).
#if defined(INSET_SCAN_BLOCKS_SSE2)
#define INSET_HAVE_VECTOR_PATH 1
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define INSET_HAVE_AVX2_PATH 1
#endif
#if defined(INSET_SCAN_BLOCKS_NEON)
#define INSET_HAVE_VECTOR_PATH 1
#define INSET_HAVE_NEON_PATH 1
#endif

namespace inset {

namespace scan_detail {
bool plain_blocks = false;
}  // namespace scan_detail

namespace {

// The count's one loop, over the lanes of any width: counts from `p` on,
// stopping where fewer than Lanes::kWidth + 1 bytes are left or at the
// first step whose bytes hold a zero; returns where it stopped. Each step
// adds 1 per match to a byte lane, so the lanes are emptied into the 64-bit
// totals before one can pass 255. Always inlined: taken into a function
// built for AVX2, its steps are built for AVX2 too.
template <class Lanes>
[[gnu::always_inline]] inline const char* CountWith(const char* p, const char* end,
                                                    LineEndCounts* counts) noexcept {
  constexpr std::ptrdiff_t width = Lanes::kWidth;
  Lanes lanes;
  bool zero_ahead = false;
  while (!zero_ahead && end - p > width) {
    for (int step = 0; step < 255 && end - p > width; ++step, p += width) {
      // Far enough ahead that the memory has arrived when the count does;
      // once a cache line.
      if (step % (64 / width) == 0) __builtin_prefetch(p + 1024);
      if (!lanes.Add(p)) {
        zero_ahead = true;
        break;
      }
    }
    lanes.Empty(counts);
  }
  return p;
}

// The lanes of a count, for each vector width: Add takes a step's bytes
// (and looks one byte past them, for the LF of a CR LF), or returns false,
// adding nothing, when they hold a zero byte; Empty adds the lanes to the
// counts and starts them again at zero. A compare gives -1 for a match, so
// subtracting it adds 1.
#if defined(__SSE2__)
class Sse2Lanes {
 public:
  static constexpr std::ptrdiff_t kWidth = 16;

  bool Add(const char* p) noexcept {
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(here, _mm_setzero_si128())) != 0) return false;
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i is_cr = _mm_cmpeq_epi8(here, cr);
    cr_ = _mm_sub_epi8(cr_, is_cr);
    lf_ = _mm_sub_epi8(lf_, _mm_cmpeq_epi8(here, lf));
    pair_ = _mm_sub_epi8(pair_, _mm_and_si128(is_cr, _mm_cmpeq_epi8(next, lf)));
    return true;
  }

  void Empty(LineEndCounts* counts) noexcept {
    counts->cr += Total(cr_);
    counts->lf += Total(lf_);
    counts->cr_lf += Total(pair_);
    cr_ = lf_ = pair_ = _mm_setzero_si128();
  }

 private:
  static std::uint64_t Total(__m128i lanes) noexcept {
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    return static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }

  __m128i cr_ = _mm_setzero_si128();
  __m128i lf_ = _mm_setzero_si128();
  __m128i pair_ = _mm_setzero_si128();
};

const char* CountVector(const char* p, const char* end, LineEndCounts* counts) noexcept {
  return CountWith<Sse2Lanes>(p, end, counts);
}
#endif

#if defined(INSET_HAVE_NEON_PATH)
class NeonLanes {
 public:
  static constexpr std::ptrdiff_t kWidth = 16;

  bool Add(const char* p) noexcept {
    const uint8x16_t cr = vdupq_n_u8('\r');
    const uint8x16_t lf = vdupq_n_u8('\n');
    const uint8x16_t here = vld1q_u8(reinterpret_cast<const std::uint8_t*>(p));
    // A zero byte is the smallest: one minimum across the lanes finds it.
    if (vminvq_u8(here) == 0) return false;
    const uint8x16_t next = vld1q_u8(reinterpret_cast<const std::uint8_t*>(p + 1));
    const uint8x16_t is_cr = vceqq_u8(here, cr);
    cr_ = vsubq_u8(cr_, is_cr);
    lf_ = vsubq_u8(lf_, vceqq_u8(here, lf));
    pair_ = vsubq_u8(pair_, vandq_u8(is_cr, vceqq_u8(next, lf)));
    return true;
  }

  void Empty(LineEndCounts* counts) noexcept {
    // 16 lanes of at most 255 each: the sum fits the 16 bits it is given.
    counts->cr += vaddlvq_u8(cr_);
    counts->lf += vaddlvq_u8(lf_);
    counts->cr_lf += vaddlvq_u8(pair_);
    cr_ = lf_ = pair_ = vdupq_n_u8(0);
  }

 private:
  uint8x16_t cr_ = vdupq_n_u8(0);
  uint8x16_t lf_ = vdupq_n_u8(0);
  uint8x16_t pair_ = vdupq_n_u8(0);
};

const char* CountVector(const char* p, const char* end, LineEndCounts* counts) noexcept {
  return CountWith<NeonLanes>(p, end, counts);
}
#endif

#if defined(INSET_HAVE_AVX2_PATH)
// The same count 32 bytes a step, on processors that have AVX2; the memory
// arrives no faster, but the count then keeps up with it.
class Avx2Lanes {
 public:
  static constexpr std::ptrdiff_t kWidth = 32;

  __attribute__((target("avx2"))) Avx2Lanes() noexcept
      : cr_(_mm256_setzero_si256()), lf_(cr_), pair_(cr_) {}

  __attribute__((target("avx2"))) bool Add(const char* p) noexcept {
    const __m256i cr = _mm256_set1_epi8('\r');
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(here, _mm256_setzero_si256())) != 0) {
      return false;
    }
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i is_cr = _mm256_cmpeq_epi8(here, cr);
    cr_ = _mm256_sub_epi8(cr_, is_cr);
    lf_ = _mm256_sub_epi8(lf_, _mm256_cmpeq_epi8(here, lf));
    pair_ = _mm256_sub_epi8(pair_, _mm256_and_si256(is_cr, _mm256_cmpeq_epi8(next, lf)));
    return true;
  }

  __attribute__((target("avx2"))) void Empty(LineEndCounts* counts) noexcept {
    counts->cr += Total(cr_);
    counts->lf += Total(lf_);
    counts->cr_lf += Total(pair_);
    cr_ = lf_ = pair_ = _mm256_setzero_si256();
  }

 private:
  __attribute__((target("avx2"))) static std::uint64_t Total(__m256i lanes) noexcept {
    const __m256i sums = _mm256_sad_epu8(lanes, _mm256_setzero_si256());
    return static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 0)) +
           static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 1)) +
           static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 2)) +
           static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 3));
  }

  __m256i cr_;
  __m256i lf_;
  __m256i pair_;
};

__attribute__((target("avx2")))
const char* CountAvx2(const char* p, const char* end, LineEndCounts* counts) noexcept {
  return CountWith<Avx2Lanes>(p, end, counts);
}

// Asks the processor itself, three questions. The compiler's own probe
// (__builtin_cpu_supports) would do as well, but linking it in runs its
// dozens of questions at every start-up, and on a virtual machine each
// question is a trip to the hypervisor: a tenth of a run on a small file.
bool HasAvx2() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_max(0, nullptr) < 7 || __get_cpuid(1, &a, &b, &c, &d) == 0) {
    return false;
  }
  // The AVX registers exist and the OS saves them (OSXSAVE, AVX)...
  if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
  unsigned enabled_low = 0, enabled_high = 0;
  __asm__("xgetbv" : "=a"(enabled_low), "=d"(enabled_high) : "c"(0));
  // ... both their halves (XMM and YMM state) ...
  if ((enabled_low & 6) != 6) return false;
  // ... and the processor has the 256-bit integer instructions.
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_AVX2) != 0;
}

#endif

#if defined(INSET_HAVE_VECTOR_PATH)
ScanPath scan_path = ScanPath::kVector;
#else
ScanPath scan_path = ScanPath::kPlain;
#endif

#if defined(INSET_HAVE_AVX2_PATH)
// The processor is asked only once a text long enough for the answer to
// matter comes along; until then the 16-byte path serves.
bool asked = false;
constexpr std::ptrdiff_t kWorthAsking = std::ptrdiff_t{64} << 10;
#endif

// Asks the processor about the wide path the first time a text of `length`
// bytes is worth it.
void ChooseByLength(std::ptrdiff_t length) noexcept {
#if defined(INSET_HAVE_AVX2_PATH)
  if (!asked && length >= kWorthAsking) {
    asked = true;
    if (HasAvx2()) scan_path = ScanPath::kWide;
  }
#else
  (void)length;
#endif
}

}  // namespace

bool ChooseScan(ScanPath path) noexcept {
  bool available = path == ScanPath::kPlain;
#if defined(INSET_HAVE_VECTOR_PATH)
  available = available || path == ScanPath::kVector;
#endif
#if defined(INSET_HAVE_AVX2_PATH)
  available = available || (path == ScanPath::kWide && HasAvx2());
#endif
  if (!available) return false;
  scan_path = path;
  scan_detail::plain_blocks = path == ScanPath::kPlain;
#if defined(INSET_HAVE_AVX2_PATH)
  asked = true;
#endif
  return true;
}

LineEndCounts CountLineEnds(const char* begin, const char* end) noexcept {
  LineEndCounts counts;
  const char* p = begin;
  ChooseByLength(end - begin);
#if defined(INSET_HAVE_AVX2_PATH)
  if (scan_path == ScanPath::kWide) p = CountAvx2(p, end, &counts);
#endif
#if defined(INSET_HAVE_VECTOR_PATH)
  // The 32-byte steps leave their last bytes to the 16-byte ones.
  if (scan_path != ScanPath::kPlain) p = CountVector(p, end, &counts);
#endif
  // The tail, and a block that holds a zero byte, a byte at a time.
  for (; p < end && *p != '\0'; ++p) {
    counts.cr += *p == '\r';
    counts.lf += *p == '\n';
    counts.cr_lf += *p == '\r' && p + 1 < end && p[1] == '\n';
  }
  counts.end = p;
  return counts;
}

void LineEndScanner::PlainMasks(std::ptrdiff_t left, std::uint64_t* crs,
                                 std::uint64_t* lfs) const noexcept {
  const std::ptrdiff_t size = std::min(left, static_cast<std::ptrdiff_t>(kBlock));
  std::uint64_t cr_bits = 0;
  std::uint64_t lf_bits = 0;
  for (std::ptrdiff_t i = 0; i < size; ++i) {
    cr_bits |= std::uint64_t{block_[i] == '\r'} << i;
    lf_bits |= std::uint64_t{block_[i] == '\n'} << i;
  }
  *crs = cr_bits;
  *lfs = lf_bits;
}

}  // namespace inset
