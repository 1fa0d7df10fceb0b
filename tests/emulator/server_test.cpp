// The emulated adapters behind their sockets, reached through the platform's
// own driver client (platform::Device) and discovery, as the library does.
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "device/opcodes.h"
#include "emulator.h"
#include "platform/device_io.h"
#include "platform/device_list.h"
#include "platform/folders.h"
#include "platform/posix/syscalls.h"
#include "support/test_env.h"

namespace {

using lodera::platform::Device;
using lodera::platform::IoResult;
using lodera::platform::IoStatus;
using lodera::platform::ListAdapterPaths;
using lodera::test::HexBytes;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kCode = lodera::tovik::kControlCode;

// Send length 3, reply length 4, then the zero byte and opcode 0x0800 with its high byte first.
// The id query below differs in its opcode and in asking for 6 bytes.
const Bytes kVersionQuery = {0x03, 0x00, 0x04, 0x00, 0x00, 0x08, 0x00};
const Bytes kIdQuery = {0x03, 0x00, 0x06, 0x00, 0x00, 0x07, 0x00};

// Two adapters serve each test. The first is given no name or version and comes up as tovik00 with
// 0x0200; its id 1000 reads as 03 E8 in replies. The second is zeta, with id 0x7D0 and version
// 0x0105.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = lodera::test::StartEmulator(env_, {"id=1000", "id=0x7D0,fw=0x0105,name=zeta"});
  }

  std::string Path(const std::string& name) { return env_.device_dir() + "/" + name; }

  // One exchange on its own device, as the library makes it.
  IoResult Exchange(const std::string& name, const Bytes& input, std::uint8_t* out,
                    std::uint32_t out_size, std::uint32_t timeout_ms = 1000) {
    // The device closes when this function returns, which frees the adapter for the next open. A
    // test that already holds the adapter must call Control on its own device instead.
    auto device = Device::Open(Path(name).c_str());
    EXPECT_TRUE(device.ok()) << name << ": open failed with errno " << device.error();
    // EXPECT_TRUE does not stop the test, so a failed open has to leave here before the device is
    // used.
    if (!device.ok()) return IoResult{};
    return device->Control(kCode, input.data(), static_cast<std::uint32_t>(input.size()), out,
                           out_size, timeout_ms);
  }

  std::string Ctl(const std::string& line) { return emu_->Control(line); }

  lodera::test::TestEnvironment env_;
  // Declared after `env_` and so destroyed before it: the emulator goes while the environment
  // still exists.
  std::unique_ptr<tovik::emu::Emulator> emu_;
};

TEST_F(ServerTest, KeptLogIsCompleteOnceTheReplyHasArrived) {
  std::array<std::uint8_t, 4> out{};
  IoResult r = Exchange("tovik00", kVersionQuery, out.data(), 4);
  ASSERT_EQ(r.status, IoStatus::Completed);
  EXPECT_EQ(r.bytes_returned, 4u);
  EXPECT_EQ(HexBytes(out.data(), 4), "08 00 02 00");
  // The lines follow the reply, but under the lock that LogLines takes.
  EXPECT_EQ(emu_->LogLines(),
            (std::vector<std::string>{"tovik00 > 03 00 04 00 00 08 00", "tovik00 < 08 00 02 00"}));

  r = Exchange("zeta", kIdQuery, out.data(), 4);  // a smaller buffer than the reply
  ASSERT_EQ(r.status, IoStatus::Completed);
  // The request asks for 6 bytes, but the client's buffer of 4 sets the limit.
  EXPECT_EQ(r.bytes_returned, 4u);
  EXPECT_EQ(HexBytes(out.data(), 4), "07 00 00 00");
  EXPECT_EQ(emu_->LogLines().back(), "zeta < 07 00 00 00");  // the driver sent only what fits
  emu_->ClearLog();
  EXPECT_TRUE(emu_->LogLines().empty());
}

// Only an emulator that is asked to keeps lines, and it keeps the newest
// within its limit.
TEST_F(ServerTest, KeptLogIsBoundedAndOnlyKeptWhenAsked) {
  // The limit holds one exchange of 51 characters but not a third line: 51 + 30 = 81. Older lines
  // drop out as new ones come, and after three exchanges just the last one's pair is left.
  emu_->LimitLog(60);  // two lines of a version query: 30 + 21 characters
  std::array<std::uint8_t, 6> out{};
  for (const Bytes* query : {&kVersionQuery, &kIdQuery, &kVersionQuery}) {
    ASSERT_EQ(Exchange("tovik00", *query, out.data(), 4).status, IoStatus::Completed);
  }
  EXPECT_EQ(emu_->LogLines(),
            (std::vector<std::string>{"tovik00 > 03 00 04 00 00 08 00", "tovik00 < 08 00 02 00"}));

  // A second emulator can share the device folder because its adapter has another name. It counts
  // the exchange in its statistics even though it keeps no lines.
  tovik::emu::Emulator quiet;
  ASSERT_TRUE(quiet.AddAdapter(tovik::emu::AdapterSpec{1, 0x0200, "quiet", ""}));
  ASSERT_TRUE(quiet.Start(env_.device_dir()));
  ASSERT_EQ(Exchange("quiet", kVersionQuery, out.data(), 4).status, IoStatus::Completed);
  EXPECT_TRUE(quiet.LogLines().empty());
  EXPECT_EQ(quiet.Stats("quiet").exchanges, 1u);
}

TEST_F(ServerTest, ReplyIsCopiedOnlyUpToTheOutputSize) {
  std::array<std::uint8_t, 8> out;
  // The fill value shows which bytes the exchange left alone: after three reply bytes, five must
  // still be AA.
  out.fill(0xAA);
  IoResult r = Exchange("zeta", kIdQuery, out.data(), 3);
  ASSERT_EQ(r.status, IoStatus::Completed);
  EXPECT_EQ(r.bytes_returned, 3u);
  EXPECT_EQ(HexBytes(out.data(), 8), "07 00 00 AA AA AA AA AA");
  // A reply length of 0 completes with no bytes.
  r = Exchange("zeta", {0x05, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x07}, out.data(), 0);
  EXPECT_EQ(r.status, IoStatus::Completed);
  EXPECT_EQ(r.bytes_returned, 0u);
  // The delay of 7 proves that the request was carried out although it returned nothing. The first
  // 35 characters end just after the delay, inside the next field's name.
  EXPECT_EQ(Ctl("state zeta").substr(0, 35), "id=0x000007D0 fw=0x0105 delay=7 mod");
}

TEST_F(ServerTest, OneClientAtATime) {
  auto first = Device::Open(Path("tovik00").c_str());
  ASSERT_TRUE(first.ok());
  auto second = Device::Open(Path("tovik00").c_str());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), static_cast<std::uint32_t>(EBUSY));
  // The error is reported twice, in the result and in errno, and both must agree.
  EXPECT_EQ(errno, EBUSY);
  // The other adapter is not affected.
  EXPECT_TRUE(Device::Open(Path("zeta").c_str()).ok());
  // The first client still owns its adapter.
  std::array<std::uint8_t, 4> out{};
  EXPECT_EQ(first->Control(kCode, kVersionQuery.data(), 7, out.data(), 4, 1000).status,
            IoStatus::Completed);
  first = Device();  // closes it

  // A new client right after the close is accepted, every time: the adapter
  // notices that its previous client has gone before refusing anyone.
  for (int i = 0; i < 200; ++i) {
    auto next = Device::Open(Path("tovik00").c_str());
    ASSERT_TRUE(next.ok()) << "open " << i << " failed with errno " << next.error();
  }
  tovik::emu::AdapterStats stats = emu_->Stats("tovik00");
  EXPECT_EQ(stats.refused, 1u);
  // The first client and the 200 of the loop. The refused one is left out here, though it counts
  // towards `max_clients`.
  EXPECT_EQ(stats.connections, 201u);
  EXPECT_EQ(stats.max_clients, 2u);  // the refused client was connected too
  EXPECT_EQ(stats.exchanges, 1u);
  EXPECT_EQ(Ctl("stats tovik00"), "exchanges=1 connections=201 refused=1 max_clients=2 failed=0");
}

// A client may send its request before it reads the open answer: the request
// waits in the new connection and is answered after the open answer. Sent to
// an adapter that is busy, it is dropped unseen with the connection.
TEST_F(ServerTest, RequestSentBeforeTheOpenAnswerIsServed) {
  // Connects without platform::Device, so that the test itself decides when to read the open
  // answer. SOCK_SEQPACKET keeps message boundaries: each recv returns one whole message.
  auto raw_connect = [&](const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", Path(name).c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  // Two little-endian 32-bit values come before the driver's input: 0x00220000 and the output size
  // 4.
  Bytes request = {0x00, 0x00, 0x22, 0x00, 0x04, 0x00, 0x00, 0x00};  // control code, 4 bytes out
  request.insert(request.end(), kVersionQuery.begin(), kVersionQuery.end());
  auto receive = [](int fd) {
    std::array<std::uint8_t, 64> message{};
    ssize_t n = ::recv(fd, message.data(), message.size(), 0);
    // A closed connection gives n = 0 and so an empty string, which keeps it apart from a failed
    // recv.
    return n < 0 ? std::string("error") : HexBytes(message.data(), static_cast<std::size_t>(n));
  };

  // Must stay open through the loop, or zeta would accept the second connection.
  auto held = Device::Open(Path("zeta").c_str());  // zeta is busy
  ASSERT_TRUE(held.ok());
  for (const char* name : {"tovik00", "zeta"}) {
    int fd = raw_connect(name);
    // To the busy adapter the send may come too late and fail: the answer
    // is there either way.
    const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (std::string(name) == "tovik00") {
      ASSERT_EQ(sent, static_cast<ssize_t>(request.size()));
      EXPECT_EQ(receive(fd), "00 00 00 00");              // open answer: accepted
      EXPECT_EQ(receive(fd), "00 00 00 00 08 00 02 00");  // status, then the reply
    } else {
      EXPECT_EQ(receive(fd), "10 00 00 00");  // EBUSY
      EXPECT_EQ(receive(fd), "");             // closed
    }
    ::close(fd);
  }
  EXPECT_EQ(emu_->Stats("tovik00").exchanges, 1u);
  // Zero although a request was sent to it: the holder made no exchange, and the refused client's
  // request was not run.
  EXPECT_EQ(emu_->Stats("zeta").exchanges, 0u);
  EXPECT_EQ(emu_->Stats("zeta").refused, 1u);
}

TEST_F(ServerTest, OpenReportsTheSystemsError) {
  using lodera::platform::SysCall;
  namespace seam = lodera::platform::testing;
  struct Case {
    SysCall call;
    int error;
  };
  // One failure while creating the socket and one while connecting, so both steps of an open are
  // seen to pass on their own error.
  for (Case c : {Case{SysCall::kSocket, EMFILE}, Case{SysCall::kConnect, ECONNREFUSED}}) {
    seam::FailNextCall(c.call, c.error);
    auto device = Device::Open(Path("tovik00").c_str());
    // Also removes a failure that was not used up, which would otherwise hit the next open.
    seam::ClearInjectedFailures();
    EXPECT_FALSE(device.ok());
    EXPECT_EQ(device.error(), static_cast<std::uint32_t>(c.error));
  }
  // 120 characters on their own exceed what sun_path can hold, whatever the folder's length.
  const std::string too_long = env_.device_dir() + "/" + std::string(120, 'x');
  auto device = Device::Open(too_long.c_str());
  EXPECT_EQ(device.error(), static_cast<std::uint32_t>(ENAMETOOLONG));
  EXPECT_TRUE(Device::Open(Path("tovik00").c_str()).ok());  // nothing left behind
}

TEST_F(ServerTest, StalledReplyTimesOutAndNeverLands) {
  // The stall is three times the 200 ms timeout below, so the client gives up long before the
  // reply is due.
  ASSERT_EQ(Ctl("stall tovik00 600"), "ok");
  std::array<std::uint8_t, 16> out;
  out.fill(0xAA);
  auto device = Device::Open(Path("tovik00").c_str());
  ASSERT_TRUE(device.ok());
  auto start = std::chrono::steady_clock::now();
  IoResult r = device->Control(kCode, kVersionQuery.data(), 7, out.data(), 4, 200);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, IoStatus::TimedOut);
  EXPECT_EQ(r.error, static_cast<std::uint32_t>(ETIMEDOUT));
  EXPECT_EQ(errno, ETIMEDOUT);
  // The bound sits 10 ms under the timeout to allow for timer rounding.
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  EXPECT_FALSE(device->valid());  // closed, so the late reply has nowhere to go
  // A timed-out device is not reopened behind the caller's back: further calls fail until a new
  // one is opened.
  EXPECT_EQ(device->Control(kCode, kVersionQuery.data(), 7, out.data(), 4, 200).status,
            IoStatus::Failed);

  // A new client is served at once and gets its own answer, not the late one.
  ASSERT_EQ(Ctl("stall tovik00 0"), "ok");
  std::array<std::uint8_t, 6> id{};
  IoResult next = Exchange("tovik00", kIdQuery, id.data(), 6);
  ASSERT_EQ(next.status, IoStatus::Completed);
  EXPECT_EQ(HexBytes(id.data(), 6), "07 00 00 00 03 E8");
  // Waits past the 600 ms stall, so that a late reply would have reached `out` by now. `out` has
  // to outlive this wait for the check to mean anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  for (std::uint8_t b : out) EXPECT_EQ(b, 0xAA);
  // The timeout closed the connection, so the next client found the adapter free.
  EXPECT_EQ(emu_->Stats("tovik00").refused, 0u);
  // The held-back exchange is logged when its reply is dropped, before the
  // next one.
  EXPECT_EQ(
      emu_->LogLines(),
      (std::vector<std::string>{"tovik00 > 03 00 04 00 00 08 00", "tovik00 < 08 00 02 00",
                                "tovik00 > 03 00 06 00 00 07 00", "tovik00 < 07 00 00 00 03 E8"}));
}

TEST_F(ServerTest, StalledReplyStillArrivesWithinTheTimeout) {
  // Well below the 1000 ms that Exchange allows by default.
  ASSERT_EQ(Ctl("stall zeta 100"), "ok");
  std::array<std::uint8_t, 4> out{};
  auto start = std::chrono::steady_clock::now();
  IoResult r = Exchange("zeta", kVersionQuery, out.data(), 4);
  EXPECT_EQ(r.status, IoStatus::Completed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
  EXPECT_EQ(HexBytes(out.data(), 4), "08 00 01 05");
}

TEST_F(ServerTest, DriverFailuresCarryTheirErrno) {
  std::array<std::uint8_t, 4> out{};
  // The setting stays until it is cleared with 0, and its number arrives unchanged as both the
  // result's error and errno.
  ASSERT_EQ(Ctl("io-error tovik00 5"), "ok");
  IoResult r = Exchange("tovik00", kVersionQuery, out.data(), 4);
  EXPECT_EQ(r.status, IoStatus::Failed);
  EXPECT_EQ(r.error, 5u);
  EXPECT_EQ(errno, 5);
  ASSERT_EQ(Ctl("io-error tovik00 0"), "ok");
  EXPECT_EQ(Exchange("tovik00", kVersionQuery, out.data(), 4).status, IoStatus::Completed);

  // Any other control code is refused by the driver.
  auto device = Device::Open(Path("tovik00").c_str());
  ASSERT_TRUE(device.ok());
  r = device->Control(0x220004, kVersionQuery.data(), 7, out.data(), 4, 1000);
  EXPECT_EQ(r.status, IoStatus::Failed);
  EXPECT_EQ(r.error, static_cast<std::uint32_t>(EINVAL));
  // The injected error and the refused control code; the good exchange between them does not
  // count.
  EXPECT_EQ(emu_->Stats("tovik00").failed_replies, 2u);
}

TEST_F(ServerTest, AdapterFailureCodesAreNotDriverFailures) {
  std::array<std::uint8_t, 4> out{};
  IoResult r = Exchange("tovik00", {0x03, 0x00, 0x04, 0x00, 0x00, 0x0A, 0x00}, out.data(), 4);
  // The exchange itself worked, so the status is Completed and the refusal is in the reply bytes.
  // A caller has to check both.
  EXPECT_EQ(r.status, IoStatus::Completed);
  // Four bytes were asked, but a refusal is two long, so only `bytes_returned` tells where the
  // reply ends.
  EXPECT_EQ(HexBytes(out.data(), r.bytes_returned), "0A 01");
  EXPECT_EQ(emu_->Stats("tovik00").failed_replies, 1u);
}

TEST_F(ServerTest, UnplugAndReplug) {
  // Kept open across the unplugging, to see what happens to a client in the middle of its session.
  auto held = Device::Open(Path("tovik00").c_str());
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(Ctl("unplug tovik00"), "ok");
  // An unplugged adapter vanishes from discovery as well, so opening its path gives ENOENT and not
  // a refusal.
  EXPECT_EQ(ListAdapterPaths(32), std::vector<std::string>{Path("zeta")});
  auto gone = Device::Open(Path("tovik00").c_str());
  EXPECT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), static_cast<std::uint32_t>(ENOENT));
  // The client that held it is dropped: its next exchange fails.
  std::array<std::uint8_t, 4> out{};
  EXPECT_EQ(held->Control(kCode, kVersionQuery.data(), 7, out.data(), 4, 1000).status,
            IoStatus::Failed);

  ASSERT_EQ(Ctl("replug tovik00"), "ok");
  EXPECT_EQ(ListAdapterPaths(32), (std::vector<std::string>{Path("tovik00"), Path("zeta")}));
  // The old holder is still in scope, but its connection was dropped, so it does not block this
  // client.
  EXPECT_EQ(Exchange("tovik00", kVersionQuery, out.data(), 4).status, IoStatus::Completed);
  EXPECT_EQ(Ctl("replug tovik00"), "ok");  // already there
}

// A client whose exchange an unplug ends, and that asks again at once, finds
// the adapter gone: never a listener that resets it, which reads as a driver
// that has stopped.
TEST_F(ServerTest, AClientEndedByAnUnplugFindsTheAdapterGone) {
  ASSERT_EQ(Ctl("stall tovik00 10000"), "ok");
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const auto before = emu_->Stats("tovik00").exchanges;
    int reopened = 0;
    std::thread client([&] {
      std::array<std::uint8_t, 4> out{};
      auto device = Device::Open(Path("tovik00").c_str());
      if (!device.ok()) return;
      device->Control(kCode, kVersionQuery.data(), 7, out.data(), 4, 10000);
      auto again = Device::Open(Path("tovik00").c_str());
      reopened = again.ok() ? 0 : static_cast<int>(again.error());
    });
    while (emu_->Stats("tovik00").exchanges == before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(Ctl("unplug tovik00"), "ok");
    client.join();
    EXPECT_EQ(reopened, ENOENT) << std::strerror(reopened);
    ASSERT_EQ(Ctl("replug tovik00"), "ok");
  }
}

TEST_F(ServerTest, DfuMakesTheAdapterLeave) {
  std::array<std::uint8_t, 4> out{};
  // Opcode 0x0600 with a reply length of 0, so success shows in the status alone.
  IoResult r = Exchange("zeta", {0x03, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00}, out.data(), 0);
  EXPECT_EQ(r.status, IoStatus::Completed);  // the reply goes out before it leaves
  std::string state = Ctl("state zeta");
  EXPECT_NE(state.find("dfu=yes plugged=no"), std::string::npos) << state;
  EXPECT_EQ(ListAdapterPaths(32), std::vector<std::string>{Path("tovik00")});
  EXPECT_FALSE(Device::Open(Path("zeta").c_str()).ok());

  // Replugging undoes both effects: the adapter leaves dfu and its socket is back.
  ASSERT_EQ(Ctl("replug zeta"), "ok");
  state = Ctl("state zeta");
  EXPECT_NE(state.find("dfu=no plugged=yes"), std::string::npos) << state;
  EXPECT_EQ(Exchange("zeta", kVersionQuery, out.data(), 4).status, IoStatus::Completed);
}

TEST_F(ServerTest, OversizedAndShortRequestMessages) {
  // Raw messages that no library sends: the driver answers with a status.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, Path("tovik00").c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::uint8_t buffer[16];
  // The open answer has to be read first, or the loop's first recv would return it in place of a
  // status.
  ASSERT_EQ(::recv(fd, buffer, sizeof buffer, 0), 4);
  struct Case {
    std::size_t size;
    int status;
  };
  // Three bytes cannot hold the control code and output size. Both messages go over one
  // connection, so the first error must not close it.
  for (Case c : {Case{3, EINVAL}, Case{70000, EMSGSIZE}}) {
    std::vector<std::uint8_t> message(c.size, 0);
    // Gives the large message the control code 0x00220000, so that its size is the only thing
    // wrong.
    if (c.size >= 4) message[2] = 0x22;
    ASSERT_EQ(::send(fd, message.data(), message.size(), 0), static_cast<ssize_t>(c.size));
    ASSERT_EQ(::recv(fd, buffer, sizeof buffer, 0), 4) << c.size;
    // Comparing the lowest byte is enough, since both error numbers are below 256.
    EXPECT_EQ(buffer[0], c.status) << c.size;
  }
  ::close(fd);
}

// Control lines from several threads while a client exchanges: each caller
// gets its own answer, and every line has taken effect when it returns.
TEST_F(ServerTest, ControlFromManyThreadsWhileServing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 100; ++i) {
        // The threads use separate addresses: thread t writes from t * 1000 to t * 1000 + 99. For
        // t = 2 and i = 5, word 205 goes to address 2005 and must be read back as 00CD.
        std::string address = std::to_string(t * 1000 + i);
        std::string word = std::to_string(t * 100 + i);
        char expected[8];
        std::snprintf(expected, sizeof expected, "%04X", t * 100 + i);
        ASSERT_EQ(Ctl("poke zeta 1 " + address + " " + word), "ok");
        ASSERT_EQ(Ctl("peek zeta 1 " + address + " 1"), expected);
      }
    });
  }
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(Exchange("tovik00", kVersionQuery, out.data(), 4).status, IoStatus::Completed);
  }
  for (std::thread& thread : threads) thread.join();
  // The control lines are not counted as exchanges.
  EXPECT_EQ(emu_->Stats("tovik00").exchanges, 100u);
}

TEST(DiscoveryTest, ListsSocketsInByteOrderUpToTheLimit) {
  lodera::test::TestEnvironment env;
  tovik::emu::Emulator emu;
  // Added out of order, and with both cases of one letter: in byte order "B" (0x42) comes before
  // "a" (0x61), which a locale's order might reverse.
  for (const char* name : {"b", "B", "tovik10", "a", "tovik02"}) {
    ASSERT_TRUE(emu.AddAdapter(tovik::emu::AdapterSpec{1, 0x0200, name, ""}));
  }
  ASSERT_TRUE(emu.Start(env.device_dir()));
  // Neither this plain file nor the directory beside it may be listed, as only sockets count as
  // adapters.
  std::ofstream(env.device_dir() + "/c-not-a-socket") << "x";
  ::mkdir((env.device_dir() + "/d-directory").c_str(), 0755);
  const std::string d = env.device_dir() + "/";
  EXPECT_EQ(ListAdapterPaths(32),
            (std::vector<std::string>{d + "B", d + "a", d + "b", d + "tovik02", d + "tovik10"}));
  // The limit keeps the first names in sorted order.
  EXPECT_EQ(ListAdapterPaths(2), (std::vector<std::string>{d + "B", d + "a"}));
  EXPECT_TRUE(ListAdapterPaths(0).empty());
  emu.Stop();
  EXPECT_TRUE(ListAdapterPaths(32).empty());  // the sockets went with the emulator

  ::setenv("TOVIK_DEVICE_DIR", (env.root() + "/missing").c_str(), 1);
  // A folder that does not exist gives an empty list, the same as one without adapters.
  EXPECT_TRUE(ListAdapterPaths(32).empty());
}

TEST(FoldersTest, CommonDocumentsFolder) {
  lodera::test::TestEnvironment env;
  std::string folder;
  ASSERT_TRUE(lodera::platform::CommonDocumentsFolder(folder));
  EXPECT_EQ(folder, env.documents_dir());
  ::unsetenv("LODERA_COMMON_DOCUMENTS");
  ASSERT_TRUE(lodera::platform::CommonDocumentsFolder(folder));
  // With the variable unset the fixed folder takes over and replaces the string's earlier content.
  EXPECT_EQ(folder, "/etc/lodera");
  EXPECT_EQ(lodera::platform::PathSeparator(), '/');
}

// The control parser that tovik-emu shares: answers for good and bad lines.
TEST_F(ServerTest, ControlLines) {
  struct Case {
    const char* line;
    const char* answer;
  };
  // The lines run in order on one emulator, so later answers rest on earlier pokes: the peek after
  // the refused poke must still show zeros, and 65534 is 0xFFFE in decimal. Numbers may be decimal
  // or hexadecimal, and extra spaces are ignored.
  const Case cases[] = {
      // Memory ends at 0xFFFF: a poke past it is refused whole, not wrapped to 0.
      {"poke tovik00 0 0xFFFE 0x1234 0xABCD 7",
       "error: 3 words from 0xFFFE pass the end of memory (0xFFFF)"},
      {"peek tovik00 0 0xFFFE 2", "0000 0000"},
      {"poke tovik00 0 0xFFFE 0x1234 0xABCD", "ok"},
      {"peek tovik00 0 0xFFFE 2", "1234 ABCD"},
      {"peek tovik00 0 65534 1", "1234"},
      {"peek tovik00 1 0xFFFE 1", "0000"},
      {"xap tovik00 16 stopped", "ok"},
      {"fail-read tovik00 0x10", "ok"},
      {"fail-read tovik00 off", "ok"},
      {"bad-echo zeta on", "ok"},
      {"stall zeta 0", "ok"},
      {"  stats   zeta  ", "exchanges=0 connections=0 refused=0 max_clients=0 failed=0"},
      {"", "error: empty command"},
      {"frobnicate tovik00", "error: unknown command frobnicate"},
      {"peek nobody 0 0 1", "error: no adapter nobody"},
      {"peek tovik00 17 0 1", "error: bad device 17"},
      {"peek tovik00 0 0x10000 1", "error: bad address 0x10000"},
      {"peek tovik00 0 0 0", "error: bad count 0"},
      {"peek tovik00 0 0", "error: usage: peek NAME DEVICE ADDRESS COUNT"},
      {"poke tovik00 0 0 0x10000", "error: bad word 0x10000"},
      {"poke tovik00 0 0", "error: usage: poke NAME DEVICE ADDRESS WORD..."},
      {"xap tovik00 0 sleeping", "error: usage: xap NAME DEVICE running|stopped"},
      {"bad-echo zeta maybe", "error: usage: bad-echo NAME on|off"},
      {"stall zeta -1", "error: bad number -1"},
      {"quit now", "error: usage: quit"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ctl(c.line), c.answer) << c.line;
  EXPECT_EQ(Ctl("peek tovik00 0 0x10 1"), "0000");  // a failed poke wrote nothing
  // The table's "quit now" was refused and must not have set the flag; only the exact command
  // does.
  EXPECT_FALSE(emu_->QuitRequested());
  EXPECT_EQ(Ctl("quit"), "ok");
  EXPECT_TRUE(emu_->QuitRequested());
}

TEST_F(ServerTest, FaultsReachTheWire) {
  std::array<std::uint8_t, 16> out{};
  ASSERT_EQ(Ctl("xap zeta 0 stopped"), "ok");
  ASSERT_EQ(Ctl("bad-echo zeta on"), "ok");
  IoResult r = Exchange("zeta", {0x03, 0x00, 0x04, 0x00, 0x00, 0x04, 0x00}, out.data(), 4);
  ASSERT_EQ(r.status, IoStatus::Completed);
  // Both settings show in one reply: 05 is the altered echo of opcode 04, and the final 01 the
  // stopped state.
  EXPECT_EQ(HexBytes(out.data(), 4), "05 00 00 01");

  ASSERT_EQ(Ctl("poke zeta 0 0x20 0x4242"), "ok");
  ASSERT_EQ(Ctl("fail-read zeta 0x20"), "ok");
  // A batch of one read: 7 bytes sent, 8 asked (6 + 2), then the zero byte, opcode 0x0100, address
  // 0x0020 and a count of 1.
  const Bytes read = {0x07, 0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x20, 0x00, 0x01};
  r = Exchange("zeta", read, out.data(), 8);
  // The second byte marks the failed read, and its word is zero instead of the 4242 just poked.
  EXPECT_EQ(HexBytes(out.data(), r.bytes_returned), "01 01 00 20 00 01 00 00");
  ASSERT_EQ(Ctl("fail-read zeta off"), "ok");
  r = Exchange("zeta", read, out.data(), 8);
  EXPECT_EQ(HexBytes(out.data(), r.bytes_returned), "01 00 00 20 00 01 42 42");
}

TEST(ImageTest, ImageLoadsLittleEndianWordsIntoDeviceZero) {
  lodera::test::TestEnvironment env;
  // The low byte comes first in an image, unlike in requests: 34 12 is the word 0x1234.
  std::ofstream("image.bin", std::ios::binary) << std::string("\x34\x12\xCD\xAB", 4);
  auto emu = lodera::test::StartEmulator(env, {"id=7,image=image.bin"});
  // The third word lies past the image and stays 0.
  EXPECT_EQ(emu->Control("peek tovik00 0 0 3"), "1234 ABCD 0000");

  // One byte is half a word, so this image is refused.
  std::ofstream("odd.bin", std::ios::binary) << std::string("\x01", 1);
  tovik::emu::Emulator other;
  std::string error;
  EXPECT_FALSE(other.AddAdapter(tovik::emu::AdapterSpec{1, 0x200, "", "odd.bin"}, &error));
  EXPECT_FALSE(other.AddAdapter(tovik::emu::AdapterSpec{1, 0x200, "", "missing.bin"}, &error));
  // The same string served two failing calls and holds the message of the later one.
  EXPECT_EQ(error, "cannot read image missing.bin");
}

TEST(AdapterSpecTest, ParsesTheCommandLineForm) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t id;
    std::uint16_t fw;
    const char* name;
  };
  // Only the id is required; the version falls back to 0x0200 and the fields may come in either
  // order. 0xFFFFFFFF is the largest id, and one more is refused rather than wrapped to 0; 0x10000
  // is likewise too big for the 16-bit version.
  const Case cases[] = {
      {"id=1000", true, 1000, 0x0200, ""},
      {"id=0xFFFFFFFF,fw=0x0105,name=left", true, 0xFFFFFFFF, 0x0105, "left"},
      {"fw=9,id=12", true, 12, 9, ""},
      {"fw=0x0105", false, 0, 0, ""},
      {"id=0x100000000", false, 0, 0, ""},
      {"id=12,fw=0x10000", false, 0, 0, ""},
      {"id=12,name=a/b", false, 0, 0, ""},
      {"id=12,colour=red", false, 0, 0, ""},
      {"id=12,", false, 0, 0, ""},
      {"id=-1", false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so that no value is carried over from the line before.
    tovik::emu::AdapterSpec spec;
    std::string error;
    ASSERT_EQ(tovik::emu::ParseAdapterSpec(c.text, spec, error), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.text;
      // After a refusal only the message is checked; the content of `spec` is left open.
      continue;
    }
    EXPECT_EQ(spec.id, c.id) << c.text;
    EXPECT_EQ(spec.firmware, c.fw) << c.text;
    EXPECT_EQ(spec.name, c.name) << c.text;
  }
}

}  // namespace
