// Chip operations: each is one single command in the packet's own buffer
// (the reply overwrites the request from byte 5 on); SPISLOWER is a delay
// read followed by a delay set.
#include "sequence/chip_ops.h"

#include <cstddef>
#include <cstdint>

#include "api/debug_text.h"
#include "api/error_codes.h"
#include "api/last_error.h"
#include "api/stream_table.h"
#include "device/byte_order.h"
#include "device/command_packet.h"
#include "device/opcodes.h"
#include "device/tovik.h"
#include "device/variables.h"

namespace lodera {
namespace {

// Reply byte k of a single command stands at packet byte 5 + k.
constexpr std::size_t kReply = tovik::kReplyOffset;
constexpr std::size_t kParameters = 7;  // first parameter word of a request

constexpr std::uint16_t kHvcmdFailed = tovik::kOpHvcmd | tovik::kFailureBit;

// From 414 on, a delay is already in the slow range that setting the delay
// warns about; SPISLOWER then goes no further.
constexpr std::uint16_t kSlowestDelayToSlow = 413;

bool HvcmdTooOld(TovikStream* device) {
  const unsigned major = Tovik_Stream_MajorVer(device);
  const unsigned minor = Tovik_Stream_MinorVer(device);
  return major == 1 && minor < 5;
}

// The fixed-size trace text of the processor-state query.
class StateText {
 public:
  explicit StateText(const char* start) { Add(start); }
  void Add(const char* text) {
    while (*text != '\0' && used_ + 1 < sizeof text_) text_[used_++] = *text++;
    text_[used_] = '\0';
  }
  const char* c_str() const { return text_; }

 private:
  char text_[64] = {};
  std::size_t used_ = 0;
};

void EnterDfu(TovikStream* device) {
  CommandPacket packet;
  packet.Clear();
  const bool sent = Tovik_Stream_Command(device, packet, tovik::kOpDfu, 3, 0);
  FullDebugPrint(device->sink, "Tovik DFU");
  if (!sent) ChainError("Unable to enable DFU mode");
}

void SlowDown(TovikStream* device) {
  std::uint16_t delay = 0;
  if (Tovik_Stream_GetDelays(device, &delay) != 0) return;  // its error stays recorded
  if (delay > kSlowestDelayToSlow) {
    DebugPrint(device->sink, "WARNING: instructed to set Tovik clock too slow. ignoring.");
    return;
  }
  const auto slower = static_cast<std::uint16_t>(delay + delay / 4 + 1);
  if (Tovik_Stream_SetDelays(device, slower) != 0) ChainError("Unable to slow down SPI");
}

}  // namespace

int spi_sd_hvcmd_init(SpiStream& stream, std::uint16_t first, std::uint16_t second) {
  LODERA_TRACE_SCOPE("spi_sd_hvcmd_init");
  TovikStream* device = stream.device;
  if (!Tovik_Stream_KnowVersion(device)) return kFailure;
  if (HvcmdTooOld(device)) {
    return RaiseError(kErrFirmwareTooOld, 0,
                      "Unable to initialise HVCMDs, USB-SPI firmware too old");
  }
  CommandPacket packet;
  packet.Clear();
  packet.SetWord(kParameters, first);
  packet.SetWord(kParameters + 2, second);
  FullDebugPrint(device->sink, "Tovik HVCMD init");
  if (!Tovik_Stream_Command(device, packet, tovik::kOpHvcmdInit, 7, 0)) {
    ChainError("Unable to initialise HVCMDs");
    return kFailure;
  }
  return 0;
}

int spi_sd_hvcmd_cmd(SpiStream& stream, unsigned short* words, std::uint16_t length, int check) {
  LODERA_TRACE_SCOPE("spi_sd_hvcmd_cmd");
  TovikStream* device = stream.device;
  if (!Tovik_Stream_KnowVersion(device)) return kFailure;
  if (HvcmdTooOld(device)) {
    return RaiseError(kErrFirmwareTooOld, 0, "Unable to send HVCMD, USB-SPI firmware too old");
  }
  FullDebugPrint(device->sink, "Tovik HVCMD cmd");
  if (length > tovik::kMaxHvcmdWords) {
    DebugPrint(device->sink, "Too long\n");
    return RaiseError(kErrGeneral, 0, "HVCMD too long");
  }
  if (words == nullptr && length > 0) {
    return RaiseError(kErrGeneral, 0, "Invalid argument: words is null");
  }
  CommandPacket packet;
  packet.Clear();
  packet.SetWord(kParameters, length);
  for (std::size_t i = 0; i < length; ++i) packet.SetWord(kParameters + 2 + 2 * i, words[i]);
  const std::int32_t send_length = 2 * length + 5;
  const std::int32_t reply_length = 2 * length + 4;
  std::uint32_t received = 0;
  if (!Tovik_Stream_Command(device, packet, tovik::kOpHvcmd, send_length, reply_length,
                            &received)) {
    ChainError("HVCMD cmd failed");
    return kFailure;
  }
  // A checked command also fails when its answer was cut: the missing words
  // read as zeros, which are not the chip's answer.
  const bool cut = received < static_cast<std::uint32_t>(reply_length);
  if ((packet.Word(kReply) == kHvcmdFailed || cut) && check != 0) {
    DebugPrint(device->sink, "HVCMD failed on tovik");
    return RaiseError(kErrDeviceFailed, 0, "HVCMD failed on USB-SPI device");
  }
  // Reply bytes 0-1 status, 2-3 not examined, 4 on the answer words.
  for (std::size_t i = 0; i < length; ++i) words[i] = packet.Word(kReply + 4 + 2 * i);
  return 0;
}

spifns_xap_state spi_sd_halvane_xap_stopped(SpiStream& stream) {
  LODERA_TRACE_SCOPE("spi_sd_halvane_xap_stopped");
  TovikStream* device = stream.device;
  StateText text("Tovik XAP Stopped?");
  spifns_xap_state state = SPIFNS_XAP_FAILED;
  CommandPacket packet;
  packet.Clear();
  std::uint32_t received = 0;
  if (!Tovik_Stream_Command(device, packet, tovik::kOpXapState, 3, 4, &received)) {
    text.Add("Tovik Fail");  // the transport's error stays the last error
  } else if (packet.Word(kReply) != tovik::kOpXapState || received < 4) {
    // A cut answer is no answer: its missing state bytes read as zeros.
    text.Add(" = failed on tovik");
    RaiseError(kErrDeviceFailed, 0, "xap_stopped failed on USB-SPI device");
  } else if (packet.Word(kReply + 2) == 0) {
    text.Add(" = Running");
    state = SPIFNS_XAP_RUNNING;
  } else {
    text.Add(" = Stopped");
    state = SPIFNS_XAP_STOPPED;
  }
  FullDebugPrint(device->sink, "%s", text.c_str());
  return state;
}

const char* spi_sd_command(SpiStream& stream, const char* command) {
  LODERA_TRACE_SCOPE("spi_sd_command");
  if (command == nullptr) return nullptr;
  if (EqualsIgnoringCase(command, "DFU")) {
    EnterDfu(stream.device);
  } else if (EqualsIgnoringCase(command, "SPISLOWER")) {
    SlowDown(stream.device);
  }
  return nullptr;
}

}  // namespace lodera
