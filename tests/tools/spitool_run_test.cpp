// spitool run: a script's commands on one stream, in one process.
#include "spitool_fixture.h"

namespace lodera::test {
namespace {

// Device 0 and device 3 have separate memories, which the script uses to show which one is
// selected. After SPIMUL=3, the word 0x0003 goes to device 3 at 0x100; "--device 0 read" then
// still finds 1234 BEEF there, and the later get shows SPIMUL=0.
TEST_F(SpitoolTest, RunKeepsOneEmulatedMemoryAndItsSettings) {
  WriteFile(File("session.txt"),
            "# a session on one emulated adapter\n"
            "write 0x100 0x1234 0xBEEF\n"
            "\n"
            "spitool read 0x100 2          # the word 'spitool' may lead a line\n"
            "set SPIMAXCLOCK=2000 SPIMUL=3\n"
            "set SPICLOCK=1500\n"
            "write 0x100 0x0003\n"
            "read 0x100 1\n"
            "--device 0 read 0x100 2\n"
            "get SPIMUL SPICLOCK\n"
            "dump --out 'top part.hex' --from 0xFFFE\n"
            "--json xap\n");
  const auto result = Run({"--emulate", "run", File("session.txt")});
  EXPECT_RUN(result, 0);
  // The memory and the stream's variables last from line to line: SPIMAXCLOCK
  // allows the faster clock, and SPIMUL stays 3 until a line gives --device.
  EXPECT_EQ(result.out,
            "0100: 1234 BEEF\n"
            "SPIMAXCLOCK=2000.000000\nSPIMUL=3\n"
            "SPICLOCK=1457.725948\n"
            "0100: 0003\n"
            "0100: 1234 BEEF\n"
            "SPIMUL=0\nSPICLOCK=1457.725948\n"
            "{\"processor\":\"running\"}\n");
  // The first and the last occurrence are at the same place when the notice is printed once; a
  // second emulated adapter would move the last one.
  EXPECT_EQ(result.err.find("using an emulated adapter"),
            result.err.rfind("using an emulated adapter"))
      << "one emulated adapter for the whole session\n"
      << result.err;
  // The quoted name keeps its space. From 0xFFFE the dump has two words, so the record holds 04
  // bytes; the byte address is 0xFFFE * 2 = 0x1FFFC, of which a data record carries the low 16
  // bits, FFFC.
  EXPECT_TRUE(Has(ReadFile(File("top part.hex")), ":04FFFC00")) << ReadFile(File("top part.hex"));
}

TEST_F(SpitoolTest, RunStopsAtTheFirstFailureUnlessToldToGoOn) {
  StartEmu({"id=1000"});
  // The script names this file without a directory, so the test also relies on relative names in a
  // script leading to the work directory.
  WriteWords(File("five.bin"), {5});
  const std::string script =
      "write 0x10 1\n"
      "verify 0x10 --in five.bin\n"  // line 2: the chip holds 1, not 5
      "write 0x11 2\n"
      "--port 7 write 0x12 3\n"  // line 4: no such adapter
      "write 0x13 4\n";
  WriteFile(File("script.txt"), script);
  auto result = Run({"run", File("script.txt")});
  EXPECT_RUN(result, 1);
  EXPECT_TRUE(Has(result.err, "spitool: " + File("script.txt") +
                                  ":2: 'verify 0x10 --in five.bin' failed; the rest of the "
                                  "script was not run\n"))
      << result.err;
  EXPECT_EQ(Control("peek tovik00 0 0x10 4"), "0001 0000 0000 0000");

  result = Run({"run", "--keep-going", File("script.txt")});
  EXPECT_RUN(result, 1);  // the first failure's status
  EXPECT_TRUE(Has(result.err, ":4: '--port 7 write 0x12 3' failed; going on (--keep-going)\n"))
      << result.err;
  EXPECT_TRUE(Has(result.err, "spitool: run: 2 of 5 commands failed (lines 2, 4)\n")) << result.err;
  // Line 5 runs on the adapter of the session, not on line 4's.
  EXPECT_EQ(Control("peek tovik00 0 0x10 4"), "0001 0002 0000 0004");
}

TEST_F(SpitoolTest, RunChecksEveryLineBeforeItRunsOne) {
  StartEmu({"id=1000"});
  // The adapter's counters are taken before the first bad script and compared after the last, so a
  // single exchange caused by one of them would show.
  const std::string before = Control("stats tovik00");
  // Each error begins with the line number because it is joined to the script's path below, giving
  // "bad.txt:2: ...". Several scripts start with a valid write: it must not run although the
  // mistake comes one line later.
  const std::pair<std::string, std::string> cases[] = {
      {"write 0 1\nreed 0 2\n", ":2: unknown subcommand 'reed'; did you mean 'read'?"},
      {"write 0 1\nread 0\n", ":2: COUNT is required"},
      {"write 0 1\nwrite 0x10000 1\n", ":2: 'write 0x10000 1' cannot be carried out"},
      {"set SPICLOCK=abc\n", ":1: 'set SPICLOCK=abc' cannot be carried out"},
      {"write 0 1\nwrite 0 'open quote\n", ":2: unmatched '"},
      {"--clock abc xap\n", ":1: --clock abc: expected a clock"},
      {"--emulate xap\n", ":1: --emulate applies to the whole session"},
      {"run other.txt\n", ":1: run cannot be a line of a script"},
  };
  for (const auto& [script, error] : cases) {
    SCOPED_TRACE(script);
    WriteFile(File("bad.txt"), script);
    const auto result = Run({"run", File("bad.txt")});
    // Status 2 marks a script refused by the check; a command that fails while the script runs
    // gives 1, as in the test above.
    EXPECT_RUN(result, 2);
    EXPECT_TRUE(Has(result.err, File("bad.txt") + error)) << result.err;
    EXPECT_TRUE(Has(result.err, "spitool: run: nothing was run\n")) << result.err;
  }
  EXPECT_EQ(Control("stats tovik00"), before);
}

TEST_F(SpitoolTest, RunReadsItsScriptFromStandardInput) {
  StartEmu({"id=1000"});
  auto result = RunWithInput({"run", "-"}, "write 0x20 0xCAFE\nread 0x20 1\n");
  EXPECT_RUN(result, 0);
  // The word comes from the line before it, so both lines of the piped script ran, in order.
  EXPECT_EQ(result.out, "0020: CAFE\n");
  // Standard input holds the script, so it cannot also hold an image.
  result = RunWithInput({"run", "-"}, "write 0x20 --in -\n");
  EXPECT_RUN(result, 2);
  EXPECT_TRUE(Has(result.err, "--in -: standard input holds the script")) << result.err;
}

}  // namespace
}  // namespace lodera::test
