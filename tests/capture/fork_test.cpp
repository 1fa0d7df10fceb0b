// The capture in a process tree: a forked child that goes on exchanging
// writes a section of its own, and every block stays whole and names the
// process that made it. The capture is read once per process, so each case
// runs in a child of the test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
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

bool VersionExchange(const std::string& path) {
  CommandPacket packet;
  packet.Clear();
  packet.SetSendLength(3);
  packet.SetReplyLength(4);
  packet.SetOpcode(tovik::kOpFirmwareVersion);
  return Tovik_Command(packet, path.c_str(), packet) && packet.Word(7) == 0x0200;
}

int Wait(pid_t child) {
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CaptureForkTest, AForkedChildWritesASectionOfItsOwn) {
  TestEnvironment env;
  // The adapter in a process of its own: the children fork from a process
  // without other threads, whose locks they could inherit held.
  EmulatorProcess emulator;
  std::string error;
  ASSERT_TRUE(emulator.Start({"--dir", env.device_dir(), "--adapter", "id=1000"}, &error)) << error;
  const std::string path = env.device_dir() + "/tovik00";
  const std::string file = env.root() + "/tree.pcapng";

  // The host: two exchanges, a fork, then one more; its child two.
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    ::setenv("LODERA_CAPTURE", file.c_str(), 1);
    LibraryLoad();
    bool ok = VersionExchange(path) && VersionExchange(path);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(VersionExchange(path) && VersionExchange(path) ? 0 : 1);
    ok = ok && Wait(child) == 0 && VersionExchange(path);
    ::_exit(ok ? 0 : 1);
  }
  ASSERT_EQ(Wait(host), 0);

  std::vector<capture::Record> records;
  ASSERT_TRUE(capture::ReadCaptureFile(file, records, error)) << error;
  std::map<std::uint32_t, int> exchanges;  // pid -> exchanges
  for (const capture::Exchange& exchange : capture::PairExchanges(records)) {
    ASSERT_TRUE(exchange.has_reply);
    EXPECT_EQ(exchange.reply.data.size(), 4u);
    ++exchanges[exchange.request.pid];
  }
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[static_cast<std::uint32_t>(host)], 3);
  for (const auto& [pid, count] : exchanges) {
    if (pid != static_cast<std::uint32_t>(host)) {
      EXPECT_EQ(count, 2) << pid;
    }
  }
  // One section and interface for each process: the child's first block.
  std::string bytes;
  {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) bytes.append(chunk, n);
    std::fclose(in);
  }
  std::size_t sections = 0;
  for (std::size_t at = 0; (at = bytes.find("\x0a\x0d\x0d\x0a", at)) != std::string::npos; ++at) {
    ++sections;
  }
  EXPECT_EQ(sections, 2u);
}

}  // namespace
}  // namespace lodera::test
