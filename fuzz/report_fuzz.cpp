// The failure report composed from arbitrary class names, module names,
// offsets and messages: it must be the whole report text, built in a string
// of its own, cut after byte 1023 and zero-terminated, with not a byte read
// or written outside the inputs and the area. Every input and the area sit
// in heap blocks of their exact size, so the address sanitizer sees a
// stray access. The fixed-area text the report is built with is checked on
// its own too, at capacities where the cut falls anywhere.
//
// Input (FuzzedDataProvider): from the end, the offset and the fixed-area
// test's capacity, digit count and value; from the front, the class name and
// the module name (each ended by a backslash and one other byte; a doubled
// backslash stands for one), then the message.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "check.h"
#include "failure/report.h"

namespace {

using inset_fuzz::Expect;
using inset_fuzz::ExpectEqual;

// A copy of `bytes` in a heap block of exactly its size.
class Block {
 public:
  explicit Block(std::string_view bytes)
      : data_(new char[bytes.size()]), size_(bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), data_.get());
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

std::string Hex(std::uint64_t value, int digits) {
  char all[17];
  std::snprintf(all, sizeof all, "%016" PRIX64, value);
  return std::string(all + 16 - digits);
}

std::string ModelReport(std::string_view class_name, std::string_view module_name,
                        std::uint32_t offset, std::string_view message) {
  message = message.substr(0, message.find('\0'));
  std::string text = "Exception " + std::string(class_name.substr(0, 255)) +
                     " in module " + std::string(module_name.substr(0, 260)) + " at " +
                     Hex(offset, 8) + ".\r\n" + std::string(message);
  if (!message.empty() && message.back() != '.') text += '.';
  text += "\r\n";
  return text.substr(0, inset::kReportArea - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto offset = input.ConsumeIntegral<std::uint32_t>();
  const auto capacity = input.ConsumeIntegralInRange<std::size_t>(0, 1200);
  const int digits = input.ConsumeIntegralInRange(1, 16);
  const auto value = input.ConsumeIntegral<std::uint64_t>();
  const Block class_name(input.ConsumeRandomLengthString(1000));
  const Block module_name(input.ConsumeRandomLengthString(1000));
  const Block message(input.ConsumeRemainingBytesAsString());

  inset_fuzz::stage = "ComposeReport";
  const std::unique_ptr<char[][inset::kReportArea]> area(new char[1][inset::kReportArea]);
  std::fill_n(area[0], inset::kReportArea, '\x5A');
  const std::size_t length = inset::ComposeReport(class_name.view(), module_name.view(),
                                                  offset, message.view(), area[0]);
  Expect(length < inset::kReportArea, "report text longer than its area allows");
  ExpectEqual(std::string_view(area[0], length),
              ModelReport(class_name.view(), module_name.view(), offset, message.view()),
              "report text");
  Expect(area[0][length] == '\0', "report text not zero-terminated");

  inset_fuzz::stage = "FixedText";
  const std::unique_ptr<char[]> fixed(new char[capacity]);
  inset::FixedText text(fixed.get(), capacity);
  text.Append(class_name.view());
  text.AppendHex(value, digits);
  text.Append(module_name.view());
  text.Append(message.view());
  const std::string whole = std::string(class_name.view()) + Hex(value, digits) +
                            std::string(module_name.view()) + std::string(message.view());
  ExpectEqual(std::string_view(fixed.get(), text.size()), whole.substr(0, capacity),
              "fixed-area text");
  return 0;
}
