// The thread's last system error is GetLastError; its text comes from the
// system message table as FormatMessageA gives it, line break included.
#include "platform/system_error.h"

#include "platform/win32/windows_api.h"

namespace lodera::platform {

bool SystemCodesAreErrno() {
  return false;
}

SystemCode LastSystemError() {
  return static_cast<SystemCode>(GetLastError());
}

void SetLastSystemError(SystemCode code) {
  SetLastError(static_cast<DWORD>(code));
}

std::size_t SystemErrorMessage(SystemCode code, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  // The system's own text in the user's default language (0x400), inserts
  // ignored so that texts with %1 placeholders come back as the system holds
  // them. The system allocates, so that a long text is cut to the caller's
  // buffer instead of being lost.
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<char*>(&text), 0, nullptr);
  std::size_t stored = 0;
  if (length != 0 && text != nullptr) {
    stored = length < size ? length : size - 1;
    for (std::size_t i = 0; i < stored; ++i) buffer[i] = text[i];
    buffer[stored] = '\0';
  }
  if (text != nullptr) LocalFree(text);
  // FormatMessageA sets the thread's last error when it has no text.
  SetLastError(static_cast<DWORD>(code));
  return stored;
}

}  // namespace lodera::platform
