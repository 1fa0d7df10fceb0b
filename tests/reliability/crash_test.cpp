// Processes killed with SIGKILL in the middle of their work: inside an
// exchange, holding the adapter's mutex; holding the shared caches; holding
// a cache's own mutex while creating it. The next process obtains each
// mutex within a second and proceeds, and the shared blocks are handed on
// correctly: fresh (0xFFFF, nothing cached) when nobody holds them any
// more, shared with what the dead process stored when somebody still does.
// Nothing is left behind in the namespace directory once the survivors let
// go.
#include "support/test_env.h"
// (keep first: it names ::tovik::emu, the device headers lodera::tovik)

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/last_error.h"
#include "api/library.h"
#include "child_process.h"
#include "device/tovik.h"
#include "device/transport.h"
#include "device/variables.h"
#include "emulator.h"
#include "shared/named_mutex.h"
#include "support/device_requests.h"

namespace lodera::test {
namespace {

using namespace std::chrono_literals;

struct StreamDeleter {
  void operator()(TovikStream* stream) const { Tovik_Stream_Destroy(stream); }
};
using StreamPtr = std::unique_ptr<TovikStream, StreamDeleter>;

class Crash : public testing::Test {
 protected:
  void SetUp() override {
    emu_ = StartEmulator(env_, {"id=1000"});
    LibraryLoad();
  }
  void TearDown() override { LibraryUnload(); }

  std::unique_ptr<ChildProcess> Helper() {
    auto child = ChildProcess::Start(LODERA_CRASH_HELPER);
    EXPECT_NE(child, nullptr);
    return child;
  }
  std::string Path() const { return emu_->SocketPath("tovik00"); }
  bool Exchange() {
    CommandPacket packet = FirmwareVersionQuery();
    return Tovik_Command(packet, Path().c_str(), packet);
  }
  StreamPtr Selected() {
    StreamPtr stream(Tovik_Stream_Create());
    EXPECT_EQ(Tovik_Stream_SelectDevice(stream.get(), "1000"), 0) << ReadLastError().message;
    return stream;
  }
  static std::string Cache(TovikStream* stream) {
    const std::uint16_t* delay = stream->delays_cache->Words();
    const std::uint16_t* bits = stream->cmdbits_cache->Words();
    char text[64];
    std::snprintf(text, sizeof text, "delay=0x%04x read=0x%04x write=0x%04x", delay[0], bits[0],
                  bits[1]);
    return text;
  }
  std::vector<std::string> NamespaceFiles() const {
    std::vector<std::string> files;
    const std::filesystem::path dir = env_.runtime_dir() + "/lodera";
    if (std::filesystem::exists(dir)) {
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        // The lock files of named mutexes stay for good, one per name.
        if (e.path().filename().string().rfind("qel_mutex_", 0) == 0) continue;
        files.push_back(e.path().filename().string());
      }
    }
    return files;
  }

  TestEnvironment env_;
  std::unique_ptr<::tovik::emu::Emulator> emu_;
};

TEST_F(Crash, KilledInsideAnExchangeHoldingTheAdaptersMutex) {
  ASSERT_EQ(emu_->Control("stall tovik00 5000"), "ok");
  auto child = Helper();
  ASSERT_TRUE(child->Send("exchange " + Path()));
  ASSERT_EQ(child->ReadLine(10s), "sending");
  // The request has reached the adapter: the child waits for the reply,
  // inside Tovik_Command, with the adapter's mutex held.
  for (int i = 0; i < 5000 && emu_->Stats("tovik00").exchanges == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(emu_->Stats("tovik00").exchanges, 1u);
  NamedMutex mutex(Path().c_str(), Path().c_str());
  ASSERT_FALSE(mutex.Lock(0)) << "the child holds the adapter's mutex";

  ASSERT_EQ(emu_->Control("stall tovik00 0"), "ok");
  const auto killed = std::chrono::steady_clock::now();
  child->Kill();
  EXPECT_TRUE(mutex.Lock(1000)) << "the dead child's hold ended with it";
  const auto obtained = std::chrono::steady_clock::now();
  mutex.Unlock();
  EXPECT_TRUE(Exchange()) << ReadLastError().message;
  const auto done = std::chrono::steady_clock::now();
  using Ms = std::chrono::duration<double, std::milli>;
  std::printf(
      "crash: adapter mutex obtained %.1f ms after the kill, next exchange done after "
      "%.1f ms\n",
      Ms(obtained - killed).count(), Ms(done - killed).count());
  const ::tovik::emu::AdapterStats stats = emu_->Stats("tovik00");
  EXPECT_EQ(stats.exchanges, 2u);
  EXPECT_EQ(stats.refused, 0u) << "the dead child's connection did not keep the adapter busy";
  EXPECT_EQ(NamespaceFiles(), std::vector<std::string>{});
}

TEST_F(Crash, CachesOfADeadProcessAreFreshForTheNextWhenNobodyHoldsThem) {
  auto child = Helper();
  ASSERT_EQ(child->Ask("select 1000"), "0");
  ASSERT_EQ(child->Ask("setvar SPI_DELAY 37"), "0");
  ASSERT_EQ(child->Ask("cmdbits 0x12"), "ok");
  ASSERT_EQ(child->Ask("cache"), "delay=0x0025 read=0x0012 write=0xffff");
  child->Kill();

  StreamPtr stream = Selected();
  EXPECT_EQ(Cache(stream.get()), "delay=0xffff read=0xffff write=0xffff");
  // And the delay comes from the adapter again, which still has 37.
  std::uint16_t delay = 0;
  ASSERT_EQ(Tovik_Stream_GetDelays(stream.get(), &delay), 0) << ReadLastError().message;
  EXPECT_EQ(delay, 37);
  stream.reset();
  EXPECT_EQ(NamespaceFiles(), std::vector<std::string>{});
}

TEST_F(Crash, CachesOfADeadProcessStaySharedWhileAnotherHoldsThem) {
  StreamPtr stream = Selected();
  ASSERT_EQ(Cache(stream.get()), "delay=0xffff read=0xffff write=0xffff");
  auto child = Helper();
  ASSERT_EQ(child->Ask("select 1000"), "0");
  ASSERT_EQ(child->Ask("setvar SPI_DELAY 37"), "0");
  ASSERT_EQ(child->Ask("cmdbits 0x12"), "ok");
  child->Kill();

  EXPECT_EQ(Cache(stream.get()), "delay=0x0025 read=0x0012 write=0xffff");
  auto next = Helper();
  ASSERT_EQ(next->Ask("select 1000"), "0");
  EXPECT_EQ(next->Ask("cache"), "delay=0x0025 read=0x0012 write=0xffff");
  EXPECT_EQ(next->CloseAndWait(), 0);
  stream.reset();
  EXPECT_EQ(NamespaceFiles(), std::vector<std::string>{});
}

// Command bits that a process queued but never sent, because it died first:
// the shared cache must not claim that the adapter has them, or the next
// process with the same bits would not send them and would run its reads
// with whatever bits the adapter still holds.
TEST_F(Crash, KilledBeforeItsCommandBitsReachedTheAdapter) {
  StreamPtr stream = Selected();  // keeps the caches alive across the kill
  auto child = Helper();
  ASSERT_EQ(child->Ask("select 1000"), "0");
  {
    NamedMutex adapter(Path().c_str(), Path().c_str());
    ASSERT_TRUE(adapter.Lock(1000));
    ASSERT_TRUE(child->Send("readbits 0x12"));
    ASSERT_EQ(child->ReadLine(10s), "sending");
    // The child queues the bits and waits for the adapter's mutex.
    std::this_thread::sleep_for(300ms);
    child->Kill();
    adapter.Unlock();
  }
  ASSERT_NE(emu_->Control("state tovik00").find("read_bits=0x0000"), std::string::npos);

  auto next = Helper();
  ASSERT_EQ(next->Ask("select 1000"), "0");
  ASSERT_TRUE(next->Send("readbits 0x12"));
  ASSERT_EQ(next->ReadLine(10s), "sending");
  EXPECT_EQ(next->ReadLine(10s), "0");
  EXPECT_NE(emu_->Control("state tovik00").find("read_bits=0x0012"), std::string::npos)
      << emu_->Control("state tovik00");
  EXPECT_EQ(next->CloseAndWait(), 0);
}

TEST_F(Crash, KilledWhileHoldingACachesMutex) {
  auto child = Helper();
  ASSERT_EQ(child->Ask("lock tovikdelays1000"), "locked");
  {
    NamedMutex mutex("tovikdelays1000");
    ASSERT_FALSE(mutex.Lock(0));
    const auto killed = std::chrono::steady_clock::now();
    child->Kill();
    EXPECT_TRUE(mutex.Lock(1000));
    std::printf("crash: cache mutex obtained %.1f ms after the kill\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killed)
                    .count());
    mutex.Unlock();
  }
  StreamPtr stream = Selected();
  EXPECT_EQ(Cache(stream.get()), "delay=0xffff read=0xffff write=0xffff");
  stream.reset();
  EXPECT_EQ(NamespaceFiles(), std::vector<std::string>{});
}

}  // namespace
}  // namespace lodera::test
