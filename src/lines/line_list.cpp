#include "lines/line_list.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "failure/errors.h"
#include "lines/file_stream.h"
#include "lines/loading.h"
#include "lines/room.h"
#include "lines/save.h"

namespace inset {
namespace {

// Copies of replaced lines are kept in chunks of at least this size.
constexpr std::size_t kChunk = std::size_t{1} << 20;

}  // namespace

void TStringList::LoadFromFile(const std::string& name) {
  // The memory check reads the kernel's files, each through a descriptor
  // of its own: read before IN takes one, it knows its limits even when a
  // limit on open files leaves none later. Reading them costs a fifth of a
  // small run, and a file whose store cannot reach the least block the
  // check is asked about goes without.
  const std::int64_t named_size = env_.file_system().SizeOfNamed(name);
  // (A store is at most three times its text, and three bytes.)
  if (named_size == kSizeUnknown ||
      (named_size > 0 && static_cast<std::uint64_t>(named_size) >= (kRoomCheckMin - 3) / 3)) {
    env_.memory().PrepareMemoryCheck();
  }
  TFileStream in(env_, name);
  // Taken before the first byte is read: a save to this same file refuses
  // it if anything has changed it from here on.
  const FileState seen = in.State();
  const std::int64_t size = in.Size();
  // No size to go by: a pipe, a device, or a file that claims to be empty,
  // as /proc files do.
  TakeStore(LoadText(env_, in, size > 0 ? static_cast<std::uint64_t>(size) : kSizeNotKnown,
                     halves_from_, save_to_));
  loaded_from_ = seen;
}

void TStringList::LoadFromText(std::string_view text) { TakeStore(LayOutText(env_, text)); }

void TStringList::TakeStore(LaidOutText text) noexcept {
  Clear();
  storage_ = std::move(text.store);
  store_ = storage_.data();
  store_size_ = text.size;
  mark_buffer_ = std::move(text.marks);
  marks_ = reinterpret_cast<std::uint64_t*>(mark_buffer_.data());
  count_ = static_cast<std::int64_t>(text.lines);
  if (count_ > 0) cursor_.next_in_order = 0;
  cursor_.release_at = storage_.on_disk() ? OutputStore::kStep : UINT64_MAX;
}

void TStringList::ReleaseBehind() const noexcept {
  // The lines behind the one found are not looked at again on the
  // driver's way through: a store on disk lets their pages go, and any
  // text handed out reads them back if it is read again.
  storage_.Release(cursor_.found.begin);
  cursor_.release_at = cursor_.found.end + OutputStore::kStep;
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

std::uint64_t TStringList::FindSlotEndFar(std::uint64_t from) const noexcept {
  // No line as loaded holds a CR, and a spare byte never is one: the first
  // CR from here ends the slot.
  const void* cr = std::memchr(store_ + from, '\r', store_size_ - from);
  return static_cast<std::uint64_t>(static_cast<const char*>(cr) - store_);
}

TStringList::Slot TStringList::FindFar(std::int64_t index) const {
  const std::int64_t line = index & ~(kMarkEvery - 1);
  if (cursor_.found_line < line || cursor_.found_line > index) {
    // Start over at the mark, as if the slot before it had just been found
    // (its CR LF ends where the mark's slot begins; unsigned, so a mark at
    // 0 comes back to 0).
    const std::uint64_t at = marks_[index >> kMarkShift];
    cursor_.found = {0, at - 2};
    cursor_.found_line = line - 1;
  }
  while (cursor_.found_line < index) FindNext(Prefixed(cursor_.found_line + 1));
  return cursor_.found;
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
  OutputStore joined(env_, LargeBuffer(env_, static_cast<std::size_t>(total)));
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
  JoinedText text = Join();
  SaveText(env_, name, text.view(), loaded_from_,
           text.owned() != nullptr ? text.owned() : &storage_, nullptr);
}

void TStringList::SaveToFile(const std::string& name) && {
  struct ClearAtEnd {
    TStringList* list;
    ~ClearAtEnd() { list->Clear(); }
  } clear_at_end{this};
  JoinedText text = Join();
  OutputStore* store = text.owned() != nullptr ? text.owned() : &storage_;
  SaveText(env_, name, text.view(), loaded_from_, store, store);
}

void TStringList::Clear() noexcept {
  count_ = 0;
  mark_buffer_.Reset();
  marks_ = nullptr;
  storage_.Reset();
  store_ = nullptr;
  store_size_ = 0;
  cursor_ = {};
  prefixed_below_ = 0;
  prefixed_beyond_.clear();
  moved_.clear();
  chunks_.clear();
  chunk_used_ = 0;
  loaded_from_ = {};
}

}  // namespace inset