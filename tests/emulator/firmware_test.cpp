// The firmware model on its own: requests in, reply bytes out, no sockets.
#include "firmware.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace tovik::emu {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pushes the high byte first: 0x1234 becomes 12 34. The second cast keeps just the low eight bits.
void Be16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// The 4-byte header (send and reply length, little-endian) before `body`.
Bytes WithHeader(const Bytes& body, std::size_t reply_length) {
  Bytes b;
  b.reserve(4 + body.size());
  // The send length counts the body alone, without these four header bytes. Cmd(4, {0x0800}) has a
  // body of 3 bytes and becomes 03 00 04 00 00 08 00.
  b.push_back(static_cast<std::uint8_t>(body.size()));
  b.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  b.push_back(static_cast<std::uint8_t>(reply_length));
  b.push_back(static_cast<std::uint8_t>(reply_length >> 8));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A request as the driver receives it: header, zero byte, big-endian words.
Bytes Cmd(std::uint16_t reply_length, std::initializer_list<std::uint16_t> words) {
  // The zero byte belongs to the body, so n words give a send length of 1 + 2n.
  Bytes body{0};
  for (std::uint16_t w : words) Be16(body, w);
  return WithHeader(body, reply_length);
}

// A batch: sub-commands (each a list of words) with two zero filler bytes
// between them; the reply length is what the reads need unless given.
Bytes Batch(std::initializer_list<std::vector<std::uint16_t>> subs, int reply_length = -1) {
  Bytes body{0};
  std::size_t needed = 0;
  bool first = true;
  for (const auto& sub : subs) {
    // Filler goes before each sub-command but the first, because a batch that ends in filler is
    // malformed, as a case below checks.
    if (!first) body.insert(body.end(), {0, 0});
    first = false;
    for (std::uint16_t w : sub) Be16(body, w);
    // Only reads produce reply bytes: opcode, address and count take 6, each word 2 more. Reads of
    // 2 and 1 words need 10 + 8 = 18. A read must therefore be given with its count as third word.
    if (sub[0] == 0x0100) needed += 6 + 2 * static_cast<std::size_t>(sub[2]);
  }
  // Any negative value selects the computed length; an explicit 0 is kept and asks for no reply.
  std::size_t reply = reply_length < 0 ? needed : static_cast<std::size_t>(reply_length);
  return WithHeader(body, reply);
}

// Each test gets a freshly reset state. The id and version given to the reset come back in the
// replies as 12 34 56 78 and 02 09.
class FirmwareTest : public ::testing::Test {
 protected:
  FirmwareTest() : state_(std::make_unique<FirmwareState>()) {
    FirmwareReset(*state_, 0x12345678, 0x0209);
  }

  // The reply as upper-case hex; `result_` keeps the step's outcome.
  std::string Step(const Bytes& request, std::size_t capacity = 1100) {
    // The 16 extra bytes are a guard zone: the step is told only `capacity`, so a write past it
    // changes a 0xEE here instead of corrupting the heap unnoticed.
    Bytes reply(capacity + 16, 0xEE);
    result_ = FirmwareStep(*state_, request.data(), request.size(), reply.data(), capacity);
    EXPECT_LE(result_.reply_size, capacity);
    for (std::size_t i = capacity; i < reply.size(); ++i) {
      EXPECT_EQ(reply[i], 0xEE) << "written past the capacity at " << i;
    }
    return lodera::test::HexBytes(reply.data(), result_.reply_size);
  }

  lodera::test::TestEnvironment env_;
  std::unique_ptr<FirmwareState> state_;
  // Overwritten by each Step, so a test must check it before its next request.
  StepResult result_{};
};

// One adapter's life as a script: every opcode in turn, each with its reply.
TEST_F(FirmwareTest, AnswersEveryOpcode) {
  struct Exchange {
    const char* what;
    Bytes request;
    const char* reply;
    bool failed;
  };
  // The order matters, since each entry runs on the state left by those before it: the delay reads
  // 0 until it is set, and 0x4100 fails until 0x4000 has run. In the complemented reply, 0x1234
  // comes back as 0xEDCB and 0x00FF as 0xFF00.
  const Exchange script[] = {
      {"adapter id", Cmd(6, {0x0700}), "07 00 12 34 56 78", false},
      {"firmware version", Cmd(4, {0x0800}), "08 00 02 09", false},
      {"delay at power-on", Cmd(4, {0x0500}), "05 00 00 00", false},
      {"set delay", Cmd(0, {0x0300, 0x019E}), "", false},
      {"set delay, code asked", Cmd(2, {0x0300, 0x019E}), "03 00", false},
      {"get delay", Cmd(4, {0x0500}), "05 00 01 9E", false},
      {"more reply asked than needed", Cmd(40, {0x0800}), "08 00 02 09", false},
      {"xap running", Cmd(4, {0x0400}), "04 00 00 00", false},
      {"set mode jtag", Cmd(0, {0x0900, 1}), "", false},
      {"select chip 16", Cmd(0, {0x0E00, 16}), "", false},
      {"hvcmd before init", Cmd(8, {0x4100, 2, 0x1234, 0x00FF}), "41 01", true},
      {"hvcmd init", Cmd(0, {0x4000, 0x1234, 0x0005}), "", false},
      {"hvcmd: complemented words", Cmd(8, {0x4100, 2, 0x1234, 0x00FF}), "41 00 00 02 ED CB FF 00",
       false},
      {"hvcmd of no words", Cmd(4, {0x4100, 0}), "41 00 00 00", false},
      {"dfu", Cmd(0, {0x0600}), "", false},
  };
  for (const Exchange& e : script) {
    EXPECT_EQ(Step(e.request), e.reply) << e.what;
    EXPECT_EQ(result_.failed, e.failed) << e.what;
    // The label is also data here: the entry named "dfu" is the one expected to set `leave`, so
    // renaming it breaks this check.
    EXPECT_EQ(result_.leave, std::string(e.what) == "dfu") << e.what;
  }
  EXPECT_EQ(state_->delay, 0x019E);
  EXPECT_EQ(state_->mode, 1);
  EXPECT_EQ(state_->spimul, 16);
  EXPECT_TRUE(state_->hvcmd_ready);
  // These are the two words of the 0x4000 request; the later 0x4100 requests leave them alone.
  EXPECT_EQ(state_->hvcmd_values[0], 0x1234);
  EXPECT_EQ(state_->hvcmd_values[1], 0x0005);
  EXPECT_TRUE(state_->in_dfu);
  // The refused request counts as an exchange too, and is the single failure.
  EXPECT_EQ(state_->exchanges, std::size(script));
  EXPECT_EQ(state_->failures, 1u);
  FirmwareReplug(*state_);
  EXPECT_FALSE(state_->in_dfu);
}

TEST_F(FirmwareTest, XapStateFollowsTheSelectedChipAndTheEchoFault) {
  // After the reset chip 0 is selected, so stopping chip 3 shows only once 0x0E00 has selected it.
  state_->chips[3].xap_stopped = true;
  EXPECT_EQ(Step(Cmd(4, {0x0400})), "04 00 00 00");
  Step(Cmd(0, {0x0E00, 3}));
  EXPECT_EQ(Step(Cmd(4, {0x0400})), "04 00 00 01");
  // The fault changes just the echoed opcode byte, from 04 to 05; the value after it stays right.
  state_->faults.bad_echo = true;
  EXPECT_EQ(Step(Cmd(4, {0x0400})), "05 00 00 01");
}

TEST_F(FirmwareTest, BatchMixesWritesCommandBitsAndReads) {
  // Sub-commands run in order, so the first read already sees the two words written before it.
  // Only the reads add to the reply: 10 + 8 = 18 bytes.
  std::string reply = Step(Batch({
      {0x0F00, 0x0001, 0x0012},             // write command bits
      {0x0200, 0x0010, 2, 0x1234, 0xABCD},  // write two words
      {0x0100, 0x0010, 2},                  // read them back
      {0x0F00, 0x0000, 0x0034},             // read command bits
      {0x0100, 0x0011, 1},                  // read one of them
  }));
  EXPECT_EQ(reply, "01 00 00 10 00 02 12 34 AB CD 01 00 00 11 00 01 AB CD");
  EXPECT_FALSE(result_.failed);
  // The word after 0x0F00 picks the target: 1 stores into `write_bits`, 0 into `read_bits`.
  EXPECT_EQ(state_->write_bits, 0x0012);
  EXPECT_EQ(state_->read_bits, 0x0034);
}

TEST_F(FirmwareTest, AddressesWrapAtSixteenBits) {
  Step(Batch({{0x0200, 0xFFFF, 2, 0x1111, 0x2222}}));
  EXPECT_EQ(state_->chips[0].memory[0xFFFF], 0x1111);
  EXPECT_EQ(state_->chips[0].memory[0x0000], 0x2222);
  // The read starts one word before the written ones, so it crosses the end of memory as well:
  // 0xFFFE is still 0, then come 0xFFFF and 0x0000.
  EXPECT_EQ(Step(Batch({{0x0100, 0xFFFE, 3}})), "01 00 FF FE 00 03 00 00 11 11 22 22");
}

TEST_F(FirmwareTest, MemoryIsPerSpimulDevice) {
  Step(Batch({{0x0200, 0x0100, 1, 0x00AA}}));
  Step(Cmd(0, {0x0E00, 5}));
  Step(Batch({{0x0200, 0x0100, 1, 0x0055}}));
  EXPECT_EQ(state_->chips[0].memory[0x0100], 0x00AA);
  EXPECT_EQ(state_->chips[5].memory[0x0100], 0x0055);
  // Chip 5 is still selected, so the read returns its word and not the 0x00AA that chip 0 holds at
  // the same address.
  EXPECT_EQ(Step(Batch({{0x0100, 0x0100, 1}})), "01 00 01 00 00 01 00 55");
}

TEST_F(FirmwareTest, FullBatchOf127Reads) {
  for (std::uint16_t i = 0; i < 127; ++i)
    state_->chips[0].memory[i] = static_cast<std::uint16_t>(i * 3);
  Bytes body{0};
  for (std::uint16_t i = 0; i < 127; ++i) {
    if (i > 0) body.insert(body.end(), {0, 0});
    Be16(body, 0x0100);
    Be16(body, i);
    Be16(body, 1);
  }
  // One zero byte, 127 reads of 6 bytes and 126 fillers of 2 bytes: 1 + 762 + 252 = 1015.
  ASSERT_EQ(body.size(), 1015u);
  Bytes request{0xF7, 0x03, 0xF8, 0x03};  // send 1015, reply 1016
  request.insert(request.end(), body.begin(), body.end());
  // Exactly 127 records of 8 bytes, with no room to spare.
  Bytes reply(1016);
  result_ = FirmwareStep(*state_, request.data(), request.size(), reply.data(), reply.size());
  ASSERT_EQ(result_.reply_size, 1016u);
  for (std::size_t i = 0; i < 127; ++i) {
    // In a record, byte 3 is the low address byte and byte 7 the low byte of the word. For i = 100
    // the word is 300 = 0x012C, so byte 7 is 0x2C.
    const std::uint8_t* record = reply.data() + 8 * i;
    EXPECT_EQ(record[0], 0x01);
    EXPECT_EQ(record[3], i);
    EXPECT_EQ(record[7], static_cast<std::uint8_t>(i * 3));
  }
}

TEST_F(FirmwareTest, FailReadMarksOnlyTheReadsCoveringTheAddress) {
  state_->chips[0].memory[0x0020] = 0x7777;
  state_->chips[0].memory[0x0000] = 0x5555;
  state_->faults.fail_read = true;
  state_->faults.fail_read_address = 0x0000;
  std::string reply = Step(Batch({
      {0x0100, 0x0020, 1},  // elsewhere: read
      {0x0100, 0xFFFF, 2},  // covers 0x0000 by wrapping: fails, zero words
      {0x0100, 0x0001, 1},  // just past it: read
  }));
  EXPECT_EQ(reply, "01 00 00 20 00 01 77 77 01 01 FF FF 00 02 00 00 00 00 01 00 00 01 00 01 00 00");
  EXPECT_TRUE(result_.failed);
  // One failing read marks the exchange as failed, although its neighbours in the batch still
  // return their data.
  EXPECT_EQ(state_->failures, 1u);
  state_->faults.fail_read = false;
  // The fault only hid the word; memory kept it.
  EXPECT_EQ(Step(Batch({{0x0100, 0x0000, 1}})), "01 00 00 00 00 01 55 55");
}

// Malformed requests: the failure code, no change of state, never a crash.
TEST_F(FirmwareTest, MalformedRequestsAnswerTheFailureCode) {
  // Works on a copy and changes the send length alone, so the header can disagree with the bytes
  // that follow.
  auto with_send_length = [](Bytes b, std::uint16_t n) {
    b[0] = static_cast<std::uint8_t>(n);
    b[1] = static_cast<std::uint8_t>(n >> 8);
    return b;
  };
  // Announces three words but carries two: the 13-byte body loses 2 bytes, and the send length is
  // set to the remaining 11 so that only the count is wrong.
  Bytes truncated_write = Batch({{0x0200, 0x0000, 3, 1, 2, 3}}, 2);
  truncated_write.resize(truncated_write.size() - 2);
  truncated_write =
      with_send_length(truncated_write, static_cast<std::uint16_t>(truncated_write.size() - 4));
  Bytes trailing_filler = Batch({{0x0200, 0x0000, 1, 9}}, 2);
  trailing_filler.insert(trailing_filler.end(), {0, 0});
  trailing_filler =
      with_send_length(trailing_filler, static_cast<std::uint16_t>(trailing_filler.size() - 4));
  // The second sub-command has an opcode and an address but no count.
  Bytes short_sub = Batch({{0x0200, 0x0000, 1, 9}}, 2);
  short_sub.insert(short_sub.end(), {0, 0, 0x01, 0x00, 0x00, 0x00});
  short_sub = with_send_length(short_sub, static_cast<std::uint16_t>(short_sub.size() - 4));

  // Write-only batches ask for two reply bytes here, so that the code shows.
  struct Case {
    const char* what;
    Bytes request;
    const char* reply;
  };
  // A refusal is the high opcode byte followed by 01, cut to the reply length asked, so a request
  // asking for 0 bytes fails silently. For the short replies: four words need 14 bytes and 13 are
  // asked; two one-word reads need 16 and 9 are asked.
  const Case cases[] = {
      {"empty input", {}, ""},
      {"half a header", {3, 0}, ""},
      {"header only", {0, 0, 4, 0}, "00 01"},
      {"send length 2", {2, 0, 4, 0, 0, 8}, "00 01"},
      {"send length larger than the input", with_send_length(Cmd(4, {0x0800}), 5), "08 01"},
      {"send length smaller than the input", with_send_length(Cmd(4, {0x0800, 1}), 3), "08 01"},
      {"unknown opcode", Cmd(4, {0x0A00}), "0A 01"},
      {"failure code as opcode", Cmd(4, {0x0801}), "08 01"},
      {"opcode 0xFF00", Cmd(4, {0xFF00}), "FF 01"},
      {"version with a parameter", Cmd(4, {0x0800, 1}), "08 01"},
      {"id with too short a reply", Cmd(4, {0x0700}), "07 01"},
      {"set delay without the delay", Cmd(0, {0x0300}), ""},
      {"chip 17", Cmd(2, {0x0E00, 17}), "0E 01"},
      {"mode 2", Cmd(2, {0x0900, 2}), "09 01"},
      {"hvcmd before init", Cmd(6, {0x4100, 1, 5}), "41 01"},
      {"write overrunning the send length", truncated_write, "02 01"},
      {"filler without a sub-command", trailing_filler, "02 01"},
      {"sub-command cut short", short_sub, "02 01"},
      {"read with too short a reply", Batch({{0x0100, 0, 4}}, 13), "01 01"},
      {"reads need more reply than asked", Batch({{0x0100, 0, 1}, {0x0100, 2, 1}}, 9), "01 01"},
      {"other opcode inside a batch", Batch({{0x0200, 0, 1, 7}, {0x0800, 0, 0}}, 2), "02 01"},
      {"command-bits selector 2", Batch({{0x0F00, 2, 1}}, 2), "0F 01"},
      {"malformed after a write: nothing written",
       Batch({{0x0200, 0x0040, 1, 0xBEEF}, {0x0F00, 7, 0}}, 2), "02 01"},
  };
  for (const Case& c : cases) {
    auto before = std::make_unique<FirmwareState>(*state_);
    EXPECT_EQ(Step(c.request), c.reply) << c.what;
    EXPECT_TRUE(result_.failed) << c.what;
    EXPECT_FALSE(result_.leave) << c.what;
    // The two counters may move on a refused request, so they are evened out before the byte
    // comparison of the rest.
    before->exchanges = state_->exchanges;
    before->failures = state_->failures;
    EXPECT_EQ(std::memcmp(before.get(), state_.get(), sizeof(FirmwareState)), 0)
        << c.what << ": the state changed";
  }
}

TEST_F(FirmwareTest, HvcmdLengthsMustMatchTheWordCount) {
  // Without this the requests below would be refused for the missing 0x4000 and would not test the
  // lengths.
  Step(Cmd(0, {0x4000, 0, 0}));
  EXPECT_EQ(Step(Cmd(8, {0x4100, 3, 1, 2})), "41 01");  // says 3, carries 2
  // Two words need 4 + 4 = 8 reply bytes, and 6 are asked.
  EXPECT_EQ(Step(Cmd(6, {0x4100, 2, 1, 2})), "41 01");  // reply too short for 2 words
  EXPECT_EQ(Step(Cmd(6, {0x4100, 1, 0xFFFF})), "41 00 00 01 00 00");
}

TEST_F(FirmwareTest, ReplyNeverExceedsTheCallersCapacity) {
  // A small capacity cuts the reply without making it a failure, whereas asking for too few bytes
  // in the header is refused.
  EXPECT_EQ(Step(Cmd(6, {0x0700}), 3), "07 00 12");
  EXPECT_FALSE(result_.failed);
  EXPECT_EQ(Step(Cmd(0, {0x0A00}), 0), "");
  EXPECT_TRUE(result_.failed);
  // A read record cut inside its words, at a word's boundary and inside a
  // word, across the end of memory.
  state_->chips[0].memory[0xFFFF] = 0x1234;
  state_->chips[0].memory[0x0000] = 0x5678;
  const Bytes read = Batch({{0x0100, 0xFFFF, 3}});
  // The whole record is 6 + 3 * 2 = 12 bytes: 10 ends after the second word, 9 in its middle.
  EXPECT_EQ(Step(read, 10), "01 00 FF FF 00 03 12 34 56 78");
  EXPECT_EQ(Step(read, 9), "01 00 FF FF 00 03 12 34 56");
  EXPECT_EQ(Step(read, 12), "01 00 FF FF 00 03 12 34 56 78 00 00");
}

// Random requests, the same on every run: any answer stays within the asked
// and the available length, and nothing crashes (the sanitizers watch).
TEST_F(FirmwareTest, SeededRandomRequestsStayWithinBounds) {
  std::mt19937 random(20261222);
  const std::uint16_t opcodes[] = {0x0100, 0x0200, 0x0F00, 0x0300, 0x0400, 0x0500, 0x0700,
                                   0x0800, 0x0900, 0x0E00, 0x4000, 0x4100, 0x0A00};
  Bytes reply(1100);
  for (int i = 0; i < 20000; ++i) {
    std::size_t size = random() % 64;
    Bytes request(size);
    for (auto& b : request) b = static_cast<std::uint8_t>(random());
    // About half of the requests long enough for an opcode get a matching send length and a listed
    // opcode, to reach past the header checks. The size is below 64, so the length fits in the low
    // byte.
    if (size >= 7 && random() % 2) {
      request[0] = static_cast<std::uint8_t>(size - 4);
      request[1] = 0;
      request[4] = 0;
      std::uint16_t opcode = opcodes[random() % std::size(opcodes)];
      request[5] = static_cast<std::uint8_t>(opcode >> 8);
      // The listed opcodes all have a zero low byte.
      request[6] = 0;
    }
    std::size_t capacity = random() % 80;
    StepResult r = FirmwareStep(*state_, request.data(), request.size(), reply.data(), capacity);
    // A request without a full header asks for nothing, so its reply must be empty.
    std::size_t asked = size >= 4 ? static_cast<std::size_t>(request[2] | request[3] << 8) : 0;
    ASSERT_LE(r.reply_size, std::min(capacity, asked));
    // 0x0600 is not in the list, but a wholly random request can still hit it.
    if (state_->in_dfu) FirmwareReplug(*state_);
  }
}

}  // namespace
}  // namespace tovik::emu
