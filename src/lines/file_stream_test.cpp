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

// One output file, as the OS would keep it, and every answer the save may
// get about it set by the test. It counts what the save asked for, so that
// a test can tell what it did to the file and to the hold.
class OutputFileEnv : public InertEnv {
 public:
  struct Answers {
    const char* existing = nullptr;  // nullptr: the file does not exist
    bool room_before_create = true;
    Room reserve = Room::kEnough;
    std::uint64_t memory_to_write = 0;
    std::uint64_t headroom = UINT64_MAX;
    std::size_t accepted = SIZE_MAX;  // bytes the writes take in all
    std::size_t most_a_write = SIZE_MAX;  // bytes one write takes at most
    OsError truncate = 0;  // what a cut gives once a byte is written
    bool rewrite_needs_new_blocks = false;
    OsError close = 0;
    bool on_disk = true;
  };

  explicit OutputFileEnv(const Answers& answers) : answers_(answers) {
    if (answers_.existing != nullptr) {
      file = answers_.existing;
      exists = true;
    }
  }

  bool RoomBeforeCreate(const std::string&, std::uint64_t) override {
    return answers_.room_before_create;
  }
  FileHandle CreateForWriting(const std::string&, const FileState&, bool* created,
                              OsError*) override {
    ++creates;
    // Nothing is emptied: the bytes stay until they are written over.
    exists = true;
    *created = answers_.existing == nullptr;
    return kTheFile;
  }
  FileState StateOf(FileHandle) override {
    FileState state;
    state.known = true;
    state.on_disk = answers_.on_disk;
    return state;
  }
  std::uint64_t MemoryToWrite(FileHandle, std::uint64_t) override {
    return answers_.memory_to_write;
  }
  std::uint64_t MemoryHeadroom(std::uint64_t) override { return answers_.headroom; }
  Room Reserve(FileHandle, std::uint64_t) override { return answers_.reserve; }
  std::int64_t Write(FileHandle, const char* buffer, std::size_t count, OsError*) override {
    const std::size_t put =
        std::min({count, answers_.accepted - written_, answers_.most_a_write});
    file.replace(written_, put, buffer, put);
    written_ += put;
    return put == 0 ? -1 : static_cast<std::int64_t>(put);
  }
  std::size_t MaxRequest() override { return 4; }
  bool RewriteNeedsNewBlocks(FileHandle) override { return answers_.rewrite_needs_new_blocks; }
  OsError Truncate(FileHandle, std::uint64_t size) override {
    if (answers_.truncate != 0 && written_ > 0) return answers_.truncate;
    file.resize(static_cast<std::size_t>(size));
    return 0;
  }
  void RemoveCreated(FileHandle, const std::string&) override {
    exists = false;
    file.clear();
  }
  OsError Close(FileHandle) override {
    ++closes;
    return answers_.close;
  }
  void HoldTermination() override { held = true; }
  void ReleaseTermination() override { held = false; }
  void* AllocateLarge(std::size_t size) override { return std::calloc(size, 1); }
  void FreeLarge(void* block, std::size_t) override { std::free(block); }

  std::string file;
  bool exists = false;
  bool held = false;
  int creates = 0;
  int closes = 0;

 private:
  Answers answers_;
  std::size_t written_ = 0;
};

// What a save leaves of OUT, for each way it can fail: the room is found
// lacking before a byte changes (the file as it was, one made for the save
// taken back), a write leaves the beginning it put and nothing of the old
// bytes after it, and a failed cut or close is never taken for success.
TEST(TFileStream, SaveLeavesTheOutputWholeOrAsItWasOrCutAtWhatWasWritten) {
  static const char kOld[] = "an old text, longer than the new one\n";
  const std::string old_text = kOld;
  const std::string new_text = " a\r\n b\r\n";
  using Answers = OutputFileEnv::Answers;
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const auto answers = [](const char* existing, auto change) {
    Answers made;
    made.existing = existing;
    change(made);
    return made;
  };
  const auto as_is = [](Answers&) {};
  const struct {
    const char* name;
    Answers answers;
    const char* error;  // nullptr: the save completes
    bool there_after;
    std::string after;
    // The list is kept after the save, and so is its copy of the text.
    bool kept = false;
  } cases[] = {
      {"Completes", answers(kOld, as_is), nullptr, true, new_text},
      {"CompletesNew", answers(nullptr, as_is), nullptr, true, new_text},
      // Windows, whose create empties the file: asked before it.
      {"NoRoomBeforeTheCreate",
       answers(kOld, [](Answers& a) { a.room_before_create = false; }), "EWriteError", true,
       old_text},
      {"NoRoomReserved", answers(kOld, [](Answers& a) { a.reserve = Room::kNone; }),
       "EWriteError", true, old_text},
      {"NoRoomReservedForANewFile",
       answers(nullptr, [](Answers& a) { a.reserve = Room::kNone; }), "EWriteError",
       false, ""},
      {"NoMemoryToReserve",
       answers(kOld, [](Answers& a) { a.reserve = Room::kNoMemory; }), "EOutOfMemory",
       true, old_text},
      // A file system in memory whose new pages would not fit beside the
      // list's own copy of the text; in place of it, as the save hands it
      // back, they do.
      {"NoMemoryForTheFilesPages", answers(nullptr,
                                           [](Answers& a) {
                                             a.memory_to_write = 64 * kMiB;
                                             a.headroom = 32 * kMiB;
                                           }),
       "EOutOfMemory", false, "", true},
      {"FilesPagesInPlaceOfTheLists", answers(nullptr,
                                              [](Answers& a) {
                                                a.memory_to_write = 64 * kMiB;
                                                a.headroom = 32 * kMiB;
                                              }),
       nullptr, true, new_text},
      // Every request taken in part, as a pipe's are when the run is
      // stopped and continued: the rest goes in the next.
      {"WritesTakenInPart", answers(kOld, [](Answers& a) { a.most_a_write = 1; }), nullptr,
       true, new_text},
      {"WriteFailsHalfway", answers(kOld, [](Answers& a) { a.accepted = 5; }), "EWriteError",
       true, new_text.substr(0, 5)},
      {"WriteFailsAtOnce", answers(kOld, [](Answers& a) { a.accepted = 0; }), "EWriteError",
       true, old_text},
      {"CutFails", answers(kOld, [](Answers& a) { a.truncate = 5; }), "EWriteError", true,
       new_text + old_text.substr(new_text.size())},
      {"CloseFails", answers(kOld, [](Answers& a) { a.close = 5; }), "EWriteError", true,
       new_text},
      // A copy-on-write file system whose room runs out halfway, and then
      // refuses the cut too (a btrfs quota): cut before the write, the
      // file holds the beginning of the text and none of the old bytes.
      {"CopyOnWriteFailsHalfway", answers(kOld,
                                          [](Answers& a) {
                                            a.rewrite_needs_new_blocks = true;
                                            a.accepted = 5;
                                            a.truncate = 122;
                                          }),
       "EWriteError", true, new_text.substr(0, 5)},
      {"CopyOnWriteCompletes",
       answers(kOld, [](Answers& a) { a.rewrite_needs_new_blocks = true; }), nullptr, true,
       new_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputFileEnv env(c.answers);
    const char* raised = nullptr;
    {
      TStringList list(env);
      list.LoadFromText("a\nb");
      for (std::int64_t i = 0; i < list.Count(); ++i) list.Put(i, " ", list.Get(i));
      try {
        if (c.kept) {
          list.SaveToFile("out.txt");
        } else {
          std::move(list).SaveToFile("out.txt");
        }
      } catch (const Exception& e) {
        raised = e.ClassName();
      }
    }
    EXPECT_STREQ(raised, c.error);
    EXPECT_EQ(env.exists, c.there_after);
    if (c.there_after) {
      EXPECT_EQ(env.file, c.after);
    }
    // The room lacking before the create: nothing was opened.
    EXPECT_EQ(env.closes, env.creates);
    // Left by a failure, the hold stays for the report.
    EXPECT_EQ(env.held, c.error != nullptr);
  }
}

// A pipe or a device has nothing a cut could spoil, and a write to it may
// wait for ever: the hold ends as soon as that is known.
TEST(TFileStream, SaveToAPipeHoldsNothingWhileItWrites) {
  OutputFileEnv::Answers answers;
  answers.on_disk = false;
  struct WatchedEnv : OutputFileEnv {
    using OutputFileEnv::OutputFileEnv;
    std::int64_t Write(FileHandle handle, const char* buffer, std::size_t count,
                       OsError* error) override {
      held_while_writing = held_while_writing || held;
      return OutputFileEnv::Write(handle, buffer, count, error);
    }
    bool held_while_writing = false;
  } watched(answers);
  TStringList list(watched);
  list.LoadFromText("a\nb");
  list.SaveToFile("out.txt");
  EXPECT_EQ(watched.file, "a\r\nb\r\n");
  EXPECT_FALSE(watched.held_while_writing);
  EXPECT_FALSE(watched.held);
}

}  // namespace
}  // namespace inset
