/*
 * Cuts argument k out of a whole command-line text by reading tokens from the front with
 * ReadToken. ReadToken skips separators and empty "" pairs, then gathers bytes, dropping quotes,
 * until it meets a byte at or below 0x20 outside quotes. Every step goes through the caller's
 * `next`, so a two-byte character is appended whole and its trail byte is never tested as a quote
 * or separator.
 */
#include "app/command_line.h"

namespace inset {
namespace {

bool IsSeparator(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x01 && byte <= 0x20;
}

void AppendChar(std::string& token, const char* p, const char* after) {
  token.append(p, static_cast<std::size_t>(after - p));
}

// Reads one token from *at into `token` (when given) and leaves *at after it.
void ReadToken(const char** at, std::string* token, const NextCharFn& next) {
  const char* p = *at;
  for (;;) {
    while (IsSeparator(*p)) p = next(p);
    if (p[0] == '"' && p[1] == '"') {
      p += 2;
      continue;
    }
    break;
  }
  // The terminating zero also ends the token, since it is at or below 0x20.
  while (static_cast<unsigned char>(*p) > 0x20) {
    if (*p == '"') {
      ++p;
      while (*p != '\0' && *p != '"') {
        const char* after = next(p);
        if (token != nullptr) AppendChar(*token, p, after);
        p = after;
      }
      if (*p == '"') ++p;
    } else {
      const char* after = next(p);
      if (token != nullptr) AppendChar(*token, p, after);
      p = after;
    }
  }
  *at = p;
}

}  // namespace

std::string ArgumentFromCommandLine(const char* command_line, int k,
                                    const NextCharFn& next) {
  const char* p = command_line;
  ReadToken(&p, nullptr, next);  // the program's own name
  std::string argument;
  for (int i = 1; i <= k; ++i) {
    argument.clear();
    ReadToken(&p, &argument, next);
    // An empty token means nothing is left, so later arguments are empty too.
    if (argument.empty()) return argument;
  }
  return argument;
}

}  // namespace inset
