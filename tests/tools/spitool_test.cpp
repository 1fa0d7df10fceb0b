// spitool run as a user runs it: the built program, against the tovik-emu
// program in the test's private device directory, or with --emulate.
#include <csignal>
#include <random>

#include "spitool_fixture.h"

namespace lodera::test {
namespace {

// Ports count from 0, here in the order the adapters were given to the emulator, while the number
// in brackets is the adapter's id. Later tests use both forms with --port, so the listing has to
// show both.
TEST_F(SpitoolTest, PortsListsEveryAdapterWithItsName) {
  StartEmu({"id=1000", "id=2000,fw=0x0109"});
  const auto result = Run({"ports"});
  EXPECT_RUN(result, 0);
  EXPECT_EQ(result.out, "0    USB SPI (1000)\n1    USB SPI (2000)\n");

  // --emulate adds nothing while an adapter is present, and says so.
  const auto emulated = Run({"--emulate", "ports"});
  EXPECT_RUN(emulated, 0);
  // The listing must be identical with and without the flag: an extra emulated adapter would
  // appear as another line here, and the note about it belongs on standard error, away from the
  // data.
  EXPECT_EQ(emulated.out, result.out);
  EXPECT_EQ(emulated.err,
            "spitool: an adapter is present (port 0, USB SPI (1000)); using it, not an emulated "
            "one (--emulate)\n");
}

// StartEmu is not called, so the private device directory holds no adapter. The hint has to appear
// for a listing, for info and for a memory command alike, with status 1 (a failure) and not 2 (a
// usage error).
TEST_F(SpitoolTest, WithoutAnAdapterItSaysHowToStartTheEmulatedOne) {
  // Only the first list spells out its type: the loop deduces the element type from it, and the
  // bare lists after it are then converted. Without it the braces would not compile.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ports"}, {"info"}, {"read", "0", "1"}}) {
    const auto result = Run(args);
    EXPECT_RUN(result, 1);
    EXPECT_NE(result.err.find("tovik-emu --dir DIR --adapter id=1000"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("spitool --emulate"), std::string::npos) << result.err;
  }
  // A command that needs the adapter also shows the library's error.
  EXPECT_NE(Run({"read", "0", "1"}).err.find("error 514: Couldn't find device with id (0)"),
            std::string::npos);
}

TEST_F(SpitoolTest, InfoShowsTheAdapterAndProcessor) {
  StartEmu({"id=1000", "id=2000,fw=0x0109"});
  auto result = Run({"info"});
  EXPECT_RUN(result, 0);
  EXPECT_NE(result.out.find("port:        0 (USB SPI (1000))\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("device id:   tovik1000\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("firmware:    0x0200 (2.0)\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("processor:   running\n"), std::string::npos) << result.out;

  // By adapter id, with a clock: the second adapter at delay 12 (500 kHz asked).
  ASSERT_EQ(Control("xap tovik01 0 stopped"), "ok");
  // --port takes an id as well as a port number, so 2000 means port 1 here, the emulator's
  // tovik01. That is the adapter whose processor was just stopped; tovik00 still runs, so a wrong
  // choice would show in the processor line as well as in the id.
  result = Run({"--port", "2000", "--clock", "500", "info"});
  EXPECT_RUN(result, 0);
  EXPECT_NE(result.out.find("device id:   tovik2000\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("firmware:    0x0109 (1.9)\n"), std::string::npos) << result.out;
  // 500 kHz is a period of 2000 ns. The clocks expected in this file fit a period of 126 * delay +
  // 434 ns for delays above 0, so the nearest whole delay is 1566 / 126 = 12.4, taken as 12.
  EXPECT_NE(result.out.find("delay:       12\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("processor:   stopped\n"), std::string::npos) << result.out;
}

TEST_F(SpitoolTest, WriteLandsInTheEmulatorsMemory) {
  StartEmu({"id=1000"});
  auto result = Run({"write", "0x100", "0x1234", "0xBEEF", "7"});
  EXPECT_RUN(result, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "spitool: wrote 3 words at 0x0100; read back, they match\n");
  // Memory is read through the emulator's control channel, not through spitool, so a fault shared
  // by the tool's write and read-back cannot hide. The fourth word, still 0000, shows that the
  // write stopped after three.
  EXPECT_EQ(Control("peek tovik00 0 0x100 4"), "1234 BEEF 0007 0000");

  // --device chooses the SPIMUL device; the last word of memory is writable.
  result = Run({"--device", "3", "--quiet", "write", "0xFFFF", "0xCAFE"});
  EXPECT_RUN(result, 0);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(Control("peek tovik00 3 0xFFFF 1"), "CAFE");
  // The same address on device 0 must stay untouched; otherwise --device could be ignored and the
  // check on device 3 alone would not tell how far the write reached.
  EXPECT_EQ(Control("peek tovik00 0 0xFFFF 1"), "0000");

  // A long write from a file, cut into several sequences.
  std::vector<std::uint16_t> words(9000);
  // The largest value is 8999 * 7 + 1 = 62994, which fits in 16 bits, so no two words are equal
  // and a sequence that lands at the wrong offset cannot match by chance.
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(i * 7 + 1);
  WriteWords(File("in.bin"), words);
  result = Run({"write", "0x2000", "--in", File("in.bin")});
  EXPECT_RUN(result, 0);
  const std::vector<std::uint16_t> tail(words.end() - 4, words.end());
  // Looking at the last four words is enough to show that the final sequence arrived at its place:
  // they start at 0x2000 + 9000 - 4 = 17188 (0x4324), passed to the emulator in decimal.
  EXPECT_EQ(Control("peek tovik00 0 " + std::to_string(0x2000 + 9000 - 4) + " 4"), PeekText(tail));
}

TEST_F(SpitoolTest, DumpMatchesTheEmulatorsMemoryImage) {
  std::vector<std::uint16_t> image(0x10000);
  // The fixed seed gives the same image in each run, so a failure can be repeated. The cast below
  // keeps the low 16 bits of each 32-bit number.
  std::mt19937 random(7);
  for (auto& word : image) word = static_cast<std::uint16_t>(random());
  WriteWords(File("image.bin"), image);
  StartEmu({"id=1000,image=" + File("image.bin")});
  // These two words are changed after the image was loaded, and the copy in `image` is changed to
  // match. The dump can then only agree if it reads the adapter's present memory, up to the very
  // last word, and not the image file.
  ASSERT_EQ(Control("poke tovik00 0 0xFFFE 0x0102 0x0304"), "ok");
  image[0xFFFE] = 0x0102;
  image[0xFFFF] = 0x0304;

  const auto result = Run({"dump", "--out", File("dump.bin")});
  EXPECT_RUN(result, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(Has(result.err,
                  "spitool: dumped 65536 words (0x0000 to 0xFFFF) into " + File("dump.bin") + "\n"))
      << result.err;
  // Standard error is not a terminal: a closing line with the rate.
  EXPECT_NE(result.err.find("spitool: dump: 65536 words in "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(" words/s"), std::string::npos) << result.err;
  const auto dumped = ReadWords(File("dump.bin"));
  // This must stop the test on a mismatch: the iterators taken below at 0x8000 and 0x8008 would
  // run past the end of a short dump.
  ASSERT_EQ(dumped.size(), image.size());
  EXPECT_TRUE(dumped == image);
  const std::vector<std::uint16_t> middle(dumped.begin() + 0x8000, dumped.begin() + 0x8008);
  EXPECT_EQ(Control("peek tovik00 0 0x8000 8"), PeekText(middle));

  // A part of memory, quietly.
  const auto part = Run({"--quiet", "dump", "--out", File("part.bin"), "--from", "0xFFF0"});
  EXPECT_RUN(part, 0);
  EXPECT_EQ(part.err, "");
  // With --from and no --count the dump runs to the end of memory, here 0xFFF0 to 0xFFFF, which is
  // 16 words.
  EXPECT_TRUE(ReadWords(File("part.bin")) ==
              std::vector<std::uint16_t>(image.begin() + 0xFFF0, image.end()));
}

TEST_F(SpitoolTest, ReadPrintsAHexDumpOrWritesAFile) {
  StartEmu({"id=1000"});
  // Ten words from 0xFFF6 end exactly at 0xFFFF, so the read below also covers the upper edge of
  // the address space.
  ASSERT_EQ(Control("poke tovik00 0 0xFFF6 1 2 3 4 5 6 7 8 9 0xA"), "ok");
  auto result = Run({"read", "0xFFF6", "10"});
  EXPECT_RUN(result, 0);
  // A row holds eight words and starts at the address asked for, not at a multiple of eight:
  // 0xFFF6 + 8 = 0xFFFE heads the second row, which is left short.
  EXPECT_EQ(result.out,
            "FFF6: 0001 0002 0003 0004 0005 0006 0007 0008\n"
            "FFFE: 0009 000A\n");
  // 65526 is 0xFFF6 in decimal, so addresses are accepted in both notations.
  result = Run({"read", "65526", "3", "--out", File("r.bin")});
  EXPECT_RUN(result, 0);
  EXPECT_TRUE(ReadWords(File("r.bin")) == (std::vector<std::uint16_t>{1, 2, 3}));
}

TEST_F(SpitoolTest, VerifyReportsTheFirstDifferences) {
  StartEmu({"id=1000"});
  std::vector<std::uint16_t> words(5000);
  // Each word equals its index, so the right value at address A is A - 0x10 after the write at
  // 0x10. That gives the 0010 expected at 0x0020 further down.
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(i);
  WriteWords(File("v.bin"), words);
  ASSERT_EQ(Run({"--quiet", "write", "0x10", "--in", File("v.bin")}).status, 0);
  auto result = Run({"verify", "0x10", "--in", File("v.bin")});
  EXPECT_RUN(result, 0);
  EXPECT_TRUE(Has(result.err, "spitool: verify: 5000 words at 0x0010 match")) << result.err;

  ASSERT_EQ(Control("poke tovik00 0 0x20 0xFFFF"), "ok");
  result = Run({"verify", "0x10", "--in", File("v.bin")});
  // A difference gives status 1, so a script can tell it from a match without reading the text.
  EXPECT_RUN(result, 1);
  // The differences are the command's data; the verdict is a message.
  EXPECT_EQ(result.out, "0020: file 0010, chip FFFF\n");
  // The leading newline in the expected text requires the verdict to start a line of its own,
  // after whatever was written to standard error before it.
  EXPECT_TRUE(Has(result.err, "\nspitool: verify: 1 of 5000 words differ\n")) << result.err;
}

// One emulator serves the whole table, but each row is a new spitool process. The delay lives in
// the adapter and carries over to the next row, so rows must not be reordered freely: SPI_DELAY
// reads 12 only because the row before it set SPICLOCK=500.
TEST_F(SpitoolTest, GetAndSetVariables) {
  StartEmu({"id=1000"});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // One name prints the bare value and several print NAME=value, with names matched in either
  // case. A clock is answered with the rate really reached: 500 gives delay 12, so 1946 ns or
  // 513.874615 kHz. At 0.12 kHz the delay would be about 66134, above 65535. The row asking for
  // 1500 raises SPIMAXCLOCK first and gets delay 2, so 686 ns or 1457.725948 kHz.
  const Case cases[] = {
      {{"get", "TOVIKVERSION"}, 0, "0200\n"},
      {{"get", "spiport", "MUTEXNAME"}, 0, "SPIPORT=0\nMUTEXNAME=lodera_mutex_0\n"},
      {{"--port", "1000", "get", "SPIPORT"}, 0, "0\n"},
      {{"--port", "0x3E8", "get", "SPIPORT"}, 0, "0\n"},
      {{"--port", "1", "get", "SPIPORT"}, 1, ""},  // no such port
      {{"--port", "0x3E8", "get", "SPIPORT"}, 0, "0\n"},
      {{"set", "SPICLOCK=500"}, 0, "SPICLOCK=513.874615\n"},
      {{"get", "SPI_DELAY"}, 0, "12\n"},  // the adapter keeps the delay between runs
      {{"set", "spi_delay=4", "SPIMUL=2", "TOVIKMODE=jtag"},
       0,
       "SPI_DELAY=4\nSPIMUL=2\nTOVIKMODE=JTAG\n"},
      {{"set", "SPICMDBITS=0x12"}, 0, "SPICMDBITS=0x12\n"},
      // Values are checked as the global options are, before anything is sent.
      {{"set", "SPIMUL=17"}, 2, ""},
      {{"set", "SPICLOCK=abc"}, 2, ""},
      {{"set", "SPICLOCK=-5"}, 2, ""},
      {{"set", "SPICLOCK=0.12"}, 2, ""},  // slower than delay 65535: the delay would wrap
      {{"set", "SPI_DELAY=70000"}, 2, ""},
      {{"set", "TOVIKMODE=foo"}, 2, ""},
      {{"set", "SPIMAXCLOCK=0.5"}, 2, ""},
      {{"set", "SPICMDBITS=0x10000"}, 2, ""},
      {{"set", "SPIPORT=abc"}, 2, ""},
      {{"set", "SPI_DELAY=010"}, 0, "SPI_DELAY=10\n"},  // a leading zero is not octal
      {{"set", "SPIMAXCLOCK=2000", "SPICLOCK=1500"},
       0,
       "SPIMAXCLOCK=2000.000000\nSPICLOCK=1457.725948\n"},
      {{"get", "NOSUCHVAR"}, 2, ""},
      {{"set", "NOSUCHVAR=1"}, 2, ""},
      {{"set", "SPICLOCK"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto result = Run(c.args);
    EXPECT_RUN(result, c.status);
    EXPECT_EQ(result.out, c.out);
  }
  // The table checks only status and standard output, so the wording of one refusal is pinned
  // here: it repeats the assignment, then gives the unit, the lower bound and examples.
  const auto refused = Run({"set", "SPICLOCK=-5"});
  EXPECT_EQ(refused.err,
            "spitool: set SPICLOCK=-5: expected a clock in kHz, a number of at "
            "least 0.1211 (the slowest the adapter runs), such as 1000 or 262.5\n");

  // A clock of 2000 kHz or more is honoured, with a note: it ignores the limit.
  const auto fast = Run({"set", "SPICLOCK=2500"});
  EXPECT_RUN(fast, 0);
  // The answer is the rate at delay 0, well above the 2500 asked for, which is why a note has to
  // go with it.
  EXPECT_EQ(fast.out, "SPICLOCK=4000.000000\n");
  EXPECT_TRUE(Has(fast.err, "spitool: note: a clock of 2000 kHz or more selects delay 0"))
      << fast.err;
  // The limit is 1070 again although a row of the table set SPIMAXCLOCK=2000: unlike the delay, it
  // does not outlast the process that set it.
  EXPECT_TRUE(Has(Run({"--clock", "2000", "xap"}).err, "faster than the SPIMAXCLOCK limit (1070"));

  // A failed setup step is named as what it is, not as a bad port.
  const auto port = Run({"--port", "5", "get", "SPIPORT"});
  EXPECT_TRUE(Has(port.err,
                  "spitool: selecting the adapter (--port 5): error 514: "
                  "Couldn't find device with id (5)\n"))
      << port.err;
  EXPECT_TRUE(Has(port.err, "`spitool ports` lists the adapters present")) << port.err;
}

TEST_F(SpitoolTest, HvcmdXapDfuAndSlower) {
  StartEmu({"id=1000", "id=2000"});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // a part of standard error
  };
  // The order matters: send must fail before init has opened the channel, and the last row shows
  // one adapter only because dfu took port 1 away just before. The delays 4 and 414 lie on either
  // side of the bound of 413 up to which slower changes anything. At delay 4 the period is 938 ns,
  // at 6 it is 1190 ns, which gives the two clocks.
  const Case cases[] = {
      {{"hvcmd", "send", "1", "2"}, 1, "", "error 517: HVCMD failed on USB-SPI device"},
      {{"hvcmd", "init", "0x1234", "5"},
       0,
       "",
       "spitool: HVCMD channel initialised (0x1234, 0x0005)\n"},
      {{"xap"}, 0, "running\n", ""},
      {{"--delay", "4", "slower"}, 0, "delay 4 -> 6, clock 1066.098081 -> 840.336134 kHz\n", ""},
      {{"--delay", "414", "slower"},
       0,
       "delay 414: slower leaves delays above 413 as they are; nothing changed (the slowest "
       "is 65535: --delay or set SPI_DELAY=N goes there)\n",
       ""},
      {{"--port", "1", "dfu"},
       0,
       "",
       "spitool: the adapter is switching to firmware-upgrade mode; it leaves the port list\n"},
      {{"ports"}, 0, "0    USB SPI (1000)\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto result = Run(c.args);
    EXPECT_RUN(result, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
  }
  // After init the channel answers: one answer word per word sent.
  const auto sent = Run({"hvcmd", "send", "0x0001", "0x0002", "0x0003"});
  EXPECT_RUN(sent, 0);
  // Only the shape of the answer is checked, three words of four hex digits on one line; the
  // values are left open.
  EXPECT_EQ(sent.out.size(), std::string("0000 0000 0000\n").size()) << sent.out;

  ASSERT_EQ(Control("xap tovik00 0 stopped"), "ok");
  EXPECT_EQ(Run({"xap"}).out, "stopped\n");
  // With echoes spoiled the state cannot be read, so xap has a third answer, "failed", with status
  // 1. It must not report the "stopped" it could read a moment earlier.
  ASSERT_EQ(Control("bad-echo tovik00 on"), "ok");
  const auto failed = Run({"xap"});
  EXPECT_RUN(failed, 1);
  EXPECT_EQ(failed.out, "failed\n");
  EXPECT_NE(failed.err.find("error 517: xap_stopped failed on USB-SPI device"), std::string::npos)
      << failed.err;
}

TEST_F(SpitoolTest, UnpluggedAdapterMidDumpFailsClearly) {
  // The emulator's log is the test's only view of how far the dump has come, so it is named here
  // and counted below in place of a fixed sleep.
  const std::string log = File("emu.log");
  StartEmu({"id=1000"}, log);
  ASSERT_EQ(Control("stall tovik00 20"), "ok");
  // Program::Start leaves the dump running while the test goes on, which Run would not: the
  // unplugging has to happen in the middle of it.
  auto dump = Program::Start(spitool_, {"dump", "--out", File("dump.bin")});
  ASSERT_NE(dump, nullptr);
  // Unplug once the dump is well under way: with every reply held back by
  // 20 ms, 70 answered exchanges (two log lines each) take more than a
  // second, so standard error, not a terminal, has had a progress line; the
  // dump needs 130 exchanges.
  ASSERT_TRUE(WaitForLines(log, 140)) << CountLines(log) << " lines";
  ASSERT_EQ(Control("unplug tovik00"), "ok");
  const auto result = dump->Wait(30s);
  EXPECT_RUN(result, 1);
  // 4040 words is the size of a full sequence. The address is left open because it depends on
  // which sequence was under way when the adapter went.
  EXPECT_NE(result.err.find("spitool: dump: read of 4040 words at 0x"), std::string::npos)
      << result.err;
  // The code is cut to "error 51" on purpose: the last digit may differ with the step that the
  // unplugging hits, and the test cannot fix that moment.
  EXPECT_NE(result.err.find(" of 65536 words: error 51"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(File("dump.bin") + " was not written; "), std::string::npos)
      << result.err;
  EXPECT_TRUE(Has(result.err,
                  "spitool: the adapter was unplugged; `spitool ports` lists what is "
                  "present\n"))
      << result.err;
  // No partial file may be left under the name asked for, where it could be taken for a whole
  // dump.
  EXPECT_FALSE(std::ifstream(File("dump.bin")).good());
  EXPECT_NE(result.err.find(" of 65536 words ("), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(" left\n"), std::string::npos) << result.err;
}

TEST_F(SpitoolTest, ABusyAdapterIsNamedAsSuch) {
  StartEmu({"id=1000"});
  // A program outside the library's serialisation (here: another user's
  // lock namespace) holds the adapter for the whole of a slow exchange.
  ASSERT_EQ(Control("stall tovik00 800"), "ok");
  // The holder is a plain spitool read; with replies held back by 800 ms it keeps the adapter long
  // enough for a second program to run into it.
  auto holder = Program::Start(spitool_, {"read", "0", "16"});
  ASSERT_NE(holder, nullptr);
  // 300 ms leaves the holder time to start and open the adapter, and still falls well inside its
  // first stalled exchange of 800 ms.
  std::this_thread::sleep_for(300ms);
  const std::string other = env_.root() + "/other-runtime";
  std::filesystem::create_directory(other);
  // This leaves mode 0700, which the XDG rules ask of a runtime directory.
  std::filesystem::permissions(other, std::filesystem::perms::owner_all);
  // Both variables point to the new directory, so this spitool takes its lock in a different place
  // from the holder and meets it only at the device, as error 515. In the same directory the two
  // would take turns instead.
  const auto result =
      Shell("LODERA_RUNTIME_DIR='" + other + "' XDG_RUNTIME_DIR='" + other + "' \"$SPITOOL\" xap");
  // The holder is waited for, and the stall lifted, before the result is checked, so a failed
  // check does not leave it running.
  holder->Wait(30s);
  ASSERT_EQ(Control("stall tovik00 0"), "ok");
  EXPECT_RUN(result, 1);
  EXPECT_TRUE(Has(result.err, "error 515: Device or resource busy")) << result.err;
  EXPECT_TRUE(Has(result.err,
                  "spitool: another program has the adapter open: wait until it is "
                  "done, or end it, and try again\n"))
      << result.err;
}

// Ctrl-C may only take effect between sequences: an exchange cut in half could leave the adapter
// out of step for the next program.
TEST_F(SpitoolTest, InterruptStopsATransferBetweenSequences) {
  const std::string log = File("emu.log");
  StartEmu({"id=1000"}, log);
  ASSERT_EQ(Control("stall tovik00 20"), "ok");
  auto dump = Program::Start(spitool_, {"dump", "--out", File("dump.bin")});
  ASSERT_NE(dump, nullptr);
  WaitForLines(log, 20);  // interrupted in any case, at the latest after the wait
  dump->Signal(SIGINT);
  const auto result = dump->Wait(30s);
  // 130 is the shell's convention for a program ended by a signal: 128 plus SIGINT, which is 2.
  EXPECT_RUN(result, 130);
  EXPECT_NE(result.err.find("spitool: dump: interrupted after "), std::string::npos) << result.err;
  EXPECT_FALSE(std::ifstream(File("dump.bin")).good());
  // The adapter is left in order: the next command works.
  ASSERT_EQ(Control("stall tovik00 0"), "ok");
  EXPECT_RUN(Run({"xap"}), 0);
}

// No emulator is started, yet the status must be 2 and not the 1 of a missing adapter: arguments
// are judged before an adapter is looked for.
TEST_F(SpitoolTest, BadArgumentsGiveUsageErrors) {
  // Several rows sit just past a limit. A read of 2 words at 0xFFFF needs one address too many,
  // and 0x8000 + 0x8001 = 0x10001 is one word beyond the 0x10000 there are. 1e999 is more than a
  // double can hold, and "1O00" has a letter O in place of a zero.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"reed", "0", "2"},
      {"ports", "extra"},
      {"read"},
      {"read", "0x10000", "1"},
      {"read", "0xFFFF", "2"},
      {"read", "0", "0"},
      {"read", "010", "zz"},
      {"write", "0"},
      {"write", "0", "0x10000"},
      {"write", "0", "1", "--in", "/nonexistent"},
      {"dump"},
      {"dump", "--out", "x", "--from", "0x8000", "--count", "0x8001"},
      {"verify", "0"},
      {"hvcmd"},
      {"hvcmd", "init", "1"},
      {"hvcmd", "send"},
      {"--clock", "abc", "info"},
      {"--clock", "1e999", "info"},
      {"--retries", "x", "read", "0", "1"},
      {"read", "0", "1", "--format", "elf"},
      {"read", "0", "1", "--json", "--out", "x.bin"},
      {"--json", "demo"},
      {"read", "0", "1", "--format", "ihex"},
      {"dump", "--out", "/nonexistent/dir/x.bin"},
      {"--mode", "i2c", "ports"},
      {"--device", "17", "ports"},
      {"--clock", "100", "--delay", "4", "ports"},
      {"--clock", "fast", "info"},
      {"--clock", "0", "info"},
      {"--delay", "65536", "info"},
      {"--port", "abc", "info"},
      {"--port", "1O00", "info"},
      {"--emulate=id=zz", "ports"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto result = Run(args);
    EXPECT_RUN(result, 2);
    EXPECT_FALSE(result.err.empty());
    EXPECT_TRUE(EveryLinePrefixed(result.err)) << result.err;
  }
  // One HVCMD holds at most 508 words; more is refused before anything is sent.
  std::vector<std::string> hvcmd{"hvcmd", "send"};
  // resize keeps the two words of the command and fills up with "1", so 509 words are sent, one
  // more than fits.
  hvcmd.resize(2 + 509, "1");
  EXPECT_RUN(Run(hvcmd), 2);

  const auto misspelt = Run({"reed", "0", "2"});
  EXPECT_EQ(misspelt.err,
            "spitool: unknown subcommand 'reed'; did you mean 'read'? (`spitool --help` lists "
            "the subcommands)\n");
  EXPECT_EQ(Run({"--port"}).err, "spitool: --port: 1 required ID missing (see `spitool --help`)\n");
  // No 309-digit number for a clock that is no number.
  const auto clock = Run({"--clock", "abc", "info"});
  EXPECT_LT(clock.err.size(), 200u) << clock.err;
  EXPECT_TRUE(Has(clock.err, "spitool: --clock abc: expected a clock in kHz")) << clock.err;
}

TEST_F(SpitoolTest, VersionNamesTheProjectAndTheLibrary) {
  const auto result = Run({"--version"});
  EXPECT_RUN(result, 0);
  EXPECT_EQ(result.out, "spitool 2.6.0\nspifns_get_version: 260\n");
}

TEST_F(SpitoolTest, HelpEverywhere) {
  // Help must work with no adapter present, and for the nested hvcmd subcommands as well; it goes
  // to standard output with status 0 because it was asked for.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"ports", "--help"},
                                               {"info", "--help"},
                                               {"read", "--help"},
                                               {"write", "--help"},
                                               {"dump", "--help"},
                                               {"verify", "--help"},
                                               {"get", "--help"},
                                               {"set", "--help"},
                                               {"hvcmd", "--help"},
                                               {"hvcmd", "init", "--help"},
                                               {"hvcmd", "send", "--help"},
                                               {"xap", "--help"},
                                               {"dfu", "--help"},
                                               {"slower", "--help"},
                                               {"demo", "--help"},
                                               {"run", "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto result = Run(args);
    EXPECT_RUN(result, 0);
    EXPECT_NE(result.out.find("Usage: "), std::string::npos) << result.out;
  }
}

TEST_F(SpitoolTest, EmulateServesEverySubcommandWithoutAnAdapter) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a part of standard output
  };
  // Each row starts an emulated adapter of its own, so memory and settings do not carry over; only
  // files do. The verify row needs the e.bin of the dump row before it, and matches because both
  // adapters start with the same memory. The send row has no init before it on its adapter, hence
  // --no-check. The last row shows that firmware 0x0104 has no HVCMD channel.
  const Case cases[] = {
      {{"--emulate", "ports"}, 0, "0    USB SPI (1000)\n"},
      {{"--emulate=id=4242,fw=0x0105", "info"}, 0, "device id:   tovik4242\nfirmware:    0x0105"},
      {{"--emulate", "read", "0", "2"}, 0, "0000: 0000 0000\n"},
      {{"--emulate", "write", "0", "1"}, 0, "spitool: wrote 1 word at 0x0000; read back"},
      {{"--emulate", "dump", "--out", File("e.bin")}, 0, "spitool: dumped 65536 words"},
      {{"--emulate", "verify", "0", "--in", File("e.bin")}, 0, "match"},
      {{"--emulate", "get", "TOVIKVERSION"}, 0, "0200\n"},
      {{"--emulate", "set", "SPICLOCK=100"}, 0, "SPICLOCK="},
      {{"--emulate", "hvcmd", "init", "1", "2"}, 0, "HVCMD channel initialised"},
      {{"--emulate", "hvcmd", "send", "--no-check", "1"}, 0, "\n"},
      {{"--emulate", "xap"}, 0, "running\n"},
      {{"--emulate", "slower"}, 0, "delay "},
      {{"--emulate", "dfu"}, 0, "firmware-upgrade mode"},
      {{"--emulate=fw=0x0104", "hvcmd", "init", "1", "2"}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto result = Run(c.args);
    EXPECT_RUN(result, c.status);
    // The expected part may be data or a message, so both streams are searched together.
    EXPECT_TRUE(Has(result.out + result.err, c.out)) << result.out << result.err;
    EXPECT_NE(result.err.find("using an emulated adapter"), std::string::npos) << result.err;
  }
  // The private socket directory is gone afterwards.
  std::error_code ec;
  // With the error code given, a missing directory ends the loop at once instead of throwing.
  // rfind with position 0 tests for a prefix: it finds the text at the start of the name or not at
  // all.
  for (const auto& entry : std::filesystem::directory_iterator(env_.runtime_dir(), ec)) {
    EXPECT_EQ(entry.path().filename().string().rfind("spitool-emulated-", 0), std::string::npos)
        << entry.path();
  }
}

TEST_F(SpitoolTest, TraceShowsTheStreamsDebugTexts) {
  StartEmu({"id=1000"});
  const auto result = Run({"--trace", "--delay", "5", "xap"});
  EXPECT_RUN(result, 0);
  EXPECT_NE(result.err.find("spitool: trace: Tovik Set Delays 5\n"), std::string::npos)
      << result.err;
}

TEST_F(SpitoolTest, DemoTourRunsToItsEnd) {
  const auto result = Run({"--emulate", "demo"});
  EXPECT_RUN(result, 0);
  EXPECT_TRUE(EveryLinePrefixed(result.err)) << result.err;
  // The parts are looked for independently, so their order is not checked. Asking for 1000 kHz
  // gives (1000 - 434) / 126 = 4.49, so delay 4 and 1066.098081 kHz, and info must show the same
  // delay.
  for (const char* part : {"$ spitool ports", "$ spitool set SPICLOCK=1000\nSPICLOCK=1066.098081\n",
                           "$ spitool info", "delay:       4\n", "$ spitool write 0x4000",
                           "$ spitool verify 0x4000", "$ spitool dump --out memory.bin",
                           "the dump took 130 exchanges", "$ spitool xap\nrunning\n"}) {
    EXPECT_NE(result.out.find(part), std::string::npos) << part << "\n" << result.out;
  }
  // It refuses a plugged-in adapter, whose memory it would overwrite.
  StartEmu({"id=1000"});
  // The two refusals differ: with a real adapter present, --emulate demo fails with 1, while demo
  // without --emulate is a usage error, 2.
  EXPECT_RUN(Run({"--emulate", "demo"}), 1);
  EXPECT_RUN(Run({"demo"}), 2);
}

}  // namespace
}  // namespace lodera::test
