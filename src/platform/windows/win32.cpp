// The helpers that more than one Win32 part calls.
#include "platform/windows/win32.h"

#include <cstddef>
#include <string>

namespace inset {

std::string FullPathOf(const std::string& name) {
  // Where no full path can be formed, the name as given is the best a
  // report can show: the ANSI call forms none of MAX_PATH bytes or more
  // on some systems (Wine), and none for an empty name.
  char area[MAX_PATH];
  DWORD length = GetFullPathNameA(name.c_str(), sizeof area, area, nullptr);
  if (length == 0) return name;
  if (length < sizeof area) return std::string(area, length);
  // Too long for the area: the count is the size it needs, terminator
  // included. Ask again with that much, until it fits (the current
  // directory may change in between).
  std::string path;
  do {
    path.assign(length, '\0');
    length = GetFullPathNameA(name.c_str(), static_cast<DWORD>(path.size()),
                              path.data(), nullptr);
    if (length == 0) return name;
  } while (length >= path.size());
  path.resize(length);
  return path;
}

std::wstring Widened(const std::string& name) {
  if (name.empty()) return {};
  const int length = MultiByteToWideChar(CP_ACP, 0, name.data(),
                                         static_cast<int>(name.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), wide.data(),
                      length);
  return wide;
}

}  // namespace inset
