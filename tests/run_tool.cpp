#include "run_tool.h"

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "shown.h"

namespace inset_test {
namespace {

// Between fork and exec the child may call async-signal-safe functions only:
// the caller may have other threads, whose locks the child inherits held.
[[noreturn]] void ChildFailed(int status_fd) {
  const int error = errno;
  (void)!write(status_fd, &error, sizeof error);
  _exit(127);
}

[[noreturn]] void StartChild(const char* executable, char* const* argv,
                             const char* directory, const ToolOptions& options,
                             int out_fd, int err_fd, int status_fd) {
  // Only an ignored signal survives exec; a blocked one stays blocked.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) {
      sigaction(signal_number, &default_action, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (directory != nullptr && chdir(directory) != 0) ChildFailed(status_fd);

  const int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd < 0) ChildFailed(status_fd);
  if (null_fd != STDIN_FILENO) {
    if (dup2(null_fd, STDIN_FILENO) < 0) ChildFailed(status_fd);
    close(null_fd);
  }
  if (options.close_stdout) {
    close(STDOUT_FILENO);
  } else if (dup2(out_fd, STDOUT_FILENO) < 0) {
    ChildFailed(status_fd);
  }
  if (options.close_stderr) {
    close(STDERR_FILENO);
  } else if (dup2(err_fd, STDERR_FILENO) < 0) {
    ChildFailed(status_fd);
  }

  // Nothing of the caller's but the status pipe (close-on-exec) goes on.
  close_range(3, static_cast<unsigned>(status_fd) - 1, 0);
  close_range(static_cast<unsigned>(status_fd) + 1, UINT_MAX, 0);

  // A tool that a test ends by a signal whose default writes a core (a
  // fault signal sent from outside, SIGQUIT) leaves none: a large run's
  // would take long to write, and nothing reads it.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (options.address_space_limit) {
    const rlimit limit{*options.address_space_limit, *options.address_space_limit};
    if (setrlimit(RLIMIT_AS, &limit) != 0) ChildFailed(status_fd);
  }
  if (options.file_size_limit) {
    const rlimit limit{*options.file_size_limit, *options.file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) ChildFailed(status_fd);
  }
  if (!options.join_group.empty()) {
    // The process id in decimal, formed by hand: nothing else is safe here.
    char digits[24];
    char* start = digits + sizeof digits;
    for (auto pid = static_cast<unsigned long>(getpid()); pid != 0 || start == digits + sizeof digits; pid /= 10) {
      *--start = static_cast<char>('0' + pid % 10);
    }
    const int group = open(options.join_group.c_str(), O_WRONLY | O_CLOEXEC);
    if (group < 0) ChildFailed(status_fd);
    const auto length = static_cast<std::size_t>(digits + sizeof digits - start);
    if (write(group, start, length) != static_cast<ssize_t>(length)) ChildFailed(status_fd);
    close(group);
  }
  if (options.open_files_limit) {
    const rlimit limit{*options.open_files_limit, *options.open_files_limit};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) ChildFailed(status_fd);
  }
  if (options.user) {
    const gid_t group = static_cast<gid_t>(*options.user);
    if (setgroups(1, &group) != 0 || setgid(group) != 0 ||
        setuid(static_cast<uid_t>(*options.user)) != 0) {
      ChildFailed(status_fd);
    }
  }
  // An alarm outlives exec, and its signal ends a tool that does not
  // expect it.
  if (options.hang_limit_seconds != 0) alarm(options.hang_limit_seconds);
  execv(executable, argv);
  ChildFailed(status_fd);
}

// A build for another processor is tested under its emulator (qemu-user),
// and so is every program of that build that a test starts: without
// binfmt_misc the kernel cannot run them itself. The system's own programs
// (bash, setpriv) run as they are.
#ifdef INSET_EMULATOR
const char* const kEmulator[] = {INSET_EMULATOR};
#if defined(__aarch64__)
constexpr Elf64_Half kOwnMachine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr Elf64_Half kOwnMachine = EM_X86_64;
#else
#error "the ELF machine of this processor is not known here"
#endif
#else
const char* const kEmulator[] = {""};
#endif

// Whether `executable` is a program for the processor this test was built
// for, which only the emulator can run.
bool IsEmulated(const std::string& executable) {
#ifdef INSET_EMULATOR
  const int fd = open(executable.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf64_Ehdr header{};
  const bool whole = read(fd, &header, sizeof header) == static_cast<ssize_t>(sizeof header);
  close(fd);
  return whole && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_machine == kOwnMachine;
#else
  (void)executable;
  return false;
#endif
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Reads both pipes until each reaches its end, whatever order the tool
// writes them in, so that neither can fill up and stall it.
void ReadBoth(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buffer[65536];
  for (;;) {
    int open_count = 0;
    for (const pollfd& entry : fds) open_count += entry.fd >= 0 ? 1 : 0;
    if (open_count == 0) return;
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      for (pollfd& entry : fds) CloseIfOpen(entry.fd);
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
}

}  // namespace

std::string BuiltProgram(const char* relative) {
  // The emulator answers for /proc/self/exe with the emulated program.
  char self[PATH_MAX];
  const ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
  if (size <= 0) return relative;
  const std::string path(self, static_cast<std::size_t>(size));
  return path.substr(0, path.rfind('/') + 1) + relative;
}

std::string ProgramUnderTest(const std::string& built) {
  const char* other = std::getenv("INSET_PROGRAM");
  return other != nullptr && *other != '\0' ? other : built;
}

std::vector<std::string> ToolCommand(const std::string& executable) {
  std::vector<std::string> words;
  if (IsEmulated(executable)) words.assign(std::begin(kEmulator), std::end(kEmulator));
  words.push_back(executable);
  return words;
}

ToolResult RunTool(const std::string& executable,
                   const std::vector<std::string>& argv,
                   const ToolOptions& options) {
  ToolResult result;
  // Everything the child needs is made before the fork.
  std::vector<std::string> argument_copies(argv);
  std::string program = executable;
  if (IsEmulated(executable) && !argument_copies.empty()) {
    // The emulator passes argv[0] on as given (-0).
    std::vector<std::string> emulated(std::begin(kEmulator), std::end(kEmulator));
    emulated.insert(emulated.end(), {"-0", argument_copies.front(), executable});
    emulated.insert(emulated.end(), argument_copies.begin() + 1, argument_copies.end());
    argument_copies = std::move(emulated);
    program = kEmulator[0];
  }
  std::vector<char*> argument_pointers;
  argument_pointers.reserve(argument_copies.size() + 1);
  for (std::string& argument : argument_copies) {
    argument_pointers.push_back(argument.data());
  }
  argument_pointers.push_back(nullptr);
  const char* directory = options.working_directory.empty()
                              ? nullptr
                              : options.working_directory.c_str();

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int status_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(status_pipe, O_CLOEXEC) != 0) {
    result.start_error = errno;
    for (int* fds : {out_pipe, err_pipe, status_pipe}) {
      CloseIfOpen(fds[0]);
      CloseIfOpen(fds[1]);
    }
    return result;
  }
  if (options.stderr_reader_gone) CloseIfOpen(err_pipe[0]);

  const pid_t child = fork();
  if (child == 0) {
    StartChild(program.c_str(), argument_pointers.data(), directory, options,
               out_pipe[1], err_pipe[1], status_pipe[1]);
  }
  CloseIfOpen(out_pipe[1]);
  CloseIfOpen(err_pipe[1]);
  CloseIfOpen(status_pipe[1]);
  if (child < 0) {
    result.start_error = errno;
    CloseIfOpen(out_pipe[0]);
    CloseIfOpen(err_pipe[0]);
    CloseIfOpen(status_pipe[0]);
    return result;
  }

  // The status pipe ends at a successful exec, or carries the child's errno.
  int child_error = 0;
  ssize_t got;
  do {
    got = read(status_pipe[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  CloseIfOpen(status_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    result.start_error = child_error;
  }

  std::thread companion;
  if (options.while_running && result.start_error == 0) {
    companion = std::thread(options.while_running, child);
  }
  ReadBoth(out_pipe[0], err_pipe[0], result.out, result.err);
  if (companion.joinable()) companion.join();

  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      if (result.start_error == 0) result.start_error = errno;
      return result;
    }
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

bool ToolHasEnded(pid_t tool) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(tool), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == tool;
}

std::string ShownRun(const ToolResult& result) {
  std::ostringstream shown;
  shown << "start error " << result.start_error << ", ";
  if (result.exited) {
    shown << "exit status " << result.exit_status;
  } else {
    shown << "killed by signal " << result.signal;
  }
  shown << ", stdout " << Shown(result.out) << ", stderr " << Shown(result.err);
  return shown.str();
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // In large reads: the files of some tests run to hundreds of megabytes.
  std::string bytes;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  // A file that tells no size (a FIFO, a /proc file) is read all the same.
  if (size > 0) bytes.reserve(static_cast<std::size_t>(size));
  in.clear();
  std::vector<char> part(std::size_t{1} << 20);
  while (in.read(part.data(), static_cast<std::streamsize>(part.size())) ||
         in.gcount() > 0) {
    bytes.append(part.data(), static_cast<std::size_t>(in.gcount()));
  }
  return bytes;
}

}  // namespace inset_test
