// TovikStream: selection, the stream-level command forms, the firmware
// version and the shared caches, against emulated adapters.
#include "device_fixture.h"
// (keep first)

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/error_codes.h"
#include "api/last_error.h"
#include "device/opcodes.h"
#include "device/tovik.h"
#include "device/variables.h"
#include "support/device_requests.h"

namespace lodera::test {
namespace {

// Whole requests as the emulator logs them; CountRequests compares the full text, so spacing and
// case matter.
constexpr const char* kGetDelay = "03 00 04 00 00 05 00";
constexpr const char* kGetVersion = "03 00 04 00 00 08 00";

class TovikStreamTest : public DeviceTest {
 protected:
  // The versions differ so that a test can tell which adapter was selected; the first spec names
  // none and its adapter reports 0x0200. The third repeats the first id and so goes by port number
  // 2.
  void SetUp() override { StartAdapters({"id=1000", "id=2000,fw=0x0109", "id=1000,fw=0x0104"}); }
};

TEST_F(TovikStreamTest, CreatedStreamHasDefaultsAndSendsNothing) {
  StreamPtr stream = NewStream();
  EXPECT_EQ(stream->port, -1);
  EXPECT_EQ(stream->firmware_version, 0);
  EXPECT_EQ(stream->spimul_device, 0);
  EXPECT_EQ(stream->read_cmd_bits, 0);
  EXPECT_EQ(stream->write_cmd_bits, 0);
  EXPECT_STREQ(stream->max_clock_text, "1070");
  EXPECT_EQ(stream->delays_cache, nullptr);
  EXPECT_EQ(stream->cmdbits_cache, nullptr);
  EXPECT_FALSE(stream->initialisation_failed);

  // Without a port every command fails at once, with no text and no traffic.
  ClearLog();
  // Drops the texts of creation, so that the search for "Fail" below sees only the two commands.
  log_.Clear();
  CommandPacket packet;
  packet.Clear();
  EXPECT_FALSE(Tovik_Stream_Command(stream.get(), packet, tovik::kOpFirmwareVersion, 3, 4));
  EXPECT_EQ(ReadLastError().code, kErrNoDevice);
  EXPECT_STREQ(ReadLastError().message, "No USB-SPI device found");
  EXPECT_EQ(packet.SendLength(), 0) << "the packet is left as it was";
  CommandPacket reply;
  // The batch form, which takes a ready packet and a reply, has its own error text for a missing
  // port.
  EXPECT_FALSE(Tovik_Stream_Command(stream.get(), packet, reply));
  EXPECT_STREQ(ReadLastError().message, "No Tovik device found");
  EXPECT_FALSE(log_.Contains("Fail"));
  EXPECT_TRUE(Requests().empty());
}

TEST_F(TovikStreamTest, MappingFileErrorMarksTheStreamAndItsDestructionGivesTheHoldBack) {
  env_.WriteDocument("tovikmap.txt", "0=2000\n0 =1000\n");
  {
    StreamPtr stream = NewStream();
    EXPECT_TRUE(stream->initialisation_failed);
    EXPECT_EQ(ReadLastError().code, kErrNoDevice);
  }
  // A mapping file is read on a first hold only, so this text takes effect only because the stream
  // above gave its hold back, although its opening had failed.
  env_.WriteDocument("tovikmap.txt", "0=2000\n");
  StreamPtr stream = NewStream();
  EXPECT_FALSE(stream->initialisation_failed) << "the file was read again";
  ASSERT_EQ(Tovik_Stream_SelectDevice(stream.get(), "0"), 0);
  // The mapping leads port 0 to adapter 2000, and the stream keeps that adapter's discovered
  // number, 1.
  EXPECT_EQ(stream->port, 1);
}

TEST_F(TovikStreamTest, SelectsByPortNumberAndByAdapterId) {
  struct Case {
    const char* id;
    int port;
    std::uint16_t version;
  };
  // Text that is not wholly a number counts as 0: "abc", "" and "1 " with its trailing blank all
  // select port 0, while a leading blank is skipped, so " 2" selects port 2.
  const Case cases[] = {
      {"1", 1, 0x0109},  {"1000", 0, 0x0200}, {"2000", 1, 0x0109},
      {"2", 2, 0x0104},  {"0", 0, 0x0200},    {"abc", 0, 0x0200},
      {"1 ", 0, 0x0200}, {"", 0, 0x0200},     {" 2", 2, 0x0104},
  };
  StreamPtr stream = NewStream();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(Tovik_Stream_SelectDevice(stream.get(), c.id), 0) << ReadLastError().message;
    EXPECT_EQ(stream->port, c.port);
    EXPECT_EQ(stream->firmware_version, c.version);
    // The high byte is the major number and the low byte the minor: 0x0109 gives 1 and 9.
    EXPECT_EQ(Tovik_Stream_MajorVer(stream.get()), c.version >> 8);
    EXPECT_EQ(Tovik_Stream_MinorVer(stream.get()), c.version & 0xFF);
    EXPECT_NE(stream->delays_cache, nullptr);
    EXPECT_NE(stream->cmdbits_cache, nullptr);
  }
  EXPECT_TRUE(log_.Contains("Tovik fw version: 260 (0x104)\n"));
}

TEST_F(TovikStreamTest, SelectionReportsItsStepsToTheStream) {
  StreamPtr stream = NewStream();
  log_.Clear();
  ASSERT_EQ(Tovik_Stream_SelectDevice(stream.get(), "1"), 0);
  // The whole list is compared, so an extra or missing text fails too. The nesting shows that
  // selection asks for the version through one command.
  EXPECT_EQ(log_.texts, (std::vector<std::string>{
                            "[IN ]Tovik_Stream_SelectDevice",
                            "[IN ]Tovik_Stream_GetVersion",
                            "[IN ]Tovik_Stream_Command",
                            "[OUT]Tovik_Stream_Command",
                            "Tovik fw version: 265 (0x109)\n",
                            "[OUT]Tovik_Stream_GetVersion",
                            "[OUT]Tovik_Stream_SelectDevice",
                        }));
}

TEST_F(TovikStreamTest, AbsentIdChangesNothing) {
  StreamPtr stream = SelectedStream("2000");
  // Kept to show that a failed selection leaves the same blocks in place, not new ones of equal
  // content.
  CacheSegment* delays = stream->delays_cache;
  CacheSegment* bits = stream->cmdbits_cache;
  ClearLog();
  // 2^32 + 1000 must not fold onto adapter 1000.
  for (const char* id : {"3", "31", "999", "4294968296", "-1"}) {
    SCOPED_TRACE(id);
    EXPECT_NE(Tovik_Stream_SelectDevice(stream.get(), id), 0);
    EXPECT_EQ(ReadLastError().code, kErrNoDevice);
    EXPECT_EQ(std::string(ReadLastError().message),
              std::string("Couldn't find device with id (") + id + ")");
    EXPECT_EQ(stream->port, 1);
    EXPECT_EQ(stream->firmware_version, 0x0109);
    EXPECT_EQ(stream->delays_cache, delays);
    EXPECT_EQ(stream->cmdbits_cache, bits);
  }
  // The failed lookups sent nothing to the adapter still selected.
  EXPECT_TRUE(Requests("tovik01").empty());
}

TEST_F(TovikStreamTest, SelectingTheSameAdapterAgainKeepsItsCachedWords) {
  StreamPtr stream = SelectedStream("0");
  ASSERT_EQ(Tovik_Stream_SetDelays(stream.get(), 10), 0) << ReadLastError().message;
  // The last argument picks the word: true is the write one, false the other, and each keeps its
  // own value.
  Tovik_Stream_SetCmdBitsCache(stream.get(), 0x8, false);
  Tovik_Stream_SetCmdBitsCache(stream.get(), 0x10, true);

  // The same adapter under its adapter id: the blocks stay open throughout.
  ASSERT_EQ(Tovik_Stream_SelectDevice(stream.get(), "1000"), 0);
  ClearLog();
  std::uint16_t delay = 0;
  ASSERT_EQ(Tovik_Stream_GetDelays(stream.get(), &delay), 0);
  EXPECT_EQ(delay, 10);
  EXPECT_EQ(CountRequests(kGetDelay), 0) << "served from the cache";
  std::uint16_t bits = 0;
  EXPECT_TRUE(Tovik_Stream_GetCmdBitsCache(stream.get(), &bits, false));
  EXPECT_EQ(bits, 0x8);
  EXPECT_TRUE(Tovik_Stream_GetCmdBitsCache(stream.get(), &bits, true));
  EXPECT_EQ(bits, 0x10);

  // Another adapter has caches of its own.
  ASSERT_EQ(Tovik_Stream_SelectDevice(stream.get(), "2000"), 0);
  // The call succeeds because the cache is open, though it holds no word yet; kNotCached tells the
  // caller so.
  EXPECT_TRUE(Tovik_Stream_GetCmdBitsCache(stream.get(), &bits, false));
  EXPECT_EQ(bits, kNotCached);
  EXPECT_FALSE(Tovik_Stream_GetCmdBitsCache(stream.get(), nullptr, false));
  EXPECT_TRUE(log_.Contains("There is not a cached cmdbits"));
}

TEST_F(TovikStreamTest, DeviceIdTextInSmallBuffers) {
  StreamPtr stream = NewStream();
  char buffer[16];
  EXPECT_EQ(Tovik_Stream_GetDeviceId(stream.get(), buffer, sizeof buffer), 1);
  EXPECT_EQ(ReadLastError().code, kErrGeneral);
  EXPECT_STREQ(ReadLastError().message, "Device ID unavailable when port not open");

  ASSERT_EQ(Tovik_Stream_SelectDevice(stream.get(), "1000"), 0);
  struct Case {
    int size;
    const char* text;  // null: nothing written
  };
  // Size counts the terminating null: 10 just holds the nine characters of "tovik1000", 5 leaves
  // room for "tovi", and 1 gives an empty string.
  for (const Case& c :
       {Case{10, "tovik1000"}, Case{5, "tovi"}, Case{1, ""}, Case{0, nullptr}, Case{-3, nullptr}}) {
    SCOPED_TRACE(c.size);
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(Tovik_Stream_GetDeviceId(stream.get(), buffer, c.size), 0);
    if (c.text != nullptr) {
      EXPECT_STREQ(buffer, c.text);
    } else {
      EXPECT_EQ(buffer[0], '#');
    }
    // Index c.size is the first byte past the buffer as given; for a size of 0 or below, byte 0
    // must be untouched.
    EXPECT_EQ(buffer[c.size > 0 ? c.size : 0], '#') << "nothing past the given size";
  }
  // A null buffer is accepted and still gives 0.
  EXPECT_EQ(Tovik_Stream_GetDeviceId(stream.get(), nullptr, 10), 0);
  ASSERT_EQ(Tovik_Stream_SelectDevice(stream.get(), "2"), 0);
  EXPECT_EQ(Tovik_Stream_GetDeviceId(stream.get(), buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "tovik2") << "a repeated id shows the port number";
}

TEST_F(TovikStreamTest, FailedExchangeInvalidatesTheSharedCaches) {
  StreamPtr stream = SelectedStream("1");
  ASSERT_EQ(Tovik_Stream_SetDelays(stream.get(), 12), 0);
  Tovik_Stream_SetCmdBitsCache(stream.get(), 0x3, false);
  Tovik_Stream_SetCmdBitsCache(stream.get(), 0x4, true);
  // A second stream on the same adapter shares the words.
  StreamPtr other = SelectedStream("2000");

  Control("unplug tovik01");
  log_.Clear();
  // 0 stands for failure here; the reason is in the last error.
  EXPECT_EQ(Tovik_Stream_GetVersion(stream.get()), 0);
  EXPECT_EQ(ReadLastError().code, kErrOpenDriver);
  EXPECT_TRUE(log_.Contains(std::string("Tovik Fail - ") + ReadLastError().message));
  // Read through the other stream, to show that the failure cleared the shared words and not just
  // this stream's view of them.
  for (bool write : {false, true}) {
    std::uint16_t bits = 0;
    EXPECT_TRUE(Tovik_Stream_GetCmdBitsCache(other.get(), &bits, write));
    EXPECT_EQ(bits, kNotCached);
  }

  // The batch form reports its own text and invalidates too.
  // 0xFFFF is the not-cached marker, so it is always sent: with the
  // adapter gone that fails.
  ASSERT_EQ(Tovik_Stream_SetDelays(stream.get(), 0xFFFF), 1) << "0xFFFF is sent, not taken as set";
  // The failures above left no word, so one is put back for the batch form to clear.
  Tovik_Stream_SetCmdBitsCache(stream.get(), 0x3, false);
  CommandPacket packet = FirmwareVersionQuery();
  CommandPacket reply;
  log_.Clear();
  EXPECT_FALSE(Tovik_Stream_Command(stream.get(), packet, reply));
  EXPECT_TRUE(log_.Contains("USB-SPI device fail - "));
  std::uint16_t bits = 0;
  EXPECT_TRUE(Tovik_Stream_GetCmdBitsCache(other.get(), &bits, false));
  EXPECT_EQ(bits, kNotCached);

  // Back again, the next delay read asks the adapter.
  Control("replug tovik01");
  ClearLog();
  std::uint16_t delay = 0;
  ASSERT_EQ(Tovik_Stream_GetDelays(other.get(), &delay), 0) << ReadLastError().message;
  // The emulated adapter kept its delay of 12 through the unplugging, and the failed 0xFFFF never
  // reached it.
  EXPECT_EQ(delay, 12);
  EXPECT_EQ(CountRequests(kGetDelay, "tovik01"), 1);
}

TEST_F(TovikStreamTest, VersionFailureAtSelectionStillSelects) {
  StreamPtr stream = SelectedStream("0");
  // Unplugged while the stream holds the registry, so port 1 is still listed and can be selected.
  Control("unplug tovik01");
  ASSERT_EQ(Tovik_Stream_SelectDevice(stream.get(), "1"), 0);
  EXPECT_EQ(stream->port, 1);
  EXPECT_EQ(stream->firmware_version, 0);
  // Selection returned 0, yet the error from the version query stays readable.
  EXPECT_EQ(ReadLastError().code, kErrOpenDriver);
  EXPECT_EQ(Tovik_Stream_MajorVer(stream.get()), 0);
  Control("replug tovik01");
  ClearLog();
  EXPECT_EQ(Tovik_Stream_GetVersion(stream.get()), 0x0109);
  EXPECT_EQ(stream->firmware_version, 0) << "GetVersion does not store";
  EXPECT_EQ(CountRequests(kGetVersion, "tovik01"), 1);
}

}  // namespace
}  // namespace lodera::test
