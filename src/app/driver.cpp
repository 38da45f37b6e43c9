#include "app/driver.h"

#include <cstdint>
#include <utility>

#include "app/command_line.h"
#include "lines/line_list.h"

namespace inset {
namespace {

constexpr std::string_view kIndent = " ";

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
  for (std::int64_t i = 0; i < count; ++i) {
    // The indented line is handed over as its two parts, so that no line is
    // copied to form it.
    lines.Put(i, kIndent, lines.Get(i));
  }

  std::move(lines).SaveToFile(Argument(env, 2));
}

}  // namespace inset
