// For tests: a sysctl under /proc/sys/fs, set for a test and put back after
// it. It is the whole machine's: the tests that set one take a lock of
// ctest's (tests/CMakeLists.txt, SHARED_SETTINGS), so that no two of them
// run at once.
#pragma once

#include <fstream>
#include <string>

namespace inset_test {

class FsSysctl {
 public:
  FsSysctl(const std::string& name, const std::string& value) : path_("/proc/sys/fs/" + name) {
    std::ifstream in(path_);
    if (!std::getline(in, old_)) return;
    std::ofstream out(path_);
    out << value << "\n";
    out.close();
    set_ = out.good();
  }
  ~FsSysctl() {
    if (!set_) return;
    std::ofstream out(path_);
    out << old_ << "\n";
  }
  FsSysctl(const FsSysctl&) = delete;
  FsSysctl& operator=(const FsSysctl&) = delete;
  // Whether the value was set (root, and a kernel that has the setting).
  bool set() const { return set_; }

 private:
  std::string path_;
  std::string old_;
  bool set_ = false;
};

}  // namespace inset_test
