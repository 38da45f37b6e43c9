// A stream over one open file. It holds the file from a successful open or
// create until it is destroyed, on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/env.h"

namespace inset {

class TFileStream {
 public:
  // An existing file, opened for reading and shared with readers only.
  // Raises EFOpenError when the OS refuses; no file is held then.
  TFileStream(Env& env, const std::string& name);

  // The file a save writes, created when missing and shared with nobody;
  // nothing of an existing file changes, except on Windows, whose create
  // empties it. `input` is what the run saw of the file it read: when that
  // file is this one and has changed since, it is refused. Raises
  // EFCreateError when the OS refuses the file or it changed.
  TFileStream(Env& env, const std::string& name, const FileState& input);

  // A stream over a file already open, which it holds from now on.
  TFileStream(Env& env, FileHandle file) noexcept : env_(env), file_(file) {}

  ~TFileStream();
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  // The file's size, or kSizeUnknown when it cannot be found in advance.
  // Raises EReadError when the OS fails to tell it.
  std::int64_t Size();
  FileState State() { return env_.open_files().StateOf(file_); }
  FileHandle handle() const noexcept { return file_; }
  bool is_open() const noexcept { return file_ != kNoFile; }
  // Gives the file up without closing it: the caller now holds it.
  FileHandle Release() noexcept {
    const FileHandle file = file_;
    file_ = kNoFile;
    return file;
  }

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
  // The bytes written so far.
  std::uint64_t written() const noexcept { return written_; }
  // Closes a file that nothing was written to; the close can tell of no
  // failed write.
  void Close() noexcept;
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

}  // namespace inset
