// The checks that the Linux end-to-end tests make of a run: its exit,
// both standard streams and the exact report, and large byte strings
// compared without printing them whole. How a table row is named comes
// with it (case_name.h).
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <regex>
#include <string>
#include <system_error>

#include "case_name.h"
#include "run_tool.h"
#include "shown.h"

namespace inset_test {

// Two possibly huge byte strings, compared without printing them whole.
inline testing::AssertionResult SameBytes(const std::string& actual,
                                          const std::string& expected) {
  if (actual == expected) return testing::AssertionSuccess();
  const auto [at, unused] = std::mismatch(
      actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(
                                           std::min(actual.size(), expected.size())),
      expected.begin());
  const auto offset = static_cast<std::size_t>(at - actual.begin());
  return testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size()
         << ", first difference at byte " << offset << ": actual "
         << Shown(actual.substr(offset, 40)) << ", expected "
         << Shown(expected.substr(offset, 40));
}

inline testing::AssertionResult Succeeded(const ToolResult& result) {
  if (result.start_error == 0 && result.exited && result.exit_status == 0 &&
      result.out.empty() && result.err.empty()) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << ShownRun(result);
}

// The run failed with exit status 1, nothing on standard output and exactly
// the report of `class_name` with `message` on standard error. The offset,
// which depends on the build, is only checked for its form and handed back.
inline testing::AssertionResult FailedWith(const ToolResult& result,
                                           const std::string& class_name,
                                           const std::string& message,
                                           std::string* offset = nullptr) {
  static const std::regex kOffset("[0-9A-F]{8}");
  const std::string head = "Exception " + class_name + " in module inset at ";
  const std::string tail = ".\r\n" + message + ".\r\n\r\n";
  const std::string& err = result.err;
  const bool report_matches =
      err.size() == head.size() + 8 + tail.size() &&
      err.compare(0, head.size(), head) == 0 &&
      std::regex_match(err.substr(head.size(), 8), kOffset) &&
      err.compare(head.size() + 8, std::string::npos, tail) == 0;
  if (result.start_error == 0 && result.exited && result.exit_status == 1 &&
      result.out.empty() && report_matches) {
    if (offset != nullptr) *offset = err.substr(head.size(), 8);
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << ShownRun(result) << "\nexpected exit status 1 and stderr "
         << Shown(head + "XXXXXXXX" + tail);
}

// Whether the tool holds open a new file in `directory` that has no name
// there yet, or a hidden one: the file that replaces its OUT, which it is
// writing. (Under qemu-user, the emulator's descriptors are the tool's.)
inline bool WritesAReplacementIn(pid_t tool, const std::string& directory) {
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(tool) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || target.rfind(directory + "/", 0) != 0) continue;
    if (target.find(" (deleted)") != std::string::npos ||
        target.find(".inset-") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace inset_test
