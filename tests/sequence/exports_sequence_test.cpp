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
using lodera::test::Transfer;
using lodera::test::TestEnvironment;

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
