// TovikStream: a stream's device state, adapter selection, the stream-level
// command forms through which every packet of a stream reaches the
// transport, the firmware version and the shared command-bits cache.

#include "device/tovik.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "api/error_codes.h"
#include "api/last_error.h"
#include "device/opcodes.h"
#include "device/port_registry.h"
#include "device/transport.h"
#include "device/variables.h"
#include "ostrane.h"

namespace lodera {
namespace {

// The longest name built here, "tovikcmdbits4294967295", has 22 characters, so a segment name is
// never cut.
constexpr int kSegmentNameSize = 1024;
// Handed to the trace handler together with kDeviceSourceFile. Being a constant, the reported
// value does not move when lines are added above the call.
constexpr unsigned long kVersionTraceLine = 367;

// Reads the table's default text in base 10 and keeps the low 16 bits, so a default written as
// "0x10" would give 0. The index is not checked: pass only kVar constants that name a table row.
std::uint16_t DefaultWord(int variable) {
  return static_cast<std::uint16_t>(std::strtol(kVariableTable[variable].vardefault, nullptr, 10));
}

// Sends the packet to the stream's adapter; shared by both command forms,
// which differ only in their texts.
bool Exchange(TovikStream* stream, CommandPacket& packet, CommandPacket& reply, bool batch,
              std::uint32_t* received) {
  if (received != nullptr) *received = 0;
  const char* no_device_text = batch ? "No Tovik device found" : "No USB-SPI device found";
  if (stream->port < 0) {
    RaiseError(kErrNoDevice, 0, "%s", no_device_text);
    return false;
  }
  // A stream's port always has an entry: the registry does not change while
  // any stream exists.
  const PortEntry* entry = PortRegistry_FindPort(static_cast<std::uint32_t>(stream->port));
  if (entry == nullptr) {
    RaiseError(kErrNoDevice, 0, "%s", no_device_text);
    return false;
  }
  if (!Tovik_Command(packet, entry->device_path.c_str(), reply, received, stream->port)) {
    if (batch) {
      DebugPrint(stream->sink, "USB-SPI device fail - %s", ReadLastError().message);
    } else {
      DebugPrint(stream->sink, "Tovik Fail - %s", ReadLastError().message);
    }
    // The adapter's state is unknown now: make every process that uses it
    // ask the adapter again.
    Tovik_Stream_InvalidateCache(stream);
    return false;
  }
  return true;
}

}  // namespace

TovikStream* Tovik_Stream_Create() {
  const RegistryOpen opened = PortRegistry_Open();
  TovikStream* stream = nullptr;
  try {
    stream = new TovikStream;
  } catch (const std::bad_alloc&) {
    // No stream will be destroyed to give the hold back; give it back here.
    PortRegistry_Release();
    throw;
  }
  stream->spimul_device = DefaultWord(kVarSpiMul);
  stream->read_cmd_bits = DefaultWord(kVarSpiCmdReadBits);
  stream->write_cmd_bits = DefaultWord(kVarSpiCmdWriteBits);
  BoundedFormat(stream->max_clock_text, static_cast<int>(sizeof stream->max_clock_text), "%s",
                kVariableTable[kVarSpiMaxClock].vardefault);
  stream->initialisation_failed = opened == RegistryOpen::kMappingFileError;
  stream->adapters_unlisted = opened == RegistryOpen::kListingFailed;
  return stream;
}

void Tovik_Stream_Destroy(TovikStream* stream) {
  if (stream != nullptr) {
    delete stream->cmdbits_cache;
    delete stream->delays_cache;
    delete stream;
  }
  // Runs for a null stream too, so each call gives back one hold and must be matched by one
  // earlier open. It comes last because a stream's port needs its registry entry for as long as
  // the stream exists.
  PortRegistry_Release();
}

int Tovik_Stream_SelectDevice(TovikStream* stream, const char* id_text) {
  StreamTraceScope scope(stream->sink, "Tovik_Stream_SelectDevice");
  if (id_text == nullptr) id_text = "";

  const char* end = nullptr;
  std::uint32_t id = ParseUnsigned(id_text, &end);
  if (*end != '\0') id = 0;

  std::uint32_t port = 0;
  const PortEntry* entry = nullptr;
  if (PortRegistry_FindId(id, port)) entry = PortRegistry_FindPort(port);
  if (entry == nullptr) {
    return RaiseError(kErrNoDevice, 0, "Couldn't find device with id (%s)", id_text);
  }

  // Both new segments exist before the old ones are destroyed: selecting the
  // same adapter again keeps its shared blocks (and the words cached in
  // them) open throughout, and running out of memory here leaves the stream
  // as it was.
  const auto adapter_id = static_cast<unsigned long>(entry->adapter_id);
  char name[kSegmentNameSize];
  BoundedFormat(name, kSegmentNameSize, "tovikdelays%lu", adapter_id);
  auto delays = std::make_unique<CacheSegment>(name, 1, entry->device_path.c_str());
  BoundedFormat(name, kSegmentNameSize, "tovikcmdbits%lu", adapter_id);
  auto cmdbits = std::make_unique<CacheSegment>(name, 2, entry->device_path.c_str());

  stream->port = static_cast<std::int32_t>(port);
  delete stream->delays_cache;
  stream->delays_cache = delays.release();
  delete stream->cmdbits_cache;
  stream->cmdbits_cache = cmdbits.release();
  stream->version_known = false;
  stream->firmware_version = 0;
  Tovik_Stream_KnowVersion(stream);
  // Selected even when the version query failed; it is asked again later.
  return 0;
}

bool Tovik_Stream_Command(TovikStream* stream, CommandPacket& packet, std::uint16_t opcode,
                          std::int32_t send_length, std::int32_t reply_length,
                          std::uint32_t* received) {
  StreamTraceScope scope(stream->sink, "Tovik_Stream_Command");
  if (received != nullptr) *received = 0;
  // Tested before the packet is touched, so without a selected adapter the caller's opcode and
  // lengths stay as they were.
  if (stream->port < 0) {
    RaiseError(kErrNoDevice, 0, "No USB-SPI device found");
    return false;
  }
  if (send_length != -1) packet.SetSendLength(static_cast<std::uint16_t>(send_length));
  if (reply_length != -1) packet.SetReplyLength(static_cast<std::uint16_t>(reply_length));
  if (opcode != 0xFFFF) packet.SetOpcode(opcode);
  return Exchange(stream, packet, packet, false, received);
}

bool Tovik_Stream_Command(TovikStream* stream, CommandPacket& packet, CommandPacket& reply,
                          std::uint32_t* received) {
  StreamTraceScope scope(stream->sink, "Tovik_Stream_Command");
  return Exchange(stream, packet, reply, true, received);
}

namespace {

// Tovik_Stream_GetVersion, telling a failed query from a version of 0.
bool AskVersion(TovikStream* stream, std::uint16_t& version) {
  StreamTraceScope scope(stream->sink, "Tovik_Stream_GetVersion");
  CommandPacket packet;
  packet.Clear();
  if (!Tovik_Stream_Command(stream, packet, tovik::kOpFirmwareVersion, 3, 4)) return false;

  version = packet.Word(7);
  const unsigned shown = version;
  FullDebugPrint(stream->sink, "Tovik fw version: %u (0x%X)\n", shown, shown);
  if (CTheMsgHnd::mDebugActivated) {
    // TraceHandler: CTheMsgHnd::Instance() first, as before every look-up.
    CMessageHandler& handler = *TraceHandler("Tovik_Stream_GetVersion");
    handler.DebugOutputInHandler(3, false, false, "Tovik_Stream_GetVersion", kDeviceSourceFile,
                                 kVersionTraceLine, "Tovik fw version: %u (0x%X)\n", shown, shown);
  }
  return true;
}

}  // namespace

std::uint16_t Tovik_Stream_GetVersion(TovikStream* stream) {
  std::uint16_t version = 0;
  return AskVersion(stream, version) ? version : 0;
}

bool Tovik_Stream_KnowVersion(TovikStream* stream) {
  if (stream->version_known || stream->port < 0) return true;
  std::uint16_t version = 0;
  if (!AskVersion(stream, version)) return false;
  stream->firmware_version = version;
  stream->version_known = true;
  return true;
}

// High byte of the stored version: 0x0107 gives 1. It is 0 before a selection and after a failed
// version query.
std::uint8_t Tovik_Stream_MajorVer(TovikStream* stream) {
  StreamTraceScope scope(stream->sink, "Tovik_Stream_MajorVer");
  const auto major = static_cast<std::uint8_t>(stream->firmware_version >> 8);
  FullDebugPrint(stream->sink, "returns: %u", static_cast<unsigned>(major));
  return major;
}

// Low byte of the stored version: 0x0107 gives 7.
std::uint8_t Tovik_Stream_MinorVer(TovikStream* stream) {
  StreamTraceScope scope(stream->sink, "Tovik_Stream_MinorVer");
  const auto minor = static_cast<std::uint8_t>(stream->firmware_version & 0xFF);
  FullDebugPrint(stream->sink, "returns: %u", static_cast<unsigned>(minor));
  return minor;
}

// Sends nothing itself. Since the words are shared, the next delay read or write in any process
// using this adapter goes to the adapter instead of trusting the cache. Segments that are absent
// or have no memory are skipped.
void Tovik_Stream_InvalidateCache(TovikStream* stream) {
  StreamTraceScope scope(stream->sink, "Tovik_Stream_InvalidateCache");
  if (stream->delays_cache != nullptr) {
    if (std::uint16_t* words = stream->delays_cache->Words()) words[0] = kNotCached;
  }
  if (stream->cmdbits_cache != nullptr) {
    if (std::uint16_t* words = stream->cmdbits_cache->Words()) {
      words[0] = kNotCached;
      words[1] = kNotCached;
    }
  }
}

bool Tovik_Stream_GetCmdBitsCache(TovikStream* stream, std::uint16_t* out, bool write) {
  StreamTraceScope scope(stream->sink, "Tovik_Stream_GetCmdBitsCache");
  std::uint16_t* words = nullptr;
  if (out != nullptr && stream->cmdbits_cache != nullptr) words = stream->cmdbits_cache->Words();
  if (words == nullptr) {
    FullDebugPrint(stream->sink, "There is not a cached cmdbits");
    return false;
  }
  FullDebugPrint(stream->sink, "There is a cached cmdbits");
  *out = words[write ? 1 : 0];
  // True means only that the shared word could be read. It may hold kNotCached, so the caller must
  // compare the value before relying on it.
  return true;
}

// Records the value without sending it, and does nothing when no shared block is available;
// storing kNotCached marks the word as unknown again.
void Tovik_Stream_SetCmdBitsCache(TovikStream* stream, std::uint16_t value, bool write) {
  StreamTraceScope scope(stream->sink, "Tovik_Stream_SetCmdBitsCache");
  if (stream->cmdbits_cache == nullptr) return;
  if (std::uint16_t* words = stream->cmdbits_cache->Words()) words[write ? 1 : 0] = value;
}

int Tovik_Stream_GetDeviceId(TovikStream* stream, char* buffer, std::int32_t size) {
  if (stream->port < 0) {
    return RaiseError(kErrGeneral, 0, "Device ID unavailable when port not open");
  }
  const PortEntry* entry = PortRegistry_FindPort(static_cast<std::uint32_t>(stream->port));
  // A null buffer, a size of 0 or less, or a missing entry leaves the buffer unwritten, yet the
  // result is still 0. Otherwise adapter id 17 gives "tovik17", whatever its port number.
  if (buffer != nullptr && size > 0 && entry != nullptr) {
    BoundedFormat(buffer, size, "tovik%lu", static_cast<unsigned long>(entry->adapter_id));
  }
  return 0;
}

}  // namespace lodera
