#include "lines/file_stream.h"

#include <algorithm>

#include "failure/errors.h"
#include "lines/file_errors.h"

namespace inset {

TFileStream::TFileStream(Env& env, const std::string& name) : env_(env) {
  OsError error = 0;
  file_ = env.file_system().OpenForReading(name, &error);
  if (file_ == kNoFile) {
    Raise<EFOpenError>(FileErrorMessage(env, "Cannot open", name, error));
  }
}

TFileStream::TFileStream(Env& env, const std::string& name, const FileState& input)
    : env_(env) {
  OsError error = 0;
  bool created = false;
  file_ = env.file_system().CreateForWriting(name, input, &created, &error);
  if (file_ == kNoFile) {
    Raise<EFCreateError>(FileErrorMessage(env, "Cannot create", name, error));
  }
}

TFileStream::~TFileStream() { Close(); }

std::int64_t TFileStream::Size() {
  OsError error = 0;
  const std::int64_t size = env_.open_files().Size(file_, &error);
  // Taken for a source without a size, a failed lookup would have the file
  // read from wherever the OS left its position: an empty text, reported
  // as a success.
  if (size == kSizeFailed) Raise<EReadError>("Stream read error");
  return size;
}

std::size_t TFileStream::Read(char* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const std::size_t got = ReadSome(buffer + done, count - done);
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::size_t TFileStream::ReadSome(char* buffer, std::size_t count) {
  OsError error = 0;
  const std::int64_t got = env_.open_files().Read(
      file_, buffer, std::min(count, env_.open_files().MaxRequest()), &error);
  if (got < 0) Raise<EReadError>("Stream read error");
  return static_cast<std::size_t>(got);
}

std::size_t TFileStream::ReadSomeAt(char* buffer, std::size_t count, std::uint64_t offset) {
  const std::int64_t got = TryReadSomeAt(buffer, count, offset);
  if (got < 0) Raise<EReadError>("Stream read error");
  return static_cast<std::size_t>(got);
}

std::int64_t TFileStream::TryReadSomeAt(char* buffer, std::size_t count,
                                        std::uint64_t offset) noexcept {
  OsError error = 0;
  return env_.open_files().ReadAt(file_, buffer, std::min(count, env_.open_files().MaxRequest()),
                                  offset, &error);
}

void TFileStream::WriteAll(const char* buffer, std::size_t count) {
  OsError error = 0;
  // Only a failure, or a request that took nothing, is a failed write: a
  // request taken in part goes on with the rest.
  const std::uint64_t put = env_.open_files().WriteAll(file_, buffer, count, &error);
  written_ += put;
  if (put < count) FailWrite();
}

void TFileStream::FailWrite() {
  // The new bytes the OS took, and none of the old ones after them. A file
  // that took none is as it was, and stays so.
  if (written_ > 0) env_.open_files().Truncate(file_, written_);
  Raise<EWriteError>("Stream write error");
}

void TFileStream::Close() noexcept {
  if (file_ != kNoFile) env_.open_files().Close(file_);
  file_ = kNoFile;
}

void TFileStream::Finish() {
  if (env_.open_files().Truncate(file_, written_) != 0) Raise<EWriteError>("Stream write error");
  const OsError closing = env_.open_files().Close(Release());
  if (closing != 0) Raise<EWriteError>("Stream write error");
}

}  // namespace inset
