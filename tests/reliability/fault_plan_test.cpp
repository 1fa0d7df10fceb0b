// The seeded fault plan on its own: the same seed gives the same faults, the
// kinds come in their proportions, and a failed read record or a short reply
// is built as the library will see it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "faults.h"

namespace tovik::emu {
namespace {

std::vector<FaultKind> Draws(std::uint64_t seed, double rate, std::uint64_t stream, int n) {
  FaultPlan plan;
  plan.Configure(seed, rate, stream);
  std::vector<FaultKind> kinds;
  for (int i = 0; i < n; ++i) kinds.push_back(plan.Draw());
  return kinds;
}

TEST(FaultPlan, TheSeedFixesTheFaults) {
  EXPECT_EQ(Draws(42, 0.3, 0, 2000), Draws(42, 0.3, 0, 2000));
  EXPECT_NE(Draws(42, 0.3, 0, 2000), Draws(43, 0.3, 0, 2000));
  EXPECT_NE(Draws(42, 0.3, 0, 2000), Draws(42, 0.3, 1, 2000)) << "each adapter draws its own";

  // Paused draws do not advance the generator: the faults after a pause are
  // those the run would have had without it.
  FaultPlan plan;
  plan.Configure(42, 0.3);
  std::vector<FaultKind> kinds;
  for (int i = 0; i < 1000; ++i) kinds.push_back(plan.Draw());
  plan.Pause(true);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(plan.Draw(), FaultKind::kNone);
  plan.Pause(false);
  for (int i = 0; i < 1000; ++i) kinds.push_back(plan.Draw());
  EXPECT_EQ(kinds, Draws(42, 0.3, 0, 2000));
}

TEST(FaultPlan, RateAndProportions) {
  int counts[6] = {};
  for (FaultKind k : Draws(7, 0.1, 0, 100000)) ++counts[static_cast<int>(k)];
  const int faults = 100000 - counts[0];
  EXPECT_NEAR(faults, 10000, 400);
  // Stalls cost a second each: one fault in 25.
  EXPECT_NEAR(counts[static_cast<int>(FaultKind::kStall)], faults / 25, 100);
  for (FaultKind k :
       {FaultKind::kRefuse, FaultKind::kDrop, FaultKind::kFailRead, FaultKind::kShort}) {
    EXPECT_NEAR(counts[static_cast<int>(k)], faults * 6 / 25, 250);
  }
  for (FaultKind k : Draws(7, 0.0, 0, 1000)) EXPECT_EQ(k, FaultKind::kNone);
}

TEST(FaultPlan, FailsOneWholeReadRecordOfABatch) {
  // write 2 words at 0x10, read 2 at 0x20, bits, read 1 at 0x30
  const std::vector<std::uint8_t> input = {
      0x23, 0x00, 0x12, 0x00, 0x00,                                // header, zero byte
      0x02, 0x00, 0x00, 0x10, 0x00, 0x02, 0x11, 0x11, 0x22, 0x22,  // write
      0x00, 0x00, 0x01, 0x00, 0x00, 0x20, 0x00, 0x02,              // read 2
      0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x12,              // command bits
      0x00, 0x00, 0x01, 0x00, 0x00, 0x30, 0x00, 0x01};             // read 1
  const std::vector<std::uint8_t> good = {0x01, 0x00, 0x00, 0x20, 0x00, 0x02, 0xAA, 0xAA, 0xBB,
                                          0xBB, 0x01, 0x00, 0x00, 0x30, 0x00, 0x01, 0xCC, 0xCC};
  bool saw[2] = {false, false};
  for (std::uint64_t seed = 0; seed < 16; ++seed) {
    FaultPlan plan;
    plan.Configure(seed, 1.0);
    std::vector<std::uint8_t> reply = good;
    ASSERT_TRUE(plan.FailOneReadRecord(input.data(), input.size(), reply.data(), reply.size()));
    const bool first = reply[1] == 0x01;
    saw[first ? 0 : 1] = true;
    std::vector<std::uint8_t> expected = good;
    if (first) {
      expected[1] = 0x01;
      for (int i = 6; i < 10; ++i) expected[i] = 0;
    } else {
      expected[11] = 0x01;
      expected[16] = expected[17] = 0;
    }
    EXPECT_EQ(reply, expected);
  }
  EXPECT_TRUE(saw[0] && saw[1]) << "either record can fail";

  // No read in the batch, or not a batch at all: nothing to fail.
  const std::vector<std::uint8_t> writes = {0x09, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
                                            0x00, 0x10, 0x00, 0x01, 0x11, 0x11};
  const std::vector<std::uint8_t> version = {0x03, 0x00, 0x04, 0x00, 0x00, 0x08, 0x00};
  std::vector<std::uint8_t> reply = {0x08, 0x00, 0x02, 0x00};
  FaultPlan plan;
  plan.Configure(1, 1.0);
  EXPECT_FALSE(plan.FailOneReadRecord(writes.data(), writes.size(), reply.data(), 0));
  EXPECT_FALSE(plan.FailOneReadRecord(version.data(), version.size(), reply.data(), reply.size()));
  for (int i = 0; i < 100; ++i) EXPECT_LT(plan.ShortLength(4), 4u);
}

TEST(FaultPlan, SpecsAndCounts) {
  std::uint64_t seed = 0;
  double rate = 0;
  std::string error;
  EXPECT_TRUE(ParseFaultSpec("0x5eed:0.05", seed, rate, error));
  EXPECT_EQ(seed, 0x5EEDu);
  EXPECT_DOUBLE_EQ(rate, 0.05);
  for (const char* bad : {"", "5", ":0.1", "5:", "x:0.1", "5:1.5", "5:-0.1", "5:0.1x", "-5:0.1"}) {
    EXPECT_FALSE(ParseFaultSpec(bad, seed, rate, error)) << bad;
  }
  FaultPlan plan;
  plan.Count(FaultKind::kRefuse);
  plan.Count(FaultKind::kShort);
  plan.Count(FaultKind::kShort);
  EXPECT_EQ(FormatFaultCounts(plan.counts()), "refuse=1 drop=0 stall=0 fail_read=0 short=2");
  EXPECT_EQ(plan.counts().total(), 3u);
}

}  // namespace
}  // namespace tovik::emu
