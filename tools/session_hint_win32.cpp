// The hint for a machine without an adapter, on Windows: spitool emulates no
// adapter here, so the user is told what the tool looks for.
#include "output.h"
#include "session.h"

namespace spitool {

void Session::NoAdapterHint() const {
  Message("no adapter is present.");
  Message("  Plug in a Tovik adapter and check that its driver is installed (Device Manager");
  Message("  lists it); `spitool ports` lists the adapters found.");
}

}  // namespace spitool
