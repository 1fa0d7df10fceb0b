// The sequence engine: a host's SpiAction array becomes pieces (reads of at
// most 505 words, writes of at most 504, command-bits settings), which are
// packed greedily, in order, into batch packets of at most 1016 send and 1016
// reply bytes, sent, and answered into the host's arrays.
#pragma once

#include <cstdint>
#include <vector>

#include <lodera/spifns.h>

#include "device/command_packet.h"

namespace lodera {

struct SpiStream;

inline constexpr std::uint32_t kReadPieceWords = 505;   // (1016 - 6) / 2
inline constexpr std::uint32_t kWritePieceWords = 504;  // (1016 - 7) / 2
inline constexpr std::uint32_t kAddressLimit = 0xFFFF;
inline constexpr std::uint32_t kLengthLimit = 0xFFFF;

// One pending sub-command, with the fields and meanings of SpiAction.
struct Piece {
  int type;                  // SPIACTION_READ, _WRITE or _SETVAR (command bits)
  std::uint32_t address;     // may pass 0xFFFF; only the low 16 bits are sent
  std::uint32_t length;      // words
  unsigned short* data;      // host words (reads and writes)
  const char* name;          // command-bits pieces: "SPICMDREADBITS" / "SPICMDWRITEBITS"
  const char* value;         // command-bits pieces: the bits as "0x%x"
};

using PendingList = std::vector<Piece>;

int spi_sd_sequence(SpiStream& stream, const SpiAction* actions, int count);

// Sends the pending pieces; does not change the list.
int StreamSequence(const PendingList& pending, SpiStream& stream);

void BuildRead(std::uint8_t* destination, std::uint16_t* size, std::uint16_t* reply,
               std::uint16_t address, std::uint16_t count);
void BuildWrite(std::uint8_t* destination, const unsigned short* words, std::uint16_t* size,
                std::uint16_t* reply, std::uint16_t address, std::uint16_t count);
void BuildSetVar(std::uint8_t* destination, std::uint16_t* size, std::uint16_t* reply,
                 bool write_bits, std::uint16_t bits);

// Sends one closed packet carrying pieces [first, end) and delivers replies.
int DoStreamSequence(CommandPacket& packet, SpiStream& stream, const Piece* first,
                     const Piece* end);
void PrintStreamDebug(SpiStream& stream, const std::uint8_t* item);

}  // namespace lodera
