#include "platform/arm64_fault.h"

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
    case Access::kUnknown: return out << "unknown";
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

// Encodings as the GNU assembler gives them (aarch64-linux-gnu-as, with
// the extensions that have memory instructions of their own).
TEST(Arm64Fault, InstructionTellsLoadFromStore) {
  const struct {
    const char* assembly;
    std::uint32_t encoding;
    Access access;
  } kCases[] = {
      {"str w1, [x0]", 0xb9000001, Access::kWrite},
      {"strb w1, [x0, #1]", 0x39000401, Access::kWrite},
      {"ldr x1, [x0]", 0xf9400001, Access::kRead},
      {"ldrsb x1, [x0]", 0x39800001, Access::kRead},
      {"ldrsw x1, [x0, x2]", 0xb8a26801, Access::kRead},
      {"stur x1, [x0, #-8]", 0xf81f8001, Access::kWrite},
      {"ldur q0, [x0, #-16]", 0x3cdf0000, Access::kRead},
      {"str q0, [x0]", 0x3d800000, Access::kWrite},
      {"ldr q0, [x0]", 0x3dc00000, Access::kRead},
      {"str d0, [x0], #8", 0xfc008400, Access::kWrite},
      {"ldr s0, [x0, #4]!", 0xbc404c00, Access::kRead},
      {"sttr w1, [x0]", 0xb8000801, Access::kWrite},
      {"ldtr w1, [x0]", 0xb8400801, Access::kRead},
      {"stp x29, x30, [sp, #-32]!", 0xa9be7bfd, Access::kWrite},
      {"ldp x29, x30, [sp], #32", 0xa8c27bfd, Access::kRead},
      {"stp q0, q1, [x0]", 0xad000400, Access::kWrite},
      {"ldnp q0, q1, [x0]", 0xac400400, Access::kRead},
      {"stnp x1, x2, [x0]", 0xa8000801, Access::kWrite},
      {"ldpsw x1, x2, [x0]", 0x69400801, Access::kRead},
      {"ldr x1, <literal>", 0x58000001, Access::kRead},
      {"st1 {v0.16b}, [x0]", 0x4c007000, Access::kWrite},
      {"ld1 {v0.16b, v1.16b}, [x0], #32", 0x4cdfa000, Access::kRead},
      {"st1 {v0.s}[1], [x0]", 0x0d009000, Access::kWrite},
      {"ld1r {v0.4s}, [x0]", 0x4d40c800, Access::kRead},
      {"stxr w2, x1, [x0]", 0xc8027c01, Access::kWrite},
      {"ldaxr x1, [x0]", 0xc85ffc01, Access::kRead},
      {"stlr x1, [x0]", 0xc89ffc01, Access::kWrite},
      {"ldar w1, [x0]", 0x88dffc01, Access::kRead},
      {"stxp w3, x1, x2, [x0]", 0xc8230801, Access::kWrite},
      {"ldxp x1, x2, [x0]", 0xc87f0801, Access::kRead},
      {"ldapr x1, [x0]", 0xf8bfc001, Access::kRead},
      {"stlur x1, [x0, #8]", 0xd9008001, Access::kWrite},
      {"ldapur w1, [x0, #-4]", 0x995fc001, Access::kRead},
      {"ldraa x1, [x0]", 0xf8200401, Access::kRead},
      {"stg x0, [x1]", 0xd9200820, Access::kWrite},
      {"ldg x0, [x1]", 0xd9600020, Access::kRead},
      {"stzgm x0, [x1]", 0xd9200020, Access::kWrite},
      {"stgp x2, x3, [x1]", 0x69000c22, Access::kWrite},
      {"dc zva, x0", 0xd50b7420, Access::kWrite},
      {"st1d {z0.d}, p0, [x0]", 0xe5e0e000, Access::kWrite},
      {"ld1d {z0.d}, p0/z, [x0]", 0xa5e0a000, Access::kRead},
      {"str z0, [x0]", 0xe5804000, Access::kWrite},
      {"ldr z0, [x0]", 0x85804000, Access::kRead},
      // Both a read and a write of the same address.
      {"cas x1, x2, [x0]", 0xc8a17c02, Access::kUnknown},
      {"casal w1, w2, [x0]", 0x88e1fc02, Access::kUnknown},
      {"casp x2, x3, x4, x5, [x0]", 0x48227c04, Access::kUnknown},
      {"ldadd x1, x2, [x0]", 0xf8210002, Access::kUnknown},
      {"stadd w1, [x0]", 0xb821001f, Access::kUnknown},
      {"swp x1, x2, [x0]", 0xf8218002, Access::kUnknown},
      // No access to data of their own.
      {"dc civac, x0", 0xd50b7e20, Access::kUnknown},
      {"add x0, x0, #1", 0x91000400, Access::kUnknown},
      {"b .", 0x14000000, Access::kUnknown},
      {"ret", 0xd65f03c0, Access::kUnknown},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(AccessOfInstruction(c.encoding), c.access) << c.assembly;
  }
}

}  // namespace
}  // namespace inset::arm64
