#include "lines/output_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "failure/errors.h"
#include "forwarding_env.h"
#include "lines/file_stream.h"
#include "scratch_dir.h"

namespace inset {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// The machine's environment, with the store's calls made to behave as the
// test says: another layout, a disk that refuses, no temporary file.
class StoreEnv : public inset_test::ForwardingEnv {
 public:
  bool in_place = true;
  // Each write to OUT takes half its request, the second failing: a write
  // that fails after OUT has taken part of it.
  bool out_fails_midway = false;
  bool temporary = true;
  Room allocate = Room::kEnough;
  bool writes = true;

  bool MapsInPlace() override { return in_place && real_.memory().MapsInPlace(); }
  FileHandle OpenTemporary() override {
    return temporary ? real_.file_system().OpenTemporary() : kNoFile;
  }
  Room Allocate(FileHandle file, std::uint64_t offset, std::uint64_t size) override {
    return allocate == Room::kEnough ? real_.open_files().Allocate(file, offset, size) : allocate;
  }
  std::int64_t WriteAt(FileHandle file, const char* buffer, std::size_t count,
                       std::uint64_t offset, OsError* error) override {
    if (writes) return real_.open_files().WriteAt(file, buffer, count, offset, error);
    *error = ENOSPC;
    return -1;
  }
  std::int64_t Write(FileHandle file, const char* buffer, std::size_t count,
                     OsError* error) override {
    if (!out_fails_midway) return real_.open_files().Write(file, buffer, count, error);
    if (taken_ > 0) {
      *error = EIO;
      return -1;
    }
    taken_ = real_.open_files().Write(file, buffer, count / 2, error);
    return taken_;
  }

 private:
  std::int64_t taken_ = 0;
};

// A byte for every place, that tells places a unit apart.
char ByteAt(std::size_t at) { return static_cast<char>('a' + (at * 7 + at / kMapUnit) % 26); }

void Fill(OutputStore& store, std::size_t from, std::size_t to) {
  for (std::size_t at = from; at < to; ++at) store.data()[at] = ByteAt(at);
}

std::string Expected(std::size_t from, std::size_t to) {
  std::string bytes;
  for (std::size_t at = from; at < to; ++at) bytes += ByteAt(at);
  return bytes;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool Holds(const OutputStore& store, std::size_t from, std::size_t to) {
  for (std::size_t at = from; at < to; ++at) {
    if (store.data()[at] != ByteAt(at)) return false;
  }
  return true;
}

// A store's life on disk, in each layout: moved with bytes that end
// inside a unit, grown, filled, written out, read back after its pages
// left memory, and written to OUT from inside.
TEST(OutputStore, OnDiskKeepsEveryByteInEachLayout) {
  const struct {
    const char* name;
    bool in_place;
  } kCases[] = {
      {"in place", true},
      {"a view of the file", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const inset_test::ScratchDir dir("inset-store");
    ASSERT_FALSE(dir.path().empty());
    StoreEnv env;
    env.in_place = c.in_place;

    OutputStore store = OutputStore::TryAllocate(env, 2 * kMiB);
    ASSERT_NE(store.data(), nullptr);
    const std::size_t moved = kMiB + 3 * kMapUnit + 100;
    Fill(store, 0, moved);
    store.MoveToDisk(moved);
    ASSERT_TRUE(store.on_disk());
    EXPECT_TRUE(Holds(store, 0, moved));

    store.Resize(6 * kMiB, moved);
    store.Reserve(6 * kMiB);
    const std::size_t filled = 5 * kMiB + 77;
    Fill(store, moved, filled);
    store.WriteOut(filled);
    EXPECT_EQ(store.written(), filled / kMapUnit * kMapUnit);
    store.Release(3 * kMiB);
    EXPECT_TRUE(Holds(store, 0, filled));

    const std::string out_path = dir.path() + "/out";
    {
      TFileStream out(env, out_path, FileState{});
      store.WriteTo(out, 1000, 2 * kMiB);
      store.WriteTo(out, 1000 + 2 * kMiB, filled - 1000 - 2 * kMiB);
      out.Finish();
    }
    EXPECT_TRUE(ReadWhole(out_path) == Expected(1000, filled));
    store.Discard(0, filled);
  }
}

// Each refusal on the way to disk is the report its cause gives: a disk
// without room is a failed write, no temporary file is no memory.
TEST(OutputStore, RefusalsOnTheWayToDiskGiveTheirReports) {
  const struct {
    const char* name;
    bool temporary;
    Room allocate;
    bool writes;
    bool in_place;
    const char* raised;
  } kCases[] = {
      {"no temporary file", false, Room::kEnough, true, true, "EOutOfMemory"},
      {"no room on the disk", true, Room::kNone, true, true, "EWriteError"},
      {"no room on the disk, a view", true, Room::kNone, true, false, "EWriteError"},
      {"the write refused", true, Room::kEnough, false, true, "EWriteError"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StoreEnv env;
    env.temporary = c.temporary;
    env.allocate = c.allocate;
    env.writes = c.writes;
    env.in_place = c.in_place;
    // A view takes its bytes by a copy in memory, not by a write.
    if (!c.writes && !env.memory().MapsInPlace()) continue;
    OutputStore store = OutputStore::TryAllocate(env, kMiB);
    ASSERT_NE(store.data(), nullptr);
    Fill(store, 0, kMiB / 2);
    try {
      store.MoveToDisk(kMiB / 2);
      ADD_FAILURE() << "moved";
    } catch (const Exception& error) {
      EXPECT_STREQ(error.ClassName(), c.raised);
    }
    EXPECT_FALSE(store.on_disk());
  }
}

// Placed beside a name, a block moved to disk is built in a file there,
// which, settled, holds the block's bytes from its start, the part last
// filled in memory included: the file the name can become. A view of the
// file (Windows) is never offered so, nor is a file in the temporary
// directory, where the name's directory is missing.
TEST(OutputStore, SettledBesideANameTheFileHoldsTheBlock) {
  const inset_test::ScratchDir dir("inset-store");
  ASSERT_FALSE(dir.path().empty());
  StoreEnv env;
  const FileHandle tried = env.file_system().OpenTemporaryBeside(dir.path() + "/out");
  if (tried == kNoFile) GTEST_SKIP() << "no file without a name can be made in " << dir.path();
  env.open_files().Close(tried);
  const struct {
    const char* name;
    bool in_place;
    const char* beside;  // in the scratch directory
    bool offered;
  } kCases[] = {
      {"in place, beside a new name", true, "out", true},
      {"a view, beside a new name", false, "out", false},
      {"in place, beside a name in no directory", true, "missing/out", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    env.in_place = c.in_place;
    OutputStore store = OutputStore::TryAllocate(env, 4 * kMapUnit);
    ASSERT_NE(store.data(), nullptr);
    store.PlaceBeside(dir.path() + "/" + c.beside);
    // On the file a unit and more; then the last unit filled in memory,
    // part of it written out.
    const std::size_t moved = kMapUnit + 100;
    Fill(store, 0, moved);
    store.MoveToDisk(moved);
    ASSERT_TRUE(store.on_disk());
    const std::size_t filled = 2 * kMapUnit + kMapUnit / 2;
    Fill(store, moved, filled);
    store.WriteOut(filled);
    store.CompleteOnFile(filled);
    const FileHandle file = store.FileBeside();
    EXPECT_EQ(file != kNoFile, c.offered);
    if (file == kNoFile) continue;
    const std::string on_file = ReadWhole("/proc/self/fd/" + std::to_string(file));
    EXPECT_GE(on_file.size(), filled);
    EXPECT_TRUE(on_file.substr(0, filled) == Expected(0, filled));
  }
}

// A write to OUT from a store on disk that fails after OUT took part of it
// fails the write at once, and OUT holds what it took and nothing after it.
TEST(OutputStore, WriteThatFailsMidwayFailsTheWriteWithWhatOutTook) {
  const inset_test::ScratchDir dir("inset-store");
  ASSERT_FALSE(dir.path().empty());
  StoreEnv env;
  OutputStore store = OutputStore::TryAllocate(env, 2 * kMiB);
  ASSERT_NE(store.data(), nullptr);
  Fill(store, 0, 2 * kMiB);
  store.MoveToDisk(2 * kMiB);
  const std::string out_path = dir.path() + "/out";
  {
    TFileStream out(env, out_path, FileState{});
    env.out_fails_midway = true;
    try {
      store.WriteTo(out, 0, 2 * kMiB);
      ADD_FAILURE() << "written";
    } catch (const Exception& error) {
      EXPECT_STREQ(error.ClassName(), "EWriteError");
    }
    env.out_fails_midway = false;
  }
  // Read once OUT is closed: Windows shares no reading of a file open to
  // be written.
  const std::string on_out = ReadWhole(out_path);
  EXPECT_EQ(on_out.size(), kMiB);
  EXPECT_TRUE(on_out == Expected(0, kMiB));
}

}  // namespace
}  // namespace inset
