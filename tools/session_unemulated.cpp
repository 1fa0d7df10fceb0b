// --emulate in a build without the emulator (Windows): the option is
// refused with the reason, and nothing is ever emulated.
#include "output.h"
#include "session.h"

namespace tovik::emu {
class Emulator {};
}  // namespace tovik::emu

namespace spitool {

const bool kCanEmulate = false;

void Session::EmulatorDeleter::operator()(tovik::emu::Emulator* emulator) const {
  delete emulator;
}

void Session::StopEmulator() {}

void Session::UsePrivateNamespace() {}

std::uint64_t Session::EmulatedExchanges() const {
  return 0;
}

bool CompleteEmulatedAdapter(std::string&, std::string& error) {
  error =
      "not available on Windows: spitool emulates an adapter inside itself only on POSIX "
      "systems; use a Tovik adapter (or the emulated Tovik driver)";
  return false;
}

bool Session::StartEmulator() {
  Complain("--emulate is not available in this build", kExitUsage);
  return false;
}

}  // namespace spitool
