// spitool through a day of flashing: retries over every exchange of a
// command and none for what cannot clear, a silent or vanished adapter met
// once and named as it is, Ctrl-C during a wait, a write that stops saying
// where the chip stands, dry runs that count what the write takes, adapters
// the library knows by their port numbers, and the conveniences of flashing
// tools. Exchanges are counted with the emulator's stats, not timed.
#include <csignal>

#include "ihex_record.h"
#include "spitool_fixture.h"

namespace lodera::test {
namespace {

std::uint64_t Exchanges(const std::string& stats) {
  const auto at = stats.find("exchanges=");
  return at == std::string::npos ? 0 : std::stoull(stats.substr(at + 10));
}

// `runs` runs of `words` words each, 1024 words apart, as Intel HEX.
std::string RunsHex(unsigned runs, unsigned words) {
  std::string hex;
  for (unsigned r = 0; r < runs; ++r) {
    for (unsigned w = 0; w < words; w += 8) {
      const unsigned byte = 2 * (r * 1024 + w);
      std::vector<unsigned> data(16, r + 1);
      hex += Ihex(0x04, 0, {0, byte >> 16}) + Ihex(0x00, byte & 0xFFFF, data);
    }
  }
  return hex + ":00000001FF\n";
}

class SpitoolFlashingTest : public SpitoolTest {
 protected:
  std::uint64_t Count(const char* adapter = "tovik00") {
    return Exchanges(Control(std::string("stats ") + adapter));
  }
};

TEST_F(SpitoolFlashingTest, RetriesCoverSelectingTheAdapter) {
  StartEmu({"id=1000"});
  // A seed whose faults make the selection fail without retries (with a
  // fault a retry can mend: not a time-out); the same seed must then let
  // the command through with them.
  bool shown = false;
  for (int seed = 1; seed <= 200 && !shown; ++seed) {
    const std::string faults = "faults tovik00 " + std::to_string(seed) + ":0.3";
    ASSERT_EQ(Control(faults), "ok");
    const auto plain = Run({"write", "0x10", "1", "2"});
    if (plain.status == 0 || !Has(plain.err, "spitool: selecting ") ||
        Has(plain.err, "timed out")) {
      continue;
    }
    ASSERT_EQ(Control(faults), "ok");
    const auto retried = Run({"--retries", "5", "write", "0x10", "1", "2"});
    ASSERT_EQ(Control("faults tovik00 off"), "ok");
    SCOPED_TRACE("seed " + std::to_string(seed) + ", without retries:\n" + plain.err);
    if (Has(retried.err, "timed out")) continue;  // a stall: one time-out ends a selection
    EXPECT_RUN(retried, 0);
    EXPECT_TRUE(Has(retried.err, "; trying again (1 of 5)\n")) << retried.err;
    shown = true;
  }
  EXPECT_TRUE(shown) << "no seed made the selection fail";
  EXPECT_EQ(Control("peek tovik00 0 0x10 2"), "0001 0002");
}

TEST_F(SpitoolFlashingTest, ARetryThatCannotHelpIsNotMade) {
  StartEmu({"id=1000"});
  // The chip fails a read record: retried while its processor runs (the
  // waits are capped), not once it is stopped.
  ASSERT_EQ(Control("fail-read tovik00 0x100"), "ok");
  const auto running = Run({"--retries", "12", "read", "0x100", "1"});
  EXPECT_RUN(running, 1);
  EXPECT_TRUE(Has(running.err, "failed 13 times")) << running.err;
  ASSERT_EQ(Control("xap tovik00 0 stopped"), "ok");
  const auto stopped = Run({"--retries", "50", "read", "0x100", "1"});
  EXPECT_RUN(stopped, 1);
  EXPECT_FALSE(Has(stopped.err, "reading it again")) << stopped.err;
  EXPECT_TRUE(Has(stopped.err,
                  "the chip's processor is stopped (`spitool xap` says so); "
                  "retrying the read will not mend that"))
      << stopped.err;
  ASSERT_EQ(Control("fail-read tovik00 off"), "ok");
  // An address out of range is refused before anything is sent.
  EXPECT_RUN(Run({"--retries", "50", "write", "0xFFFF", "1", "2"}), 2);
}

TEST_F(SpitoolFlashingTest, ASilentAdapterCostsOneTimeOutAndCtrlCActsAtOnce) {
  StartEmu({"id=1000"});
  emu_->Signal(SIGSTOP);
  // Discovery found it silent: selecting it is not tried again.
  const auto info = Run({"info"});
  EXPECT_RUN(info, 1);
  EXPECT_TRUE(Has(info.err,
                  "spitool: selecting the adapter on port 0: the adapter did not answer when it "
                  "was discovered: error 515: "))
      << info.err;
  EXPECT_TRUE(Has(info.err, "the adapter is present but does not answer: no reply within the 1 s"))
      << info.err;
  // Ctrl-C while discovery waits for it ends the run as the interruption.
  auto waiting = Program::Start(spitool_, {"info"});
  ASSERT_NE(waiting, nullptr);
  std::this_thread::sleep_for(300ms);
  waiting->Signal(SIGINT);
  const auto interrupted = waiting->Wait(30s);
  emu_->Signal(SIGCONT);
  EXPECT_RUN(interrupted, 130);
  EXPECT_EQ(interrupted.err,
            "spitool: interrupted while discovering the adapters (one had not "
            "answered)\n");
}

TEST_F(SpitoolFlashingTest, CtrlCDuringATransfersWaitActsAtOnce) {
  const std::string log = File("emu.log");
  StartEmu({"id=1000"}, log);
  ASSERT_EQ(Control("stall tovik00 10"), "ok");
  auto dump = Program::Start(spitool_, {"dump", "--out", File("dump.bin")});
  ASSERT_NE(dump, nullptr);
  ASSERT_TRUE(WaitForLines(log, 10));
  emu_->Signal(SIGSTOP);
  std::this_thread::sleep_for(100ms);
  dump->Signal(SIGINT);
  const auto result = dump->Wait(30s);
  emu_->Signal(SIGCONT);
  EXPECT_RUN(result, 130);
  // Not after the library's time-out, reported as that.
  EXPECT_TRUE(Has(result.err, " of 65536 words, while waiting for the adapter\n")) << result.err;
  EXPECT_FALSE(Has(result.err, "had not answered: error")) << result.err;
  EXPECT_FALSE(std::filesystem::exists(File("dump.bin")));
}

TEST_F(SpitoolFlashingTest, AWriteThatStopsNamesWhereTheChipStands) {
  const std::string log = File("emu.log");
  StartEmu({"id=1000"}, log);
  WriteWords(File("full.bin"), std::vector<std::uint16_t>(65536, 0x5A5A));
  ASSERT_EQ(Control("stall tovik00 20"), "ok");
  auto write = Program::Start(spitool_, {"write", "0", "--in", File("full.bin")});
  ASSERT_NE(write, nullptr);
  ASSERT_TRUE(WaitForLines(log, 40));
  write->Signal(SIGINT);
  const auto interrupted = write->Wait(30s);
  ASSERT_EQ(Control("stall tovik00 0"), "ok");
  EXPECT_RUN(interrupted, 130);
  EXPECT_TRUE(
      Has(interrupted.err, "write: the chip now holds part of the image; written: 0x0000 to 0x"))
      << interrupted.err;
  EXPECT_TRUE(Has(interrupted.err, " to 0xFFFF (")) << interrupted.err;
  // The words were written, the read-back failed: said so, in JSON too.
  ASSERT_EQ(Control("fail-read tovik00 0x11"), "ok");
  const auto verify = Shell(
      "\"$SPITOOL\" --json write 0x10 1 2 3 | python3 -c 'import json, sys; d = "
      "json.load(sys.stdin); "
      "print(d[\"written\"], d[\"not_written\"], d[\"verified\"], d[\"error\"][\"code\"])'");
  EXPECT_EQ(verify.out, "[{'address': 16, 'count': 3}] [] False 517\n") << verify.err;
  EXPECT_TRUE(Has(verify.err,
                  "write: every word was written (0x0010 to 0x0012 (3 words)); "
                  "reading them back to verify them failed"))
      << verify.err;
}

TEST_F(SpitoolFlashingTest, DryRunCountsTheExchangesTheWriteTakes) {
  StartEmu({"id=1000"});
  WriteWords(File("full.bin"), std::vector<std::uint16_t>(65536, 0x1234));
  WriteFile(File("four.hex"), RunsHex(4, 512));
  struct Case {
    std::vector<std::string> args;
    std::uint64_t exchanges;  // 3 of them select the adapter
  };
  const Case cases[] = {
      {{"write", "0", "--in", File("full.bin")}, 3 + 131 + 130},
      {{"write", "0", "--in", File("full.bin"), "--no-verify"}, 3 + 131},
      // 2048 words fill five packets across their four runs.
      {{"write", "--in", File("four.hex"), "--no-verify"}, 3 + 5},
      {{"write", "--in", File("four.hex")}, 3 + 5 + 5},
      {{"fill", "0x100", "1000", "0xFFFF"}, 3 + 2 + 2},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    auto dry = c.args;
    dry.push_back("--dry-run");
    const auto planned = Run(dry);
    EXPECT_RUN(planned, 0);
    EXPECT_TRUE(Has(planned.out, " (" + std::to_string(c.exchanges) + " exchanges in all)\n"))
        << planned.out;
    auto quiet = c.args;
    quiet.insert(quiet.begin(), "-q");
    const std::uint64_t before = Count();
    EXPECT_RUN(Run(quiet), 0);
    EXPECT_EQ(Count() - before, c.exchanges);
  }
}

TEST_F(SpitoolFlashingTest, AdaptersKnownByTheirPortNumbersAnswer) {
  // An id below 32, and one that two adapters have: the library gives those
  // their port numbers as ids.
  StartEmu({"id=5", "id=1000", "id=1000"});
  const auto ports = Run({"ports"});
  EXPECT_RUN(ports, 0);
  EXPECT_EQ(ports.out,
            "0    USB SPI (0), known by its port number: its own id is below 32 or another "
            "adapter's too\n"
            "1    USB SPI (1000)\n"
            "2    USB SPI (2), known by its port number: its own id is below 32 or another "
            "adapter's too\n");
  const auto info = Run({"--port", "2", "info"});
  EXPECT_RUN(info, 0);
  EXPECT_TRUE(Has(info.out, "device id:   tovik2 (known by its port number")) << info.out;
  // Beside one that does not answer, each is asked.
  ASSERT_EQ(Control("io-error tovik01 5"), "ok");
  const auto doubt = Run({"--json", "ports"});
  EXPECT_RUN(doubt, 0);
  EXPECT_TRUE(Has(doubt.out,
                  "{\"port\":0,\"name\":\"USB SPI (0)\",\"adapter_id\":null,"
                  "\"known_by_port\":true,\"answering\":true}"))
      << doubt.out;
  EXPECT_TRUE(Has(doubt.out,
                  "\"port\":1,\"name\":\"USB SPI (1)\",\"adapter_id\":null,"
                  "\"known_by_port\":true,\"answering\":false,\"error\":{\"code\":516"))
      << doubt.out;
}

TEST_F(SpitoolFlashingTest, ALostConnectionIsNotCalledATimeOut) {
  const std::string log = File("emu.log");
  StartEmu({"id=1000"}, log);
  ASSERT_EQ(Control("stall tovik00 10"), "ok");
  auto dump = Program::Start(spitool_, {"dump", "--out", File("dump.bin")});
  ASSERT_NE(dump, nullptr);
  ASSERT_TRUE(WaitForLines(log, 20));
  emu_->Signal(SIGKILL);
  const auto result = dump->Wait(30s);
  emu_.reset();
  EXPECT_RUN(result, 1);
  EXPECT_TRUE(Has(result.err, "the connection to the adapter's driver was lost")) << result.err;
  EXPECT_FALSE(Has(result.err, "time-out")) << result.err;
}

TEST_F(SpitoolFlashingTest, OptionsAndImagesAsFlashingUsersGiveThem) {
  StartEmu({"id=1000"});
  // Intel HEX under a name that says nothing, its first line blank.
  // (Appended, not "text" + string: GCC 12 misreads that pattern at -O2.)
  WriteFile(File("even.dat"),
            std::string("\n").append(Ihex(0, 0x0400, {1, 0, 2, 0})).append(":00000001FF\n"));
  WriteFile(
      File("marked.dat"),
      std::string("\xEF\xBB\xBF").append(Ihex(0, 0x0400, {1, 0, 2, 0})).append(":00000001FF\n"));
  WriteWords(File("two.bin"), {1, 2});
  // Linked at word 0x18000, past the chip's memory.
  WriteFile(File("high.hex"), Ihex(0x04, 0, {0, 3}) + Ihex(0, 0, {7, 0, 8, 0}) + ":00000001FF\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {{"write", "0x200", "--in", File("even.dat")},
       2,
       "its lines are Intel HEX records, but its name does not say so"},
      {{"write", "0x200", "--in", File("marked.dat")}, 2, "give --format ihex"},
      {{"--json", "dump", "--out", "-", "--count", "1"}, 2, "--out - would mix"},
      {{"--prot", "1", "info"}, 2, "unknown option '--prot'; did you mean '--port'?"},
      {{"read", "0", "1", "a", "b"}, 2, "unexpected arguments: a b "},
      {{"verify", "0", "--in", File("even.dat"), "--max-diffs", "x"}, 2, "--max-diffs x:"},
      {{"write", "--in", File("high.hex")}, 2, "lies beyond the chip's memory"},
      {{"-q", "write", "--in", File("high.hex"), "--offset=-0x18000"}, 0, ""},
      {{"--emulate=image=" + File("two.bin"), "xap"}, 2, "an adapter is present (port 0"},
      {{"--emulate", "xap"}, 0, "using it, not an emulated one"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    const auto result = Run(c.args);
    EXPECT_RUN(result, c.status);
    EXPECT_TRUE(Has(result.err, c.err)) << result.err;
  }
  EXPECT_EQ(Control("peek tovik00 0 0 2"), "0007 0008");
  for (const auto& help :
       {std::vector<std::string>{"help"}, std::vector<std::string>{"help", "read"}}) {
    const auto result = Run(help);
    EXPECT_RUN(result, 0);
    EXPECT_TRUE(Has(result.out, help.size() == 1 ? "Usage: spitool [OPTIONS]"
                                                 : "Usage: spitool read [OPTIONS]"))
        << result.out;
  }
}

TEST_F(SpitoolFlashingTest, FillMaxDiffsPortFromTheEnvironmentModeAndNumbers) {
  StartEmu({"id=1000", "id=2000"});
  EXPECT_RUN(Run({"-q", "fill", "0x10", "12", "0xBEEF"}), 0);
  EXPECT_EQ(Control("peek tovik00 0 0x0F 14"),
            "0000 BEEF BEEF BEEF BEEF BEEF BEEF BEEF BEEF BEEF BEEF BEEF BEEF 0000");
  // Twelve words differ from the zeros of the image.
  WriteWords(File("zeros.bin"), std::vector<std::uint16_t>(12, 0));
  const struct {
    std::vector<std::string> extra;
    std::size_t lines;  // of differences, and "... and N more"
  } diffs[] = {{{}, 9}, {{"--max-diffs", "3"}, 4}, {{"--max-diffs", "0"}, 12}};
  for (const auto& d : diffs) {
    auto args = std::vector<std::string>{"verify", "0x10", "--in", File("zeros.bin")};
    args.insert(args.end(), d.extra.begin(), d.extra.end());
    const auto result = Run(args);
    EXPECT_RUN(result, 1);
    EXPECT_EQ(static_cast<std::size_t>(std::count(result.out.begin(), result.out.end(), '\n')),
              d.lines)
        << result.out;
  }
  const auto all = Shell(
      "\"$SPITOOL\" --json verify 0x10 --in zeros.bin --max-diffs 0 | python3 "
      "-c 'import json, sys; print(len(json.load(sys.stdin)[\"differences\"]))'");
  EXPECT_EQ(all.out, "12\n");
  // The port from the environment; --port still wins.
  EXPECT_EQ(Shell("SPITOOL_PORT=2000 \"$SPITOOL\" get SPIPORT").out, "1\n");
  EXPECT_EQ(Shell("SPITOOL_PORT=2000 \"$SPITOOL\" --port 0 get SPIPORT").out, "0\n");
  EXPECT_TRUE(Has(Shell("SPITOOL_PORT=x \"$SPITOOL\" xap").err, "SPITOOL_PORT=x: "));
  EXPECT_TRUE(Has(Run({"--mode", "jtag", "info"}).out, "\nmode:        JTAG\n"));
  const auto numbers = Shell(
      "\"$SPITOOL\" --json get SPIMUL SPICLOCK TOVIKVERSION | python3 -c 'import json, sys; "
      "d = json.load(sys.stdin); print([type(d[k]).__name__ for k in (\"SPIMUL\", \"SPICLOCK\", "
      "\"TOVIKVERSION\")])'");
  EXPECT_EQ(numbers.out, "['int', 'float', 'str']\n") << numbers.err;
}

TEST_F(SpitoolFlashingTest, OnANarrowTerminalTheBarFitsAndLeavesDataLinesWhole) {
  if (RunProgram("/bin/sh", {"-c", "command -v script"}).status != 0) {
    GTEST_SKIP() << "script (util-linux) is not installed: no terminal to run on";
  }
  StartEmu({"id=1000"});
  ASSERT_EQ(Control("stall tovik00 10"), "ok");  // long enough for the bar to be drawn
  // Standard output and error on one 60-column terminal.
  EXPECT_RUN(Shell("export SPITOOL; script -qec 'stty cols 60; \"$SPITOOL\" read 0 9000' /dev/null "
                   "> pty.txt"),
             0);
  const std::string text = ReadFile(File("pty.txt"));
  std::size_t data = 0, bars = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the terminal's CR LF
    // ESC [ K clears the rest of the line; it shows nothing.
    for (auto at = line.find("\x1b[K"); at != std::string::npos; at = line.find("\x1b[K")) {
      line.erase(at, 3);
    }
    // What a terminal shows of each line: the text after its last CR.
    std::size_t from = 0;
    for (std::size_t at = line.find('\r'); at != std::string::npos; at = line.find('\r', at + 1)) {
      const std::string drawn = line.substr(from, at - from);
      if (Has(drawn, "read [")) {
        ++bars;
        EXPECT_LT(drawn.size(), 60u) << drawn;
      }
      from = at + 1;
    }
    const std::string shown = line.substr(from);
    if (shown.size() > 5 && shown[4] == ':') {
      ++data;
      EXPECT_FALSE(Has(shown, "read [")) << shown;
    }
  }
  EXPECT_EQ(data, 9000u / 8);
  EXPECT_GT(bars, 0u);
}

TEST_F(SpitoolFlashingTest, JsonIsUtf8WhateverTheFileName) {
  StartEmu({"id=1000"});
  // A name that is no UTF-8 (byte 0xFF), and one that is.
  const std::string check =
      "import json, os, sys\n"
      "docs = [json.loads(l) for l in sys.stdin.buffer.read().decode('utf-8').splitlines()]\n"
      "print([os.fsencode(d['file']) for d in docs])\n";
  WriteFile(File("check.py"), check);
  const auto parsed = Shell(
      "{ \"$SPITOOL\" --json dump --count 1 --out \"$(printf 'm\\377.bin')\"; "
      "\"$SPITOOL\" --json dump --count 1 --out \"$(printf 'm\\303\\251.bin')\"; } "
      "| python3 check.py");
  EXPECT_EQ(parsed.out, "[b'm\\xff.bin', b'm\\xc3\\xa9.bin']\n") << parsed.err;
}

}  // namespace
}  // namespace lodera::test
