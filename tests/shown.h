// Bytes made readable in a test's failure message: printable ASCII as it
// is, everything else as \xHH, in double quotes.
#pragma once

#include <cstdio>
#include <map>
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

// A directory tree (a name -> a file's bytes, or a mark of the test's) as
// lines of a failure message; a file of over 200 bytes shows as its size.
inline std::string ShownTree(const std::map<std::string, std::string>& tree) {
  std::string shown;
  for (const auto& [path, what] : tree) {
    shown.append("  ").append(Shown(path)).append(": ");
    if (what.size() > 200) {
      shown.append(std::to_string(what.size())).append(" bytes");
    } else {
      shown.append(Shown(what));
    }
    shown.append("\n");
  }
  return shown;
}
