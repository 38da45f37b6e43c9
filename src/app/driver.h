// The tool's whole run: load the input file, put one space in front of every
// line, save the lines to the output file.
#pragma once

#include <string>

#include "platform/env.h"

namespace inset {

// Argument k (k >= 1) of the process, empty when absent.
std::string Argument(Env& env, int k);

// Raises the error of the first step that fails.
void Run(Env& env);

}  // namespace inset
