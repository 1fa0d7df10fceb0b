// Tovik_Command against the emulated adapter: the envelope on the wire, the
// failures with their combined texts, and the time-out that must leave the
// caller's buffer alone.
#include "device_fixture.h"
// (keep first)

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "api/error_codes.h"
#include "api/last_error.h"
#include "device/opcodes.h"
#include "device/transport.h"
#include "platform/posix/syscalls.h"

namespace lodera::test {
namespace {

// A firmware-version query with junk where the transport must write.
CommandPacket VersionQuery() {
  CommandPacket packet;
  std::memset(packet.bytes, 0xAA, sizeof packet.bytes);
  packet.SetSendLength(3);
  packet.SetReplyLength(4);
  packet.SetOpcode(tovik::kOpFirmwareVersion);
  return packet;
}

// "<system text>: <words>", the system text non-empty and first.
void ExpectCombinedText(int code, const char* words) {
  const LastErrorView error = ReadLastError();
  EXPECT_EQ(error.code, code);
  const std::string message = error.message;
  const std::string tail = std::string(": ") + words;
  ASSERT_GT(message.size(), tail.size()) << message;
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
  EXPECT_NE(message.rfind(words, 0), 0u) << "system text missing: " << message;
}

class TransportTest : public DeviceTest {};

TEST_F(TransportTest, SendsTheEnvelopeWithByteFourZeroAndReadsTheReply) {
  StartAdapters({"id=1000,fw=0x0109"});
  CommandPacket packet = VersionQuery();
  ASSERT_TRUE(Tovik_Command(packet, DevicePath().c_str(), packet)) << ReadLastError().message;

  ASSERT_EQ(Requests(), std::vector<std::string>{"03 00 04 00 00 08 00"});
  EXPECT_EQ(packet.Word(7), 0x0109);  // reply byte 2 lands at offset 7
  EXPECT_EQ(packet.Word(5), tovik::kOpFirmwareVersion);
  // The header is the caller's: the exchange never writes bytes 0-4.
  EXPECT_EQ(packet.SendLength(), 3);
  EXPECT_EQ(packet.ReplyLength(), 4);
  EXPECT_EQ(packet.bytes[4], 0);
  // Nothing beyond the reply length was written.
  EXPECT_EQ(packet.bytes[9], 0xAA);
}

TEST_F(TransportTest, SeparateReplyBufferAndEmptyReply) {
  StartAdapters({"id=1000"});
  CommandPacket packet;
  packet.Clear();
  packet.SetSendLength(5);
  packet.SetReplyLength(0);
  packet.SetOpcode(tovik::kOpSetDelay);
  packet.SetWord(7, 0x0123);
  CommandPacket reply;
  std::memset(reply.bytes, 0x55, sizeof reply.bytes);
  ASSERT_TRUE(Tovik_Command(packet, DevicePath().c_str(), reply)) << ReadLastError().message;
  EXPECT_EQ(Requests(), std::vector<std::string>{"05 00 00 00 00 03 00 01 23"});
  for (std::uint8_t byte : reply.bytes) ASSERT_EQ(byte, 0x55);
}

// Lengths larger than the packet never move more than the packet holds: the
// driver gets the whole 1028-byte buffer and may answer into the 1023 bytes
// behind offset 5, never past them (AddressSanitizer watches the reads, the
// guard the writes).
TEST_F(TransportTest, LengthsBeyondThePacketAreCutToIt) {
  StartAdapters({"id=1000"});
  struct {
    CommandPacket packet;
    std::uint8_t guard[64];
  } request, reply;
  request.packet.Clear();
  request.packet.SetSendLength(0xFFFF);
  request.packet.SetReplyLength(0xFFFF);
  request.packet.SetOpcode(tovik::kOpFirmwareVersion);
  std::memset(reply.packet.bytes, 0x55, sizeof reply.packet.bytes);
  std::memset(reply.guard, 0x77, sizeof reply.guard);
  ASSERT_TRUE(Tovik_Command(request.packet, DevicePath().c_str(), reply.packet))
      << ReadLastError().message;

  const std::vector<std::string> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].size(), tovik::kPacketSize * 3 - 1);  // "XX " per byte
  for (std::uint8_t byte : reply.guard) ASSERT_EQ(byte, 0x77);
}

TEST_F(TransportTest, UnpluggedAdapterGives515WithTheSystemTextFirst) {
  StartAdapters({"id=1000"});
  Control("unplug tovik00");
  CommandPacket packet = VersionQuery();
  EXPECT_FALSE(Tovik_Command(packet, DevicePath().c_str(), packet));
  ExpectCombinedText(kErrOpenDriver, "Unable to open USB driver");
  EXPECT_EQ(packet.Word(7), 0xAAAA);
}

TEST_F(TransportTest, StalledReplyTimesOutAndNeverLandsLater) {
  StartAdapters({"id=1000,fw=0x0109"});
  Control("stall tovik00 1400");
  CommandPacket packet = VersionQuery();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Tovik_Command(packet, DevicePath().c_str(), packet));
  const auto waited = std::chrono::steady_clock::now() - start;
  RecordProperty(
      "timeout_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  ExpectCombinedText(kErrDriverIo, "Driver IO timed out");

  // The caller reuses its buffer; the adapter answers after the stall ends.
  std::memset(packet.bytes, 0x11, sizeof packet.bytes);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  for (std::uint8_t byte : packet.bytes) ASSERT_EQ(byte, 0x11);

  // The next exchange gets its own answer, not the dropped one.
  Control("stall tovik00 0");
  CommandPacket again = VersionQuery();
  ASSERT_TRUE(Tovik_Command(again, DevicePath().c_str(), again)) << ReadLastError().message;
  EXPECT_EQ(again.Word(7), 0x0109);
}

TEST_F(TransportTest, NothingIsSentWithoutTheAdapterMutex) {
  StartAdapters({"id=1000"});
  platform::testing::FailNextCall(platform::SysCall::kFlock, ENOLCK);
  CommandPacket packet = VersionQuery();
  EXPECT_FALSE(Tovik_Command(packet, DevicePath().c_str(), packet));
  platform::testing::ClearInjectedFailures();
  ExpectCombinedText(kErrDriverIo, "Unable to obtain the adapter's mutex");
  EXPECT_EQ(emu_->Stats("tovik00").connections, 0u);
  EXPECT_TRUE(Requests().empty());

  // The mutex was not left held: the next exchange goes through.
  ASSERT_TRUE(Tovik_Command(packet, DevicePath().c_str(), packet)) << ReadLastError().message;
}

}  // namespace
}  // namespace lodera::test
