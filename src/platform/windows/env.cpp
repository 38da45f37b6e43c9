// The environment of a Windows build, made of the Win32 parts.
#include "platform/env.h"

#include "platform/windows/parts.h"

namespace inset {

Env& Env::Default() {
  static Env env(WindowsProcess(), WindowsFileSystem(), WindowsOpenFiles(), WindowsMemory(),
                 WindowsThreads(), WindowsFailureOutput());
  return env;
}

}  // namespace inset
