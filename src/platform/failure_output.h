// What the failure path asks of the OS. These obtain no memory and may run
// in a fault.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os_types.h"

namespace inset {

class FailureOutput {
 public:
  virtual ~FailureOutput() = default;

  // Converts a zero-terminated report text in place to the console's code
  // page.
  virtual void ToConsoleCodePage(char* text) = 0;
  // Writes to standard error; a failure is not looked at.
  virtual void WriteStandardError(const char* bytes, std::size_t count) = 0;
  // The file name (no directory) of the module that holds `address`, cut to
  // `capacity` - 1 bytes and zero-terminated, and the address's offset from
  // the module's load address. Returns false when no module holds it; the
  // name is then the tool's own executable's and *offset is left alone.
  virtual bool ModuleOf(const void* address, char* name, std::size_t capacity,
                        std::uint32_t* offset) = 0;
};

}  // namespace inset
