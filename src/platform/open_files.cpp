/*
 * These loops carry a long write through single Write or WriteAt requests, each at most
 * MaxRequest() bytes.
 */
#include "platform/open_files.h"

#include <algorithm>

namespace inset {

std::uint64_t OpenFiles::WriteAll(FileHandle file, const char* buffer, std::uint64_t count,
                                  OsError* error) {
  *error = 0;
  std::uint64_t done = 0;
  while (done < count) {
    const auto request =
        static_cast<std::size_t>(std::min<std::uint64_t>(count - done, MaxRequest()));
    const std::int64_t put = Write(file, buffer + done, request, error);
    // A failure (-1) or a request that took nothing (0) ends the loop. *error, cleared first,
    // tells the two apart. With count 10 and MaxRequest 4, the requests are 4, 4, then 2.
    if (put <= 0) break;
    done += static_cast<std::uint64_t>(put);
  }
  return done;
}

std::uint64_t OpenFiles::WriteAllAt(FileHandle file, const char* buffer, std::uint64_t count,
                                    std::uint64_t offset, OsError* error) {
  *error = 0;
  std::uint64_t done = 0;
  while (done < count) {
    const auto request =
        static_cast<std::size_t>(std::min<std::uint64_t>(count - done, MaxRequest()));
    // `offset + done` starts each request just after the last byte taken.
    const std::int64_t put = WriteAt(file, buffer + done, request, offset + done, error);
    if (put <= 0) break;
    done += static_cast<std::uint64_t>(put);
  }
  return done;
}

}  // namespace inset
