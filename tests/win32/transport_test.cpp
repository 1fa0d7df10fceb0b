// The library's transport (Tovik_Command) over the Win32 backend against the
// emulated driver: what reaches the driver, where the reply lands, and the
// texts of a timed-out exchange, whose request is cancelled before the call
// returns so that nothing lands later.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "api/last_error.h"
#include "api/library.h"
#include "device/command_packet.h"
#include "device/transport.h"
#include "emulated_driver.h"
#include "platform/device_list.h"

namespace lodera {
namespace {

using test::win32::EmuControl;
using test::win32::kAdapterIds;

std::string SystemText(DWORD code) {
  char text[1024] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0x400,
                 text, sizeof(text), nullptr);
  return text;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::win32::ResetEmulatedAdapters()) << "the emulated driver is not running";
    paths_ = platform::ListAdapterPaths(32);
    ASSERT_EQ(paths_.size(), 3u);
    ClearLastError();
  }
  void TearDown() override { test::win32::ResetEmulatedAdapters(); }

  static void Command(CommandPacket& packet, std::uint16_t opcode, std::uint16_t send,
                      std::uint16_t reply) {
    packet.Clear();
    packet.SetSendLength(send);
    packet.SetReplyLength(reply);
    packet.SetOpcode(opcode);
  }

  std::vector<std::string> paths_;
};

TEST_F(TransportTest, DriverGetsTheHeaderAndZeroByteAndTheReplyLandsAtByteFive) {
  CommandPacket packet;
  Command(packet, 0x0800, 3, 4);
  packet.bytes[4] = 0xAA;  // whatever the caller left there
  ASSERT_TRUE(Tovik_Command(packet, paths_[0].c_str(), packet)) << ReadLastError().message;
  TovikEmuLastRequest last{};
  ASSERT_TRUE(test::win32::EmuLastRequest(kAdapterIds[0], last));
  EXPECT_EQ(last.input_size, 7u);   // the header and the send length
  EXPECT_EQ(last.output_size, 4u);  // the reply length
  const std::uint8_t expected[7] = {3, 0, 4, 0, 0, 0x08, 0x00};
  EXPECT_EQ(std::memcmp(last.bytes, expected, sizeof(expected)), 0);
  EXPECT_EQ(packet.Word(5), 0x0800);  // the answer code
  EXPECT_EQ(packet.Word(7), 0x0200);  // the firmware version
  EXPECT_EQ(packet.bytes[0], 3);      // bytes 0-4 are not written by the exchange
  EXPECT_EQ(packet.bytes[4], 0);
}

TEST_F(TransportTest, ShorterReplyKeepsTheRequestInTheRestOfThePacket) {
  // The version asked with a reply length of 2: only the answer code comes back.
  CommandPacket packet;
  Command(packet, 0x0800, 5, 2);
  packet.SetWord(7, 0x5A5A);
  ASSERT_TRUE(Tovik_Command(packet, paths_[0].c_str(), packet));
  EXPECT_EQ(packet.Word(5), 0x0801);  // a send length of 5 is malformed for 0x0800
  EXPECT_EQ(packet.Word(7), 0x5A5A);
}

TEST_F(TransportTest, TimedOutExchangeIsCancelledAndReportsTheSystemTextFirst) {
  ASSERT_TRUE(EmuControl(TOVIK_EMU_STALL, kAdapterIds[0], 1));
  CommandPacket packet;
  Command(packet, 0x0700, 3, 6);
  CommandPacket reply;
  std::memset(reply.bytes, 0x77, sizeof(reply.bytes));
  const DWORD started = GetTickCount();
  EXPECT_FALSE(Tovik_Command(packet, paths_[0].c_str(), reply));
  const DWORD elapsed = GetTickCount() - started;
  EXPECT_GE(elapsed, 950u);
  EXPECT_LT(elapsed, 5000u);
  const LastErrorView error = ReadLastError();
  EXPECT_EQ(error.code, 516);
  const std::string message = error.message;
  const std::string suffix = ": Driver IO timed out";
  ASSERT_GE(message.size(), suffix.size());
  EXPECT_EQ(message.substr(message.size() - suffix.size()), suffix);
  EXPECT_EQ(message, SystemText(ERROR_IO_PENDING) + suffix);
  TovikEmuStats stats{};
  ASSERT_TRUE(EmuControl(TOVIK_EMU_STATS, kAdapterIds[0], 0, 0, 0, &stats));
  EXPECT_EQ(stats.cancelled, 1u);
  ASSERT_TRUE(EmuControl(TOVIK_EMU_STALL, kAdapterIds[0], 0));
  Sleep(50);
  for (std::uint8_t byte : reply.bytes) ASSERT_EQ(byte, 0x77);
  // The adapter mutex and the device were given back: the next exchange runs.
  Command(packet, 0x0700, 3, 6);
  EXPECT_TRUE(Tovik_Command(packet, paths_[0].c_str(), packet));
  EXPECT_EQ(packet.Word(9), kAdapterIds[0] & 0xFFFF);
}

DWORD WINAPI UnplugSoon(void*) {
  Sleep(200);
  return EmuControl(TOVIK_EMU_UNPLUG, kAdapterIds[0]) ? 0 : 1;
}

// An adapter that leaves in the middle of an exchange fails that exchange's
// request (516, "Driver IO failed", with a system text or the code's number
// first, never ": " alone), as on POSIX; the next exchange cannot open it.
TEST_F(TransportTest, AdapterLostDuringAnExchangeFailsItsRequest) {
  ASSERT_TRUE(EmuControl(TOVIK_EMU_STALL, kAdapterIds[0], 1));
  HANDLE unplugger = CreateThread(nullptr, 0, &UnplugSoon, nullptr, 0, nullptr);
  ASSERT_NE(unplugger, nullptr);
  CommandPacket packet;
  Command(packet, 0x0700, 3, 6);
  const DWORD started = GetTickCount();
  EXPECT_FALSE(Tovik_Command(packet, paths_[0].c_str(), packet));
  EXPECT_LT(GetTickCount() - started, 900u) << "the request waited for its time-out";
  WaitForSingleObject(unplugger, INFINITE);
  CloseHandle(unplugger);
  LastErrorView error = ReadLastError();
  EXPECT_EQ(error.code, 516);
  std::string message = error.message;
  const std::string suffix = ": Driver IO failed";
  ASSERT_GT(message.size(), suffix.size()) << message;
  EXPECT_EQ(message.substr(message.size() - suffix.size()), suffix);
  EXPECT_NE(message.rfind(": ", 0), 0u) << message;

  Command(packet, 0x0700, 3, 6);
  EXPECT_FALSE(Tovik_Command(packet, paths_[0].c_str(), packet));
  error = ReadLastError();
  EXPECT_EQ(error.code, 515) << error.message;
}

TEST_F(TransportTest, RefusedRequestReportsDriverIoFailedWithTheSystemText) {
  // Another client holds the adapter, outside the library's serialisation.
  HANDLE other = CreateFileA(paths_[1].c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  CommandPacket packet;
  Command(packet, 0x0700, 3, 6);
  EXPECT_FALSE(Tovik_Command(packet, paths_[1].c_str(), packet));
  const LastErrorView error = ReadLastError();
  // Wine reports the refused open as done, so the refusal shows on the request.
  EXPECT_TRUE(error.code == 515 || error.code == 516) << error.code;
  const std::string message = error.message;
  EXPECT_EQ(message.rfind(SystemText(ERROR_SHARING_VIOLATION), 0), 0u) << message;
  CloseHandle(other);
  EXPECT_TRUE(Tovik_Command(packet, paths_[1].c_str(), packet));
}

}  // namespace
}  // namespace lodera

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  lodera::LibraryLoad();
  const int result = RUN_ALL_TESTS();
  lodera::LibraryUnload();
  return result;
}
