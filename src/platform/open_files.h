// The calls on a file that is open, by its handle: its bytes, its size and
// the room it may grow into, and how its pages reach the disk. Each read or
// write is one request; an interrupted call is made again inside, so a
// caller sees only what the OS took or gave, or a real failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os_types.h"

namespace inset {

class OpenFiles {
 public:
  virtual ~OpenFiles() = default;

  // What can be told of an open file to know it again later, and whether
  // it changed meanwhile; `known` is false where the OS tells nothing.
  virtual FileState StateOf(FileHandle file) = 0;
  // The size of the file from its start; kSizeUnknown when it cannot be
  // found in advance (pipes, devices); kSizeFailed, with *error set, when
  // the OS fails to tell it. Leaves the file's position where it was.
  virtual std::int64_t Size(FileHandle file, OsError* error) = 0;
  // One read request of at most MaxRequest() bytes. Returns the bytes
  // delivered (0 at the end), or -1 with *error set.
  virtual std::int64_t Read(FileHandle file, char* buffer, std::size_t count, OsError* error) = 0;
  // One write request of at most MaxRequest() bytes. Returns the bytes the
  // OS took, or -1 with *error set.
  virtual std::int64_t Write(FileHandle file, const char* buffer, std::size_t count,
                             OsError* error) = 0;
  // One read request of at most MaxRequest() bytes at byte `offset` of a
  // file on disk, safe beside another such request on another thread.
  // Returns the bytes delivered (0 past the end), or -1 with *error set.
  // The file's own position is left anywhere (Windows moves it): a reader
  // that asks for bytes by offset asks for every byte so.
  virtual std::int64_t ReadAt(FileHandle file, char* buffer, std::size_t count,
                              std::uint64_t offset, OsError* error) = 0;
  // One write request of at most MaxRequest() bytes at byte `offset`; the
  // file's position is left alone. The bytes the OS took, or -1 with
  // *error set.
  virtual std::int64_t WriteAt(FileHandle file, const char* buffer, std::size_t count,
                               std::uint64_t offset, OsError* error) = 0;
  // The largest count one Read or Write request may carry.
  virtual std::size_t MaxRequest() = 0;
  // Closes the file. 0, or the code of a failure the close reports (a
  // network file system or a quota may tell of a failed write only here).
  virtual OsError Close(FileHandle file) = 0;
  // Cuts a file on disk to `size` bytes. 0, or the error code.
  virtual OsError Truncate(FileHandle file, std::uint64_t size) = 0;
  // Makes sure that `size` bytes can be written to the file from its start
  // without the disk, a quota or the file-size limit refusing them, and
  // changes no byte of it. Where a reservation cannot be had, or would
  // cost memory (a file system kept in memory), the free room is checked.
  virtual Room Reserve(FileHandle file, std::uint64_t size) = 0;
  // Gives [offset, offset + size) of a file from OpenTemporary its blocks
  // on the disk, the file growing to cover it: kNone when the disk, a
  // quota or the file-size limit has no room. Where the file system
  // reserves nothing ahead, its free room is asked instead.
  virtual Room Allocate(FileHandle file, std::uint64_t offset, std::uint64_t size) = 0;
  // The memory that writing `size` bytes to the file from its start adds,
  // where the writer keeps its own copy of them: a file system kept in
  // memory makes every page the file gains a page of memory.
  virtual std::uint64_t MemoryToWrite(FileHandle file, std::uint64_t size) = 0;
  // Whether writing over the file's own bytes takes new blocks, which a
  // reservation cannot secure: a copy-on-write file system (btrfs, ZFS,
  // bcachefs). False for anything else, pipes and devices included.
  virtual bool RewriteNeedsNewBlocks(FileHandle file) = 0;
  // Starts writing the file's changed bytes in [offset, offset + size) to
  // the disk, and does not wait. Nothing where the OS has no such call.
  virtual void StartWriteBack(FileHandle file, std::uint64_t offset, std::uint64_t size) = 0;
  // Waits for [offset, offset + size) of the file to reach the disk, then
  // drops the OS's cached copy of it from memory. Nothing where the OS has
  // no such call.
  virtual void DropCached(FileHandle file, std::uint64_t offset, std::uint64_t size) = 0;
  // Gives back the disk blocks of the whole pages inside [offset, offset +
  // size) of the file, whose bytes are no longer needed. Nothing where the
  // file system cannot.
  virtual void PunchHole(FileHandle file, std::uint64_t offset, std::uint64_t size) = 0;

  // The one place a transfer that the OS takes in part goes on: a pipe's
  // write that a stop and continue (Ctrl+Z, then fg) cut short, say. Each
  // writes all `count` bytes, in as many requests of at most MaxRequest()
  // bytes as the OS needs, and returns the bytes the OS took: all of them,
  // or fewer where a request failed (*error set) or took nothing (*error
  // 0; a full disk takes what it can, then nothing).
  // After what was written before, at the file's position:
  std::uint64_t WriteAll(FileHandle file, const char* buffer, std::uint64_t count,
                         OsError* error);
  // At byte `offset`, the file's position left alone:
  std::uint64_t WriteAllAt(FileHandle file, const char* buffer, std::uint64_t count,
                           std::uint64_t offset, OsError* error);
};

}  // namespace inset
