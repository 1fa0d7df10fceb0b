// Tovik_Command against the emulated adapter: the envelope on the wire, the
// failures with their combined texts, and the time-out that must leave the
// caller's buffer alone.
#include "device_fixture.h"
// (keep first)

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <lodera/spifns.h>

#include "api/error_codes.h"
#include "api/last_error.h"
#include "device/byte_order.h"
#include "device/opcodes.h"
#include "device/port_registry.h"
#include "device/transport.h"
#include "platform/device_list.h"
#include "platform/posix/syscalls.h"
#include "support/emu_process.h"

namespace lodera::test {
namespace {

// A firmware-version query with junk where the transport must write.
CommandPacket VersionQuery() {
  CommandPacket packet;
  std::memset(packet.bytes, 0xAA, sizeof packet.bytes);
  packet.SetSendLength(3);
  packet.SetReplyLength(4);
  packet.SetOpcode(tovik::kOpFirmwareVersion);
  return packet;
}

// "<system text>: <words>", the system text non-empty and first.
void ExpectCombinedText(int code, const char* words) {
  const LastErrorView error = ReadLastError();
  EXPECT_EQ(error.code, code);
  const std::string message = error.message;
  const std::string tail = std::string(": ") + words;
  ASSERT_GT(message.size(), tail.size()) << message;
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
  EXPECT_NE(message.rfind(words, 0), 0u) << "system text missing: " << message;
}

// The system's text for `error` followed by the transport's words.
std::string SystemText(int error, const char* words) {
  return std::string(std::strerror(error)) + "\n: " + words;
}

// A client of the driver that bypasses the library: connected without
// waiting, so that it can also fill a listen queue.
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    error_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                 ? 0
                 : errno;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  int error() const { return error_; }
  // The driver's open answer, waiting at most `timeout_ms`; -1 when none came.
  long OpenAnswer(int timeout_ms = 5000) {
    std::uint8_t answer[4];
    for (int waited = 0; waited < timeout_ms; ++waited) {
      if (::recv(fd_, answer, sizeof answer, 0) == 4) return bytes::GetLe32(answer);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
  }

 private:
  int fd_ = -1;
  int error_ = 0;
};

class TransportTest : public DeviceTest {};

TEST_F(TransportTest, SendsTheEnvelopeWithByteFourZeroAndReadsTheReply) {
  StartAdapters({"id=1000,fw=0x0109"});
  CommandPacket packet = VersionQuery();
  ASSERT_TRUE(Tovik_Command(packet, DevicePath().c_str(), packet)) << ReadLastError().message;

  ASSERT_EQ(Requests(), std::vector<std::string>{"03 00 04 00 00 08 00"});
  EXPECT_EQ(packet.Word(7), 0x0109);  // reply byte 2 lands at offset 7
  EXPECT_EQ(packet.Word(5), tovik::kOpFirmwareVersion);
  // The header is the caller's: the exchange never writes bytes 0-4.
  EXPECT_EQ(packet.SendLength(), 3);
  EXPECT_EQ(packet.ReplyLength(), 4);
  EXPECT_EQ(packet.bytes[4], 0);
  // Nothing beyond the reply length was written.
  EXPECT_EQ(packet.bytes[9], 0xAA);
}

TEST_F(TransportTest, SeparateReplyBufferAndEmptyReply) {
  StartAdapters({"id=1000"});
  CommandPacket packet;
  packet.Clear();
  packet.SetSendLength(5);
  packet.SetReplyLength(0);
  packet.SetOpcode(tovik::kOpSetDelay);
  packet.SetWord(7, 0x0123);
  CommandPacket reply;
  std::memset(reply.bytes, 0x55, sizeof reply.bytes);
  ASSERT_TRUE(Tovik_Command(packet, DevicePath().c_str(), reply)) << ReadLastError().message;
  EXPECT_EQ(Requests(), std::vector<std::string>{"05 00 00 00 00 03 00 01 23"});
  for (std::uint8_t byte : reply.bytes) ASSERT_EQ(byte, 0x55);
}

// Lengths larger than the packet never move more than the packet holds: the
// driver gets the whole 1028-byte buffer and may answer into the 1023 bytes
// behind offset 5, never past them (AddressSanitizer watches the reads, the
// guard the writes).
TEST_F(TransportTest, LengthsBeyondThePacketAreCutToIt) {
  StartAdapters({"id=1000"});
  struct {
    CommandPacket packet;
    std::uint8_t guard[64];
  } request, reply;
  request.packet.Clear();
  request.packet.SetSendLength(0xFFFF);
  request.packet.SetReplyLength(0xFFFF);
  request.packet.SetOpcode(tovik::kOpFirmwareVersion);
  std::memset(reply.packet.bytes, 0x55, sizeof reply.packet.bytes);
  std::memset(reply.guard, 0x77, sizeof reply.guard);
  ASSERT_TRUE(Tovik_Command(request.packet, DevicePath().c_str(), reply.packet))
      << ReadLastError().message;

  const std::vector<std::string> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].size(), tovik::kPacketSize * 3 - 1);  // "XX " per byte
  for (std::uint8_t byte : reply.guard) ASSERT_EQ(byte, 0x77);
}

TEST_F(TransportTest, UnpluggedAdapterGives515WithTheSystemTextFirst) {
  StartAdapters({"id=1000"});
  Control("unplug tovik00");
  CommandPacket packet = VersionQuery();
  EXPECT_FALSE(Tovik_Command(packet, DevicePath().c_str(), packet));
  ExpectCombinedText(kErrOpenDriver, "Unable to open USB driver");
  EXPECT_EQ(packet.Word(7), 0xAAAA);
}

// The request goes out before the open answer is read; a busy adapter still
// fails the open with the refusal's own text, and never sees the request.
TEST_F(TransportTest, BusyAdapterFailsTheOpenAndNeverSeesTheRequest) {
  StartAdapters({"id=1000"});
  RawClient intruder(DevicePath());
  ASSERT_EQ(intruder.error(), 0);
  ASSERT_EQ(intruder.OpenAnswer(), 0);  // the adapter serves it now

  for (int i = 0; i < 20; ++i) {
    CommandPacket packet = VersionQuery();
    ASSERT_FALSE(Tovik_Command(packet, DevicePath().c_str(), packet));
    ASSERT_EQ(ReadLastError().code, kErrOpenDriver);
    ASSERT_EQ(std::string(ReadLastError().message), SystemText(EBUSY, "Unable to open USB driver"));
    ASSERT_EQ(packet.Word(7), 0xAAAA);
  }
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(emu_->Stats("tovik00").exchanges, 0u);
  EXPECT_EQ(emu_->Stats("tovik00").refused, 20u);
}

TEST_F(TransportTest, StalledReplyTimesOutAndNeverLandsLater) {
  StartAdapters({"id=1000,fw=0x0109"});
  Control("stall tovik00 1400");
  CommandPacket packet = VersionQuery();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Tovik_Command(packet, DevicePath().c_str(), packet));
  const auto waited = std::chrono::steady_clock::now() - start;
  RecordProperty(
      "timeout_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  ExpectCombinedText(kErrDriverIo, "Driver IO timed out");

  // The caller reuses its buffer; the adapter answers after the stall ends.
  std::memset(packet.bytes, 0x11, sizeof packet.bytes);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  for (std::uint8_t byte : packet.bytes) ASSERT_EQ(byte, 0x11);

  // The next exchange gets its own answer, not the dropped one.
  Control("stall tovik00 0");
  CommandPacket again = VersionQuery();
  ASSERT_TRUE(Tovik_Command(again, DevicePath().c_str(), again)) << ReadLastError().message;
  EXPECT_EQ(again.Word(7), 0x0109);
}

// An adapter that leaves in the middle of an exchange fails that exchange's
// request (516, "Driver IO failed", the system's text first), as it does on
// Windows; the next exchange then cannot open it (515).
TEST_F(TransportTest, AdapterLostDuringAnExchangeFailsItsRequest) {
  StartAdapters({"id=1000"});
  Control("stall tovik00 800");
  std::thread unplug([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Control("unplug tovik00");
  });
  CommandPacket packet = VersionQuery();
  EXPECT_FALSE(Tovik_Command(packet, DevicePath().c_str(), packet));
  unplug.join();
  ExpectCombinedText(kErrDriverIo, "Driver IO failed");
  CommandPacket again = VersionQuery();
  EXPECT_FALSE(Tovik_Command(again, DevicePath().c_str(), again));
  ExpectCombinedText(kErrOpenDriver, "Unable to open USB driver");
}

// Descriptors running out at the first stream: the listing of the adapters
// fails, which is an error of its own, not a machine without adapters that
// every later stream would be held to until the last one closed.
TEST_F(TransportTest, AListingThatFailsFailsTheStreamAndIsNotKept) {
  StartAdapters({"id=1000"});
  platform::testing::FailNextCall(platform::SysCall::kOpen, EMFILE);
  int handle = -1;
  EXPECT_EQ(spifns_stream_init(&handle), 1);
  platform::testing::ClearInjectedFailures();
  EXPECT_EQ(ReadLastError().message, SystemText(EMFILE, "Unable to list the adapters"));
  EXPECT_EQ(ReadLastError().code, kErrOpenDriver);
  EXPECT_EQ(spifns_count_streams(), 0);

  ASSERT_EQ(spifns_stream_init(&handle), 0) << ReadLastError().message;
  EXPECT_EQ(PortRegistry_Collect().size(), 1u);
  spifns_stream_close(handle);
}

TEST_F(TransportTest, NothingIsSentWithoutTheAdapterMutex) {
  StartAdapters({"id=1000"});
  platform::testing::FailNextCall(platform::SysCall::kRecordLock, ENOLCK);
  CommandPacket packet = VersionQuery();
  EXPECT_FALSE(Tovik_Command(packet, DevicePath().c_str(), packet));
  platform::testing::ClearInjectedFailures();
  ExpectCombinedText(kErrDriverIo, "Unable to obtain the adapter's mutex");
  EXPECT_EQ(emu_->Stats("tovik00").connections, 0u);
  EXPECT_TRUE(Requests().empty());

  // The mutex was not left held: the next exchange goes through.
  ASSERT_TRUE(Tovik_Command(packet, DevicePath().c_str(), packet)) << ReadLastError().message;
}

// Whether `pid` is in the stopped state, as /proc shows it, within 5 s.
bool WaitUntilStopped(pid_t pid) {
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat(stat_path);
    std::string line;
    std::getline(stat, line);
    // "pid (comm) S ...": the state follows the last ')'.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A driver that has stopped accepting: every exchange still ends within
// about its time-out, first because the open answer does not come, then at
// once because the listen queue is full; and they work again as soon as the
// driver goes on.
TEST_F(TransportTest, StoppedDriverFailsEveryExchangeInBoundedTime) {
  EmulatorProcess emu;
  std::string error;
  ASSERT_TRUE(emu.Start({"--dir", env_.device_dir(), "--adapter", "id=1000"}, &error)) << error;
  const std::string path = DevicePath();
  CommandPacket packet = VersionQuery();
  ASSERT_TRUE(Tovik_Command(packet, path.c_str(), packet)) << ReadLastError().message;
  emu.Signal(SIGSTOP);
  // kill() returns before a driver running on another core has stopped; the
  // first exchanges must meet a driver that is stopped already.
  ASSERT_TRUE(WaitUntilStopped(emu.pid())) << "tovik-emu did not stop";

  using Clock = std::chrono::steady_clock;
  auto exchange_fails_in_time = [&](const char* system_text) {
    CommandPacket query = VersionQuery();
    const auto start = Clock::now();
    EXPECT_FALSE(Tovik_Command(query, path.c_str(), query));
    const auto spent = Clock::now() - start;
    EXPECT_LT(spent, std::chrono::milliseconds(1500));
    EXPECT_EQ(ReadLastError().code, kErrOpenDriver);
    EXPECT_EQ(std::string(ReadLastError().message).rfind(system_text, 0), 0u)
        << ReadLastError().message;
    return spent;
  };
  constexpr int kExchanges = 70;
  constexpr int kWaitingForTheAnswer = 3;
  for (int i = 0; i < kWaitingForTheAnswer; ++i) {
    const auto spent = exchange_fails_in_time(std::strerror(ETIMEDOUT));
    EXPECT_GE(spent, std::chrono::milliseconds(900));
  }
  // Each of those left a connection in the listen queue; fill the rest of it
  // with clients of our own rather than with a second of waiting each.
  std::vector<std::unique_ptr<RawClient>> queued;
  while (queued.size() < 1000) {
    queued.push_back(std::make_unique<RawClient>(path));
    if (queued.back()->error() != 0) break;
  }
  ASSERT_EQ(queued.back()->error(), EAGAIN);
  for (int i = kWaitingForTheAnswer; i < kExchanges; ++i) {
    const auto spent = exchange_fails_in_time(std::strerror(EAGAIN));
    EXPECT_LT(spent, std::chrono::milliseconds(100)) << "a full queue fails the open at once";
  }
  queued.clear();

  emu.Signal(SIGCONT);
  // The driver first works off the connections that have gone meanwhile.
  bool worked = false;
  for (int i = 0; i < 50 && !worked; ++i) {
    CommandPacket query = VersionQuery();
    worked = Tovik_Command(query, path.c_str(), query);
    if (!worked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(worked) << ReadLastError().message;
  EXPECT_EQ(emu.Command("quit"), "ok");
}

// The adapter's mutex is named after its device path, so one adapter must
// have one path whichever way its directory is written.
TEST_F(TransportTest, OneAdapterHasOnePathHoweverItsDirectoryIsSpelled) {
  StartAdapters({"id=1000", "id=2000"});
  const std::string dir = env_.device_dir();
  const std::string link = env_.root() + "/devices-link";
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  // An entry that is a link to an adapter's socket names that adapter.
  ASSERT_EQ(::symlink((dir + "/tovik01").c_str(), (dir + "/tovik02").c_str()), 0);
  const std::vector<std::string> expected = {DevicePath("tovik00"), DevicePath("tovik01"),
                                             DevicePath("tovik01")};
  ASSERT_EQ(::chdir(env_.root().c_str()), 0);
  const std::string spellings[] = {dir,  dir + "/",  dir + "//",         dir + "/.",
                                   link, link + "/", dir + "/../devices"};
  for (const std::string& spelling : spellings) {
    ASSERT_EQ(::setenv("TOVIK_DEVICE_DIR", spelling.c_str(), 1), 0);
    EXPECT_EQ(platform::ListAdapterPaths(32), expected) << spelling;
  }
  // A relative override would name other adapters in every current
  // directory: it names none.
  for (const char* relative : {"devices", "./devices/", "devices-link"}) {
    ASSERT_EQ(::setenv("TOVIK_DEVICE_DIR", relative, 1), 0);
    EXPECT_EQ(platform::ListAdapterPaths(32), std::vector<std::string>{}) << relative;
  }
  ASSERT_EQ(::setenv("TOVIK_DEVICE_DIR", dir.c_str(), 1), 0);
}

}  // namespace
}  // namespace lodera::test
