// Runs like inset, but dereferences a bad address inside the run, so that
// the tests can see how a fault is reported. Never part of inset itself.
#include "failure/handler.h"

namespace {

volatile int* volatile bad_address = nullptr;

void Fault(inset::Env&) { *bad_address = 1; }

}  // namespace

int main(int argc, char** argv) {
  return inset::RunReported(inset::Env::Default(), argc, argv, Fault);
}
