// Batch packets: how piece lists pack into packets, the bytes of the
// sub-commands, and what a packet's reply does to the host's arrays.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "session.h"

#include "api/error_codes.h"
#include "sequence/sequence.h"

namespace lodera::test {
namespace {

// Host words for the pieces; writes send a recognisable pattern.
struct HostWords {
  // One slot for each 16-bit value, so i ^ 0xA5A5 gives each index a different word and a payload
  // taken from the wrong offset shows up in the comparison.
  std::vector<unsigned short> words = std::vector<unsigned short>(1 << 16);
  HostWords() {
    for (std::size_t i = 0; i < words.size(); ++i)
      words[i] = static_cast<unsigned short>(i ^ 0xA5A5);
  }
};

// The piece keeps the raw pointer, so the array must outlive the StreamSequence call. The last two
// fields are null because only command-bit pieces carry a name and a value.
Piece ReadPiece(std::uint32_t address, std::uint32_t n, unsigned short* data) {
  return Piece{SPIACTION_READ, address, n, data, nullptr, nullptr};
}
Piece WritePiece(std::uint32_t address, std::uint32_t n, unsigned short* data) {
  return Piece{SPIACTION_WRITE, address, n, data, nullptr, nullptr};
}
// Address, length and data stay empty: the setting travels as text and becomes a number only when
// the sub-command is built.
Piece BitsPiece(const char* name, const char* value) {
  return Piece{SPIACTION_SETVAR, 0, 0, nullptr, name, value};
}

// The sub-command a piece should become, as the adapter sees it.
SubCommand Expected(const Piece& piece) {
  // The fields are the command word, address, length and payload. Address and length are cut to 16
  // bits here, as they are on the wire.
  switch (piece.type) {
    case SPIACTION_READ:
      return {0x0100,
              static_cast<std::uint16_t>(piece.address),
              static_cast<std::uint16_t>(piece.length),
              {}};
    case SPIACTION_WRITE:
      // The payload is copied from the host array when this runs, so the array must still hold the
      // words that were sent.
      return {0x0200, static_cast<std::uint16_t>(piece.address),
              static_cast<std::uint16_t>(piece.length),
              std::vector<std::uint16_t>(piece.data, piece.data + piece.length)};
    default:
      // Command bits reuse the address field as a selector, 1 for write bits and 0 for read bits,
      // and the length field for the value: "SPICMDWRITEBITS" with "0x3" gives {0x0F00, 1, 3}. The
      // name match here is exact, so a lower-case write name would come out as 0. Base 0 lets
      // stoul take the 0x prefix.
      return {0x0F00,
              static_cast<std::uint16_t>(std::string(piece.name) == "SPICMDWRITEBITS"),
              static_cast<std::uint16_t>(std::stoul(piece.value, nullptr, 0)),
              {}};
  }
}

struct PackingCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture. Each builds its pieces
  // on the HostWords of the running case, because the pieces point into it.
  std::vector<Piece> (*pieces)(HostWords&);
  std::vector<std::pair<int, int>> packets;  // send length, reply length of each
};

// All copies share one data pointer. Repeated reads therefore land on the same word, which is fine
// where only the packets are compared.
std::vector<Piece> Repeat(int times, Piece piece) {
  return std::vector<Piece>(times, piece);
}

// Send length is 1 leading byte, 6 bytes per sub-command plus 2 per written word, and 2 filler
// bytes between neighbours. Reply length is 6 bytes plus 2 per word for each read. So 127 one-word
// reads send 1 + 127*6 + 126*2 = 1015 and expect 127*8 = 1016; one more read starts a new packet.
const PackingCase kPackingCases[] = {
    {"no pieces", [](HostWords&) { return std::vector<Piece>{}; }, {}},
    {"127 one-word reads",
     [](HostWords& h) { return Repeat(127, ReadPiece(0x10, 1, h.words.data())); },
     {{1015, 1016}}},
    {"128 one-word reads",
     [](HostWords& h) { return Repeat(128, ReadPiece(0x10, 1, h.words.data())); },
     {{1015, 1016}, {7, 8}}},
    {"101 one-word writes",
     [](HostWords& h) { return Repeat(101, WritePiece(0x10, 1, h.words.data())); },
     {{1009, 0}}},
    {"102 one-word writes",
     [](HostWords& h) { return Repeat(102, WritePiece(0x10, 1, h.words.data())); },
     {{1009, 0}, {9, 0}}},
    {"a 500-word write joins a read",
     [](HostWords& h) {
       // 1 + 6 + 2 + 6 + 1000 = 1015 bytes, which still fits in one packet.
       return std::vector<Piece>{ReadPiece(0x10, 1, h.words.data()),
                                 WritePiece(0x1000, 500, h.words.data() + 100)};
     },
     {{1015, 8}}},
    {"a 501-word write does not join a read",
     [](HostWords& h) {
       // One more word would make 1017 bytes, so the write moves to a packet of its own: 1 + 6 +
       // 1002 = 1009.
       return std::vector<Piece>{ReadPiece(0x10, 1, h.words.data()),
                                 WritePiece(0x1000, 501, h.words.data() + 100)};
     },
     {{7, 8}, {1009, 0}}},
    {"command bits around a 504-word write",
     [](HostWords& h) {
       // The write alone takes 1 + 6 + 1008 = 1015 bytes, leaving no room on either side. The bits
       // pieces may not be merged across it, since order must hold.
       return std::vector<Piece>{BitsPiece("SPICMDWRITEBITS", "0x3"),
                                 WritePiece(0x2000, 504, h.words.data() + 7),
                                 BitsPiece("SPICMDREADBITS", "0x4")};
     },
     {{7, 0}, {1015, 0}, {7, 0}}},
    {"command bits with a 505-word read",
     [](HostWords& h) {
       // Here the reply is full, 6 + 1010 = 1016, but command bits add nothing to it, so both
       // pieces share a packet.
       return std::vector<Piece>{BitsPiece("SPICMDREADBITS", "0x5"),
                                 ReadPiece(0x3000, 505, h.words.data())};
     },
     {{15, 1016}}},
    {"a 505-word read fills the reply",
     [](HostWords& h) {
       // The reply can be the limit too: a second read would need 1024 bytes. It opens the next
       // packet, and the write joins it: 1 + 6 + 2 + 12 = 21 bytes.
       return std::vector<Piece>{ReadPiece(0x3000, 505, h.words.data()),
                                 ReadPiece(0x10, 1, h.words.data() + 600),
                                 WritePiece(0x20, 3, h.words.data() + 700)};
     },
     {{7, 1016}, {21, 8}}},
};

TEST(BatchPacking, PieceListsPackGreedilyInOrder) {
  for (const PackingCase& c : kPackingCases) {
    SCOPED_TRACE(c.name);
    AdapterSession session;
    HostWords host;
    const std::vector<Piece> pieces = c.pieces(host);
    ASSERT_EQ(StreamSequence(pieces, session.stream()), 0) << ReadLastError().message;

    const auto requests = session.Requests();
    // Must stop the test on a mismatch, as the loop below indexes c.packets by request.
    ASSERT_EQ(requests.size(), c.packets.size());
    std::vector<SubCommand> sent;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(bytes::GetLe16(requests[i].data()), c.packets[i].first) << "packet " << i;
      EXPECT_EQ(bytes::GetLe16(requests[i].data() + 2), c.packets[i].second) << "packet " << i;
      // The two length fields take 4 bytes that the send length does not count.
      EXPECT_EQ(requests[i].size(), 4u + c.packets[i].first) << "packet " << i;
      for (auto& sub : SubCommands(requests[i])) sent.push_back(std::move(sub));
    }
    // Every piece goes out once, in list order, with its own fields.
    std::vector<SubCommand> expected;
    for (const Piece& piece : pieces) expected.push_back(Expected(piece));
    EXPECT_EQ(sent, expected);
  }
}

TEST(BatchPacking, SubCommandBytesAndFillers) {
  AdapterSession session;
  unsigned short words[] = {0x1234, 0xABCD};
  // The mixed case is deliberate: a lower-case name must select the read bits just the same.
  const std::vector<Piece> pieces = {BitsPiece("SPICMDWRITEBITS", "0x12"),
                                     BitsPiece("spicmdreadbits", "0x12"),
                                     WritePiece(0x0010, 2, words)};
  ASSERT_EQ(StreamSequence(pieces, session.stream()), 0) << ReadLastError().message;

  const auto requests = session.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The lengths are little-endian, the sub-command words big-endian. 0x1B is 27: 1 leading byte,
  // two 6-byte settings each followed by 2 zero filler bytes, and a 10-byte write with no filler
  // after it.
  const std::vector<std::uint8_t> expected = ParseHex(
      "1B 00 00 00 00"
      " 0F 00 00 01 00 12 00 00"
      " 0F 00 00 00 00 12 00 00"
      " 02 00 00 10 00 02 12 34 AB CD");
  EXPECT_EQ(HexBytes(requests[0].data(), requests[0].size()),
            HexBytes(expected.data(), expected.size()));
  EXPECT_EQ(session.Peek(0x0010, 2), (std::vector<std::uint16_t>{0x1234, 0xABCD}));
  const std::string state = session.Control("state");
  EXPECT_NE(state.find("read_bits=0x0012"), std::string::npos) << state;
  EXPECT_NE(state.find("write_bits=0x0012"), std::string::npos) << state;
}

TEST(BatchPacking, OnlyTheLow16AddressBitsAreSent) {
  AdapterSession session;
  unsigned short word = 0;
  const std::vector<Piece> pieces = {ReadPiece(0x100F9, 1, &word)};
  ASSERT_EQ(StreamSequence(pieces, session.stream()), 0);
  EXPECT_EQ(session.AllSubCommands(), (std::vector<SubCommand>{{0x0100, 0x00F9, 1, {}}}));
}

TEST(BatchResults, ReadWordsLandInTheHostArrays) {
  AdapterSession session;
  session.Poke(0x0010, {0x1234, 0xABCD, 0x0042});
  unsigned short first[2] = {};
  unsigned short second[3] = {};
  const std::vector<Piece> pieces = {ReadPiece(0x0010, 2, first), ReadPiece(0x0010, 3, second)};
  ASSERT_EQ(StreamSequence(pieces, session.stream()), 0);
  EXPECT_EQ(first[0], 0x1234);
  EXPECT_EQ(first[1], 0xABCD);
  // The second record starts after the first one's 6 + 4 = 10 bytes, so its last word is right
  // only if the host steps by each piece's own length.
  EXPECT_EQ(second[2], 0x0042);
}

TEST(BatchResults, FailingReadStopsWithTheRecordsAddress) {
  AdapterSession session;
  session.Poke(0x0010, {1, 2, 3, 4});
  ASSERT_EQ(session.Control("fail-read", "0x20"), "ok");
  // 0x5555 marks words the host never stored, to tell them from zeros that came out of a record.
  std::vector<unsigned short> before(4, 0x5555), failing(10, 0x5555), after(2, 0x5555),
      later(505, 0x5555);
  unsigned short written = 0x4242;
  // The failing read covers 0x20 but starts at 0x1E: the record's address is reported.
  const std::vector<Piece> pieces = {
      BitsPiece("SPICMDREADBITS", "0x1"),    ReadPiece(0x0010, 4, before.data()),
      ReadPiece(0x001E, 10, failing.data()), WritePiece(0x0050, 1, &written),
      ReadPiece(0x0030, 2, after.data()),    ReadPiece(0x0100, 505, later.data())};
  EXPECT_EQ(StreamSequence(pieces, session.stream()), 1);
  const LastErrorView error = ReadLastError();
  EXPECT_EQ(error.code, kErrDeviceFailed);
  EXPECT_EQ(error.value, 0x001Eu);
  EXPECT_STREQ(error.message, "Read failed on USB-SPI");
  // Full debug is off here; this line still reaches the host.
  EXPECT_TRUE(session.Saw("Read failed on tovik"));

  EXPECT_EQ(before, (std::vector<unsigned short>{1, 2, 3, 4}));
  EXPECT_EQ(failing, std::vector<unsigned short>(10, 0));  // what the record held
  EXPECT_EQ(after, std::vector<unsigned short>(2, 0x5555));
  EXPECT_EQ(later, std::vector<unsigned short>(505, 0x5555));
  // The packet's write and command bits went out with it; the next packet did not.
  ASSERT_EQ(session.Requests().size(), 1u);
  EXPECT_EQ(session.Peek(0x0050, 1), std::vector<std::uint16_t>{0x4242});
}

TEST(BatchResults, StalledAdapterFailsWithTheTransportsError) {
  AdapterSession session;
  ASSERT_EQ(session.Control("stall", "1300"), "ok");
  unsigned short word = 0x5555;
  const std::vector<Piece> pieces = {ReadPiece(0x0010, 1, &word)};
  EXPECT_EQ(StreamSequence(pieces, session.stream()), 1);
  const LastErrorView error = ReadLastError();
  EXPECT_EQ(error.code, kErrDriverIo);
  const std::string message = error.message;
  const std::string tail = ": Unable to send sequence";
  // Without this the unsigned subtraction below would wrap on a short message and substr would
  // throw.
  ASSERT_GE(message.size(), tail.size());
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
  EXPECT_EQ(word, 0x5555);
  ASSERT_EQ(session.Control("stall", "0"), "ok");
}

TEST(BatchResults, ShortReplyReadsAsZerosNotAsAnEarlierReply) {
  AdapterSession session;
  session.Poke(0x0010, {0x1234, 0xABCD});
  unsigned short words[2] = {};
  const Piece piece = ReadPiece(0x0010, 2, words);

  CommandPacket packet;
  packet.Clear();
  // The sub-command starts at byte 5, after the 4 length bytes and the leading byte. Hence a send
  // length of 1 + 6 = 7 and a reply of 6 + 2*2 = 10.
  BuildRead(packet.bytes + 5, nullptr, nullptr, 0x0010, 2);
  packet.SetSendLength(7);
  packet.SetReplyLength(10);
  ASSERT_EQ(DoStreamSequence(packet, session.stream(), &piece, &piece + 1), 0);
  // This first good reply is needed: it leaves non-zero words behind that the second run could
  // wrongly pick up.
  ASSERT_EQ(words[1], 0xABCD);

  // Asking for fewer reply bytes than the read needs makes the adapter answer
  // with its failure code alone; the rest of the record was never written.
  packet.SetReplyLength(8);
  EXPECT_EQ(DoStreamSequence(packet, session.stream(), &piece, &piece + 1), 1);
  EXPECT_EQ(ReadLastError().code, kErrDeviceFailed);
  // The address is part of the record that did not come, so it reads as 0 and not as 0x0010.
  EXPECT_EQ(ReadLastError().value, 0u);
  EXPECT_EQ(words[0], 0);
  EXPECT_EQ(words[1], 0);
}

}  // namespace
}  // namespace lodera::test
