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

std::size_t TFileStream::Read(char* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    OsError error = 0;
    const std::int64_t got = env_.Read(
        file_, buffer + done, std::min(count - done, env_.MaxRequest()), &error);
    if (got < 0) Raise<EReadError>("Stream read error");
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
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
