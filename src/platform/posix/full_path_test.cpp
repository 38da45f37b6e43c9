/*
 * Checks AbsolutePath against a table of current directories, names and expected results, run once
 * per row through a parameterized test, and against names thousands of bytes long, so that nothing
 * cuts or caps the result.
 */
#include "platform/posix/full_path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace inset {
namespace {

// One row: the current directory, the name, and the full path AbsolutePath must give for them.
struct PathCase {
  std::string_view cwd;
  std::string_view name;
  std::string_view full;
};

// gtest finds this by argument lookup when it prints a row's parameter, so a row is shown as its
// quoted directory and name.
void PrintTo(const PathCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.cwd)) << " + "
      << testing::PrintToString(std::string(c.name));
}

class AbsolutePathTable : public testing::TestWithParam<PathCase> {};

TEST_P(AbsolutePathTable, CompletesTheNameByTextAlone) {
  const PathCase& c = GetParam();
  // The message repeats both inputs, so a failing row is named even in a plain log.
  EXPECT_EQ(AbsolutePath(c.cwd, c.name), c.full)
      << "cwd \"" << c.cwd << "\", name \"" << c.name << "\"";
}

// Rows such as "//a///b" show that a name whose first character is a slash drops cwd, whatever
// follows.
INSTANTIATE_TEST_SUITE_P(
    FullPath, AbsolutePathTable,
    testing::Values(
        PathCase{"/home/me", "", ""},
        PathCase{"/", "", ""},
        // Relative names go after the current directory.
        PathCase{"/home/me", "in.txt", "/home/me/in.txt"},
        PathCase{"/home/me", "sub/in.txt", "/home/me/sub/in.txt"},
        PathCase{"/", "in.txt", "/in.txt"},
        PathCase{"/home/me/", "in.txt", "/home/me/in.txt"},
        // Absolute names ignore it.
        PathCase{"/home/me", "/etc/in.txt", "/etc/in.txt"},
        PathCase{"/home/me", "/", "/"},
        PathCase{"/home/me", "///", "/"},
        // "." and empty components go.
        PathCase{"/home/me", ".", "/home/me"},
        PathCase{"/home/me", "./a/./b/.", "/home/me/a/b"},
        PathCase{"/home/me", "a//b", "/home/me/a/b"},
        PathCase{"/home/me", "//a///b", "/a/b"},
        PathCase{"/home/./me//", "a", "/home/me/a"},
        PathCase{"/", ".", "/"},
        PathCase{"/", "/./.", "/"},
        // ".." stays: the component before it may be a link.
        PathCase{"/home/me", "../x", "/home/me/../x"},
        PathCase{"/home/me", "a/../b", "/home/me/a/../b"},
        PathCase{"/home/me", "/..", "/.."},
        PathCase{"/home/me", "...", "/home/me/..."},
        PathCase{"/home/me", ".hidden", "/home/me/.hidden"},
        // A trailing slash stays.
        PathCase{"/home/me", "dir/", "/home/me/dir/"},
        PathCase{"/home/me", "./", "/home/me/"},
        PathCase{"/home/me", "dir//", "/home/me/dir/"},
        PathCase{"/home/me", "dir/.", "/home/me/dir"},
        // Bytes are bytes.
        PathCase{"/home/me", "a b%s\x80\xFF\\c", "/home/me/a b%s\x80\xFF\\c"}));

TEST(FullPath, LongNamesComeBackWhole) {
  const std::string cwd = "/home/me";
  std::string nested;
  while (nested.size() < 6000) nested += "directory-" + std::to_string(nested.size()) + "/";
  nested += "in.txt";
  EXPECT_EQ(AbsolutePath(cwd, nested), cwd + "/" + nested);
  EXPECT_EQ(AbsolutePath(cwd, "/" + nested), "/" + nested);

  // A single 5000-byte component, to check that no component is cut.
  const std::string one_component(5000, 'n');
  EXPECT_EQ(AbsolutePath(cwd, one_component), cwd + "/" + one_component);

  // The long path as cwd checks the directory's side too.
  const std::string long_cwd = "/" + nested;
  EXPECT_EQ(AbsolutePath(long_cwd, "x"), long_cwd + "/x");
}

}  // namespace
}  // namespace inset
