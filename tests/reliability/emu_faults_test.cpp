// tovik-emu --faults SEED:RATE: every fault it injects is one the client
// sees (a refused open, a failed or timed-out request, a cut answer), the
// "faults" control line counts them, the same seed gives the same faults,
// and the program reports the counts on standard error at its end.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "device/opcodes.h"
#include "platform/device_io.h"
#include "support/emu_process.h"
#include "support/test_env.h"

namespace lodera::test {
namespace {

using platform::Device;
using platform::IoStatus;

// Firmware-version queries; the number that did not come back whole.
int Queries(const std::string& path, int count) {
  int anomalies = 0;
  const std::uint8_t query[] = {0x03, 0x00, 0x04, 0x00, 0x00, 0x08, 0x00};
  for (int i = 0; i < count; ++i) {
    auto device = Device::Open(path.c_str());
    if (!device.ok()) {
      ++anomalies;
      continue;
    }
    std::array<std::uint8_t, 4> out{};
    const platform::IoResult io =
        device->Control(tovik::kControlCode, query, sizeof query, out.data(), 4, 1000);
    if (io.status != IoStatus::Completed || io.bytes_returned != 4) ++anomalies;
  }
  return anomalies;
}

TEST(TovikEmuFaults, CountedSeenReproducedAndReported) {
  const std::string program = BuiltProgram("tovik-emu");
  if (program.empty()) GTEST_SKIP() << "tovik-emu not built";
  TestEnvironment env;
  std::string counts[2];
  for (int run = 0; run < 2; ++run) {
    const std::string report = env.root() + "/report" + std::to_string(run);
    EmulatorProcess emu;
    std::string error;
    ASSERT_TRUE(emu.Start({"-c", "exec '" + program + "' --dir '" + env.device_dir() +
                                     "' --adapter id=7 --faults 0x5eed:0.25 2>'" + report + "'"},
                          &error, 10000, "/bin/sh"))
        << error;
    const int anomalies = Queries(env.device_dir() + "/tovik00", 80);
    counts[run] = emu.Command("faults tovik00");
    std::istringstream fields(counts[run]);
    int total = 0;
    for (std::string field; fields >> field;) total += std::stoi(field.substr(field.find('=') + 1));
    EXPECT_EQ(total, anomalies) << counts[run];
    EXPECT_GT(total, 0);
    EXPECT_EQ(emu.Command("faults tovik00 pause"), "ok");
    EXPECT_EQ(Queries(env.device_dir() + "/tovik00", 10), 0);
    EXPECT_EQ(emu.Command("faults tovik00 nonsense"), "error: expected SEED:RATE");
    EXPECT_EQ(emu.Command("quit"), "ok");
    EXPECT_EQ(emu.Wait(5000), 0);
    std::ifstream file(report);
    std::string line;
    std::getline(file, line);
    EXPECT_EQ(line, "tovik-emu: tovik00 faults: " + counts[run]);
  }
  EXPECT_EQ(counts[0], counts[1]) << "the same seed gives the same faults";

  EmulatorProcess bad;
  EXPECT_FALSE(bad.Start({"--dir", env.device_dir(), "--adapter", "id=1", "--faults", "5"}, nullptr,
                         5000, program));
  EXPECT_EQ(bad.Wait(5000), 2);
}

}  // namespace
}  // namespace lodera::test
