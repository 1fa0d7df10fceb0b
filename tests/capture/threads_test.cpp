// Threads of one process capturing at once: every exchange of every thread
// is in the file, whole, paired and in its thread's order. Runs in a child,
// since the capture is read once per process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/library.h"
#include "capture_reader.h"
#include "device/command_packet.h"
#include "device/opcodes.h"
#include "device/transport.h"
#include "support/emu_process.h"
#include "support/test_env.h"

namespace lodera::test {
namespace {

constexpr int kThreads = 4;
constexpr int kExchanges = 50;

TEST(CaptureThreadsTest, EveryExchangeOfEveryThreadIsWholeAndPaired) {
  TestEnvironment env;
  // The adapter in a process of its own: the children fork from a process
  // without other threads, whose locks they could inherit held.
  EmulatorProcess emulator;
  std::string error;
  ASSERT_TRUE(emulator.Start({"--dir", env.device_dir(), "--adapter", "id=1000"}, &error)) << error;
  const std::string path = env.device_dir() + "/tovik00";
  const std::string file = env.root() + "/threads.pcapng";

  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    ::setenv("LODERA_CAPTURE", file.c_str(), 1);
    LibraryLoad();
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kExchanges; ++i) {
          // Each thread reads its own address, so that its records are its own.
          CommandPacket packet;
          packet.Clear();
          packet.SetSendLength(7);
          packet.SetReplyLength(8);
          packet.SetOpcode(tovik::kOpReadMemory);
          packet.SetWord(7, static_cast<std::uint16_t>(0x100 * t + i));
          packet.SetWord(9, 1);
          if (!Tovik_Command(packet, path.c_str(), packet)) ++failures[t];
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (int f : failures) {
      if (f != 0) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(host, &status, 0), host);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<capture::Record> records;
  ASSERT_TRUE(capture::ReadCaptureFile(file, records, error)) << error;
  std::map<std::uint32_t, std::vector<std::int64_t>> addresses;  // tid -> addresses read
  for (const capture::Exchange& exchange : capture::PairExchanges(records)) {
    ASSERT_TRUE(exchange.has_reply);
    const auto pieces = capture::DecodeExchange(exchange);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].answer, "ok");
    addresses[exchange.request.tid].push_back(pieces[0].fields.at(0).second);
  }
  ASSERT_EQ(addresses.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [tid, read] : addresses) {
    ASSERT_EQ(read.size(), static_cast<std::size_t>(kExchanges)) << tid;
    for (int i = 1; i < kExchanges; ++i) EXPECT_EQ(read[i], read[0] + i) << tid;
  }
}

}  // namespace
}  // namespace lodera::test
