#include "lines/loading.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "failure/errors.h"
#include "lines/file_stream.h"
#include "lines/large_buffer.h"
#include "lines/line_layout.h"
#include "lines/line_scan.h"
#include "lines/room.h"

namespace inset {
namespace {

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

// A text read piece by piece and laid out in a store and marks that grow,
// and go to disk, as the text needs: the room they have is checked before
// each piece is read, and each piece is laid out once read.
class Loading {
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
    return in.ReadSome(part_.target(), request);
  }
  // Lays out the piece just read, `got` bytes. False when it held a zero
  // byte: the text ends there.
  bool LayOut(std::size_t got) { return part_.LayOut(got); }
  // Whether the text is laid out by LoadSplit, not piece by piece.
  bool split() const noexcept { return split_; }
  // Lays out the whole text, its first half on this thread and its second
  // half beside it on another. Raises EReadError.
  void LoadSplit(TFileStream& in);
  // The text has ended: the store is handed over as it stands.
  LaidOutText Finish();

 private:
  // The part of the text one thread lays out (the whole text, or one half
  // of it): its layout, the buffer its pieces are read into, and whether a
  // long line is under way.
  struct Part {
    LineLayout layout{nullptr, 0, nullptr};
    LargeBuffer piece;
    // Once a piece has held no line end, a long line is under way: the
    // next piece is read straight to where its bytes go in the store, and
    // when it holds no line end either, it needs no copy.
    bool into_store = false;

    // Where the next piece is read to.
    char* target() noexcept { return into_store ? layout.next() : piece.data(); }
    bool LayOut(std::size_t got) noexcept;
    bool TakePiece(const char* bytes, std::size_t got) noexcept;
  };
  // The second half of a split load, and what its worker found.
  struct SecondHalf;
  static void LayOutSecondHalf(void* context) noexcept;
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
  FirstHalf LayOutFirstHalf(TFileStream& in, SecondHalf& second);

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
  // Has the layout follow the store and the marks to where they are.
  void FollowBlocks() noexcept {
    part_.layout.Moved(store_.data(), store_.size(),
                   reinterpret_cast<std::uint64_t*>(marks_.data()));
  }
  // A layout that lays out the store from its start.
  LineLayout FreshLayout() noexcept {
    return {store_.data(), store_.size(), reinterpret_cast<std::uint64_t*>(marks_.data())};
  }
  std::uint64_t mark_bytes() const noexcept { return MarkBytes(part_.layout.lines()); }

  Env& env_;
  const std::uint64_t size_;
  const bool sized_;
  OutputStore store_;
  OutputStore marks_;
  Part part_;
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

Loading::Loading(Env& env, std::uint64_t size, std::uint64_t halves_from,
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
  part_.piece =
      LargeBuffer(env_, static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, size_)));
  FollowBlocks();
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
           HasMemoryFor(env_, StoreCapacity(size_) + MarkBytes(size_));
  const bool whole = split_ || (sized_ && HasMemoryFor(env_, size_));
  starts_on_disk_ = sized_ && !whole;
  prefault_.emplace(env_, store_.data(),
                    whole && reserved ? static_cast<std::size_t>(size_) : 0);
  fits_ = split_ ? StoreCapacity(size_) + MarkBytes(size_) : whole ? size_ : 0;
}

void Loading::MakeRoom(std::size_t request, std::uint64_t left) {
  const Need need = NeedFor(request);
  // The one place where the output leaves memory.
  if (!store_.on_disk() && !StaysInMemory(need, left)) MoveToDisk();
  if (!store_.on_disk()) return;
  // On disk, the store grows as it needs, is reserved a step ahead, and
  // what is filled goes to the disk a step at a time, so that the memory
  // it takes stays a few steps.
  if (need.store > store_.size() || need.marks > marks_.size()) {
    store_.Resize(static_cast<std::size_t>(std::max(need.store, 2 * std::uint64_t{store_.size()})),
                  part_.layout.size());
    FollowBlocks();
    marks_.Resize(static_cast<std::size_t>(std::max(need.marks, 2 * std::uint64_t{marks_.size()})),
                  static_cast<std::size_t>(mark_bytes()));
    FollowBlocks();
  }
  if (need.store > fits_) {
    fits_ = need.store + OutputStore::kStep;
    store_.Reserve(static_cast<std::size_t>(fits_));
    marks_.Reserve(static_cast<std::size_t>(need.marks + OutputStore::kStep / 16));
  }
  if (part_.layout.size() >= store_.written() + OutputStore::kStep) {
    store_.WriteOut(part_.layout.size());
    marks_.WriteOut(mark_bytes());
  }
}

bool Loading::StaysInMemory(const Need& need, std::uint64_t left) {
  if (starts_on_disk_) return false;
  if (need.store + need.marks > fits_ && !AskForMemory(need, left)) return false;
  return (need.store <= store_.size() && need.marks <= marks_.size()) || TryGrow(need);
}

Loading::Need Loading::NeedFor(std::size_t request) const {
  // A piece grows up to threefold in the store (short lines), and adds a
  // mark every 128 lines.
  return {std::min(part_.layout.size() + 3 * std::uint64_t{request} + 3,
                   sized_ ? StoreCapacity(size_) : UINT64_MAX),
          MarkBytes(part_.layout.lines() + request)};
}

bool Loading::TryGrow(const Need& need) noexcept {
  // Grown, a block may move; its pages are moved, not copied.
  prefault_->Stop();
  const auto store_size =
      static_cast<std::size_t>(std::max(need.store, 2 * std::uint64_t{store_.size()}));
  const auto marks_size =
      static_cast<std::size_t>(std::max(need.marks, 2 * std::uint64_t{marks_.size()}));
  // Each block may move as it grows, and the layout follows it at once:
  // the store may have moved when the marks then cannot grow, and the move
  // to disk that follows reads the store through the layout.
  bool grown = store_.TryResize(store_size, part_.layout.size());
  FollowBlocks();
  grown = grown && marks_.TryResize(marks_size, static_cast<std::size_t>(mark_bytes()));
  FollowBlocks();
  return grown;
}

bool Loading::AskForMemory(const Need& need, std::uint64_t left) {
  const std::uint64_t held = part_.layout.size() + mark_bytes();
  const std::uint64_t could_hold = need.store + need.marks;
  // Never more than the rest of the text can still make; for a text of
  // unknown size, twice what it has made so far, so that a short one asks
  // only for as little as the OS answers without being asked.
  const std::uint64_t most = sized_ ? held + 3 * left + left / 4 + 16 : 2 * fits_;
  const std::uint64_t more =
      std::max(could_hold - fits_, std::min(kRoomStep, most - std::min(most, fits_)));
  if (!HasMemoryFor(env_, more)) return false;
  fits_ += more;
  return true;
}

void Loading::MoveToDisk() {
  prefault_->Stop();
  part_.layout.StopTellingLengths();
  // Each block may move (a view of its file lies elsewhere): followed at
  // once, as in TryGrow.
  store_.MoveToDisk(part_.layout.size());
  FollowBlocks();
  marks_.MoveToDisk(static_cast<std::size_t>(mark_bytes()));
  FollowBlocks();
  fits_ = 0;
  // Asked once the store's memory has gone back to the OS.
  EnsureMemoryFor(env_, OutputStore::kRunMemory);
}

bool Loading::Part::LayOut(std::size_t got) noexcept {
  if (into_store) {
    const char* const bytes = layout.next();
    const LineEndCounts ends = CountLineEnds(bytes, bytes + got);
    if (ends.end == bytes + got && ends.cr == 0 && ends.lf == 0) {
      // The line goes on: its bytes stand where they belong.
      layout.Extend(got);
      return true;
    }
    // A line end, or a zero byte: laid out as any other piece, from a copy
    // (the layout writes where these bytes stand).
    std::memcpy(piece.data(), bytes, got);
  }
  return TakePiece(piece.data(), got);
}

bool Loading::Part::TakePiece(const char* bytes, std::size_t got) noexcept {
  // A zero byte ends the text, so the read stops at the first piece that
  // holds one, however slowly the rest would come; a device such as
  // /dev/zero would never end.
  const auto* zero = static_cast<const char*>(std::memchr(bytes, '\0', got));
  const std::size_t take = zero != nullptr ? static_cast<std::size_t>(zero - bytes) : got;
  into_store = !layout.Take(bytes, take) && layout.in_line();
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
struct Loading::SecondHalf {
  SecondHalf(TFileStream& from, std::uint64_t begin, std::uint64_t end)
      : in(from), seam(begin), size(end) {}

  TFileStream& in;
  const std::uint64_t seam;  // where the second half begins
  const std::uint64_t size;  // and ends
  Part part;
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
  bool FirstHalfMayReach(std::uint64_t end) {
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

void Loading::LayOutSecondHalf(void* context) noexcept {
  auto& second = *static_cast<SecondHalf*>(context);
  Part& part = second.part;
  const auto read = [&second](char* to, std::uint64_t at, std::uint64_t end) {
    const auto request =
        static_cast<std::size_t>(std::min<std::uint64_t>(second.part.piece.size(), end - at));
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
    char* const bytes = part.piece.data();
    const std::int64_t got =
        second.stop.load(std::memory_order_relaxed) ? 0 : read(bytes, at, second.seam);
    if (got <= 0) {
      second.Tell(SecondHalf::kNoSecondHalf);
      return;
    }
    const auto size = static_cast<std::size_t>(got);
    const LineEndCounts ends = CountLineEnds(bytes, bytes + size);
    if (ends.end != bytes + size) {
      second.Tell(SecondHalf::kNoSecondHalf);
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
  part.layout.StartAt(static_cast<std::size_t>(second.first_size), second.first_lines,
                       reinterpret_cast<std::uint64_t*>(second.marks.data()));
  second.Tell(SecondHalf::kCounted);
  at = second.seam;
  while (at < second.size) {
    if (second.stop.load(std::memory_order_relaxed)) return;
    const std::int64_t got = read(part.target(), at, second.size);
    if (got < 0) return;
    if (got == 0) break;
    at += static_cast<std::uint64_t>(got);
    if (!part.LayOut(static_cast<std::size_t>(got))) break;
  }
  second.laid_out = true;
}

std::uint64_t Loading::FindSeam(TFileStream& in) {
  const std::uint64_t middle = size_ / 2;
  char* const window = part_.piece.data();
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

bool Loading::LayOutRange(TFileStream& in, std::uint64_t from, std::uint64_t to) {
  while (from < to) {
    const auto request =
        static_cast<std::size_t>(std::min<std::uint64_t>(part_.piece.size(), to - from));
    const std::size_t got = in.ReadSomeAt(part_.target(), request, from);
    if (got == 0) break;
    from += got;
    if (!part_.LayOut(got)) return false;
  }
  return true;
}

Loading::FirstHalf Loading::LayOutFirstHalf(TFileStream& in,
                                                                    SecondHalf& second) {
  LineLayout& layout = part_.layout;
  for (std::uint64_t from = 0; from < second.seam;) {
    const auto request =
        static_cast<std::size_t>(std::min<std::uint64_t>(part_.piece.size(), second.seam - from));
    // A long line's piece is read straight into the store: every byte it
    // can bring must fall inside the first half's slots.
    if (part_.into_store && !second.FirstHalfMayReach(layout.size() + request)) {
      return FirstHalf::kStopped;
    }
    const std::size_t got = in.ReadSomeAt(part_.target(), request, from);
    if (got == 0) break;
    // A piece's slots take at most three bytes for each of its bytes, and
    // a spare byte: only a piece that may reach past the seam is counted.
    if (!second.FirstHalfMayReach(layout.size() + 3 * std::uint64_t{got} + 1)) {
      const char* const bytes = part_.into_store ? layout.next() : part_.piece.data();
      if (!second.FirstHalfMayReach(layout.SizeAfter(bytes, got))) return FirstHalf::kStopped;
    }
    from += got;
    if (!part_.LayOut(got)) return FirstHalf::kZeroByte;
  }
  return FirstHalf::kWhole;
}

void Loading::LoadSplit(TFileStream& in) {
  const std::uint64_t seam = FindSeam(in);
  if (seam == size_) {
    LayOutRange(in, 0, size_);
    return;
  }
  SecondHalf second(in, seam, size_);
  second.part.layout = FreshLayout();
  second.part.piece = LargeBuffer(env_, part_.piece.size());
  // Room for the marks of the most lines the second half can hold, from
  // the mark at or before its first line.
  second.marks = LargeBuffer(env_, static_cast<std::size_t>(MarkBytes(size_ - seam)) +
                                       sizeof(std::uint64_t));
  // The worker reads the stream and writes the store: it is done with both
  // before either goes, on every way out of here.
  struct JoinAtEnd {
    Env& env;
    SecondHalf& second;
    ~JoinAtEnd() {
      second.stop.store(true, std::memory_order_relaxed);
      env.threads().JoinWorker();
    }
  } join_at_end{env_, second};
  const bool beside = env_.threads().StartWorker(&LayOutSecondHalf, &second);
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
  if (!beside && first_whole) LayOutSecondHalf(&second);
  env_.threads().JoinWorker();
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
  const LineLayout& first = part_.layout;
  if (first_whole && second.laid_out && first.size() == second.first_size &&
      first.lines() == second.first_lines && !first.in_line()) {
    // The second half's marks join the first half's: those of its lines
    // that have one, from the first whose number is a whole mark.
    const std::uint64_t base = second.first_lines >> kMarkShift;
    const std::uint64_t from_mark = (second.first_lines + kMarkEvery - 1) >> kMarkShift;
    const std::uint64_t to_mark = (second.part.layout.lines() + kMarkEvery - 1) >> kMarkShift;
    if (to_mark > from_mark) {
      std::memcpy(marks_.data() + from_mark * sizeof(std::uint64_t),
                  second.marks.data() + (from_mark - base) * sizeof(std::uint64_t),
                  static_cast<std::size_t>(to_mark - from_mark) * sizeof(std::uint64_t));
    }
    part_.layout = second.part.layout;
    part_.layout.UseMarks(reinterpret_cast<std::uint64_t*>(marks_.data()));
    return;
  }
  // The file changed as it was read, and the halves do not meet (or the
  // first half found a zero byte that the count did not): the text is laid
  // out again, in one part, as it reads now.
  part_.layout = FreshLayout();
  part_.into_store = false;
  LayOutRange(in, 0, size_);
}

LaidOutText Loading::Finish() {
  part_.layout.Finish();
  prefault_->Stop();
  return {std::move(store_), part_.layout.size(), std::move(marks_), part_.layout.lines()};
}

}  // namespace

LaidOutText LoadText(Env& env, TFileStream& in, std::uint64_t size, std::uint64_t halves_from,
                     const std::string& save_to) {
  // Each piece is read into a small buffer and laid out in the store at
  // once, while it is still in the processor's cache: the text never stands
  // whole in memory, and is not gone over again to count its lines.
  Loading loading(env, size, halves_from, save_to);
  if (loading.split()) {
    loading.LoadSplit(in);
    return loading.Finish();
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
  return loading.Finish();
}

LaidOutText LayOutText(Env& env, std::string_view text) {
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
  EnsureMemoryFor(env, std::uint64_t{store_size} + mark_bytes);
  OutputStore store(env, LargeBuffer(env, store_size));
  OutputStore mark_buffer(env, LargeBuffer(env, mark_bytes));
  auto* const marks = reinterpret_cast<std::uint64_t*>(mark_buffer.data());
  LineLayout layout(store.data(), store_size, marks);
  {
    const PrefaultScope prefault(env, store.data(), store_size);
    layout.Take(begin, static_cast<std::size_t>(text_size));
    layout.Finish();
  }
  return {std::move(store), layout.size(), std::move(mark_buffer), layout.lines()};
}

}  // namespace inset
