#include "emulated_driver.h"

#include <windows.h>

namespace lodera::test::win32 {

bool EmuControl(std::uint32_t command, std::uint32_t id, std::uint32_t arg0, std::uint32_t arg1,
                std::uint32_t arg2, TovikEmuStats* stats) {
  HANDLE control =
      CreateFileA(TOVIK_EMU_CONTROL_PATH, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (control == INVALID_HANDLE_VALUE) return false;
  TovikEmuRequest request{command, id, arg0, arg1, arg2};
  TovikEmuStats ignored{};
  DWORD bytes = 0;
  const BOOL ok =
      DeviceIoControl(control, TOVIK_EMU_CONTROL_CODE, &request, sizeof(request),
                      stats != nullptr ? stats : &ignored, sizeof(TovikEmuStats), &bytes, nullptr);
  CloseHandle(control);
  return ok != FALSE;
}

bool ResetEmulatedAdapters() {
  // The driver comes up with the Wine session; give a fresh session a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    bool all = true;
    for (std::uint32_t id : kAdapterIds) all = EmuControl(TOVIK_EMU_RESET, id) && all;
    if (all) return true;
    Sleep(100);
  }
  return false;
}

}  // namespace lodera::test::win32
