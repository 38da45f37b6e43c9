// Starts a built executable the way a Windows program starts another: with
// CreateProcessA and an exact command-line text, so that the tool reads that
// very text back through GetCommandLineA. Standard input is NUL; standard
// output and standard error are pipes whose every byte is kept.
#pragma once

#include <cstdint>
#include <string>

namespace inset_test {

struct ToolRun {
  // The file to start. Empty: the OS takes it from the command line.
  std::string application;
  // The whole command line, program name included, byte for byte.
  std::string command_line;
  // Where the tool starts; empty keeps the caller's current directory.
  std::string working_directory;
  // The tool starts with no standard error handle at all.
  bool no_stderr = false;
};

struct ToolResult {
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
  std::uint32_t exit_code = 0;
  std::uint32_t process_id = 0;  // the tool's, as it ran
  // The error code of the step that kept the tool from starting, or 0.
  std::uint32_t start_error = 0;
};

// Runs the tool and waits for it to end.
ToolResult RunTool(const ToolRun& run);

// The directory, with its final backslash, of the running executable.
std::string OwnDirectory();

}  // namespace inset_test
