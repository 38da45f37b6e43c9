/*
 * Starts a tool with CreateProcessA, with standard input from NUL and standard output and error
 * through inheritable pipes. It then drains both pipes until the tool's write ends close, and only
 * then waits for the exit code. The scoped Handle closes each handle on every return path, so an
 * early failure leaves none open. OwnDirectory finds the running executable's folder.
 */
#include "run_tool_windows.h"

#include <windows.h>

#include <thread>
#include <vector>

namespace inset_test {
namespace {

// Closes a handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE* out() { return &handle_; }
  void Close() {
    // Both sentinels are checked: CreateFileA fails with INVALID_HANDLE_VALUE, while an unset
    // handle is null.
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A pipe whose write end the tool inherits; the read end stays here.
bool MakePipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) return false;
  // The read end is made non-inheritable, so the tool's copy of a pipe is only its write end.
  return SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0) != 0;
}

void ReadToEnd(HANDLE pipe, std::string* sink) {
  char buffer[65536];
  DWORD got = 0;
  // The loop ends when a read fails, as it does once every write end is closed, or when it reads
  // nothing.
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    sink->append(buffer, got);
  }
}

}  // namespace

ToolResult RunTool(const ToolRun& run) {
  ToolResult result;
  Handle out_read, out_write, err_read, err_write;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle null_input(CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherit, OPEN_EXISTING, 0, nullptr));
  if (null_input.get() == INVALID_HANDLE_VALUE || !MakePipe(out_read, out_write) ||
      !MakePipe(err_read, err_write)) {
    result.start_error = GetLastError();
    return result;
  }

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_input.get();
  startup.hStdOutput = out_write.get();
  // With a null handle the tool has no standard error; err_write is still made and closed.
  startup.hStdError = run.no_stderr ? nullptr : err_write.get();
  // CreateProcessA may write into the command line it is given.
  std::vector<char> command_line(run.command_line.begin(), run.command_line.end());
  // The vector holds no terminator of its own, and CreateProcessA needs one.
  command_line.push_back('\0');
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(run.application.empty() ? nullptr : run.application.c_str(),
                      command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      run.working_directory.empty() ? nullptr
                                                    : run.working_directory.c_str(),
                      &startup, &process)) {
    result.start_error = GetLastError();
    return result;
  }
  result.process_id = process.dwProcessId;
  Handle process_handle(process.hProcess);
  Handle thread_handle(process.hThread);
  // Only the tool holds the write ends now: each pipe ends when it exits.
  out_write.Close();
  err_write.Close();
  null_input.Close();

  // Both pipes are drained at once, so that neither can fill and stall it.
  std::thread out_reader(ReadToEnd, out_read.get(), &result.out);
  ReadToEnd(err_read.get(), &result.err);
  out_reader.join();

  // Pipes can reach their end before the process ends, so the exit code is read only after this
  // wait.
  WaitForSingleObject(process_handle.get(), INFINITE);
  DWORD exit_code = 0;
  GetExitCodeProcess(process_handle.get(), &exit_code);
  result.exit_code = exit_code;
  return result;
}

std::string OwnDirectory() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A length equal to the buffer size means the path was cut short: at 260 the buffer grows to
    // 520 and the call is made again.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  // With no backslash, npos + 1 wraps to 0 and the result is empty.
  return path.substr(0, path.find_last_of('\\') + 1);
}

}  // namespace inset_test
