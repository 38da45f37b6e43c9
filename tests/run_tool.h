// Runs a built executable the way a shell would, but without one: exact
// argument bytes, a chosen working directory, standard input from /dev/null,
// and every byte the tool writes to standard output and standard error.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace inset_test {

struct ToolOptions {
  // Where the tool starts; empty keeps the caller's working directory.
  std::string working_directory;
  // RLIMIT_AS for the tool, set after the fork and before the exec.
  std::optional<rlim_t> address_space_limit;
  // RLIMIT_FSIZE (ulimit -f, in bytes), likewise.
  std::optional<rlim_t> file_size_limit;
  // A control group's cgroup.procs: the tool joins that group before exec.
  std::string join_group;
  // RLIMIT_NOFILE (ulimit -n): the tool may hold descriptors below this
  // number only. Set last, after the group is joined, so that only the tool
  // itself meets it.
  std::optional<rlim_t> open_files_limit;
  // A run still going after this many seconds is ended by SIGALRM, so that
  // a tool that hangs fails its test instead of holding up the suite. 0:
  // no limit.
  unsigned hang_limit_seconds = 0;
  // Called on a thread of its own, with the tool's process id, once the
  // tool has started; the run is done when both have ended. It may signal
  // the tool, or open the other end of a FIFO. ToolHasEnded tells it
  // whether the tool has ended meanwhile.
  std::function<void(pid_t)> while_running;
  // The user (and the group of the same number, alone) the tool runs as; the caller
  // must be root. The program and the folders on the way to it must be
  // that user's to run.
  std::optional<unsigned> user;
  // The tool starts with this standard stream closed.
  bool close_stdout = false;
  bool close_stderr = false;
  // Standard error is a pipe that nobody reads: its read end is closed
  // before the tool starts, so any write to it fails with EPIPE.
  bool stderr_reader_gone = false;
};

struct ToolResult {
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
  // How the process ended: an exit status, or the signal that killed it.
  bool exited = false;
  int exit_status = -1;
  int signal = 0;
  // Set when the tool could not be started at all (errno of the failing
  // step in the child: chdir, setrlimit, execv ...).
  int start_error = 0;
};

// A program of this build, from its path relative to the folder of the
// running test program. The build hands the tests relative paths so that
// their object code is the same in any checkout, and a compiler cache can
// give it to a fresh clone.
std::string BuiltProgram(const char* relative);

// The program the end-to-end tests run: `built`, the one this build made,
// unless INSET_PROGRAM names another build of the same sources for this
// processor. scripts/package runs the tests so on the programs it packs,
// which need no tests of their own built beside them.
std::string ProgramUnderTest(const std::string& built);

// Where a test file is given the path of the program it built
// (INSET_BUILT_EXE), INSET_EXE is the program under test.
#ifdef INSET_BUILT_EXE
#define INSET_EXE \
  (::inset_test::ProgramUnderTest(::inset_test::BuiltProgram(INSET_BUILT_EXE)))
#endif

// Runs `executable` with exactly `argv` (argv[0] included, as given) and
// waits for it to end. Signals are at their defaults and unblocked in the
// tool, whatever the caller has set; no descriptor of the caller other than
// the standard ones is passed on.
ToolResult RunTool(const std::string& executable,
                   const std::vector<std::string>& argv,
                   const ToolOptions& options = {});

// The words that start `executable` from another program (a shell,
// setpriv): the executable, after the emulator's words when it is built for
// a processor that only an emulator runs here. RunTool adds them itself.
std::vector<std::string> ToolCommand(const std::string& executable);

// Whether the tool started by RunTool has ended; its status is left for
// RunTool to collect.
bool ToolHasEnded(pid_t tool);

// How a run ended and what it wrote, for a test's failure message.
std::string ShownRun(const ToolResult& result);

// The whole of a file the tool left, or nothing when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);

}  // namespace inset_test
