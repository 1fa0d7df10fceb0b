// CommandPacket: the 1028-byte buffer of one exchange. Bytes 0-1 send length
// and 2-3 reply length (little-endian), 4 a zero byte counted in the send
// length, 5-6 the opcode (big-endian), then big-endian parameters. Replies
// land from byte 5 on.
#pragma once

#include <cstdint>
#include <cstring>

#include "device/byte_order.h"
#include "device/opcodes.h"

namespace lodera {

struct CommandPacket {
  std::uint8_t bytes[tovik::kPacketSize];

  void Clear() { std::memset(bytes, 0, sizeof bytes); }
  std::uint16_t SendLength() const { return bytes::GetLe16(bytes); }
  std::uint16_t ReplyLength() const { return bytes::GetLe16(bytes + 2); }
  void SetSendLength(std::uint16_t n) { bytes::PutLe16(bytes, n); }
  void SetReplyLength(std::uint16_t n) { bytes::PutLe16(bytes + 2, n); }
  void SetOpcode(std::uint16_t op) { bytes::PutBe16(bytes + 5, op); }
  std::uint16_t Word(std::size_t offset) const { return bytes::GetBe16(bytes + offset); }
  void SetWord(std::size_t offset, std::uint16_t v) { bytes::PutBe16(bytes + offset, v); }
};

}  // namespace lodera
