// The tovik-emu program's interface, which other tests and tools rely on:
// command line, "ready", control lines and answers, the log file, socket
// names and their removal at the end.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "device/opcodes.h"
#include "platform/device_io.h"
#include "platform/device_list.h"
#include "support/emu_process.h"
#include "support/test_env.h"

namespace {

using lodera::platform::Device;
using lodera::platform::IoStatus;
using lodera::test::EmulatorProcess;

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

class TovikEmuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (lodera::test::BuiltProgram("tovik-emu").empty()) GTEST_SKIP() << "tovik-emu not built";
  }
  lodera::test::TestEnvironment env_;
};

TEST_F(TovikEmuTest, ServesAdaptersLogsAndQuits) {
  const std::string dir = env_.root() + "/made/by-emu";  // created by the program
  const std::string log = env_.work_dir() + "/emu.log";
  EmulatorProcess emu;
  std::string error;
  ASSERT_TRUE(emu.Start({"--dir", dir, "--adapter", "id=1000", "--adapter",
                         "id=0x7D0,fw=0x0105,name=zeta", "--adapter", "id=3", "--log", log},
                        &error))
      << error;
  ::setenv("TOVIK_DEVICE_DIR", dir.c_str(), 1);
  EXPECT_EQ(lodera::platform::ListAdapterPaths(32),
            (std::vector<std::string>{dir + "/tovik00", dir + "/tovik02", dir + "/zeta"}));

  auto device = Device::Open((dir + "/tovik00").c_str());
  ASSERT_TRUE(device.ok());
  const std::uint8_t query[] = {0x03, 0x00, 0x04, 0x00, 0x00, 0x08, 0x00};
  std::array<std::uint8_t, 4> out{};
  ASSERT_EQ(device->Control(lodera::tovik::kControlCode, query, 7, out.data(), 4, 1000).status,
            IoStatus::Completed);
  EXPECT_EQ(lodera::test::HexBytes(out.data(), 4), "08 00 02 00");
  // Both lines follow the reply.
  EXPECT_EQ(lodera::test::WaitForFileLines(log, 2),
            (std::vector<std::string>{"tovik00 > 03 00 04 00 00 08 00", "tovik00 < 08 00 02 00"}));
  EXPECT_FALSE(Device::Open((dir + "/tovik00").c_str()).ok());  // busy while held
  device = Device();

  EXPECT_EQ(emu.Command("poke zeta 2 0xFFFE 0x0102 0x0304"), "ok");
  EXPECT_EQ(emu.Command("peek zeta 2 0xFFFE 2"), "0102 0304");
  EXPECT_EQ(emu.Command("stats tovik00"),
            "exchanges=1 connections=1 refused=1 max_clients=2 failed=0");
  EXPECT_EQ(emu.Command("unplug tovik02"), "ok");
  EXPECT_FALSE(Exists(dir + "/tovik02"));
  EXPECT_EQ(emu.Command("replug tovik02"), "ok");
  EXPECT_TRUE(Exists(dir + "/tovik02"));
  EXPECT_EQ(emu.Command("peek zeta 2"), "error: usage: peek NAME DEVICE ADDRESS COUNT");
  EXPECT_EQ(emu.Command("nonsense"), "error: unknown command nonsense");

  EXPECT_EQ(emu.Command("quit"), "ok");
  EXPECT_EQ(emu.Wait(5000), 0);
  for (const char* name : {"tovik00", "zeta", "tovik02"}) {
    EXPECT_FALSE(Exists(dir + "/" + name)) << name;
  }
}

// The log is written shortly after the replies; a control line's answer is
// the point up to which it is complete, so a reader need not poll the file.
TEST_F(TovikEmuTest, AControlAnswerComesAfterTheLogLinesOfEveryEarlierExchange) {
  const std::string log = env_.work_dir() + "/emu.log";
  EmulatorProcess emu;
  std::string error;
  ASSERT_TRUE(emu.Start({"--dir", env_.device_dir(), "--adapter", "id=1000", "--log", log}, &error))
      << error;
  constexpr int kExchanges = 20;
  const std::uint8_t query[] = {0x03, 0x00, 0x04, 0x00, 0x00, 0x08, 0x00};
  for (int i = 0; i < kExchanges; ++i) {
    auto device = Device::Open((env_.device_dir() + "/tovik00").c_str());
    ASSERT_TRUE(device.ok());
    std::array<std::uint8_t, 4> out{};
    ASSERT_EQ(device->Control(lodera::tovik::kControlCode, query, 7, out.data(), 4, 1000).status,
              IoStatus::Completed);
  }
  EXPECT_EQ(emu.Command("stats tovik00").rfind("exchanges=20 ", 0), 0u);
  std::ifstream file(log);
  int lines = 0;
  for (std::string line; std::getline(file, line);) ++lines;
  EXPECT_EQ(lines, 2 * kExchanges);
}

TEST_F(TovikEmuTest, SignalsEndItAndRemoveTheSockets) {
  for (int signal : {SIGTERM, SIGINT}) {
    EmulatorProcess emu;
    std::string error;
    ASSERT_TRUE(emu.Start({"--dir", env_.device_dir(), "--adapter", "id=1"}, &error)) << error;
    ASSERT_TRUE(Exists(env_.device_dir() + "/tovik00"));
    // A client still connected does not keep it from ending.
    auto held = Device::Open((env_.device_dir() + "/tovik00").c_str());
    ASSERT_TRUE(held.ok());
    emu.Signal(signal);
    EXPECT_EQ(emu.Wait(5000), 0) << "signal " << signal;
    EXPECT_FALSE(Exists(env_.device_dir() + "/tovik00")) << "signal " << signal;
  }
}

// What --help and --version print goes to standard output, and they end the
// program at once with status 0.
TEST_F(TovikEmuTest, HelpAndVersionGoToStandardOutput) {
  struct Case {
    const char* option;
    const char* pattern;  // the whole of standard output
  };
  const Case cases[] = {
      {"--help", R"(tovik-emu: emulated Tovik[^]*--dir DIR[^]*--adapter SPEC[^]*--log FILE[^]*)"
                 R"(--faults SEED:RATE[^]*Control lines[^]*stall NAME MILLISECONDS[^]*quit[^]*)"},
      {"--version", R"(tovik-emu \d+\.\d+\.\d+ \(liblodera \d+\)\n)"},
  };
  for (const Case& c : cases) {
    auto program =
        lodera::test::ChildProcess::Start(lodera::test::BuiltProgram("tovik-emu"), {c.option});
    ASSERT_NE(program, nullptr);
    std::string out;
    while (auto line = program->ReadLine(std::chrono::seconds(10))) out += *line + "\n";
    EXPECT_EQ(program->CloseAndWait(), 0) << c.option;
    EXPECT_TRUE(std::regex_match(out, std::regex(c.pattern))) << c.option << ":\n" << out;
  }
}

// One socket, one driver: a second tovik-emu on a live socket refuses to
// start and leaves the first serving; a socket left by one that was killed
// is taken over; and one that stops removes its own socket only, not one
// that took the path over since.
TEST_F(TovikEmuTest, ASocketIsServedByOneEmulatorAtATime) {
  const std::string program = lodera::test::BuiltProgram("tovik-emu");
  const std::string dir = env_.device_dir();
  const std::string socket = dir + "/tovik00";
  auto serves = [&] { return Device::Open(socket.c_str()).ok(); };
  EmulatorProcess first;
  std::string error;
  ASSERT_TRUE(first.Start({"--dir", dir, "--adapter", "id=1"}, &error)) << error;

  // Bounded: a second emulator that took the socket over would serve on.
  const std::string err = env_.work_dir() + "/second.err";
  const int status = std::system(
      ("timeout 10 '" + program + "' --dir '" + dir + "' --adapter id=2 </dev/null 2>'" + err + "'")
          .c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  std::ifstream text(err);
  std::stringstream said;
  said << text.rdbuf();
  EXPECT_EQ(said.str(), "tovik-emu: " + socket + ": another driver is serving this socket\n");
  EXPECT_TRUE(serves());
  EXPECT_EQ(first.Command("io-error tovik00 0"), "ok");  // the first still answers

  first.Signal(SIGKILL);
  first.Wait(5000);
  ASSERT_TRUE(Exists(socket));  // left behind
  EmulatorProcess third;
  ASSERT_TRUE(third.Start({"--dir", dir, "--adapter", "id=3"}, &error)) << error;
  EXPECT_TRUE(serves());

  ASSERT_EQ(::unlink(socket.c_str()), 0);
  EmulatorProcess fourth;
  ASSERT_TRUE(fourth.Start({"--dir", dir, "--adapter", "id=4"}, &error)) << error;
  third.Signal(SIGTERM);
  third.Wait(5000);
  EXPECT_TRUE(Exists(socket));
  EXPECT_TRUE(serves());
}

TEST_F(TovikEmuTest, BadCommandLinesFailWithoutReady) {
  const std::vector<std::vector<std::string>> lines = {
      {"--adapter", "id=1"},                              // no --dir
      {"--dir", env_.device_dir()},                       // no adapter
      {"--dir", env_.device_dir(), "--adapter", "fw=2"},  // no id
      {"--dir", env_.device_dir(), "--adapter", "id=1", "--bogus", "x"},
      {"--dir", env_.device_dir(), "--adapter", "id=1,name=a", "--adapter", "id=2,name=a"},
      {"--dir", env_.device_dir(), "--adapter"},
      {"--dir", env_.device_dir(), "--adapter", "id=1", "id=2"},  // one spec per --adapter
  };
  for (const auto& args : lines) {
    EmulatorProcess emu;
    EXPECT_FALSE(emu.Start(args, nullptr, 5000));
    EXPECT_EQ(emu.Wait(5000), 2) << args.back();
  }
}

}  // namespace
