#include "lines/line_list.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "failure/errors.h"
#include "lines/file_stream.h"
#include "lines/line_scan.h"

namespace inset {
namespace {

// How much of the input text the split copies before it hands the copied
// part back to the OS; the input and the store then never both stand whole.
constexpr std::size_t kDiscardStep = std::size_t{64} << 20;
constexpr std::size_t kOverflowChunk = std::size_t{1} << 20;
constexpr std::size_t kFirstStreamChunk = std::size_t{64} << 10;

struct InputText {
  LargeBuffer buffer;
  std::size_t size = 0;
};

InputText ReadAll(Env& env, TFileStream& in) {
  InputText text;
  const std::int64_t size = in.Size();
  if (size > 0) {
    if (static_cast<std::uint64_t>(size) > SIZE_MAX) Raise<EOutOfMemory>();
    text.buffer = LargeBuffer(env, static_cast<std::size_t>(size));
    // A file that shrank meanwhile gives the bytes it still has.
    text.size = in.Read(text.buffer.data(), text.buffer.size());
    return text;
  }
  // No size to go by (a pipe, a device, or a file that claims to be empty,
  // as /proc files do): read to the end. A zero byte ends the text, so the
  // read stops at one; a device such as /dev/zero would never end.
  text.buffer = LargeBuffer(env, kFirstStreamChunk);
  for (;;) {
    char* fresh = text.buffer.data() + text.size;
    const std::size_t got = in.Read(fresh, text.buffer.size() - text.size);
    text.size += got;
    if (text.size < text.buffer.size() ||
        std::memchr(fresh, '\0', got) != nullptr) {
      return text;
    }
    LargeBuffer larger(env, text.buffer.size() * 2);
    std::memcpy(larger.data(), text.buffer.data(), text.size);
    text.buffer = std::move(larger);
  }
}

}  // namespace

void TStringList::LoadFromFile(const std::string& name) {
  TFileStream in(env_, name, TFileStream::Mode::kOpenRead);
  InputText text = ReadAll(env_, in);
  Split(text.buffer.data(), text.size, &text.buffer);
}  // The input text goes first, then the stream, which closes the file.

void TStringList::LoadFromText(std::string_view text) {
  Split(text.data(), text.size(), nullptr);
}

void TStringList::Split(const char* text, std::size_t size,
                        LargeBuffer* owned_text) {
  const char* const begin = text;
  const auto* zero = static_cast<const char*>(std::memchr(text, '\0', size));
  const char* const end = zero != nullptr ? zero : text + size;

  // Count first, so that the store and the entries are each obtained once,
  // at their exact size.
  const LineEndCounts ends = CountLineEnds(begin, end);
  const bool open_last = begin != end && end[-1] != '\r' && end[-1] != '\n';
  const std::uint64_t count = ends.cr + ends.lf - ends.cr_lf + (open_last ? 1 : 0);
  const std::uint64_t line_bytes =
      static_cast<std::uint64_t>(end - begin) - ends.cr - ends.lf;
  if (count > (SIZE_MAX - line_bytes) / 3 || count > SIZE_MAX / sizeof(Line)) {
    Raise<EOutOfMemory>();
  }
  LargeBuffer store(env_, static_cast<std::size_t>(line_bytes + 3 * count));
  LargeBuffer lines(env_, static_cast<std::size_t>(count) * sizeof(Line));

  auto* line = reinterpret_cast<Line*>(lines.data());
  char* out = store.data();
  std::size_t discarded = 0;
  for (const char* p = begin; p != end;) {
    const char* line_end = FindLineEnd(p, end);
    const auto length = static_cast<std::size_t>(line_end - p);
    ++out;  // the spare byte
    std::memcpy(out, p, length);
    *line++ = {out, length | kInSlot};
    out += length;
    *out++ = '\r';
    *out++ = '\n';
    p = line_end;
    if (p != end && *p == '\r') ++p;
    if (p != end && *p == '\n') ++p;
    const auto done = static_cast<std::size_t>(p - begin);
    if (owned_text != nullptr && done - discarded >= kDiscardStep) {
      const std::size_t upto = done & ~(kDiscardStep - 1);
      owned_text->Discard(discarded, upto);
      discarded = upto;
    }
  }

  lines_ = std::move(lines);
  store_ = std::move(store);
  count_ = static_cast<std::int64_t>(count);
  prefixed_ = 0;
  overflow_.clear();
  overflow_used_ = 0;
}

void TStringList::CheckIndex(std::int64_t index) const {
  if (index < 0 || index >= count_) {
    Raise<EStringListError>("List index out of bounds (" +
                            std::to_string(index) + ")");
  }
}

std::string_view TStringList::Get(std::int64_t index) const {
  CheckIndex(index);
  const Line& line = reinterpret_cast<const Line*>(lines_.data())[index];
  return {line.data, static_cast<std::size_t>(line.size_and_place & kSizeMask)};
}

void TStringList::Put(std::int64_t index, std::string_view text) {
  CheckIndex(index);
  Line& line = reinterpret_cast<Line*>(lines_.data())[index];
  const std::uint64_t size = line.size_and_place & kSizeMask;
  if ((line.size_and_place & kInSlot) != 0 && text.size() == size + 1 &&
      std::memcmp(text.data() + 1, line.data, size) == 0) {
    // The old bytes stay where they are, so a text handed out earlier still
    // reads them; only the spare byte in front is new.
    line.data[-1] = text.front();
    line = {line.data - 1, (size + 1) | kPrefixed};
    ++prefixed_;
    return;
  }
  char* copy = Allocate(text.size());
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  if ((line.size_and_place & kPrefixed) != 0) --prefixed_;
  line = {copy, text.size()};
}

char* TStringList::Allocate(std::size_t size) {
  static char nothing;
  if (size == 0) return &nothing;
  if (overflow_.empty() || overflow_.back().size() - overflow_used_ < size) {
    LargeBuffer chunk(env_, std::max(size, kOverflowChunk));
    overflow_.push_back(std::move(chunk));
    overflow_used_ = 0;
  }
  char* at = overflow_.back().data() + overflow_used_;
  overflow_used_ += size;
  return at;
}

JoinedText TStringList::Join() const {
  // Every line in its slot with its spare byte taken: the store holds the
  // lines back to back, each followed by its CR LF.
  if (count_ > 0 && prefixed_ == count_) return {store_.data(), store_.size()};

  const auto* lines = reinterpret_cast<const Line*>(lines_.data());
  std::uint64_t total = 0;
  for (std::int64_t i = 0; i < count_; ++i) {
    total += (lines[i].size_and_place & kSizeMask) + 2;
  }
  LargeBuffer joined(env_, static_cast<std::size_t>(total));
  char* out = joined.data();
  for (std::int64_t i = 0; i < count_; ++i) {
    const auto size = static_cast<std::size_t>(lines[i].size_and_place & kSizeMask);
    if (size != 0) std::memcpy(out, lines[i].data, size);
    out += size;
    *out++ = '\r';
    *out++ = '\n';
  }
  return JoinedText(std::move(joined));
}

void TStringList::SaveToFile(const std::string& name) const {
  // The whole text stands before the file is touched: running out of memory
  // must never empty an existing file, least of all the input when both
  // names are the same.
  const JoinedText text = Join();
  TFileStream out(env_, name, TFileStream::Mode::kCreate);
  out.WriteAll(text.view().data(), text.view().size());
}

}  // namespace inset
