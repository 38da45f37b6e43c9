/*
 * Checks, through an environment that records prefault calls, that PrefaultScope asks for a
 * prefault only for spans of at least kLeast, hands on the span unchanged, and stops at scope end
 * only a prefault that started.
 */
#include "lines/large_buffer.h"

#include <cstddef>

#include <gtest/gtest.h>

#include "platform/inert_env.h"

namespace inset {
namespace {

class PrefaultRecorder : public InertEnv {
 public:
  explicit PrefaultRecorder(bool can) : can_(can) {}
  // Counts the start and keeps its span; can_ decides whether it succeeds.
  bool StartPrefault(void* begin, std::size_t size) override {
    ++starts_;
    begin_ = begin;
    size_ = size;
    return can_;
  }
  void StopPrefault() override { ++stops_; }

  bool can_;
  int starts_ = 0;
  int stops_ = 0;
  void* begin_ = nullptr;
  std::size_t size_ = 0;
};

TEST(PrefaultScope, AsksOnlyForLargeSpansAndStopsWhatStarted) {
  struct Case {
    std::size_t size;
    bool can;
    int starts;
    int stops;
  };
  constexpr std::size_t kLeast = PrefaultScope::kLeast;
  // Sizes on each side of kLeast, and a large span whose start fails.
  const Case cases[] = {
      {0, true, 0, 0},
      {kLeast - 1, true, 0, 0},  // a thread would cost more than it saves
      {kLeast, true, 1, 1},
      {64 * kLeast, true, 1, 1},
      {64 * kLeast, false, 1, 0},  // nothing started: nothing to stop
  };
  char byte = 0;
  for (const Case& c : cases) {
    PrefaultRecorder env(c.can);
    {
      const PrefaultScope scope(env, &byte, c.size);
      // Nothing is stopped while the scope lives.
      EXPECT_EQ(env.stops_, 0) << c.size;
    }
    EXPECT_EQ(env.starts_, c.starts) << c.size;
    EXPECT_EQ(env.stops_, c.stops) << c.size;
    // The span is recorded only when a start was asked for.
    if (c.starts != 0) {
      EXPECT_EQ(env.begin_, &byte);
      EXPECT_EQ(env.size_, c.size);
    }
  }
}

}  // namespace
}  // namespace inset
