// Failure at every point: the sweep probe (inset with chosen allocations or
// file calls made to fail) is run with its Nth point failing, for N = 1, 2,
// ... until a run passes fewer than N points and so completes. Every run in
// between must end with the one report that fits the point that failed,
// exit status 1 and nothing on standard output, and must leave every file
// the failure should have spared as it was. A failure the tool gets past (a
// close, a size it can do without, a large block it can take smaller) must
// still give exactly the output of a complete run, and the other way it then
// takes is swept in turn.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "run_tool.h"
#include "scratch_dir.h"
#include "shown.h"

namespace {

namespace fs = std::filesystem;
using inset_test::BuiltProgram;
using inset_test::ReadFile;
using inset_test::RunTool;
using inset_test::ToolOptions;
using inset_test::ToolResult;

// A run that never ends its sweep is a fault of its own.
constexpr int kMaxPoints = 10000;

// Files in the scratch directory: name -> bytes.
using Tree = std::map<std::string, std::string>;


std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  return {std::istream_iterator<std::string>(in), {}};
}

bool IsAllocation(const std::string& kind) { return kind == "new" || kind == "mmap"; }

// ---------------------------------------------------------------------------
// What a failure at each kind of point must give. The OS texts are those of
// the error codes the probe fails each call with.

struct Report {
  std::string class_name;
  std::string message;  // "{in}" and "{out}": the full paths of the files
};

// What a failed point may leave of the output, beyond what every failure
// may (see FilesSpared).
enum class Output {
  kAsAnyFailure,
  // Exactly as it was, or absent when it was: the room for the output is
  // secured before a byte of it changes, and a file made for the run is
  // taken back.
  kAsItWas,
  // The cut at the end failed: the whole new output may stand in front of
  // what the old one had beyond it.
  kMayKeepOldTail,
};

struct PointRule {
  const char* kind;
  std::optional<Report> report;  // none: the run must complete all the same
  // The tool may instead get past the failure: the run must then complete
  // with exactly the output of a run without it.
  bool may_complete;
  Output output = Output::kAsAnyFailure;
};

const Report kOutOfMemory{"EOutOfMemory", "Out of memory"};
const Report kWriteError{"EWriteError", "Stream write error"};

const PointRule kPointRules[] = {
    {"new", kOutOfMemory, false},
    // A large block that the OS refuses may be asked for again, smaller.
    {"mmap", kOutOfMemory, true},
    {"open-in", Report{"EFOpenError", "Cannot open file \"{in}\". Permission denied"}, false},
    // The directory check may be done without (a directory still fails at
    // its read), and what the input was when its reading began (a run in
    // place then cannot tell a change), but not the size: read from
    // wherever the file stands, the input would come out empty.
    {"fstat-in", Report{"EReadError", "Stream read error"}, true},
    // Whether the input's file system keeps it in memory; whether OUT's
    // directory is the kernel's (/proc), or kept in memory, where an
    // output larger than memory would be built beside OUT: without it, OUT
    // is opened by its name, to be written over, and an output on disk is
    // built in the temporary directory.
    {"fstatfs-in", std::nullopt, true},
    {"lock-in",
     Report{"EFOpenError", "Cannot open file \"{in}\". Resource temporarily unavailable"},
     false},
    {"flock-in",
     Report{"EFOpenError", "Cannot open file \"{in}\". Resource temporarily unavailable"},
     false},
    {"read", Report{"EReadError", "Stream read error"}, false},
    {"close-in", std::nullopt, true},
    {"open-out", Report{"EFCreateError", "Cannot create file \"{out}\". Permission denied"},
     false},
    // OUT held for reading, so that another's writer can be seen: without
    // it, OUT is held as the create opened it, and written over.
    {"hold-out", std::nullopt, true},
    {"lock-out",
     Report{"EFCreateError",
            "Cannot create file \"{out}\". Resource temporarily unavailable"},
     false},
    {"flock-out",
     Report{"EFCreateError",
            "Cannot create file \"{out}\". Resource temporarily unavailable"},
     false},
    // Whether the output is the input, unchanged, must be known; the rest
    // of what fstat tells of it may be done without, as long as the output
    // still ends up holding the new text and nothing after it.
    {"fstat-out", Report{"EFCreateError", "Cannot create file \"{out}\". Input/output error"},
     true},
    // Whether the output's file system keeps it in memory or copies on
    // write: without it, the reservation alone stands.
    {"fstatfs-out", std::nullopt, true},
    // No room for the output (the probe says ENOSPC).
    {"reserve", kWriteError, false, Output::kAsItWas},
    {"write", kWriteError, false},
    {"truncate", kWriteError, false, Output::kMayKeepOldTail},
    // Some file systems tell of a failed write only at the close.
    {"close-out", kWriteError, false},
    // An output built on disk: no file to build it in, beside OUT or then
    // in the temporary directory, is out of memory; no room for it, or a
    // failed write to it, is a full disk; each found before OUT is
    // touched. Sending its steps to the disk early and punching out what
    // has been copied only spare memory and room: the run goes on.
    {"open-temp", kOutOfMemory, true, Output::kAsItWas},
    {"reserve-temp", kWriteError, false, Output::kAsItWas},
    {"pwrite", kWriteError, false, Output::kAsItWas},
    {"sync-range", std::nullopt, true},
    {"punch", std::nullopt, true},
    // The new file that takes OUT's place: where the directory refuses it,
    // an existing OUT is written over instead, and a new one cannot be
    // made. Put in place by a link (a new OUT) or a rename (over OUT): a
    // failure leaves OUT as it was.
    // Without room for the replacement, an existing OUT is written over.
    {"reserve-replacement", kWriteError, true},
    // OUT's own close, after its replacement took its place: nothing was
    // written through it (but where OUT was written over instead).
    {"close-old", kWriteError, true},
    {"open-replacement",
     Report{"EFCreateError", "Cannot create file \"{out}\". Permission denied"}, true},
    {"close-dropped", std::nullopt, true},
    {"link", Report{"EFCreateError", "Cannot create file \"{out}\". Input/output error"},
     false, Output::kAsItWas},
    {"rename", Report{"EFCreateError", "Cannot create file \"{out}\". Input/output error"},
     false, Output::kAsItWas},
};

const PointRule* RuleFor(const std::string& kind) {
  for (const PointRule& rule : kPointRules) {
    if (kind == rule.kind) return &rule;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The inputs swept.

struct SweepCase {
  const char* name;
  Tree before;
  std::vector<std::string> args;  // "{dir}": the scratch directory
  std::string in;                 // the files the arguments name
  std::string out;
  std::string output;  // OUT after a complete run
  // Kinds of point a complete run must pass: a probe whose wrapping missed
  // a call would otherwise sweep nothing and pass.
  std::vector<std::string> reached;
  // What the run is told of the machine's memory (/proc/meminfo, through
  // the probe's INSET_PROC); empty: the machine's own.
  std::string meminfo;
  // Whether a failure the run gets past has the points after it swept in
  // turn: a case of hundreds of points would take hours so.
  bool deep = true;
};

// Those of a run that replaces an existing OUT.
const std::vector<std::string> kEveryCall = {
    "open-in", "fstat-in", "lock-in", "flock-in", "read", "close-in", "open-out",
    "hold-out", "lock-out", "flock-out", "fstat-out", "fstatfs-out", "open-replacement",
    "reserve-replacement", "write", "truncate", "link", "rename", "close-out", "close-old"};

std::vector<std::string> With(std::vector<std::string> kinds,
                              const std::vector<std::string>& more) {
  kinds.insert(kinds.end(), more.begin(), more.end());
  return kinds;
}

std::vector<std::string> Without(std::vector<std::string> kinds, const std::string& kind) {
  kinds.erase(std::remove(kinds.begin(), kinds.end(), kind), kinds.end());
  return kinds;
}

const SweepCase kSweepCases[] = {
    {"MixedLineEnds",
     {{"in.txt", "one\r\ntwo\rthree\nfour\r\n\nlast"}},
     {"{dir}/in.txt", "{dir}/out.txt"},
     "in.txt",
     "out.txt",
     " one\r\n two\r\n three\r\n four\r\n \r\n last\r\n",
     // A new OUT is not opened: it is made whole, and named last.
     {"open-in", "fstat-in", "lock-in", "flock-in", "read", "close-in",
      "open-replacement", "fstat-out", "fstatfs-out", "reserve-replacement", "write",
      "truncate", "link", "close-out", "new", "mmap"},
     "",
     true},
    // One file through two different names: it is read whole and closed
    // before it is created again, and ends up indented once.
    {"SameFile",
     {{"f.txt", "a\nb\r\rc\r\n"}},
     {"{dir}/f.txt", "f.txt"},
     "f.txt",
     "f.txt",
     " a\r\n b\r\n \r\n c\r\n",
     With(kEveryCall, {"new", "mmap"}),
     "",
     true},
    // Longer than the new output: none of its old bytes may stay.
    {"OutputExists",
     {{"in.txt", "x\ny"}, {"out.txt", std::string(300, 'o') + "\r\n"}},
     {"in.txt", "{dir}/out.txt"},
     "in.txt",
     "out.txt",
     " x\r\n y\r\n",
     With(kEveryCall, {"new", "mmap"}),
     "",
     true},
    // No size to go by: the input is read until it ends, and the output is
    // cut to nothing, with nothing to write or to find room for.
    {"EmptyInput",
     {{"in.txt", ""}, {"out.txt", "old output\n"}},
     {"in.txt", "out.txt"},
     "in.txt",
     "out.txt",
     "",
     {"open-in", "fstat-in", "lock-in", "flock-in", "read", "close-in", "open-out",
      "lock-out", "flock-out", "fstat-out", "truncate", "close-out", "mmap"},
     "",
     true},
};

// Lines of no, one and two bytes with every kind of line end, `size` bytes
// in all, built on disk: told of 45 MiB available, a run keeps 12 MiB free
// and does not take the text's 34 MiB in memory, and has the 32 MiB a run
// on disk needs. OUT exists, and is shorter than the new output.
SweepCase SpilledToDisk() {
  constexpr std::size_t kSize = std::size_t{34} << 20;
  const char* const kEnds[] = {"\n", "\r\n", "\r"};
  std::string input;
  std::string output;
  for (std::size_t i = 0; input.size() < kSize; ++i) {
    const std::string line(i % 3, static_cast<char>('a' + i % 26));
    // After a CR, a lone LF would join it: an empty line ends in CR LF.
    input += line + (line.empty() ? "\r\n" : kEnds[(i / 3) % 3]);
    output += " " + line + "\r\n";
  }
  return {"SpilledToDisk",
          {{"in.txt", input}, {"out.txt", "old output\n"}},
          {"in.txt", "out.txt"},
          "in.txt",
          "out.txt",
          output,
          // Built beside OUT, the file becomes OUT: none is made to
          // replace it, and nothing is written or copied to it but the
          // part last laid out.
          With(Without(Without(kEveryCall, "open-replacement"), "write"),
               {"new", "mmap", "open-temp", "reserve-temp", "pwrite", "sync-range"}),
          "MemTotal: 1048576 kB\nMemAvailable: 46080 kB\nSwapFree: 0 kB\n",
          false};
}

const SweepCase kSpilledCases[] = {SpilledToDisk()};

// A case shows as its name where a test reports its parameter.
void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

// ---------------------------------------------------------------------------

// The points made to fail, by number: allocations and file calls each
// counted from 1, in ascending order.
struct Failures {
  std::vector<int> allocations;
  std::vector<int> calls;

  Failures With(bool allocation, int n) const {
    Failures more = *this;
    (allocation ? more.allocations : more.calls).push_back(n);
    return more;
  }
  std::size_t size() const { return allocations.size() + calls.size(); }
};

std::string Listed(const std::vector<int>& numbers) {
  std::string listed;
  for (const int n : numbers) listed.append(listed.empty() ? "" : ",").append(std::to_string(n));
  return listed.empty() ? "0" : listed;
}

// One run of the probe and what it left.
struct ProbeRun {
  ToolResult result;
  std::vector<std::string> failed;  // the kinds made to fail
  std::vector<std::string> passed;  // every point, in order
  bool logged = false;
  Tree after;
};

std::string ShownRun(const ProbeRun& run) { return inset_test::ShownRun(run.result); }

std::string Joined(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) joined.append(joined.empty() ? "" : " ").append(word);
  return joined;
}

// The numbers of points of each kind a sweep went through.
struct Coverage {
  std::map<std::string, int> kinds;
  int points = 0;
  int recovered = 0;  // failed, yet the run completed

  Coverage& operator+=(const Coverage& other) {
    points += other.points;
    recovered += other.recovered;
    for (const auto& [kind, count] : other.kinds) kinds[kind] += count;
    return *this;
  }

  std::string Text() const {
    std::string shown = std::to_string(points) + " points (";
    for (const auto& [kind, count] : kinds) {
      if (shown.back() != '(') shown += ", ";
      shown += kind + " " + std::to_string(count);
    }
    return shown + "), " + std::to_string(recovered) + " completed all the same";
  }
};

class SweepTest : public testing::TestWithParam<SweepCase> {
 protected:
  void SetUp() override { ASSERT_FALSE(scratch_.path().empty()) << "no scratch directory"; }

  std::string Expand(std::string text) const {
    const SweepCase& c = GetParam();
    for (const auto& [mark, value] :
         {std::pair<std::string, std::string>{"{dir}", dir_},
          {"{in}", dir_ + "/" + c.in},
          {"{out}", dir_ + "/" + c.out}}) {
      for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
        text.replace(at, mark.size(), value);
      }
    }
    return text;
  }

  Tree Snapshot() const {
    Tree tree;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
      tree[entry.path().filename().string()] =
          ReadFile(entry.path().string()).value_or("<unreadable>");
    }
    return tree;
  }

  // The probe over a fresh copy of the case's files, `failures` failing.
  ProbeRun Probe(const Failures& failures) const {
    const SweepCase& c = GetParam();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    fs::remove(log_, ignored);
    fs::create_directory(dir_);
    for (const auto& [name, bytes] : c.before) {
      std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    }

    std::vector<std::string> argv{"inset"};
    for (const std::string& arg : c.args) argv.push_back(Expand(arg));
    ToolOptions options;
    options.working_directory = dir_;
    // The child inherits the environment; this test runs no other thread.
    const std::string proc = scratch_.path() + "/kernel";
    const std::string temp = scratch_.path() + "/tmp";
    std::optional<std::string> temp_before;
    if (!c.meminfo.empty()) {
      fs::create_directories(proc + "/proc");
      fs::create_directories(temp);
      std::ofstream(proc + "/proc/meminfo", std::ios::binary) << c.meminfo;
      setenv("INSET_PROC", proc.c_str(), 1);
      if (const char* before = getenv("TMPDIR")) temp_before = before;
      setenv("TMPDIR", temp.c_str(), 1);
    }
    setenv("INSET_FAIL_ALLOC", Listed(failures.allocations).c_str(), 1);
    setenv("INSET_FAIL_CALL", Listed(failures.calls).c_str(), 1);
    setenv("INSET_SWEEP_LOG", log_.c_str(), 1);
    ProbeRun run;
    run.result = RunTool(BuiltProgram(SWEEP_PROBE_EXE), argv, options);
    unsetenv("INSET_FAIL_ALLOC");
    unsetenv("INSET_FAIL_CALL");
    unsetenv("INSET_SWEEP_LOG");
    if (!c.meminfo.empty()) {
      unsetenv("INSET_PROC");
      if (temp_before) {
        setenv("TMPDIR", temp_before->c_str(), 1);
      } else {
        unsetenv("TMPDIR");
      }
      // Nothing of the temporary file is left, however the run ended.
      EXPECT_TRUE(fs::is_empty(temp)) << "the temporary directory holds a file";
    }

    if (const std::optional<std::string> log = ReadFile(log_)) {
      const std::size_t end = log->find('\n');
      if (end != std::string::npos && log->back() == '\n') {
        run.logged = true;
        run.failed = Words(log->substr(0, end));
        if (run.failed == std::vector<std::string>{"none"}) run.failed.clear();
        run.passed = Words(log->substr(end + 1));
      }
    }
    run.after = Snapshot();
    return run;
  }

  // The report of `report` exactly, exit status 1, nothing on stdout.
  testing::AssertionResult Reported(const ProbeRun& run, const Report& report) const {
    static const std::regex kOffset("[0-9A-F]{8}");
    const std::string head = "Exception " + report.class_name + " in module sweep_probe at ";
    const std::string tail = ".\r\n" + Expand(report.message) + ".\r\n\r\n";
    const std::string& err = run.result.err;
    if (run.result.start_error == 0 && run.result.exited &&
        run.result.exit_status == 1 && run.result.out.empty() &&
        err.size() == head.size() + 8 + tail.size() &&
        err.compare(0, head.size(), head) == 0 &&
        std::regex_match(err.substr(head.size(), 8), kOffset) &&
        err.compare(head.size() + 8, std::string::npos, tail) == 0) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << ShownRun(run) << "\n  expected exit status 1 and stderr "
           << Shown(head + "XXXXXXXX" + tail);
  }

  // The run completed: exit status 0, nothing printed, and the files as a
  // complete run leaves them.
  testing::AssertionResult Completed(const ProbeRun& run) const {
    const SweepCase& c = GetParam();
    Tree expected = c.before;
    expected[c.out] = c.output;
    if (run.result.start_error == 0 && run.result.exited &&
        run.result.exit_status == 0 && run.result.out.empty() &&
        run.result.err.empty() && run.after == expected) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << ShownRun(run) << "\n  files:\n" << ShownTree(run.after)
           << "  expected exit status 0, nothing printed, and files:\n"
           << ShownTree(expected);
  }

  // After a failed run: nothing changed that the failure should have
  // spared. The output is spared until its create has opened it; from then
  // on it keeps its old bytes (a new one stays empty) until the write,
  // after which it may instead hold a beginning of the new output, never a
  // mix of the two (but where a point's rule says otherwise). Every other file, the
  // input among them, is never changed.
  testing::AssertionResult FilesSpared(const ProbeRun& run) const {
    const SweepCase& c = GetParam();
    // Any point that failed on the way has its say: a report that then
    // runs out of memory changes nothing on disk.
    const auto failed = [&run](Output output) {
      return std::any_of(run.failed.begin(), run.failed.end(), [output](const std::string& kind) {
        return RuleFor(kind) != nullptr && RuleFor(kind)->output == output;
      });
    };
    if (failed(Output::kAsItWas) && run.after != c.before) {
      return testing::AssertionFailure()
             << "a failed reservation must leave every file as it was; files:\n"
             << ShownTree(run.after) << "  before:\n" << ShownTree(c.before);
    }
    const auto reached = [&run](const char* kind) {
      return std::find(run.passed.begin(), run.passed.end(), kind) != run.passed.end();
    };
    const bool output_opened =
        reached("open-out") &&
        std::find(run.failed.begin(), run.failed.end(), "open-out") == run.failed.end();
    Tree after = run.after;
    const auto old_output = c.before.find(c.out);
    const auto new_output = after.find(c.out);
    std::string why;
    if (output_opened && new_output != after.end()) {
      const bool unchanged =
          old_output != c.before.end() && new_output->second == old_output->second;
      const std::string old_tail =
          old_output != c.before.end() && old_output->second.size() > c.output.size()
              ? old_output->second.substr(c.output.size())
              : "";
      // The cut at the end changes the output too, an empty one included;
      // an output built on disk is copied into it.
      if ((reached("write") || reached("truncate")) && !unchanged) {
        const bool with_old_tail = failed(Output::kMayKeepOldTail) &&
                                   new_output->second == c.output + old_tail;
        if (!with_old_tail &&
            c.output.compare(0, new_output->second.size(), new_output->second) != 0) {
          why = "the output is not a beginning of the new output";
        }
        // Whatever it holds of that, it is looked at no further.
        after.erase(new_output);
        if (old_output != c.before.end()) after[c.out] = old_output->second;
      } else if (old_output == c.before.end() && new_output->second.empty()) {
        after.erase(new_output);
      }
    }
    if (why.empty() && after == c.before) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << (why.empty() ? "a file changed that should have been spared" : why)
           << "; files:\n" << ShownTree(run.after) << "  before:\n" << ShownTree(c.before);
  }

  // A run in which the points in `run.failed` were made to fail. Each but
  // the last was got past, or the run would not have reached the next: the
  // last decides the outcome. An allocation that fails while a failure is
  // being reported turns the report into that of exhausted memory. Returns
  // whether the run was as it must be.
  bool CheckFailedRun(const ProbeRun& run, const std::string& where) const {
    SCOPED_TRACE(where + ", failed: " + Joined(run.failed) + "; points passed: " +
                 Joined(run.passed));
    const PointRule* rule = run.failed.empty() ? nullptr : RuleFor(run.failed.back());
    if (rule == nullptr) {
      ADD_FAILURE() << "no rule for the failure: " << Joined(run.failed);
      return false;
    }
    std::vector<testing::AssertionResult> checks;
    if (run.result.exited && run.result.exit_status == 0) {
      for (const std::string& kind : run.failed) {
        if (RuleFor(kind) == nullptr || !RuleFor(kind)->may_complete) {
          checks.push_back(testing::AssertionFailure()
                           << "completed after a failed " << kind
                           << ", which it cannot get past: " << ShownRun(run));
        }
      }
      checks.push_back(Completed(run));
    } else if (!rule->report) {
      checks.push_back(testing::AssertionFailure() << "a failed " << rule->kind
                                                   << " must change nothing: " << ShownRun(run));
    } else {
      checks.push_back(Reported(run, *rule->report));
      checks.push_back(FilesSpared(run));
    }
    bool ok = true;
    for (const testing::AssertionResult& check : checks) {
      EXPECT_TRUE(check);
      ok = ok && static_cast<bool>(check);
    }
    return ok;
  }

  // The number of points of one sort among the first `count` points passed.
  static int CountOf(const std::vector<std::string>& passed, std::size_t count,
                     bool allocations) {
    int n = 0;
    for (std::size_t i = 0; i < std::min(count, passed.size()); ++i) {
      n += IsAllocation(passed[i]) == allocations ? 1 : 0;
    }
    return n;
  }

  // Where the Nth point of one sort lies among all the points passed;
  // passed.size() when there is none.
  static std::size_t IndexOf(const std::vector<std::string>& passed, int n,
                             bool allocations) {
    for (std::size_t i = 0; i < passed.size(); ++i) {
      if (IsAllocation(passed[i]) == allocations && --n == 0) return i;
    }
    return passed.size();
  }

  // Makes each point of one sort (allocations or file calls) fail in turn,
  // from the `first`th on, with `fixed` failing too, until a run passes
  // fewer. A failure that the run gets past opens another way, whose points
  // after it are swept likewise (one level deep: `deeper`). Every run's
  // points up to the one that failed must be those of the run that got
  // through: then every point of that run has been made to fail once.
  Coverage Sweep(const Failures& fixed, bool allocations, int first, bool deeper) {
    Coverage coverage;
    std::vector<ProbeRun> failing;
    for (int n = first;; ++n) {
      std::string where = (allocations ? "allocation " : "call ") + std::to_string(n);
      if (!fixed.calls.empty()) where += ", failing too: call " + Listed(fixed.calls);
      if (!fixed.allocations.empty()) {
        where += ", failing too: allocation " + Listed(fixed.allocations);
      }
      if (n - first >= kMaxPoints) {
        ADD_FAILURE() << where << ": no run got through after " << kMaxPoints << " points";
        return coverage;
      }
      ProbeRun run = Probe(fixed.With(allocations, n));
      if (!run.logged) {
        ADD_FAILURE() << where << ": the probe left no log; " << ShownRun(run);
        return coverage;
      }
      if (run.failed.size() <= fixed.size()) {
        // Fewer points than n: this run got through them all. With failures
        // fixed, it is the run their own sweep has already checked.
        if (fixed.size() == 0) {
          EXPECT_TRUE(Completed(run)) << where;
        }
        for (std::size_t i = 0; i < failing.size(); ++i) {
          const int swept = first + static_cast<int>(i);
          const std::vector<std::string>& earlier = failing[i].passed;
          const std::size_t upto = IndexOf(earlier, swept, allocations) + 1;
          EXPECT_TRUE(upto <= earlier.size() && upto <= run.passed.size() &&
                      std::equal(earlier.begin(),
                                 earlier.begin() + static_cast<std::ptrdiff_t>(upto),
                                 run.passed.begin()))
              << where << ": the run failing point " << swept
              << " took another way to it: " << Joined(earlier)
              << "\n  the run that got through: " << Joined(run.passed);
        }
        return coverage;
      }
      const bool right = CheckFailedRun(run, where);
      ++coverage.points;
      ++coverage.kinds[run.failed.back()];
      if (run.result.exited && run.result.exit_status == 0) {
        ++coverage.recovered;
        // A way that already went wrong would only show the same fault again.
        if (deeper && right) {
          coverage += Sweep(fixed.With(allocations, n), allocations, n + 1, false);
        }
      }
      failing.push_back(std::move(run));
    }
  }

  // How many points a sweep covered, in the test's result and on stdout.
  void Record(const char* key, const std::string& sweep, const Coverage& coverage) {
    RecordProperty(key, coverage.points);
    std::printf("[ SWEEP    ] %s, %s: %s\n", GetParam().name, sweep.c_str(),
                coverage.Text().c_str());
  }

  // The run with nothing failing, checked.
  ProbeRun CompleteRun() {
    ProbeRun complete = Probe({});
    EXPECT_TRUE(Completed(complete));
    for (const std::string& kind : GetParam().reached) {
      EXPECT_NE(std::find(complete.passed.begin(), complete.passed.end(), kind),
                complete.passed.end())
          << "a complete run passes no point of kind " << kind << ": "
          << Joined(complete.passed);
    }
    return complete;
  }

  const inset_test::ScratchDir scratch_{"inset_sweep"};
  const std::string dir_ = scratch_.path() + "/work";
  const std::string log_ = scratch_.path() + "/sweep.log";
};

TEST_P(SweepTest, EveryAllocationFails) {
  CompleteRun();
  Record("allocation_points", "allocations", Sweep({}, true, 1, GetParam().deep));
}

TEST_P(SweepTest, EveryFileCallFails) {
  CompleteRun();
  Record("file_call_points", "file calls", Sweep({}, false, 1, GetParam().deep));
}

// The failure of a file call is reported with a message formed from the
// file's full path and the OS text: memory that runs out meanwhile must
// give the report of exhausted memory, and the files stay as the failed
// call left them. A call failure the run gets past leads on to allocations
// of its own, which must fail cleanly too.
TEST_P(SweepTest, EveryAllocationAfterAFailedFileCallFails) {
  const ProbeRun complete = CompleteRun();
  const int calls = CountOf(complete.passed, complete.passed.size(), false);
  Coverage total;
  for (int call = 1; call <= calls; ++call) {
    // The allocations before the call are those of the complete run.
    const std::size_t at = IndexOf(complete.passed, call, false);
    const int before = CountOf(complete.passed, at, true);
    total += Sweep(Failures{}.With(false, call), true, before + 1, false);
  }
  Record("allocation_after_failed_call_points", "allocations after a failed file call",
         total);
}

INSTANTIATE_TEST_SUITE_P(Sweep, SweepTest, testing::ValuesIn(kSweepCases),
                         [](const testing::TestParamInfo<SweepCase>& row) {
                           return std::string(row.param.name);
                         });

// An output built on disk in a temporary file: each call of the way there,
// and of the copy into OUT, fails in turn. Only the first failure of each
// run (deep is off): hundreds of points, each a run of 34 MiB.
class SpilledSweepTest : public SweepTest {};

TEST_P(SpilledSweepTest, EveryFileCallFails) {
#ifdef INSET_EMULATOR
  GTEST_SKIP() << "under qemu-user each of its hundreds of runs takes seconds; the way it "
                  "sweeps is the same code on every processor";
#elif defined(INSET_SANITIZE)
  GTEST_SKIP() << "under the sanitizers its hundreds of runs of 34 MiB would add minutes to "
                  "CI's hour; the build without them sweeps it";
#endif
  CompleteRun();
  Record("file_call_points", "file calls", Sweep({}, false, 1, false));
}

TEST_P(SpilledSweepTest, EveryAllocationFails) {
#ifdef INSET_EMULATOR
  GTEST_SKIP() << "under qemu-user each of its runs takes seconds; the way it sweeps is the "
                  "same code on every processor";
#endif
  CompleteRun();
  Record("allocation_points", "allocations", Sweep({}, true, 1, false));
}

INSTANTIATE_TEST_SUITE_P(Sweep, SpilledSweepTest, testing::ValuesIn(kSpilledCases),
                         [](const testing::TestParamInfo<SweepCase>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
