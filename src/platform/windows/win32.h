// What the Win32 parts share: <windows.h> as every one of them includes it,
// and the few helpers that more than one part calls.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/os_types.h"

namespace inset {

inline HANDLE AsHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

// The OS hands out no negative handle for a file it opened.
inline bool IsFile(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle) >= 0; }

// The absolute form of `name` (Process::FullPath, which the files ask too).
std::string FullPathOf(const std::string& name);

// A name in the ANSI code page, as the OS's wide calls take it.
std::wstring Widened(const std::string& name);

}  // namespace inset
