// Memory on POSIX (Linux): the memory check, the large blocks and the files
// mapped into them, and the thread that makes their pages ready.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/memory.h"
#include "platform/posix/memory_limits.h"
#include "platform/posix/parts.h"
#include "platform/posix/start_thread.h"

namespace inset::posix {
namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older C library headers lack it
#endif

// Makes fresh pages of a large buffer present on a thread of its own, from
// the end back, while the caller fills the buffer from the start. The kernel
// does the touching (MADV_POPULATE_WRITE): it zeroes a fresh page and leaves
// a present one alone, so no byte the caller writes meanwhile is at risk.
class Prefaulter {
 public:
  bool Start(void* begin, std::size_t size, std::uintptr_t page_size) {
    if (running_ || size == 0) return false;
    const auto start = reinterpret_cast<std::uintptr_t>(begin);
    begin_ = start & ~(page_size - 1);
    end_ = (start + size + page_size - 1) & ~(page_size - 1);
    stop_.store(false, std::memory_order_relaxed);
    // The thread needs almost no stack of its own.
    running_ = StartThread(&thread_, Run, this, kStack);
    return running_;
  }

  void Stop() {
    if (!running_) return;
    stop_.store(true, std::memory_order_relaxed);
    pthread_join(thread_, nullptr);
    running_ = false;
  }

 private:
  // Steps of a few large pages: each costs a system call, and the stop is
  // looked at between steps.
  static constexpr std::uintptr_t kStep = std::uintptr_t{4} << 20;
  static constexpr std::size_t kStack = std::size_t{64} << 10;

  static void* Run(void* self) {
    auto& work = *static_cast<Prefaulter*>(self);
    std::uintptr_t end = work.end_;
    while (end > work.begin_ && !work.stop_.load(std::memory_order_relaxed)) {
      // Step boundaries fall on large pages, so no large page is split
      // between two steps.
      std::uintptr_t from = (end - 1) & ~(kStep - 1);
      if (from < work.begin_) from = work.begin_;
      // A kernel without the service, or memory the system cannot give:
      // the caller's own first touches will do the work, or fail as they
      // would have.
      if (madvise(reinterpret_cast<void*>(from), end - from,
                  MADV_POPULATE_WRITE) != 0) {
        break;
      }
      end = from;
    }
    return nullptr;
  }

  pthread_t thread_{};
  bool running_ = false;
  std::uintptr_t begin_ = 0;
  std::uintptr_t end_ = 0;
  std::atomic<bool> stop_{false};
};

class PosixMemory final : public Memory {
 public:
  void PrepareMemoryCheck() override {
    memory_check_ready_ = true;
    memory_groups_ = FindMemoryGroups("");
    bool blind = false;
    start_headroom_ = inset::MemoryHeadroom("", memory_groups_, &blind);
  }

  std::uint64_t MemoryHeadroom(std::uint64_t granted) override {
    if (!memory_check_ready_) PrepareMemoryCheck();
    // Which groups the process is in does not change during a run; what
    // they hold does.
    bool blind = false;
    const std::uint64_t headroom = inset::MemoryHeadroom("", memory_groups_, &blind);
    if (!blind) return headroom;
    // A file that could be read at first cannot now (no descriptor left,
    // say). What the process itself holds cannot be asked without one
    // either (its peak from getrusage starts at the peak of the program
    // that started it): what was free then, less what was let fill since.
    return start_headroom_ > granted ? start_headroom_ - granted : 0;
  }

  void* AllocateLarge(std::size_t size) override {
    if (size < kLargePage) {
      void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         // cppcheck-suppress invalidFunctionArg ; no file: -1
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) return nullptr;
      return block;
    }
    // Map a large page more than asked, then trim both ends so that the
    // block starts on a large-page boundary and every whole large page in
    // it can be backed by one. A fault on a fresh 4 KiB page costs
    // microseconds here, and a gigabyte holds a quarter million of them.
    const std::size_t padded = size + kLargePage;
    void* mapped = mmap(nullptr, padded, PROT_READ | PROT_WRITE,
                        // cppcheck-suppress invalidFunctionArg ; no file: -1
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t end = start + padded;
    const std::uintptr_t used_end = PageAlign(aligned + size);
    if (aligned != start) munmap(mapped, aligned - start);
    if (used_end < end) munmap(reinterpret_cast<void*>(used_end), end - used_end);
    void* block = reinterpret_cast<void*>(aligned);
    madvise(block, size, MADV_HUGEPAGE);
    return block;
  }

  void FreeLarge(void* block, std::size_t size) override {
    // The parts of a file mapped into the block go with it.
    if (block != nullptr) munmap(block, size);
  }

  void* ResizeLarge(void* block, std::size_t size, std::size_t new_size,
                    std::size_t) override {
    // The pages move with their mapping: nothing is copied.
    void* moved = mremap(block, size, new_size, MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : moved;
  }

  void ReleasePages(void* begin, std::size_t size) override {
    const auto start = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t first = PageAlign(start);
    const std::uintptr_t last = (start + size) & ~(PageSize() - 1);
    if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }

  bool MapsInPlace() override { return true; }

  void* MapFile(FileHandle file, std::uint64_t offset, std::size_t size, void* place) override {
    if (place == nullptr) {
      // Past its end a file's mapping faults: the file grows to cover it.
      struct stat status {};
      const auto end = static_cast<off_t>(offset + size);
      if (fstat(static_cast<int>(file), &status) != 0 ||
          (status.st_size < end && ftruncate(static_cast<int>(file), end) != 0)) {
        return nullptr;
      }
    }
    void* mapped = mmap(place, size, PROT_READ | PROT_WRITE,
                        MAP_SHARED | (place != nullptr ? MAP_FIXED : 0),
                        static_cast<int>(file), static_cast<off_t>(offset));
    if (mapped == MAP_FAILED) return nullptr;
    return mapped;
  }

  void UnmapFile(void* view, std::size_t size) override { munmap(view, size); }

  bool FlushMapped(void* begin, std::size_t size) override {
    const auto start = reinterpret_cast<std::uintptr_t>(begin) & ~(PageSize() - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(begin) + size;
    return msync(reinterpret_cast<void*>(start), end - start, MS_SYNC) == 0;
  }

  bool StartPrefault(void* begin, std::size_t size) override {
    return prefaulter_.Start(begin, size, PageSize());
  }

  void StopPrefault() override { prefaulter_.Stop(); }

 private:
  static std::uintptr_t PageSize() {
    static const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    return size;
  }
  static std::uintptr_t PageAlign(std::uintptr_t at) {
    return (at + PageSize() - 1) & ~(PageSize() - 1);
  }

  Prefaulter prefaulter_;
  bool memory_check_ready_ = false;
  MemoryGroups memory_groups_;
  std::uint64_t start_headroom_ = UINT64_MAX;
};

}  // namespace

Memory& MemoryPart() {
  static PosixMemory memory;
  return memory;
}

}  // namespace inset::posix
