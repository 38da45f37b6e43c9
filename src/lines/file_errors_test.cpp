#include "lines/file_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/inert_env.h"

namespace inset {
namespace {

using namespace std::string_view_literals;

struct TrimCase {
  std::string_view text;
  std::string_view trimmed;
};

void PrintTo(const TrimCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.text));
}

class TrimOsTextTable : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimOsTextTable, DropsTrailingSpacesControlBytesAndFullStops) {
  EXPECT_EQ(TrimOsText(GetParam().text), GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    FileErrors, TrimOsTextTable,
    testing::Values(
        TrimCase{"No such file or directory", "No such file or directory"},
        TrimCase{"The system cannot find the file specified.\r\n",
                 "The system cannot find the file specified"},
        TrimCase{"Access is denied. \r\n. \t..\x1F\x01", "Access is denied"},
        TrimCase{"a\0\0"sv, "a"},
        TrimCase{"a\0b\0"sv, "a\0b"sv},
        // Inner full stops and spaces stay.
        TrimCase{"v1.2 of a.b", "v1.2 of a.b"},
        TrimCase{". x", ". x"},
        // Only 0x00 to 0x20 and the full stop go: DEL and 0x80 to 0xFF stay.
        TrimCase{"x\x7F", "x\x7F"},
        TrimCase{"caf\xE9.", "caf\xE9"},
        TrimCase{"\xA0\xFF\x80 .", "\xA0\xFF\x80"},
        TrimCase{"x!", "x!"},
        // Nothing left.
        TrimCase{"", ""},
        TrimCase{".", ""},
        TrimCase{" .\r\n.\0"sv, ""}));

// Gives a fixed full path and OS text, and records what it was asked.
class MessageEnv : public InertEnv {
 public:
  MessageEnv(std::string full_path, std::string error_text)
      : full_path_(std::move(full_path)), error_text_(std::move(error_text)) {}

  std::string FullPath(const std::string& name) override {
    expanded = name;
    return full_path_;
  }
  std::string ErrorText(OsError error) override {
    looked_up = error;
    return error_text_;
  }

  std::string expanded;
  OsError looked_up = 0;

 private:
  std::string full_path_;
  std::string error_text_;
};

struct MessageCase {
  std::string_view action;
  std::string_view full_path;
  std::string_view error_text;
  std::string_view message;
};

// Both texts: two cases may expect the same message from different OS
// texts, and the test names must differ (a test runner keys its order on
// them).
void PrintTo(const MessageCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.error_text)) << " gives "
      << testing::PrintToString(std::string(c.message));
}

class FileErrorMessageTable : public testing::TestWithParam<MessageCase> {};

TEST_P(FileErrorMessageTable, NamesTheFullPathAndTheTrimmedOsText) {
  const MessageCase& c = GetParam();
  MessageEnv env{std::string(c.full_path), std::string(c.error_text)};
  EXPECT_EQ(FileErrorMessage(env, c.action, "given name", 123), c.message);
  EXPECT_EQ(env.expanded, "given name");
  EXPECT_EQ(env.looked_up, 123u);
}

INSTANTIATE_TEST_SUITE_P(
    FileErrors, FileErrorMessageTable,
    testing::Values(
        MessageCase{"Cannot open", "/w/in.txt", "No such file or directory",
                    "Cannot open file \"/w/in.txt\". No such file or directory"},
        MessageCase{"Cannot create", "C:\\work\\out.txt",
                    "Access is denied.\r\n",
                    "Cannot create file \"C:\\work\\out.txt\". Access is denied"},
        // No OS text: the message ends with the full stop and the space.
        MessageCase{"Cannot open", "/w/in.txt", "", "Cannot open file \"/w/in.txt\". "},
        MessageCase{"Cannot open", "/w/in.txt", ".\r\n",
                    "Cannot open file \"/w/in.txt\". "},
        // No full path either.
        MessageCase{"Cannot open", "", "No such file or directory",
                    "Cannot open file \"\". No such file or directory"},
        // Percent signs and high bytes go through as they are.
        MessageCase{"Cannot open", "/w/100%s %d%%.txt", "50% %s done",
                    "Cannot open file \"/w/100%s %d%%.txt\". 50% %s done"},
        MessageCase{"Cannot create", "/w/caf\xE9\xFF.txt", "Fehler \xFC.",
                    "Cannot create file \"/w/caf\xE9\xFF.txt\". Fehler \xFC"}));

}  // namespace
}  // namespace inset
