// Writes one of the inputs of a single shape that the benchmark runs next to
// its mixed text: the cases where the cost per line or per byte, or the
// memory held for a line, is at its extreme.
//
//   make_shape lines LEN BYTES OUT   lines of LEN bytes each, its LF included
//                                    (1: blank lines), as many whole lines
//                                    as fit in BYTES
//   make_shape line BYTES OUT        one line of BYTES bytes, no line end
//   make_shape cr BYTES OUT          BYTES CR bytes: as many blank lines
//
// BYTES is a plain count of bytes (bench/run works it out from 256M and the
// like). The text of the lines is printable and holds no CR and no zero byte,
// so that it never ends a line or the text where the shape says it does not.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool ParseCount(const char* text, std::uint64_t& count) {
  if (*text < '0' || *text > '9') return false;
  char* rest = nullptr;
  count = std::strtoull(text, &rest, 10);
  return *rest == '\0';
}

int Usage() {
  std::fprintf(stderr,
               "usage: make_shape lines LEN BYTES OUT\n"
               "       make_shape line BYTES OUT\n"
               "       make_shape cr BYTES OUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string kind = argv[1];
  std::uint64_t length = 0;
  std::uint64_t size = 0;
  const char* path = nullptr;
  if (kind == "lines" && argc == 5) {
    if (!ParseCount(argv[2], length) || length == 0 || length > (1u << 20) ||
        !ParseCount(argv[3], size))
      return Usage();
    size -= size % length;
    path = argv[4];
  } else if ((kind == "line" || kind == "cr") && argc == 4) {
    if (!ParseCount(argv[2], size)) return Usage();
    path = argv[3];
  } else {
    return Usage();
  }

  // One block, written again and again: whole lines for "lines", so that a
  // block boundary never falls inside one.
  constexpr std::uint64_t kBlock = 1u << 20;
  std::string block;
  if (kind == "cr") {
    block.assign(kBlock, '\r');
  } else {
    const std::uint64_t text = kind == "lines" ? length - 1 : kBlock;
    std::string line;
    for (std::uint64_t i = 0; i < text; ++i)
      line += static_cast<char>('a' + i % 26);
    if (kind == "lines") line += '\n';
    do block += line;
    while (block.size() + line.size() <= kBlock);
  }

  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) {
    std::perror(path);
    return 1;
  }
  for (std::uint64_t written = 0; written < size;) {
    const std::uint64_t take = std::min<std::uint64_t>(block.size(), size - written);
    if (std::fwrite(block.data(), 1, take, out) != take) {
      std::perror(path);
      return 1;
    }
    written += take;
  }
  if (std::fclose(out) != 0) {
    std::perror(path);
    return 1;
  }
  return 0;
}
