#include "failure/report.h"

#include <algorithm>
#include <cstring>

namespace inset {

void FixedText::Append(std::string_view bytes) noexcept {
  const std::size_t n = std::min(bytes.size(), capacity_ - size_);
  std::memcpy(area_ + size_, bytes.data(), n);
  size_ += n;
}

void FixedText::AppendHex(std::uint64_t value, int digits) noexcept {
  char hex[16];
  for (int i = digits - 1; i >= 0; --i) {
    hex[i] = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  }
  Append({hex, static_cast<std::size_t>(digits)});
}

std::size_t ComposeReport(std::string_view class_name,
                          std::string_view module_name, std::uint32_t offset,
                          std::string_view message,
                          char (&area)[kReportArea]) noexcept {
  // A message ends at its first zero byte, as the C texts it stands for do.
  message = message.substr(0, message.find('\0'));
  FixedText text(area, kReportArea - 1);
  text.Append("Exception ");
  text.Append(class_name.substr(0, 255));
  text.Append(" in module ");
  text.Append(module_name.substr(0, kModuleNameArea - 1));
  text.Append(" at ");
  text.AppendHex(offset, 8);
  text.Append(".\r\n");
  text.Append(message);
  if (!message.empty() && message.back() != '.') text.Append(".");
  text.Append("\r\n");
  area[text.size()] = '\0';
  return text.size();
}

void WriteReport(Env& env, std::string_view class_name, const void* address,
                 std::string_view message) noexcept {
  char module_name[kModuleNameArea];
  std::uint32_t offset = 0;
  if (!env.failure_output().ModuleOf(address, module_name, sizeof module_name, &offset)) {
    // No module holds it: count from where the executable's code starts.
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    offset = at == 0 ? 0 : static_cast<std::uint32_t>(at - 0x1000);
  }
  char area[kReportArea];
  const std::size_t size =
      ComposeReport(class_name, module_name, offset, message, area);
  // The conversion keeps the length: one byte in, one byte out.
  env.failure_output().ToConsoleCodePage(area);
  env.failure_output().WriteStandardError(area, size);
  env.failure_output().WriteStandardError("\r\n", 2);
}

}  // namespace inset
