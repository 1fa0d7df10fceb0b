// TovikStream: the device-level state of one stream. It records the selected
// port, the adapter's firmware version, the host-side SPI settings, the two
// per-adapter caches shared with other processes, the stream's DebugSink and
// the buffers in which variables are read back. It has no lock: calls on one
// stream must not overlap.
#pragma once

#include <cstdint>

#include "api/debug_text.h"
#include "device/command_packet.h"
#include "shared/shared_segment.h"

namespace lodera {

struct TovikStream {
  std::int32_t port = -1;
  std::uint16_t firmware_version = 0;
  // False while the selected adapter has not answered the version query:
  // the version then reads 0 but is asked again (Tovik_Stream_KnowVersion).
  bool version_known = false;
  std::int32_t spimul_device = 0;
  CacheSegment* delays_cache = nullptr;   // 1 word: the delay last set
  CacheSegment* cmdbits_cache = nullptr;  // word 0 read bits, word 1 write bits
  std::uint16_t read_cmd_bits = 0;
  std::uint16_t write_cmd_bits = 0;
  DebugSink sink;
  // Result texts of Tovik_Stream_GetVar.
  char port_text[20] = {};
  char spimul_text[20] = {};
  char version_text[20] = {};
  char delay_text[20] = {};
  char clock_text[20] = {};
  char mutex_name_text[32] = {};
  char read_bits_text[20] = {};
  char write_bits_text[20] = {};
  char max_clock_text[20] = {};
  bool initialisation_failed = false;  // the mapping file has a syntax error
  bool adapters_unlisted = false;      // the system could not list the adapters
};

// Opens a registry hold; the record notes whether that open failed.
// Allocation failure throws std::bad_alloc.
TovikStream* Tovik_Stream_Create();
// Destroys the caches and the record (null allowed) and releases the hold.
void Tovik_Stream_Destroy(TovikStream* stream);

int Tovik_Stream_SelectDevice(TovikStream* stream, const char* id_text);

// Command form: applies the opcode (unless 0xFFFF) and lengths (unless -1),
// the reply lands in `packet` itself.
// `received`, when given, gets the number of reply bytes that came
// (Tovik_Command).
bool Tovik_Stream_Command(TovikStream* stream, CommandPacket& packet, std::uint16_t opcode,
                          std::int32_t send_length, std::int32_t reply_length,
                          std::uint32_t* received = nullptr);
// Batch form: `packet` complete, reply into the separate `reply`.
bool Tovik_Stream_Command(TovikStream* stream, CommandPacket& packet, CommandPacket& reply,
                          std::uint32_t* received = nullptr);

std::uint16_t Tovik_Stream_GetVersion(TovikStream* stream);
// Before anything that depends on the firmware version (command bits, HVCMD,
// TOVIKVERSION): a selection whose version query failed keeps version 0, so
// the adapter is asked again until it answers. True when the version is
// known (or no adapter is selected, which the operation reports itself);
// false, with the exchange's error recorded, when asking failed again.
bool Tovik_Stream_KnowVersion(TovikStream* stream);
std::uint8_t Tovik_Stream_MajorVer(TovikStream* stream);
std::uint8_t Tovik_Stream_MinorVer(TovikStream* stream);

void Tovik_Stream_InvalidateCache(TovikStream* stream);
bool Tovik_Stream_GetCmdBitsCache(TovikStream* stream, std::uint16_t* out, bool write);
void Tovik_Stream_SetCmdBitsCache(TovikStream* stream, std::uint16_t value, bool write);

int Tovik_Stream_GetDeviceId(TovikStream* stream, char* buffer, std::int32_t size);

}  // namespace lodera
