// The POSIX side of the hints: for a machine without an adapter, where
// tovik-emu and --emulate are there to try spitool without hardware, and the
// system texts that name the usual causes of a failed exchange (the library
// puts strerror's text first in its message).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "output.h"
#include "session.h"

namespace spitool {
namespace {

bool StartsWithText(const std::string& message, int code) {
  return message.rfind(std::strerror(code), 0) == 0;
}

}  // namespace

// The driver answers an open with EBUSY while it serves another client.
bool AdapterBusy(int code, const std::string& message) {
  return code == SPIFNS_ERR_DRIVER_OPEN && StartsWithText(message, EBUSY);
}

bool DriverIoError(const std::string& message) {
  return StartsWithText(message, EIO);
}

bool SystemTimedOut(const std::string& message) {
  return StartsWithText(message, ETIMEDOUT);
}

// The driver's socket was closed under the request, refused it, or is gone.
bool ConnectionLost(const std::string& message) {
  return StartsWithText(message, ECONNRESET) || StartsWithText(message, ECONNREFUSED) ||
         StartsWithText(message, EPIPE) || StartsWithText(message, ENOENT);
}

// The device node or socket of an unplugged adapter is gone.
bool DeviceGone(const std::string& message) {
  return StartsWithText(message, ENOENT) || StartsWithText(message, ENODEV) ||
         StartsWithText(message, ENXIO);
}

void Session::NoAdapterHint() const {
  const char* dir = std::getenv("TOVIK_DEVICE_DIR");
  std::string where;
  if (dir != nullptr) where = std::string(" in ") + dir + " ($TOVIK_DEVICE_DIR)";
  Message("no adapter is present" + where + ".");
  Message("  To try spitool without hardware, start the emulated adapter:");
  Message("    tovik-emu --dir DIR --adapter id=1000 &");
  Message("    TOVIK_DEVICE_DIR=DIR spitool ...");
  Message("  or let spitool emulate one for a single command: spitool --emulate ...");
}

}  // namespace spitool
