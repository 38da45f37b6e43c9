// Writes a deterministic text of a given size, like logs and source code:
// lines of 0 to about 100 bytes (about 36 on average), ended by CR LF or LF
// in a mix. The same size always gives the same bytes.
//
//   make_text SIZE OUT      SIZE in bytes, or with a K, M or G suffix
//                           (powers of 1024; a fraction such as 2.5G is fine)
//
// The file is exactly SIZE bytes and its last byte is always LF: where SIZE
// cuts a line short, its last kept byte becomes the line end. A text that ends
// on a line end is what makes sed, gawk and perl give the same bytes as inset,
// which ends every line, the last one included, with CR LF.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A small fixed generator, so that the text never depends on the C library.
struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  std::uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>(state >> 16);
  }
  std::uint32_t Below(std::uint32_t n) { return Next() % n; }
};

// Returns false for anything but a number with an optional K, M or G.
bool ParseSize(const char* text, std::uint64_t& size) {
  char* rest = nullptr;
  const double number = std::strtod(text, &rest);
  if (rest == text || !(number >= 0)) return false;
  double unit = 1;
  switch (*rest) {
    case 'G': unit *= 1024; [[fallthrough]];
    case 'M': unit *= 1024; [[fallthrough]];
    case 'K': unit *= 1024; ++rest; break;
    default: break;
  }
  if (*rest != '\0' || number * unit > 1e18) return false;
  size = static_cast<std::uint64_t>(number * unit);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_text SIZE OUT\n");
    return 2;
  }
  std::uint64_t size = 0;
  if (!ParseSize(argv[1], size)) {
    std::fprintf(stderr, "make_text: bad size \"%s\"\n", argv[1]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  static const char* const kWords[] = {
      "the", "error", "value", "return", "INFO", "int", "request", "=",
      "{", "}", "for", "server", "2026-12-12", "user", "if", "0x1f",
      "done", "(i)", "config", "path", "while", "timeout", "->", "ok"};
  constexpr std::uint32_t kWordCount = sizeof kWords / sizeof kWords[0];
  Random random;
  std::string chunk;
  std::uint64_t written = 0;
  while (written < size) {
    chunk.clear();
    while (chunk.size() < (1u << 20)) {
      // Mostly short lines, some empty, a few long: 0 to ~100 bytes.
      const std::uint32_t roll = random.Below(100);
      std::uint32_t target = roll < 8 ? 0 : roll < 90 ? 10 + random.Below(50)
                                                      : 60 + random.Below(40);
      if (random.Below(4) == 0) chunk.append(4 * random.Below(3), ' ');
      // Every word with its space takes 2 bytes or more.
      while (target >= 2) {
        const char* word = kWords[random.Below(kWordCount)];
        const std::string piece = std::string(word) + ' ';
        if (piece.size() > target) break;
        chunk += piece;
        target -= static_cast<std::uint32_t>(piece.size());
      }
      chunk += random.Below(3) == 0 ? "\r\n" : "\n";
    }
    const std::uint64_t take =
        std::min<std::uint64_t>(chunk.size(), size - written);
    // A cut inside the last line (or between its CR and LF) ends it there.
    if (written + take == size) chunk[take - 1] = '\n';
    if (std::fwrite(chunk.data(), 1, take, out) != take) {
      std::perror(argv[2]);
      return 1;
    }
    written += take;
  }
  if (std::fclose(out) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
