// Makes one system call fail at one exact step, as no real file can: the
// test executable's import of the function is pointed at a stand-in for the
// life of an ImportPatch. The tool's platform layer is linked into the same
// executable, so its calls go through that import too.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace inset_test {

template <class Function>
class ImportPatch {
 public:
  // `name` as the executable imports it, from whichever DLL.
  ImportPatch(const char* name, Function* stand_in) {
    auto* const base = reinterpret_cast<std::uint8_t*>(GetModuleHandleA(nullptr));
    const auto& dos = *reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto& headers = *reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos.e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        headers.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* dll = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
             base + imports.VirtualAddress);
         imports.VirtualAddress != 0 && dll->Name != 0; ++dll) {
      // The names stay in the lookup table; the loader has overwritten the
      // address table with the functions' addresses.
      const auto* lookup = reinterpret_cast<const IMAGE_THUNK_DATA*>(
          base + (dll->OriginalFirstThunk != 0 ? dll->OriginalFirstThunk : dll->FirstThunk));
      auto* address = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
      for (; lookup->u1.AddressOfData != 0; ++lookup, ++address) {
        if (IMAGE_SNAP_BY_ORDINAL(lookup->u1.Ordinal)) continue;
        const auto* import =
            reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + lookup->u1.AddressOfData);
        if (std::strcmp(reinterpret_cast<const char*>(import->Name), name) == 0) {
          slot_ = &address->u1.Function;
          original_ = reinterpret_cast<Function*>(*slot_);
          Store(reinterpret_cast<std::uintptr_t>(stand_in));
          return;
        }
      }
    }
  }
  ~ImportPatch() {
    if (slot_ != nullptr) Store(reinterpret_cast<std::uintptr_t>(original_));
  }
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;

  // False when the executable does not import `name`: nothing was changed.
  bool patched() const { return slot_ != nullptr; }
  // The system's own function, for the stand-in to pass calls on to.
  Function* original() const { return original_; }

 private:
  void Store(std::uintptr_t value) {
    // The loader may have left the address table read-only.
    DWORD protection = 0;
    VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &protection);
    *slot_ = value;
    VirtualProtect(slot_, sizeof *slot_, protection, &protection);
  }

  ULONGLONG* slot_ = nullptr;
  Function* original_ = nullptr;
};

}  // namespace inset_test
