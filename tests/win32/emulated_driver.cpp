/*
 * Sends requests to the emulated driver's control device and waits until its adapters are ready.
 * EmuControl and EmuLastRequest open the device, issue one DeviceIoControl and close it again, so
 * no handle is held between calls. ResetEmulatedAdapters repeats its resets until all succeed and
 * SetupAPI lists as many interfaces as there are adapter ids.
 */
#include "emulated_driver.h"

#include <windows.h>
// windows.h first: SetupAPI builds on its types.
#include <setupapi.h>

namespace lodera::test::win32 {

bool EmuControl(std::uint32_t command, std::uint32_t id, std::uint32_t arg0, std::uint32_t arg1,
                std::uint32_t arg2, TovikEmuStats* stats) {
  HANDLE control =
      CreateFileA(TOVIK_EMU_CONTROL_PATH, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (control == INVALID_HANDLE_VALUE) return false;
  TovikEmuRequest request{command, id, arg0, arg1, arg2};
  TovikEmuStats ignored{};
  DWORD bytes = 0;
  // The driver gets an output buffer in either case, so a caller that wants no statistics may pass
  // null.
  const BOOL ok =
      DeviceIoControl(control, TOVIK_EMU_CONTROL_CODE, &request, sizeof(request),
                      stats != nullptr ? stats : &ignored, sizeof(TovikEmuStats), &bytes, nullptr);
  CloseHandle(control);
  return ok != FALSE;
}

bool EmuLastRequest(std::uint32_t id, TovikEmuLastRequest& last) {
  HANDLE control =
      CreateFileA(TOVIK_EMU_CONTROL_PATH, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (control == INVALID_HANDLE_VALUE) return false;
  TovikEmuRequest request{TOVIK_EMU_LAST, id, 0, 0, 0};
  DWORD bytes = 0;
  const BOOL ok = DeviceIoControl(control, TOVIK_EMU_CONTROL_CODE, &request, sizeof(request), &last,
                                  sizeof(last), &bytes, nullptr);
  CloseHandle(control);
  // A shorter answer counts as a failure, since `last` would then be only partly filled.
  return ok != FALSE && bytes == sizeof(last);
}

namespace {

// {7AC3548C-4E55-49BE-8DB1-F473F4246A58}
const GUID kTovikInterface = {
    0x7AC3548C, 0x4E55, 0x49BE, {0x8D, 0xB1, 0xF4, 0x73, 0xF4, 0x24, 0x6A, 0x58}};

DWORD PresentInterfaces() {
  HDEVINFO list = SetupDiGetClassDevsA(&kTovikInterface, nullptr, nullptr,
                                       DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (list == INVALID_HANDLE_VALUE) return 0;
  DWORD count = 0;
  SP_DEVICE_INTERFACE_DATA data = {};
  // SetupAPI rejects the structure unless cbSize is set beforehand.
  data.cbSize = sizeof(data);
  while (SetupDiEnumDeviceInterfaces(list, nullptr, &kTovikInterface, count, &data)) ++count;
  SetupDiDestroyDeviceInfoList(list);
  return count;
}

}  // namespace

bool ResetEmulatedAdapters() {
  // The driver comes up with the Wine session, and its interfaces once the
  // system has started the device instances: give a fresh session time.
  for (int attempt = 0; attempt < 200; ++attempt) {
    bool all = true;
    // EmuControl stands before && so that one failed adapter does not keep the later ones from
    // being reset.
    for (std::uint32_t id : kAdapterIds) all = EmuControl(TOVIK_EMU_RESET, id) && all;
    if (all && PresentInterfaces() == sizeof(kAdapterIds) / sizeof(kAdapterIds[0])) return true;
    // 200 pauses of 100 ms bound the waiting at about 20 seconds plus the calls themselves.
    Sleep(100);
  }
  return false;
}

}  // namespace lodera::test::win32
