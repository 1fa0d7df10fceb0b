// An older C++ host: the public header compiles as C++11 without warnings,
// SpiAction::SpiActionType names the kinds that C spells SPIACTION_*, and
// each function-pointer type is exactly its export's type.
#include <lodera/spifns.h>

#include <type_traits>

static_assert(SpiAction::Read == SPIACTION_READ, "read");
static_assert(SpiAction::Write == SPIACTION_WRITE, "write");
static_assert(SpiAction::SetVar == SPIACTION_SETVAR, "set-variable");

SpiAction::SpiActionType KindOf(const SpiAction& action) {
  return action.type;
}

#define LODERA_SAME_TYPE(name) \
  static_assert(std::is_same<decltype(&name), name##_fn>::value, #name "_fn")
LODERA_SAME_TYPE(spifns_init);
LODERA_SAME_TYPE(spifns_close);
LODERA_SAME_TYPE(spifns_stream_init);
LODERA_SAME_TYPE(spifns_stream_close);
LODERA_SAME_TYPE(spifns_count_streams);
LODERA_SAME_TYPE(spifns_get_version);
LODERA_SAME_TYPE(spifns_getvarlist);
LODERA_SAME_TYPE(spifns_getvar);
LODERA_SAME_TYPE(spifns_stream_getvar);
LODERA_SAME_TYPE(spifns_sequence);
LODERA_SAME_TYPE(spifns_stream_sequence);
LODERA_SAME_TYPE(spifns_hvcmd_init);
LODERA_SAME_TYPE(spifns_stream_hvcmd_init);
LODERA_SAME_TYPE(spifns_hvcmd_cmd);
LODERA_SAME_TYPE(spifns_stream_hvcmd_cmd);
LODERA_SAME_TYPE(spifns_halvane_xap_stopped);
LODERA_SAME_TYPE(spifns_stream_halvane_xap_stopped);
LODERA_SAME_TYPE(spifns_command);
LODERA_SAME_TYPE(spifns_stream_command);
LODERA_SAME_TYPE(spifns_set_debug_callback);
LODERA_SAME_TYPE(spifns_stream_set_debug_callback);
LODERA_SAME_TYPE(spifns_enumerate_ports);
LODERA_SAME_TYPE(spifns_stream_get_device_id);
LODERA_SAME_TYPE(spifns_get_last_error);
LODERA_SAME_TYPE(spifns_get_last_error32);
LODERA_SAME_TYPE(spifns_clear_last_error);
LODERA_SAME_TYPE(spifns_chip_select);
LODERA_SAME_TYPE(spifns_stream_chip_select);
