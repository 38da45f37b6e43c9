#include "lines/line_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace inset {
namespace {

LineEndCounts ReferenceCounts(const char* begin, const char* end) {
  LineEndCounts counts;
  for (const char* p = begin; p != end; ++p) {
    if (*p == '\r') {
      ++counts.cr;
      if (p + 1 != end && p[1] == '\n') ++counts.cr_lf;
    }
    if (*p == '\n') ++counts.lf;
  }
  return counts;
}

const char* ReferenceFind(const char* begin, const char* end) {
  const char* p = begin;
  while (p != end && *p != '\r' && *p != '\n') ++p;
  return p;
}

// A range [begin, end) at every alignment inside a buffer whose bytes just
// outside the range are CR and LF, so that a scan that strays out of it
// finds something.
class Scan : public testing::Test {
 protected:
  static constexpr std::size_t kMaxLength = 80;
  static constexpr std::size_t kAlignments = 16;

  // Places `bytes` at `alignment` and checks both functions on it.
  void Check(const std::string& bytes, std::size_t alignment) {
    buffer_.assign(bytes.size() + 2 * kAlignments + 64, '\n');
    buffer_[kAlignments + alignment - 1] = '\r';
    char* begin = buffer_.data() + kAlignments + alignment;
    std::copy(bytes.begin(), bytes.end(), begin);
    char* end = begin + bytes.size();
    end[0] = '\n';  // right after a CR at the last byte: not its pair
    end[1] = '\r';

    const LineEndCounts want = ReferenceCounts(begin, end);
    const LineEndCounts got = CountLineEnds(begin, end);
    EXPECT_EQ(got.cr, want.cr) << Describe(bytes, alignment);
    EXPECT_EQ(got.lf, want.lf) << Describe(bytes, alignment);
    EXPECT_EQ(got.cr_lf, want.cr_lf) << Describe(bytes, alignment);
    EXPECT_EQ(FindLineEnd(begin, end) - begin, ReferenceFind(begin, end) - begin)
        << Describe(bytes, alignment);
  }

  static std::string Describe(const std::string& bytes, std::size_t alignment) {
    std::string text = "alignment " + std::to_string(alignment) + ", bytes:";
    for (const char c : bytes) {
      text += c == '\r' ? " CR" : c == '\n' ? " LF" : c == 'a' ? " a" : " ?";
    }
    return text;
  }

 private:
  std::vector<char> buffer_;
};

TEST_F(Scan, AgreesWithAByteByByteScanOnMixedBytes) {
  // Bytes that differ from CR or LF only in their top bit catch a compare
  // that ignores it.
  const char alphabet[] = {'a', '\r', '\n', '\r', '\n', '\x8D', '\x8A', '\0'};
  std::uint32_t state = 12345;
  const auto random = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  for (std::size_t length = 0; length <= kMaxLength; ++length) {
    for (std::size_t alignment = 0; alignment < kAlignments; ++alignment) {
      for (int round = 0; round < 6; ++round) {
        std::string bytes(length, 'a');
        for (char& c : bytes) c = alphabet[random() % sizeof alphabet];
        Check(bytes, alignment);
      }
    }
  }
}

TEST_F(Scan, FindsACrLfPairAtEveryPosition) {
  for (std::size_t length = 1; length <= kMaxLength; ++length) {
    for (std::size_t alignment = 0; alignment < kAlignments; ++alignment) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string bytes(length, 'a');
        bytes[at] = '\r';
        if (at + 1 < length) bytes[at + 1] = '\n';
        Check(bytes, alignment);
      }
    }
  }
}

TEST_F(Scan, FindsALoneLineEndAtEveryPosition) {
  for (std::size_t length = 1; length <= kMaxLength; ++length) {
    for (std::size_t alignment = 0; alignment < kAlignments; ++alignment) {
      for (std::size_t at = 0; at < length; ++at) {
        for (const char end : {'\r', '\n'}) {
          std::string bytes(length, 'a');
          bytes[at] = end;
          Check(bytes, alignment);
        }
      }
    }
  }
}

TEST_F(Scan, FindsNothingInTextWithoutLineEnds) {
  for (std::size_t length = 0; length <= kMaxLength; ++length) {
    for (std::size_t alignment = 0; alignment < kAlignments; ++alignment) {
      Check(std::string(length, 'a'), alignment);
    }
  }
}

// Long runs in which every 16-byte step matches in every lane.
TEST_F(Scan, CountsLongRunsOfLineEnds) {
  for (const std::size_t length : {16u * 255, 16u * 255 + 1, 16u * 256 + 17,
                                   16u * 1000 + 7}) {
    std::string crs(length, '\r');
    std::string lfs(length, '\n');
    std::string pairs;
    while (pairs.size() < length) pairs += "\r\n";
    for (std::size_t alignment : {0u, 1u, 15u}) {
      Check(crs, alignment);
      Check(lfs, alignment);
      Check(pairs, alignment);
    }
    const LineEndCounts counts = CountLineEnds(crs.data(), crs.data() + length);
    EXPECT_EQ(counts.cr, length);
    EXPECT_EQ(counts.lf, 0u);
    EXPECT_EQ(counts.cr_lf, 0u);
    const LineEndCounts pair_counts =
        CountLineEnds(pairs.data(), pairs.data() + pairs.size());
    EXPECT_EQ(pair_counts.cr, pairs.size() / 2);
    EXPECT_EQ(pair_counts.lf, pairs.size() / 2);
    EXPECT_EQ(pair_counts.cr_lf, pairs.size() / 2);
  }
}

}  // namespace
}  // namespace inset
