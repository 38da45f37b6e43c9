// What the files ask of the hold on requests to end the process
// (Process::HoldTermination): a step that leaves a name behind for a moment
// holds them where no hold is on already, and an open that may wait on
// another process (a FIFO's, for its reader) lets them through meanwhile.
// Defined in process.cpp, beside the signal handling they work with.
#pragma once

#include <signal.h>

namespace inset::posix {

// Whether HoldTermination holds requests to end the process now.
bool TerminationHeld();

// Lets held requests through for as long as it stands, where the hold
// is on; a request that came meanwhile ends the process at once.
class LetTerminationThrough {
 public:
  LetTerminationThrough();
  ~LetTerminationThrough();
  LetTerminationThrough(const LetTerminationThrough&) = delete;
  LetTerminationThrough& operator=(const LetTerminationThrough&) = delete;

 private:
  sigset_t held_{};
};

}  // namespace inset::posix
