// Runs like inset, but raises the fault that argument 1 names inside the
// run, so that the tests can see how Windows faults are reported:
//   read       reads address 0x10
//   stack      recurses until the stack overflows
//   divide     divides an integer by zero
//   raise      raises the software exception 0xE0ABCDEF
// Never part of inset itself.
#include <windows.h>

#include <string>

#include "app/driver.h"
#include "failure/handler.h"

namespace {

volatile const int* volatile low_address = reinterpret_cast<const int*>(0x10);
volatile int zero = 0;
volatile int sink = 0;

// Each frame keeps a page of its own, so that the recursion cannot be
// turned into a loop.
int Recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth == zero - 1) return 0;  // never: keeps the recursion finite to the compiler
  return Recurse(depth + 1) + frame[0];
}

void Fault(inset::Env& env) {
  const std::string kind = inset::Argument(env, 1);
  if (kind == "read") {
    sink = *low_address;
  } else if (kind == "stack") {
    sink = Recurse(0);
  } else if (kind == "divide") {
    sink = 7 / zero;
  } else if (kind == "raise") {
    RaiseException(0xE0ABCDEF, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return inset::RunReported(inset::Env::Default(), argc, argv, Fault);
}
