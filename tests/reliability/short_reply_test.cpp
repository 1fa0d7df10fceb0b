// Replies cut short by the driver. The library does not compare the bytes
// that came with the bytes asked for, so a cut answer must not pass for
// data: the missing bytes read as zeros, and a read record, a processor
// state or a checked HVCMD answer that was cut fails with 517. Each case
// picks the seed whose first fault is a cut to the length it needs, found
// with the same fault plan the emulator runs.
#include <lodera/spifns.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "emulator.h"
#include "faults.h"
#include "support/test_env.h"

namespace lodera::test {
namespace {

using ::tovik::emu::FaultKind;
using ::tovik::emu::FaultPlan;

// A seed whose first draw cuts a reply of `size` bytes to `length`.
std::uint64_t SeedCutting(std::size_t size, std::size_t length) {
  for (std::uint64_t seed = 0; seed < 1000000; ++seed) {
    FaultPlan plan;
    plan.Configure(seed, 1.0, 0);
    if (plan.Draw() == FaultKind::kShort && plan.ShortLength(size) == length) return seed;
  }
  ADD_FAILURE() << "no seed cuts " << size << " bytes to " << length;
  return 0;
}

struct Cut {
  const char* what;
  std::size_t size;    // bytes of the whole answer
  std::size_t length;  // bytes that come
};

class ShortReply : public testing::TestWithParam<Cut> {
 protected:
  void SetUp() override {
    emu_ = StartEmulator(env_, {"id=7,fw=0x0200"});
    ASSERT_EQ(spifns_stream_init(&stream_), 0);
    SpiAction select{};
    select.type = SpiAction::SetVar;
    select.name = "SPIPORT";
    select.value = "0";
    ASSERT_EQ(spifns_stream_sequence(stream_, &select, 1), 0);
    ASSERT_EQ(spifns_stream_hvcmd_init(stream_, 1, 2), 0);
    ASSERT_EQ(emu_->Control("poke tovik00 0 0x10 0x1234 0xABCD"), "ok");
    ASSERT_EQ(emu_->Control("xap tovik00 0 stopped"), "ok");
  }
  void TearDown() override { spifns_stream_close(stream_); }

  TestEnvironment env_;
  std::unique_ptr<::tovik::emu::Emulator> emu_;
  int stream_ = -1;
};

TEST_P(ShortReply, ACutAnswerFailsWith517) {
  const Cut cut = GetParam();
  const std::string what = cut.what;
  // The read's command bits go out first, in an exchange of their own.
  unsigned short words[2] = {0x5555, 0x5555};
  SpiAction read{};
  read.type = SpiAction::Read;
  read.address = 0x10;
  read.length = 2;
  read.data = words;
  ASSERT_EQ(spifns_stream_sequence(stream_, &read, 1), 0);

  ASSERT_EQ(
      emu_->Control("faults tovik00 " + std::to_string(SeedCutting(cut.size, cut.length)) + ":1"),
      "ok");
  spifns_clear_last_error();
  unsigned short hvcmd[2] = {0x0F0F, 0x1111};
  int result = 0;
  if (what == "read") {
    words[0] = words[1] = 0x5555;
    result = spifns_stream_sequence(stream_, &read, 1);
  } else if (what == "xap") {
    result = spifns_stream_halvane_xap_stopped(stream_) == SPIFNS_XAP_FAILED ? 1 : 0;
  } else {
    result = spifns_stream_hvcmd_cmd(stream_, hvcmd, 2, 1);
  }
  ASSERT_EQ(emu_->Control("faults tovik00 off"), "ok");
  ASSERT_EQ(emu_->Control("faults tovik00"), "refuse=0 drop=0 stall=0 fail_read=0 short=1");

  unsigned value = 0;
  const char* message = nullptr;
  EXPECT_EQ(result, 1) << what << " cut to " << cut.length << " of " << cut.size << " bytes";
  EXPECT_EQ(spifns_get_last_error32(&value, &message), 517) << message;
  if (what == "read") {
    EXPECT_STREQ(message, "Read failed on USB-SPI");
    EXPECT_EQ(value, 0x10u);
  }

  // Without the fault the same call succeeds with the adapter's answer.
  if (what == "read") {
    ASSERT_EQ(spifns_stream_sequence(stream_, &read, 1), 0);
    EXPECT_EQ(words[1], 0xABCD);
  } else if (what == "xap") {
    EXPECT_EQ(spifns_stream_halvane_xap_stopped(stream_), SPIFNS_XAP_STOPPED);
  } else {
    hvcmd[0] = 0x0F0F;
    hvcmd[1] = 0x1111;
    ASSERT_EQ(spifns_stream_hvcmd_cmd(stream_, hvcmd, 2, 1), 0);
    EXPECT_EQ(hvcmd[1], static_cast<unsigned short>(~0x1111));
  }
}

// A read record of 2 words is 10 bytes; 9 leaves half of the last word, 6
// the head alone. The processor state is 4 bytes; 3 cuts its state word. A
// 2-word HVCMD answer is 8 bytes.
INSTANTIATE_TEST_SUITE_P(Cuts, ShortReply,
                         testing::Values(Cut{"read", 10, 9}, Cut{"read", 10, 6}, Cut{"read", 10, 1},
                                         Cut{"xap", 4, 3}, Cut{"xap", 4, 2}, Cut{"hvcmd", 8, 7},
                                         Cut{"hvcmd", 8, 4}),
                         [](const testing::TestParamInfo<Cut>& param_info) {
                           return std::string(param_info.param.what) + "_" +
                                  std::to_string(param_info.param.length) + "_of_" +
                                  std::to_string(param_info.param.size);
                         });

}  // namespace
}  // namespace lodera::test
