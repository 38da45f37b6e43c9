/*
 * Builds a file-error message from the file's full path and the OS's error text, with the text's
 * trailing control bytes, spaces and full stops dropped.
 */
#include "lines/file_errors.h"

namespace inset {

std::string_view TrimOsText(std::string_view text) {
  // The cast keeps bytes 0x80 to 0xFF from reading as negative where char is signed, which would
  // trim them.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 0x20 ||
                           text.back() == '.')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string FileErrorMessage(Env& env, std::string_view action,
                             const std::string& name, OsError error) {
  const std::string path = env.process().FullPath(name);
  const std::string os_text = env.process().ErrorText(error);
  const std::string_view reason = TrimOsText(os_text);
  std::string message;
  // The 10 covers the fixed parts: " file \"" (7 bytes) and "\". " (3 bytes).
  message.reserve(action.size() + path.size() + reason.size() + 10);
  message.append(action).append(" file \"").append(path).append("\". ");
  message.append(reason);
  return message;
}

}  // namespace inset
