// The outermost handler: the one place that catches an error.
#pragma once

#include "platform/env.h"

namespace inset {

// Readies the process, then runs `run`. Returns the exit status: 0 when the
// run completes; 1 after any error, whose failure report is then already on
// standard error. A fault inside the run is reported the same way and ends
// the process with status 1 without returning.
int RunReported(Env& env, int argc, char** argv, void (*run)(Env& env));

}  // namespace inset
