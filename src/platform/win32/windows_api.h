// The one way the Win32 backend includes the Windows API: Windows 7 and later
// (CancelIoEx), without the rarely used parts and without the min/max macros.
// Only the sources of this folder include it.
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/handle.h"

namespace lodera::platform::win32 {

inline HANDLE ToHandle(NativeHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}
inline NativeHandle FromHandle(HANDLE handle) {
  return reinterpret_cast<NativeHandle>(handle);
}

// Kernel-object names are narrow texts widened byte by byte, as "%hs" does.
inline std::wstring WidenBytes(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

}  // namespace lodera::platform::win32
