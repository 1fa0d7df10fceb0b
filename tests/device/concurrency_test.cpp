// Two processes on one emulated adapter: exchanges never interleave, and the
// shared caches carry one process's knowledge of the adapter to the other.
#include "device_fixture.h"
// (keep first)

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "api/last_error.h"
#include "child_process.h"
#include "device/tovik.h"
#include "device/transport.h"
#include "device/variables.h"
#include "support/device_requests.h"

namespace lodera::test {
namespace {

constexpr const char* kGetDelay = "03 00 04 00 00 05 00";
constexpr int kExchanges = 2000;

// device_peer as a second process, driven line by line. Closing its input
// makes it quit cleanly, so that it gives up its holds before the test ends.
class PeerProcess {
 public:
  PeerProcess() : child_(ChildProcess::Start(LODERA_DEVICE_PEER)) {}
  ~PeerProcess() {
    if (child_ != nullptr) child_->CloseAndWait();
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool running() const { return child_ != nullptr; }
  void Send(const std::string& line) { child_->Send(line); }
  std::string Receive(int timeout_ms = 30000) {
    return child_->ReadLine(std::chrono::milliseconds(timeout_ms)).value_or("error: timed out");
  }
  std::string Ask(const std::string& line) {
    Send(line);
    return Receive();
  }

 private:
  std::unique_ptr<ChildProcess> child_;
};

class TwoProcessTest : public DeviceTest {};

TEST_F(TwoProcessTest, ExchangesFromTwoProcessesNeverOverlap) {
  StartAdapters({"id=1000,fw=0x0109"});
  PeerProcess peer;
  ASSERT_TRUE(peer.running());
  peer.Send("exchanges " + DevicePath() + " " + std::to_string(kExchanges));

  int failed = 0;
  for (int i = 0; i < kExchanges; ++i) {
    CommandPacket packet = FirmwareVersionQuery();
    if (!Tovik_Command(packet, DevicePath().c_str(), packet)) {
      ++failed;
      ADD_FAILURE() << ReadLastError().message;
      if (failed > 5) break;
    } else if (packet.Word(7) != 0x0109) {
      ++failed;
      ADD_FAILURE() << "reply of another exchange";
    }
  }
  EXPECT_EQ(peer.Receive(60000), "failed 0");
  EXPECT_EQ(failed, 0);

  const ::tovik::emu::AdapterStats stats = emu_->Stats("tovik00");
  EXPECT_EQ(stats.exchanges, 2u * kExchanges);
  EXPECT_EQ(stats.connections, 2u * kExchanges) << "one open per exchange";
  EXPECT_EQ(stats.refused, 0u);
  EXPECT_EQ(stats.max_clients, 1u);
}

TEST_F(TwoProcessTest, CachedDelayAndItsInvalidationReachTheOtherProcess) {
  StartAdapters({"id=1000,fw=0x0109", "id=2000"});
  PeerProcess peer;
  ASSERT_TRUE(peer.running());
  ASSERT_EQ(peer.Ask("create"), "ok");
  ASSERT_EQ(peer.Ask("select 1000"), "0");

  StreamPtr stream = SelectedStream("1000");
  ASSERT_EQ(Tovik_Stream_SetVar(stream.get(), "SPI_DELAY", "37"), 0) << ReadLastError().message;
  ClearLog();
  EXPECT_EQ(peer.Ask("getvar SPI_DELAY"), "37");
  EXPECT_EQ(peer.Ask("getvar SPICLOCK"), "196.232339");
  EXPECT_TRUE(Requests().empty()) << "the peer read the shared cache, not the adapter";

  // The other adapter's cache is its own.
  ASSERT_EQ(peer.Ask("select 2000"), "0");
  ClearLog();
  EXPECT_EQ(peer.Ask("getvar SPI_DELAY"), "0");
  EXPECT_EQ(CountRequests(kGetDelay, "tovik01"), 1);

  // A failed exchange in the peer invalidates the cache for this process.
  ASSERT_EQ(peer.Ask("select 1000"), "0");
  Control("stall tovik00 1300");
  EXPECT_EQ(peer.Ask("version"), "0 516");
  Control("stall tovik00 0");
  ClearLog();
  std::uint16_t delay = 0;
  ASSERT_EQ(Tovik_Stream_GetDelays(stream.get(), &delay), 0) << ReadLastError().message;
  EXPECT_EQ(delay, 37);
  EXPECT_EQ(CountRequests(kGetDelay), 1) << "asked the adapter again";
}

int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The trace library is switched on when it is loaded, so a peer started with
// OSTRANE_TRACE shows what the device layer reports to it.
TEST_F(TwoProcessTest, TraceLibraryGetsProfileSpansAndTheVersionLine) {
  StartAdapters({"id=1000,fw=0x0109"});
  const std::string trace = env_.root() + "/trace.txt";
  setenv("OSTRANE_TRACE", trace.c_str(), 1);
  {
    PeerProcess peer;
    unsetenv("OSTRANE_TRACE");
    ASSERT_TRUE(peer.running());
    ASSERT_EQ(peer.Ask("create"), "ok");
    ASSERT_EQ(peer.Ask("select 1000"), "0");
    Control("unplug tovik00");
    EXPECT_EQ(peer.Ask("version"), "0 515");
  }
  std::ifstream file(trace);
  std::stringstream text;
  text << file.rdbuf();
  // Discovery's id query, the version at selection, and the failed open:
  // each exchange is one span, closed also when the open failed, after
  // a span of its own for the wait for the adapter's mutex.
  EXPECT_EQ(Count(text.str(), "profile start Tovik_Command\n"), 3) << text.str();
  EXPECT_EQ(Count(text.str(), "profile end Tovik_Command: "), 3);
  EXPECT_EQ(Count(text.str(), "profile start Tovik_Command mutex\n"), 3);
  EXPECT_EQ(Count(text.str(), "profile end Tovik_Command mutex: "), 3);
  EXPECT_EQ(Count(text.str(), "Tovik fw version: 265 (0x109)"), 1);
}

}  // namespace
}  // namespace lodera::test
