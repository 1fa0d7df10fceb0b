// Small pieces that the device and reliability tests and their helper
// processes use alike. Header-only: the helper processes link the library's
// units but not the test support library.
#pragma once

#include <string>

#include "api/last_error.h"
#include "device/command_packet.h"
#include "device/opcodes.h"

namespace lodera::test {

// The firmware-version query, the smallest exchange an adapter answers.
inline CommandPacket FirmwareVersionQuery() {
  CommandPacket packet;
  packet.Clear();
  packet.SetSendLength(3);
  packet.SetReplyLength(4);
  packet.SetOpcode(tovik::kOpFirmwareVersion);
  return packet;
}

// A call's result as the helper processes answer it: "0", or the last error's
// code and message.
inline std::string ResultText(int result) {
  if (result == 0) return "0";
  const LastErrorView error = ReadLastError();
  return std::to_string(error.code) + " " + error.message;
}

}  // namespace lodera::test
