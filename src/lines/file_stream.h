// A stream over one open file. It holds the file from a successful open or
// create until it is destroyed, on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "platform/env.h"

namespace inset {

class TFileStream {
 public:
  // An existing file, opened for reading and shared with readers only.
  // Raises EFOpenError when the OS refuses; no file is held then.
  TFileStream(Env& env, const std::string& name);

  // The file a save writes `size` bytes to, created when missing and
  // shared with nobody. `input` is what the run saw of the file it read:
  // when that file is this one and has changed since, it is refused. By
  // the time this returns, the room for the whole output is secured and
  // nothing of an existing file has changed, except on Windows, whose
  // create empties it (its room is asked for before). Raises EFCreateError
  // when the OS refuses the file or it changed, EWriteError when the disk,
  // a quota or the file-size limit has no room, and EOutOfMemory when the
  // file's own pages (a file system in memory) would not fit; a file
  // created for the save is taken back on each of these.
  // `hands_back`: the writer gives its own copy of the bytes back as they
  // are written, so a file kept in memory gains pages only in place of it.
  TFileStream(Env& env, const std::string& name, std::uint64_t size,
              const FileState& input, bool hands_back);

  ~TFileStream();
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  // The file's size, or kSizeUnknown when it cannot be found in advance.
  // Raises EReadError when the OS fails to tell it.
  std::int64_t Size();
  FileState State() { return env_.StateOf(file_); }

  // Reads until `count` bytes are in or the file ends, in as many requests
  // as the OS needs. Returns the bytes read. Raises EReadError.
  std::size_t Read(char* buffer, std::size_t count);
  // One request: what the OS delivers now, up to `count` bytes; 0 at the
  // end. Raises EReadError.
  std::size_t ReadSome(char* buffer, std::size_t count);
  // One request for the bytes from `offset` of a file on disk: 0 past the
  // end. Raises EReadError. A stream read by offset is read by offset only.
  std::size_t ReadSomeAt(char* buffer, std::size_t count, std::uint64_t offset);
  // The same, for a second thread, where no error can reach the handler:
  // -1 when the request fails, for the caller's thread to raise.
  std::int64_t TryReadSomeAt(char* buffer, std::size_t count, std::uint64_t offset) noexcept;

  // Writes all `count` bytes after those written before, in as many
  // requests as the OS needs, a request taken in part going on with the
  // rest. Raises EWriteError when a request fails or takes nothing; a file
  // on disk is then cut to what the OS took, so that no old bytes stand
  // after the new ones.
  void WriteAll(const char* buffer, std::size_t count);
  // Ends a write: cuts a file on disk to what was written (an existing
  // file may have been longer) and closes it. Raises EWriteError when
  // either fails: some file systems tell of a failed write only here.
  void Finish();

 private:
  [[noreturn]] void FailWrite();

  Env& env_;
  FileHandle file_ = kNoFile;
  std::uint64_t written_ = 0;
};

// While it stands, the requests that end the process from outside wait
// (Env::HoldTermination). Left by an error, it holds on: the failure report
// is written first, and the process then ends with status 1, the report's
// status, whatever request came meanwhile.
class TerminationHold {
 public:
  explicit TerminationHold(Env& env) : env_(&env), errors_(std::uncaught_exceptions()) {
    env.HoldTermination();
  }
  ~TerminationHold() {
    if (env_ != nullptr && std::uncaught_exceptions() == errors_) env_->ReleaseTermination();
  }
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;

  // Ends the hold before the scope does.
  void Release() {
    if (env_ != nullptr) env_->ReleaseTermination();
    env_ = nullptr;
  }

 private:
  Env* env_;
  int errors_;
};

}  // namespace inset
