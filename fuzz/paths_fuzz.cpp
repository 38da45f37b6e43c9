// The two building blocks of the file-error messages over arbitrary bytes:
// the absolute path formed by text alone (and the full path the OS layer
// gives), and the OS text without its trailing spaces, control bytes and
// full stops; and the message made of the two.
//
// Input (FuzzedDataProvider): the current directory and the name (each ended
// by a backslash and one other byte; a doubled backslash stands for one),
// then the OS text.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "lines/file_errors.h"
#include "platform/posix/full_path.h"
#include "platform/inert_env.h"

namespace {

using inset_fuzz::Expect;
using inset_fuzz::ExpectEqual;

// --- the models ---

// The components of cwd/name (of name alone when it is absolute) with the
// empty ones and "." left out, each behind a slash; a name that ends with
// a slash keeps one at the end.
std::string ModelAbsolutePath(std::string_view cwd, std::string_view name) {
  if (name.empty()) return {};
  const std::string joined = name.front() == '/'
                                 ? std::string(name)
                                 : std::string(cwd) + "/" + std::string(name);
  std::string path;
  std::size_t begin = 0;
  while (begin <= joined.size()) {
    std::size_t end = joined.find('/', begin);
    if (end == std::string::npos) end = joined.size();
    const std::string_view component =
        std::string_view(joined).substr(begin, end - begin);
    if (!component.empty() && component != ".") path += "/" + std::string(component);
    begin = end + 1;
  }
  if (path.empty()) return "/";
  if (name.back() == '/') path += '/';
  return path;
}

// Everything up to the last byte that is neither 0x00 to 0x20 nor a full
// stop.
std::string_view ModelTrim(std::string_view text) {
  std::string trimmed_away(1, '.');
  for (int c = 0x00; c <= 0x20; ++c) trimmed_away += static_cast<char>(c);
  const std::size_t last = text.find_last_not_of(trimmed_away);
  return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

std::string CurrentDirectory() {
  std::string cwd(256, '\0');
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return {};
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return cwd;
}

// An OS layer that gives a fixed full path and OS text.
class MessageEnv : public inset::InertEnv {
 public:
  MessageEnv(std::string full_path, std::string text)
      : full_path_(std::move(full_path)), text_(std::move(text)) {}
  std::string FullPath(const std::string&) override { return full_path_; }
  std::string ErrorText(inset::OsError) override { return text_; }

 private:
  std::string full_path_;
  std::string text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The current directory is absolute, whatever else it holds.
  const std::string cwd = "/" + input.ConsumeRandomLengthString();
  const std::string name = input.ConsumeRandomLengthString();
  const std::string os_text = input.ConsumeRemainingBytesAsString();

  inset_fuzz::stage = "AbsolutePath";
  const std::string path = inset::AbsolutePath(cwd, name);
  ExpectEqual(path, ModelAbsolutePath(cwd, name), "absolute path");
  if (!path.empty()) {
    // What is absolute and has nothing left to drop comes back as it is.
    ExpectEqual(inset::AbsolutePath(cwd, path), path,
                "absolute path made absolute again");
  }

  inset_fuzz::stage = "Process::FullPath";
  const std::string full = inset::Env::Default().process().FullPath(name);
  const std::string here = CurrentDirectory();
  Expect(!here.empty(), "no current directory");
  ExpectEqual(full, ModelAbsolutePath(here, name), "full path");

  inset_fuzz::stage = "TrimOsText";
  const std::string_view trimmed = inset::TrimOsText(os_text);
  Expect(trimmed.data() == os_text.data(), "the trimmed text is not a part of the text");
  ExpectEqual(trimmed, ModelTrim(os_text), "trimmed OS text");

  inset_fuzz::stage = "FileErrorMessage";
  MessageEnv env(path, os_text);
  ExpectEqual(inset::FileErrorMessage(env, "Cannot open", name, 2),
              "Cannot open file \"" + path + "\". " + std::string(ModelTrim(os_text)),
              "file-error message");
  return 0;
}
