#pragma once
// Puts a stand-in in place of one function that this executable imports, for as long as the
// object lives: the calls our code makes go to the stand-in, which may look at their
// arguments, change the answer, or pass them on to the system's own function. Used where the
// system under test (wine) does not show the fault by itself.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace dornix::test {

class ImportPatch {
 public:
  ImportPatch(const char* dll, const char* function, const void* replacement) {
    auto* base = reinterpret_cast<std::uint8_t*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return;
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
      if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
      auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(
          base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
      auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
      for (; names->u1.AddressOfData; ++names, ++slots) {
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
        const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
        void** slot = reinterpret_cast<void**>(&slots->u1.Function);
        original_ = *slot;
        write(slot, const_cast<void*>(replacement));
        slots_.push_back(slot);
      }
    }
  }
  ~ImportPatch() {
    for (void** slot : slots_) write(slot, original_);
  }
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;

  // False when the executable does not import the function from that library.
  bool active() const { return !slots_.empty(); }
  // The system's own function.
  template <class F>
  F original() const {
    return reinterpret_cast<F>(original_);
  }

 private:
  static void write(void** slot, void* value) {
    DWORD old = 0;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
    *slot = value;
    VirtualProtect(slot, sizeof *slot, old, &old);
  }

  void* original_ = nullptr;
  std::vector<void**> slots_;
};

}  // namespace dornix::test
