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

  // OUT as the save first takes it (FileSystem::OpenToReplace): the file
  // there, or, where the OS can only tell by making it, a new empty one
  // (created()); where the OS can tell, holds no file where there is none.
  // It may hold the file for reading only: ToWrite makes it write.
  struct ExistingOnly {};
  TFileStream(Env& env, const std::string& name, const FileState& input, ExistingOnly);

  // A new file to take the place of `name` once it is written (see
  // FileSystem::CreateReplacement), `current` the stream of the file there now,
  // holding none where there is none. Holds no file where the name is to
  // be written over instead. Raises EFCreateError where the directory
  // refuses a file for a name that has none, as the create would. `from`,
  // where given, is a file beside the name that already holds the text:
  // where it can, it becomes the replacement itself (adopted()).
  struct ReplacementOf {};
  TFileStream(Env& env, const std::string& name, const TFileStream& current, ReplacementOf,
              FileHandle from = kNoFile);

  ~TFileStream();
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  // The file's size, or kSizeUnknown when it cannot be found in advance.
  // Raises EReadError when the OS fails to tell it.
  std::int64_t Size();
  FileState State() { return env_.open_files().StateOf(file_); }
  FileHandle handle() const noexcept { return file_; }
  bool is_open() const noexcept { return file_ != kNoFile; }
  // Whether the create made the file.
  bool created() const noexcept { return created_; }
  // Makes a stream of OUT that holds it for reading only write it.
  // Raises EFCreateError where the OS refuses.
  void ToWrite();
  // Whether the replacement is the file given as `from`.
  bool adopted() const noexcept { return adopted_; }
  // The first `size` bytes of an adopted replacement are the text, as
  // though written.
  void TakeAsWritten(std::uint64_t size) noexcept { written_ = size; }
  // Takes back a file the create made, before anything is written to it
  // (a save refused for want of room): it goes, and the stream holds none.
  void TakeBack() noexcept;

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
  // Ends the write of a replacement as Finish does, putting it in the place
  // of its name before it is closed. Raises EWriteError, or EFCreateError
  // where the OS will not put it there (the name then as it was). False,
  // the replacement still held, where the OS refuses for the file at the
  // name now (see FileSystem::PutInPlace): the name is to be written over.
  bool FinishInPlace();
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
  // Where the stream writes through a handle of its own (ToWrite), the
  // one it was opened with, kept for its locks and closed last.
  FileHandle held_ = kNoFile;
  std::string name_;  // of OUT, for its messages, and to take a file made back
  bool created_ = false;
  bool replacement_ = false;
  bool adopted_ = false;
  std::uint64_t written_ = 0;
};

}  // namespace inset
