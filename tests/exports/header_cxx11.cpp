// An older C++ host: the public header compiles as C++11 without warnings,
// and SpiAction::SpiActionType names the kinds that C spells SPIACTION_*.
#include <lodera/spifns.h>

static_assert(SpiAction::Read == SPIACTION_READ, "read");
static_assert(SpiAction::Write == SPIACTION_WRITE, "write");
static_assert(SpiAction::SetVar == SPIACTION_SETVAR, "set-variable");

SpiAction::SpiActionType KindOf(const SpiAction& action) {
  return action.type;
}
