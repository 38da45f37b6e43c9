// Memory: what the system says the run may still fill, the large blocks,
// and the views of mapped files. No page is made ready ahead (StartPrefault).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/memory.h"
#include "platform/windows/parts.h"
#include "platform/windows/win32.h"

namespace inset {
namespace {

class Win32Memory final : public Memory {
 public:
  void PrepareMemoryCheck() override {
    // Asked of the system each time, through no file.
  }

  std::uint64_t MemoryHeadroom(std::uint64_t) override {
    // Committing memory charges it against what the system can back, so an
    // allocation that cannot be had fails at once. What is asked here is
    // whether it would stand in memory, not in the page file: an output
    // larger than the memory free is laid out on disk instead.
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return UINT64_MAX;
    return status.ullAvailPhys;
  }

  void* AllocateLarge(std::size_t size) override {
    // Fresh committed pages read as zero. Large pages would need a
    // privilege that a user's console tool does not hold.
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  }

  void FreeLarge(void* block, std::size_t) override {
    if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
  }

  void* ResizeLarge(void* block, std::size_t size, std::size_t new_size,
                    std::size_t used) override {
    void* grown = AllocateLarge(new_size);
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, block, std::min(used, size));
    FreeLarge(block, size);
    return grown;
  }

  void ReleasePages(void* begin, std::size_t size) override {
    const auto start = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t first = PageAlign(start);
    const std::uintptr_t last = (start + size) & ~(PageSize() - 1);
    if (first >= last) return;
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(begin, &region, sizeof region) == 0) return;
    if (region.Type == MEM_MAPPED) {
      // A view's pages leave the working set (unlocking pages that are not
      // locked does that), so that the system drops them first.
      VirtualUnlock(reinterpret_cast<void*>(first), last - first);
      return;
    }
    // The pages go back to the system, commit charge and all.
    VirtualFree(reinterpret_cast<void*>(first), last - first, MEM_DECOMMIT);
  }

  bool MapsInPlace() override { return false; }

  void* MapFile(FileHandle file, std::uint64_t offset, std::size_t size, void* place) override {
    if (place != nullptr) return nullptr;
    const std::uint64_t end = offset + size;
    HANDLE mapping = CreateFileMappingA(AsHandle(file), nullptr, PAGE_READWRITE,
                                        static_cast<DWORD>(end >> 32), static_cast<DWORD>(end),
                                        nullptr);
    if (mapping == nullptr) return nullptr;
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, static_cast<DWORD>(offset >> 32),
                               static_cast<DWORD>(offset), size);
    // The view holds the mapping for as long as it stands.
    CloseHandle(mapping);
    return view;
  }

  void UnmapFile(void* view, std::size_t) override { UnmapViewOfFile(view); }

  bool FlushMapped(void* begin, std::size_t size) override {
    return FlushViewOfFile(begin, size) != 0;
  }

  bool StartPrefault(void*, std::size_t) override {
    // Windows has no call that makes a fresh page present without writing
    // to it, and a write from a second thread would race the caller's.
    return false;
  }
  void StopPrefault() override {}

 private:
  static std::uintptr_t PageSize() {
    static const std::uintptr_t size = [] {
      SYSTEM_INFO info{};
      GetSystemInfo(&info);
      return static_cast<std::uintptr_t>(info.dwPageSize);
    }();
    return size;
  }
  static std::uintptr_t PageAlign(std::uintptr_t at) {
    return (at + PageSize() - 1) & ~(PageSize() - 1);
  }
};

}  // namespace

Memory& WindowsMemory() {
  static Win32Memory memory;
  return memory;
}

}  // namespace inset
