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
  if (const char* text = env.process().CommandLineText()) {
    return ArgumentFromCommandLine(text, k,
                                   [&env](const char* p) { return env.process().NextChar(p); });
  }
  return std::string(env.process().SplitArgument(k));
}

void Run(Env& env) {
  TStringList lines(env);
  // Known before the load, OUT is where an output too large for memory is
  // built, so that it need not be copied there.
  const std::string out = Argument(env, 2);
  lines.WillSaveTo(out);
  lines.LoadFromFile(Argument(env, 1));

  // The load lays out every line in the list's store as the output will
  // hold it: a spare byte in front of the line (holding, for a short line,
  // its length, so that Get finds the line's end without looking for it),
  // the line's bytes, and the CR LF after them. Handed the indent and the
  // line as it stands, Put writes the space into the spare byte; nothing
  // else is copied or written, and the save writes the store as it is.
  const std::int64_t count = lines.Count();
  for (std::int64_t i = 0; i < count; ++i) {
    lines.Put(i, kIndent, lines.Get(i));
  }

  std::move(lines).SaveToFile(out);
}

}  // namespace inset
