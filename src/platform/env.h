// The one place the tool asks anything of the operating system, in six
// small parts. Everything outside src/platform/ goes through them, so the
// rest of the tool reads the same on every OS; a test stands in for the
// parts its test is about with its own (inert_env.h: none of them does
// anything; tests/forwarding_env.h: each passes its calls on).
#pragma once

#include "platform/failure_output.h"
#include "platform/file_system.h"
#include "platform/memory.h"
#include "platform/open_files.h"
#include "platform/os_types.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace inset {

class Env {
 public:
  Env(Process& process, FileSystem& file_system, OpenFiles& open_files, Memory& memory,
      Threads& threads, FailureOutput& failure_output) noexcept
      : process_(process),
        file_system_(file_system),
        open_files_(open_files),
        memory_(memory),
        threads_(threads),
        failure_output_(failure_output) {}
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // The environment of the OS the tool was built for.
  static Env& Default();

  Process& process() const noexcept { return process_; }
  FileSystem& file_system() const noexcept { return file_system_; }
  OpenFiles& open_files() const noexcept { return open_files_; }
  Memory& memory() const noexcept { return memory_; }
  Threads& threads() const noexcept { return threads_; }
  FailureOutput& failure_output() const noexcept { return failure_output_; }

 private:
  Process& process_;
  FileSystem& file_system_;
  OpenFiles& open_files_;
  Memory& memory_;
  Threads& threads_;
  FailureOutput& failure_output_;
};

}  // namespace inset
