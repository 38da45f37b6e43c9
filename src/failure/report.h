// The failure report: three lines on standard error that name the error's
// class, where it was raised and its message. Composing and writing it use
// fixed areas only, so it can still be made when memory is exhausted or the
// stack has overflowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/env.h"

namespace inset {

// The report text and its terminating zero.
inline constexpr std::size_t kReportArea = 1024;
// A module name and its terminating zero.
inline constexpr std::size_t kModuleNameArea = 261;

// Bytes appended to a fixed area; what does not fit is dropped.
class FixedText {
 public:
  FixedText(char* area, std::size_t capacity) : area_(area), capacity_(capacity) {}
  void Append(std::string_view bytes) noexcept;
  // `digits` upper-case hexadecimal digits of the low bits of `value`.
  void AppendHex(std::uint64_t value, int digits) noexcept;
  std::size_t size() const noexcept { return size_; }

 private:
  char* area_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// Fills `area` with the report text (everything but the last, separately
// written CR LF), cut after byte kReportArea - 1 and zero-terminated.
// Returns its length.
std::size_t ComposeReport(std::string_view class_name,
                          std::string_view module_name, std::uint32_t offset,
                          std::string_view message,
                          char (&area)[kReportArea]) noexcept;

// Composes the report for an error raised at `address` and writes it to
// standard error, followed by CR LF in a second write.
void WriteReport(Env& env, std::string_view class_name, const void* address,
                 std::string_view message) noexcept;

}  // namespace inset
