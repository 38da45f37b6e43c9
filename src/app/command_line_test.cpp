#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace inset {
namespace {

// A command line laid out as the OS hands it over: zero-terminated, with
// bytes after the zero that a reader which runs past the end would pick up.
// Its stepper fails the test when asked to step from beyond the zero.
class CommandLine {
 public:
  CommandLine(std::string_view text, bool double_byte)
      : bytes_(std::string(text) + '\0' + "X\"Y Z"),
        zero_(bytes_.data() + text.size()),
        double_byte_(double_byte) {}

  std::string Argument(int k) const {
    return ArgumentFromCommandLine(
        bytes_.data(), k, [this](const char* p) { return Next(p); });
  }

 private:
  // 0x81 to 0x9F lead a two-byte character, as in Shift JIS.
  static bool IsLeadByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x81 && byte <= 0x9F;
  }

  const char* Next(const char* p) const {
    EXPECT_LE(p, zero_) << "stepped past the end of the command line";
    if (p >= zero_) return zero_;
    if (double_byte_ && IsLeadByte(*p) && p[1] != '\0') return p + 2;
    return p + 1;
  }

  std::string bytes_;
  const char* zero_;
  bool double_byte_;
};

std::string SingleByteArgument(std::string_view text, int k) {
  return CommandLine(text, false).Argument(k);
}

std::string DoubleByteArgument(std::string_view text, int k) {
  return CommandLine(text, true).Argument(k);
}

struct ArgumentCase {
  std::string_view rest;  // what follows the program's name and one space
  std::string_view arg1;
  std::string_view arg2;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.rest));
}

class ArgumentTable : public testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentTable, CutsTheFirstTwoArguments) {
  const ArgumentCase& c = GetParam();
  const std::string line = "prog " + std::string(c.rest);
  EXPECT_EQ(SingleByteArgument(line, 1), c.arg1);
  EXPECT_EQ(SingleByteArgument(line, 2), c.arg2);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, ArgumentTable,
    testing::Values(
        ArgumentCase{"in.txt out.txt", "in.txt", "out.txt"},
        ArgumentCase{"in.txt\tout.txt", "in.txt", "out.txt"},
        ArgumentCase{"\"my file.txt\" out.txt", "my file.txt", "out.txt"},
        ArgumentCase{"in\"put 1\".txt out.txt", "input 1.txt", "out.txt"},
        ArgumentCase{"\"\" in.txt out.txt", "in.txt", "out.txt"},
        ArgumentCase{"in.txt", "in.txt", ""},
        ArgumentCase{"", "", ""},
        ArgumentCase{"\"in.txt out.txt", "in.txt out.txt", ""},
        ArgumentCase{"in.txt \"", "in.txt", ""},
        ArgumentCase{"a\\\"b c\" out.txt", "a\\b c", "out.txt"},
        ArgumentCase{"in.txt out.txt extra.txt", "in.txt", "out.txt"},
        // Runs of separators, control bytes inside quotes, quotes that join.
        ArgumentCase{"  in.txt  \r\n out.txt  ", "in.txt", "out.txt"},
        ArgumentCase{"\"a\tb\r\nc\" \"\"\"\" d", "a\tb\r\nc", "d"},
        ArgumentCase{"\"\"x \"y\"\"z\"", "x", "yz"},
        ArgumentCase{"a\\\\ b\\", "a\\\\", "b\\"}));

TEST(CommandLine, ArgumentsBeyondThosePresentAreEmpty) {
  for (const std::string_view line :
       {"prog", "prog ", "prog a", "prog a b", "prog a b  ", "prog a \"\""}) {
    for (int k = 3; k <= 6; ++k) {
      EXPECT_EQ(SingleByteArgument(line, k), "") << line << " k=" << k;
    }
  }
  EXPECT_EQ(SingleByteArgument("prog a b c", 3), "c");
  EXPECT_EQ(SingleByteArgument("prog a b c", 4), "");
}

TEST(CommandLine, ProgramNameIsDroppedWhateverItHolds) {
  for (const std::string_view name :
       {"prog", "\"C:\\Program Files\\tool dir\\inset.exe\"",
        "C:\\Pro\"gram Fi\"les\\inset.exe", "  \tinset", "\x81\x9F\xFF",
        "a\\\"b c\""}) {
    const std::string line = std::string(name) + " in.txt out.txt";
    EXPECT_EQ(SingleByteArgument(line, 1), "in.txt") << name;
    EXPECT_EQ(SingleByteArgument(line, 2), "out.txt") << name;
  }
  // A quoted name that is never closed runs to the end and takes it all.
  EXPECT_EQ(SingleByteArgument("\"unclosed name in.txt out.txt", 1), "");
}

// Every byte from 0x01 to 0x20 separates tokens; every byte above, 0x7F and
// 0x80 to 0xFF included, is part of one (0x22 aside, which quotes).
TEST(CommandLine, EveryByteIsASeparatorOrATokenByte) {
  for (int value = 0x01; value <= 0xFF; ++value) {
    if (value == '"') continue;
    const char byte = static_cast<char>(value);
    const std::string line = std::string("prog") + byte + "a" + byte + "b " +
                             byte + "c";
    if (value <= 0x20) {
      EXPECT_EQ(SingleByteArgument(line, 1), "a") << "byte " << value;
      EXPECT_EQ(SingleByteArgument(line, 2), "b") << "byte " << value;
    } else {
      EXPECT_EQ(SingleByteArgument(line, 1), std::string(1, byte) + "c")
          << "byte " << value;
      EXPECT_EQ(SingleByteArgument(line, 2), "") << "byte " << value;
    }
  }
}

struct DoubleByteCase {
  std::string_view rest;
  std::string_view arg1;
  std::string_view arg2;
};

void PrintTo(const DoubleByteCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.rest));
}

class DoubleByteTable : public testing::TestWithParam<DoubleByteCase> {};

// Only the first byte of a character is looked at: a trail byte that happens
// to be a quote or a space is part of its character.
TEST_P(DoubleByteTable, TrailBytesBelongToTheirCharacter) {
  const DoubleByteCase& c = GetParam();
  const std::string line = "prog " + std::string(c.rest);
  EXPECT_EQ(DoubleByteArgument(line, 1), c.arg1);
  EXPECT_EQ(DoubleByteArgument(line, 2), c.arg2);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, DoubleByteTable,
    testing::Values(
        // A trail byte 0x22 opens no quoted stretch.
        DoubleByteCase{"\x81\" x", "\x81\"", "x"},
        DoubleByteCase{"a\x9F\"b c", "a\x9F\"b", "c"},
        // A trail byte 0x20 or a control byte ends no token.
        DoubleByteCase{"\x81 x y", "\x81 x", "y"},
        DoubleByteCase{"\x81\t \x90\x01", "\x81\t", "\x90\x01"},
        // Inside a quoted stretch a trail byte 0x22 does not close it.
        DoubleByteCase{"\"a\x81\"b c\" d", "a\x81\"b c", "d"},
        DoubleByteCase{"\"\x81\"\" x", "\x81\"", "x"},
        // Bytes outside the lead range step one at a time.
        DoubleByteCase{"\x80\" x\" y", "\x80 x", "y"},
        DoubleByteCase{"\xA0\" x\" y", "\xA0 x", "y"}));

// A lead byte with nothing after it is a character of its own; the stepper
// (which fails the test when it is asked to go further) stops at the zero.
TEST(CommandLine, LeadByteAtTheEndDoesNotStepPastIt) {
  EXPECT_EQ(DoubleByteArgument("prog \x81", 1), "\x81");
  EXPECT_EQ(DoubleByteArgument("prog \x81", 2), "");
  EXPECT_EQ(DoubleByteArgument("prog a b\x9F", 2), "b\x9F");
  EXPECT_EQ(DoubleByteArgument("prog a b\x9F", 3), "");
  EXPECT_EQ(DoubleByteArgument("prog \"a\x81", 1), "a\x81");
  EXPECT_EQ(DoubleByteArgument("prog \"a\x81", 2), "");
  EXPECT_EQ(DoubleByteArgument("\x81", 1), "");
  EXPECT_EQ(DoubleByteArgument("prog\x81", 1), "");
}

}  // namespace
}  // namespace inset
