// The hint for a machine without an adapter, where tovik-emu and --emulate
// are there to try spitool without hardware.
#include <cstdlib>
#include <string>

#include "output.h"
#include "session.h"

namespace spitool {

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
