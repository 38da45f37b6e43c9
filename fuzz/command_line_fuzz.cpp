// Arguments cut out of arbitrary command-line texts, in a single-byte code
// page or in a made-up double-byte one, checked against a model that cuts
// the text into characters first and then into tokens.
//
// Input: byte 0, when odd, says a double-byte code page follows: 16 bytes,
// a bit for each byte value 0x80 to 0xFF that leads a two-byte character
// (lead bytes are never ASCII in any double-byte code page). The rest is
// the command-line text; it ends at its first zero, and whatever follows
// the zero must not be looked at.
#include <algorithm>
#include <bitset>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "check.h"

namespace {

using inset_fuzz::ExpectEqual;

class CodePage {
 public:
  bool IsLeadByte(char c) const { return lead_[static_cast<unsigned char>(c)]; }
  void SetLeadByte(unsigned value) { lead_.set(value); }

 private:
  std::bitset<256> lead_;
};

// --- the model ---

// The text's characters: a lead byte and the byte after it are one, unless
// the text ends after the lead byte.
std::vector<std::string_view> Characters(std::string_view text,
                                         const CodePage& code_page) {
  std::vector<std::string_view> characters;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t size =
        code_page.IsLeadByte(text[at]) && at + 1 < text.size() ? 2 : 1;
    characters.push_back(text.substr(at, size));
    at += size;
  }
  return characters;
}

// The arguments after the program's name, up to the first empty one.
std::vector<std::string> ModelArguments(std::string_view text,
                                        const CodePage& code_page) {
  const std::vector<std::string_view> characters = Characters(text, code_page);
  const std::size_t end = characters.size();
  std::size_t at = 0;
  const auto is_quote = [&](std::size_t i) { return i < end && characters[i] == "\""; };
  // A character is judged by its first byte alone; the text holds no zero.
  const auto is_separator = [&](std::size_t i) {
    return static_cast<unsigned char>(characters[i][0]) <= 0x20;
  };
  const auto read_token = [&] {
    for (;;) {
      while (at < end && is_separator(at)) ++at;
      if (!(is_quote(at) && is_quote(at + 1))) break;
      at += 2;  // "" where a token would start: no token at all
    }
    std::string token;
    while (at < end && !is_separator(at)) {
      if (is_quote(at)) {
        for (++at; at < end && !is_quote(at); ++at) token += characters[at];
        if (at < end) ++at;
      } else {
        token += characters[at++];
      }
    }
    return token;
  };

  read_token();  // the program's name, whatever it is
  std::vector<std::string> arguments;
  for (std::string token = read_token(); !token.empty(); token = read_token()) {
    arguments.push_back(token);
  }
  return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  CodePage code_page;
  const bool double_byte = size > 0 && (data[0] & 1) != 0;
  if (size > 0) ++at;
  if (double_byte) {
    for (unsigned bit = 0; bit < 128 && at + bit / 8 < size; ++bit) {
      if ((data[at + bit / 8] >> (bit % 8) & 1) != 0) code_page.SetLeadByte(0x80 + bit);
    }
    at = std::min(size, at + 16);
  }
  inset_fuzz::stage = double_byte ? "a double-byte code page" : "a single-byte code page";

  // The text in a block of its own, so that a read past its zero (or past
  // the bytes after it) is caught.
  const std::size_t length = size - at;
  const std::unique_ptr<char[]> block(new char[length + 1]);
  std::copy_n(data + at, length, block.get());
  block[length] = '\0';
  const char* const begin = block.get();
  const std::string_view text(begin);  // up to its first zero
  const char* const zero = begin + text.size();

  const inset::NextCharFn next = [&](const char* p) -> const char* {
    inset_fuzz::Expect(p >= begin && p <= zero, "stepped from outside the command line");
    if (p == zero) return p;
    if (code_page.IsLeadByte(*p) && p[1] != '\0') return p + 2;
    return p + 1;
  };

  const std::vector<std::string> arguments = ModelArguments(text, code_page);
  const auto count = static_cast<int>(arguments.size());
  std::vector<int> ks = {INT_MAX};
  if (count <= 8) {
    for (int k = 1; k <= count + 1; ++k) ks.push_back(k);
  } else {
    ks.insert(ks.end(), {1, 2, 3, count - 1, count, count + 1});
  }
  for (const int k : ks) {
    const std::string want = k <= count ? arguments[static_cast<std::size_t>(k - 1)] : "";
    ExpectEqual(inset::ArgumentFromCommandLine(begin, k, next), want, "argument", k);
  }
  return 0;
}
