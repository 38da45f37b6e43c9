// Writing the output file: the one sequence a save goes through, from
// before OUT can first change to its close.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "lines/output_store.h"
#include "platform/env.h"

namespace inset {

// While it stands, the requests that end the process from outside wait
// (Process::HoldTermination). Left by an error, it holds on: the failure report
// is written first, and the process then ends with status 1, the report's
// status, whatever request came meanwhile.
class TerminationHold {
 public:
  explicit TerminationHold(Env& env) : env_(&env), errors_(std::uncaught_exceptions()) {
    env.process().HoldTermination();
  }
  ~TerminationHold() {
    if (env_ != nullptr && std::uncaught_exceptions() == errors_)
      env_->process().ReleaseTermination();
  }
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;

  // Ends the hold before the scope does.
  void Release() {
    if (env_ != nullptr) env_->process().ReleaseTermination();
    env_ = nullptr;
  }

 private:
  Env* env_;
  int errors_;
};

// Writes `text` to the file `name`, created when missing, and closes it.
// `loaded_from` is what the run saw of the file it read: when OUT is that
// file and it has changed since, it is refused. `store`, where given,
// holds the text, and writes it (from its file, where it is on disk);
// where `freed_store` (the same store) is given, the text's memory goes back to
// the OS as the write goes on, so that a file kept in memory gains its
// pages in place of the text's. Raises EFCreateError (OUT refused, or
// changed), EWriteError (no room for the text: before OUT changes; a
// failed write: OUT then holds what the OS took of the text, and nothing
// after it) or EOutOfMemory (OUT's own pages, on a file system in memory,
// would not fit).
void SaveText(Env& env, const std::string& name, std::string_view text,
              const FileState& loaded_from, const OutputStore* store,
              OutputStore* freed_store);

}  // namespace inset
