// Tovik_Command: the one place that talks to an adapter's driver. One
// exchange: under the adapter's NamedMutex (named after its device path) the
// device is opened, control request 0x220000 sent and awaited for at most
// 1000 ms, and the device closed. On failure the last error is 515 or 516
// with the system text first: "<system text>: Unable to open USB driver".
#pragma once

#include "device/command_packet.h"

namespace lodera {

// Sends bytes 0 .. send length + 4 of `packet` (byte 4 forced to 0) and has
// at most reply-length bytes written into `reply` from byte 5; `reply` may be
// `packet` itself. True when the driver completed the request.
bool Tovik_Command(CommandPacket& packet, const char* device_path, CommandPacket& reply);

}  // namespace lodera
