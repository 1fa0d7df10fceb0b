// Chip operations against the emulated adapter: HVCMD initialisation and
// commands with their firmware gate and limits, the processor-state query,
// DFU and SPISLOWER.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session.h"

#include "api/error_codes.h"
#include "sequence/chip_ops.h"

namespace lodera::test {
namespace {

// Returns an AssertionResult instead of a bool so that a failed EXPECT_TRUE prints both texts. The
// size is compared first because text.size() - tail.size() would wrap for a tail longer than the
// text, and compare would then throw.
testing::AssertionResult EndsWith(const std::string& text, const std::string& tail) {
  if (text.size() >= tail.size() &&
      text.compare(text.size() - tail.size(), tail.size(), tail) == 0) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << '"' << text << "\" does not end with \"" << tail << '"';
}

std::string RequestHex(const std::vector<std::uint8_t>& packet) {
  return HexBytes(packet.data(), packet.size());
}

std::string Hex(const char* text) {
  const std::vector<std::uint8_t> bytes = ParseHex(text);
  return HexBytes(bytes.data(), bytes.size());
}

// The gate lies between 0x0104 and 0x0105. Firmware 0x0000 passes although it is the smallest
// number, so the gate is not a plain less-than test. Below the gate both calls return 1, each with
// its own message.
TEST(ChipOps, HvcmdFirmwareGate) {
  struct Case {
    std::uint16_t firmware;
    bool allowed;
  };
  for (const Case& c :
       {Case{0x0104, false}, Case{0x0105, true}, Case{0x0200, true}, Case{0x0000, true}}) {
    SCOPED_TRACE(testing::Message() << "firmware 0x" << std::hex << c.firmware);
    AdapterSession session(c.firmware);
    unsigned short words[2] = {0x0001, 0x8000};
    const int init = spi_sd_hvcmd_init(session.stream(), 0x1234, 0x0005);
    if (!c.allowed) {
      EXPECT_EQ(init, 1);
      EXPECT_EQ(ReadLastError().code, kErrFirmwareTooOld);
      EXPECT_STREQ(ReadLastError().message,
                   "Unable to initialise HVCMDs, USB-SPI firmware too old");
      EXPECT_EQ(spi_sd_hvcmd_cmd(session.stream(), words, 2, 1), 1);
      EXPECT_EQ(ReadLastError().code, kErrFirmwareTooOld);
      EXPECT_STREQ(ReadLastError().message, "Unable to send HVCMD, USB-SPI firmware too old");
      EXPECT_TRUE(session.Requests().empty());
      continue;
    }
    ASSERT_EQ(init, 0) << ReadLastError().message;
    ASSERT_EQ(spi_sd_hvcmd_cmd(session.stream(), words, 2, 1), 0) << ReadLastError().message;
    EXPECT_EQ(words[0], 0xFFFE);  // the emulated chip answers each word complemented
    EXPECT_EQ(words[1], 0x7FFF);
    const auto requests = session.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first two bytes are a little-endian count of what follows the first four: 7 here for an
    // 11-byte packet. The opcode and the argument words are big-endian, so 0x1234 travels as 12
    // 34.
    EXPECT_EQ(RequestHex(requests[0]), Hex("07 00 00 00 00 40 00 12 34 00 05"));
    EXPECT_EQ(RequestHex(requests[1]), Hex("09 00 08 00 00 41 00 00 02 00 01 80 00"));
  }
}

TEST(ChipOps, HvcmdLengths) {
  AdapterSession session;
  ASSERT_EQ(spi_sd_hvcmd_init(session.stream(), 1, 2), 0);
  std::vector<unsigned short> words(509);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<unsigned short>(i);

  session.ClearLog();
  ASSERT_EQ(spi_sd_hvcmd_cmd(session.stream(), words.data(), 508, 1), 0) << ReadLastError().message;
  ASSERT_EQ(session.Requests().size(), 1u);
  // The request length is 5 + 2 * 508 = 1021 and the second length is 4 + 2 * 508 = 1020. With no
  // words the same sums give the 5 and 4 expected at the end of this test.
  EXPECT_EQ(bytes::GetLe16(session.Requests()[0].data()), 1021);
  EXPECT_EQ(bytes::GetLe16(session.Requests()[0].data() + 2), 1020);
  EXPECT_EQ(words[0], 0xFFFF);
  EXPECT_EQ(words[507], static_cast<unsigned short>(~507u));
  EXPECT_EQ(words[508], 508);  // beyond the command: untouched

  session.ClearLog();
  EXPECT_EQ(spi_sd_hvcmd_cmd(session.stream(), words.data(), 509, 1), 1);
  EXPECT_EQ(ReadLastError().code, kErrGeneral);
  EXPECT_STREQ(ReadLastError().message, "HVCMD too long");
  EXPECT_TRUE(session.Saw("Too long\n"));
  EXPECT_TRUE(session.Requests().empty());

  session.ClearLog();
  EXPECT_EQ(spi_sd_hvcmd_cmd(session.stream(), nullptr, 0, 1), 0);
  ASSERT_EQ(session.Requests().size(), 1u);
  EXPECT_EQ(RequestHex(session.Requests()[0]), Hex("05 00 04 00 00 41 00 00 00"));
}

// The last argument decides what a failure answer means to the caller. With 1 the call returns 1,
// sets the last error and leaves the words alone; with 0 the same answer counts as success and no
// error is raised.
TEST(ChipOps, HvcmdCheckFlag) {
  // Before initialisation the emulated adapter answers every HVCMD with 0x4101.
  AdapterSession session;
  unsigned short words[2] = {0x1111, 0x2222};
  EXPECT_EQ(spi_sd_hvcmd_cmd(session.stream(), words, 2, 1), 1);
  EXPECT_EQ(ReadLastError().code, kErrDeviceFailed);
  EXPECT_STREQ(ReadLastError().message, "HVCMD failed on USB-SPI device");
  EXPECT_TRUE(session.Saw("HVCMD failed on tovik"));
  EXPECT_EQ(words[0], 0x1111);

  // The error of the first call would otherwise remain and hide whether the second one raised its
  // own.
  ClearLastError();
  EXPECT_EQ(spi_sd_hvcmd_cmd(session.stream(), words, 2, 0), 0);
  EXPECT_EQ(ReadLastError().code, 0);
}

// HVCMD and DFU append their own text to the error of the exchange underneath, so only the end of
// the message is compared. The processor-state query adds nothing.
TEST(ChipOps, ExchangeFailuresAddTheirContext) {
  AdapterSession session;
  ASSERT_EQ(session.Control("unplug"), "ok");
  unsigned short words[1] = {0x1234};

  EXPECT_EQ(spi_sd_hvcmd_init(session.stream(), 1, 2), 1);
  EXPECT_EQ(ReadLastError().code, kErrOpenDriver);
  EXPECT_TRUE(
      EndsWith(ReadLastError().message, "Unable to open USB driver: Unable to initialise HVCMDs"));

  EXPECT_EQ(spi_sd_hvcmd_cmd(session.stream(), words, 1, 1), 1);
  EXPECT_TRUE(EndsWith(ReadLastError().message, ": HVCMD cmd failed"));
  EXPECT_EQ(words[0], 0x1234);

  EXPECT_EQ(spi_sd_halvane_xap_stopped(session.stream()), SPIFNS_XAP_FAILED);
  EXPECT_EQ(ReadLastError().code, kErrOpenDriver);
  EXPECT_TRUE(EndsWith(ReadLastError().message, "Unable to open USB driver"));

  // The return value is null on failure as on success, so a caller has to look at the last error.
  EXPECT_EQ(spi_sd_command(session.stream(), "DFU"), nullptr);
  EXPECT_TRUE(EndsWith(ReadLastError().message, ": Unable to enable DFU mode"));
}

TEST(ChipOps, ProcessorState) {
  AdapterSession session;
  EXPECT_EQ(spi_sd_halvane_xap_stopped(session.stream()), SPIFNS_XAP_RUNNING);
  ASSERT_EQ(session.Control("xap", "0 stopped"), "ok");
  EXPECT_EQ(spi_sd_halvane_xap_stopped(session.stream()), SPIFNS_XAP_STOPPED);
  ASSERT_EQ(session.Control("bad-echo", "on"), "ok");
  EXPECT_EQ(spi_sd_halvane_xap_stopped(session.stream()), SPIFNS_XAP_FAILED);
  EXPECT_EQ(ReadLastError().code, kErrDeviceFailed);
  EXPECT_STREQ(ReadLastError().message, "xap_stopped failed on USB-SPI device");
  const auto requests = session.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(RequestHex(requests[0]), Hex("03 00 04 00 00 04 00"));
}

// The pairs fit from + from / 4 + 1 in integer division. 413 gives 413 + 103 + 1 = 517, the
// highest delay set here, while 414 would give 518 and is left unchanged with a warning. The added
// 1 lets a delay of 0 move at all.
TEST(ChipOps, SpiSlowerSlowsByAQuarter) {
  struct Case {
    int from;
    int to;  // -1: nothing is set
  };
  for (const Case& c : {Case{0, 1}, Case{4, 6}, Case{100, 126}, Case{413, 517}, Case{414, -1}}) {
    SCOPED_TRACE(testing::Message() << "from " << c.from);
    AdapterSession session;
    ASSERT_EQ(Tovik_Stream_SetDelays(session.device(), static_cast<std::uint16_t>(c.from)), 0);
    session.ClearLog();
    EXPECT_EQ(spi_sd_command(session.stream(), c.from % 2 ? "spislower" : "SPISLOWER"), nullptr);
    const auto requests = session.Requests();
    if (c.to < 0) {
      EXPECT_TRUE(requests.empty());
      EXPECT_TRUE(session.Saw("WARNING: instructed to set Tovik clock too slow. ignoring."));
      continue;
    }
    ASSERT_EQ(requests.size(), 1u);  // the delay is answered from the cache
    EXPECT_EQ(bytes::GetBe16(&requests[0][5]), 0x0300);
    EXPECT_EQ(bytes::GetBe16(&requests[0][7]), c.to);
  }
}

// With the cache dropped, the delay has to be asked for first, which makes two requests instead of
// one. The delay of 8 becomes 8 + 2 + 1 = 11, the 0B that ends the second packet.
TEST(ChipOps, SpiSlowerAsksTheAdapterWhenNothingIsCached) {
  AdapterSession session;
  ASSERT_EQ(Tovik_Stream_SetDelays(session.device(), 8), 0);
  Tovik_Stream_InvalidateCache(session.device());
  session.ClearLog();
  spi_sd_command(session.stream(), "SPISLOWER");
  const auto requests = session.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(RequestHex(requests[0]), Hex("03 00 04 00 00 05 00"));
  EXPECT_EQ(RequestHex(requests[1]), Hex("05 00 00 00 00 03 00 00 0B"));
}

TEST(ChipOps, SpiSlowerWithoutAdapterKeepsTheDelayError) {
  AdapterSession session;
  TovikStream* unselected = Tovik_Stream_Create();
  // A hand-built stream whose TovikStream has had no adapter selected. The test owns that object
  // and destroys it only after the last use of the stream.
  SpiStream stream{1, 1, unselected};
  ClearLastError();
  EXPECT_EQ(spi_sd_command(stream, "SPISLOWER"), nullptr);
  EXPECT_EQ(ReadLastError().code, kErrNoDeviceForDelays);
  Tovik_Stream_Destroy(unselected);
}

// Each spelling needs a new session because DFU takes the adapter off the bus.
TEST(ChipOps, DfuInAnyLetterCaseAndTheAdapterLeaves) {
  for (const char* text : {"DFU", "dfu", "Dfu"}) {
    SCOPED_TRACE(text);
    AdapterSession session;
    ClearLastError();
    EXPECT_EQ(spi_sd_command(session.stream(), text), nullptr);
    EXPECT_EQ(ReadLastError().code, 0) << ReadLastError().message;
    ASSERT_EQ(session.Requests().size(), 1u);
    EXPECT_EQ(RequestHex(session.Requests()[0]), Hex("03 00 00 00 00 06 00"));
    // Gone from the bus: the next exchange cannot open the adapter.
    EXPECT_EQ(spi_sd_halvane_xap_stopped(session.stream()), SPIFNS_XAP_FAILED);
    EXPECT_EQ(ReadLastError().code, kErrOpenDriver);
  }
}

TEST(ChipOps, OtherCommandTextsDoNothing) {
  AdapterSession session;
  // An error raised beforehand shows that an unmatched text neither raises nor clears one.
  RaiseError(42, 7, "earlier");
  // The trailing space in one text shows that the whole text has to match. The cast gives the list
  // elements one type, const char*; a bare nullptr would stop the list type from being deduced.
  for (const char* text : {"RESET", "DFU ", "", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(spi_sd_command(session.stream(), text), nullptr);
  }
  EXPECT_TRUE(session.Requests().empty());
  EXPECT_EQ(ReadLastError().code, 42);
  EXPECT_STREQ(ReadLastError().message, "earlier");
}

}  // namespace
}  // namespace lodera::test
