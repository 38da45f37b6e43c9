#include "app/driver.h"

#include <cstdint>

#include "app/command_line.h"
#include "lines/line_list.h"

namespace inset {
namespace {

constexpr char kIndent = ' ';

}  // namespace

std::string Argument(Env& env, int k) {
  if (const char* text = env.CommandLineText()) {
    return ArgumentFromCommandLine(
        text, k, [&env](const char* p) { return env.NextChar(p); });
  }
  return std::string(env.SplitArgument(k));
}

void Run(Env& env) {
  TStringList lines(env);
  lines.LoadFromFile(Argument(env, 1));

  const std::int64_t count = lines.Count();
  // One buffer for every indented line: it grows to the longest line and
  // is then reused, instead of a fresh string for each line.
  std::string indented;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string_view line = lines.Get(i);
    indented.assign(1, kIndent);
    indented.append(line);
    lines.Put(i, indented);
  }

  lines.SaveToFile(Argument(env, 2));
}

}  // namespace inset
