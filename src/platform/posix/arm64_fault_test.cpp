#include "platform/posix/arm64_fault.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

namespace inset::arm64 {

std::ostream& operator<<(std::ostream& out, Access access) {
  switch (access) {
    case Access::kRead: return out << "read";
    case Access::kWrite: return out << "write";
  }
  return out << "?";
}

namespace {

// Records as the kernel lays them out in a signal frame's reserved area.
constexpr std::uint32_t kFpsimdMagic = 0x46508001;
constexpr std::uint32_t kFpsimdSize = 528;
constexpr std::uint32_t kSveMagic = 0x53564501;

class Records {
 public:
  Records& Add(std::uint32_t magic, std::uint32_t size, std::uint64_t first_word = 0) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + (size >= 16 ? size : 16));
    std::memcpy(&bytes_[at], &magic, 4);
    std::memcpy(&bytes_[at + 4], &size, 4);
    std::memcpy(&bytes_[at + 8], &first_word, 8);
    return *this;
  }
  Records& End() { return Add(0, 0); }
  // The area holds exactly the records (a heap block of that size, so that
  // a sanitizer build sees any read beyond it), or is padded with zeros to
  // `size` bytes.
  std::vector<unsigned char> Area(std::size_t size = 0) const {
    std::vector<unsigned char> area(bytes_);
    if (size > area.size()) area.resize(size, 0);
    return area;
  }

 private:
  std::vector<unsigned char> bytes_;
};

// Data abort from user code (exception class 0x24), translation fault,
// with WnR (bit 6) and CM (bit 8) as given: what Linux shows as ESR.
constexpr std::uint64_t kDataAbortRead = 0x92000006;
constexpr std::uint64_t kDataAbortWrite = 0x92000046;
constexpr std::uint64_t kKernelDataAbortWrite = 0x96000046;     // class 0x25
constexpr std::uint64_t kCacheMaintenanceAbort = 0x92000146;    // CM and WnR
constexpr std::uint64_t kInstructionAbort = 0x82000006;         // class 0x20
constexpr std::uint64_t kPcAlignmentFault = 0x8a000000;         // class 0x22

// The syndrome FindSyndrome finds in the first `size` bytes of `area` (all
// of it by default), or nothing.
std::optional<std::uint64_t> Found(const std::vector<unsigned char>& area,
                                   std::size_t size = SIZE_MAX) {
  std::uint64_t syndrome = 0;
  if (!FindSyndrome(area.data(), std::min(size, area.size()), &syndrome)) return std::nullopt;
  return syndrome;
}

TEST(Arm64Fault, FindsTheSyndromeAmongTheFrameRecords) {
  // As Linux writes them: floating-point state, the syndrome, the end.
  const auto kernel = Records()
                          .Add(kFpsimdMagic, kFpsimdSize)
                          .Add(kEsrMagic, 16, kDataAbortWrite)
                          .End()
                          .Area(4096);
  EXPECT_EQ(Found(kernel), kDataAbortWrite);
  // The syndrome's record last, filling the area to its very end.
  const auto last =
      Records().Add(kFpsimdMagic, kFpsimdSize).Add(kEsrMagic, 16, kDataAbortRead).Area();
  EXPECT_EQ(Found(last), kDataAbortRead);
}

TEST(Arm64Fault, NoSyndromeWhereTheChainHoldsNoneOrCannotBeTrusted) {
  const auto fpsimd_then_syndrome =
      Records().Add(kFpsimdMagic, kFpsimdSize).Add(kEsrMagic, 16, kDataAbortWrite).Area();
  const struct {
    const char* name;
    std::vector<unsigned char> area;
    std::size_t size;
  } kCases[] = {
      // What qemu-user 7.2 writes: no syndrome at all.
      {"no syndrome",
       Records().Add(kFpsimdMagic, kFpsimdSize).Add(kSveMagic, 32).End().Area(4096), SIZE_MAX},
      // Records after the end record do not count.
      {"after the end",
       Records().Add(kFpsimdMagic, kFpsimdSize).End().Add(kEsrMagic, 16, kDataAbortWrite).Area(),
       SIZE_MAX},
      // A size of 0, or one smaller than the header, would never step on.
      {"size 0", Records().Add(kFpsimdMagic, 0).Add(kEsrMagic, 16, kDataAbortWrite).Area(),
       SIZE_MAX},
      {"size 4", Records().Add(kFpsimdMagic, 4).Add(kEsrMagic, 16, kDataAbortWrite).Area(),
       SIZE_MAX},
      // The syndrome lies beyond the area's end, or only its header within.
      {"syndrome beyond the area", fpsimd_then_syndrome, kFpsimdSize},
      {"syndrome cut by the area's end", fpsimd_then_syndrome, kFpsimdSize + 12},
      // A record that claims more than the area holds ends the search.
      {"record runs past the area",
       Records().Add(kFpsimdMagic, 8192).Add(kEsrMagic, 16, kDataAbortWrite).Area(), 4096},
      // A syndrome's record too short to hold the syndrome.
      {"short syndrome record", Records().Add(kEsrMagic, 8).Area(), 8},
      {"empty area", {}, SIZE_MAX},
      {"area shorter than a header", std::vector<unsigned char>(7, 0x01), SIZE_MAX},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Found(c.area, c.size), std::nullopt) << c.name;
  }
}

TEST(Arm64Fault, SyndromeSaysWriteForADataAbortWithWnROnly) {
  const struct {
    std::uint64_t syndrome;
    Access access;
  } kCases[] = {
      {kDataAbortWrite, Access::kWrite},
      {kKernelDataAbortWrite, Access::kWrite},
      {kDataAbortRead, Access::kRead},
      // WnR is set for every fault of a cache maintenance instruction.
      {kCacheMaintenanceAbort, Access::kRead},
      // WnR means nothing outside a data abort.
      {kInstructionAbort | 0x40, Access::kRead},
      {kPcAlignmentFault | 0x40, Access::kRead},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(AccessOfSyndrome(c.syndrome), c.access) << std::hex << c.syndrome;
  }
}

}  // namespace
}  // namespace inset::arm64
