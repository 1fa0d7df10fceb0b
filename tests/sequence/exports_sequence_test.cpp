// Sequences and chip operations end to end, as a host drives liblodera.so:
// variables set by sequences and read back with spifns_stream_getvar, words
// moved through the exports, and the chip-operation exports.
#include <lodera/spifns.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator.h"
#include "support/actions.h"
#include "support/test_env.h"

namespace {

using lodera::test::SetVar;
using lodera::test::StartEmulator;
using lodera::test::TestEnvironment;
using lodera::test::Transfer;

std::string LastMessage() {
  unsigned value = 0;
  const char* message = nullptr;
  spifns_get_last_error32(&value, &message);
  return message != nullptr ? message : "";
}

class ExportsSequence : public testing::Test {
 protected:
  void SetUp() override {
    emulator_ = StartEmulator(env_, {"id=7,fw=0x0200"});
    name_ = emulator_->AdapterNames().at(0);
    ASSERT_EQ(spifns_stream_init(&handle_), 0) << LastMessage();
  }
  void TearDown() override { spifns_stream_close(handle_); }

  int Run(std::vector<SpiAction> actions) {
    return spifns_stream_sequence(handle_, actions.data(), static_cast<int>(actions.size()));
  }
  std::string Var(const char* name) { return spifns_stream_getvar(handle_, name); }
  std::string State() { return emulator_->Control("state " + name_); }

  TestEnvironment env_;
  std::unique_ptr<tovik::emu::Emulator> emulator_;
  std::string name_;
  int handle_ = -1;
};

TEST_F(ExportsSequence, VariablesSetBySequencesReadBack) {
  ASSERT_EQ(Run({SetVar("SPIPORT", "0"), SetVar("SPIMAXCLOCK", "500"), SetVar("spiclock", "1000"),
                 SetVar("SPIMUL", "3"), SetVar("TOVIKMODE", "JTAG"), SetVar("SPICMDBITS", "0x12"),
                 SetVar("SPICMDWRITEBITS", "0x34")}),
            0)
      << LastMessage();
  // 1000 kHz gives delay 4; the 500 kHz limit raises it to 13 (482.6 kHz).
  EXPECT_EQ(Var("SPIPORT"), "0");
  EXPECT_EQ(Var("SPIMAXCLOCK"), "500.000000");
  EXPECT_EQ(Var("SPI_DELAY"), "13");
  EXPECT_EQ(Var("SPICLOCK"), "482.625483");
  EXPECT_EQ(Var("SPIMUL"), "3");
  EXPECT_EQ(Var("SPICMDREADBITS"), "0x12");
  EXPECT_EQ(Var("SPICMDWRITEBITS"), "0x34");
  EXPECT_EQ(Var("SPICMDBITS"), "MISMATCH");

  // The bits reach the adapter with the next transfer, on the selected device.
  unsigned short out[3] = {0x1111, 0x2222, 0x3333};
  unsigned short in[3] = {};
  ASSERT_EQ(Run({Transfer(SpiAction::Write, 0x40, 3, out), Transfer(SpiAction::Read, 0x40, 3, in)}),
            0)
      << LastMessage();
  EXPECT_EQ(std::vector<unsigned short>(in, in + 3), std::vector<unsigned short>(out, out + 3));
  EXPECT_EQ(emulator_->Control("peek " + name_ + " 3 0x40 3"), "1111 2222 3333");
  const std::string state = State();
  for (const char* part :
       {"delay=13", "mode=jtag", "spimul=3", "read_bits=0x0012", "write_bits=0x0034"}) {
    EXPECT_NE(state.find(part), std::string::npos) << part << " in " << state;
  }
}

TEST_F(ExportsSequence, ChipOperations) {
  ASSERT_EQ(Run({SetVar("SPIPORT", "0"), SetVar("SPI_DELAY", "13")}), 0) << LastMessage();
  EXPECT_EQ(spifns_stream_command(handle_, "SpiSlower"), nullptr);
  EXPECT_EQ(Var("SPI_DELAY"), "17");

  EXPECT_EQ(spifns_stream_halvane_xap_stopped(handle_), SPIFNS_XAP_RUNNING);
  ASSERT_EQ(spifns_stream_hvcmd_init(handle_, 0x1234, 5), 0) << LastMessage();
  unsigned short words[2] = {0x00FF, 0x1234};
  ASSERT_EQ(spifns_stream_hvcmd_cmd(handle_, words, 2, 1), 0) << LastMessage();
  EXPECT_EQ(words[0], 0xFF00);
  EXPECT_EQ(words[1], 0xEDCB);
  EXPECT_NE(State().find("hvcmd=0x1234,0x0005"), std::string::npos) << State();
}

// The emulator's log, read as requests: each request packet's sub-commands
// (opcode and the two words that follow it), walked as the adapter walks a
// batch: sub-command, two filler bytes, sub-command, ...
struct Sent {
  std::uint16_t opcode;
  std::uint16_t a;
  std::uint16_t b;
};

std::vector<Sent> SentSince(tovik::emu::Emulator& emulator, const std::string& name) {
  std::vector<Sent> sent;
  const std::string prefix = name + " > ";
  for (const std::string& line : emulator.LogLines()) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::vector<std::uint8_t> bytes;
    for (const char* p = line.c_str() + prefix.size(); *p != '\0';) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(p, &end, 16);
      if (end == p) break;
      bytes.push_back(static_cast<std::uint8_t>(value));
      p = end;
    }
    if (bytes.size() < 7) continue;
    const std::size_t length = 4 + (bytes[0] | (bytes[1] << 8));
    auto word = [&](std::size_t at) {
      return at + 1 < bytes.size() ? static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1])
                                   : std::uint16_t{0};
    };
    for (std::size_t at = 5; at + 2 <= length && at + 2 <= bytes.size();) {
      const Sent sub{word(at), word(at + 2), word(at + 4)};
      sent.push_back(sub);
      // Only batches of reads, writes and command bits have more than one.
      if (sub.opcode == 0x0100 || sub.opcode == 0x0F00) {
        at += 6 + 2;
      } else if (sub.opcode == 0x0200) {
        at += 6 + 2u * sub.b + 2;
      } else {
        break;
      }
    }
  }
  emulator.ClearLog();
  return sent;
}

bool HasSent(const std::vector<Sent>& sent, std::uint16_t opcode, std::uint16_t a,
             std::uint16_t b) {
  for (const Sent& s : sent) {
    if (s.opcode == opcode && s.a == a && s.b == b) return true;
  }
  return false;
}

// Command bits equal to the not-cached marker are sent:
// after a cache reset (here a mode change) the shared word holds 0xFFFF,
// which must not pass for the adapter holding bits 0xFFFF.
TEST_F(ExportsSequence, CommandBitsOfTheNotCachedMarkerAreSent) {
  emulator_->KeepLog(true);
  unsigned short word = 0;
  ASSERT_EQ(Run({SetVar("SPIPORT", "0"), SetVar("SPICMDREADBITS", "0x12"),
                 Transfer(SpiAction::Read, 0x10, 1, &word)}),
            0)
      << LastMessage();
  EXPECT_TRUE(HasSent(SentSince(*emulator_, name_), 0x0F00, 0x0000, 0x0012));
  EXPECT_NE(State().find("read_bits=0x0012"), std::string::npos) << State();

  ASSERT_EQ(
      Run({SetVar("TOVIKMODE", "SPI"), SetVar("SPICMDBITS", "0xFFFF"),
           Transfer(SpiAction::Read, 0x10, 1, &word), Transfer(SpiAction::Write, 0x10, 1, &word)}),
      0)
      << LastMessage();
  const std::vector<Sent> sent = SentSince(*emulator_, name_);
  EXPECT_TRUE(HasSent(sent, 0x0F00, 0x0000, 0xFFFF)) << "read bits 0xFFFF not sent";
  EXPECT_TRUE(HasSent(sent, 0x0F00, 0x0001, 0xFFFF)) << "write bits 0xFFFF not sent";
  const std::string state = State();
  EXPECT_NE(state.find("read_bits=0xFFFF"), std::string::npos) << state;
  EXPECT_NE(state.find("write_bits=0xFFFF"), std::string::npos) << state;

  // Bits equal to the marker never count as cached: every call sends them again.
  ASSERT_EQ(Run({Transfer(SpiAction::Read, 0x10, 1, &word)}), 0) << LastMessage();
  EXPECT_TRUE(HasSent(SentSince(*emulator_, name_), 0x0F00, 0x0000, 0xFFFF));
}

// A delay equal to the not-cached marker is sent: in a
// fresh namespace the shared delay word holds 0xFFFF, which must not pass for
// the adapter holding delay 0xFFFF.
TEST_F(ExportsSequence, DelayOfTheNotCachedMarkerIsSent) {
  emulator_->KeepLog(true);
  ASSERT_EQ(Run({SetVar("SPIPORT", "0")}), 0) << LastMessage();
  SentSince(*emulator_, name_);
  ASSERT_EQ(Run({SetVar("SPI_DELAY", "65535")}), 0) << LastMessage();
  EXPECT_TRUE(HasSent(SentSince(*emulator_, name_), 0x0300, 0xFFFF, 0));
  EXPECT_NE(State().find("delay=65535"), std::string::npos) << State();

  // Another delay and back: 0xFFFF goes out every time it is set.
  ASSERT_EQ(
      Run({SetVar("SPI_DELAY", "4"), SetVar("SPI_DELAY", "65535"), SetVar("SPI_DELAY", "65535")}),
      0)
      << LastMessage();
  const std::vector<Sent> sent = SentSince(*emulator_, name_);
  int sent_ffff = 0;
  for (const Sent& s : sent) sent_ffff += s.opcode == 0x0300 && s.a == 0xFFFF;
  EXPECT_EQ(sent_ffff, 2);
  EXPECT_EQ(Var("SPI_DELAY"), "65535");
}

TEST_F(ExportsSequence, FailureReachesTheHost) {
  unsigned short word = 0;
  SpiAction read = Transfer(SpiAction::Read, 0x10000, 1, &word);
  EXPECT_EQ(spifns_stream_sequence(handle_, &read, 1), 1);
  unsigned value = 0;
  const char* message = nullptr;
  EXPECT_EQ(spifns_get_last_error32(&value, &message), 265);
  EXPECT_EQ(value, 0x10000u);
  EXPECT_STREQ(message, "Invalid address");
}

}  // namespace
