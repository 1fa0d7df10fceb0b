// Adapters are the present devices that offer the Tovik interface class,
// listed by SetupAPI in the order the system keeps them.
#include "platform/device_list.h"

#include "platform/win32/windows_api.h"
// windows.h first: SetupAPI builds on its types.
#include <setupapi.h>

namespace lodera::platform {
namespace {

// {7AC3548C-4E55-49BE-8DB1-F473F4246A58}
const GUID kTovikInterface = {
    0x7AC3548C, 0x4E55, 0x49BE, {0x8D, 0xB1, 0xF4, 0x73, 0xF4, 0x24, 0x6A, 0x58}};

}  // namespace

std::vector<std::string> ListAdapterPaths(std::size_t limit, SystemCode* failure) {
  if (failure != nullptr) *failure = 0;
  std::vector<std::string> paths;
  HDEVINFO list = SetupDiGetClassDevsA(&kTovikInterface, nullptr, nullptr,
                                       DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (list == INVALID_HANDLE_VALUE) {
    // No device of the class is an empty list, not this: the system refused.
    if (failure != nullptr) *failure = GetLastError();
    return paths;
  }

  for (DWORD index = 0; paths.size() < limit; ++index) {
    SP_DEVICE_INTERFACE_DATA interface_data = {};
    interface_data.cbSize = sizeof(interface_data);
    if (!SetupDiEnumDeviceInterfaces(list, nullptr, &kTovikInterface, index, &interface_data))
      break;

    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailA(list, &interface_data, nullptr, 0, &required, nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
    // The detail record is a header followed by the path; DWORD storage keeps
    // it aligned as the system expects.
    std::vector<DWORD> storage((required + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(list, &interface_data, detail, required, nullptr,
                                          nullptr))
      continue;
    paths.emplace_back(detail->DevicePath);
  }

  SetupDiDestroyDeviceInfoList(list);
  return paths;
}

}  // namespace lodera::platform
