#include "lines/file_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "failure/errors.h"
#include "lines/line_list.h"
#include "platform/inert_env.h"

namespace inset {
namespace {

constexpr FileHandle kTheFile = 7;
constexpr OsError kSizeError = 1117;  // any code will do

// One file to read, whose size the OS reports as the test says. It is read
// from wherever the size lookup left it: after a lookup that failed halfway
// that is the end, and the file reads as empty.
class OneFileEnv : public InertEnv {
 public:
  OneFileEnv(std::string text, std::int64_t size) : text_(std::move(text)), size_(size) {}

  FileHandle OpenForReading(const std::string&, OsError*) override {
    ++opened;
    return kTheFile;
  }
  std::int64_t Size(FileHandle file, OsError* error) override {
    EXPECT_EQ(file, kTheFile);
    if (size_ == kSizeFailed) {
      *error = kSizeError;
      at_ = text_.size();
    }
    return size_;
  }
  std::int64_t Read(FileHandle file, char* buffer, std::size_t count, OsError*) override {
    EXPECT_EQ(file, kTheFile);
    const std::size_t got = std::min(count, text_.size() - at_);
    std::memcpy(buffer, text_.data() + at_, got);
    at_ += got;
    return static_cast<std::int64_t>(got);
  }
  std::size_t MaxRequest() override { return std::size_t{1} << 20; }
  OsError Close(FileHandle file) override {
    EXPECT_EQ(file, kTheFile);
    ++closed;
    return 0;
  }
  void* AllocateLarge(std::size_t size) override { return std::calloc(size, 1); }
  void FreeLarge(void* block, std::size_t) override { std::free(block); }

  int opened = 0;
  int closed = 0;

 private:
  std::string text_;
  std::int64_t size_;
  std::size_t at_ = 0;
};

std::vector<std::string> LinesOf(const TStringList& list) {
  std::vector<std::string> lines;
  for (std::int64_t i = 0; i < list.Count(); ++i) lines.emplace_back(list.Get(i));
  return lines;
}

TEST(TFileStream, SizeTheOsCannotTellIsAReadError) {
  const struct {
    std::int64_t reported;
    bool raises;
  } cases[] = {{kSizeFailed, true}, {kSizeUnknown, false}, {0, false}, {12, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    OneFileEnv env("text", c.reported);
    TFileStream stream(env, "in.txt");
    if (c.raises) {
      try {
        stream.Size();
        ADD_FAILURE() << "nothing raised";
      } catch (const EReadError& e) {
        EXPECT_STREQ(e.ClassName(), "EReadError");
        EXPECT_EQ(e.Message(), "Stream read error");
      }
    } else {
      EXPECT_EQ(stream.Size(), c.reported);
    }
  }
}

// Taken for a source without a size, a failed lookup would load an empty
// text in place of the file's and report success: the rewrite that follows
// would empty the output, and the input itself when both are one file.
TEST(TStringList, LoadFromFileWhoseSizeCannotBeToldFailsAndKeepsTheLines) {
  OneFileEnv env("x\ny\n", kSizeFailed);
  TStringList list(env);
  list.LoadFromText("a\nb");
  try {
    list.LoadFromFile("in.txt");
    ADD_FAILURE() << "nothing raised";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Stream read error");
  }
  EXPECT_EQ(LinesOf(list), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(env.opened, 1);
  EXPECT_EQ(env.closed, 1);

  // The same file without a size is read to its end.
  OneFileEnv sizeless("x\ny\n", kSizeUnknown);
  TStringList read(sizeless);
  read.LoadFromFile("in.txt");
  EXPECT_EQ(LinesOf(read), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace inset
