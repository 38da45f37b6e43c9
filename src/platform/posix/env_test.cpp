#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "scratch_dir.h"

namespace inset {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kBlock = 64 * kMiB;

class Prefault : public ::testing::Test {
 protected:
  void SetUp() override {
    block_ = static_cast<char*>(env_.memory().AllocateLarge(kBlock));
    ASSERT_NE(block_, nullptr);
  }
  void TearDown() override {
    env_.memory().StopPrefault();
    env_.memory().FreeLarge(block_, kBlock);
  }

  // Whether each page of [begin, end) of the block is in memory.
  std::vector<bool> Present(std::size_t begin, std::size_t end) const {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in_core((end - begin) / page);
    EXPECT_EQ(mincore(block_ + begin, end - begin, in_core.data()), 0);
    std::vector<bool> present(in_core.size());
    for (std::size_t i = 0; i < in_core.size(); ++i) present[i] = (in_core[i] & 1) != 0;
    return present;
  }
  static bool All(const std::vector<bool>& pages) {
    for (bool page : pages) if (!page) return false;
    return true;
  }
  static bool None(const std::vector<bool>& pages) {
    for (bool page : pages) if (page) return false;
    return true;
  }

  Env& env_ = Env::Default();
  char* block_ = nullptr;
};

TEST_F(Prefault, MakesTheSpanPresentWithoutATouchAndNothingBeyondItsLargePages) {
#ifdef INSET_EMULATOR
  GTEST_SKIP() << "qemu-user 7.2 takes madvise(MADV_POPULATE_WRITE) as a hint it may ignore: "
                  "it returns success and makes no page present";
#endif
  // A span that neither starts nor ends on a page: the work covers the
  // pages it touches, and at most the large pages around them.
  const std::size_t begin = 5 * kMiB + 123;
  const std::size_t end = 37 * kMiB + 77;
  ASSERT_TRUE(env_.memory().StartPrefault(block_ + begin, end - begin));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!All(Present(4 * kMiB + 4096, 38 * kMiB - 4096)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  env_.memory().StopPrefault();
  EXPECT_TRUE(All(Present(4 * kMiB + 4096, 38 * kMiB - 4096)));
  const std::size_t below = begin / kLargePage * kLargePage;
  const std::size_t above = (end + kLargePage - 1) / kLargePage * kLargePage;
  EXPECT_TRUE(None(Present(0, below)));
  EXPECT_TRUE(None(Present(above, kBlock)));
}

TEST_F(Prefault, LeavesEveryByteAsTheCallerWroteIt) {
  const auto pattern = [](std::size_t i) { return static_cast<char>((i * 131) >> 3); };
  ASSERT_TRUE(env_.memory().StartPrefault(block_, kBlock));
  for (std::size_t i = 0; i < kBlock; ++i) block_[i] = pattern(i);
  env_.memory().StopPrefault();
  for (std::size_t i = 0; i < kBlock; ++i) {
    ASSERT_EQ(block_[i], pattern(i)) << "byte " << i;
  }
}

TEST_F(Prefault, RunsOneAtATimeAndStopsIdempotently) {
  ASSERT_TRUE(env_.memory().StartPrefault(block_, kBlock / 2));
  EXPECT_FALSE(env_.memory().StartPrefault(block_ + kBlock / 2, kBlock / 2));
  env_.memory().StopPrefault();
  env_.memory().StopPrefault();
  EXPECT_TRUE(env_.memory().StartPrefault(block_ + kBlock / 2, kBlock / 2));
  env_.memory().StopPrefault();
}

// The worker runs beside the caller, one at a time, with every signal
// blocked (a request to end the process, or the hold on one, stays with the
// main thread), and its work is done once JoinWorker returns.
TEST(PosixEnvWorker, RunsBesideTheCallerOneAtATimeWithSignalsBlocked) {
  Env& env = Env::Default();
  struct Work {
    std::atomic<bool> go{false};
    pthread_t thread{};
    bool sigint_blocked = false;
    bool sigterm_blocked = false;
    bool done = false;
  } work;
  const auto run = [](void* context) {
    auto& w = *static_cast<Work*>(context);
    while (!w.go.load()) std::this_thread::yield();
    w.thread = pthread_self();
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    w.sigint_blocked = sigismember(&mask, SIGINT) == 1;
    w.sigterm_blocked = sigismember(&mask, SIGTERM) == 1;
    w.done = true;
  };
  ASSERT_TRUE(env.threads().StartWorker(run, &work));
  EXPECT_FALSE(env.threads().StartWorker(run, &work));
  work.go.store(true);
  env.threads().JoinWorker();
  env.threads().JoinWorker();
  EXPECT_TRUE(work.done);
  EXPECT_FALSE(pthread_equal(work.thread, pthread_self()));
  EXPECT_TRUE(work.sigint_blocked);
  EXPECT_TRUE(work.sigterm_blocked);
  // Joined, the next may start.
  Work again;
  again.go.store(true);
  ASSERT_TRUE(env.threads().StartWorker(run, &again));
  env.threads().JoinWorker();
  EXPECT_TRUE(again.done);
}

// What another process would meet, through an open file description of
// the test's own: whether it could take a lock of each kind.
struct LocksFree {
  bool record;
  bool flock;
};

LocksFree TryLocks(const std::string& path, bool exclusive) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return {false, false};
  struct flock record {};
  record.l_type = exclusive ? F_WRLCK : F_RDLCK;
  record.l_whence = SEEK_SET;
  LocksFree free{fcntl(fd, F_OFD_SETLK, &record) == 0,
                 flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0};
  close(fd);
  return free;
}

TEST(PosixEnvLocks, InputAndOutputHoldBothKindsWithoutConflictOfTheirOwn) {
  const inset_test::ScratchDir scratch("inset_locks");
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/f.txt";
  Env& env = Env::Default();
  OsError error = 0;
  bool created = false;

  // Taking the second kind after the first on the same file does not
  // trip over the first.
  FileHandle out = env.file_system().CreateForWriting(path, {}, &created, &error);
  ASSERT_NE(out, kNoFile) << error;
  EXPECT_FALSE(TryLocks(path, false).record);
  EXPECT_FALSE(TryLocks(path, false).flock);
  env.open_files().Close(out);

  const FileHandle reading = env.file_system().OpenForReading(path, &error);
  ASSERT_NE(reading, kNoFile) << error;
  const LocksFree shared = TryLocks(path, false);
  EXPECT_TRUE(shared.record && shared.flock);
  const LocksFree exclusive = TryLocks(path, true);
  EXPECT_FALSE(exclusive.record);
  EXPECT_FALSE(exclusive.flock);
  // The same file as input and output, one after the other, as a run in
  // place has it.
  const FileState read_state = env.open_files().StateOf(reading);
  env.open_files().Close(reading);
  out = env.file_system().CreateForWriting(path, read_state, &created, &error);
  EXPECT_NE(out, kNoFile) << error;
  env.open_files().Close(out);
  std::filesystem::remove_all(dir);
}

// A run in place reads the file, lets it go, and opens it again to write:
// an append that waited for the input's lock and came in between would be
// lost under the rewrite, so the open refuses it as a held lock is refused,
// and changes nothing.
TEST(PosixEnvLocks, RewriteOfTheInputChangedSinceItWasReadIsRefused) {
  const inset_test::ScratchDir scratch("inset_changed");
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/f.txt";
  const std::string other = dir + "/g.txt";
  Env& env = Env::Default();
  OsError error = 0;
  bool created = false;
  const auto write = [](const std::string& name, const char* bytes, int flags) {
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | flags, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes, std::strlen(bytes)), static_cast<ssize_t>(std::strlen(bytes)));
    close(fd);
  };
  write(path, "old line\n", O_TRUNC);
  write(other, "other\n", O_TRUNC);

  const FileHandle reading = env.file_system().OpenForReading(path, &error);
  ASSERT_NE(reading, kNoFile) << error;
  const FileState read_state = env.open_files().StateOf(reading);
  EXPECT_TRUE(read_state.known && read_state.on_disk);
  env.open_files().Close(reading);
  write(path, "appended\n", O_APPEND);

  EXPECT_EQ(env.file_system().CreateForWriting(path, read_state, &created, &error), kNoFile);
  EXPECT_EQ(error, static_cast<OsError>(EAGAIN));
  // Another file is not the input, whatever the input did.
  const FileHandle out = env.file_system().CreateForWriting(other, read_state, &created, &error);
  EXPECT_NE(out, kNoFile) << error;
  EXPECT_FALSE(created);
  env.open_files().Close(out);
  std::string bytes(64, '\0');
  const int fd = open(path.c_str(), O_RDONLY);
  bytes.resize(static_cast<std::size_t>(read(fd, bytes.data(), bytes.size())));
  close(fd);
  EXPECT_EQ(bytes, "old line\nappended\n");
  std::filesystem::remove_all(dir);
}


// Every module loaded and each of its loaded segments, as the loader lists
// them now: each names its module (the executable by its own file name),
// with the offset from the module's lowest segment. No module holds the
// null page.
TEST(PosixEnvModules, ModuleOfNamesEveryLoadedModuleAndTheOffsetFromItsStart) {
  struct Expected {
    const void* address;
    std::string name;
    std::uint32_t offset;
  };
  std::vector<Expected> expected;
  const auto list = [](dl_phdr_info* module, std::size_t, void* data) {
    auto& into = *static_cast<std::vector<Expected>*>(data);
    std::uintptr_t lowest = UINTPTR_MAX;
    for (int i = 0; i < module->dlpi_phnum; ++i) {
      if (module->dlpi_phdr[i].p_type == PT_LOAD) {
        lowest = std::min<std::uintptr_t>(lowest,
                                          module->dlpi_addr + module->dlpi_phdr[i].p_vaddr);
      }
    }
    const std::string path = module->dlpi_name;
    const std::string name = path.empty()
        ? std::filesystem::read_symlink("/proc/self/exe").filename().string()
        : std::filesystem::path(path).filename().string();
    for (int i = 0; i < module->dlpi_phnum; ++i) {
      const ElfW(Phdr)& segment = module->dlpi_phdr[i];
      if (segment.p_type != PT_LOAD) continue;
      const std::uintptr_t start = module->dlpi_addr + segment.p_vaddr;
      // Its first byte, one in the middle and its last.
      for (const std::uintptr_t at :
           {start, start + segment.p_memsz / 2, start + segment.p_memsz - 1}) {
        into.push_back({reinterpret_cast<const void*>(at), name,
                        static_cast<std::uint32_t>(at - lowest)});
      }
    }
    return 0;
  };
  dl_iterate_phdr(list, &expected);
  // This program is linked dynamically: the C library is a module apart.
  ASSERT_TRUE(std::any_of(expected.begin(), expected.end(),
                          [](const Expected& e) { return e.name == "libc.so.6"; }));

  Env& env = Env::Default();
  for (const Expected& e : expected) {
    char name[261];
    std::uint32_t offset = 0;
    ASSERT_TRUE(env.failure_output().ModuleOf(e.address, name, sizeof name, &offset)) << e.address;
    EXPECT_EQ(name, e.name) << e.address;
    EXPECT_EQ(offset, e.offset) << e.name << " " << e.address;
  }
  char name[261];
  std::uint32_t offset = 7;
  EXPECT_FALSE(env.failure_output().ModuleOf(nullptr, name, sizeof name, &offset));
  EXPECT_EQ(offset, 7u);
}

}  // namespace
}  // namespace inset
