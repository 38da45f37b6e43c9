// The block the output is laid out in as the lines are loaded (the line
// store, and its marks). It stays in memory while memory holds it; an
// output that memory will not hold moves onto a temporary file, where it
// is read by address as before. It owns what a block on disk needs: the
// room reserved on the disk, the steps in which filled bytes go to the
// file and leave memory, the release of pages read, and the copy of its
// bytes to OUT, which goes from file to file where the OS can.
//
// Two layouts of a block on disk, by what the OS can map:
//  - in place (Linux): the block stays where it is; its filled part, a step
//    at a time, is written to the file and the file mapped over it, and
//    the part still being filled is memory;
//  - a view (Windows): the file is mapped whole, where the OS chooses, and
//    the bytes are copied in; filled steps are flushed from the view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "lines/large_buffer.h"
#include "platform/env.h"

namespace inset {

class TFileStream;

class OutputStore {
 public:
  // A block on disk is reserved this far ahead, and its filled bytes go to
  // the file, and leave memory, this much at a time.
  static constexpr std::uint64_t kStep = std::uint64_t{8} << 20;
  // What a run whose output is on disk holds in memory at most, beside the
  // room every ask keeps free: the step being filled, the one on its way
  // to the disk, the read-ahead of the driver's pass and of the save, the
  // marks and the piece being read. A run that cannot have even this much
  // is refused: it would only thrash.
  static constexpr std::uint64_t kRunMemory = 4 * kStep;

  OutputStore() = default;
  // cppcheck-suppress passedByValue ; move-only: the block is taken over
  OutputStore(Env& env, LargeBuffer memory) noexcept : env_(&env), memory_(std::move(memory)) {}
  // A block of `size` bytes in memory; empty where the OS has none to give
  // (nothing is asked of EnsureMemoryFor).
  static OutputStore TryAllocate(Env& env, std::size_t size) noexcept {
    return {env, LargeBuffer::TryAllocate(env, size)};
  }
  ~OutputStore() { Reset(); }
  OutputStore(OutputStore&& other) noexcept { Swap(other); }
  OutputStore& operator=(OutputStore&& other) noexcept {
    // cppcheck-suppress accessMoved ; a temporary takes it over, then swaps
    OutputStore(std::move(other)).Swap(*this);
    return *this;
  }
  OutputStore(const OutputStore&) = delete;
  OutputStore& operator=(const OutputStore&) = delete;

  char* data() const noexcept { return view_ != nullptr ? view_ : memory_.data(); }
  std::size_t size() const noexcept { return view_ != nullptr ? view_size_ : memory_.size(); }
  bool on_disk() const noexcept { return file_ != kNoFile; }
  // Where the block goes when it moves to disk: beside the file `name`
  // (OUT), on its file system, where that is on disk and offers a file
  // without a name; else the temporary directory.
  void PlaceBeside(const std::string& name) { beside_ = name; }
  // The file the block is on, where it lies beside the name given to
  // PlaceBeside and holds the block from its start: finished, it can
  // become that name (CompleteOnFile). kNoFile otherwise.
  FileHandle FileBeside() const noexcept {
    return on_disk() && is_beside_ && view_ == nullptr ? file_ : kNoFile;
  }
  // How far from the start the filled bytes are on the file.
  std::uint64_t written() const noexcept { return written_; }

  // Grows the block to `size` bytes, keeping its first `used`; it may move.
  // False, with the block as it was, where the OS has no room for it.
  bool TryResize(std::size_t size, std::size_t used) noexcept;
  // The same, raising EOutOfMemory where TryResize gives false.
  void Resize(std::size_t size, std::size_t used);

  // Moves the block onto a temporary file, keeping its first `used` bytes,
  // whose memory goes back to the OS; it may move. Raises EWriteError when
  // the disk has no room for them, EOutOfMemory when no temporary file can
  // be had. Nothing for a block on disk already.
  void MoveToDisk(std::size_t used);
  // Makes sure the first `size` bytes of a block on disk can be filled.
  // Raises EWriteError when the disk, a quota or the file-size limit has
  // no room for them: the report a full disk gives. Nothing in memory.
  void Reserve(std::size_t size);
  // The bytes before `end` of a block on disk are filled: those from where
  // the file's part ends go to the file in whole map units, and leave
  // memory once the next step has gone too. Raises EWriteError when the
  // disk refuses them. Nothing in memory.
  void WriteOut(std::uint64_t end);
  // The bytes before `end`, read, are not needed again soon: those on the
  // file leave memory, and come back from the disk if read again.
  void Release(std::uint64_t end) const noexcept;
  // The bytes in [begin, end) are not needed again, and must not be read
  // again: their memory goes back to the OS, and their disk blocks too.
  void Discard(std::size_t begin, std::size_t end) noexcept;

  // Writes `count` bytes of the block, from `begin`, to `out` after what it
  // holds. A block on disk sends OUT to the disk as it goes. Raises EWriteError
  // as TFileStream::WriteAll does.
  void WriteTo(TFileStream& out, std::size_t begin, std::size_t count) const;
  // Makes the file of a block on disk hold its first `size` bytes: the
  // part still in memory is written to it (what lies past them is left
  // for the file's owner to cut). Raises EWriteError when the disk refuses
  // them.
  void CompleteOnFile(std::size_t size);

  void Reset() noexcept;

 private:
  Room Secure(std::uint64_t size);
  Room ToFile(std::size_t size);
  // Writes the block's bytes in [begin, end), in memory, to the same place
  // of its file. False when the OS refuses a request.
  bool WriteToFile(std::uint64_t begin, std::uint64_t end);
  void CloseFile() noexcept;
  void Swap(OutputStore& other) noexcept;

  Env* env_ = nullptr;
  // The block; on disk in place, with the file mapped over its start.
  LargeBuffer memory_;
  // On disk as a view: the file mapped whole, and memory_ empty.
  char* view_ = nullptr;
  std::size_t view_size_ = 0;
  FileHandle file_ = kNoFile;
  std::string beside_;
  bool is_beside_ = false;
  std::uint64_t reserved_ = 0;
  std::uint64_t written_ = 0;
  // The step last sent to the disk, let leave memory once the next one is.
  std::uint64_t sent_ = 0;
  std::uint64_t sent_size_ = 0;
  mutable std::uint64_t released_ = 0;
  // The step of OUT last sent to the disk by WriteTo.
  mutable std::uint64_t out_sent_ = 0;
  mutable std::uint64_t out_sent_size_ = 0;
};

}  // namespace inset
