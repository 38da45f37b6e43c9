/*
 * Runs the tool inside the outermost handler and returns its exit status.
 */
#include "app/driver.h"
#include "failure/handler.h"

int main(int argc, char** argv) {
  return inset::RunReported(inset::Env::Default(), argc, argv, inset::Run);
}
