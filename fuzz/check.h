// What a fuzz target does when the tool and its model disagree: it says what
// differs and aborts, which libFuzzer takes for a crash, saving the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace inset_fuzz {

// What the target is doing, named in the message of a mismatch.
inline const char* stage = "";

// Bytes as C escapes, the first few hundred of them.
inline void Show(const char* label, std::string_view bytes) {
  constexpr std::size_t kShown = 400;
  std::fprintf(stderr, "  %s, %zu bytes: \"", label, bytes.size());
  const std::size_t shown = bytes.size() < kShown ? bytes.size() : kShown;
  for (std::size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02X", c);
    }
  }
  std::fprintf(stderr, "\"%s\n", shown < bytes.size() ? " ..." : "");
}

[[noreturn]] inline void Fail(const char* what, std::int64_t index = -1) {
  std::fprintf(stderr, "\nMISMATCH in %s: %s", stage, what);
  if (index >= 0)
    std::fprintf(stderr, " (line/argument %lld)", static_cast<long long>(index));
  std::fprintf(stderr, "\n");
  std::abort();
}

inline void Expect(bool ok, const char* what, std::int64_t index = -1) {
  if (!ok) Fail(what, index);
}

inline void ExpectEqual(std::string_view got, std::string_view want, const char* what,
                        std::int64_t index = -1) {
  if (got == want) return;
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  std::fprintf(stderr, "\nMISMATCH in %s: %s", stage, what);
  if (index >= 0)
    std::fprintf(stderr, " (line/argument %lld)", static_cast<long long>(index));
  std::fprintf(stderr, "; first difference at byte %zu\n", at);
  Show("got ", got);
  Show("want", want);
  std::abort();
}

}  // namespace inset_fuzz
