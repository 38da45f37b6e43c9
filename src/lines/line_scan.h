// Finding line ends 16 bytes at a time. Scanning a byte at a time costs more
// than copying the file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace inset {

struct LineEndCounts {
  std::uint64_t cr = 0;     // CR bytes
  std::uint64_t lf = 0;     // LF bytes
  std::uint64_t cr_lf = 0;  // CR bytes followed by LF
};

LineEndCounts CountLineEnds(const char* begin, const char* end) noexcept;

// The first CR or LF in [begin, end), or end.
const char* FindLineEnd(const char* begin, const char* end) noexcept;

}  // namespace inset
