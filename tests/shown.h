// Bytes made readable in a test's failure message: printable ASCII as it
// is, everything else as \xHH, in double quotes.
#pragma once

#include <cstdio>
#include <string>

inline std::string Shown(const std::string& bytes) {
  std::string shown = "\"";
  for (const char c : bytes) {
    const auto value = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      shown += '\\';
      shown += c;
    } else if (value >= 0x20 && value < 0x7F) {
      shown += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", value);
      shown += hex;
    }
  }
  return shown + "\"";
}
