#include "lines/file_stream.h"

#include <algorithm>

#include "failure/errors.h"
#include "lines/file_errors.h"

namespace inset {

TFileStream::TFileStream(Env& env, const std::string& name, Mode mode)
    : env_(env) {
  OsError error = 0;
  if (mode == Mode::kOpenRead) {
    file_ = env.OpenForReading(name, &error);
    if (file_ == kNoFile) {
      Raise<EFOpenError>(FileErrorMessage(env, "Cannot open", name, error));
    }
  } else {
    file_ = env.CreateForWriting(name, &error);
    if (file_ == kNoFile) {
      Raise<EFCreateError>(FileErrorMessage(env, "Cannot create", name, error));
    }
  }
}

std::int64_t TFileStream::Size() {
  OsError error = 0;
  const std::int64_t size = env_.Size(file_, &error);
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
  const std::int64_t got =
      env_.Read(file_, buffer, std::min(count, env_.MaxRequest()), &error);
  if (got < 0) Raise<EReadError>("Stream read error");
  return static_cast<std::size_t>(got);
}

void TFileStream::WriteAll(const char* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const std::size_t request = std::min(count - done, env_.MaxRequest());
    OsError error = 0;
    if (env_.Write(file_, buffer + done, request, &error) !=
        static_cast<std::int64_t>(request)) {
      Raise<EWriteError>("Stream write error");
    }
    done += request;
  }
}

}  // namespace inset
