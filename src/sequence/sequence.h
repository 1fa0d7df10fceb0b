// The sequence engine: a host's SpiAction array becomes pieces (reads of at
// most 505 words, writes of at most 504, command-bits settings), which are
// packed greedily, in order, into batch packets of at most 1016 send and 1016
// reply bytes, sent, and answered into the host's arrays.
//
// The pieces of one call live in a PendingList that the call owns; packing
// reads it and never changes it, and builds every packet in place in one
// buffer per call, so sending a list allocates nothing per piece.
#pragma once

#include <cstdint>
#include <vector>

#include <lodera/spifns.h>

#include "device/command_packet.h"

namespace lodera {

struct SpiStream;

inline constexpr std::uint32_t kReadPieceWords = SPIFNS_READ_PIECE_WORDS;    // (1016 - 6) / 2
inline constexpr std::uint32_t kWritePieceWords = SPIFNS_WRITE_PIECE_WORDS;  // (1016 - 7) / 2
inline constexpr std::uint32_t kAddressLimit = SPIFNS_MAX_ADDRESS;
inline constexpr std::uint32_t kLengthLimit = SPIFNS_MAX_LENGTH;

// Sizes of the sub-commands in a batch packet and the room between them.
inline constexpr std::uint16_t kSubCommandHead = 6;  // opcode, address or selector, count or bits
inline constexpr std::uint16_t kFillerBytes = 2;     // zeros between two sub-commands
inline constexpr std::uint16_t kRecordHead = 6;      // status, address, count of a read record

// One pending sub-command, with the fields and meanings of SpiAction.
struct Piece {
  int type;               // SPIACTION_READ, _WRITE or _SETVAR (command bits)
  std::uint32_t address;  // may pass 0xFFFF; only the low 16 bits are sent
  std::uint32_t length;   // words: 1-505 for a read, 1-504 for a write
  unsigned short* data;   // host words (reads and writes), at the piece's first word
  const char* name;       // command-bits pieces: "SPICMDREADBITS" / "SPICMDWRITEBITS"
  const char* value;      // command-bits pieces: the bits as "0x%x"; must outlive the piece
};

using PendingList = std::vector<Piece>;

// Runs `count` actions in order on the stream; 0 or 1 with the last error set.
int spi_sd_sequence(SpiStream& stream, const SpiAction* actions, int count);

// Sends the pending pieces; does not change the list. 0 or the first failure.
int StreamSequence(const PendingList& pending, SpiStream& stream);

// Builders of the three sub-commands. Without destination they only measure;
// `size` receives the bytes written, `reply` the reply bytes the sub-command
// asks for (each out value may be null).
void BuildRead(std::uint8_t* destination, std::uint16_t* size, std::uint16_t* reply,
               std::uint16_t address, std::uint16_t count);
void BuildWrite(std::uint8_t* destination, const unsigned short* words, std::uint16_t* size,
                std::uint16_t* reply, std::uint16_t address, std::uint16_t count);
void BuildSetVar(std::uint8_t* destination, std::uint16_t* size, std::uint16_t* reply,
                 bool write_bits, std::uint16_t bits);

// Sends one closed packet carrying pieces [first, end) and delivers replies:
// read words land in the pieces' host arrays, and every read's status is
// tested (517 with the record's address on the first failing one).
int DoStreamSequence(CommandPacket& packet, SpiStream& stream, const Piece* first,
                     const Piece* end);
// Shows one write or command-bits sub-command, or one read record, on the
// stream's debug channel.
void PrintStreamDebug(SpiStream& stream, const std::uint8_t* item);

}  // namespace lodera
