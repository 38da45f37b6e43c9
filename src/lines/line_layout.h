// How the line list lays out its lines: one store, laid out as the joined
// text will be. Each line is kept in a slot, one spare byte in front of it
// and CR LF after it; where every kMarkEvery-th slot starts is kept in the
// marks. LineLayout writes slots and marks from the text as it comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "failure/errors.h"
#include "lines/line_scan.h"

namespace inset {

// What a slot's spare byte holds until its line takes it. The layout
// writes each short line's length there, as it knows it anyway, so that a
// pass over the lines need not look for their ends a second time. A
// length is never a CR or an LF, so slots can still be found by their line
// ends, and "no length" is a space: a store on disk is laid out with no
// lengths, so that giving each line its space leaves its pages as they
// are, not to be written back.
struct SpareByte {
  static constexpr char kNoLength = ' ';
  static constexpr unsigned char kFirstLength = '!';  // a line of 0 bytes
  static constexpr unsigned char kLong = 0xFF;         // longer than the most
  static constexpr std::size_t kMost = kLong - 1 - kFirstLength;

  static constexpr char For(std::size_t length) noexcept {
    return static_cast<char>(length <= kMost ? kFirstLength + length : kLong);
  }
};

// Slot k * kMarkEvery starts at mark k. The spacing is a constant, so that
// the check made at every line is a test against a constant.
inline constexpr int kMarkShift = 7;
inline constexpr std::int64_t kMarkEvery = std::int64_t{1} << kMarkShift;

// The bytes the marks of `lines` lines take.
constexpr std::uint64_t MarkBytes(std::uint64_t lines) noexcept {
  return ((lines >> kMarkShift) + 1) * sizeof(std::uint64_t);
}

// The most lines, and so slots, a text of `size` bytes can have: every
// line has a byte of its own or a line end, and each slot is its line plus
// three bytes at most.
inline std::uint64_t StoreCapacity(std::uint64_t size) {
  if (size > (SIZE_MAX - 3) / 3) Raise<EOutOfMemory>();
  return 3 * size + 3;
}

// Most lines are short. Copying one as a fixed block, a few vector moves,
// costs less than a call to memcpy with its length; the bytes after the
// line that go along are overwritten by what follows it, or lie past the
// text's end.
constexpr std::ptrdiff_t kShortLine = 64;

// Lays out the store from the text as it comes, in pieces of any size: the
// slot of each line (its spare byte, its bytes, CR LF) and a mark at every
// (1 << kMarkShift)-th slot. A line, or a CR LF, may be cut between two
// pieces.
class LineLayout {
 public:
  LineLayout(char* store, std::size_t capacity, std::uint64_t* marks) noexcept
      : store_(store), out_(store), limit_(store + capacity), marks_(marks) {}

  // Lays out the next piece. Returns whether it held a line end.
  bool Take(const char* piece, std::size_t size) noexcept {
    const char* p = piece;
    const char* const end = piece + size;
    if (after_cr_ && p != end) {
      // The LF of a CR LF whose CR ended the last piece.
      if (*p == '\n') ++p;
      after_cr_ = false;
    }
    // Kept in locals while the piece is laid out: stores through a char
    // pointer may alias any member, which would have the compiler reload
    // them after every byte written.
    char* out = out_;
    std::uint64_t lines = lines_;
    char* const limit = limit_;
    std::uint64_t* const marks = marks_;
    char* const store = store_;
    const std::uint64_t mark_base = mark_base_;
    const bool tell_lengths = tell_lengths_;
    // Copies [from, to) to `out` on.
    const auto copy = [&](const char* from, const char* to) {
      const auto length = static_cast<std::size_t>(to - from);
      // The text laid out is never the store's own memory (a piece, or a
      // text the list was handed), so the two never overlap.
      if (length <= 2 * kShortLine && end - from >= 2 * kShortLine &&
          limit - out >= 2 * kShortLine) {
        std::memcpy(out, from, kShortLine);
        if (length > kShortLine) std::memcpy(out + kShortLine, from + kShortLine, kShortLine);
      } else {
        std::memcpy(out, from, length);
      }
      out += length;
    };
    // A new line's slot: its mark, if it has one, and its spare byte.
    const auto begin_slot = [&]() {
      if ((lines & ((std::uint64_t{1} << kMarkShift) - 1)) == 0) {
        marks[(lines >> kMarkShift) - mark_base] = static_cast<std::uint64_t>(out - store);
      }
      ++lines;
      return out++;
    };
    // CR LF after a line.
    const auto end_slot = [&]() {
      out[0] = '\r';
      out[1] = '\n';
      out += 2;
    };
    // What the spare byte at `spare` holds once its line has ended here.
    const auto spare_for = [&](const char* spare) {
      return tell_lengths ? SpareByte::For(static_cast<std::size_t>(out - spare - 1))
                          : SpareByte::kNoLength;
    };

    LineEndScanner scanner(p, end);
    const char* at = nullptr;
    std::size_t end_size = 0;
    bool ended = scanner.Next(&at, &end_size);
    const bool any_end = ended;
    if (in_line_) {
      // The line under way goes on into this piece.
      if (!ended) {
        copy(p, end);
        out_ = out;
        return false;
      }
      copy(p, at);
      // Its spare byte may lie in a part of a store on disk that has been
      // written out: it says no length there, and is left alone.
      if (tell_lengths) store[spare_at_] = spare_for(store + spare_at_);
      end_slot();
      in_line_ = false;
      p = at + end_size;
      ended = scanner.Next(&at, &end_size);
    }
    const char* last_at = at;
    std::size_t last_size = end_size;
    // The lines that begin and end in this piece: most of the text.
    while (ended) {
      char* const spare = begin_slot();
      copy(p, at);
      // The length, known only now; the spare byte is still in the cache
      // unless the line was long.
      *spare = spare_for(spare);
      end_slot();
      p = at + end_size;
      last_at = at;
      last_size = end_size;
      ended = scanner.Next(&at, &end_size);
    }
    // A CR that ends the piece may be the first half of a CR LF.
    after_cr_ = any_end && last_at == end - 1 && last_size == 1 && *last_at == '\r';
    if (p != end) {
      // A line that goes on into the next piece.
      char* const spare = begin_slot();
      *spare = SpareByte::kNoLength;
      copy(p, end);
      spare_at_ = static_cast<std::size_t>(spare - store);
      in_line_ = true;
    }
    out_ = out;
    lines_ = lines;
    return any_end;
  }

  // The slots laid out from here on come after `offset` bytes of the store
  // and `lines` lines, laid out by others; their marks go to `marks` of
  // their own, from the one of line `lines` (rounded down to a mark) on.
  // Before the first piece only.
  void StartAt(std::size_t offset, std::uint64_t lines, std::uint64_t* marks) noexcept {
    out_ = store_ + offset;
    lines_ = lines;
    marks_ = marks;
    mark_base_ = lines >> kMarkShift;
  }
  // From here on the marks go to `marks`, counted from the first line.
  void UseMarks(std::uint64_t* marks) noexcept {
    marks_ = marks;
    mark_base_ = 0;
  }

  // The size of the store once `bytes` are laid out, to the first zero
  // byte, as Take lays them out, with nothing written.
  std::uint64_t SizeAfter(const char* bytes, std::size_t size) const noexcept {
    const LineEndCounts ends = CountLineEnds(bytes, bytes + size);
    const auto take = static_cast<std::uint64_t>(ends.end - bytes);
    if (take == 0) return this->size();
    // The LF of a CR LF whose CR ended the last piece ends no line.
    const std::uint64_t joined = after_cr_ && bytes[0] == '\n' ? 1 : 0;
    const std::uint64_t line_ends = ends.cr + ends.lf - ends.cr_lf - joined;
    const char last = bytes[take - 1];
    const bool in_line_after = last != '\r' && last != '\n';
    // Each line end's bytes become CR LF after the line, and each line has
    // a spare byte: three bytes a line end, less its own; the line under
    // way before has its spare byte already, the one under way after, too.
    return this->size() + take - ends.cr - ends.lf + 3 * line_ends - (in_line_ ? 1 : 0) +
           (in_line_after ? 1 : 0);
  }

  // Where the next bytes of a line under way go, and taking `size` bytes
  // put there by other means: a piece of a long line read straight into
  // the store is laid out as it stands.
  char* next() const noexcept { return out_; }
  bool in_line() const noexcept { return in_line_; }
  void Extend(std::size_t size) noexcept { out_ += size; }

  // The store or the marks were obtained, or moved (grew, or went to
  // disk): the same bytes, at new addresses.
  void Moved(char* store, std::size_t capacity, std::uint64_t* marks) noexcept {
    out_ = store + (out_ - store_);
    store_ = store;
    limit_ = store + capacity;
    marks_ = marks;
  }

  // From here on the spare bytes say no length: the store is on disk, where
  // giving each line its space would write every page back once more. The
  // lengths told so far are taken back, before the store is written out.
  void StopTellingLengths() noexcept {
    if (!tell_lengths_) return;
    tell_lengths_ = false;
    const char* const end = out_;
    char* slot = store_;
    // Slot after slot, up to the line under way, whose spare byte tells no
    // length yet.
    while (slot < end) {
      const auto spare = static_cast<unsigned char>(*slot);
      const char* cr = nullptr;
      if (spare >= SpareByte::kFirstLength && spare != SpareByte::kLong) {
        cr = slot + 1 + (spare - SpareByte::kFirstLength);
      } else {
        const char* const from = slot + 1 + (spare == SpareByte::kLong ? SpareByte::kMost + 1 : 0);
        cr = static_cast<const char*>(std::memchr(from, '\r', static_cast<std::size_t>(end - from)));
        if (cr == nullptr) return;
      }
      *slot = SpareByte::kNoLength;
      slot += cr - slot + 2;
    }
  }

  // The text has ended: a last line without a line end gets one.
  void Finish() noexcept {
    if (!in_line_) return;
    if (tell_lengths_) {
      store_[spare_at_] =
          SpareByte::For(static_cast<std::size_t>(out_ - store_) - spare_at_ - 1);
    }
    *out_++ = '\r';
    *out_++ = '\n';
    in_line_ = false;
  }

  std::size_t size() const noexcept { return static_cast<std::size_t>(out_ - store_); }
  std::uint64_t lines() const noexcept { return lines_; }

 private:
  char* store_;
  char* out_;
  char* limit_;
  std::uint64_t* marks_;
  std::uint64_t mark_base_ = 0;  // the mark that marks_[0] is
  std::size_t spare_at_ = 0;  // the spare byte of the line last begun
  bool tell_lengths_ = true;
  std::uint64_t lines_ = 0;
  bool in_line_ = false;   // a line has begun and not yet ended
  bool after_cr_ = false;  // the last piece ended with a CR
};

}  // namespace inset
