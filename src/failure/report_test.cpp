/*
 * Checks the failure report that ComposeReport builds in a fixed area. The report is a first line
 * naming the exception class, the module and an eight-digit hex offset, then the message with at
 * most one added full stop, each line ending in CR LF, the whole cut to fit and zero-terminated.
 * FixedText is tested on its own for appending hex digits within a capacity. WriteReport is driven
 * through ReportEnv, which records every request. It shows that WriteReport asks for the module of
 * the given address, converts the composed text to the console code page in one call, and writes
 * it to standard error followed by a separate CR LF.
 */
#include "failure/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/inert_env.h"

namespace inset {
namespace {

// Fills the area with 'Z' first, so a missing terminator or a size past the written text shows as
// a stray byte. The returned size leaves out the terminator.
std::string Compose(std::string_view class_name, std::string_view module_name,
                    std::uint32_t offset, std::string_view message) {
  char area[kReportArea];
  std::memset(area, 'Z', sizeof area);
  const std::size_t size =
      ComposeReport(class_name, module_name, offset, message, area);
  EXPECT_LT(size, kReportArea);
  EXPECT_EQ(area[size], '\0') << "the text is not zero-terminated";
  return std::string(area, size);
}

TEST(ComposeReport, FillsTheTemplate) {
  EXPECT_EQ(Compose("EFOpenError", "inset", 0x1A2B,
                    "Cannot open file \"/w/in.txt\". No such file or directory"),
            "Exception EFOpenError in module inset at 00001A2B.\r\n"
            "Cannot open file \"/w/in.txt\". No such file or directory.\r\n");
}

// A leading zero and a set top bit show that the offset is always padded to eight digits, printed
// upper case and never widened: 0x89ABCDEF gives "89ABCDEF".
TEST(ComposeReport, OffsetIsEightUpperCaseHexDigits) {
  const struct {
    std::uint32_t offset;
    std::string_view digits;
  } cases[] = {{0, "00000000"},          {0x1000, "00001000"},
               {0xABCDEF, "00ABCDEF"},   {0x0A0B0C0D, "0A0B0C0D"},
               {0x89ABCDEF, "89ABCDEF"}, {0xFFFFFFFF, "FFFFFFFF"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Compose("E", "m", c.offset, "x"),
              "Exception E in module m at " + std::string(c.digits) +
                  ".\r\nx.\r\n");
  }
}

struct MessageCase {
  std::string_view message;
  std::string_view line;  // the report's second line, its CR LF included
};

// Names each instantiated case by its message. Printing it as a std::string shows CR, LF and zero
// bytes escaped in the test output.
void PrintTo(const MessageCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.message));
}

class ReportMessage : public testing::TestWithParam<MessageCase> {};

// The full stop is added only when the message's last byte is not one already. The table below
// traces the edge cases.
TEST_P(ReportMessage, GetsAtMostOneClosingFullStop) {
  EXPECT_EQ(Compose("EStreamError", "inset", 0x10, GetParam().message),
            "Exception EStreamError in module inset at 00000010.\r\n" +
                std::string(GetParam().line));
}

using namespace std::string_view_literals;

// The sv literals keep the embedded zero bytes. A string_view built from a plain literal would
// stop at the first zero, and the cut at that byte would go untested.
INSTANTIATE_TEST_SUITE_P(
    ComposeReport, ReportMessage,
    testing::Values(
        MessageCase{"Out of memory", "Out of memory.\r\n"},
        MessageCase{"Ends with one.", "Ends with one.\r\n"},
        MessageCase{"Ends with two..", "Ends with two..\r\n"},
        MessageCase{".", ".\r\n"},
        MessageCase{"x", "x.\r\n"},
        // Only the last byte is looked at and nothing is trimmed.
        MessageCase{"space ", "space .\r\n"},
        MessageCase{"cr\r", "cr\r.\r\n"},
        MessageCase{"lf\n", "lf\n.\r\n"},
        MessageCase{"stop then space. ", "stop then space. .\r\n"},
        MessageCase{"Cannot open file \"/w/x\". ",
                    "Cannot open file \"/w/x\". .\r\n"},
        MessageCase{"", "\r\n"},
        // Nothing is a format directive.
        MessageCase{"100% %s %d %p %n %%", "100% %s %d %p %n %%.\r\n"},
        MessageCase{"\x80\xE9\xFF", "\x80\xE9\xFF.\r\n"},
        // The message ends at its first zero byte.
        MessageCase{"abc\0def"sv, "abc.\r\n"},
        MessageCase{"abc.\0def"sv, "abc.\r\n"},
        MessageCase{"abc\0."sv, "abc.\r\n"},
        MessageCase{"\0abc"sv, "\r\n"}));

// With no message there is nothing to end, so no full stop is added. "" gives a second line of CR
// LF alone, where "x" gives "x.".
TEST(ComposeReport, EmptyMessageLeavesAnEmptySecondLine) {
  EXPECT_EQ(Compose("Exception", "inset", 0xBEEF, ""),
            "Exception Exception in module inset at 0000BEEF.\r\n\r\n");
}

// Percent signs in the class and module names are copied byte for byte, as they are in the
// message.
TEST(ComposeReport, CopiesPercentSignsInNames) {
  EXPECT_EQ(Compose("E%s%d", "in%set%p", 1, "m"),
            "Exception E%s%d in module in%set%p at 00000001.\r\nm.\r\n");
}

// A 300-byte class name keeps its first 255 bytes. A 264-byte module name keeps its first 260 and
// drops "tail".
TEST(ComposeReport, CutsClassNameAt255AndModuleNameAt260Bytes) {
  const std::string long_class(300, 'C');
  const std::string long_module = std::string(260, 'M') + "tail";
  EXPECT_EQ(Compose(long_class, long_module, 2, "m"),
            "Exception " + std::string(255, 'C') + " in module " +
                std::string(260, 'M') + " at 00000002.\r\nm.\r\n");
  // At their limits both are kept whole.
  EXPECT_EQ(Compose(std::string(255, 'C'), std::string(260, 'M'), 2, "m"),
            "Exception " + std::string(255, 'C') + " in module " +
                std::string(260, 'M') + " at 00000002.\r\nm.\r\n");
}

// The area the report is composed in, with guard bytes on both sides.
struct GuardedArea {
  // Guard bytes on each side of the area: a write that runs off either end of the area changes
  // one, and the checks below catch it.
  unsigned char before[64];
  char area[kReportArea];
  unsigned char after[64];
};
constexpr unsigned char kCanary = 0xA5;

// The head is 51 bytes, so the cases span whole texts that fit (1020 to 1023 bytes) and ones that
// must be cut.
TEST(ComposeReport, CutsALongTextAfterByte1023AndStaysInItsArea) {
  const std::string head =
      "Exception EReadError in module inset at 00000040.\r\n";
  // Whole texts around the area's size, and far beyond it.
  for (const std::size_t whole_size :
       {1020u, 1021u, 1022u, 1023u, 1024u, 1025u, 1026u, 1030u, 5000u}) {
    // The 3 is the ".\r\n" the report adds after the message. A whole_size of 1024 gives 1024 - 51
    // - 3 = 970 message bytes.
    const std::size_t message_size = whole_size - head.size() - 3;
    std::string message;
    for (std::size_t i = 0; i < message_size; ++i) {
      message += static_cast<char>('a' + i % 26);
    }
    const std::string whole = head + message + ".\r\n";
    // Only 1023 bytes fit before the terminator. A 1024-byte whole text loses its final LF, a
    // 1025-byte one its CR LF, and a 5000-byte one most of its message.
    const std::string expected = whole.substr(0, 1023);

    GuardedArea guarded;
    std::memset(&guarded, kCanary, sizeof guarded);
    const std::size_t size =
        ComposeReport("EReadError", "inset", 0x40, message, guarded.area);
    // ASSERT, so that a wrong size stops the case before the text is compared at that size.
    ASSERT_EQ(size, expected.size()) << "whole text of " << whole.size();
    EXPECT_EQ(std::string_view(guarded.area, size), expected)
        << "whole text of " << whole.size();
    EXPECT_EQ(guarded.area[size], '\0');
    EXPECT_TRUE(std::all_of(std::begin(guarded.before), std::end(guarded.before),
                            [](unsigned char b) { return b == kCanary; }));
    EXPECT_TRUE(std::all_of(std::begin(guarded.after), std::end(guarded.after),
                            [](unsigned char b) { return b == kCanary; }))
        << "written past the area for a whole text of " << whole.size();
  }
}

// AppendHex writes exactly `digits` hex digits from the low end of the value: 0xFEDCBA9876543210
// with 8 gives "76543210", and 0 with 4 gives "0000". The '#' after them shows that no terminator
// is written.
TEST(FixedText, AppendHexGivesTheLowDigitsUpperCase) {
  const struct {
    std::uint64_t value;
    int digits;
    std::string_view text;
  } cases[] = {{0, 1, "0"},
               {0, 4, "0000"},
               {0xF, 1, "F"},
               {0x1234, 2, "34"},
               {0xabcdef, 6, "ABCDEF"},
               {0x0123456789ABCDEF, 16, "0123456789ABCDEF"},
               {0xFEDCBA9876543210, 8, "76543210"}};
  for (const auto& c : cases) {
    char area[32];
    std::memset(area, '#', sizeof area);
    FixedText text(area, sizeof area);
    text.AppendHex(c.value, c.digits);
    EXPECT_EQ(std::string_view(area, text.size()), c.text);
    EXPECT_EQ(area[text.size()], '#');
  }
}

// With capacity 5 and "abc" already in, only two of 0x1234's four digits fit, and the leading "12"
// is kept. The next append adds nothing, size stays at the capacity, and the bytes past it are
// untouched.
TEST(FixedText, AppendHexDropsDigitsThatDoNotFit) {
  char area[8];
  std::memset(area, '#', sizeof area);
  FixedText text(area, 5);
  text.Append("abc");
  text.AppendHex(0x1234, 4);
  text.AppendHex(0x5, 1);
  EXPECT_EQ(std::string_view(area, sizeof area), "abc12###");
  EXPECT_EQ(text.size(), 5u);
}

// Records what the failure path asks of the OS; everything else is inert.
class ReportEnv : public InertEnv {
 public:
  // Upper-cases ASCII letters and turns 0xE9 into 0x82, as an ANSI to OEM
  // conversion might.
  void ToConsoleCodePage(char* text) override {
    // Records the text before converting it, so a test can compare the composed report with what
    // was written.
    converted.emplace_back(text);
    for (char* p = text; *p != '\0'; ++p) {
      if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
      if (static_cast<unsigned char>(*p) == 0xE9) *p = '\x82';
    }
  }
  void WriteStandardError(const char* bytes, std::size_t count) override {
    writes.emplace_back(bytes, count);
  }
  // Copies at most capacity - 1 bytes of module_name and terminates it. The offset is set only
  // when module_found, but the name is given either way.
  bool ModuleOf(const void* address, char* name, std::size_t capacity,
                std::uint32_t* offset) override {
    asked_for = address;
    const std::size_t size = std::min(module_name.size(), capacity - 1);
    std::memcpy(name, module_name.data(), size);
    name[size] = '\0';
    if (module_found) *offset = module_offset;
    return module_found;
  }

  std::string module_name = "inset";
  bool module_found = true;
  std::uint32_t module_offset = 0;

  const void* asked_for = nullptr;
  std::vector<std::string> converted;
  std::vector<std::string> writes;
};

// Turns a number into an address that is only passed along and compared, never dereferenced.
const void* At(std::uintptr_t address) {
  return reinterpret_cast<const void*>(address);
}

// Every letter of the first write is upper case because ReportEnv's conversion runs before the
// write. The CR LF comes as a second, separate write.
TEST(WriteReport, WritesTheTextThenCrLfInTwoWrites) {
  ReportEnv env;
  env.module_offset = 0x2F40;
  WriteReport(env, "EWriteError", At(0x7F0012345678), "stream write error");
  EXPECT_EQ(env.asked_for, At(0x7F0012345678));
  ASSERT_EQ(env.writes.size(), 2u);
  EXPECT_EQ(env.writes[0],
            "EXCEPTION EWRITEERROR IN MODULE INSET AT 00002F40.\r\n"
            "STREAM WRITE ERROR.\r\n");
  EXPECT_EQ(env.writes[1], "\r\n");
}

// converted holds the text as it was before conversion: the whole report, both lines, in one call.
// The 0xE9 in the path becomes 0x82 only in what is written.
TEST(WriteReport, ConvertsTheWholeReportTextBeforeWritingIt) {
  ReportEnv env;
  env.module_offset = 0xabc;
  WriteReport(env, "EFOpenError", At(0x1234),
              "Cannot open file \"/w/caf\xE9.txt\". No such file");
  ASSERT_EQ(env.converted.size(), 1u);
  EXPECT_EQ(env.converted[0],
            "Exception EFOpenError in module inset at 00000ABC.\r\n"
            "Cannot open file \"/w/caf\xE9.txt\". No such file.\r\n");
  ASSERT_EQ(env.writes.size(), 2u);
  EXPECT_EQ(env.writes[0],
            "EXCEPTION EFOPENERROR IN MODULE INSET AT 00000ABC.\r\n"
            "CANNOT OPEN FILE \"/W/CAF\x82.TXT\". NO SUCH FILE.\r\n");
  EXPECT_EQ(env.writes[1], "\r\n");
}

// With no module found, the offset is the address less 0x1000, and 0 for an address at or below
// it. So 0x401234 gives 00400234, while 0 and 0x1000 both give 00000000.
TEST(WriteReport, OutsideAnyModuleCountsFromTheCodeStart) {
  const struct {
    std::uintptr_t address;
    std::string_view offset;
  } cases[] = {{0, "00000000"},
               {0x1000, "00000000"},
               {0x401234, "00400234"},
               {0x12345678, "12344678"}};
  for (const auto& c : cases) {
    ReportEnv env;
    env.module_found = false;
    env.module_name = "inset.exe";
    env.module_offset = 0xDEAD;  // must not be used
    WriteReport(env, "E", At(c.address), "");
    ASSERT_EQ(env.writes.size(), 2u);
    EXPECT_EQ(env.writes[0], "EXCEPTION E IN MODULE INSET.EXE AT " +
                                 std::string(c.offset) + ".\r\n\r\n")
        << std::hex << c.address;
  }
}

// The report keeps the first 260 bytes of the 264-byte name, the same limit ComposeReport applies.
TEST(WriteReport, KeepsAModuleNameOf260Bytes) {
  ReportEnv env;
  env.module_name = std::string(260, 'M') + "tail";
  WriteReport(env, "E", At(0x10), "m");
  ASSERT_EQ(env.writes.size(), 2u);
  EXPECT_EQ(env.writes[0], "EXCEPTION E IN MODULE " + std::string(260, 'M') +
                               " AT 00000000.\r\nM.\r\n");
}

// A 3000-byte message is cut at kReportArea - 1 bytes, which loses the report's own CR LF. The
// separate CR LF write still ends the output.
TEST(WriteReport, LongReportIsCutAndStillFollowedByCrLf) {
  ReportEnv env;
  WriteReport(env, "E", At(0x10), std::string(3000, 'x'));
  ASSERT_EQ(env.writes.size(), 2u);
  EXPECT_EQ(env.writes[0].size(), kReportArea - 1);
  EXPECT_EQ(env.writes[0].substr(env.writes[0].size() - 3), "XXX");
  EXPECT_EQ(env.writes[1], "\r\n");
}

}  // namespace
}  // namespace inset
