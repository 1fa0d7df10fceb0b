// Tovik_Command: the one place that talks to an adapter's driver. One
// exchange: under the adapter's NamedMutex (named after its device path) the
// device is opened, control request 0x220000 sent and awaited for at most
// 1000 ms, and the device closed. On failure the last error is 515 or 516
// with the system text first: "<system text>: Unable to open USB driver".
// When the adapter's mutex cannot be obtained nothing is sent, and the error
// is 516 "<system text>: Unable to obtain the adapter's mutex".
#pragma once

#include <cstdint>

#include "device/command_packet.h"

namespace lodera {

// Sends bytes 0 .. send length + 4 of `packet` (byte 4 forced to 0) and has
// at most reply-length bytes written into `reply` from byte 5; `reply` may be
// `packet` itself. True when the driver completed the request. Lengths that
// reach past the 1028-byte buffers are cut at their end. After the call
// returns, nothing more is ever written into `reply`.
//
// A reply shorter than asked still completes the exchange; the asked bytes
// that did not come read as zeros, never as what the buffer held before (for
// a single command, its own request). `received`, when given, gets the
// number of reply bytes that came (0 on failure), so that callers whose
// answer has a fixed size can tell a cut answer from zeros the adapter sent.
//
// `port` is the stream's port, or -1 for an exchange without a stream; the
// capture (LODERA_CAPTURE, device/capture.h) records it with the exchange.
bool Tovik_Command(CommandPacket& packet, const char* device_path, CommandPacket& reply,
                   std::uint32_t* received = nullptr, std::int32_t port = -1);

}  // namespace lodera
