// Runs like inset, but faults on purpose inside the run, so that the tests
// can see how a fault is reported. Never part of inset itself.
//
//   fault_probe            writes to address 0
//   fault_probe read       reads address 0
//   fault_probe overflow   recurses until the stack runs out
//   fault_probe abort      aborts (a fatal signal other than a bad access)
#include <cstddef>
#include <cstdlib>
#include <string>

#include "app/driver.h"
#include "failure/handler.h"

namespace {

volatile int* volatile bad_address = nullptr;

// Each frame keeps a buffer alive across the call, so the recursion can
// neither be turned into a loop nor keep its frames small.
int Recurse(int depth) {
  volatile char frame[1024] = {};
  const auto at = static_cast<std::size_t>(depth);
  frame[at % sizeof frame] = static_cast<char>(depth);
  // Always true, but the compiler cannot know it.
  if (bad_address == nullptr) return Recurse(depth + 1) + frame[at * 7 % sizeof frame];
  return 0;
}

// The access to address 0 is the fault under test: a sanitizer build must let
// it reach the tool's fault handler rather than report it itself.
__attribute__((no_sanitize("null"))) void Fault(inset::Env& env) {
  const std::string mode = inset::Argument(env, 1);
  if (mode == "overflow") Recurse(0);
  if (mode == "abort") std::abort();
  if (mode == "read" && *bad_address != 0) return;
  *bad_address = 1;
}

}  // namespace

int main(int argc, char** argv) {
  return inset::RunReported(inset::Env::Default(), argc, argv, Fault);
}
