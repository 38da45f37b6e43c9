/*
 * Completes a name against the current directory by text: each component of cwd (unless the name
 * starts with a slash), then of the name, goes after one slash, with empty and "." components
 * dropped.
 */
#include "platform/posix/full_path.h"

namespace inset {
namespace {

void AppendComponents(std::string& path, std::string_view text) {
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    const std::string_view component = text.substr(0, slash);
    if (!component.empty() && component != ".") {
      path += '/';
      path += component;
    }
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string AbsolutePath(std::string_view cwd, std::string_view name) {
  if (name.empty()) return {};
  std::string path;
  path.reserve(cwd.size() + name.size() + 1);
  if (name.front() != '/') AppendComponents(path, cwd);
  AppendComponents(path, name);
  // Nothing left means the root, as for "/" or "." against "/"; a name ending in a slash keeps
  // one.
  if (path.empty() || name.back() == '/') path += '/';
  return path;
}

}  // namespace inset
