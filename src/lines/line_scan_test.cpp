#include "lines/line_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace inset {
namespace {

// The text ends at its first zero byte.
LineEndCounts ReferenceCounts(const char* begin, const char* end) {
  LineEndCounts counts;
  const char* p = begin;
  for (; p != end && *p != '\0'; ++p) {
    if (*p == '\r') {
      ++counts.cr;
      if (p + 1 != end && p[1] == '\n') ++counts.cr_lf;
    }
    if (*p == '\n') ++counts.lf;
  }
  counts.end = p;
  return counts;
}

std::string Describe(const std::string& bytes, std::size_t alignment) {
  std::string text = "alignment " + std::to_string(alignment) + ", bytes:";
  for (const char c : bytes) {
    text += c == '\r' ? " CR" : c == '\n' ? " LF" : c == 'a' ? " a" : c == '\0' ? " 00" : " ?";
  }
  return text;
}

// A range [begin, end) at a chosen alignment inside a buffer whose bytes just
// outside the range are CR and LF, so that a scan that strays out of it
// finds something.
class Placed {
 public:
  Placed(const std::string& bytes, std::size_t alignment)
      : buffer_(bytes.size() + 128, '\n') {
    begin_ = buffer_.data() + 32 + alignment;
    begin_[-1] = '\r';
    std::copy(bytes.begin(), bytes.end(), begin_);
    end_ = begin_ + bytes.size();
    end_[0] = '\n';  // right after a CR at the last byte: not its pair
    end_[1] = '\r';
  }
  char* begin() const { return begin_; }
  char* end() const { return end_; }

 private:
  std::vector<char> buffer_;
  char* begin_;
  char* end_;
};

void CheckCounts(const std::string& bytes, std::size_t alignment) {
  const Placed placed(bytes, alignment);
  const LineEndCounts want = ReferenceCounts(placed.begin(), placed.end());
  const LineEndCounts got = CountLineEnds(placed.begin(), placed.end());
  EXPECT_EQ(got.end - placed.begin(), want.end - placed.begin())
      << Describe(bytes, alignment);
  EXPECT_EQ(got.cr, want.cr) << Describe(bytes, alignment);
  EXPECT_EQ(got.lf, want.lf) << Describe(bytes, alignment);
  EXPECT_EQ(got.cr_lf, want.cr_lf) << Describe(bytes, alignment);
}

struct LineEnd {
  std::ptrdiff_t at;
  std::size_t size;
  bool operator==(const LineEnd&) const = default;
};

std::ostream& operator<<(std::ostream& os, const LineEnd& end) {
  return os << "{" << end.at << ", " << end.size << "}";
}

// The line ends of the text, a byte at a time: CR LF is one, of two bytes.
std::vector<LineEnd> ReferenceEnds(const std::string& bytes) {
  std::vector<LineEnd> ends;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r' && bytes[i] != '\n') continue;
    const bool pair = bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n';
    ends.push_back({static_cast<std::ptrdiff_t>(i), pair ? 2u : 1u});
    if (pair) ++i;
  }
  return ends;
}

// Walks the range as the split does, and after each line end found
// overwrites every byte up to its end with line ends, as the store built
// over the text overwrites it: what the scanner gives must not change.
void CheckScanner(const std::string& bytes, std::size_t alignment) {
  const Placed placed(bytes, alignment);
  LineEndScanner scanner(placed.begin(), placed.end());
  std::vector<LineEnd> got;
  char* behind = placed.begin();
  const char* at = nullptr;
  std::size_t size = 0;
  while (scanner.Next(&at, &size)) {
    got.push_back({at - placed.begin(), size});
    for (char* p = behind; p != at + size; ++p) *p = (p - behind) % 2 != 0 ? '\r' : '\n';
    behind = placed.begin() + (at + size - placed.begin());
  }
  EXPECT_EQ(got, ReferenceEnds(bytes)) << Describe(bytes, alignment);
}

void Check(const std::string& bytes, std::size_t alignment) {
  CheckCounts(bytes, alignment);
  CheckScanner(bytes, alignment);
}

constexpr std::size_t kMaxLength = 200;  // more than three 64-byte blocks
constexpr std::size_t kAlignments = 16;

// Every case runs with 16-byte and with 32-byte steps.
class LineScan : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!UseWideScan(GetParam())) GTEST_SKIP() << "no such steps on this processor";
  }
  void TearDown() override { UseWideScan(true); }
};

INSTANTIATE_TEST_SUITE_P(Steps, LineScan, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& steps) {
                           return steps.param ? "Wide" : "Narrow";
                         });

TEST_P(LineScan, AgreesWithAByteByByteScanOnMixedBytes) {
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
      for (int round = 0; round < 4; ++round) {
        std::string bytes(length, 'a');
        // Sparse line ends as well as dense ones.
        const std::uint32_t density = 2 + round * 10;
        for (char& c : bytes) {
          c = random() % density == 0 ? alphabet[random() % sizeof alphabet] : 'a';
        }
        Check(bytes, alignment);
      }
    }
  }
}

TEST_P(LineScan, FindsACrLfPairAtEveryPosition) {
  for (std::size_t length = 1; length <= kMaxLength; ++length) {
    for (const std::size_t alignment : {0u, 1u, 15u}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string bytes(length, 'a');
        bytes[at] = '\r';
        if (at + 1 < length) bytes[at + 1] = '\n';
        Check(bytes, alignment);
      }
    }
  }
}

TEST_P(LineScan, FindsALoneLineEndAtEveryPosition) {
  for (std::size_t length = 1; length <= kMaxLength; ++length) {
    for (const std::size_t alignment : {0u, 3u}) {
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

TEST_P(LineScan, FindsNothingInTextWithoutLineEnds) {
  for (std::size_t length = 0; length <= kMaxLength; ++length) {
    for (std::size_t alignment = 0; alignment < kAlignments; ++alignment) {
      Check(std::string(length, 'a'), alignment);
    }
  }
}

// A CR LF split over two blocks is one line end, also when the LF has been
// overwritten (with a CR, say) before the scanner reads its block.
TEST_P(LineScan, PairAcrossBlocksIsOneLineEnd) {
  for (const std::size_t cr_at : {63u, 127u}) {
    std::string bytes(200, 'a');
    bytes[cr_at] = '\r';
    bytes[cr_at + 1] = '\n';
    bytes[cr_at + 2] = '\n';
    const Placed placed(bytes, 0);
    LineEndScanner scanner(placed.begin(), placed.end());
    const char* at = nullptr;
    std::size_t size = 0;
    ASSERT_TRUE(scanner.Next(&at, &size));
    EXPECT_EQ(at - placed.begin(), static_cast<std::ptrdiff_t>(cr_at));
    EXPECT_EQ(size, 2u);
    placed.begin()[cr_at + 1] = '\r';
    ASSERT_TRUE(scanner.Next(&at, &size));
    EXPECT_EQ(at - placed.begin(), static_cast<std::ptrdiff_t>(cr_at + 2));
    EXPECT_EQ(size, 1u);
    EXPECT_FALSE(scanner.Next(&at, &size));
  }
}

// Long runs in which every step matches in every lane.
TEST_P(LineScan, CountsLongRunsOfLineEnds) {
  for (const std::size_t length : {16u * 255, 16u * 255 + 1, 16u * 256 + 17,
                                   32u * 255, 32u * 255 + 1, 32u * 256 + 33,
                                   16u * 1000 + 7}) {
    const std::string crs(length, '\r');
    const std::string lfs(length, '\n');
    std::string pairs;
    while (pairs.size() < length) pairs += "\r\n";
    for (const std::size_t alignment : {0u, 1u, 15u}) {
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
