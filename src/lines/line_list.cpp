#include "lines/line_list.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "failure/errors.h"
#include "lines/file_stream.h"
#include "lines/line_scan.h"
#include "lines/save.h"

namespace inset {
namespace {

// Copies of replaced lines are kept in chunks of at least this size.
constexpr std::size_t kChunk = std::size_t{1} << 20;
// A store for a text of unknown size starts this large, and doubles.
constexpr std::uint64_t kFirstStore = std::uint64_t{4} << 20;
// The text is read in pieces of this size, small enough to stay in the
// processor's cache until they are laid out in the store.
constexpr std::size_t kReadPiece = std::size_t{512} << 10;
// The store, as it grows past what room was found for, is checked against
// the memory left this much at a time: small enough that a run is refused
// only within a few MiB of what it would need.
constexpr std::uint64_t kRoomStep = std::uint64_t{4} << 20;

// The second part begins at the first line end this near past the middle;
// a text whose line there is longer is laid out in one part.
constexpr std::size_t kSeamWindow = std::size_t{64} << 10;

// Most lines are short. Copying one as a fixed block, a few vector moves,
// costs less than a call to memcpy with its length; the bytes after the
// line that go along are overwritten by what follows it, or lie past the
// text's end.
constexpr std::ptrdiff_t kShortLine = 64;

// Lays out the store from the text as it comes, in pieces of any size: the
// slot of each line (its spare byte, its bytes, CR LF) and a mark at every
// (1 << kMarkShift)-th slot. A line, or a CR LF, may be cut between two
// pieces. The mark's spacing is a constant, so that the check made at every
// line is a test against a constant.
template <int kMarkShift>
class StoreBuilder {
 public:
  StoreBuilder(char* store, std::size_t capacity, std::uint64_t* marks) noexcept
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

// The most lines, and so slots, a text of `size` bytes can have: every
// line has a byte of its own or a line end, and each slot is its line plus
// three bytes at most.
std::uint64_t StoreCapacity(std::uint64_t size) {
  if (size > (SIZE_MAX - 3) / 3) Raise<EOutOfMemory>();
  return 3 * size + 3;
}

}  // namespace

void TStringList::LoadFromFile(const std::string& name) {
  // The memory check reads the kernel's files, each through a descriptor
  // of its own: read before IN takes one, it knows its limits even when a
  // limit on open files leaves none later. Reading them costs a fifth of a
  // small run, and a file whose store cannot reach the least block the
  // check is asked about goes without.
  const std::int64_t named_size = env_.SizeOfNamed(name);
  // (A store is at most three times its text, and three bytes.)
  if (named_size == kSizeUnknown ||
      (named_size > 0 && static_cast<std::uint64_t>(named_size) >= (kRoomCheckMin - 3) / 3)) {
    env_.PrepareMemoryCheck();
  }
  TFileStream in(env_, name);
  // Taken before the first byte is read: a save to this same file refuses
  // it if anything has changed it from here on.
  const FileState seen = in.State();
  const std::int64_t size = in.Size();
  // No size to go by: a pipe, a device, or a file that claims to be empty,
  // as /proc files do.
  Load(in, size > 0 ? static_cast<std::uint64_t>(size) : kSizeNotKnown);
  loaded_from_ = seen;
}

// A text read piece by piece and laid out in a store and marks that grow,
// and go to disk, as the text needs: the room they have is checked before
// each piece is read, and each piece is laid out once read.
class TStringList::Loading {
 public:
  // Obtains the store, the marks and the piece buffer, and settles where
  // the store is kept: in memory, or on disk from the start when memory
  // will not hold a text of `size` bytes. Raises EOutOfMemory, or
  // EWriteError (no room on disk).
  // A text of at least `halves_from` bytes is laid out by LoadSplit when
  // memory holds the most it can take.
  Loading(Env& env, std::uint64_t size, std::uint64_t halves_from, const std::string& save_to);
  Loading(const Loading&) = delete;
  Loading& operator=(const Loading&) = delete;

  // Makes room for the next piece, of `request` bytes, `left` bytes of the
  // text being still to come. Raises EOutOfMemory, or EWriteError (no room
  // on disk).
  void MakeRoom(std::size_t request, std::uint64_t left);
  // Reads the next piece: 0 bytes at the end. Raises EReadError.
  std::size_t Read(TFileStream& in, std::size_t request) {
    return in.ReadSome(lane_.target(), request);
  }
  // Lays out the piece just read, `got` bytes. False when it held a zero
  // byte: the text ends there.
  bool LayOut(std::size_t got) { return lane_.LayOut(got); }
  // Whether the text is laid out by LoadSplit, not piece by piece.
  bool split() const noexcept { return split_; }
  // Lays out the whole text, its first half on this thread and its second
  // half beside it on another. Raises EReadError.
  void LoadSplit(TFileStream& in);
  // The text has ended: the list takes the store.
  void HandTo(TStringList& list);

 private:
  // A stretch of the text being laid out: its builder, the buffer its
  // pieces are read into, and whether a long line is under way.
  struct Lane {
    StoreBuilder<kMarkShift> builder{nullptr, 0, nullptr};
    LargeBuffer piece;
    // Once a piece has held no line end, a long line is under way: the
    // next piece is read straight to where its bytes go in the store, and
    // when it holds no line end either, it needs no copy.
    bool straight = false;

    // Where the next piece is read to.
    char* target() noexcept { return straight ? builder.next() : piece.data(); }
    bool LayOut(std::size_t got) noexcept;
    bool TakePiece(const char* bytes, std::size_t got) noexcept;
  };
  // The second half of a split load, and what its worker found.
  struct Second;
  static void LayOutSecond(void* context) noexcept;
  // Where the second half begins: just after the first line end at or
  // past the middle; the size when none is near. Raises EReadError.
  std::uint64_t FindSeam(TFileStream& in);
  // Lays out [from, to) of the text on this thread. False when a zero byte
  // ended the text. Raises EReadError.
  bool LayOutRange(TFileStream& in, std::uint64_t from, std::uint64_t to);
  // How the first half's layout ended: at the seam, at a zero byte, or
  // before a piece that would have reached the second half's bytes (the
  // file changed since the worker counted it).
  enum class FirstHalf { kWhole, kZeroByte, kStopped };
  // Lays out [0, seam) on this thread while the worker may lay out the
  // second half beside it. Raises EReadError.
  FirstHalf LayOutFirstHalf(TFileStream& in, Second& second);

  // The most the store and the marks can hold once the next piece is laid
  // out, in bytes.
  struct Need {
    std::uint64_t store;
    std::uint64_t marks;
  };
  Need NeedFor(std::size_t request) const;
  // Whether the store stays in memory for the next piece: its text's size
  // did not rule that out at the start, the memory left holds what it may
  // grow to (asked for as needed), and the OS grows it in memory.
  bool StaysInMemory(const Need& need, std::uint64_t left);
  // Asks for the memory the piece may need beyond what is known to fit.
  bool AskForMemory(const Need& need, std::uint64_t left);
  // Grows the store and the marks to what the piece may need, and more:
  // false where the OS will not (a limit on address space, Windows' commit
  // limit).
  bool TryGrow(const Need& need) noexcept;
  // Moves the store and the marks onto disk, for an output that memory
  // will not hold, keeping their bytes so far. Raises EWriteError (the
  // disk has no room), or EOutOfMemory (no temporary file, or no memory
  // even for a run on disk).
  void MoveToDisk();
  // Has the builder follow the store and the marks to where they are.
  void Follow() noexcept {
    lane_.builder.Moved(store_.data(), store_.size(),
                   reinterpret_cast<std::uint64_t*>(marks_.data()));
  }
  // A builder that lays out the store from its start.
  StoreBuilder<kMarkShift> FreshBuilder() noexcept {
    return {store_.data(), store_.size(), reinterpret_cast<std::uint64_t*>(marks_.data())};
  }
  std::uint64_t mark_bytes() const noexcept { return MarkBytes(lane_.builder.lines()); }

  Env& env_;
  const std::uint64_t size_;
  const bool sized_;
  OutputStore store_;
  OutputStore marks_;
  Lane lane_;
  bool split_ = false;
  // The text's size alone will not fit in memory: its store goes to disk
  // before its first piece.
  bool starts_on_disk_ = false;
  // In memory, store and mark bytes known to fit; on disk, store bytes
  // reserved.
  std::uint64_t fits_ = 0;
  // Zeroing fresh pages costs the kernel as much as filling them: done on
  // another thread, it no longer holds up the work. Started once the store
  // has its place, stopped before it moves; last, so that it stops before
  // the store goes.
  std::optional<PrefaultScope> prefault_;
};

TStringList::Loading::Loading(Env& env, std::uint64_t size, std::uint64_t halves_from,
                              const std::string& save_to)
    : env_(env), size_(size), sized_(size != kSizeNotKnown) {
  // The store gets room for the most a text of this size can make; room
  // not filled costs address space only. Where the OS will not give that
  // much (a limit on address space), or the size is not known, it starts
  // smaller and grows.
  if (sized_) {
    store_ = OutputStore::TryAllocate(env_, static_cast<std::size_t>(StoreCapacity(size_)));
    marks_ = OutputStore::TryAllocate(env_, static_cast<std::size_t>(MarkBytes(size_)));
  }
  if (store_.size() == 0) {
    const std::uint64_t first =
        sized_ ? std::min(StoreCapacity(size_), size_ + size_ / 8 + kFirstStore) : kFirstStore;
    store_ = OutputStore::TryAllocate(env_, static_cast<std::size_t>(first));
  }
  if (marks_.size() == 0) {
    marks_ = OutputStore::TryAllocate(
        env_, static_cast<std::size_t>(MarkBytes(std::min(size_, kFirstStore))));
  }
  if (store_.size() == 0 || marks_.size() == 0) Raise<EOutOfMemory>();
  store_.PlaceBeside(save_to);
  marks_.PlaceBeside(save_to);
  lane_.piece = LargeBuffer(env_, static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, size_)));
  Follow();
  // Room for the whole size is asked for first: found, the store's pages
  // can be made ready ahead of the work. A text whose output memory will
  // not hold is laid out on disk instead, from the start when its size
  // alone does not fit, or from the moment its store outgrows the memory
  // left. On disk, room is reserved only as the store grows: a file whose
  // text ends early at a zero byte (a sparse one, say) needs room for its
  // text, not for its size.
  // A large text is laid out in two halves at once where memory is sure
  // to hold the most its store and marks can take: the halves are then
  // laid out with no room to ask for on the way.
  const bool reserved = sized_ && StoreCapacity(size_) <= store_.size();
  split_ = reserved && MarkBytes(size_) <= marks_.size() && size_ >= halves_from &&
           HasRoom(env_, StoreCapacity(size_) + MarkBytes(size_));
  const bool whole = split_ || (sized_ && HasRoom(env_, size_));
  starts_on_disk_ = sized_ && !whole;
  prefault_.emplace(env_, store_.data(),
                    whole && reserved ? static_cast<std::size_t>(size_) : 0);
  fits_ = split_ ? StoreCapacity(size_) + MarkBytes(size_) : whole ? size_ : 0;
}

void TStringList::Loading::MakeRoom(std::size_t request, std::uint64_t left) {
  const Need need = NeedFor(request);
  // The one place where the output leaves memory.
  if (!store_.on_disk() && !StaysInMemory(need, left)) MoveToDisk();
  if (!store_.on_disk()) return;
  // On disk, the store grows as it needs, is reserved a step ahead, and
  // what is filled goes to the disk a step at a time, so that the memory
  // it takes stays a few steps.
  if (need.store > store_.size() || need.marks > marks_.size()) {
    store_.Resize(static_cast<std::size_t>(std::max(need.store, 2 * std::uint64_t{store_.size()})),
                  lane_.builder.size());
    Follow();
    marks_.Resize(static_cast<std::size_t>(std::max(need.marks, 2 * std::uint64_t{marks_.size()})),
                  static_cast<std::size_t>(mark_bytes()));
    Follow();
  }
  if (need.store > fits_) {
    fits_ = need.store + OutputStore::kStep;
    store_.Reserve(static_cast<std::size_t>(fits_));
    marks_.Reserve(static_cast<std::size_t>(need.marks + OutputStore::kStep / 16));
  }
  if (lane_.builder.size() >= store_.written() + OutputStore::kStep) {
    store_.WriteOut(lane_.builder.size());
    marks_.WriteOut(mark_bytes());
  }
}

bool TStringList::Loading::StaysInMemory(const Need& need, std::uint64_t left) {
  if (starts_on_disk_) return false;
  if (need.store + need.marks > fits_ && !AskForMemory(need, left)) return false;
  return (need.store <= store_.size() && need.marks <= marks_.size()) || TryGrow(need);
}

TStringList::Loading::Need TStringList::Loading::NeedFor(std::size_t request) const {
  // A piece grows up to threefold in the store (short lines), and adds a
  // mark every 128 lines.
  return {std::min(lane_.builder.size() + 3 * std::uint64_t{request} + 3,
                   sized_ ? StoreCapacity(size_) : UINT64_MAX),
          MarkBytes(lane_.builder.lines() + request)};
}

bool TStringList::Loading::TryGrow(const Need& need) noexcept {
  // Grown, a block may move; its pages are moved, not copied.
  prefault_->Stop();
  const auto store_size =
      static_cast<std::size_t>(std::max(need.store, 2 * std::uint64_t{store_.size()}));
  const auto marks_size =
      static_cast<std::size_t>(std::max(need.marks, 2 * std::uint64_t{marks_.size()}));
  // Each block may move as it grows, and the builder follows it at once:
  // the store may have moved when the marks then cannot grow, and the move
  // to disk that follows reads the store through the builder.
  bool grown = store_.TryResize(store_size, lane_.builder.size());
  Follow();
  grown = grown && marks_.TryResize(marks_size, static_cast<std::size_t>(mark_bytes()));
  Follow();
  return grown;
}

bool TStringList::Loading::AskForMemory(const Need& need, std::uint64_t left) {
  const std::uint64_t held = lane_.builder.size() + mark_bytes();
  const std::uint64_t could_hold = need.store + need.marks;
  // Never more than the rest of the text can still make; for a text of
  // unknown size, twice what it has made so far, so that a short one asks
  // only for as little as the OS answers without being asked.
  const std::uint64_t most = sized_ ? held + 3 * left + left / 4 + 16 : 2 * fits_;
  const std::uint64_t more =
      std::max(could_hold - fits_, std::min(kRoomStep, most - std::min(most, fits_)));
  if (!HasRoom(env_, more)) return false;
  fits_ += more;
  return true;
}

void TStringList::Loading::MoveToDisk() {
  prefault_->Stop();
  lane_.builder.StopTellingLengths();
  // Each block may move (a view of its file lies elsewhere): followed at
  // once, as in TryGrow.
  store_.MoveToDisk(lane_.builder.size());
  Follow();
  marks_.MoveToDisk(static_cast<std::size_t>(mark_bytes()));
  Follow();
  fits_ = 0;
  // Asked once the store's memory has gone back to the OS.
  EnsureRoom(env_, OutputStore::kRunMemory);
}

bool TStringList::Loading::Lane::LayOut(std::size_t got) noexcept {
  if (straight) {
    const char* const bytes = builder.next();
    const LineEndCounts ends = CountLineEnds(bytes, bytes + got);
    if (ends.end == bytes + got && ends.cr == 0 && ends.lf == 0) {
      // The line goes on: its bytes stand where they belong.
      builder.Extend(got);
      return true;
    }
    // A line end, or a zero byte: laid out as any other piece, from a copy
    // (the layout writes where these bytes stand).
    std::memcpy(piece.data(), bytes, got);
  }
  return TakePiece(piece.data(), got);
}

bool TStringList::Loading::Lane::TakePiece(const char* bytes, std::size_t got) noexcept {
  // A zero byte ends the text, so the read stops at the first piece that
  // holds one, however slowly the rest would come; a device such as
  // /dev/zero would never end.
  const auto* zero = static_cast<const char*>(std::memchr(bytes, '\0', got));
  const std::size_t take = zero != nullptr ? static_cast<std::size_t>(zero - bytes) : got;
  straight = !builder.Take(bytes, take) && builder.in_line();
  return zero == nullptr;
}

// Where the first half's slots end depends on every line end in it, so the
// worker counts them before it lays out the second half after them: a
// count goes several times faster than a layout, and the halves then need
// no joining.
//
// The two threads never write the same byte. The worker writes the store
// from where its count puts the first half's end, first_size, on, and its
// marks into a buffer of its own; this thread writes only below
// first_size, since it lays out a piece only where the piece's slots end
// there (LayOutFirstHalf). A piece's slots are known before it is laid
// out (SizeAfter), and its writes stay inside them: a fixed-size copy runs
// past a line only while the bytes still to come of the piece make at
// least as many. first_size is never below the seam (a line end's one or
// two bytes become three with the spare byte, and so does each line), so
// until the count is done this thread lays out up to the seam without
// waiting. A file that changes as it is read can then only make the halves
// fail to meet, which is found once both are done, and the text is laid
// out again on one thread.
struct TStringList::Loading::Second {
  Second(TFileStream& from, std::uint64_t begin, std::uint64_t end)
      : in(from), seam(begin), size(end) {}

  TFileStream& in;
  const std::uint64_t seam;  // where the second half begins
  const std::uint64_t size;  // and ends
  Lane lane;
  LargeBuffer marks;  // the second half's marks, from the mark of its first line
  std::atomic<bool> stop{false};  // the caller gave up: a failure of its own
  // Where the count stands: under way; done, first_size and first_lines
  // told, the second half to be laid out after them; or over without a
  // second half, which then writes nothing.
  // Read without the lock once it is no longer kCounting; waited for with
  // it. (Not std::atomic's wait: the C library of the Windows build can
  // miss its wake-up and wait for ever.)
  enum Count : int { kCounting, kCounted, kNoSecondHalf };
  std::atomic<int> count{kCounting};
  std::mutex counting;
  std::condition_variable counted;
  // What the worker found.
  bool failed = false;  // a read failed
  bool began = false;   // it began to write the store: the count was whole
  bool laid_out = false;  // the second half, after the first as counted
  std::uint64_t first_size = 0;
  std::uint64_t first_lines = 0;

  void Tell(Count state) noexcept {
    {
      const std::lock_guard<std::mutex> lock(counting);
      count.store(state, std::memory_order_release);
    }
    counted.notify_all();
  }
  // Whether the first half's slots may fill the store up to `end`, the
  // second half being laid out beside them: below the seam at once, else
  // once the count is done.
  bool Below(std::uint64_t end) {
    if (end <= seam) return true;
    int state = count.load(std::memory_order_acquire);
    if (state == kCounting) {
      std::unique_lock<std::mutex> lock(counting);
      counted.wait(lock, [this] { return count.load(std::memory_order_acquire) != kCounting; });
      state = count.load(std::memory_order_acquire);
    }
    return state == kNoSecondHalf || end <= first_size;
  }
};

void TStringList::Loading::LayOutSecond(void* context) noexcept {
  auto& second = *static_cast<Second*>(context);
  Lane& lane = second.lane;
  const auto read = [&second](char* to, std::uint64_t at, std::uint64_t end) {
    const auto request =
        static_cast<std::size_t>(std::min<std::uint64_t>(second.lane.piece.size(), end - at));
    const std::int64_t got = second.in.TryReadSomeAt(to, request, at);
    if (got < 0) second.failed = true;
    return got;
  };
  // The first half's line ends. A file cut short, or a zero byte, ends the
  // text in the first half: nothing is left for a second.
  std::uint64_t at = 0;
  std::uint64_t crs = 0;
  std::uint64_t lfs = 0;
  std::uint64_t pairs = 0;
  bool after_cr = false;
  while (at < second.seam) {
    char* const bytes = lane.piece.data();
    const std::int64_t got =
        second.stop.load(std::memory_order_relaxed) ? 0 : read(bytes, at, second.seam);
    if (got <= 0) {
      second.Tell(Second::kNoSecondHalf);
      return;
    }
    const auto size = static_cast<std::size_t>(got);
    const LineEndCounts ends = CountLineEnds(bytes, bytes + size);
    if (ends.end != bytes + size) {
      second.Tell(Second::kNoSecondHalf);
      return;
    }
    crs += ends.cr;
    lfs += ends.lf;
    // A CR LF cut between two pieces.
    pairs += ends.cr_lf + (after_cr && bytes[0] == '\n' ? 1 : 0);
    after_cr = bytes[size - 1] == '\r';
    at += size;
  }
  // Each line: its bytes, a spare byte and CR LF in place of its line end.
  second.first_lines = crs + lfs - pairs;
  second.first_size = second.seam - crs - lfs + 3 * second.first_lines;
  second.began = true;
  lane.builder.StartAt(static_cast<std::size_t>(second.first_size), second.first_lines,
                       reinterpret_cast<std::uint64_t*>(second.marks.data()));
  second.Tell(Second::kCounted);
  at = second.seam;
  while (at < second.size) {
    if (second.stop.load(std::memory_order_relaxed)) return;
    const std::int64_t got = read(lane.target(), at, second.size);
    if (got < 0) return;
    if (got == 0) break;
    at += static_cast<std::uint64_t>(got);
    if (!lane.LayOut(static_cast<std::size_t>(got))) break;
  }
  second.laid_out = true;
}

std::uint64_t TStringList::Loading::FindSeam(TFileStream& in) {
  const std::uint64_t middle = size_ / 2;
  char* const window = lane_.piece.data();
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kSeamWindow, size_ - middle));
  std::size_t got = 0;
  while (got < want) {
    const std::size_t more = in.ReadSomeAt(window + got, want - got, middle + got);
    if (more == 0) break;
    got += more;
  }
  for (std::size_t i = 0; i < got; ++i) {
    if (window[i] == '\n') return middle + i + 1;
    if (window[i] == '\r') {
      // Whether an LF follows, and ends the line with it.
      if (i + 1 < got) return middle + i + 1 + (window[i + 1] == '\n' ? 1 : 0);
      break;
    }
  }
  return size_;
}

bool TStringList::Loading::LayOutRange(TFileStream& in, std::uint64_t from, std::uint64_t to) {
  while (from < to) {
    const auto request =
        static_cast<std::size_t>(std::min<std::uint64_t>(lane_.piece.size(), to - from));
    const std::size_t got = in.ReadSomeAt(lane_.target(), request, from);
    if (got == 0) break;
    from += got;
    if (!lane_.LayOut(got)) return false;
  }
  return true;
}

TStringList::Loading::FirstHalf TStringList::Loading::LayOutFirstHalf(TFileStream& in,
                                                                    Second& second) {
  StoreBuilder<kMarkShift>& builder = lane_.builder;
  for (std::uint64_t from = 0; from < second.seam;) {
    const auto request =
        static_cast<std::size_t>(std::min<std::uint64_t>(lane_.piece.size(), second.seam - from));
    // A long line's piece is read straight into the store: every byte it
    // can bring must fall inside the first half's slots.
    if (lane_.straight && !second.Below(builder.size() + request)) return FirstHalf::kStopped;
    const std::size_t got = in.ReadSomeAt(lane_.target(), request, from);
    if (got == 0) break;
    // A piece's slots take at most three bytes for each of its bytes, and
    // a spare byte: only a piece that may reach past the seam is counted.
    if (!second.Below(builder.size() + 3 * std::uint64_t{got} + 1)) {
      const char* const bytes = lane_.straight ? builder.next() : lane_.piece.data();
      if (!second.Below(builder.SizeAfter(bytes, got))) return FirstHalf::kStopped;
    }
    from += got;
    if (!lane_.LayOut(got)) return FirstHalf::kZeroByte;
  }
  return FirstHalf::kWhole;
}

void TStringList::Loading::LoadSplit(TFileStream& in) {
  const std::uint64_t seam = FindSeam(in);
  if (seam == size_) {
    LayOutRange(in, 0, size_);
    return;
  }
  Second second(in, seam, size_);
  second.lane.builder = FreshBuilder();
  second.lane.piece = LargeBuffer(env_, lane_.piece.size());
  // Room for the marks of the most lines the second half can hold, from
  // the mark at or before its first line.
  second.marks = LargeBuffer(env_, static_cast<std::size_t>(MarkBytes(size_ - seam)) +
                                       sizeof(std::uint64_t));
  // The worker reads the stream and writes the store: it is done with both
  // before either goes, on every way out of here.
  struct JoinAtEnd {
    Env& env;
    Second& second;
    ~JoinAtEnd() {
      second.stop.store(true, std::memory_order_relaxed);
      env.JoinWorker();
    }
  } join_at_end{env_, second};
  const bool beside = env_.StartWorker(&LayOutSecond, &second);
  // Without a worker beside, nothing else writes the store meanwhile.
  FirstHalf first_half = FirstHalf::kWhole;
  if (beside) {
    first_half = LayOutFirstHalf(in, second);
  } else if (!LayOutRange(in, 0, seam)) {
    first_half = FirstHalf::kZeroByte;
  }
  // A zero byte ended the text in the first half, and nothing after it is
  // wanted; or the first half stopped short of the second.
  const bool first_whole = first_half == FirstHalf::kWhole;
  if (!first_whole) second.stop.store(true, std::memory_order_relaxed);
  if (!beside && first_whole) LayOutSecond(&second);
  env_.JoinWorker();
  // Raised here, where the handler can take it: the worker's thread has
  // none. Past the end of the text, a failed read is none of the run's.
  if (second.failed && first_half != FirstHalf::kZeroByte) Raise<EReadError>("Stream read error");
  if (!second.began) {
    // The count met the end of the text (a zero byte, or the file cut
    // short), or was stopped, and wrote nothing: the first half stands as
    // it came, and whatever follows it goes after it.
    if (first_whole) LayOutRange(in, seam, size_);
    return;
  }
  const StoreBuilder<kMarkShift>& first = lane_.builder;
  if (first_whole && second.laid_out && first.size() == second.first_size &&
      first.lines() == second.first_lines && !first.in_line()) {
    // The second half's marks join the first half's: those of its lines
    // that have one, from the first whose number is a whole mark.
    const std::uint64_t base = second.first_lines >> kMarkShift;
    const std::uint64_t from_mark = (second.first_lines + kMarkEvery - 1) >> kMarkShift;
    const std::uint64_t to_mark = (second.lane.builder.lines() + kMarkEvery - 1) >> kMarkShift;
    if (to_mark > from_mark) {
      std::memcpy(marks_.data() + from_mark * sizeof(std::uint64_t),
                  second.marks.data() + (from_mark - base) * sizeof(std::uint64_t),
                  static_cast<std::size_t>(to_mark - from_mark) * sizeof(std::uint64_t));
    }
    lane_.builder = second.lane.builder;
    lane_.builder.UseMarks(reinterpret_cast<std::uint64_t*>(marks_.data()));
    return;
  }
  // The file changed as it was read, and the halves do not meet (or the
  // first half found a zero byte that the count did not): the text is laid
  // out again, in one part, as it reads now.
  lane_.builder = FreshBuilder();
  lane_.straight = false;
  LayOutRange(in, 0, size_);
}

void TStringList::Loading::HandTo(TStringList& list) {
  lane_.builder.Finish();
  prefault_->Stop();
  list.Adopt(std::move(store_), lane_.builder.size(), std::move(marks_), lane_.builder.lines());
}

void TStringList::Load(TFileStream& in, std::uint64_t size) {
  // Each piece is read into a small buffer and laid out in the store at
  // once, while it is still in the processor's cache: the text never stands
  // whole in memory, and is not gone over again to count its lines.
  Loading loading(env_, size, halves_from_, save_to_);
  if (loading.split()) {
    loading.LoadSplit(in);
    loading.HandTo(*this);
    return;
  }
  std::uint64_t read = 0;
  // A file that grew meanwhile gives the bytes it had; one that shrank,
  // the bytes it still has.
  while (read < size) {
    const auto request =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, size - read));
    loading.MakeRoom(request, size - read);
    const std::size_t got = loading.Read(in, request);
    if (got == 0) break;
    read += got;
    if (!loading.LayOut(got)) break;  // a zero byte ended the text
  }
  loading.HandTo(*this);
}

void TStringList::LoadFromText(std::string_view text) {
  // Count first, so that the store and the marks are each obtained once,
  // at their exact size.
  const char* const begin = text.data();
  const LineEndCounts ends = CountLineEnds(begin, begin + text.size());
  const auto text_size = static_cast<std::uint64_t>(ends.end - begin);
  const bool open_last =
      text_size != 0 && ends.end[-1] != '\r' && ends.end[-1] != '\n';
  const std::uint64_t count = ends.cr + ends.lf - ends.cr_lf + (open_last ? 1 : 0);
  const std::uint64_t line_bytes = text_size - ends.cr - ends.lf;
  if (count > (SIZE_MAX - line_bytes) / 3) Raise<EOutOfMemory>();
  const auto store_size = static_cast<std::size_t>(line_bytes + 3 * count);
  const auto mark_bytes = static_cast<std::size_t>(MarkBytes(count));
  EnsureRoom(env_, std::uint64_t{store_size} + mark_bytes);
  OutputStore store(env_, LargeBuffer(env_, store_size));
  OutputStore mark_buffer(env_, LargeBuffer(env_, mark_bytes));
  auto* const marks = reinterpret_cast<std::uint64_t*>(mark_buffer.data());
  StoreBuilder<kMarkShift> builder(store.data(), store_size, marks);
  {
    const PrefaultScope prefault(env_, store.data(), store_size);
    builder.Take(begin, static_cast<std::size_t>(text_size));
    builder.Finish();
  }
  Adopt(std::move(store), builder.size(), std::move(mark_buffer), builder.lines());
}

void TStringList::Adopt(OutputStore store, std::size_t store_size,
                        OutputStore mark_buffer, std::uint64_t count) noexcept {
  Clear();
  storage_ = std::move(store);
  store_ = storage_.data();
  store_size_ = store_size;
  mark_buffer_ = std::move(mark_buffer);
  marks_ = reinterpret_cast<std::uint64_t*>(mark_buffer_.data());
  count_ = static_cast<std::int64_t>(count);
  if (count_ > 0) next_in_order_ = 0;
  release_at_ = storage_.on_disk() ? OutputStore::kStep : UINT64_MAX;
}

void TStringList::ReleaseBehind() const noexcept {
  // The lines behind the one found are not looked at again on the
  // driver's way through: a store on disk lets their pages go, and any
  // text handed out reads them back if it is read again.
  storage_.Release(found_.begin);
  release_at_ = found_.end + OutputStore::kStep;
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
  if (found_line_ < line || found_line_ > index) {
    // Start over at the mark, as if the slot before it had just been found
    // (its CR LF ends where the mark's slot begins; unsigned, so a mark at
    // 0 comes back to 0).
    const std::uint64_t at = marks_[index >> kMarkShift];
    found_ = {0, at - 2};
    found_line_ = line - 1;
  }
  while (found_line_ < index) FindNext(Prefixed(found_line_ + 1));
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
  OutputStore* holder = text.owned() != nullptr ? text.owned() : &storage_;
  SaveText(env_, name, text.view(), loaded_from_, holder, holder);
}

void TStringList::Clear() noexcept {
  count_ = 0;
  mark_buffer_.Reset();
  marks_ = nullptr;
  storage_.Reset();
  store_ = nullptr;
  store_size_ = 0;
  release_at_ = UINT64_MAX;
  found_line_ = -1;
  found_ = kBeforeFirst;
  crs_at_ = kNoCrs;
  crs_ = 0;
  prefixed_below_ = 0;
  prefixed_beyond_.clear();
  moved_.clear();
  LeaveOrder();
  chunks_.clear();
  chunk_used_ = 0;
  loaded_from_ = {};
}

}  // namespace inset
