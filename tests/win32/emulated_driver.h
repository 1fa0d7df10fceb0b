// The emulated Tovik driver's control device (emulator/wdm/control.h) for the
// C++ tests: fault injection and statistics of one adapter by its id.
#pragma once

#include <cstdint>

#include "control.h"

namespace lodera::test::win32 {

// The three adapters that emulator/wdm/tovikemu.reg installs, in discovery order.
inline constexpr std::uint32_t kAdapterIds[3] = {0x00C0FFEEu, 0x00001234u, 0x00000007u};
inline constexpr std::uint16_t kAdapterFirmware[3] = {0x0200, 0x0105, 0x0104};

// One control request; false when the driver is not there or refused it.
bool EmuControl(std::uint32_t command, std::uint32_t id, std::uint32_t arg0 = 0,
                std::uint32_t arg1 = 0, std::uint32_t arg2 = 0, TovikEmuStats* stats = nullptr);

// The last request that the adapter's firmware answered.
bool EmuLastRequest(std::uint32_t id, TovikEmuLastRequest& last);

// Every adapter back to its power-on state, plugged in, no faults; false when
// the driver did not come up within a few seconds.
bool ResetEmulatedAdapters();

}  // namespace lodera::test::win32
