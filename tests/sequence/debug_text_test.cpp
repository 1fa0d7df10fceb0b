// The sequence engine's texts on the stream's debug channel with full debug
// output on. The switch is read when the library loads, so this program sets
// SPIDEBUG_FULL before its first load; the other sequence tests run with it off.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session.h"

#include "sequence/chip_ops.h"
#include "sequence/sequence.h"

namespace lodera::test {
namespace {

// The test framework runs SetUp before the first test, and so before the first AdapterSession
// loads the library and reads the switch. The last argument of setenv overwrites a value already
// in the environment.
class FullDebugEnvironment : public testing::Environment {
 public:
  void SetUp() override { setenv("SPIDEBUG_FULL", "On", 1); }
};
// Initialising this constant registers the environment before the tests run. The framework takes
// ownership of the object, so it must not be deleted here.
const testing::Environment* const kFullDebug =
    testing::AddGlobalTestEnvironment(new FullDebugEnvironment);

int RunSequence(AdapterSession& session, std::vector<SpiAction> actions) {
  return spi_sd_sequence(session.stream(), actions.data(), static_cast<int>(actions.size()));
}

// The texts that begin with `prefix`, in order.
std::vector<std::string> Starting(const AdapterSession& session, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& text : session.texts()) {
    if (text.rfind(prefix, 0) == 0) out.push_back(text);
  }
  return out;
}

TEST(SequenceDebugText, FullDebugIsOn) {
  AdapterSession session;  // loads the library, which reads the switch
  ASSERT_TRUE(FullDebugEnabled());
}

TEST(SequenceDebugText, ReadAndWriteLines) {
  struct Case {
    const char* name;
    int type;
    std::uint16_t address;
    std::vector<std::uint16_t> words;
    const char* text;
  };
  // The second number in the brackets is the last address, unpadded: 0x0100 + 5 - 1 gives 104, and
  // 0xFFFF + 2 - 1 gives 10000 instead of wrapping to 0. One word shows one address, and the rows
  // with more than three words show three and an ellipsis.
  const Case cases[] = {
      {"two words", SPIACTION_READ, 0x0010, {0x1234, 0xABCD}, "Tovik Read [0010 11] = 1234 abcd "},
      {"one word", SPIACTION_READ, 0x0010, {0x1234}, "Tovik Read [0010] = 1234 "},
      {"five words",
       SPIACTION_READ,
       0x0100,
       {1, 2, 3, 4, 5},
       "Tovik Read [0100 104] = 0001 0002 0003  ..."},
      {"last address does not wrap",
       SPIACTION_READ,
       0xFFFF,
       {0x0A0B, 0x0C0D},
       "Tovik Read [ffff 10000] = 0a0b 0c0d "},
      {"one-word write", SPIACTION_WRITE, 0xFFFF, {0xBEEF}, "Tovik Write [ffff] = beef "},
      {"four-word write",
       SPIACTION_WRITE,
       0x0020,
       {9, 8, 7, 6},
       "Tovik Write [0020 23] = 0009 0008 0007  ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdapterSession session;
    // With 0 cached for both directions and 0 as the stream's bits, no command-bits piece is
    // added. The action stays a single piece, which the check for missing batch markers relies on.
    Tovik_Stream_SetCmdBitsCache(session.device(), 0, false);
    Tovik_Stream_SetCmdBitsCache(session.device(), 0, true);
    std::vector<unsigned short> host(c.words.begin(), c.words.end());
    SpiAction action;
    if (c.type == SPIACTION_READ) {
      // Word by word, so that a read past 0xFFFF finds its words at 0x0000 on.
      for (std::size_t i = 0; i < c.words.size(); ++i) {
        session.Poke(static_cast<std::uint16_t>(c.address + i), {c.words[i]});
      }
      host.assign(c.words.size(), 0);
      action = Read(c.address, static_cast<std::uint32_t>(host.size()), host.data());
    } else {
      action = Write(c.address, static_cast<std::uint32_t>(host.size()), host.data());
    }
    session.ClearLog();
    ASSERT_EQ(RunSequence(session, {action}), 0) << ReadLastError().message;
    EXPECT_EQ(Starting(session, "Tovik Read ").size() + Starting(session, "Tovik Write ").size(),
              1u);
    EXPECT_TRUE(session.Saw(c.text)) << "expected: " << c.text;
    // One piece: no batch markers.
    EXPECT_FALSE(session.Saw("[IN ] Tovik Batch Operation"));
    EXPECT_FALSE(session.Saw("[OUT] Tovik Batch Operation"));
  }
}

TEST(SequenceDebugText, BatchOfTwoPiecesWithCommandBits) {
  AdapterSession session;
  // An empty cache makes the read bring its command bits along, so one transfer becomes two pieces
  // and the batch markers appear.
  Tovik_Stream_InvalidateCache(session.device());
  unsigned short word = 0;
  ASSERT_EQ(RunSequence(session, {SetVar("SPICMDREADBITS", "0x12"), Read(0x10, 1, &word)}), 0);

  const std::vector<std::string> expected = {
      "Tovik version might support cmdbits cache",
      "Prepend a new SpiAction to the sequence to set SPICMDREADBITS var",
      "Submitting a sequence of 2 commands",
      "[IN ] Tovik Batch Operation",
      "Retrieving information for tovik command SpiAction::SpiActionType = 2",
      "Tovik Set Read CmdBts - 0x12",
      "Retrieving information for tovik command SpiAction::SpiActionType = 0",
      "Tovik Read [0010] = 0000 ",
      "[OUT] Tovik Batch Operation",
  };
  // These lines come in this order; the device layer's lines fall between them.
  std::size_t next = 0;
  for (const auto& text : session.texts()) {
    // The index advances only on the line awaited next; other lines are passed over. It reaches
    // the size of the list only if the expected lines came in this order. The bound is tested
    // first so that nothing past the end of the list is read.
    if (next < expected.size() && text == expected[next]) ++next;
  }
  EXPECT_EQ(next, expected.size())
      << "missing from here: " << expected[next < expected.size() ? next : 0];
  EXPECT_TRUE(session.Saw("Tovik Major version: 2 - Minor version: 0"));
}

TEST(SequenceDebugText, WriteBitsAndOldFirmware) {
  {
    // The only transfer in this sequence is a write, so just the write bits are prepended and the
    // line about the read bits must not appear.
    AdapterSession session;
    Tovik_Stream_InvalidateCache(session.device());
    unsigned short word = 0;
    ASSERT_EQ(RunSequence(session, {SetVar("SPICMDWRITEBITS", "0x3"), Write(0x10, 1, &word)}), 0);
    EXPECT_TRUE(session.Saw("Tovik Set Write CmdBts - 0x3"));
    EXPECT_FALSE(session.Saw("Prepend a new SpiAction to the sequence to set SPICMDREADBITS var"));
  }
  {
    AdapterSession session(0x0108);
    unsigned short word = 0;
    ASSERT_EQ(RunSequence(session, {Read(0x10, 1, &word)}), 0);
    // The version word splits into bytes: 0x0108 is major 1 and minor 8.
    EXPECT_TRUE(session.Saw("Tovik Major version: 1 - Minor version: 8"));
    EXPECT_TRUE(session.Saw("Tovik version does not support cmdbits cache"));
  }
}

TEST(SequenceDebugText, EmptySequenceAndFailedRead) {
  AdapterSession session;
  EXPECT_EQ(spi_sd_sequence(session.stream(), nullptr, 0), 0);
  EXPECT_TRUE(session.Saw("Submitting a sequence of 0 commands"));

  ASSERT_EQ(session.Control("fail-read", "0x20"), "ok");
  unsigned short words[2] = {};
  // The first read succeeds and prints its line; the second hits the failing address, which makes
  // the whole call return 1.
  ASSERT_EQ(RunSequence(session, {Read(0x10, 1, words), Read(0x20, 1, words + 1)}), 1);
  // The failing record shows only the plain line; the batch still closes.
  EXPECT_TRUE(session.Saw("Read failed on tovik"));
  EXPECT_EQ(Starting(session, "Tovik Read [").size(), 1u);
  EXPECT_TRUE(session.Saw("[OUT] Tovik Batch Operation"));
}

// Records are handed to the printer directly, without an exchange. Their words are big-endian: 03
// 00 is 768 in the message. An opcode of 01 01 instead of 01 00 is a failed read, and in a 0F 00
// record the second word selects the read (0) or write (1) bits.
TEST(SequenceDebugText, RecordsOfEveryKind) {
  AdapterSession session;
  struct Case {
    const char* bytes;
    const char* text;
  };
  const Case cases[] = {
      {"01 01 00 20 00 01 00 00", "Read failed on tovik"},
      {"00 00 00 20 00 01 00 00", "data->cmd not recognized: 0"},
      {"03 00 00 00 00 00", "data->cmd not recognized: 768"},
      {"0F 00 00 01 FF FF", "Tovik Set Write CmdBts - 0xffff"},
      {"0F 00 00 00 00 00", "Tovik Set Read CmdBts - 0x0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    session.ClearLog();
    std::vector<std::uint8_t> item = ParseHex(c.bytes);
    // Pads the record with zeros so that the printer can look past the bytes given without leaving
    // the vector.
    item.resize(32);
    PrintStreamDebug(session.stream(), item.data());
    ASSERT_EQ(session.texts().size(), 1u);
    EXPECT_EQ(session.texts()[0], c.text);
  }
}

// The steps build on one another, and unplugging comes last because no answer can follow it. A bad
// answer prints a result after the equals sign, while a failed exchange replaces that part
// altogether.
TEST(SequenceDebugText, ProcessorStateLines) {
  AdapterSession session;
  spi_sd_halvane_xap_stopped(session.stream());
  EXPECT_TRUE(session.Saw("Tovik XAP Stopped? = Running"));
  ASSERT_EQ(session.Control("xap", "0 stopped"), "ok");
  spi_sd_halvane_xap_stopped(session.stream());
  EXPECT_TRUE(session.Saw("Tovik XAP Stopped? = Stopped"));
  ASSERT_EQ(session.Control("bad-echo", "on"), "ok");
  spi_sd_halvane_xap_stopped(session.stream());
  EXPECT_TRUE(session.Saw("Tovik XAP Stopped? = failed on tovik"));
  ASSERT_EQ(session.Control("unplug"), "ok");
  spi_sd_halvane_xap_stopped(session.stream());
  EXPECT_TRUE(session.Saw("Tovik XAP Stopped?Tovik Fail"));
}

// Initialisation has to come first, or the checked command would fail. DFU comes last because the
// adapter then leaves the bus.
TEST(SequenceDebugText, ChipOperationLines) {
  AdapterSession session;
  ASSERT_EQ(spi_sd_hvcmd_init(session.stream(), 1, 2), 0);
  EXPECT_TRUE(session.Saw("Tovik HVCMD init"));
  unsigned short word = 1;
  ASSERT_EQ(spi_sd_hvcmd_cmd(session.stream(), &word, 1, 1), 0);
  EXPECT_TRUE(session.Saw("Tovik HVCMD cmd"));
  spi_sd_command(session.stream(), "DFU");
  EXPECT_TRUE(session.Saw("Tovik DFU"));
}

}  // namespace
}  // namespace lodera::test
