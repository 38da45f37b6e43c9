// The one way the POSIX layer makes a call again that a signal interrupted.
#pragma once

#include <cerrno>

namespace inset::posix {

// Makes `call` (a system call that answers -1 and sets errno on a failure)
// again for as long as a signal interrupts it (EINTR), and gives what it
// answered last, errno as that call left it. Nothing else happens around
// the call: it may run in the fault handler.
template <typename Call>
auto RetryOnInterrupt(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace inset::posix
