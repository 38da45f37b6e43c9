// Texts and files the POSIX end-to-end tests make.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>

namespace inset_test {

// `text` over and over, cut to `size` bytes.
inline std::string RepeatedTo(const std::string& text, std::size_t size) {
  std::string repeated = text;
  repeated.reserve(size);
  while (!repeated.empty() && repeated.size() < size) {
    repeated.append(repeated, 0, std::min(repeated.size(), size - repeated.size()));
  }
  repeated.resize(size);
  return repeated;
}

// Writes a whole buffer, however many requests it takes.
inline bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace inset_test
