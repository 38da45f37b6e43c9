// Cutting arguments out of one command-line text, where the OS hands the
// process its command line whole (Windows) rather than already split.
#pragma once

#include <functional>
#include <string>

namespace inset {

// Steps from the character at `p` to the next one: one byte, or two for a
// lead byte of a double-byte code page. Never steps past the zero at the end.
using NextCharFn = std::function<const char*(const char* p)>;

// Argument k (k >= 1) of the zero-terminated `command_line`; the program's
// own name, the first token, is argument 0 and never given. Empty when
// absent.
//
// Tokens are separated by bytes 0x01 to 0x20. A double quote opens a stretch
// that runs to the next double quote (or the end) and joins the text around
// it; the quotes themselves are dropped, and a backslash is an ordinary byte.
// Two double quotes where a token would start are skipped, so an empty
// quoted argument vanishes.
std::string ArgumentFromCommandLine(const char* command_line, int k,
                                    const NextCharFn& next);

}  // namespace inset
