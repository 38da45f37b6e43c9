#include "lines/line_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace inset {

// Where GoogleTest looks for it: the path's name in test names and messages.
void PrintTo(ScanPath path, std::ostream* os) {
  switch (path) {
    case ScanPath::kPlain:
      *os << "Plain";
      return;
    case ScanPath::kVector:
      *os << "Vector";
      return;
    case ScanPath::kWide:
      *os << "Wide";
      return;
  }
  *os << "ScanPath " << static_cast<int>(path);
}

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

std::string Describe(const std::string& bytes, const std::string& where) {
  std::string text = where + ", bytes:";
  for (const char c : bytes) {
    text += c == '\r' ? " CR" : c == '\n' ? " LF" : c == 'a' ? " a" : c == '\0' ? " 00" : " ?";
  }
  return text;
}

std::string Describe(const std::string& bytes, std::size_t alignment) {
  return Describe(bytes, "alignment " + std::to_string(alignment));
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

void CheckCounts(const char* begin, const char* end, const std::string& description) {
  const LineEndCounts want = ReferenceCounts(begin, end);
  const LineEndCounts got = CountLineEnds(begin, end);
  EXPECT_EQ(got.end - begin, want.end - begin) << description;
  EXPECT_EQ(got.cr, want.cr) << description;
  EXPECT_EQ(got.lf, want.lf) << description;
  EXPECT_EQ(got.cr_lf, want.cr_lf) << description;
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

// Walks the range as the line list does, and after each line end found
// overwrites every byte up to its end with line ends, a harder change than
// the list's own (a spare byte behind the scanner takes a new value): what
// the scanner gives must not change.
void CheckScanner(char* begin, char* end, const std::string& description) {
  const std::vector<LineEnd> want = ReferenceEnds(std::string(begin, end));
  LineEndScanner scanner(begin, end);
  std::vector<LineEnd> got;
  char* behind = begin;
  const char* at = nullptr;
  std::size_t size = 0;
  while (scanner.Next(&at, &size)) {
    got.push_back({at - begin, size});
    for (char* p = behind; p != at + size; ++p) *p = (p - behind) % 2 != 0 ? '\r' : '\n';
    behind = begin + (at + size - begin);
  }
  EXPECT_EQ(got, want) << description;
}

// Both scans of the range, which the second overwrites.
void CheckRange(char* begin, char* end, const std::string& description) {
  CheckCounts(begin, end, description);
  CheckScanner(begin, end, description);
}

void Check(const std::string& bytes, std::size_t alignment) {
  const Placed placed(bytes, alignment);
  CheckRange(placed.begin(), placed.end(), Describe(bytes, alignment));
}

constexpr std::size_t kMaxLength = 200;  // more than three 64-byte blocks
constexpr std::size_t kAlignments = 16;

// Back to the widest path, as the scans go by default.
void ChooseWidestScan() {
  for (const ScanPath path : {ScanPath::kWide, ScanPath::kVector, ScanPath::kPlain}) {
    if (ChooseScan(path)) return;
  }
}

// Every case runs every way the scans can go on this processor: a byte at
// a time, 16 bytes a step, and 32 where it can.
class LineScan : public testing::TestWithParam<ScanPath> {
 protected:
  void SetUp() override {
    if (!ChooseScan(GetParam())) GTEST_SKIP() << "no such path on this processor";
  }
  void TearDown() override { ChooseWidestScan(); }
};

INSTANTIATE_TEST_SUITE_P(Paths, LineScan,
                         testing::Values(ScanPath::kPlain, ScanPath::kVector,
                                         ScanPath::kWide),
                         [](const testing::TestParamInfo<ScanPath>& path) {
                           return testing::PrintToString(path.param);
                         });

// The plain path needs nothing of the processor. x86-64 and little-endian
// ARM64 processors all have 16-byte steps: a build that lost them would
// pass every other test here, only slower.
TEST(LineScanPaths, ThePlainPathIsEverywhereAndTheVectorPathWhereExpected) {
  EXPECT_TRUE(ChooseScan(ScanPath::kPlain));
#if defined(__x86_64__) || \
    (defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
  EXPECT_TRUE(ChooseScan(ScanPath::kVector));
#endif
#if !defined(__x86_64__)
  EXPECT_FALSE(ChooseScan(ScanPath::kWide));
#endif
  ChooseWidestScan();
}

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

// A zero byte ends the text wherever it falls in a step or a block: the
// line ends behind it do not count, nor does the LF of a CR right before
// it.
TEST_P(LineScan, ZeroByteEndsTheTextAtEveryPosition) {
  for (std::size_t length = 1; length <= kMaxLength; ++length) {
    for (const std::size_t alignment : {0u, 1u}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string bytes;
        while (bytes.size() < length) bytes += "a\r\n\r";
        bytes.resize(length);
        bytes[at] = '\0';
        Check(bytes, alignment);
      }
    }
  }
}

// One page of memory that the process may read and write, between two that
// it may not touch: a scan that reads one byte before its text or past its
// end faults, however near the byte.
class Fenced {
 public:
  Fenced() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    base_ = static_cast<char*>(
        VirtualAlloc(nullptr, 3 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
    DWORD was = 0;
    ok_ = base_ != nullptr && VirtualProtect(begin(), page_, PAGE_READWRITE, &was) != 0;
#else
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping has no file: -1 says so
    void* const base = mmap(nullptr, 3 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = base == MAP_FAILED ? nullptr : static_cast<char*>(base);
    ok_ = base_ != nullptr && mprotect(begin(), page_, PROT_READ | PROT_WRITE) == 0;
#endif
  }
  ~Fenced() {
    if (base_ == nullptr) return;
#if defined(_WIN32)
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, 3 * page_);
#endif
  }
  Fenced(const Fenced&) = delete;
  Fenced& operator=(const Fenced&) = delete;

  bool ok() const { return ok_; }
  char* begin() const { return base_ + page_; }
  char* end() const { return base_ + 2 * page_; }

 private:
  std::size_t page_ = 0;
  char* base_ = nullptr;
  bool ok_ = false;
};

// Texts of every length up to a few blocks, and one of a whole page, right
// against the fence at either end; half of them end with a CR, whose LF a
// scan might look for past the end.
TEST_P(LineScan, ReadsNoByteOutsideTheText) {
  const Fenced fenced;
  ASSERT_TRUE(fenced.ok());
  const auto page = static_cast<std::size_t>(fenced.end() - fenced.begin());
  ASSERT_GE(page, 2 * kMaxLength);
  std::uint32_t state = 54321;
  const auto random = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= kMaxLength; ++length) lengths.push_back(length);
  lengths.push_back(page);
  for (const std::size_t length : lengths) {
    for (const bool at_end : {false, true}) {
      std::string bytes(length, 'a');
      for (char& c : bytes) {
        const std::uint32_t pick = random() % 4;
        c = pick == 0 ? '\r' : pick == 1 ? '\n' : 'a';
      }
      if (length % 2 == 1) bytes.back() = '\r';
      char* const begin = at_end ? fenced.end() - length : fenced.begin();
      std::copy(bytes.begin(), bytes.end(), begin);
      CheckRange(begin, begin + length,
                 Describe(bytes, at_end ? "at the end of a page" : "at the start of a page"));
    }
  }
}

}  // namespace
}  // namespace inset
