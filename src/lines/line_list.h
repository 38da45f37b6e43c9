// The line list: the input's lines in order, each an independent byte string.
//
// Lines live in one store, laid out as the joined text will be: each line is
// kept in a slot, one spare byte in front of it and CR LF after it (the load
// writes the CR LF). A replacement that only puts one byte in front of the
// old text writes that byte into the spare byte and moves nothing; until
// then the spare byte holds the line's length (SpareByte), or a space on a
// store on disk, which such a replacement with a space leaves as it is.
// Once every line has taken its spare byte, the store is the joined text
// and saving writes it as it stands. Bytes in the store are never changed
// once a line has shown them, so texts handed out stay as they were.
//
// The whole output has to stand complete before the output file is
// touched, so the store is the floor of the list's memory; what the list
// keeps besides grows by far less than a byte a line. When memory will not
// hold the store, it and its marks are moved onto a temporary file, at the
// same addresses where the OS can keep them: the rest of the list works on
// as before, the kernel paging the store in and out. It marks where every
// 128th slot starts, and finds the others from there: until a line takes
// its spare byte, that byte holds the line's length when it is short (so
// the next slot is found without reading the line), and otherwise the
// slot ends at the first CR, which no line as loaded holds. Which lines
// have taken their spare byte is a count of the
// first lines that all have, plus the few beyond it that have (a set), and
// replaced lines are kept in a map: both are empty on the tool's own path.
//
// What a look-up costs: the line found last is remembered, so the same line
// again, or the next one, costs nothing beyond the line's own bytes; the
// driver's order (every line once, first to last) is O(1) a line. Any other
// line costs a pass over at most the 127 slots in front of it, back to the
// last mark, plus its own bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lines/large_buffer.h"
#include "lines/line_layout.h"
#include "lines/line_scan.h"
#include "lines/loading.h"
#include "lines/output_store.h"
#include "platform/env.h"

namespace inset {

class TFileStream;

// The lines joined into one text, each followed by CR LF.
class JoinedText {
 public:
  JoinedText(const char* data, std::size_t size) : data_(data), size_(size) {}
  explicit JoinedText(OutputStore owned)
      : data_(owned.data()), size_(owned.size()), owned_(std::move(owned)) {}
  std::string_view view() const noexcept { return {data_, size_}; }
  // The buffer that holds the text, when the text holds it.
  OutputStore* owned() noexcept { return owned_.data() != nullptr ? &owned_ : nullptr; }

 private:
  const char* data_;
  std::size_t size_;
  OutputStore owned_;
};

class TStringList {
 public:
  // A file of known size of at least `halves_from` bytes is laid out in
  // two halves at once (kHalvesFrom); tests lay out smaller files so.
  explicit TStringList(Env& env = Env::Default(), std::uint64_t halves_from = kHalvesFrom)
      : env_(env), halves_from_(halves_from) {}
  TStringList(const TStringList&) = delete;
  TStringList& operator=(const TStringList&) = delete;

  // Replaces all lines by the lines of the named file. Raises EFOpenError,
  // EReadError, EOutOfMemory; the list is unchanged then.
  void LoadFromFile(const std::string& name);
  // The file the lines will be saved to, where known before the load: a
  // store that memory will not hold is then built beside it, on its file
  // system, and becomes that file at the save without being copied.
  void WillSaveTo(const std::string& name) { save_to_ = name; }
  // Replaces all lines by the lines of `text`, cut by the same rules.
  void LoadFromText(std::string_view text);

  std::int64_t Count() const noexcept { return count_; }

  // Line `index`. The text stays valid, with the same bytes, until the list
  // is loaded again or destroyed, whatever is put in its place meanwhile.
  // Raises EStringListError for an index outside the list.
  std::string_view Get(std::int64_t index) const {
    if (index == cursor_.next_in_order && index >= 0) {
      // The driver's way, line after line: one question to ask.
      const Slot slot = FindNext(false);
      cursor_.next_in_order = kNoLine;
      cursor_.got_in_order = index;
      return {store_ + slot.begin + 1, static_cast<std::size_t>(slot.end - slot.begin - 1)};
    }
    LeaveOrder();
    CheckIndex(index);
    if (!moved_.empty()) {
      const auto found = moved_.find(index);
      if (found != moved_.end()) return found->second;
    }
    const Slot slot = Find(index);
    const std::uint64_t begin = slot.begin + (Prefixed(index) ? 0 : 1);
    return {store_ + begin, static_cast<std::size_t>(slot.end - begin)};
  }

  // Line `index` becomes a copy of `text`; nothing else changes. Raises
  // EStringListError for an index outside the list.
  void Put(std::int64_t index, std::string_view text) { Put(index, text, {}); }
  // Line `index` becomes `head` followed by `tail`. Handing a text over in
  // two parts spares the caller forming it: one byte put in front of the
  // line as it stands takes the spare byte and copies nothing.
  void Put(std::int64_t index, std::string_view head, std::string_view tail) {
    if (index == cursor_.got_in_order && index >= 0 && TakesSpareByte(head, tail, cursor_.found)) {
      ++prefixed_below_;
      cursor_.got_in_order = kNoLine;
      cursor_.next_in_order = index + 1 < count_ ? index + 1 : kNoLine;
      return;
    }
    LeaveOrder();
    CheckIndex(index);
    if (!IsMoved(index) && !Prefixed(index)) {
      if (TakesSpareByte(head, tail, Find(index))) {
        MarkPrefixed(index);
        return;
      }
    }
    PutCopy(index, head, tail);
  }

  JoinedText Join() const;
  // Joins the lines, then writes the joined text to the named file, created
  // when missing. Raises EOutOfMemory, EFCreateError (also when the file
  // was the one loaded and has changed since), or EWriteError (no room for
  // the text: before the file is touched; a failed write: the file then
  // holds what the OS took of the text, and nothing after it).
  void SaveToFile(const std::string& name) const&;
  // The same, for a list that is not needed afterwards: what has been
  // written goes back to the OS as the write goes on, so the file's own
  // pages can be made of it rather than of memory on top of the list's.
  // The list is empty afterwards, whether the save succeeded or not.
  void SaveToFile(const std::string& name) &&;

 private:
  // A slot: its spare byte's offset, and its CR's.
  struct Slot {
    std::uint64_t begin;
    std::uint64_t end;
  };
  static constexpr Slot kBeforeFirst{0, UINT64_MAX - 1};

  // The driver's order is over: from here on, every call asks every
  // question.
  void LeaveOrder() const noexcept {
    cursor_.next_in_order = kNoLine;
    cursor_.got_in_order = kNoLine;
  }
  // `head` followed by `tail` is one byte in front of the line in `slot`,
  // as it stands, and it is put there. The old bytes stay where they are,
  // so a text handed out earlier still reads them; only the spare byte in
  // front is new. A byte that holds the head already is not written: on
  // disk, the page would have to be written back.
  bool TakesSpareByte(std::string_view head, std::string_view tail, Slot slot) {
    // The spare byte may take any byte but a line end: slots are found by
    // their line ends.
    if (head.size() != 1 || head.front() == '\r' || head.front() == '\n' ||
        tail.data() != store_ + slot.begin + 1 || tail.size() != slot.end - slot.begin - 1) {
      return false;
    }
    if (store_[slot.begin] != head.front()) store_[slot.begin] = head.front();
    return true;
  }
  void CheckIndex(std::int64_t index) const {
    if (index < 0 || index >= count_) RaiseIndexError(index);
  }
  bool IsMoved(std::int64_t index) const {
    return !moved_.empty() && moved_.count(index) != 0;
  }
  bool Prefixed(std::int64_t index) const {
    return index < prefixed_below_ ||
           (!prefixed_beyond_.empty() && prefixed_beyond_.count(index) != 0);
  }
  void MarkPrefixed(std::int64_t index) {
    if (index == prefixed_below_ && prefixed_beyond_.empty()) {
      ++prefixed_below_;
      return;
    }
    MarkPrefixedOutOfOrder(index);
  }
  void MarkPrefixedOutOfOrder(std::int64_t index);
  // The slot of line `index`, found from the last one found or from the
  // mark at or before it.
  Slot Find(std::int64_t index) const {
    if (index == cursor_.found_line) return cursor_.found;
    if (index == cursor_.found_line + 1) return FindNext(Prefixed(index));
    return FindFar(index);
  }
  // The slot after the one found last, whose line has taken its spare
  // byte or not.
  Slot FindNext(bool prefixed) const {
    const std::uint64_t begin = cursor_.found.end + 2;
    ++cursor_.found_line;
    const auto spare = static_cast<unsigned char>(store_[begin]);
    std::uint64_t end = 0;
    if (prefixed || spare < SpareByte::kFirstLength) {
      end = FindSlotEnd(begin + 1);
    } else if (spare != SpareByte::kLong) {
      end = begin + 1 + (spare - SpareByte::kFirstLength);
    } else {
      end = FindSlotEnd(begin + 2 + SpareByte::kMost);
    }
    cursor_.found = {begin, end};
    if (end >= cursor_.release_at) ReleaseBehind();
    // From the registers, not read back from cursor_.found: the two halves were
    // just stored as one, and loading a half of that store at once stalls.
    return {begin, end};
  }
  // Where the slot whose line holds byte `from` ends: its CR. Where the
  // spare byte tells no length (a store on disk), the line's own bytes are
  // looked at, 16 at a time, inline for a short line; a longer one is left
  // to a call that finds any CR.
  std::uint64_t FindSlotEnd(std::uint64_t from) const noexcept {
    std::uint64_t at = from;
    for (int block = 0; block < 4 && store_size_ - at >= 16; ++block, at += 16) {
      const int cr = scan_detail::FirstCrIn16(store_ + at);
      if (cr < 16) return at + static_cast<std::uint64_t>(cr);
    }
    return FindSlotEndFar(at);
  }
  std::uint64_t FindSlotEndFar(std::uint64_t from) const noexcept;
  Slot FindFar(std::int64_t index) const;
  void ReleaseBehind() const noexcept;
  void Clear() noexcept;
  [[noreturn]] static void RaiseIndexError(std::int64_t index);
  // The list is made of the text just laid out, in place of what it held.
  void TakeStore(LaidOutText text) noexcept;
  void PutCopy(std::int64_t index, std::string_view head, std::string_view tail);
  char* Allocate(std::size_t size);

  Env& env_;
  const std::uint64_t halves_from_;
  std::int64_t count_ = 0;
  OutputStore mark_buffer_;
  std::uint64_t* marks_ = nullptr;  // one a kMarkEvery lines
  OutputStore storage_;             // holds the store
  char* store_ = nullptr;
  std::size_t store_size_ = 0;
  // Lines that have taken their spare byte: all below the first, and those
  // in the set.
  std::int64_t prefixed_below_ = 0;
  std::unordered_set<std::int64_t> prefixed_beyond_;
  static constexpr std::int64_t kNoLine = -1;
  // Where the last look-up stood: a cache, moved by every Get (const: the
  // lines do not change), so that the next line costs nothing to find.
  struct Cursor {
    // The line found last, and its slot; before the first, a slot whose CR
    // LF would end where the store begins (unsigned, so it comes back to 0).
    std::int64_t found_line = -1;
    Slot found{kBeforeFirst};
    // A store on disk lets the pages behind the slot found go once it is
    // this far on; never, for a store in memory.
    std::uint64_t release_at = UINT64_MAX;
    // While every call so far has been the driver's (each line in turn got,
    // then given one byte in front), the one line that a Get, or a Put, may
    // take without asking anything else: the line after the one found last,
    // every line before it having taken its spare byte and none beyond it;
    // or the line found last, just got that way. Each call on its way sets
    // the other's, so that both questions are one compare; a Get or a Put
    // of any other kind ends the order. kNoLine: no line (the calls check
    // that the index is not negative, so that asking for line -1 is never
    // taken for it).
    std::int64_t next_in_order = kNoLine;
    std::int64_t got_in_order = kNoLine;
  };
  mutable Cursor cursor_;
  // Lines replaced by a copy, and the chunks the copies are kept in.
  std::unordered_map<std::int64_t, std::string_view> moved_;
  std::vector<LargeBuffer> chunks_;
  std::size_t chunk_used_ = 0;
  // What the file loaded was when its reading began.
  FileState loaded_from_;
  std::string save_to_;
};

}  // namespace inset
