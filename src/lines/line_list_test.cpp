#include "lines/line_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "failure/errors.h"
#include "platform/inert_env.h"
#include "forwarding_env.h"
#include "scratch_dir.h"

namespace inset {
namespace {

using Lines = std::vector<std::string>;
using namespace std::string_literals;

// "61 0D 0A" -> the three bytes.
std::string Hex(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    ++i;
  }
  return bytes;
}

Lines LinesOf(const TStringList& list) {
  Lines lines;
  for (std::int64_t i = 0; i < list.Count(); ++i) lines.emplace_back(list.Get(i));
  return lines;
}

// The splitting rules, a byte at a time.
Lines ReferenceSplit(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  Lines lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    lines.emplace_back(text.substr(at, end - at));
    if (end < text.size() && text[end] == '\r') ++end;
    if (end < text.size() && text[end] == '\n') ++end;
    at = end;
  }
  return lines;
}

std::string ReferenceJoin(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Runs `action`, which must raise E with exactly `message`.
template <class E>
void ExpectRaises(const std::function<void()>& action, std::string_view class_name,
                  std::string_view message) {
  try {
    action();
  } catch (const Exception& e) {
    EXPECT_NE(dynamic_cast<const E*>(&e), nullptr) << "raised " << e.ClassName();
    EXPECT_EQ(std::string_view(e.ClassName()), class_name);
    EXPECT_EQ(e.Message(), message);
    return;
  }
  ADD_FAILURE() << "nothing raised; expected " << class_name;
}

// A fresh directory for each test, removed afterwards.
class TempDir : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()) << "no scratch directory"; }

  std::string PathOf(std::string_view name) const {
    return dir_ + "/" + std::string(name);
  }

  static void WriteFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::size_t EntriesInDir() const {
    return static_cast<std::size_t>(std::distance(
        std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()));
  }

  const inset_test::ScratchDir scratch_{"inset-unit"};
  const std::string dir_ = scratch_.path();
};

// --- Splitting ---

struct SplitCase {
  std::string_view input;           // bytes in hex
  std::vector<std::string_view> lines;  // each line's bytes in hex
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class SplitExample : public TempDir,
                      public testing::WithParamInterface<SplitCase> {
 protected:
  Lines Expected() const {
    Lines lines;
    for (const std::string_view line : GetParam().lines) lines.push_back(Hex(line));
    return lines;
  }
};

TEST_P(SplitExample, SplitsText) {
  TStringList list;
  list.LoadFromText(Hex(GetParam().input));
  EXPECT_EQ(LinesOf(list), Expected());
}

TEST_P(SplitExample, SplitsFile) {
  const std::string path = PathOf("in.txt");
  WriteFile(path, Hex(GetParam().input));
  TStringList list;
  list.LoadFromFile(path);
  EXPECT_EQ(LinesOf(list), Expected());
}

INSTANTIATE_TEST_SUITE_P(
    LineList, SplitExample,
    testing::Values(
        SplitCase{"", {}},
        SplitCase{"61 62", {"61 62"}},
        SplitCase{"61 0D 0A 62", {"61", "62"}},
        SplitCase{"61 0D 0A", {"61"}},
        SplitCase{"61 0A 62 0A", {"61", "62"}},
        SplitCase{"61 0D 62 0D", {"61", "62"}},
        SplitCase{"61 0A 0D 62", {"61", "", "62"}},
        SplitCase{"61 0D 0D 0A 62", {"61", "", "62"}},
        SplitCase{"61 0D 0A 0D 0A", {"61", ""}},
        SplitCase{"0D 0A", {""}},
        SplitCase{"0A 0A 0A", {"", "", ""}},
        SplitCase{"61 00 62 0D 0A 63", {"61"}},
        SplitCase{"61 0D 00 0A 62", {"61"}},
        SplitCase{"00 61 0D 0A", {}},
        SplitCase{"EF BB BF 61 0D 0A", {"EF BB BF 61"}},
        SplitCase{"20 09 61 1A FF", {"20 09 61 1A FF"}},
        // Lone and doubled line ends, a zero after a line end, high bytes.
        SplitCase{"0D", {""}},
        SplitCase{"0A", {""}},
        SplitCase{"00", {}},
        SplitCase{"0D 0D", {"", ""}},
        SplitCase{"0A 0D", {"", ""}},
        SplitCase{"0D 0A 0A", {"", ""}},
        SplitCase{"61 00", {"61"}},
        SplitCase{"61 0D 00", {"61"}},
        SplitCase{"80 8A 8D FF 0D 0A 7F", {"80 8A 8D FF", "7F"}}));

// Several megabytes of lines of every length, with every kind of line end
// and bytes of every value but the three that end something.
std::string LongText() {
  std::uint32_t state = 20240601;
  const auto random = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::string text;
  while (text.size() < (std::size_t{6} << 20)) {
    const std::uint32_t shape = random();
    const std::size_t length = shape % 5 == 0 ? 0 : random() % 300;
    for (std::size_t i = 0; i < length; ++i) {
      const char byte = static_cast<char>(1 + random() % 255);
      text += byte == '\r' || byte == '\n' ? 'x' : byte;
    }
    static constexpr std::string_view kEnds[] = {"\r\n", "\n", "\r"};
    text += kEnds[random() % 3];
  }
  text += "the last line, without a line end";
  return text;
}

// Puts one byte in front of line `index` as the tool does: the byte and the
// line as it stands, handed over in two parts.
void Prefix(TStringList& list, std::int64_t index, char byte = ' ') {
  list.Put(index, std::string_view(&byte, 1), list.Get(index));
}

class LongInput : public TempDir {
 protected:
  static void ExpectLines(const TStringList& list, const Lines& expected) {
    ASSERT_EQ(list.Count(), static_cast<std::int64_t>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(list.Get(static_cast<std::int64_t>(i)), expected[i]) << "line " << i;
    }
  }

  // Loads `text` both ways, checks the lines against the reference, then
  // indents every line and checks what is saved.
  void CheckLoadAndSave(const std::string& text) {
    const Lines expected = ReferenceSplit(text);

    TStringList list;
    list.LoadFromText(text);
    ExpectLines(list, expected);

    const std::string path = PathOf("long.txt");
    WriteFile(path, text);
    TStringList from_file;
    from_file.LoadFromFile(path);
    ExpectLines(from_file, expected);

    Lines indented = expected;
    for (std::size_t i = 0; i < indented.size(); ++i) {
      indented[i].insert(0, 1, ' ');
      Prefix(from_file, static_cast<std::int64_t>(i));
    }
    ExpectLines(from_file, indented);
    from_file.SaveToFile(PathOf("out.txt"));
    EXPECT_TRUE(ReadFile(PathOf("out.txt")) == ReferenceJoin(indented));
  }
};

TEST_F(LongInput, MixedLinesSplitLikeTheReference) {
  const std::string text = LongText();
  ASSERT_GT(ReferenceSplit(text).size(), 10000u);
  CheckLoadAndSave(text);
}

// Texts whose lines grow the most, and the least, when each gets its own
// spare byte and CR LF.
TEST_F(LongInput, ExtremeLineShapesSplitLikeTheReference) {
  const std::size_t size = std::size_t{1} << 20;
  std::string pairs;
  while (pairs.size() < size) pairs += "\r\n";
  std::string short_lines;
  while (short_lines.size() < size) short_lines += "a\rb\nc\r\n";
  for (const std::string& text :
       {std::string(size, '\n'), std::string(size, '\r'), pairs, short_lines,
        std::string(size, 'x'), std::string(size, 'x') + "\n" + std::string(size, 'y'),
        "\n" + std::string(size, 'x') + "\r\r"}) {
    SCOPED_TRACE(text.substr(0, 8));
    CheckLoadAndSave(text);
  }
}

// --- Line access ---

class FiveLines : public testing::Test {
 protected:
  static constexpr std::string_view kText = "l0\r\nline 1\nl2\rl3\r\n\xFFl4";
  void SetUp() override { list_.LoadFromText(kText); }

  const Lines original_ = {"l0", "line 1", "l2", "l3", "\xFFl4"};
  TStringList list_;
};

TEST_F(FiveLines, CountsAndGivesLines) {
  EXPECT_EQ(list_.Count(), 5);
  EXPECT_EQ(LinesOf(list_), original_);
}

TEST_F(FiveLines, IndexOutsideTheListRaisesAndChangesNothing) {
  const struct {
    std::int64_t index;
    std::string_view message;
  } cases[] = {{5, "List index out of bounds (5)"},
               {-1, "List index out of bounds (-1)"},
               {6, "List index out of bounds (6)"},
               {2147483647, "List index out of bounds (2147483647)"},
               {-2147483648LL, "List index out of bounds (-2147483648)"}};
  for (const auto& c : cases) {
    ExpectRaises<EStringListError>([&] { (void)list_.Get(c.index); },
                                   "EStringListError", c.message);
    ExpectRaises<EStringListError>([&] { list_.Put(c.index, " x"); },
                                   "EStringListError", c.message);
    ExpectRaises<EStringListError>([&] { list_.Put(c.index, " ", "x"); },
                                   "EStringListError", c.message);
    EXPECT_EQ(LinesOf(list_), original_) << "index " << c.index;
  }
}

TEST(LineList, NewListIsEmpty) {
  TStringList list;
  EXPECT_EQ(list.Count(), 0);
  ExpectRaises<EStringListError>([&] { (void)list.Get(0); }, "EStringListError",
                                 "List index out of bounds (0)");
  EXPECT_TRUE(list.Join().view().empty());
}

// One way of replacing a line.
struct Replacement {
  const char* name;
  // Replaces line `index` and gives the text it should hold now.
  std::string (*apply)(TStringList& list, std::int64_t index);
};

std::string Old(const TStringList& list, std::int64_t index) {
  return std::string(list.Get(index));
}

const Replacement kReplacements[] = {
    {"prefixed in two parts",
     [](TStringList& l, std::int64_t i) {
       std::string want = " " + Old(l, i);
       Prefix(l, i);
       return want;
     }},
    {"prefixed with 0xFF in two parts",
     [](TStringList& l, std::int64_t i) {
       std::string want = "\xFF" + Old(l, i);
       Prefix(l, i, '\xFF');
       return want;
     }},
    {"prefixed, whole",
     [](TStringList& l, std::int64_t i) {
       std::string want = " " + Old(l, i);
       l.Put(i, want);
       return want;
     }},
    {"prefixed in two parts, tail a copy",
     [](TStringList& l, std::int64_t i) {
       const std::string old = Old(l, i);
       l.Put(i, " ", old);
       return " " + old;
     }},
    {"two parts, tail the line less its last byte",
     [](TStringList& l, std::int64_t i) {
       const std::string_view line = l.Get(i);
       const std::string_view shorter = line.substr(0, line.empty() ? 0 : line.size() - 1);
       std::string want = " " + std::string(shorter);
       l.Put(i, " ", shorter);
       return want;
     }},
    {"two parts, tail the line less its first byte",
     [](TStringList& l, std::int64_t i) {
       const std::string_view line = l.Get(i);
       const std::string_view shorter = line.substr(line.empty() ? 0 : 1);
       std::string want = " " + std::string(shorter);
       l.Put(i, " ", shorter);
       return want;
     }},
    {"two parts, two-byte head",
     [](TStringList& l, std::int64_t i) {
       std::string want = "  " + Old(l, i);
       l.Put(i, "  ", l.Get(i));
       return want;
     }},
    {"two parts, empty head",
     [](TStringList& l, std::int64_t i) {
       std::string want = Old(l, i);
       l.Put(i, "", l.Get(i));
       return want;
     }},
    {"other text",
     [](TStringList& l, std::int64_t i) {
       l.Put(i, "other text");
       return std::string("other text");
     }},
    {"empty",
     [](TStringList& l, std::int64_t i) {
       l.Put(i, "");
       return std::string();
     }},
    {"one byte longer, not a prefix",
     [](TStringList& l, std::int64_t i) {
       std::string want = Old(l, i) + "!";
       l.Put(i, want);
       return want;
     }},
    {"long",
     [](TStringList& l, std::int64_t i) {
       std::string want = std::string(100000, 'L') + Old(l, i);
       l.Put(i, want);
       return want;
     }},
    {"holding line ends and zeros",
     [](TStringList& l, std::int64_t i) {
       std::string want("a\0b\r\nc\r", 7);
       l.Put(i, want.substr(0, 3), want.substr(3));
       return want;
     }},
};

TEST_F(FiveLines, PutChangesOnlyThatLine) {
  for (const Replacement& replacement : kReplacements) {
    for (std::int64_t i = 0; i < 5; ++i) {
      list_.LoadFromText(kText);
      Lines expected = original_;
      expected[static_cast<std::size_t>(i)] = replacement.apply(list_, i);
      EXPECT_EQ(LinesOf(list_), expected) << replacement.name << ", line " << i;
      EXPECT_EQ(list_.Join().view(), ReferenceJoin(expected))
          << replacement.name << ", line " << i;
    }
  }
}

// Texts handed out before a replacement keep their bytes, whichever way the
// replacement is stored.
TEST_F(FiveLines, TextsHandedOutKeepTheirBytes) {
  for (const Replacement& first : kReplacements) {
    for (const Replacement& second : kReplacements) {
      list_.LoadFromText(kText);
      std::vector<std::string_view> views;
      for (std::int64_t i = 0; i < 5; ++i) views.push_back(list_.Get(i));

      const std::string once = first.apply(list_, 2);
      const std::string_view after_once = list_.Get(2);
      const std::string twice = second.apply(list_, 2);

      const std::string context = std::string(first.name) + " then " + second.name;
      for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(views[i], original_[i]) << context << ", line " << i;
      }
      EXPECT_EQ(after_once, once) << context;
      EXPECT_EQ(list_.Get(2), twice) << context;
    }
  }
}

TEST_F(FiveLines, PrefixingTwiceKeepsBothBytes) {
  Prefix(list_, 1);
  Prefix(list_, 1, '\t');
  Prefix(list_, 3, '\xFF');
  Prefix(list_, 3, '\xFE');
  Lines expected = original_;
  expected[1] = "\t line 1";
  expected[3] = "\xFE\xFFl3";
  EXPECT_EQ(LinesOf(list_), expected);
  EXPECT_EQ(list_.Join().view(), ReferenceJoin(expected));
}

TEST_F(FiveLines, ChangingTheCallersTextAfterPutChangesNothing) {
  std::string head = " ";
  std::string whole = " l2";
  std::string other = "other";
  list_.Put(0, head, list_.Get(0));
  list_.Put(2, whole);
  list_.Put(4, other);
  head.assign("X");
  whole.assign("YYY");
  other.assign("ZZZZZ");
  EXPECT_EQ(list_.Get(0), " l0");
  EXPECT_EQ(list_.Get(2), " l2");
  EXPECT_EQ(list_.Get(4), "other");
}

// --- Joining ---

TEST(LineList, JoinOfNothingIsEmpty) {
  for (const std::string_view text : {std::string_view(""), std::string_view("\0a\r\n", 4)}) {
    TStringList list;
    list.LoadFromText(text);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_TRUE(list.Join().view().empty());
  }
}

TEST(LineList, JoinEndsEveryLineWithCrLf) {
  const std::string expected = Hex("20 61 62 0D 0A 20 0D 0A 20 63 0D 0A");
  ASSERT_EQ(expected.size(), 12u);

  TStringList prefixed;  // every line prefixed where it lies
  prefixed.LoadFromText("ab\n\nc");
  for (std::int64_t i = 0; i < 3; ++i) Prefix(prefixed, i);
  EXPECT_EQ(prefixed.Join().view(), expected);

  TStringList replaced;  // every line replaced by a text of its own
  replaced.LoadFromText("x\ry\rz");
  replaced.Put(0, " ab");
  replaced.Put(1, " ");
  replaced.Put(2, " c");
  EXPECT_EQ(replaced.Join().view(), expected);

  TStringList loaded;  // the lines as loaded
  loaded.LoadFromText(" ab\r\n \r\n c");
  EXPECT_EQ(loaded.Join().view(), expected);

  TStringList empty_lines;
  empty_lines.LoadFromText("\n\r\r\n");
  EXPECT_EQ(empty_lines.Join().view(), "\r\n\r\n\r\n");
}

// Per line: '-' untouched, 'P' prefixed in two parts, 'W' prefixed as a
// whole text, '2' prefixed twice in two parts, 'R' replaced by another text,
// 'E' emptied, 'B' prefixed in two parts, then replaced.
class JoinAfterPuts : public TempDir,
                      public testing::WithParamInterface<std::string_view> {};

TEST_P(JoinAfterPuts, GivesTheLinesEachFollowedByCrLf) {
  const std::string_view plan = GetParam();
  const std::string text = "first\r\n\r\n  third\rfourth\n\xE9\xFF\r\n\r\nseventh\neighth";
  Lines model = ReferenceSplit(text);
  ASSERT_EQ(model.size(), plan.size());

  TStringList list;
  list.LoadFromText(text);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto index = static_cast<std::int64_t>(i);
    std::string& line = model[i];
    switch (plan[i]) {
      case '2':
        line.insert(0, 1, '>');
        Prefix(list, index, '>');
        [[fallthrough]];
      case 'P':
        line.insert(0, 1, ' ');
        Prefix(list, index);
        break;
      case 'W':
        line.insert(0, 1, ' ');
        list.Put(index, line);
        break;
      case 'B':
        Prefix(list, index);
        [[fallthrough]];
      case 'R':
        line = "replacement " + std::to_string(i);
        list.Put(index, line);
        break;
      case 'E':
        line.clear();
        list.Put(index, line);
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(LinesOf(list), model);
  EXPECT_EQ(list.Join().view(), ReferenceJoin(model));
  list.SaveToFile(PathOf("out.txt"));
  EXPECT_EQ(ReadFile(PathOf("out.txt")), ReferenceJoin(model));
}

INSTANTIATE_TEST_SUITE_P(LineList, JoinAfterPuts,
                         testing::Values("PPPPPPPP", "PPPPPPP-", "-PPPPPPP",
                                         "P-P-P-P-", "PPPWPPPP", "WWWWWWWW",
                                         "PPPRPPPP", "PPPPPPPB", "BPPPPPPP",
                                         "22222222", "P2P2P2P2", "RRRRRRRR",
                                         "EEEEEEEE", "--------"));

// Lines are found from marks some way apart and from the line found last:
// every order of access, across many marks, must give the same lines. The
// bytes put in front include line ends, which the store cannot take.
struct AccessOrder {
  const char* name;
  std::function<std::vector<std::int64_t>(std::int64_t count)> indexes;
};

const AccessOrder kAccessOrders[] = {
    {"FirstToLast",
     [](std::int64_t n) {
       std::vector<std::int64_t> v(static_cast<std::size_t>(n));
       for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
       return v;
     }},
    {"LastToFirst",
     [](std::int64_t n) {
       std::vector<std::int64_t> v;
       for (std::int64_t i = n - 1; i >= 0; --i) v.push_back(i);
       return v;
     }},
    {"StridesAcrossMarks",
     [](std::int64_t n) {
       std::vector<std::int64_t> v;
       for (std::int64_t start = 0; start < 129; ++start) {
         for (std::int64_t i = start; i < n; i += 129) v.push_back(i);
       }
       return v;
     }},
    {"Shuffled",
     [](std::int64_t n) {
       std::vector<std::int64_t> v(static_cast<std::size_t>(n));
       for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
       std::uint64_t state = 12345;
       for (std::size_t i = v.size(); i > 1; --i) {
         state = state * 6364136223846793005u + 1442695040888963407u;
         std::swap(v[i - 1], v[(state >> 33) % i]);
       }
       return v;
     }},
};

class ManyLines : public testing::TestWithParam<AccessOrder> {};

TEST_P(ManyLines, AnyOrderOfAccessGivesTheSameLines) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    // Mostly short lines; some around 222 bytes, beyond which the list no
    // longer keeps a line's length, and some of 1000.
    const int length = i % 10 == 9 ? 215 + i % 15 : i % 100 == 55 ? 1000 : i * 7 % 41;
    text.append(static_cast<std::size_t>(length), static_cast<char>('a' + i % 26));
    text += i % 3 == 0 ? "\n" : i % 3 == 1 ? "\r\n" : "\r";
  }
  TStringList list;
  list.LoadFromText(text);
  Lines model = ReferenceSplit(text);
  ASSERT_EQ(list.Count(), static_cast<std::int64_t>(model.size()));
  const std::vector<std::int64_t> order = GetParam().indexes(list.Count());

  std::vector<std::pair<std::string_view, std::string>> held;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::int64_t i = order[k];
    const std::string_view old = list.Get(i);
    // A look at another line in between.
    const std::int64_t other = order[(k * 31 + 7) % order.size()];
    EXPECT_EQ(list.Get(other), model[static_cast<std::size_t>(other)]) << "line " << other;
    const char head = k % 50 == 0 ? '\r' : k % 50 == 1 ? '\n' : k % 7 == 0 ? '>' : ' ';
    list.Put(i, std::string_view(&head, 1), old);
    model[static_cast<std::size_t>(i)].insert(0, 1, head);
    if (k % 97 == 0) held.emplace_back(old, std::string(old));
  }
  EXPECT_EQ(LinesOf(list), model);
  for (const auto& [view, bytes] : held) EXPECT_EQ(view, bytes);
  EXPECT_EQ(list.Join().view(), ReferenceJoin(model));
}

INSTANTIATE_TEST_SUITE_P(LineList, ManyLines, testing::ValuesIn(kAccessOrders),
                         [](const testing::TestParamInfo<AccessOrder>& row) {
                           return std::string(row.param.name);
                         });

// The driver's order (each line got, then given a space in front) is taken
// the short way; a call of any other kind, anywhere in it, must leave the
// list as the long way would, and the order may then go on.
TEST(LineList, DriversOrderBrokenAnywhereGivesTheSameLines) {
  struct Interruption {
    const char* name;
    // Does something to the list and to the model of its lines; `line` is
    // the line the driver is at.
    void (*apply)(TStringList& list, Lines& model, std::int64_t line);
  };
  const Interruption interruptions[] = {
      {"the same line got again",
       [](TStringList& l, Lines& m, std::int64_t i) {
         EXPECT_EQ(l.Get(i), m[static_cast<std::size_t>(i)]);
       }},
      {"the next line got",
       [](TStringList& l, Lines& m, std::int64_t i) {
         const std::int64_t next = (i + 1) % l.Count();
         EXPECT_EQ(l.Get(next), m[static_cast<std::size_t>(next)]);
       }},
      {"the first line got",
       [](TStringList& l, Lines& m, std::int64_t) { EXPECT_EQ(l.Get(0), m[0]); }},
      {"joined",
       [](TStringList& l, Lines& m, std::int64_t) {
         EXPECT_EQ(l.Join().view(), ReferenceJoin(m));
       }},
      {"the line given a tab in front",
       [](TStringList& l, Lines& m, std::int64_t i) {
         l.Put(i, "\t", l.Get(i));
         m[static_cast<std::size_t>(i)].insert(0, 1, '\t');
       }},
      {"the next line replaced",
       [](TStringList& l, Lines& m, std::int64_t i) {
         const std::int64_t next = (i + 1) % l.Count();
         l.Put(next, "new");
         m[static_cast<std::size_t>(next)] = "new";
       }},
      {"a line outside the list asked for",
       [](TStringList& l, Lines&, std::int64_t) {
         EXPECT_THROW((void)l.Get(-1), EStringListError);
         EXPECT_THROW(l.Put(-1, " ", "x"), EStringListError);
         EXPECT_THROW((void)l.Get(l.Count()), EStringListError);
       }},
  };
  // Across a mark, with lines short and long, blank and of every end.
  std::string text;
  for (int i = 0; i < 140; ++i) {
    const int length = i % 5 == 4 ? 230 : i % 7;
    text.append(static_cast<std::size_t>(length), static_cast<char>('a' + i % 26));
    text += i % 3 == 0 ? "\n" : i % 3 == 1 ? "\r\n" : "\r";
  }
  const Lines lines = ReferenceSplit(text);
  const auto count = static_cast<std::int64_t>(lines.size());
  for (const Interruption& interruption : interruptions) {
    // Between the calls of the driver: 2 * count + 1 places.
    for (std::int64_t at = 0; at <= 2 * count; ++at) {
      SCOPED_TRACE(std::string(interruption.name) + " at call " + std::to_string(at));
      TStringList list;
      list.LoadFromText(text);
      Lines model = lines;
      std::string_view got;
      for (std::int64_t call = 0; call <= 2 * count; ++call) {
        const std::int64_t line = call / 2;
        if (call == at) interruption.apply(list, model, std::min(line, count - 1));
        if (call == 2 * count) break;
        if (call % 2 == 0) {
          got = list.Get(line);
          ASSERT_EQ(got, model[static_cast<std::size_t>(line)]);
        } else {
          list.Put(line, " ", got);
          model[static_cast<std::size_t>(line)] = " " + std::string(got);
        }
      }
      ASSERT_EQ(LinesOf(list), model);
      ASSERT_EQ(list.Join().view(), ReferenceJoin(model));
    }
  }
}

// --- Loading again ---

TEST(LineList, LoadingAgainLeavesOnlyTheNewLines) {
  TStringList list;
  list.LoadFromText("a\nb\nc\nd");
  Prefix(list, 0);
  list.Put(1, "replaced");
  list.LoadFromText("x\r\ny");
  EXPECT_EQ(LinesOf(list), (Lines{"x", "y"}));
  EXPECT_EQ(list.Join().view(), "x\r\ny\r\n");
  list.LoadFromText("");
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(list.Join().view().empty());
}

// A list whose every line was prefixed, loaded again with as many lines of
// which only some are prefixed, must not pass the old state on.
TEST(LineList, LoadingAgainForgetsWhichLinesWerePrefixed) {
  TStringList list;
  list.LoadFromText("a\nb\nc");
  for (std::int64_t i = 0; i < 3; ++i) Prefix(list, i);
  ASSERT_EQ(list.Join().view(), " a\r\n b\r\n c\r\n");

  list.LoadFromText("xx\nyy\nzz");
  Prefix(list, 0);
  Prefix(list, 1);
  EXPECT_EQ(list.Join().view(), " xx\r\n yy\r\nzz\r\n");
  Prefix(list, 2);
  EXPECT_EQ(list.Join().view(), " xx\r\n yy\r\n zz\r\n");
}

// --- Files ---

// --- Large files, laid out in two halves at once ---

// A file held in memory, read by offset as the split load reads it, its
// worker on a thread of its own or none. Reads can be made to fail, or to
// find the file changed.
class HalvesEnv : public InertEnv {
 public:
  HalvesEnv(std::string_view bytes, bool worker, std::size_t max_request)
      : bytes_(bytes), worker_(worker), max_request_(max_request) {}
  ~HalvesEnv() override {
    if (thread_.joinable()) thread_.join();
  }

  // Reads at or past `offset`, but for the one at the middle that looks
  // for where the second half begins, fail.
  void FailFrom(std::uint64_t offset) { fail_from_ = offset; }
  // The `nth` read from the file's start, counting from 1, finds `bytes`.
  void ChangeRead(int nth, std::string_view bytes) {
    change_at_ = nth;
    changed_ = bytes;
  }
  // The `nth` read from the file's start fails.
  void FailRead(int nth) { fail_at_ = nth; }
  // Reads from any thread but the one that made the environment find
  // `bytes`.
  void WorkerSees(std::string_view bytes) { worker_sees_ = bytes; }
  // Reads from the file's start so far: one a pass over the text.
  int reads_from_start() const { return reads_from_start_; }

  FileHandle OpenForReading(const std::string&, OsError*) override { return kFile; }
  std::int64_t Size(FileHandle, OsError*) override {
    return static_cast<std::int64_t>(bytes_.size());
  }
  std::int64_t ReadAt(FileHandle, char* buffer, std::size_t count, std::uint64_t offset,
                      OsError* error) override {
    std::string_view from =
        std::this_thread::get_id() == made_on_ || worker_sees_.empty() ? bytes_ : worker_sees_;
    bool fail = offset >= fail_from_ && offset != bytes_.size() / 2;
    if (offset == 0) {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++reads_from_start_;
      if (reads_from_start_ == change_at_) from = changed_;
      if (reads_from_start_ == fail_at_) fail = true;
    }
    if (fail) {
      *error = 5;
      return -1;
    }
    if (offset >= from.size()) return 0;
    const std::size_t n = std::min({count, max_request_, from.size() - offset});
    std::memcpy(buffer, from.data() + offset, n);
    return static_cast<std::int64_t>(n);
  }
  // A load in one part reads from the file's position.
  std::int64_t Read(FileHandle file, char* buffer, std::size_t count, OsError* error) override {
    const std::int64_t got = ReadAt(file, buffer, count, position_, error);
    if (got > 0) position_ += static_cast<std::uint64_t>(got);
    return got;
  }
  std::size_t MaxRequest() override { return max_request_; }
  void* AllocateLarge(std::size_t size) override { return std::calloc(size, 1); }
  void FreeLarge(void* block, std::size_t) override { std::free(block); }
  bool StartWorker(void (*work)(void*), void* context) override {
    if (!worker_ || thread_.joinable()) return false;
    thread_ = std::thread(work, context);
    return true;
  }
  void JoinWorker() override {
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr FileHandle kFile = 7;
  std::string_view bytes_;
  bool worker_;
  std::size_t max_request_;
  std::uint64_t fail_from_ = UINT64_MAX;
  std::mutex mutex_;
  int reads_from_start_ = 0;
  int change_at_ = 0;
  int fail_at_ = 0;
  std::uint64_t position_ = 0;
  std::thread::id made_on_ = std::this_thread::get_id();
  std::string_view worker_sees_;
  std::string_view changed_;
  std::thread thread_;
};

// The lists below lay out files from this size in two halves, so that
// they can use small ones; odd, so that the middle is not a round number.
constexpr std::uint64_t kSmallHalvesFrom = std::uint64_t{4} << 20;
constexpr std::size_t kHalvesSize = kSmallHalvesFrom + 4097;

// Lines of 0 to 39 bytes, with every kind of line end, `size` bytes in
// all; `bytes` put at `at`.
std::string HalvesText(std::size_t size, std::size_t at = 0, std::string_view bytes = {}) {
  static constexpr std::string_view kEnds[] = {"\n", "\r\n", "\r"};
  std::string text;
  text.reserve(size + 64);
  for (std::size_t i = 0; text.size() < size; ++i) {
    text.append(i % 40, static_cast<char>('a' + i % 26));
    text += kEnds[i % 3];
  }
  text.resize(size);
  text.replace(at, bytes.size(), bytes);
  return text;
}

// What a text should load as: its lines, and its output once every line
// has been given its space.
struct Expected {
  explicit Expected(std::string_view text) : lines(ReferenceSplit(text)) {
    Lines indented = lines;
    for (std::string& line : indented) line.insert(0, 1, ' ');
    output = ReferenceJoin(indented);
  }
  Lines lines;
  std::string output;
};

// Checks a loaded list: every 61st line from the last back (each found
// from the marks, not from the line before), then every line in order,
// given its space, and the output.
void ExpectSplitLike(TStringList& list, const Expected& expected) {
  ASSERT_EQ(list.Count(), static_cast<std::int64_t>(expected.lines.size()));
  for (std::int64_t i = list.Count() - 1; i >= 0; i -= 61) {
    ASSERT_EQ(list.Get(i), expected.lines[static_cast<std::size_t>(i)]) << "line " << i;
  }
  for (std::int64_t i = 0; i < list.Count(); ++i) {
    ASSERT_EQ(list.Get(i), expected.lines[static_cast<std::size_t>(i)]) << "line " << i;
    Prefix(list, i);
  }
  EXPECT_TRUE(list.Join().view() == expected.output);
}

using Halves = TempDir;

// The second half begins just after the first line end past the middle,
// whatever kind it is and wherever it falls; a line too long to find its
// end near the middle, or a zero byte in either half, and a CR LF cut
// between two of the first half's pieces, must all come out as from a
// load in one part.
TEST_F(Halves, EveryWayTheMiddleFallsSplitsLikeTheReference) {
  const std::size_t middle = kHalvesSize / 2;
  const std::size_t window = std::size_t{64} << 10;
  const std::size_t piece = std::size_t{512} << 10;
  const std::string long_line(window + 100, 'y');
  // How many passes the first half takes: laid out and counted (2), or
  // only laid out, in one part (1); 0 where a zero byte in the first half
  // may stop the count before it begins.
  const struct {
    const char* name;
    std::string text;
    int passes;
  } kCases[] = {
      {"LF at the middle", HalvesText(kHalvesSize, middle - 2, "xx\nxx"), 2},
      {"CR LF across the middle", HalvesText(kHalvesSize, middle - 3, "xx\r\nxx"), 2},
      {"CR LF at the middle", HalvesText(kHalvesSize, middle - 2, "xx\r\nxx"), 2},
      {"lone CR at the middle", HalvesText(kHalvesSize, middle - 2, "xx\rxx"), 2},
      {"CR LF at the middle, a blank line after",
       HalvesText(kHalvesSize, middle - 2, "xx\r\n\nxx"), 2},
      {"line end far past the middle",
       HalvesText(kHalvesSize, middle - 10, long_line.substr(0, window - 1000) + "\n"), 2},
      {"no line end near the middle", HalvesText(kHalvesSize, middle - 10, long_line), 1},
      {"CR the window's last byte",
       HalvesText(kHalvesSize, middle - 2, long_line.substr(0, window + 1) + "\r\nx"), 1},
      {"zero byte in the first half", HalvesText(kHalvesSize, middle / 2, "x\0x"s), 0},
      {"zero byte just after the middle", HalvesText(kHalvesSize, middle - 2, "xx\n\0x"s), 2},
      {"zero byte in the second half",
       HalvesText(kHalvesSize, middle + middle / 2, "x\0x"s), 2},
      {"CR LF cut between pieces",
       HalvesText(kHalvesSize, piece - 1, "\r\n").replace(2 * piece - 1, 2, "\r\n"), 2},
      {"blank lines, then long ones",
       std::string(middle + 7, '\n') + HalvesText(kHalvesSize - middle - 7), 2},
      {"long lines, then blank lines",
       HalvesText(middle + 7) + std::string(kHalvesSize - middle - 7, '\r'), 2},
      {"no line end at all", std::string(kHalvesSize, 'z'), 1},
  };
  for (const auto& c : kCases) {
    ASSERT_EQ(c.text.size(), kHalvesSize) << c.name;
    const Expected expected(c.text);
    for (const bool worker : {true, false}) {
      for (const std::size_t max_request : {std::size_t{1} << 20, std::size_t{4093}}) {
        SCOPED_TRACE(std::string(c.name) + (worker ? ", worker beside" : ", no worker") +
                     ", reads of " + std::to_string(max_request));
        HalvesEnv env(c.text, worker, max_request);
        TStringList list(env, kSmallHalvesFrom);
        list.LoadFromFile("in.txt");
        ExpectSplitLike(list, expected);
        if (c.passes != 0) {
          EXPECT_EQ(env.reads_from_start(), c.passes);
        }
      }
    }
    SCOPED_TRACE(std::string(c.name) + ", from a file");
    const std::string path = PathOf("in.txt");
    WriteFile(path, c.text);
    TStringList list(Env::Default(), kSmallHalvesFrom);
    list.LoadFromFile(path);
    ExpectSplitLike(list, expected);
  }
}

// Only a file of at least the size the list is given is laid out in two
// halves; by default, one of kHalvesFrom.
static_assert(kHalvesSize < kHalvesFrom);
TEST(HalvesReads, OnlyFilesFromTheSizeGivenAreLaidOutInTwoHalves) {
  const std::string text = HalvesText(kHalvesSize);
  const Expected expected(text);
  const struct {
    std::uint64_t halves_from;  // 0: the list's default
    int passes;
  } kCases[] = {{0, 1}, {kHalvesSize + 1, 1}, {kHalvesSize, 2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.halves_from);
    HalvesEnv env(text, true, std::size_t{1} << 20);
    TStringList list = c.halves_from == 0 ? TStringList(env) : TStringList(env, c.halves_from);
    list.LoadFromFile("in.txt");
    ExpectSplitLike(list, expected);
    EXPECT_EQ(env.reads_from_start(), c.passes);
  }
}

// A read that fails in either half, or while the worker counts the first
// half's lines, is a read error like any other: the list keeps what it had.
TEST(HalvesReads, AFailedReadOfEitherHalfRaisesAndKeepsTheList) {
  const std::string text = HalvesText(kHalvesSize);
  const struct {
    const char* name;
    std::uint64_t fail_from;
    int fail_read_from_start;
  } kCases[] = {
      {"the first half", 1000, 0},
      {"the second half", kHalvesSize / 2 + 1, 0},
      // Without a worker, the count's first read is the second from the
      // start.
      {"the count", UINT64_MAX, 2},
  };
  for (const auto& c : kCases) {
    for (const bool worker : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (worker ? ", worker beside" : ", no worker"));
      HalvesEnv env(text, worker, std::size_t{1} << 20);
      env.FailFrom(c.fail_from);
      env.FailRead(c.fail_read_from_start);
      TStringList list(env, kSmallHalvesFrom);
      list.LoadFromText("kept\n");
      ExpectRaises<EReadError>([&] { list.LoadFromFile("in.txt"); }, "EReadError",
                               "Stream read error");
      EXPECT_EQ(LinesOf(list), Lines{"kept"});
    }
  }
}

// A file that changes while its halves are read can have the worker count
// other lines than the first half then holds. The second half must then
// come after the first half as it was laid out, not where the count put
// it: the text is the one the first half's reads found.
TEST(HalvesReads, AFileChangedUnderTheCountStillGivesWholeLines) {
  const std::string text = HalvesText(kHalvesSize);
  const struct {
    const char* name;
    std::string changed;
  } kCases[] = {
      {"a line end more", HalvesText(kHalvesSize, 100, "x\nx")},
      {"a line end less", HalvesText(kHalvesSize).replace(text.find('\n'), 1, "x")},
      {"a zero byte", HalvesText(kHalvesSize, 100, "x\0x"s)},
      {"empty", ""},
  };
  const Expected expected(text);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // No worker: the first half is laid out (the first read from the
    // start), then counted (the second).
    HalvesEnv env(text, false, std::size_t{1} << 20);
    env.ChangeRead(2, c.changed);
    TStringList list(env, kSmallHalvesFrom);
    list.LoadFromFile("in.txt");
    ExpectSplitLike(list, expected);
  }
}

// The same, with the worker on a thread of its own, reading another file
// than the first half's reads do. Whatever the worker wrote, the list then
// holds the lines of the file the first half's reads found.
TEST(HalvesReads, HalvesThatReadDifferentFilesAreLaidOutAgain) {
  const std::size_t quarter = kHalvesSize / 4;
  const struct {
    const char* name;
    std::string first;   // what the first half's reads find
    std::string worker;  // what the worker's reads find
  } kCases[] = {
      // The worker counts no line at all and lays out the second half
      // over the first half's slots and marks.
      {"a zero byte only the first half finds",
       std::string(quarter, '\n') + '\0' + HalvesText(kHalvesSize - quarter - 1),
       std::string(kHalvesSize, 'x')},
      {"more lines in the first half", HalvesText(kHalvesSize, 100, "x\nx"),
       HalvesText(kHalvesSize)},
      {"fewer lines in the first half", HalvesText(kHalvesSize),
       HalvesText(kHalvesSize, 100, "x\nx")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Expected expected(c.first);
    HalvesEnv env(c.first, true, std::size_t{1} << 20);
    env.WorkerSees(c.worker);
    TStringList list(env, kSmallHalvesFrom);
    list.LoadFromFile("in.txt");
    ExpectSplitLike(list, expected);
  }
}

using LineFiles = TempDir;

// A file whose reads each deliver at most `max_request` bytes, as a slow or
// busy source may; memory comes from the heap.
class TrickleEnv : public InertEnv {
 public:
  TrickleEnv(std::string_view bytes, std::size_t max_request)
      : bytes_(bytes), max_request_(max_request) {}

  FileHandle OpenForReading(const std::string&, OsError*) override { return kFile; }
  std::int64_t Size(FileHandle, OsError*) override {
    return static_cast<std::int64_t>(bytes_.size());
  }
  std::int64_t Read(FileHandle, char* buffer, std::size_t count, OsError*) override {
    const std::size_t n = std::min({count, max_request_, bytes_.size() - at_});
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return static_cast<std::int64_t>(n);
  }
  std::size_t MaxRequest() override { return max_request_; }
  void* AllocateLarge(std::size_t size) override { return std::malloc(size); }
  void FreeLarge(void* block, std::size_t) override { std::free(block); }

 private:
  static constexpr FileHandle kFile = 7;
  std::string_view bytes_;
  std::size_t max_request_;
  std::size_t at_ = 0;
};

// A file is laid out as its reads deliver it: a line, or a CR LF, cut
// between two reads must come out as if it had come in one.
TEST(LineListReads, LinesCutBetweenReadsComeOutWhole) {
  const std::string long_line(200, 'L');
  const std::string longer(222, 'M');
  const std::string texts[] = {
      "a\r\nb\rc\nd",  "\r\r\n\n\r",         "\r\n\r\n",         "x\r",
      "\r",            "one\r\ntwo\r\n",      "ab\0cd\r\n"s,      "\r\0\n"s,
      "\n\n\r\r",      long_line + "\r\n" + long_line + "\r" + long_line,
      // A line longer than a read, then what may follow it.
      long_line + '\0' + long_line,  long_line + "\r",  long_line + "\n\r\n" + long_line,
      longer + "\r\n" + longer.substr(1) + "\n" + longer + 'x',
  };
  for (const std::string& text : texts) {
    const Lines expected = ReferenceSplit(text);
    for (const std::size_t max_request : {1, 2, 3, 64, 1000}) {
      SCOPED_TRACE(testing::PrintToString(text) + " read " + std::to_string(max_request) +
                   " bytes at a time");
      TrickleEnv env(text, max_request);
      TStringList list(env);
      list.LoadFromFile("in.txt");
      EXPECT_EQ(LinesOf(list), expected);
      for (std::int64_t i = 0; i < list.Count(); ++i) Prefix(list, i);
      Lines indented = expected;
      for (std::string& line : indented) line.insert(0, 1, ' ');
      EXPECT_TRUE(list.Join().view() == ReferenceJoin(indented));
    }
  }
}

TEST_F(LineFiles, LoadsAndSavesEveryByteUnchanged) {
  std::string line;
  for (int value = 1; value <= 0xFF; ++value) {
    if (value != '\r' && value != '\n') line += static_cast<char>(value);
  }
  const std::string reversed(line.rbegin(), line.rend());
  const std::string text = line + "\n" + reversed + "\r";
  const std::string in = PathOf("in.txt");
  WriteFile(in, text);

  TStringList list;
  list.LoadFromFile(in);
  EXPECT_EQ(LinesOf(list), (Lines{line, reversed}));
  Prefix(list, 0);
  Prefix(list, 1);
  list.SaveToFile(PathOf("out.txt"));
  EXPECT_EQ(ReadFile(PathOf("out.txt")), " " + line + "\r\n " + reversed + "\r\n");
  EXPECT_EQ(ReadFile(in), text);
}

// POSIX only: a FIFO, and the C library's texts with POSIX paths.
#ifndef _WIN32
// A source whose size cannot be found in advance is read to its end.
TEST_F(LineFiles, LoadsFromAPipe) {
  const std::string fifo = PathOf("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i) + "\r\n";
  // A reader that stops early must fail the test, not end the process.
  const auto old_handler = signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  });
  TStringList list;
  try {
    list.LoadFromFile(fifo);
  } catch (...) {
    // Let the writer finish rather than wait for a reader for ever.
    std::ifstream drain(fifo, std::ios::binary);
    drain.ignore(std::numeric_limits<std::streamsize>::max());
    writer.join();
    signal(SIGPIPE, old_handler);
    throw;
  }
  writer.join();
  signal(SIGPIPE, old_handler);
  EXPECT_TRUE(LinesOf(list) == ReferenceSplit(text));
}

TEST_F(LineFiles, LoadFailureNamesTheFullPathAndKeepsTheList) {
  std::filesystem::create_directory(PathOf("dir"));
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {PathOf("missing.txt"),
       "Cannot open file \"" + PathOf("missing.txt") + "\". No such file or directory"},
      {dir_ + "/./nowhere//missing.txt",
       "Cannot open file \"" + PathOf("nowhere/missing.txt") +
           "\". No such file or directory"},
      {"", "Cannot open file \"\". No such file or directory"},
      {PathOf("dir"), "Cannot open file \"" + PathOf("dir") + "\". Is a directory"},
  };
  for (const auto& c : cases) {
    TStringList list;
    list.LoadFromText("keep\nthese");
    Prefix(list, 0);
    ExpectRaises<EFOpenError>([&] { list.LoadFromFile(c.name); }, "EFOpenError",
                              c.message);
    EXPECT_EQ(LinesOf(list), (Lines{" keep", "these"})) << c.name;
  }
}

TEST_F(LineFiles, SaveIntoAMissingDirectoryCreatesNothing) {
  TStringList list;
  list.LoadFromText("a\nb");
  const std::string out = PathOf("no-such-dir/out.txt");
  ExpectRaises<EFCreateError>([&] { list.SaveToFile(out); }, "EFCreateError",
                              "Cannot create file \"" + out +
                                  "\". No such file or directory");
  EXPECT_EQ(EntriesInDir(), 0u);
  EXPECT_EQ(LinesOf(list), (Lines{"a", "b"}));
}
#endif

TEST_F(LineFiles, SaveReplacesALongerFileWhole) {
  const std::string out = PathOf("out.txt");
  WriteFile(out, std::string(100000, 'X'));
  TStringList list;
  list.LoadFromText("a");
  Prefix(list, 0);
  list.SaveToFile(out);
  EXPECT_EQ(ReadFile(out), " a\r\n");

  TStringList empty;
  empty.SaveToFile(out);
  EXPECT_EQ(ReadFile(out), "");
}

// A list saved as its last use hands its memory back as the text goes out,
// a few megabytes at a time: every byte must be written before its memory
// goes, whether the text is the list's own store or joined apart from it.
TEST_F(LineFiles, SaveAsTheLastUseWritesEveryByteAndEmptiesTheList) {
  std::string text;
  for (int i = 0; text.size() < (std::size_t{20} << 20); ++i) {
    text += std::string(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26));
    text += i % 3 == 0 ? "\r\n" : "\n";
  }
  const std::string in = PathOf("in.txt");
  WriteFile(in, text);
  Lines indented = ReferenceSplit(text);
  for (std::string& line : indented) line.insert(0, 1, ' ');

  for (const bool one_line_copied : {false, true}) {
    SCOPED_TRACE(one_line_copied ? "joined apart" : "the store itself");
    TStringList list;
    list.LoadFromFile(in);
    for (std::int64_t i = 0; i < list.Count(); ++i) Prefix(list, i);
    Lines expected = indented;
    if (one_line_copied) {
      list.Put(7, "copied");
      expected[7] = "copied";
    }
    std::move(list).SaveToFile(PathOf("out.txt"));
    EXPECT_TRUE(ReadFile(PathOf("out.txt")) == ReferenceJoin(expected));
    EXPECT_EQ(list.Count(), 0);  // NOLINT(bugprone-use-after-move)
  }

  TStringList failing;
  failing.LoadFromText("a\nb");
  const std::string nowhere = PathOf("no-such-dir/out.txt");
  EXPECT_THROW(std::move(failing).SaveToFile(nowhere), EFCreateError);
  EXPECT_EQ(failing.Count(), 0);  // NOLINT(bugprone-use-after-move)
}

TEST_F(LineFiles, SaveOverTheFileItWasLoadedFrom) {
  const std::string path = PathOf("both.txt");
  WriteFile(path, "ab\n\nc");
  TStringList list;
  list.LoadFromFile(path);
  for (std::int64_t i = 0; i < list.Count(); ++i) Prefix(list, i);
  list.SaveToFile(path);
  EXPECT_EQ(ReadFile(path), Hex("20 61 62 0D 0A 20 0D 0A 20 63 0D 0A"));
}

// --- Outputs larger than memory ---

// The machine's own environment, but with as much memory as the test says:
// `headroom` bytes at first, less what the list has been let fill since.
// It records each move of a block to disk, with the bytes the block held:
// those written to a new temporary file before memory is next asked about
// (a move ends with that question), whose memory went back to the OS.
class SmallMemoryEnv : public inset_test::ForwardingEnv {
 public:
  explicit SmallMemoryEnv(std::uint64_t headroom) : headroom_(headroom) {}

  std::uint64_t MemoryHeadroom(std::uint64_t granted) override {
    moving_ = false;
    // What was granted before this environment's first question is none
    // of its business.
    if (!asked_) granted_before_ = granted;
    asked_ = true;
    const std::uint64_t used = granted - granted_before_;
    return headroom_ + handed_back_ > used ? headroom_ + handed_back_ - used : 0;
  }
  FileHandle OpenTemporary() override {
    const FileHandle file = real_.file_system().OpenTemporary();
    if (file != kNoFile) {
      moves_.push_back(0);
      moving_ = true;
    }
    return file;
  }
  std::int64_t WriteAt(FileHandle file, const char* buffer, std::size_t count,
                       std::uint64_t offset, OsError* error) override {
    const std::int64_t put = real_.open_files().WriteAt(file, buffer, count, offset, error);
    if (moving_ && put > 0) {
      moves_.back() += static_cast<std::size_t>(put);
      handed_back_ += static_cast<std::uint64_t>(put);
    }
    return put;
  }
  const std::vector<std::size_t>& moves() const { return moves_; }

 private:
  std::uint64_t headroom_;
  bool asked_ = false;
  std::uint64_t granted_before_ = 0;
  std::uint64_t handed_back_ = 0;
  std::vector<std::size_t> moves_;
  bool moving_ = false;
};

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Lines of 0 to 6 bytes with every kind of line end: the output is about
// one and a half times the input.
std::string ShortLinesText(std::size_t size) {
  const char* const kEnds[] = {"\n", "\r\n", "\r"};
  std::string text;
  text.reserve(size + 16);
  for (std::size_t i = 0; text.size() < size; ++i) {
    text.append(i % 7, static_cast<char>('a' + i % 26));
    // After a CR, a lone LF would join it: an empty line ends in CR LF.
    text += i % 7 == 0 ? "\r\n" : kEnds[(i / 7) % 3];
  }
  return text;
}

using LargerThanMemory = TempDir;

// Where the store was when a load ended.
enum class Move { kStays, kAtStart, kMidway };

// Whether the store goes to disk, and when: never when the output fits;
// from the start when the input alone does not; and, for a text of unknown
// size, once what it has grown to meets the memory left.
TEST_F(LargerThanMemory, StoreGoesToDiskOnlyWhenMemoryWillNotHoldIt) {
  // 48 MiB in, about 72 MiB out.
  const std::string text = ShortLinesText(48 * kMiB);
  const std::string expected = [&text] {
    Lines lines = ReferenceSplit(text);
    for (std::string& line : lines) line.insert(0, 1, ' ');
    return ReferenceJoin(lines);
  }();
  const std::string in = PathOf("in.txt");
  WriteFile(in, text);
  const struct {
    const char* name;
    std::uint64_t headroom;
    bool from_pipe;
    Move move;
  } kCases[] = {
      {"fits", UINT64_MAX, false, Move::kStays},
      {"input does not fit", 50 * kMiB, false, Move::kAtStart},
#ifndef _WIN32
      {"pipe fits", UINT64_MAX, true, Move::kStays},
      {"pipe grows past the memory left", 50 * kMiB, true, Move::kMidway},
#endif
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SmallMemoryEnv env(c.headroom);
    TStringList list(env);
#ifndef _WIN32
    std::thread writer;
    std::string name = in;
    if (c.from_pipe) {
      int ends[2];
      ASSERT_EQ(pipe(ends), 0);
      writer = std::thread([&text, fd = ends[1]] {
        for (std::size_t done = 0; done < text.size();) {
          const ssize_t put = write(fd, text.data() + done, text.size() - done);
          if (put <= 0) break;
          done += static_cast<std::size_t>(put);
        }
        close(fd);
      });
      name = "/dev/fd/" + std::to_string(ends[0]);
      list.LoadFromFile(name);
      writer.join();
      close(ends[0]);
    } else {
      list.LoadFromFile(name);
    }
#else
    list.LoadFromFile(in);
#endif
    switch (c.move) {
      case Move::kStays:
        EXPECT_TRUE(env.moves().empty());
        break;
      case Move::kAtStart:
        EXPECT_EQ(env.moves(), (std::vector<std::size_t>{0, 0}));
        break;
      case Move::kMidway:
        ASSERT_EQ(env.moves().size(), 2U);
        EXPECT_GT(env.moves()[0], 0U);
        break;
    }
    for (std::int64_t i = 0; i < list.Count(); ++i) Prefix(list, i);
    std::move(list).SaveToFile(PathOf("out.txt"));
    EXPECT_TRUE(ReadFile(PathOf("out.txt")) == expected);
  }
}

// A store on disk keeps no lengths: each line's end is found in the bytes.
// Lines that end on either side of every 64-byte block, that span several
// blocks and many, and a last line short of a block, got in the driver's
// order and then out of it, are the lines loaded.
TEST_F(LargerThanMemory, LinesOnDiskAreFoundWhateverTheirLengths) {
  constexpr std::size_t kLengths[] = {0,   1,   15,  16,  17,  61,  62,  63,  64,
                                      65,  126, 127, 128, 200, 318, 319, 320, 321,
                                      383, 384, 385, 700, 5000};
  std::string text;
  for (std::size_t i = 0; text.size() < 64 * kMiB; ++i) {
    text.append(kLengths[i % std::size(kLengths)], static_cast<char>('a' + i % 26));
    text += '\n';
  }
  text += "end";
  const Lines reference = ReferenceSplit(text);
  const std::string in = PathOf("in.txt");
  WriteFile(in, text);
  SmallMemoryEnv env(50 * kMiB);
  TStringList list(env);
  list.LoadFromFile(in);
  ASSERT_FALSE(env.moves().empty()) << "the store stayed in memory";
  ASSERT_EQ(list.Count(), static_cast<std::int64_t>(reference.size()));
  for (std::int64_t i = 0; i < list.Count(); ++i) {
    ASSERT_EQ(list.Get(i), reference[static_cast<std::size_t>(i)]) << "line " << i;
  }
  for (std::int64_t i = list.Count() - 1; i >= 0; i -= 997) {
    ASSERT_EQ(list.Get(i), reference[static_cast<std::size_t>(i)]) << "line " << i;
    if (i + 1 < list.Count()) {
      ASSERT_EQ(list.Get(i + 1), reference[static_cast<std::size_t>(i + 1)]) << "line " << i + 1;
    }
  }
}

}  // namespace
}  // namespace inset
