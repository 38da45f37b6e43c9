// The line list: the input's lines in order, each an independent byte string.
//
// Lines live in one store, laid out as the joined text will be: each line is
// kept with one spare byte in front of it and CR LF after it. A replacement
// that only puts one byte in front of the old text takes the spare byte and
// moves nothing; once every line has done so, the store is the joined text
// and saving writes it as it stands. Bytes in the store are never changed
// once a line has shown them, so texts handed out stay as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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
  std::string_view Get(std::int64_t index) const;
  // Line `index` becomes a copy of `text`; nothing else changes. Raises
  // EStringListError for an index outside the list.
  void Put(std::int64_t index, std::string_view text);

  JoinedText Join() const;
  // Joins the lines, then creates (or empties) the named file and writes
  // the joined text to it. Raises EOutOfMemory before the file is touched,
  // or EFCreateError, EWriteError.
  void SaveToFile(const std::string& name) const;

 private:
  struct Line {
    char* data;
    std::uint64_t size_and_place;
  };
  // Where a line's bytes are; kept in the top bits of its size.
  static constexpr std::uint64_t kInSlot = std::uint64_t{1} << 63;   // spare byte free
  static constexpr std::uint64_t kPrefixed = std::uint64_t{1} << 62; // spare byte taken
  static constexpr std::uint64_t kSizeMask = kPrefixed - 1;

  void Split(const char* text, std::size_t size, LargeBuffer* owned_text);
  void CheckIndex(std::int64_t index) const;
  char* Allocate(std::size_t size);

  Env& env_;
  std::int64_t count_ = 0;
  LargeBuffer lines_;      // count_ Line entries
  LargeBuffer store_;      // the lines as loaded, each in its slot
  std::int64_t prefixed_ = 0;  // lines that have taken their spare byte
  // Replacements that do not fit their slot.
  std::vector<LargeBuffer> overflow_;
  std::size_t overflow_used_ = 0;
};

}  // namespace inset
