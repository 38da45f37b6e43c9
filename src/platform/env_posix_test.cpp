/*
 * Tests the Env prefault calls against a 64 MiB block from AllocateLarge, which the fixture
 * allocates before each test and frees after stopping any prefault. Each test starts a prefault
 * over a span and then checks one of three things: which pages mincore reports as resident, that
 * bytes written during the prefault survive it, or that a second start is refused while one is
 * running.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env.h"

namespace inset {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kBlock = 64 * kMiB;
constexpr std::size_t kLargePage = 2 * kMiB;

class Prefault : public ::testing::Test {
 protected:
  void SetUp() override {
    block_ = static_cast<char*>(env_.AllocateLarge(kBlock));
    ASSERT_NE(block_, nullptr);
  }
  void TearDown() override {
    // Stopping first ensures no prefault work is still touching the block when it is freed.
    env_.StopPrefault();
    env_.FreeLarge(block_, kBlock);
  }

  // Whether each page of [begin, end) of the block is in memory.
  std::vector<bool> Present(std::size_t begin, std::size_t end) const {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // One entry per whole page, so a length that is not a page multiple drops its last partial
    // page.
    std::vector<unsigned char> in_core((end - begin) / page);
    EXPECT_EQ(mincore(block_ + begin, end - begin, in_core.data()), 0);
    std::vector<bool> present(in_core.size());
    // Bit 0 of each mincore byte marks the page as resident.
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
  // A span that neither starts nor ends on a page: the work covers the
  // pages it touches, and at most the large pages around them.
  const std::size_t begin = 5 * kMiB + 123;
  const std::size_t end = 37 * kMiB + 77;
  ASSERT_TRUE(env_.StartPrefault(block_ + begin, end - begin));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The polled range runs from 4 MiB + 4096 to 38 MiB − 4096, which covers every page the span
  // touches and stays inside its surrounding large pages.
  while (!All(Present(4 * kMiB + 4096, 38 * kMiB - 4096)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  env_.StopPrefault();
  EXPECT_TRUE(All(Present(4 * kMiB + 4096, 38 * kMiB - 4096)));
  // For this span, below rounds down to 4 MiB and above rounds up to 38 MiB.
  const std::size_t below = begin / kLargePage * kLargePage;
  const std::size_t above = (end + kLargePage - 1) / kLargePage * kLargePage;
  EXPECT_TRUE(None(Present(0, below)));
  EXPECT_TRUE(None(Present(above, kBlock)));
}

TEST_F(Prefault, LeavesEveryByteAsTheCallerWroteIt) {
  const auto pattern = [](std::size_t i) { return static_cast<char>((i * 131) >> 3); };
  ASSERT_TRUE(env_.StartPrefault(block_, kBlock));
  // These writes may overlap the running prefault, which must not overwrite them.
  for (std::size_t i = 0; i < kBlock; ++i) block_[i] = pattern(i);
  env_.StopPrefault();
  for (std::size_t i = 0; i < kBlock; ++i) {
    ASSERT_EQ(block_[i], pattern(i)) << "byte " << i;
  }
}

TEST_F(Prefault, RunsOneAtATimeAndStopsIdempotently) {
  ASSERT_TRUE(env_.StartPrefault(block_, kBlock / 2));
  // Refused because the first prefault is still running.
  EXPECT_FALSE(env_.StartPrefault(block_ + kBlock / 2, kBlock / 2));
  env_.StopPrefault();
  env_.StopPrefault();
  EXPECT_TRUE(env_.StartPrefault(block_ + kBlock / 2, kBlock / 2));
  env_.StopPrefault();
}

}  // namespace
}  // namespace inset
