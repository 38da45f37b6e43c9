// The process itself: its start, its arguments, the requests that end it,
// and the texts the OS gives for names and errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os_types.h"

namespace inset {

class Process {
 public:
  virtual ~Process() = default;

  // Makes the process ready for the run: standard streams that are closed are
  // filled in, faults are routed to `reporter`, and the process is then ended
  // with status 1.
  virtual void StartProcess(int argc, char** argv, FaultReporter reporter) = 0;
  // The whole command-line text when the OS hands one over (Windows);
  // nullptr when it passes the arguments already split.
  virtual const char* CommandLineText() = 0;
  // Argument k as the OS split it, empty when absent. Only meaningful where
  // CommandLineText() is nullptr.
  virtual std::string_view SplitArgument(int k) = 0;
  // The start of the character after the one at `p` in the OS's byte code
  // page (a lead byte and its trail byte are one character).
  virtual const char* NextChar(const char* p) = 0;
  // From Hold until Release, the requests that end a process from outside
  // (Ctrl+C, kill, a closed terminal, timers, CPU limits) wait, so that a
  // rewrite is never cut short; Release then lets one that came end the
  // process as it would have. Faults of the tool's own keep their report,
  // and SIGKILL cannot be held.
  virtual void HoldTermination() = 0;
  virtual void ReleaseTermination() = 0;
  // The absolute form of `name` against the current directory, whole at any
  // length; it follows no links and needs no file to exist. Empty for an
  // empty name; the name as given where the OS cannot form its full path.
  virtual std::string FullPath(const std::string& name) = 0;
  // The OS's own text for an error code, as the OS gives it.
  virtual std::string ErrorText(OsError error) = 0;
};

}  // namespace inset
