// Forming an absolute path by hand, where the OS offers no call for it.
#pragma once

#include <string>
#include <string_view>

namespace inset {

// `name` made absolute against the directory `cwd` (itself absolute), by
// text alone: empty and "." components go, ".." stays, since removing it
// would be wrong where a component is a symbolic link. A trailing slash is
// kept. An empty name gives the empty text.
std::string AbsolutePath(std::string_view cwd, std::string_view name);

}  // namespace inset
