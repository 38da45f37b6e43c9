// The two building blocks of every file-error message: the full path of the
// file and the OS's text for what went wrong.
#pragma once

#include <string>
#include <string_view>

#include "platform/env.h"

namespace inset {

// The OS's text without its trailing spaces, control bytes and full stops:
// the report adds the one full stop the sentence needs.
std::string_view TrimOsText(std::string_view text);

// `action` "file "<full path>". <OS text>", e.g.
// Cannot open file "/home/me/in.txt". No such file or directory
std::string FileErrorMessage(Env& env, std::string_view action,
                             const std::string& name, OsError error);

}  // namespace inset
