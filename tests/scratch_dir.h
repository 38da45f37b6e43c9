// A directory of a test's own under the system's temporary directory, made
// when the test starts and removed, with all it holds, when it ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <stdlib.h>
#endif

namespace inset_test {

class ScratchDir {
 public:
  // Its name begins with `prefix`, so that one left by a test that was
  // killed shows whose it was. path() is empty where none could be made.
  explicit ScratchDir(const std::string& prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
#ifdef _WIN32
    if (_mktemp_s(pattern.data(), pattern.size() + 1) != 0 ||
        !std::filesystem::create_directory(pattern)) {
      return;
    }
#else
    if (mkdtemp(pattern.data()) == nullptr) return;
#endif
    // As the OS names it, links resolved: the tool reports it so.
    std::error_code error;
    path_ = std::filesystem::canonical(pattern, error).string();
    if (error) path_ = pattern;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace inset_test
