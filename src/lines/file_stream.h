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
  enum class Mode {
    kOpenRead,  // an existing file, shared with readers only
    kCreate,    // created, or emptied when it exists; shared with nobody
  };

  // Raises EFOpenError (kOpenRead) or EFCreateError (kCreate) when the OS
  // refuses; no file is held then.
  TFileStream(Env& env, const std::string& name, Mode mode);
  ~TFileStream() { env_.Close(file_); }
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  // The file's size, or kSizeUnknown when it cannot be found in advance.
  // Raises EReadError when the OS fails to tell it.
  std::int64_t Size();

  // Reads until `count` bytes are in or the file ends, in as many requests
  // as the OS needs. Returns the bytes read. Raises EReadError.
  std::size_t Read(char* buffer, std::size_t count);
  // One request: what the OS delivers now, up to `count` bytes; 0 at the
  // end. Raises EReadError.
  std::size_t ReadSome(char* buffer, std::size_t count);

  // Writes all `count` bytes, in as many requests as the OS needs. Raises
  // EWriteError when any request fails or falls short.
  void WriteAll(const char* buffer, std::size_t count);

 private:
  Env& env_;
  FileHandle file_;
};

}  // namespace inset
