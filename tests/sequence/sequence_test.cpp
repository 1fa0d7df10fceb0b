// Sequences: splitting reads and writes into pieces, the checks that refuse
// a sequence before anything is sent, command bits and the shared cache, and
// variable settings at their place in the order.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session.h"

#include "api/error_codes.h"
#include "sequence/sequence.h"

namespace lodera::test {
namespace {

int RunSequence(AdapterSession& session, std::vector<SpiAction> actions) {
  return spi_sd_sequence(session.stream(), actions.data(), static_cast<int>(actions.size()));
}

// The stream's bits are 0; a cache holding 0 sends no command-bits pieces.
void MarkBitsAsSent(AdapterSession& session) {
  // Read and write bits are cached separately, so both entries have to be filled.
  Tovik_Stream_SetCmdBitsCache(session.device(), 0, false);
  Tovik_Stream_SetCmdBitsCache(session.device(), 0, true);
}

// One action and the pieces expected from it. For an action that fits in one piece, full and last
// are equal; for length 0 there are no pieces and neither is compared.
struct SplitCase {
  const char* name;
  int type;
  std::uint32_t address;
  std::uint32_t length;
  std::size_t pieces;
  std::uint16_t full;  // words of every piece but the last
  std::uint16_t last;  // words of the last piece
  std::size_t exchanges;
};

// A read piece holds at most 505 words and a write piece 504. 65535 words read make 129 * 505 +
// 390, so 130 pieces; written they make 130 * 504 + 15, so 131. The exchange count equals the
// piece count in these rows, as each piece goes out in a packet of its own.
const SplitCase kSplitCases[] = {
    {"read of 505", SPIACTION_READ, 0x1000, 505, 1, 505, 505, 1},
    {"read of 506", SPIACTION_READ, 0x1000, 506, 2, 505, 1, 2},
    {"write of 504", SPIACTION_WRITE, 0x1000, 504, 1, 504, 504, 1},
    {"write of 505", SPIACTION_WRITE, 0x1000, 505, 2, 504, 1, 2},
    {"read of 65535", SPIACTION_READ, 0, 65535, 130, 505, 390, 130},
    {"write of 65535", SPIACTION_WRITE, 0, 65535, 131, 504, 15, 131},
    {"read across the top of memory", SPIACTION_READ, 0xFF00, 1000, 2, 505, 495, 2},
    {"last address", SPIACTION_READ, 0xFFFF, 1, 1, 1, 1, 1},
    {"length 0", SPIACTION_READ, 0x1000, 0, 0, 0, 0, 0},
};

TEST(SequenceSplitting, ActionsBecomePiecesThatFillPackets) {
  std::vector<unsigned short> host(65536);
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(c.name);
    AdapterSession session;
    MarkBitsAsSent(session);
    SpiAction action = c.type == SPIACTION_READ ? Read(c.address, c.length, host.data())
                                                : Write(c.address, c.length, host.data());
    ASSERT_EQ(RunSequence(session, {action}), 0) << ReadLastError().message;

    EXPECT_EQ(session.Requests().size(), c.exchanges);
    const std::vector<SubCommand> subs = session.AllSubCommands();
    ASSERT_EQ(subs.size(), c.pieces);
    std::uint32_t next = c.address;
    for (std::size_t i = 0; i < subs.size(); ++i) {
      EXPECT_EQ(subs[i].opcode, c.type == SPIACTION_READ ? 0x0100 : 0x0200);
      // The address in the packet is cut to 16 bits, while next keeps counting in 32: after 505
      // words from 0xFF00 it is 0x100F9 and the piece starts at 0x00F9. Keeping next uncut is what
      // makes next - c.address a valid index into host.
      EXPECT_EQ(subs[i].a, static_cast<std::uint16_t>(next)) << "piece " << i;
      EXPECT_EQ(subs[i].b, i + 1 == subs.size() ? c.last : c.full) << "piece " << i;
      if (c.type == SPIACTION_WRITE) {
        // Each piece carries the host words from its own place in the array.
        EXPECT_EQ(subs[i].words.front(), host[next - c.address]) << "piece " << i;
      }
      next += subs[i].b;
    }
  }
}

TEST(SequenceSplitting, WholeMemoryRoundTripAndWrap) {
  AdapterSession session;
  MarkBitsAsSent(session);
  std::vector<unsigned short> out(65535), in(65535, 0x5555);
  // Seven is odd, so i * 7 + 3 differs for all 65535 indexes even after the cut to 16 bits, and a
  // piece put in the wrong place shows up.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned short>(i * 7 + 3);
  ASSERT_EQ(RunSequence(session, {Write(0, 65535, out.data())}), 0) << ReadLastError().message;
  ASSERT_EQ(RunSequence(session, {Read(0, 65535, in.data())}), 0) << ReadLastError().message;
  EXPECT_EQ(in, out);
  // Piece boundaries of the write (504) and of the read (505) land in place.
  EXPECT_EQ(session.Peek(503, 3), (std::vector<std::uint16_t>{out[503], out[504], out[505]}));

  // 1000 words from 0xFF00: the second piece is sent at 0x00F9 and the words
  // after 0xFFFF go to the bottom of memory.
  std::vector<unsigned short> wrap(1000);
  for (std::size_t i = 0; i < wrap.size(); ++i) wrap[i] = static_cast<unsigned short>(0xC000 + i);
  // Word 255 goes to 0xFF00 + 255 = 0xFFFF, word 256 to address 0, and word 505 to 0x100F9, which
  // is cut to 0x00F9.
  ASSERT_EQ(RunSequence(session, {Write(0xFF00, 1000, wrap.data())}), 0);
  EXPECT_EQ(session.Peek(0xFFFF, 1), std::vector<std::uint16_t>{wrap[255]});
  EXPECT_EQ(session.Peek(0x0000, 1), std::vector<std::uint16_t>{wrap[256]});
  EXPECT_EQ(session.Peek(0x00F9, 1), std::vector<std::uint16_t>{wrap[505]});
}

// Sequences refused before anything is sent, and sequences that do nothing.
struct RefusedCase {
  const char* name;
  // A function instead of a ready vector, because the actions have to point at the test's own
  // buffer. The lambdas capture nothing and so convert to this pointer type.
  std::vector<SpiAction> (*actions)(unsigned short*);
  int result;
  int code;
  std::uint32_t value;
  const char* message;
};

SpiAction OfType(std::int32_t type) {
  SpiAction a = Read(0x10, 1, nullptr);
  // The number is copied in as raw bytes, so values that name no kind of action, such as -1 or
  // 1000, get there without a conversion. This relies on the field being at least four bytes wide.
  std::memcpy(&a.type, &type, sizeof type);
  return a;
}

// The refused cases start with a valid action, so an empty request log shows that the actions
// ahead of the bad one were held back too. 0x10000 is one past the highest value for an address
// and for a length; the address is reported as the error value, the length is not.
const RefusedCase kRefusedCases[] = {
    {"invalid address in the third action",
     [](unsigned short* d) {
       return std::vector<SpiAction>{Read(0x10, 4, d), Write(0x20, 4, d), Read(0x10000, 1, d)};
     },
     1, kErrInvalidAddress, 0x10000, "Invalid address"},
    {"too long",
     [](unsigned short* d) {
       return std::vector<SpiAction>{Read(0, 4, d), Read(0, 0x10000, d)};
     },
     1, kErrTooLong, 0, "Read or write too long"},
    {"no variable name",
     [](unsigned short* d) {
       return std::vector<SpiAction>{Read(0, 4, d), SetVar(nullptr, "1")};
     },
     1, kErrGeneral, 0, "Invalid variable or value"},
    {"no value",
     [](unsigned short* d) {
       return std::vector<SpiAction>{Read(0, 4, d), SetVar("SPICLOCK", nullptr)};
     },
     1, kErrGeneral, 0, "Invalid variable or value"},
    {"unknown action kinds are skipped",
     [](unsigned short*) {
       return std::vector<SpiAction>{OfType(3), OfType(-1), OfType(1000)};
     },
     0, 0, 0, nullptr},
    {"empty sequence", [](unsigned short*) { return std::vector<SpiAction>{}; }, 0, 0, 0, nullptr},
};

TEST(SequenceChecks, RefusedOrEmptySequencesSendNothing) {
  unsigned short data[16] = {};
  for (const RefusedCase& c : kRefusedCases) {
    SCOPED_TRACE(c.name);
    AdapterSession session;
    ClearLastError();
    EXPECT_EQ(RunSequence(session, c.actions(data)), c.result);
    EXPECT_TRUE(session.Requests().empty());
    if (c.message != nullptr) {
      const LastErrorView error = ReadLastError();
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(error.value, c.value);
      EXPECT_STREQ(error.message, c.message);
    }
  }
}

// The action would be refused for its address if it were looked at, so the result 0 shows that a
// negative count is treated like an empty sequence.
TEST(SequenceChecks, NegativeCountRunsNothing) {
  AdapterSession session;
  SpiAction action = Read(0x10000, 1, nullptr);
  EXPECT_EQ(spi_sd_sequence(session.stream(), &action, -1), 0);
  EXPECT_TRUE(session.Requests().empty());
}

struct FirmwareCase {
  std::uint16_t firmware;
  bool accepts_bits;  // SPICMDBITS may be set
  bool sends_bits;    // reads and writes send them through the cache
};

// Support starts at 0x0109. Firmware 0x0000 is the odd case: the bits can be set on the stream,
// but transfers do not send them.
const FirmwareCase kFirmwareCases[] = {
    {0x0108, false, false},
    {0x0109, true, true},
    {0x0200, true, true},
    {0x0000, true, false},  // no version known
};

TEST(SequenceCommandBits, FirmwareDecidesWhetherBitsAreSetAndSent) {
  for (const FirmwareCase& c : kFirmwareCases) {
    SCOPED_TRACE(testing::Message() << "firmware 0x" << std::hex << c.firmware);
    AdapterSession session(c.firmware);
    // Without this the cache might already match the bits, and the first transfers would carry
    // none.
    Tovik_Stream_InvalidateCache(session.device());
    const int set = RunSequence(session, {SetVar("SPICMDBITS", "0x12")});
    EXPECT_TRUE(session.Requests().empty());  // setting bits sends nothing
    if (c.accepts_bits) {
      ASSERT_EQ(set, 0);
      EXPECT_EQ(session.device()->read_cmd_bits, 0x12);
      EXPECT_EQ(session.device()->write_cmd_bits, 0x12);
    } else {
      EXPECT_EQ(set, 1);
      EXPECT_EQ(ReadLastError().code, kErrFirmwareTooOld);
      EXPECT_STREQ(ReadLastError().message, "Unable to set command bits, USB-SPI firmware too old");
      EXPECT_EQ(session.device()->read_cmd_bits, 0);
    }

    unsigned short word = 0;
    const std::vector<SpiAction> read_then_write = {Read(0x10, 1, &word), Write(0x20, 1, &word)};
    ASSERT_EQ(RunSequence(session, read_then_write), 0) << ReadLastError().message;
    std::vector<SubCommand> expected = {{0x0100, 0x10, 1, {}}, {0x0200, 0x20, 1, {0}}};
    if (c.sends_bits) {
      // The write bits go in first, at index 1, while the read is still at index 0; inserting the
      // read bits in front then shifts the rest. The result is read bits, read, write bits, write.
      expected.insert(expected.begin() + 1, SubCommand{0x0F00, 1, 0x12, {}});
      expected.insert(expected.begin(), SubCommand{0x0F00, 0, 0x12, {}});
      std::uint16_t cached = 0;
      EXPECT_TRUE(Tovik_Stream_GetCmdBitsCache(session.device(), &cached, false));
      EXPECT_EQ(cached, 0x12);
      EXPECT_TRUE(Tovik_Stream_GetCmdBitsCache(session.device(), &cached, true));
      EXPECT_EQ(cached, 0x12);
    }
    EXPECT_EQ(session.AllSubCommands(), expected);
    EXPECT_EQ(session.Requests().size(), 1u);

    // The cache now matches: the same sequence again carries no bits.
    session.ClearLog();
    ASSERT_EQ(RunSequence(session, read_then_write), 0);
    EXPECT_EQ(session.AllSubCommands(),
              (std::vector<SubCommand>{{0x0100, 0x10, 1, {}}, {0x0200, 0x20, 1, {0}}}));
  }
}

TEST(SequenceCommandBits, ValueTextsAndWhichBitsTheyChange) {
  struct Case {
    const char* name;
    const char* value;
    std::uint16_t read;
    std::uint16_t write;
  };
  // The texts follow C number notation: 022 is octal 18, and a leading space and plus sign are
  // accepted. Only the low 16 bits are kept, so 0x1FFFF and -1 both give 0xFFFF. The text abc is
  // taken as 0 without an error.
  const Case cases[] = {
      {"SPICMDBITS", "0x12", 0x12, 0x12},        {"spicmdbits", "-1", 0xFFFF, 0xFFFF},
      {"SPICMDBITS", "0x1FFFF", 0xFFFF, 0xFFFF}, {"SPICMDBITS", "abc", 0, 0},
      {"SPICMDREADBITS", "022", 18, 0},          {"SPICMDWRITEBITS", " +9", 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " = " + c.value);
    AdapterSession session;
    ASSERT_EQ(RunSequence(session, {SetVar(c.name, c.value)}), 0);
    EXPECT_EQ(session.device()->read_cmd_bits, c.read);
    EXPECT_EQ(session.device()->write_cmd_bits, c.write);
  }
}

// There is nothing to read, but the bits are queued all the same because the cache does not hold
// them. With the bits already cached, a length of 0 sends nothing, as the splitting cases show.
TEST(SequenceCommandBits, LengthZeroStillSendsTheBits) {
  AdapterSession session;
  Tovik_Stream_InvalidateCache(session.device());
  ASSERT_EQ(RunSequence(session, {SetVar("SPICMDREADBITS", "0x7"), Read(0x10, 0, nullptr)}), 0);
  EXPECT_EQ(session.AllSubCommands(), (std::vector<SubCommand>{{0x0F00, 0, 0x7, {}}}));
}

// After a failed exchange the cache entry no longer shows what the adapter holds, so it cannot be
// relied on. The last read carries 0x3 again although no action has set the bits anew.
TEST(SequenceCommandBits, FailedExchangeMakesTheBitsGoAgain) {
  AdapterSession session;
  Tovik_Stream_InvalidateCache(session.device());
  unsigned short word = 0;
  ASSERT_EQ(RunSequence(session, {SetVar("SPICMDREADBITS", "0x3"), Read(0x10, 1, &word)}), 0);
  ASSERT_EQ(session.AllSubCommands().front().opcode, 0x0F00);

  ASSERT_EQ(session.Control("stall", "1300"), "ok");
  EXPECT_EQ(RunSequence(session, {Read(0x10, 1, &word)}), 1);
  EXPECT_EQ(ReadLastError().code, kErrDriverIo);
  ASSERT_EQ(session.Control("stall", "0"), "ok");

  session.ClearLog();
  ASSERT_EQ(RunSequence(session, {Read(0x10, 1, &word)}), 0) << ReadLastError().message;
  EXPECT_EQ(session.AllSubCommands(),
            (std::vector<SubCommand>{{0x0F00, 0, 0x3, {}}, {0x0100, 0x10, 1, {}}}));
}

TEST(SequenceCommandBits, BitsDroppedByAFailureAreSentWithTheNextTransfer) {
  AdapterSession session;
  Tovik_Stream_InvalidateCache(session.device());
  unsigned short word = 0;
  // The bits piece is queued (and the cache written) before the third action
  // is refused, so nothing reaches the adapter.
  EXPECT_EQ(RunSequence(session, {SetVar("SPICMDREADBITS", "0x12"), Read(0x10, 1, &word),
                                  Read(0x10000, 1, &word)}),
            1);
  EXPECT_TRUE(session.Requests().empty());
  // This sequence sets no variable: the value 0x12 stayed on the stream from the refused one, and
  // only the cache entry had to be given up.
  ASSERT_EQ(RunSequence(session, {Read(0x10, 1, &word)}), 0);
  EXPECT_EQ(session.AllSubCommands(),
            (std::vector<SubCommand>{{0x0F00, 0, 0x12, {}}, {0x0100, 0x10, 1, {}}}));
  EXPECT_NE(session.Control("state").find("read_bits=0x0012"), std::string::npos);
}

// A selection whose version query failed still selects, with version 0; the
// version is asked again before the first transfer, so the bits still go out.
TEST(SequenceCommandBits, AVersionUnreadAtSelectionIsAskedBeforeTheFirstTransfer) {
  AdapterSession session;
  ASSERT_EQ(session.Control("unplug"), "ok");
  ASSERT_EQ(Tovik_Stream_SetVar(session.device(), "SPIPORT", "0"), 0);
  EXPECT_EQ(session.device()->firmware_version, 0);
  ASSERT_EQ(session.Control("replug"), "ok");
  session.ClearLog();

  unsigned short word = 0;
  ASSERT_EQ(RunSequence(session, {SetVar("SPICMDREADBITS", "0x12"), Read(0x10, 1, &word)}), 0)
      << ReadLastError().message;
  EXPECT_EQ(session.device()->firmware_version, 0x0200);
  EXPECT_EQ(session.AllSubCommands(),
            (std::vector<SubCommand>{{0x0F00, 0, 0x12, {}}, {0x0100, 0x10, 1, {}}}));
  EXPECT_NE(session.Control("state").find("read_bits=0x0012"), std::string::npos);

  // Known now: the next transfer does not ask again.
  session.ClearLog();
  ASSERT_EQ(RunSequence(session, {Read(0x10, 1, &word)}), 0);
  EXPECT_EQ(session.Requests().size(), 1u);
}

TEST(SequenceCommandBits, StreamWithoutAdapterFailsOnTheBatch) {
  AdapterSession session;
  TovikStream* unselected = Tovik_Stream_Create();
  // The action itself is valid, so the missing adapter comes to light only when the batch is to be
  // sent. The test owns the unselected stream and destroys it after its last use.
  SpiStream stream{1, 1, unselected};
  unsigned short word = 0;
  SpiAction action = Read(0x10, 1, &word);
  EXPECT_EQ(spi_sd_sequence(stream, &action, 1), 1);
  EXPECT_EQ(ReadLastError().code, kErrNoDevice);
  EXPECT_STREQ(ReadLastError().message, "No Tovik device found: Unable to send sequence");
  Tovik_Stream_Destroy(unselected);
  EXPECT_TRUE(session.Requests().empty());
}

// The opcode at bytes 5-6 of every request since the last ClearLog.
std::vector<std::uint16_t> Opcodes(const AdapterSession& session) {
  std::vector<std::uint16_t> opcodes;
  for (const auto& packet : session.Requests()) opcodes.push_back(bytes::GetBe16(&packet[5]));
  return opcodes;
}

TEST(SequenceVariables, SettingAVariableFlushesWhatWasQueued) {
  AdapterSession session;
  MarkBitsAsSent(session);
  unsigned short a = 0, b = 0;
  ASSERT_EQ(
      RunSequence(session, {Read(0x10, 1, &a), SetVar("SPICLOCK", "1000"), Read(0x20, 1, &b)}), 0)
      << ReadLastError().message;
  const auto requests = session.Requests();
  ASSERT_EQ(Opcodes(session), (std::vector<std::uint16_t>{0x0100, 0x0300, 0x0100}));
  EXPECT_EQ(SubCommands(requests[0]), (std::vector<SubCommand>{{0x0100, 0x10, 1, {}}}));
  EXPECT_EQ(SubCommands(requests[2]), (std::vector<SubCommand>{{0x0100, 0x20, 1, {}}}));
  EXPECT_STRNE(Tovik_Stream_GetVar(session.device(), "SPICLOCK"), "4000.000000");
}

TEST(SequenceVariables, FailuresStopTheSequence) {
  {
    SCOPED_TRACE("a failing setting stops later actions");
    AdapterSession session;
    MarkBitsAsSent(session);
    unsigned short a = 0, b = 0x5555;
    EXPECT_EQ(RunSequence(session, {Read(0x10, 1, &a), SetVar("SPIPORT", "9"), Read(0x20, 1, &b)}),
              1);
    EXPECT_EQ(ReadLastError().code, kErrNoDevice);
    EXPECT_EQ(Opcodes(session), std::vector<std::uint16_t>{0x0100});
    EXPECT_EQ(b, 0x5555);
  }
  {
    SCOPED_TRACE("a failing flush keeps the setting from being made");
    AdapterSession session;
    MarkBitsAsSent(session);
    ASSERT_EQ(session.Control("fail-read", "0x10"), "ok");
    unsigned short a = 0;
    EXPECT_EQ(RunSequence(session, {Read(0x10, 1, &a), SetVar("SPI_DELAY", "20")}), 1);
    EXPECT_EQ(ReadLastError().code, kErrDeviceFailed);
    EXPECT_EQ(Opcodes(session), std::vector<std::uint16_t>{0x0100});
  }
}

}  // namespace
}  // namespace lodera::test
