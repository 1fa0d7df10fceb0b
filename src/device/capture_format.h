// The capture file's layout (LODERA_CAPTURE, docs/tracing.md): pcapng, written
// little-endian, one Section Header and Interface Description per process and
// two Enhanced Packet Blocks per exchange, the request and the reply. The
// packet data of each starts with our own fixed record head, so that a reader
// needs nothing from the section it finds a block in: several processes
// append to one file and their blocks interleave.
// Freestanding: the library writes it, the emulator's replay and spitool read
// it, the Wireshark dissector (share/lodera/wireshark/lodera.lua) follows it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lodera::capture {

// LINKTYPE_USER7: the user range (147-162) is for private formats.
inline constexpr std::uint16_t kLinkType = 154;

// pcapng block types and the constants we write.
inline constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
inline constexpr std::uint32_t kInterfaceDescription = 0x00000001;
inline constexpr std::uint32_t kEnhancedPacket = 0x00000006;
inline constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
inline constexpr std::uint8_t kNanosecondResolution = 9;  // if_tsresol
inline constexpr std::uint16_t kOptionEnd = 0;
inline constexpr std::uint16_t kOptionComment = 1;
inline constexpr std::uint16_t kOptionIfName = 2;     // in an Interface Description
inline constexpr std::uint16_t kOptionEpbFlags = 2;   // in an Enhanced Packet Block
inline constexpr std::uint16_t kOptionIfTsresol = 9;  // in an Interface Description
inline constexpr std::uint16_t kOptionShbUserAppl = 4;
inline constexpr std::uint32_t kEpbInbound = 1;   // epb_flags direction: the reply
inline constexpr std::uint32_t kEpbOutbound = 2;  // the request

// The record head at the start of every packet's data, little-endian:
//   0  u8   version (1)
//   1  u8   direction: 0 request, 1 reply
//   2  u8   result of the exchange (Result below), the same in both records
//   3  u8   flags: bit 0 the system error is an errno value (POSIX), else a
//           Windows system error code
//   4  u32  exchange number, counting the process's exchanges from 1: a reply
//           carries its request's, so (pid, number) pairs them
//   8  u32  process id
//   12 u32  thread id
//   16 i32  the stream's port, -1 for an exchange without a stream (discovery)
//   20 u32  system error code, 0 when the exchange completed
//   24 u16  length of the device path that follows
//   26 u16  length of the packet bytes after it
//   28      the device path (no terminator), then the packet bytes: for a
//           request the driver's input (4-byte header, then send-length bytes),
//           for a reply the bytes the driver returned (packet byte 5 on)
inline constexpr std::uint8_t kRecordVersion = 1;
inline constexpr std::size_t kRecordHead = 28;
inline constexpr std::uint8_t kRequest = 0;
inline constexpr std::uint8_t kReply = 1;
inline constexpr std::uint8_t kFlagErrno = 1;
// Longer device paths are cut to this many bytes in a record.
inline constexpr std::size_t kMaxPathBytes = 512;

enum class Result : std::uint8_t {
  kCompleted = 0,
  kOpenFailed = 1,
  kEventFailed = 2,
  kFailed = 3,
  kTimedOut = 4,
};

inline const char* ResultName(std::uint8_t result) {
  switch (static_cast<Result>(result)) {
    case Result::kCompleted:
      return "completed";
    case Result::kOpenFailed:
      return "open failed";
    case Result::kEventFailed:
      return "event failed";
    case Result::kFailed:
      return "failed";
    case Result::kTimedOut:
      return "timed out";
  }
  return "unknown result";
}

}  // namespace lodera::capture
