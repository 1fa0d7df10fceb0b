// The emulated Tovik driver as the Win32 backend reaches it: device-interface
// discovery, exclusive use, overlapped requests with short and empty replies,
// a stalled request cancelled before the call returns, and adapters that
// leave (unplug, DFU) and come back.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulated_driver.h"
#include "platform/device_io.h"
#include "platform/device_list.h"
#include "platform/system_error.h"

namespace lodera::platform {
namespace {

using test::win32::EmuControl;
using test::win32::kAdapterFirmware;
using test::win32::kAdapterIds;

constexpr std::uint32_t kCommand = 0x220000;

// A request as the transport sends it: header, zero byte, opcode, words.
std::vector<std::uint8_t> Request(std::uint16_t opcode, std::uint16_t reply_length,
                                  std::vector<std::uint16_t> words = {}) {
  const auto send = static_cast<std::uint16_t>(3 + 2 * words.size());
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(send),
                                     static_cast<std::uint8_t>(send >> 8),
                                     static_cast<std::uint8_t>(reply_length),
                                     static_cast<std::uint8_t>(reply_length >> 8),
                                     0,
                                     static_cast<std::uint8_t>(opcode >> 8),
                                     static_cast<std::uint8_t>(opcode)};
  for (std::uint16_t w : words) {
    bytes.push_back(static_cast<std::uint8_t>(w >> 8));
    bytes.push_back(static_cast<std::uint8_t>(w));
  }
  return bytes;
}

std::uint32_t AdapterId(Device& device) {
  const auto request = Request(0x0700, 6);
  std::uint8_t reply[6] = {};
  const IoResult result = device.Control(
      kCommand, request.data(), static_cast<std::uint32_t>(request.size()), reply, 6, 1000);
  if (result.status != IoStatus::Completed || result.bytes_returned != 6) return 0;
  return (std::uint32_t{reply[2]} << 24) | (std::uint32_t{reply[3]} << 16) |
         (std::uint32_t{reply[4]} << 8) | reply[5];
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::win32::ResetEmulatedAdapters()) << "the emulated driver is not running";
    paths_ = ListAdapterPaths(32);
    ASSERT_EQ(paths_.size(), 3u);
  }
  void TearDown() override { test::win32::ResetEmulatedAdapters(); }

  std::vector<std::string> paths_;
};

TEST_F(DriverTest, DiscoveryListsEveryAdapterWithItsId) {
  for (std::size_t port = 0; port < paths_.size(); ++port) {
    const std::string& path = paths_[port];
    EXPECT_EQ(path.rfind("\\\\?\\root#tovik#", 0), 0u) << path;
    EXPECT_NE(path.find("{7ac3548c-4e55-49be-8db1-f473f4246a58}"), std::string::npos) << path;
    auto device = Device::Open(path.c_str());
    ASSERT_TRUE(device) << device.error();
    EXPECT_EQ(AdapterId(device.value()), kAdapterIds[port]);

    const auto request = Request(0x0800, 4);
    std::uint8_t reply[4] = {};
    ASSERT_EQ(device->Control(kCommand, request.data(), 7, reply, 4, 1000).status,
              IoStatus::Completed);
    EXPECT_EQ(reply[2] << 8 | reply[3], kAdapterFirmware[port]);
  }
  EXPECT_EQ(ListAdapterPaths(2).size(), 2u);
}

TEST_F(DriverTest, SecondHandleIsRefusedWhileTheFirstIsOpen) {
  auto first = Device::Open(paths_[0].c_str());
  ASSERT_TRUE(first);
  // Wine reports the second open as done even though the driver refused it;
  // the refused handle then has every request refused.
  auto second = Device::Open(paths_[0].c_str());
  if (second) {
    const auto request = Request(0x0700, 6);
    std::uint8_t reply[6] = {};
    const IoResult refused = second->Control(kCommand, request.data(), 7, reply, 6, 1000);
    EXPECT_EQ(refused.status, IoStatus::Failed);
    EXPECT_EQ(refused.error, static_cast<SystemCode>(ERROR_SHARING_VIOLATION));
  }
  EXPECT_EQ(AdapterId(first.value()), kAdapterIds[0]);
  TovikEmuStats stats{};
  ASSERT_TRUE(EmuControl(TOVIK_EMU_STATS, kAdapterIds[0], 0, 0, 0, &stats));
  EXPECT_EQ(stats.opens, 1u);
  EXPECT_EQ(stats.refused, 1u);

  // Once both are gone the adapter serves the next client.
  first = Result<Device>(Device());
  second = Result<Device>(Device());
  auto third = Device::Open(paths_[0].c_str());
  ASSERT_TRUE(third);
  EXPECT_EQ(AdapterId(third.value()), kAdapterIds[0]);
}

TEST_F(DriverTest, EmptyAndShortRepliesComplete) {
  auto device = Device::Open(paths_[0].c_str());
  ASSERT_TRUE(device);
  // Set delay: no reply bytes asked, none given.
  const auto set_delay = Request(0x0300, 0, {7});
  IoResult result = device->Control(kCommand, set_delay.data(), 9, nullptr, 0, 1000);
  EXPECT_EQ(result.status, IoStatus::Completed);
  EXPECT_EQ(result.bytes_returned, 0u);
  // The id asked with room for two bytes: the answer code only; the rest of
  // the caller's buffer keeps what it held.
  const auto get_id = Request(0x0700, 6);
  std::uint8_t reply[6];
  std::memset(reply, 0xAB, sizeof(reply));
  result = device->Control(kCommand, get_id.data(), 7, reply, 2, 1000);
  EXPECT_EQ(result.status, IoStatus::Completed);
  EXPECT_EQ(result.bytes_returned, 2u);
  EXPECT_EQ(reply[0], 0x07);
  EXPECT_EQ(reply[1], 0x00);
  EXPECT_EQ(reply[2], 0xAB);
}

TEST_F(DriverTest, StalledRequestIsCancelledBeforeTheCallReturns) {
  ASSERT_TRUE(EmuControl(TOVIK_EMU_STALL, kAdapterIds[1], 1));
  std::uint8_t reply[6];
  std::memset(reply, 0x5A, sizeof(reply));
  {
    auto device = Device::Open(paths_[1].c_str());
    ASSERT_TRUE(device);
    const auto request = Request(0x0700, 6);
    const DWORD started = GetTickCount();
    const IoResult result = device->Control(kCommand, request.data(), 7, reply, 6, 300);
    EXPECT_EQ(result.status, IoStatus::TimedOut);
    EXPECT_GE(GetTickCount() - started, 250u);
    TovikEmuStats stats{};
    ASSERT_TRUE(EmuControl(TOVIK_EMU_STATS, kAdapterIds[1], 0, 0, 0, &stats));
    EXPECT_EQ(stats.cancelled, 1u);
  }
  // Lifting the stall completes nothing late into the caller's buffer.
  ASSERT_TRUE(EmuControl(TOVIK_EMU_STALL, kAdapterIds[1], 0));
  Sleep(50);
  for (std::uint8_t byte : reply) EXPECT_EQ(byte, 0x5A);
  auto device = Device::Open(paths_[1].c_str());
  ASSERT_TRUE(device);
  EXPECT_EQ(AdapterId(device.value()), kAdapterIds[1]);
}

TEST_F(DriverTest, AdapterThatLeavesIsGoneUntilPluggedAgain) {
  struct Case {
    const char* what;
    bool by_dfu;
  };
  for (const Case& c : {Case{"unplug", false}, Case{"DFU", true}}) {
    SCOPED_TRACE(c.what);
    if (c.by_dfu) {
      auto device = Device::Open(paths_[2].c_str());
      ASSERT_TRUE(device);
      const auto dfu = Request(0x0600, 0);
      EXPECT_EQ(device->Control(kCommand, dfu.data(), 7, nullptr, 0, 1000).status,
                IoStatus::Completed);
      // Still open, the handle now reaches an adapter that has left.
      EXPECT_EQ(AdapterId(device.value()), 0u);
    } else {
      ASSERT_TRUE(EmuControl(TOVIK_EMU_UNPLUG, kAdapterIds[2]));
    }
    EXPECT_EQ(ListAdapterPaths(32).size(), 2u);
    auto gone = Device::Open(paths_[2].c_str());
    EXPECT_FALSE(gone);
    EXPECT_EQ(gone.error(), static_cast<SystemCode>(ERROR_FILE_NOT_FOUND));

    TovikEmuStats stats{};
    ASSERT_TRUE(EmuControl(TOVIK_EMU_PLUG, kAdapterIds[2], 0, 0, 0, &stats));
    EXPECT_EQ(stats.in_dfu, 0u);
    EXPECT_EQ(ListAdapterPaths(32), paths_);
    auto back = Device::Open(paths_[2].c_str());
    ASSERT_TRUE(back);
    EXPECT_EQ(AdapterId(back.value()), kAdapterIds[2]);
  }
}

}  // namespace
}  // namespace lodera::platform
