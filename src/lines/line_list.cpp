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
// Copies of replaced lines are kept in chunks of at least this size.
constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::size_t kFirstStreamChunk = std::size_t{64} << 10;
// A save that gives the list's memory back as it goes writes this much
// between two hand-backs: a few of the large pages the store sits on.
constexpr std::size_t kReleaseStep = std::size_t{8} << 20;
constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;

// Most lines are short. Moving one as a fixed block costs less than a call
// to memmove; the bytes after the line that go along are overwritten later.
constexpr std::ptrdiff_t kShortLine = 64;

void CopyShortLine(char* to, const char* from) noexcept {
  // Every piece is read before any is written: the two may overlap. Four
  // named pieces of the vector width stay in registers: four 16-byte loads,
  // then four stores, on x86-64 and ARM64 alike.
  using Piece = char __attribute__((vector_size(16)));
  static_assert(4 * sizeof(Piece) == kShortLine);
  Piece a;
  Piece b;
  Piece c;
  Piece d;
  std::memcpy(&a, from, sizeof a);
  std::memcpy(&b, from + 16, sizeof b);
  std::memcpy(&c, from + 32, sizeof c);
  std::memcpy(&d, from + 48, sizeof d);
  std::memcpy(to, &a, sizeof a);
  std::memcpy(to + 16, &b, sizeof b);
  std::memcpy(to + 32, &c, sizeof c);
  std::memcpy(to + 48, &d, sizeof d);
}

struct InputText {
  LargeBuffer buffer;
  const char* data = nullptr;  // where the text starts in the buffer
  std::size_t size = 0;
};

InputText ReadAll(Env& env, TFileStream& in) {
  InputText text;
  const std::int64_t size = in.Size();
  if (size > 0) {
    if (static_cast<std::uint64_t>(size) > (SIZE_MAX - 3) / 3) {
      Raise<EOutOfMemory>();
    }
    const auto length = static_cast<std::size_t>(size);
    // The room in front is only reserved here; the split asks for it when
    // it knows how much of it the store takes.
    EnsureRoom(env, length);
    // The text goes at the end of a buffer with room in front of it for the
    // store to grow into (a text of nothing but line ends grows threefold),
    // so that the split builds the store over the text's own pages rather
    // than fresh ones. Untouched room costs address space only; where the
    // OS will not give that much, the text gets a buffer of its own size.
    text.buffer = LargeBuffer::TryAllocate(env, 3 * length + 3);
    if (text.buffer.size() == 0) text.buffer = LargeBuffer(env, length);
    char* start = text.buffer.data() + text.buffer.size() - length;
    text.data = start;
    // Zeroing fresh pages costs the kernel as much as copying the text into
    // them: done on another thread, it no longer holds up the read.
    const PrefaultScope prefault(env, start, length);
    // A file that shrank meanwhile gives the bytes it still has.
    text.size = in.Read(start, length);
    return text;
  }
  // No size to go by (a pipe, a device, or a file that claims to be empty,
  // as /proc files do): read to the end. A zero byte ends the text, so the
  // read stops at the first piece that holds one, however slowly the rest
  // would come; a device such as /dev/zero would never end.
  text.buffer = LargeBuffer(env, kFirstStreamChunk);
  for (;;) {
    if (text.size == text.buffer.size()) {
      LargeBuffer larger(env, text.buffer.size() * 2);
      std::memcpy(larger.data(), text.buffer.data(), text.size);
      text.buffer = std::move(larger);
    }
    char* fresh = text.buffer.data() + text.size;
    const std::size_t got = in.ReadSome(fresh, text.buffer.size() - text.size);
    text.size += got;
    if (got == 0 || std::memchr(fresh, '\0', got) != nullptr) {
      text.data = text.buffer.data();
      return text;
    }
  }
}

}  // namespace

void TStringList::LoadFromFile(const std::string& name) {
  TFileStream in(env_, name, TFileStream::Mode::kOpenRead);
  InputText text = ReadAll(env_, in);
  Split(text.data, text.size, &text.buffer);
}  // What is left of the input text goes first, then the stream, which
   // closes the file.

void TStringList::LoadFromText(std::string_view text) {
  Split(text.data(), text.size(), nullptr);
}

void TStringList::Split(const char* text, std::size_t size,
                        LargeBuffer* owned_text) {
  // Count first, so that the store and the slot offsets are each obtained
  // once, at their exact size.
  const char* const begin = text;
  const LineEndCounts ends = CountLineEnds(begin, text + size);
  const char* const end = ends.end;
  const bool open_last = begin != end && end[-1] != '\r' && end[-1] != '\n';
  const std::uint64_t count = ends.cr + ends.lf - ends.cr_lf + (open_last ? 1 : 0);
  const auto text_size = static_cast<std::uint64_t>(end - begin);
  const std::uint64_t line_bytes = text_size - ends.cr - ends.lf;
  if (count > (SIZE_MAX - line_bytes) / 3 ||
      count >= SIZE_MAX / sizeof(std::uint64_t)) {
    Raise<EOutOfMemory>();
  }
  const auto store_size = static_cast<std::size_t>(line_bytes + 3 * count);
  const auto mark_count = static_cast<std::size_t>((count >> kMarkShift) + 1);
  // Each slot is one to three bytes longer than the line and its line end
  // in the text, so a store that starts this far in front of the text and
  // is written forwards never reaches a byte of the text not yet read.
  const auto growth = static_cast<std::size_t>(store_size - text_size);
  const bool in_place =
      owned_text != nullptr &&
      static_cast<std::size_t>(begin - owned_text->data()) >= growth;
  const std::size_t mark_bytes = mark_count * sizeof(std::uint64_t);
  EnsureRoom(env_, (in_place ? growth : store_size) + std::uint64_t{mark_bytes});
  LargeBuffer separate;
  if (!in_place) separate = LargeBuffer(env_, store_size);
  LargeBuffer mark_buffer(env_, mark_bytes);

  char* const store =
      in_place ? owned_text->data() + (begin - owned_text->data()) - growth
               : separate.data();
  // The store's fresh pages, in front of the text, are readied from the far
  // end while it is written from the near one: a text of short lines
  // grows by up to twice its size.
  const PrefaultScope prefault_store(env_, in_place ? store : separate.data(),
                                     in_place ? growth : store_size);
  auto* const marks = reinterpret_cast<std::uint64_t*>(mark_buffer.data());
  std::uint64_t line_number = 0;
  char* out = store;
  LineEndScanner scanner(begin, end);
  std::size_t discarded = 0;
  const char* p = begin;
  const auto add_line = [&](const char* line_end, const char* next) {
    const auto length = static_cast<std::size_t>(line_end - p);
    // The line end just found may now be covered.
    if ((line_number & (kMarkEvery - 1)) == 0) {
      marks[line_number >> kMarkShift] = static_cast<std::uint64_t>(out - store);
    }
    ++line_number;
    *out++ = kSpareFill;
    // Where the writes cannot reach a byte still to be read.
    const char* const write_limit = in_place ? next : store + store_size;
    if (length <= kShortLine && end - p >= kShortLine &&
        write_limit - out >= kShortLine) {
      CopyShortLine(out, p);
    } else {
      std::memmove(out, p, length);
    }
    out += length;
    *out++ = '\r';
    *out++ = '\n';
    p = next;
    const auto done = static_cast<std::size_t>(p - begin);
    if (!in_place && owned_text != nullptr && done - discarded >= kDiscardStep) {
      const std::size_t upto = done & ~(kDiscardStep - 1);
      owned_text->Discard(discarded, upto);
      discarded = upto;
    }
  };
  for (;;) {
    const char* line_end = end;
    std::size_t end_size = 0;
    // Past the last line end, what is left is a last line without one.
    if (!scanner.Next(&line_end, &end_size) && p == end) break;
    add_line(line_end, line_end + end_size);
  }

  Clear();
  mark_buffer_ = std::move(mark_buffer);
  marks_ = marks;
  storage_ = in_place ? std::move(*owned_text) : std::move(separate);
  store_ = store;
  store_size_ = store_size;
  count_ = static_cast<std::int64_t>(count);
}

void TStringList::RaiseIndexError(std::int64_t index) {
  Raise<EStringListError>("List index out of bounds (" + std::to_string(index) +
                          ")");
}

void TStringList::PutCopy(std::int64_t index, std::string_view head,
                          std::string_view tail) {
  const std::size_t size = head.size() + tail.size();
  char* copy = Allocate(size);
  if (!head.empty()) std::memcpy(copy, head.data(), head.size());
  if (!tail.empty()) std::memcpy(copy + head.size(), tail.data(), tail.size());
  moved_[index] = {copy, size};
}

TStringList::Slot TStringList::FindFar(std::int64_t index) const {
  const std::int64_t line = index & ~(kMarkEvery - 1);
  if (found_line_ < line || found_line_ > index) {
    // Start over at the mark, as if the slot before it had just been found
    // (its CR LF ends where the mark's slot begins; unsigned, so a mark at
    // 0 comes back to 0).
    const std::uint64_t at = marks_[index >> kMarkShift];
    scanner_ = LineEndScanner(store_ + at, store_ + store_size_);
    found_ = {0, at - 2};
    found_line_ = line - 1;
  }
  while (found_line_ < index) FindNext();
  return found_;
}

void TStringList::MarkPrefixedOutOfOrder(std::int64_t index) {
  if (index != prefixed_below_) {
    prefixed_beyond_.insert(index);
    return;
  }
  ++prefixed_below_;
  while (!prefixed_beyond_.empty() && prefixed_beyond_.erase(prefixed_below_) != 0) {
    ++prefixed_below_;
  }
}

char* TStringList::Allocate(std::size_t size) {
  static char nothing;
  if (size == 0) return &nothing;
  if (chunks_.empty() || chunks_.back().size() - chunk_used_ < size) {
    LargeBuffer chunk(env_, std::max(size, kChunk));
    chunks_.push_back(std::move(chunk));
    chunk_used_ = 0;
  }
  char* at = chunks_.back().data() + chunk_used_;
  chunk_used_ += size;
  return at;
}

JoinedText TStringList::Join() const {
  // Every line in its slot with its spare byte taken: the store holds the
  // lines back to back, each followed by its CR LF.
  if (count_ > 0 && prefixed_below_ == count_ && moved_.empty()) {
    return {store_, store_size_};
  }

  std::uint64_t total = 0;
  for (std::int64_t i = 0; i < count_; ++i) total += Get(i).size() + 2;
  LargeBuffer joined(env_, static_cast<std::size_t>(total));
  char* out = joined.data();
  for (std::int64_t i = 0; i < count_; ++i) {
    const std::string_view line = Get(i);
    if (!line.empty()) std::memcpy(out, line.data(), line.size());
    out += line.size();
    *out++ = '\r';
    *out++ = '\n';
  }
  return JoinedText(std::move(joined));
}

void TStringList::SaveToFile(const std::string& name) const& {
  // The whole text stands before the file is touched: running out of memory
  // must never empty an existing file, least of all the input when both
  // names are the same.
  const JoinedText text = Join();
  TFileStream out(env_, name, TFileStream::Mode::kCreate);
  out.WriteAll(text.view().data(), text.view().size());
}

void TStringList::SaveToFile(const std::string& name) && {
  struct ClearAtEnd {
    TStringList* list;
    ~ClearAtEnd() { list->Clear(); }
  } clear_at_end{this};
  JoinedText text = Join();
  LargeBuffer* const holder = text.owned() != nullptr ? text.owned() : &storage_;
  const char* data = text.view().data();
  std::size_t left = text.view().size();
  auto offset = static_cast<std::size_t>(data - holder->data());
  TFileStream out(env_, name, TFileStream::Mode::kCreate);
  // Without this, the file's pages come on top of the list's, and on a
  // machine that hands freed memory back to its host, fresh pages cost
  // more to get than to fill.
  while (left > 0) {
    // Steps end on large-page boundaries: handing back part of a large
    // page would first have the kernel split it.
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::size_t step =
        std::min<std::size_t>(left, ((at + kReleaseStep) & ~(kLargePage - 1)) - at);
    out.WriteAll(data, step);
    holder->Discard(offset, offset + step);
    data += step;
    offset += step;
    left -= step;
  }
}

void TStringList::Clear() noexcept {
  count_ = 0;
  mark_buffer_.Reset();
  marks_ = nullptr;
  storage_.Reset();
  store_ = nullptr;
  store_size_ = 0;
  found_line_ = -1;
  prefixed_below_ = 0;
  prefixed_beyond_.clear();
  moved_.clear();
  chunks_.clear();
  chunk_used_ = 0;
}

}  // namespace inset
