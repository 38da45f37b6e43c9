// Memory: how much the run may still fill, the large blocks it fills, the
// files mapped into them, and the thread that makes their pages ready.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os_types.h"

namespace inset {

class Memory {
 public:
  virtual ~Memory() = default;

  // Reads now what MemoryHeadroom needs to know, each file the kernel
  // tells it in through a descriptor of its own, so that a limit on open
  // files met later cannot leave it blind. MemoryHeadroom reads it itself
  // when it has not been read.
  virtual void PrepareMemoryCheck() = 0;
  // How many more bytes the process may fill with data before the machine,
  // or the memory control group the process runs in, has no more to give;
  // UINT64_MAX where no bound can be found. Where what it needs cannot be
  // read again (no descriptor left, say), the answer is the first reading
  // less `granted`, what the process has been let fill since its first
  // question.
  virtual std::uint64_t MemoryHeadroom(std::uint64_t granted) = 0;
  // Fresh zero-filled memory for large buffers, at least `size` bytes, laid
  // out so that the OS can back it with large pages. nullptr when exhausted.
  virtual void* AllocateLarge(std::size_t size) = 0;
  // Ends a block from AllocateLarge, with every file part mapped into it.
  virtual void FreeLarge(void* block, std::size_t size) = 0;
  // A block from AllocateLarge, with no file mapped into it, at `new_size`
  // bytes, its first `used` bytes kept; it may move. nullptr, with the
  // block as it was, when the OS has no room for it.
  virtual void* ResizeLarge(void* block, std::size_t size, std::size_t new_size,
                            std::size_t used) = 0;
  // The whole pages inside [begin, begin + size), of a block from
  // AllocateLarge or of a mapped file, may leave the process's memory. In
  // a block their bytes are gone and must not be read again; a mapped
  // file's come back from the file when they are read.
  virtual void ReleasePages(void* begin, std::size_t size) = 0;
  // Whether MapFile can put a file's bytes in place of a block's pages
  // (false on Windows, which maps a file only where nothing is mapped).
  virtual bool MapsInPlace() = 0;
  // Maps [offset, offset + size) of the file for reading and writing,
  // shared with the file, offset and size in whole kMapUnit. At `place`,
  // in place of those pages of a block from AllocateLarge (MapsInPlace);
  // for nullptr, where the OS chooses, the file growing to cover it, to be
  // ended by UnmapFile. nullptr when it cannot be mapped.
  virtual void* MapFile(FileHandle file, std::uint64_t offset, std::size_t size, void* place) = 0;
  virtual void UnmapFile(void* view, std::size_t size) = 0;
  // Writes the changed pages of a mapped file inside [begin, begin + size)
  // to the file, and waits for them. False when the OS fails to.
  virtual bool FlushMapped(void* begin, std::size_t size) = 0;
  // Starts making the pages of [begin, begin + size), inside a block from
  // AllocateLarge, present and writable on a thread of its own, last page
  // first, without changing a byte. The caller meanwhile fills the block
  // from its start: the OS's work of handing out fresh pages then runs
  // beside the caller's instead of inside it. One at a time. Returns false,
  // having started nothing, where the OS offers no such service or no
  // thread can be had.
  virtual bool StartPrefault(void* begin, std::size_t size) = 0;
  // Stops what StartPrefault started (a step under way is finished) and
  // waits for its thread. Nothing when nothing runs.
  virtual void StopPrefault() = 0;
};

}  // namespace inset
