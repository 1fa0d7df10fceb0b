// spitool with files and pipes: image formats through the adapter and back,
// whole-file checks before anything is sent, outputs that never appear half
// written, standard input and output as "-", JSON read by a JSON parser, and
// retries against the emulator's seeded faults.
#include <sys/stat.h>

#include <algorithm>
#include <csignal>

#include "spitool_fixture.h"

namespace lodera::test {
namespace {

std::vector<std::uint16_t> Pattern(std::size_t count, unsigned seed) {
  std::vector<std::uint16_t> words(count);
  for (std::size_t i = 0; i < count; ++i) words[i] = static_cast<std::uint16_t>(i * seed + 0x1111);
  return words;
}

// The files in `dir`, by name.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Exchanges(const std::string& stats) {
  return stats.substr(0, stats.find(' '));
}

TEST_F(SpitoolTest, EveryImageFormatGoesToTheChipAndBack) {
  StartEmu({"id=1000", "id=2000"});
  // 40 words across word 0x8000, where the byte addresses pass 64 KiB.
  const auto words = Pattern(40, 0x3F1);
  WriteWords(File("source.bin"), words);
  ASSERT_EQ(Run({"--quiet", "write", "0x7FF0", "--in", File("source.bin")}).status, 0);
  ASSERT_EQ(Control("peek tovik00 0 0x7FF0 2"), PeekText({words[0], words[1]}));

  struct Case {
    std::string file;
    std::vector<std::string> format;  // --format, when the extension does not say
    bool holds_addresses;
    std::string starts;  // what the file begins with
  };
  const Case cases[] = {
      {"image.bin", {}, false, ""},
      {"image.be", {"--format", "raw-be"}, false, ""},
      {"image.hex", {}, true, ":"},
      {"image.ihex", {}, true, ":"},
      {"image.s19", {}, true, "S0"},
      {"image.srec", {}, true, "S0"},
      {"image.txt", {"--format", "ihex"}, true, ":"},
  };
  std::string zeros;
  for (int i = 0; i < 40; ++i) zeros += " 0";
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = File(c.file);
    std::vector<std::string> dump{"dump", "--out", path, "--from", "0x7FF0", "--count", "40"};
    dump.insert(dump.end(), c.format.begin(), c.format.end());
    EXPECT_RUN(Run(dump), 0);
    EXPECT_EQ(ReadFile(path).rfind(c.starts, 0), 0u);

    // Into the second adapter's memory, cleared first; a raw image needs its
    // address, an addressed one brings its own.
    ASSERT_EQ(Control("poke tovik01 0 0x7FF0" + zeros), "ok");
    std::vector<std::string> write{"--port", "1", "write", "--in", path, "--verify"};
    if (!c.holds_addresses) write.insert(write.begin() + 3, "0x7FF0");
    write.insert(write.end(), c.format.begin(), c.format.end());
    const auto written = Run(write);
    EXPECT_RUN(written, 0);
    EXPECT_TRUE(Has(written.err, "spitool: wrote 40 words at 0x7FF0; read back, they match\n"))
        << written.err;
    const std::vector<std::uint16_t> tail(words.end() - 3, words.end());
    EXPECT_EQ(Control("peek tovik01 0 0x8015 3"), PeekText(tail));

    std::vector<std::string> verify{"--port", "1", "verify", "--in", path};
    if (!c.holds_addresses) verify.insert(verify.begin() + 3, "0x7FF0");
    verify.insert(verify.end(), c.format.begin(), c.format.end());
    EXPECT_RUN(Run(verify), 0);
    ++round;
  }
  EXPECT_EQ(round, 7);
  // The big-endian file is the little-endian one with each word's bytes swapped.
  const std::string le = ReadFile(File("image.bin")), be = ReadFile(File("image.be"));
  ASSERT_EQ(le.size(), 80u);
  ASSERT_EQ(be.size(), 80u);
  EXPECT_EQ(le[0], be[1]);
  EXPECT_EQ(le[1], be[0]);
}

TEST_F(SpitoolTest, WriteChecksTheWholeFileBeforeItSendsAnything) {
  StartEmu({"id=1000"});
  // Two good records and a bad checksum on line 3: nothing may reach the chip.
  WriteFile(File("bad.hex"),
            ":0400000001000200F9\n:0400040003000400F1\n:020008000500F0\n:00000001FF\n");
  WriteFile(File("odd.bin"), "abc");
  WriteWords(File("long.bin"), std::vector<std::uint16_t>(20));
  WriteFile(File("good.hex"), ":0400000001000200F9\n:00000001FF\n");
  const std::string before = Exchanges(Control("stats tovik00"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"write", "--in", File("bad.hex")},
       File("bad.hex") + " (ihex): line 3: bad checksum 0xF0 (expected 0xF1)"},
      {{"write", "0", "--in", File("odd.bin")}, "odd number of bytes (3)"},
      {{"write", "0xFFF0", "--in", File("long.bin")},
       "20 words do not fit from 0xFFF0 to the end of memory (16 words)"},
      {{"write", "--in", File("odd.bin")}, "needs the ADDRESS of its first word"},
      {{"write", "0x10", "--in", File("good.hex")},
       "holds its own addresses (ihex); give no ADDRESS"},
      {{"verify", "--in", File("bad.hex")}, "line 3: bad checksum"},
      {{"write", "--in", File("missing.hex")}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto result = Run(c.args);
    EXPECT_RUN(result, 2);
    EXPECT_TRUE(Has(result.err, c.err)) << result.err;
  }
  EXPECT_EQ(Exchanges(Control("stats tovik00")), before) << "the adapter was not talked to";
  EXPECT_EQ(Control("peek tovik00 0 0 2"), "0000 0000");
}

TEST_F(SpitoolTest, WriteVerifyFailsWhenTheReadBackFails) {
  StartEmu({"id=1000"});
  ASSERT_EQ(Control("fail-read tovik00 0x0102"), "ok");
  const auto result = Run({"write", "0x100", "1", "2", "3", "4", "--verify"});
  EXPECT_RUN(result, 1);
  EXPECT_TRUE(Has(result.err,
                  "spitool: verify after write: read of 4 words at 0x0100 failed: error "
                  "517: Read failed on USB-SPI (the chip failed the read record at "
                  "0x0100)"))
      << result.err;
  EXPECT_EQ(Control("peek tovik00 0 0x100 4"), "0001 0002 0003 0004");
}

TEST_F(SpitoolTest, AFailedOrInterruptedDumpLeavesTheTargetAsItWas) {
  const std::string log = File("emu.log");
  StartEmu({"id=1000"}, log);
  const std::string target = File("memory.bin");
  WriteFile(target, "the previous dump");

  // A read that fails half-way: the old file stays, and how far it got is said.
  ASSERT_EQ(Control("fail-read tovik00 0x8000"), "ok");
  auto result = Run({"dump", "--out", target});
  EXPECT_RUN(result, 1);
  EXPECT_TRUE(Has(result.err, "spitool: " + target +
                                  " was not written; 32320 of 65536 words had "
                                  "been read\n"))
      << result.err;
  EXPECT_TRUE(Has(result.err, "(the chip failed the read record at 0x7E40)")) << result.err;
  EXPECT_EQ(ReadFile(target), "the previous dump");
  ASSERT_EQ(Control("fail-read tovik00 off"), "ok");

  // Ctrl-C between two sequences: exit status 130, the old file stays.
  ASSERT_EQ(Control("stall tovik00 20"), "ok");
  auto dump = Program::Start(spitool_, {"dump", "--out", target});
  ASSERT_NE(dump, nullptr);
  WaitForLines(log, CountLines(log) + 20);
  dump->Signal(SIGINT);
  result = dump->Wait(30s);
  EXPECT_RUN(result, 130);
  EXPECT_EQ(ReadFile(target), "the previous dump");

  // A second Ctrl-C ends spitool at once, and still removes its temporary file.
  dump = Program::Start(spitool_, {"dump", "--out", File("other.bin")});
  ASSERT_NE(dump, nullptr);
  WaitForLines(log, CountLines(log) + 20);
  dump->Signal(SIGINT);
  dump->Signal(SIGINT);
  dump->Wait(30s);
  ASSERT_EQ(Control("stall tovik00 0"), "ok");
  EXPECT_EQ(Listing(env_.work_dir()), (std::vector<std::string>{"emu.log", "memory.bin"}));

  // A path that cannot be written is found before anything is read.
  const std::string before = Exchanges(Control("stats tovik00"));
  result = Run({"dump", "--out", File("no/such/dir/memory.bin")});
  EXPECT_RUN(result, 2);
  EXPECT_TRUE(Has(result.err, "cannot create a file in")) << result.err;
  result = Run({"read", "0", "4", "--out", env_.work_dir()});
  EXPECT_RUN(result, 2);
  EXPECT_TRUE(Has(result.err, "not a regular file")) << result.err;
  EXPECT_EQ(Exchanges(Control("stats tovik00")), before);

  // A complete dump replaces the file, through a symbolic link too, and
  // keeps its mode; a new file gets the mode new files get.
  namespace fs = std::filesystem;
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(target, File("link.bin"));
  EXPECT_RUN(Run({"--quiet", "dump", "--out", File("link.bin"), "--count", "4"}), 0);
  EXPECT_EQ(ReadFile(target).size(), 8u);
  EXPECT_TRUE(fs::is_symlink(File("link.bin")));
  EXPECT_EQ(fs::status(target).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_RUN(Run({"--quiet", "dump", "--out", File("new.bin"), "--count", "4"}), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<unsigned>(fs::status(File("new.bin")).permissions()), 0666u & ~mask);
}

TEST_F(SpitoolTest, StandardInputAndOutputInPipes) {
  StartEmu({"id=1000"});
  ASSERT_EQ(Control("poke tovik00 0 0x100 0x0201 0x0403 0xBEEF"), "ok");
  // Only the words reach the pipe; the message goes to standard error.
  auto result = Shell("\"$SPITOOL\" read 0x100 3 --out - | od -An -tx1 | tr -s ' '");
  EXPECT_RUN(result, 0);
  EXPECT_EQ(result.out, " 01 02 03 04 ef be\n");
  EXPECT_TRUE(Has(result.err, "spitool: read 3 words at 0x0100 into standard output\n"))
      << result.err;

  // From one adapter address to another through a pipe, as Intel HEX.
  result = Shell(
      "\"$SPITOOL\" -q read 0x100 3 --out - --format ihex | \"$SPITOOL\" -q write --in - "
      "--format ihex --verify");
  EXPECT_RUN(result, 0);
  result = Shell("printf '\\001\\000\\002\\000' | \"$SPITOOL\" -q write 0x300 --in -");
  EXPECT_RUN(result, 0);
  EXPECT_EQ(Control("peek tovik00 0 0x300 2"), "0001 0002");

  // A reader that stops early ends the pipe without a crash or a lost adapter.
  result = Shell("\"$SPITOOL\" read 0 0x10000 | head -n 1");
  EXPECT_EQ(result.out, "0000: 0000 0000 0000 0000 0000 0000 0000 0000\n");
  EXPECT_RUN(Run({"xap"}), 0);
}

TEST_F(SpitoolTest, JsonIsOneDocumentThatAParserReads) {
  StartEmu({"id=1000", "id=2000,fw=0x0109"});
  ASSERT_EQ(Control("poke tovik00 0 0x10 7 0xFFFF"), "ok");
  // Each command's standard output goes through Python's JSON parser; the
  // printed fields show what it read.
  struct Case {
    std::string args;
    std::string python;  // an expression of the document d
    std::string printed;
  };
  const Case cases[] = {
      {"ports", "[(p[\"port\"], p[\"name\"], p[\"adapter_id\"]) for p in d[\"ports\"]]",
       "[(0, 'USB SPI (1000)', 1000), (1, 'USB SPI (2000)', 2000)]"},
      {"--port 2000 --clock 500 info",
       "(d[\"port\"], d[\"device_id\"], d[\"firmware\"], d[\"firmware_version\"], d[\"delay\"], "
       "d[\"clock_khz\"], d[\"max_clock_khz\"], d[\"device\"], d[\"processor\"])",
       "(1, 'tovik2000', 265, '1.9', 12, 513.874615, 1070, 0, 'running')"},
      {"get SPIPORT spiclock", "d", "{'SPIPORT': 0, 'SPICLOCK': 4000.0}"},
      {"read 0x10 3", "(d[\"address\"], d[\"count\"], d[\"words\"])", "(16, 3, [7, 65535, 0])"},
      {"xap", "d", "{'processor': 'running'}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto result = Shell("\"$SPITOOL\" --json " + c.args +
                              " | python3 -c 'import json, sys; d = json.load(sys.stdin); "
                              "print(" +
                              c.python + ")'");
    EXPECT_RUN(result, 0);
    EXPECT_EQ(result.out, c.printed + "\n");
  }
  EXPECT_EQ(Run({"--json", "get", "MUTEXNAME"}).out, "{\"MUTEXNAME\":\"lodera_mutex_0\"}\n");
}

TEST_F(SpitoolTest, RetriesReadAFailedBatchAgain) {
  StartEmu({"id=1000"});
  // Each seed gives the same faults for the same requests. Find one whose
  // faults make a dump fail without retries after its setup went through;
  // the same seed must then let the dump succeed with retries.
  const std::string rate = ":0.02";
  bool shown = false;
  for (int seed = 1; seed <= 60 && !shown; ++seed) {
    ASSERT_EQ(Control("faults tovik00 " + std::to_string(seed) + rate), "ok");
    const auto plain = Run({"dump", "--out", File("plain.bin")});
    if (plain.status == 0 || !Has(plain.err, "spitool: dump: read of ")) continue;
    EXPECT_FALSE(std::ifstream(File("plain.bin")).good());

    ASSERT_EQ(Control("faults tovik00 " + std::to_string(seed) + rate), "ok");
    const auto retried = Run({"--retries", "5", "dump", "--out", File("retried.bin")});
    SCOPED_TRACE("seed " + std::to_string(seed));
    EXPECT_RUN(retried, 0);
    EXPECT_TRUE(Has(retried.err, "; reading it again (1 of 5)\n")) << retried.err;
    // The summary counts the retries.
    EXPECT_TRUE(Has(retried.err, " retr")) << retried.err;
    EXPECT_TRUE(Has(retried.err, "spitool: dumped 65536 words")) << retried.err;
    ASSERT_EQ(Control("faults tovik00 off"), "ok");
    EXPECT_EQ(ReadWords(File("retried.bin")).size(), 0x10000u);
    shown = true;
  }
  EXPECT_TRUE(shown) << "no seed made the dump fail";
}

}  // namespace
}  // namespace lodera::test
