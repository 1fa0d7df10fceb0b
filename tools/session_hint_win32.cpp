// The hint for a machine without an adapter, on Windows: spitool emulates no
// adapter here, so the user is told what the tool looks for. And the Windows
// system texts that name the usual causes of a failed exchange: the library
// puts the system's text for the code first in its message, in the user's
// default language, so the same text is asked of the system here.
#include <windows.h>

#include <string>

#include "output.h"
#include "session.h"

namespace spitool {
namespace {

// The message has lost the text's line breaks (ReadLastError), so the text
// is compared without them.
bool StartsWithText(const std::string& message, DWORD code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0,
      nullptr);
  std::string wanted;
  for (DWORD i = 0; i < length && text != nullptr; ++i) {
    if (text[i] != '\n' && text[i] != '\r') wanted += text[i];
  }
  if (text != nullptr) LocalFree(text);
  return !wanted.empty() && message.rfind(wanted, 0) == 0;
}

}  // namespace

// A driver that serves one client refuses another's open with a sharing
// violation. Wine lets that open succeed and the driver refuses the request
// on the handle instead, which the library reports as a failed exchange.
bool AdapterBusy(int code, const std::string& message) {
  return (code == SPIFNS_ERR_DRIVER_OPEN || code == SPIFNS_ERR_DRIVER_IO) &&
         StartsWithText(message, ERROR_SHARING_VIOLATION);
}

// STATUS_IO_DEVICE_ERROR and STATUS_UNSUCCESSFUL, as a failing driver
// completes a request.
bool DriverIoError(const std::string& message) {
  return StartsWithText(message, ERROR_IO_DEVICE) || StartsWithText(message, ERROR_GEN_FAILURE);
}

// The open of a Windows device does not wait, and a request that waits too
// long is reported in the library's own words ("Driver IO timed out").
bool SystemTimedOut(const std::string&) {
  return false;
}

// A device that went away under an open handle.
bool ConnectionLost(const std::string& message) {
  return StartsWithText(message, ERROR_DEVICE_NOT_CONNECTED) ||
         StartsWithText(message, ERROR_FILE_NOT_FOUND);
}

// The device of an unplugged adapter is gone.
bool DeviceGone(const std::string& message) {
  return StartsWithText(message, ERROR_FILE_NOT_FOUND) ||
         StartsWithText(message, ERROR_DEVICE_NOT_CONNECTED);
}

void Session::NoAdapterHint() const {
  Message("no adapter is present.");
  Message("  Plug in a Tovik adapter and check that its driver is installed (Device Manager");
  Message("  lists it); `spitool ports` lists the adapters found.");
}

}  // namespace spitool
