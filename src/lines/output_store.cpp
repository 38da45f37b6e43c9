#include "lines/output_store.h"

#include <algorithm>
#include <cstring>

#include "failure/errors.h"
#include "lines/file_stream.h"
#include "lines/room.h"

namespace inset {
namespace {

constexpr std::uint64_t DownToUnit(std::uint64_t at) { return at & ~std::uint64_t{kMapUnit - 1}; }
constexpr std::uint64_t UpToUnit(std::uint64_t at) { return DownToUnit(at + kMapUnit - 1); }

}  // namespace

bool OutputStore::TryResize(std::size_t size, std::size_t used) noexcept {
  if (size <= this->size()) return true;
  if (!on_disk()) return memory_.TryResize(size, used);
  if (view_ != nullptr) {
    // A larger view of the same file holds the same bytes.
    void* grown = env_->memory().MapFile(file_, 0, size, nullptr);
    if (grown == nullptr) return false;
    env_->memory().UnmapFile(view_, view_size_);
    view_ = static_cast<char*>(grown);
    view_size_ = size;
    return true;
  }
  // Part file, part memory: two mappings, which the OS cannot move as one.
  // The file is mapped again at the start of a new block, and only the part
  // in memory, less than a step, is copied.
  LargeBuffer grown = LargeBuffer::TryAllocate(*env_, size);
  if (grown.data() == nullptr) return false;
  if (written_ > 0 && env_->memory().MapFile(file_, 0, static_cast<std::size_t>(written_),
                                             grown.data()) == nullptr) {
    return false;
  }
  if (used > written_) {
    std::memcpy(grown.data() + written_, memory_.data() + written_, used - written_);
  }
  memory_ = std::move(grown);
  return true;
}

void OutputStore::Resize(std::size_t size, std::size_t used) {
  if (!TryResize(size, used)) Raise<EOutOfMemory>();
}

void OutputStore::MoveToDisk(std::size_t used) {
  if (on_disk() || data() == nullptr) return;
  // Beside OUT, the finished file can become OUT without a copy, and the
  // temporary directory's room and kind (a tmpfs) do not matter.
  if (!beside_.empty()) file_ = env_->file_system().OpenTemporaryBeside(beside_);
  is_beside_ = file_ != kNoFile;
  if (file_ == kNoFile) file_ = env_->file_system().OpenTemporary();
  if (file_ == kNoFile) Raise<EOutOfMemory>();
  if (env_->memory().MapsInPlace()) {
    // What the block holds goes to the file a step at a time, each step's
    // memory handed back as it goes: the move is made when memory has run
    // short, and must not need more of it.
    const std::uint64_t whole = DownToUnit(used);
    while (written_ < whole) {
      const Room room = ToFile(static_cast<std::size_t>(std::min(kStep, whole - written_)));
      if (room != Room::kEnough) {
        CloseFile();
        RaiseForRoom(room);
      }
    }
    return;
  }
  const Room room = Secure(used);
  if (room != Room::kEnough) {
    CloseFile();
    RaiseForRoom(room);
  }
  void* view = env_->memory().MapFile(file_, 0, memory_.size(), nullptr);
  if (view == nullptr) {
    CloseFile();
    Raise<EOutOfMemory>();
  }
  std::memcpy(view, memory_.data(), std::min(used, memory_.size()));
  view_size_ = memory_.size();
  view_ = static_cast<char*>(view);
  memory_.Reset();
}

void OutputStore::Reserve(std::size_t size) {
  if (!on_disk()) return;
  RaiseForRoom(Secure(std::min(size, this->size())));
}

Room OutputStore::Secure(std::uint64_t size) {
  size = UpToUnit(size);
  if (size <= reserved_) return Room::kEnough;
  const Room room = env_->open_files().Allocate(file_, reserved_, size - reserved_);
  if (room == Room::kEnough) reserved_ = size;
  return room;
}

void OutputStore::WriteOut(std::uint64_t end) {
  if (!on_disk()) return;
  const std::uint64_t to = DownToUnit(std::min<std::uint64_t>(end, size()));
  if (to <= written_) return;
  if (view_ == nullptr) {
    RaiseForRoom(ToFile(static_cast<std::size_t>(to - written_)));
    return;
  }
  // A view: its filled pages are written to the file now, and leave memory.
  const auto size = static_cast<std::size_t>(to - written_);
  if (!env_->memory().FlushMapped(view_ + written_, size)) RaiseForRoom(Room::kNone);
  env_->memory().ReleasePages(view_ + written_, size);
  written_ = to;
}

Room OutputStore::ToFile(std::size_t size) {
  // Written, not filled through a mapping: on ext4 a page first written
  // through a mapping costs a fault and a block allocation of its own,
  // several times a write's cost.
  const std::uint64_t offset = written_;
  const Room room = Secure(offset + size);
  if (room != Room::kEnough) return room;
  char* const from = memory_.data() + offset;
  if (!WriteToFile(offset, offset + size)) return Room::kNone;
  // In place of the block's own pages, whose memory goes back to the OS;
  // every pointer into them stays good.
  if (env_->memory().MapFile(file_, offset, size, from) == nullptr) return Room::kNoMemory;
  written_ = offset + size;
  // Dirty pages of a file count against a memory control group until they
  // are written, and a group's own reclaim cannot always write them: left
  // to the kernel, a group fills with them and thrashes. So each step is
  // sent to the disk at once, and the step before it, written meanwhile,
  // leaves memory.
  env_->open_files().StartWriteBack(file_, offset, size);
  if (sent_size_ > 0) env_->open_files().DropCached(file_, sent_, sent_size_);
  sent_ = offset;
  sent_size_ = size;
  return Room::kEnough;
}

void OutputStore::Release(std::uint64_t end) const noexcept {
  if (!on_disk()) return;
  // In place, the part past the file's is memory, whose bytes a release
  // would lose; a view is the file throughout.
  const std::uint64_t on_file = view_ != nullptr ? view_size_ : written_;
  const std::uint64_t to = std::min(DownToUnit(end), on_file);
  if (to <= released_) return;
  const auto size = static_cast<std::size_t>(to - released_);
  env_->memory().ReleasePages(data() + released_, size);
  env_->open_files().DropCached(file_, released_, size);
  released_ = to;
}

void OutputStore::Discard(std::size_t begin, std::size_t end) noexcept {
  if (data() == nullptr || begin >= end) return;
  env_->memory().ReleasePages(data() + begin, end - begin);
  // On disk, the file's blocks go back too: a save copying from the file
  // to OUT then needs the room of the output once and a step, not twice.
  const std::uint64_t first = UpToUnit(begin);
  const std::uint64_t last = std::min(DownToUnit(end), written_);
  if (on_disk() && first < last) env_->open_files().PunchHole(file_, first, last - first);
}

void OutputStore::WriteTo(TFileStream& out, std::size_t begin, std::size_t count) const {
  out.WriteAll(data() + begin, count);
  if (!on_disk() || count == 0) return;
  // The output of a run on disk would otherwise fill the memory the run
  // escaped with dirty pages of OUT (measured: a new OUT took the whole of
  // a 256 MiB group), and a group's reclaim then waits on each: like the
  // store's own file, each step of OUT is sent to the disk as it is
  // written, and the one before it leaves memory.
  const std::uint64_t start = out.written() - count;
  env_->open_files().StartWriteBack(out.handle(), start, count);
  if (out_sent_size_ > 0) env_->open_files().DropCached(out.handle(), out_sent_, out_sent_size_);
  out_sent_ = start;
  out_sent_size_ = count;
}

void OutputStore::CompleteOnFile(std::size_t size) {
  if (!on_disk() || view_ != nullptr || size <= written_) return;
  RaiseForRoom(Secure(size));
  if (!WriteToFile(written_, size)) Raise<EWriteError>("Stream write error");
}

bool OutputStore::WriteToFile(std::uint64_t begin, std::uint64_t end) {
  OsError error = 0;
  return env_->open_files().WriteAllAt(file_, memory_.data() + begin, end - begin, begin,
                                       &error) == end - begin;
}

void OutputStore::CloseFile() noexcept {
  if (file_ != kNoFile) env_->open_files().Close(file_);
  file_ = kNoFile;
}

void OutputStore::Reset() noexcept {
  if (view_ != nullptr) env_->memory().UnmapFile(view_, view_size_);
  view_ = nullptr;
  view_size_ = 0;
  // The file's parts mapped in place go with the block.
  memory_.Reset();
  CloseFile();
  is_beside_ = false;
  reserved_ = 0;
  written_ = 0;
  sent_ = 0;
  sent_size_ = 0;
  released_ = 0;
  out_sent_ = 0;
  out_sent_size_ = 0;
}

void OutputStore::Swap(OutputStore& other) noexcept {
  std::swap(env_, other.env_);
  std::swap(memory_, other.memory_);
  std::swap(view_, other.view_);
  std::swap(view_size_, other.view_size_);
  std::swap(file_, other.file_);
  std::swap(beside_, other.beside_);
  std::swap(is_beside_, other.is_beside_);
  std::swap(reserved_, other.reserved_);
  std::swap(written_, other.written_);
  std::swap(sent_, other.sent_);
  std::swap(sent_size_, other.sent_size_);
  std::swap(released_, other.released_);
  std::swap(out_sent_, other.out_sent_);
  std::swap(out_sent_size_, other.out_sent_size_);
}

}  // namespace inset
