// The adapter's command numbers and the constants of the driver request.
// Opcodes carry the command in the high byte; an answer code with low byte 1
// reports a failure. Freestanding: shared with the emulator's firmware model.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lodera::tovik {

inline constexpr std::uint16_t kOpReadMemory = 0x0100;       // batch entry: address, count
inline constexpr std::uint16_t kOpWriteMemory = 0x0200;      // batch entry: address, count, words
inline constexpr std::uint16_t kOpSetDelay = 0x0300;         // delay
inline constexpr std::uint16_t kOpXapState = 0x0400;         // reply: echo, state
inline constexpr std::uint16_t kOpGetDelay = 0x0500;         // reply: echo, delay
inline constexpr std::uint16_t kOpDfu = 0x0600;              // enter firmware-upgrade mode
inline constexpr std::uint16_t kOpAdapterId = 0x0700;        // reply: echo, id (32-bit)
inline constexpr std::uint16_t kOpFirmwareVersion = 0x0800;  // reply: echo, version
inline constexpr std::uint16_t kOpSetMode = 0x0900;          // 0 SPI, 1 JTAG
inline constexpr std::uint16_t kOpSetSpiMul = 0x0E00;        // device number 0-16
inline constexpr std::uint16_t kOpSetCmdBits = 0x0F00;       // batch entry: selector, bits
inline constexpr std::uint16_t kOpHvcmdInit = 0x4000;        // two words
inline constexpr std::uint16_t kOpHvcmd = 0x4100;            // n, n words; reply status, -, n words

inline constexpr std::uint16_t kFailureBit = 0x0001;  // low byte 1: the command failed

inline constexpr std::uint32_t kControlCode = 0x220000;  // device 0x22, function 0, buffered
inline constexpr std::uint32_t kTimeoutMs = 1000;

inline constexpr std::size_t kPacketSize = 1028;   // CommandPacket
inline constexpr std::size_t kHeaderSize = 4;      // send length, reply length (LE)
inline constexpr std::size_t kReplyOffset = 5;     // reply bytes land from here
inline constexpr std::size_t kBatchBudget = 1016;  // send and reply budget of a batch
inline constexpr std::size_t kMaxHvcmdWords = 508;

}  // namespace lodera::tovik
