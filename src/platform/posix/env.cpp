// The POSIX (Linux) environment: its six parts, each in a file of its own
// beside this one (parts.h).
#include "platform/env.h"

#include "platform/posix/parts.h"

namespace inset {

Env& Env::Default() {
  static Env env(posix::ProcessPart(), posix::FileSystemPart(), posix::OpenFilesPart(),
                 posix::MemoryPart(), posix::ThreadsPart(), posix::FailureOutputPart());
  return env;
}

}  // namespace inset
