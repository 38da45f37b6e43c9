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

  // The spaces are in the list's store already: the load lays out every
  // line behind a spare byte that holds a space. Handed the indent and the
  // line as it stands, Put only notes that the line has taken that byte;
  // no byte is copied or written, and the save writes the store as it is.
  const std::int64_t count = lines.Count();
  for (std::int64_t i = 0; i < count; ++i) {
    lines.Put(i, kIndent, lines.Get(i));
  }

  std::move(lines).SaveToFile(Argument(env, 2));
}

}  // namespace inset
