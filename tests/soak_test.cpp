// Thousands of small random inputs through the built executable, each
// output held against a model of the line rules that is plain enough to be
// right at a glance. The inputs come from a seed, so a failing case can be
// run again: set INSET_SOAK_SEED to the seed the failure shows. The cases
// are dealt round to a few shards, which ctest runs side by side: under the
// emulator or the sanitizers a run of the tool costs ten times a native one.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "scratch_dir.h"
#include "run_tool.h"
#include "shown.h"

namespace {

namespace fs = std::filesystem;
using inset_test::ReadFile;
using inset_test::RunTool;
using inset_test::ShownRun;
using inset_test::ToolOptions;
using inset_test::ToolResult;

constexpr std::uint64_t kDefaultSeed = 0x5EED'1D3A'2024'0611;
constexpr int kCases = 3000;
constexpr int kShards = 4;
constexpr std::size_t kMaxInputSize = 200;

// CR LF, CR or LF ends a line; 0x00 ends the text; a last line without a
// line end counts when it is not empty. Each line comes out as a space, the
// line, CR LF.
std::string Model(const std::string& input) {
  std::string output;
  std::string line;
  for (std::size_t i = 0; i < input.size() && input[i] != '\0'; ++i) {
    const char c = input[i];
    if (c != '\r' && c != '\n') {
      line += c;
      continue;
    }
    output += " " + line + "\r\n";
    line.clear();
    if (c == '\r' && i + 1 < input.size() && input[i + 1] == '\n') ++i;
  }
  if (!line.empty()) output += " " + line + "\r\n";
  return output;
}

// The seed from INSET_SOAK_SEED (decimal, or hexadecimal after 0x), or the
// default; nullopt for a value that is not a number.
std::optional<std::uint64_t> Seed() {
  const char* text = std::getenv("INSET_SOAK_SEED");
  if (text == nullptr || *text == '\0') return kDefaultSeed;
  char* end = nullptr;
  errno = 0;
  const unsigned long long seed = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || *text == '-') return std::nullopt;
  return seed;
}

// Raw engine output only, never a standard distribution, whose results
// differ between libraries: a seed names the same inputs everywhere.
class Inputs {
 public:
  explicit Inputs(std::uint64_t seed) : engine_(seed) {}

  std::string Next() {
    // Mostly line ends, a zero now and then, and bytes of every value
    // among them; about every other input has no zero at all, so that its
    // whole length counts.
    static const std::string kCommon = "\r\r\r\r\n\n\n\n    aaabbz";
    const bool zeros = Below(2) == 0;
    const std::size_t size =
        Below(8) == 0 ? Below(5) : Below(kMaxInputSize + 1);
    std::string input;
    for (std::size_t i = 0; i < size; ++i) {
      const std::uint64_t pick = Below(40);
      if (pick == 0) {
        input += zeros ? '\0' : 'q';
      } else if (pick < 4) {
        input += static_cast<char>(Below(256));
      } else {
        input += kCommon[Below(kCommon.size())];
      }
    }
    return input;
  }

 private:
  std::size_t Below(std::uint64_t bound) {
    return static_cast<std::size_t>(engine_() % bound);
  }

  std::mt19937_64 engine_;
};

#ifdef INSET_SANITIZE
// LeakSanitizer's check at exit is most of the cost of a sanitized run (it
// stops the process and walks its memory: 50 ms of 70 here). Every case
// here is a complete run, whose allocations are the same whatever the
// bytes: every case keeps the address and undefined-behaviour checks, one
// in ten the leak check too.
constexpr int kLeakCheckEvery = 10;

class LeakCheck {
 public:
  LeakCheck() {
    const char* options = std::getenv("ASAN_OPTIONS");
    if (options != nullptr) saved_ = options;
  }
  ~LeakCheck() { Set(true); }
  LeakCheck(const LeakCheck&) = delete;
  LeakCheck& operator=(const LeakCheck&) = delete;

  // For the runs started from now on; the last option of a name counts.
  void Set(bool on) {
    const std::string options = on ? saved_ : saved_ + ":detect_leaks=0";
    if (on && saved_.empty()) {
      unsetenv("ASAN_OPTIONS");
    } else {
      setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
  }

 private:
  std::string saved_;
};
#endif

class Soak : public testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_FALSE(scratch_.path().empty()) << "no scratch directory"; }

  const inset_test::ScratchDir scratch_{"inset_soak"};
  const fs::path dir_ = scratch_.path();
};

TEST_P(Soak, RandomInputsComeOutAsTheModelSays) {
  const int shard = GetParam();
  const std::optional<std::uint64_t> seed = Seed();
  ASSERT_TRUE(seed.has_value()) << "INSET_SOAK_SEED is not a number: "
                                << std::getenv("INSET_SOAK_SEED");
  Inputs inputs(*seed);
  ToolOptions options;
  options.working_directory = dir_.string();
  const fs::path in_path = dir_ / "in.txt";
  const fs::path out_path = dir_ / "out.txt";
#ifdef INSET_SANITIZE
  LeakCheck leak_check;
#endif

  for (int number = 0; number < kCases; ++number) {
    // Every shard draws every input, so that a case is the same whichever
    // shards run.
    const std::string input = inputs.Next();
    if (number % kShards != shard) continue;
#ifdef INSET_SANITIZE
    leak_check.Set(number / kShards % kLeakCheckEvery == 0);
#endif
    {
      std::ofstream in(in_path, std::ios::binary | std::ios::trunc);
      in.write(input.data(), static_cast<std::streamsize>(input.size()));
      ASSERT_TRUE(in.good());
    }
    // The output of the case before must not pass for this one's.
    std::error_code ignored;
    fs::remove(out_path, ignored);

    const ToolResult result = RunTool(INSET_EXE, {"inset", "in.txt", "out.txt"}, options);
    const std::optional<std::string> output = ReadFile(out_path.string());
    const std::string expected = Model(input);
    const bool ran = result.start_error == 0 && result.exited &&
                     result.exit_status == 0 && result.out.empty() &&
                     result.err.empty();
    ASSERT_TRUE(ran && output == expected)
        << "INSET_SOAK_SEED=" << *seed << ", case " << number << " of " << kCases
        << "\ninput    " << Shown(input) << "\nexpected " << Shown(expected)
        << "\noutput   " << (output ? Shown(*output) : "<no file>")
        << "\nrun      " << ShownRun(result);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, Soak, testing::Range(0, kShards));

}  // namespace
