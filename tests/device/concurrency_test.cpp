// Two processes on one emulated adapter: exchanges never interleave, and the
// shared caches carry one process's knowledge of the adapter to the other.
// A fork never hands the child an adapter's lock or connection.
#include "device_fixture.h"
// (keep first)

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "api/last_error.h"
#include "child_process.h"
#include "device/tovik.h"
#include "device/transport.h"
#include "device/variables.h"
#include "platform/device_list.h"
#include "platform/posix/state_directory.h"
#include "shared/named_mutex.h"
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

// Two processes that spell the adapters' directory differently still share
// one mutex per adapter: no exchange of one finds the adapter busy with the
// other's.
TEST_F(TwoProcessTest, DifferentSpellingsOfTheDirectoryShareOneMutex) {
  StartAdapters({"id=1000,fw=0x0109"});
  const std::string dir = env_.device_dir();
  const std::string link = env_.root() + "/devices-link";
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  ASSERT_EQ(::setenv("TOVIK_DEVICE_DIR", (dir + "/").c_str(), 1), 0);
  PeerProcess peer;
  ASSERT_EQ(::setenv("TOVIK_DEVICE_DIR", link.c_str(), 1), 0);
  ASSERT_TRUE(peer.running());
  const std::vector<std::string> ours = platform::ListAdapterPaths(32);
  ASSERT_EQ(::setenv("TOVIK_DEVICE_DIR", dir.c_str(), 1), 0);
  ASSERT_EQ(ours.size(), 1u);
  const std::string theirs = peer.Ask("paths");
  EXPECT_EQ(theirs, ours[0]);

  constexpr int kEach = 1500;
  peer.Send("exchanges " + theirs + " " + std::to_string(kEach));
  int failed = 0;
  for (int i = 0; i < kEach; ++i) {
    CommandPacket packet = FirmwareVersionQuery();
    if (!Tovik_Command(packet, ours[0].c_str(), packet) && ++failed <= 3) {
      ADD_FAILURE() << ReadLastError().message;
    }
  }
  EXPECT_EQ(peer.Receive(60000), "failed 0");
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(emu_->Stats("tovik00").refused, 0u);
  EXPECT_EQ(emu_->Stats("tovik00").max_clients, 1u);
}

// A child forked without exec, for the fork tests: it reports through its
// exit code how many descriptors it kept that `kept` recognises, and lives
// until the parent closes `Forked::Release` (at most 20 s), so that any copy
// it kept would outlive the parent's use of it.
class Forked {
 public:
  template <class Kept>
  explicit Forked(Kept kept) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      int count = 0;
      for (int fd = 0; fd < 1024; ++fd) {
        if (fd != fds[0] && kept(fd)) ++count;
      }
      pollfd until_released{fds[0], POLLIN, 0};
      ::poll(&until_released, 1, 20000);
      ::_exit(count);
    }
    ::close(fds[0]);
    release_ = fds[1];
  }
  ~Forked() { Wait(); }
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;

  bool started() const { return pid_ > 0; }
  // Lets the child end; its exit code, or -1.
  int Wait() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ <= 0) return -1;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// True when `fd` is open on the file at `path`.
bool OpenOn(int fd, const std::string& path) {
  char link[64];
  char target[512];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return path == target;
}

// True when `fd` is a socket connected to the driver listening at `path`.
bool ConnectedTo(int fd, const std::string& path) {
  sockaddr_un peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return false;
  return peer.sun_family == AF_UNIX && path == peer.sun_path;
}

using ForkTest = TwoProcessTest;

// A thread holds the adapter's mutex while another forks: the child keeps no
// descriptor of the lock, and a waiter in a third process gets the mutex as
// soon as the holder lets go, while the child still lives.
TEST_F(ForkTest, ChildForkedWhileAThreadHoldsTheMutexKeepsNoHoldOnIt) {
  StartAdapters({"id=1000,fw=0x0109"});
  const std::string path = DevicePath();
  const std::string lock_file = platform::DeviceStateDirectoryPath(path) + "/" +
                                platform::StateFileName(NamedMutex::KernelName(path.c_str()));
  PeerProcess waiter;
  ASSERT_TRUE(waiter.running());
  ASSERT_EQ(waiter.Ask("exchanges " + path + " 1"), "failed 0");  // started and connected

  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    NamedMutex mutex(path.c_str(), path.c_str());
    ASSERT_TRUE(mutex.Lock(kInfinite));
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  Forked child([&](int fd) { return OpenOn(fd, lock_file); });
  ASSERT_TRUE(child.started());
  waiter.Send("exchanges " + path + " 1");
  EXPECT_EQ(waiter.Receive(100), "error: timed out") << "the waiter waits for the holder";

  release = true;
  holder.join();
  const auto released = std::chrono::steady_clock::now();
  EXPECT_EQ(waiter.Receive(5000), "failed 0");
  const auto waited = std::chrono::steady_clock::now() - released;
  RecordProperty(
      "waiter_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  EXPECT_LT(waited, std::chrono::milliseconds(500)) << "not held on by the forked child";
  EXPECT_EQ(child.Wait(), 0) << "descriptors of the lock file kept by the child";
}

// A fork in the middle of an exchange: the child keeps no copy of the device
// socket, so the adapter is free for the next exchange as soon as this one
// has closed its connection.
TEST_F(ForkTest, ChildForkedDuringAnExchangeKeepsNoDeviceConnection) {
  StartAdapters({"id=1000,fw=0x0109"});
  const std::string path = DevicePath();
  Control("stall tovik00 300");
  bool first = false;
  std::thread exchange([&] {
    CommandPacket packet = FirmwareVersionQuery();
    first = Tovik_Command(packet, path.c_str(), packet);
  });
  for (int i = 0; i < 5000 && emu_->Stats("tovik00").exchanges == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(emu_->Stats("tovik00").exchanges, 1u) << "the request is at the adapter";
  Forked child([&](int fd) { return ConnectedTo(fd, path); });
  ASSERT_TRUE(child.started());
  exchange.join();
  EXPECT_TRUE(first) << ReadLastError().message;
  Control("stall tovik00 0");

  CommandPacket packet = FirmwareVersionQuery();
  EXPECT_TRUE(Tovik_Command(packet, path.c_str(), packet)) << ReadLastError().message;
  EXPECT_EQ(emu_->Stats("tovik00").refused, 0u);
  EXPECT_EQ(child.Wait(), 0) << "device connections kept by the child";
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
