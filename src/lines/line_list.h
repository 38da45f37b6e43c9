// The line list: the input's lines in order, each an independent byte string.
//
// Lines live in one store, laid out as the joined text will be: each line is
// kept with one spare byte in front of it and CR LF after it. A replacement
// that only puts one byte in front of the old text takes the spare byte and
// moves nothing (the spare byte already holds a space, the byte the tool
// puts there, so taking it with a space does not even touch the store);
// once every line has done so, the store is the joined text and saving
// writes it as it stands. Bytes in the store are never changed
// once a line has shown them, so texts handed out stay as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lines/large_buffer.h"
#include "platform/env.h"

namespace inset {

// The lines joined into one text, each followed by CR LF.
class JoinedText {
 public:
  JoinedText(const char* data, std::size_t size) : data_(data), size_(size) {}
  explicit JoinedText(LargeBuffer owned)
      : data_(owned.data()), size_(owned.size()), owned_(std::move(owned)) {}
  std::string_view view() const noexcept { return {data_, size_}; }

 private:
  const char* data_;
  std::size_t size_;
  LargeBuffer owned_;
};

class TStringList {
 public:
  explicit TStringList(Env& env = Env::Default()) : env_(env) {}
  TStringList(const TStringList&) = delete;
  TStringList& operator=(const TStringList&) = delete;

  // Replaces all lines by the lines of the named file. Raises EFOpenError,
  // EReadError, EOutOfMemory; the list is unchanged then.
  void LoadFromFile(const std::string& name);
  // Replaces all lines by the lines of `text`, cut by the same rules.
  void LoadFromText(std::string_view text);

  std::int64_t Count() const noexcept { return count_; }

  // Line `index`. The text stays valid, with the same bytes, until the list
  // is loaded again or destroyed, whatever is put in its place meanwhile.
  // Raises EStringListError for an index outside the list.
  std::string_view Get(std::int64_t index) const {
    CheckIndex(index);
    const std::uint64_t slot = slots_[index];
    if ((slot & kMoved) != 0) return moved_.at(index);
    const std::uint64_t begin = (slot & kOffset) + ((slot & kPrefixed) != 0 ? 0 : 1);
    const std::uint64_t end = (slots_[index + 1] & kOffset) - 2;
    return {store_ + begin, static_cast<std::size_t>(end - begin)};
  }

  // Line `index` becomes a copy of `text`; nothing else changes. Raises
  // EStringListError for an index outside the list.
  void Put(std::int64_t index, std::string_view text) { Put(index, text, {}); }
  // Line `index` becomes `head` followed by `tail`. Handing a text over in
  // two parts spares the caller forming it: one byte put in front of the
  // line as it stands takes the spare byte and copies nothing.
  void Put(std::int64_t index, std::string_view head, std::string_view tail) {
    CheckIndex(index);
    const std::uint64_t slot = slots_[index];
    const std::uint64_t offset = slot & kOffset;
    if ((slot & (kMoved | kPrefixed)) == 0 && head.size() == 1 &&
        tail.data() == store_ + offset + 1 &&
        tail.size() == (slots_[index + 1] & kOffset) - offset - 3) {
      // The old bytes stay where they are, so a text handed out earlier
      // still reads them; only the spare byte in front is new.
      if (head.front() != kSpareFill) store_[offset] = head.front();
      // Lines are mostly replaced in order: have the slots ahead on their
      // way, or each replacement waits for its own.
      __builtin_prefetch(slots_ + index + kSlotsAhead, 1);
      slots_[index] = slot | kPrefixed;
      ++prefixed_;
      return;
    }
    PutCopy(index, head, tail);
  }

  JoinedText Join() const;
  // Joins the lines, then creates (or empties) the named file and writes
  // the joined text to it. Raises EOutOfMemory before the file is touched,
  // or EFCreateError, EWriteError.
  void SaveToFile(const std::string& name) const;

 private:
  // Each line has a slot in the store: a spare byte, the line as loaded,
  // CR LF. Per line the list keeps the offset of its slot, and in the top
  // bits where the line's bytes are now. One more entry after the last
  // holds the store's size, so that every slot ends where the next begins.
  static constexpr std::uint64_t kPrefixed = std::uint64_t{1} << 63;  // spare byte taken
  static constexpr std::uint64_t kMoved = std::uint64_t{1} << 62;     // replaced by a copy
  static constexpr std::uint64_t kOffset = kMoved - 1;
  // What a spare byte holds until it is taken. Going over every line's
  // spare byte again would bring the whole store through the cache once
  // more; the slots alone are a fifth of that.
  static constexpr char kSpareFill = ' ';
  static constexpr std::int64_t kSlotsAhead = 256;

  void CheckIndex(std::int64_t index) const {
    if (index < 0 || index >= count_) RaiseIndexError(index);
  }
  [[noreturn]] static void RaiseIndexError(std::int64_t index);
  void Split(const char* text, std::size_t size, LargeBuffer* owned_text);
  void PutCopy(std::int64_t index, std::string_view head, std::string_view tail);
  char* Allocate(std::size_t size);

  Env& env_;
  std::int64_t count_ = 0;
  LargeBuffer slot_buffer_;
  std::uint64_t* slots_ = nullptr;  // count_ + 1 entries
  LargeBuffer storage_;             // holds the store
  char* store_ = nullptr;
  std::size_t store_size_ = 0;
  std::int64_t prefixed_ = 0;       // lines that have taken their spare byte
  // Lines replaced by a copy, and the chunks the copies are kept in.
  std::unordered_map<std::int64_t, std::string_view> moved_;
  std::vector<LargeBuffer> chunks_;
  std::size_t chunk_used_ = 0;
};

}  // namespace inset
