// spitool as a scripting user meets it every day: closed standard
// descriptors, outputs that name descriptors and devices, inputs that never
// end, a failing adapter's three causes, JSON for every failure, sparse
// images in one sequence, and pipes whose reader goes away. Exchanges are
// counted with the emulator's stats, not timed.
#include <fcntl.h>
#include <lodera/spifns.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <map>

#include "spitool_fixture.h"

namespace lodera::test {
namespace {

// Picks the number after the ten characters of "exchanges="; the conversion stops at the first
// character that is not a digit. Text without the key counts as 0, so a check that needs a real
// count has to rule out 0 itself.
std::uint64_t Exchanges(const std::string& stats) {
  const auto at = stats.find("exchanges=");
  return at == std::string::npos ? 0 : std::stoull(stats.substr(at + 10));
}

// The content of every file under `dir`, by path.
std::map<std::string, std::string> Contents(const std::string& dir) {
  // The error code keeps a missing directory from throwing: the loop then runs zero times and the
  // map is empty. Callers that compare two snapshots should first make sure there was something to
  // compare.
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    // Only regular files are opened; reading a FIFO here would block until some writer came.
    if (entry.is_regular_file()) files[entry.path().string()] = ReadFile(entry.path().string());
  }
  return files;
}

// `python3` reads each line of `text` as one JSON document; "ok" when all parse.
ProgramResult ParseJsonLines(const std::string& text) {
  const std::string path = std::filesystem::temp_directory_path() / "spitool-json-XXXXXX";
  // mkstemp replaces the six X characters in place, so it needs a writable copy of the pattern.
  // The file it creates is filled and passed on by that final name.
  std::string name = path;
  const int fd = ::mkstemp(name.data());
  if (fd >= 0) ::close(fd);
  WriteFile(name, text);
  // A line that does not parse raises an exception in Python, so nothing is printed. Text without
  // a single document prints "empty", so a command that fails silently is not mistaken for one
  // that wrote valid JSON.
  auto result =
      RunProgram("/usr/bin/python3", {"-c",
                                      "import json, sys\n"
                                      "lines = [l for l in open(sys.argv[1]) if l.strip()]\n"
                                      "docs = [json.loads(l) for l in lines]\n"
                                      "print('ok' if docs else 'empty')",
                                      name});
  ::unlink(name.c_str());
  return result;
}

class SpitoolDailyTest : public SpitoolTest {
 protected:
  // Asks the emulator over its control channel, not the adapter, so taking the count does not add
  // to it. Tests that expect no exchanges compare two of these counts for equality.
  std::uint64_t Count() { return Exchanges(Control("stats tovik00")); }
  // Where the library keeps the adapter's lock and caches: its state directory.
  std::string Namespace() const { return env_.device_dir() + "/tovik00.state"; }
};

// A program started with a standard descriptor closed gets that number back from its next open. If
// the library's lock or cache file landed on descriptor 1 or 2, ordinary output would be written
// into it. Each case closes some descriptors and then compares the files byte for byte.
TEST_F(SpitoolDailyTest, ClosedStandardDescriptorsLeaveTheLibrarysFilesAlone) {
  StartEmu({"id=1000"});
  ASSERT_EQ(Control("poke tovik00 0 0 0x0102 0x0304"), "ok");
  // The first run makes the lock and cache files; later runs must not
  // change a byte of them.
  ASSERT_EQ(Run({"--delay", "4", "xap"}).status, 0);
  const auto before = Contents(Namespace());
  // An empty snapshot would equal every later empty one and make the comparisons below worthless.
  ASSERT_FALSE(before.empty());
  struct Case {
    const char* closed;
    const char* command;
    bool output_lost;
  };
  // Only a read whose words go to a closed standard output loses its output and must fail. A write
  // has done its work on the chip, so it succeeds even when its report has nowhere to go; closed
  // standard input or error alone changes nothing.
  const Case cases[] = {
      {"<&-", "read 0 4 --out -", false},  {">&-", "read 0 4 --out -", true},
      {"2>&-", "read 0 4 --out -", false}, {"<&- >&- 2>&-", "read 0 4 --out -", true},
      {"<&-", "-q write 0x10 7", false},   {">&-", "-q write 0x10 7", false},
      {"2>&-", "write 0x10 7", false},     {"<&- >&- 2>&-", "write 0x10 7", false},
      {">&-", "read 0 4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.closed);
    const auto result = Shell("\"$SPITOOL\" " + std::string(c.command) + " " + c.closed);
    EXPECT_EQ(result.status != 0, c.output_lost) << result.err;
    // The message can be checked only where standard error is still open; with all three closed
    // there is just the exit status.
    if (c.output_lost && std::string(c.closed) == ">&-") {
      EXPECT_TRUE(Has(result.err, "standard output")) << result.err;
    }
    EXPECT_TRUE(Contents(Namespace()) == before);
  }
  // What the next program reads from the shared caches is still the truth.
  EXPECT_EQ(Run({"get", "SPI_DELAY"}).out, "4\n");
  // The writes above reached the chip although their descriptors were closed.
  EXPECT_EQ(Control("peek tovik00 0 0x10 1"), "0007");
}

TEST_F(SpitoolDailyTest, AnOutputThatNamesADescriptorOrDeviceIsWrittenInPlace) {
  StartEmu({"id=1000"});
  // Words go into a raw file low byte first: 0x6261 becomes the bytes 61 62, "ab", and 0x6463
  // becomes "cd".
  ASSERT_EQ(Control("poke tovik00 0 0 0x6261 0x6463"), "ok");  // "abcd"
  // Appended to what the shell opened, not a new file renamed over it.
  WriteFile(File("log.bin"), "hello\n");
  // The shell opened the log for appending. Replacing or truncating the file behind that
  // descriptor would lose "hello", so spitool has to write through the descriptor it was given.
  EXPECT_RUN(Shell("\"$SPITOOL\" -q read 0 2 --out /dev/stdout >> log.bin"), 0);
  EXPECT_EQ(ReadFile(File("log.bin")), "hello\nabcd");
  EXPECT_RUN(Shell("\"$SPITOOL\" -q read 0 2 --out /dev/fd/3 3>> log.bin"), 0);
  EXPECT_EQ(ReadFile(File("log.bin")), "hello\nabcdabcd");
  EXPECT_RUN(Run({"-q", "read", "0", "2", "--out", "/dev/null"}), 0);
  // A finished file renamed over the name would turn /dev/null into a regular file when run by a
  // user allowed to do that, so the device must still be a device afterwards.
  EXPECT_TRUE(std::filesystem::exists("/dev/null") &&
              !std::filesystem::is_regular_file("/dev/null"));
  // A FIFO gets the words as they come.
  ASSERT_EQ(::mkfifo(File("fifo").c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so cat starts first, in the
  // background. The final wait holds the shell until cat has written its copy; without it the
  // check below could read the file too early.
  const auto fifo = Shell("cat fifo > from-fifo & \"$SPITOOL\" -q read 0 2 --out fifo; wait");
  EXPECT_RUN(fifo, 0);
  EXPECT_EQ(ReadFile(File("from-fifo")), "abcd");
  // A dangling link's target is made; the link stays a link.
  std::filesystem::create_symlink("target.bin", File("link.bin"));
  EXPECT_RUN(Run({"-q", "read", "0", "2", "--out", File("link.bin")}), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(File("link.bin")));
  EXPECT_EQ(ReadFile(File("target.bin")), "abcd");
  // A temporary file left by a killed run is removed by the next run that
  // writes that name; one still held by its writer is not.
  WriteFile(File(".memory.bin.spitool-abc123"), "left by SIGKILL");
  EXPECT_RUN(Run({"-q", "dump", "--out", File("memory.bin"), "--count", "2"}), 0);
  EXPECT_FALSE(std::filesystem::exists(File(".memory.bin.spitool-abc123")));
  EXPECT_EQ(ReadFile(File("memory.bin")), "abcd");
}

// Every case must end with status 2, a message that names the cause, and an unchanged exchange
// count. The check of the input therefore has to come before the first contact with the adapter.
TEST_F(SpitoolDailyTest, BadInputsAreUsageErrorsBeforeAnyExchange) {
  StartEmu({"id=1000"});
  ASSERT_EQ(::mkfifo(File("endless").c_str(), 0600), 0);
  ASSERT_EQ(Run({"xap"}).status, 0);
  const std::uint64_t before = Count();
  struct Case {
    std::string command;
    std::string err;
  };
  // The endless FIFO is fed by `yes` for as long as it is read.
  const std::string feed = "yes > endless 2> /dev/null & ";
  // The limit of 131072 bytes is the whole memory, 65536 words of two bytes. /dev/zero and the fed
  // FIFO have no end, so the reader must stop by itself once it is past the limit; waiting for end
  // of file would never return.
  const Case cases[] = {
      {"write 0 --in .", ".: is a directory"},
      {"verify 0 --in .", ".: is a directory"},
      {"write --in . --format ihex", ".: is a directory"},
      {"run .", "run: cannot read .: is a directory"},
      {"write 0 --in /dev/zero", "/dev/zero: more than 131072 bytes"},
      {"write --in /dev/zero --format srec", "/dev/zero: more than"},
      {feed + "\"$SPITOOL\" write 0 --in endless", "endless: more than 131072 bytes"},
      {feed + "\"$SPITOOL\" run endless", "run: cannot read endless: more than"},
      {"write 0 --in ''", "an empty path"},
      {"verify 0 --in ''", "an empty path"},
      {"read 0 2 --out ''", "an empty path"},
      {"dump --out ''", "an empty path"},
      {"run ''", "run: cannot read"},
      {"run nonexistent.txt", "run: cannot read nonexistent.txt: No such file or directory"},
      {"--emulate=image=missing.bin read 0 1", "image missing.bin: No such file or directory"},
  };
  WriteFile(File("three.bin"), "abc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Commands that start with the feeder are already complete shell lines and name the program
    // themselves; the others get it put in front.
    const std::string line =
        c.command.rfind("yes", 0) == 0 ? c.command : "\"$SPITOOL\" " + c.command;
    const auto result = Shell(line);
    EXPECT_RUN(result, 2);
    EXPECT_TRUE(Has(result.err, c.err)) << result.err;
    EXPECT_TRUE(EveryLinePrefixed(result.err)) << result.err;
  }
  EXPECT_EQ(Count(), before) << "nothing was sent";
  // Raw images hold two bytes to a word, so three bytes cannot be split into words.
  const auto odd = Run({"--emulate=image=" + File("three.bin"), "read", "0", "1"});
  EXPECT_RUN(odd, 2);
  EXPECT_TRUE(Has(odd.err, "3 bytes, an odd number")) << odd.err;
}

// Each fault strikes in the middle of a dump, and the message must carry the hint for that cause
// and neither of the other two. Every case starts its own emulator, as an unplugged or broken
// adapter is no use to the next one.
TEST_F(SpitoolDailyTest, EachCauseOfAFailedDumpHasItsOwnHint) {
  struct Case {
    const char* fault;
    std::string hint;
  };
  const Case cases[] = {
      {"unplug", "the adapter was unplugged"},
      {"stop", "the adapter is present but does not answer: no reply within the 1 s time-out"},
      {"io-error", "the adapter's driver reported an I/O error"},
  };
  std::vector<std::string> hints;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string log = File(std::string(c.fault) + ".log");
    StartEmu({"id=1000"}, log);
    // Slows the emulated adapter so that the dump is still running when the fault arrives.
    ASSERT_EQ(Control("stall tovik00 10"), "ok");
    auto dump = Program::Start(spitool_, {"dump", "--out", File("dump.bin")});
    ASSERT_NE(dump, nullptr);
    // The emulator's log proves that the transfer has begun. A fault set earlier would hit the
    // opening of the adapter instead of the dump.
    ASSERT_TRUE(WaitForLines(log, 20));
    if (std::string(c.fault) == "stop") {
      // A stopped process leaves its device in place but answers nothing, which is how a hung
      // adapter looks from outside. Control requests would go unanswered too, so the emulator is
      // continued before anything else is asked of it.
      emu_->Signal(SIGSTOP);
    } else if (std::string(c.fault) == "unplug") {
      ASSERT_EQ(Control("unplug tovik00"), "ok");
    } else {
      ASSERT_EQ(Control("io-error tovik00 5"), "ok");
    }
    const auto result = dump->Wait(30s);
    if (std::string(c.fault) == "stop") emu_->Signal(SIGCONT);
    EXPECT_RUN(result, 1);
    EXPECT_TRUE(Has(result.err, c.hint)) << result.err;
    for (const auto& other : cases) {
      if (other.hint != c.hint) {
        EXPECT_FALSE(Has(result.err, other.hint)) << result.err;
      }
    }
    // The old emulator must be gone before the next round starts another with the same adapter and
    // a fresh log.
    emu_->Send("quit");
    emu_->Wait(10s);
    emu_.reset();
  }
}

TEST_F(SpitoolDailyTest, PortsShowsAnAdapterThatDoesNotAnswer) {
  StartEmu({"id=1000"});
  ASSERT_EQ(Control("io-error tovik00 5"), "ok");
  auto result = Run({"ports"});
  EXPECT_RUN(result, 1);
  // The adapter stays in the list with its cause, while the exit status says that none could be
  // used.
  EXPECT_EQ(result.out, "0    not answering (error 516: Input/output error: Driver IO failed)\n");
  EXPECT_TRUE(Has(result.err, "no adapter answers")) << result.err;
  EXPECT_FALSE(Has(result.err, "time-out")) << "an I/O error is no time-out: " << result.err;
  result = Shell(
      "\"$SPITOOL\" --json ports | python3 -c 'import json, sys; d = json.load(sys.stdin); "
      "p = d[\"ports\"][0]; print(p[\"answering\"], p[\"adapter_id\"], p[\"error\"][\"code\"])'");
  // Python prints JSON false and null as False and None: the adapter id is null because it could
  // not be read, not 0 or left out.
  EXPECT_EQ(result.out, "False None 516\n");
  // A stopped driver: the same, after the time-out.
  ASSERT_EQ(Control("io-error tovik00 0"), "ok");
  emu_->Signal(SIGSTOP);
  result = Run({"ports"});
  emu_->Signal(SIGCONT);
  EXPECT_RUN(result, 1);
  EXPECT_TRUE(Has(result.out, "0    not answering (error 515: ")) << result.out;
  // The adapter works again as soon as its driver does; the failed runs left nothing behind that
  // blocks it.
  EXPECT_RUN(Run({"ports"}), 0);
}

// The library cannot take the adapter's lock when the lock's place is refused
// or its holder keeps it: the adapter was never asked, so nothing may call it
// silent or hung, and a retry meets the same refusal or the same holder.
TEST_F(SpitoolDailyTest, ARefusedLockPlaceOrAHeldLockIsNoSilentAdapter) {
  StartEmu({"id=1000"});
  ASSERT_EQ(Run({"xap"}).status, 0);  // makes the state directory and its locks
  // The adapter's own lock is named after its device path (the others after
  // caches).
  std::string lock;
  // Picks the adapter's lock out of the directory by the start of its name. Locking one of the
  // cache locks instead would not bring about the situation under test.
  for (const auto& entry : std::filesystem::directory_iterator(Namespace())) {
    if (entry.path().filename().string().rfind("qel_mutex_-", 0) == 0) lock = entry.path();
  }
  ASSERT_FALSE(lock.empty());
  // Phrases that belong to an adapter that was asked and stayed silent. None of them may appear
  // here, not even with --retries given.
  const char* const misleading[] = {"time-out", "does not answer", "stopped or hung",
                                    "trying again"};
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "a stopped process holds the lock" : "the state directory is refused");
    std::unique_ptr<Program> holder;
    if (held) {
      // The helper takes a record lock on the whole file, reports it and then waits for a line on
      // standard input. Such a lock belongs to the process and lasts until it exits.
      holder = Program::Start("/usr/bin/python3", {"-c",
                                                   "import fcntl, sys\n"
                                                   "f = open(sys.argv[1], 'r+')\n"
                                                   "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                                                   "print('locked', flush=True)\n"
                                                   "sys.stdin.readline()\n",
                                                   lock});
      ASSERT_NE(holder, nullptr);
      ASSERT_EQ(holder->ReadLine(10s).value_or(""), "locked");
      // Stopping the helper does not release its lock. Reading "locked" first makes sure that it
      // holds the lock before it is stopped.
      holder->Signal(SIGSTOP);
    } else {
      // With permissions for everyone the library refuses the directory as a place for its locks,
      // so this half needs no second process.
      std::filesystem::permissions(Namespace(), std::filesystem::perms::all);
    }
    const std::string cause = held ? "is held by process" : "The state directory ";
    const auto ports = Run({"ports"});
    const auto read = Run({"--retries", "3", "read", "0", "1"});
    // The obstacle goes away before the checks. The helper must be continued first: Wait closes
    // its standard input, which ends the readline, and only a running process can notice that and
    // exit.
    if (held) {
      holder->Signal(SIGCONT);
      holder->Wait(10s);
    } else {
      std::filesystem::permissions(Namespace(), std::filesystem::perms::owner_all);
    }
    EXPECT_RUN(ports, 1);
    // The code 516 is the same one that an I/O error gives, so only the wording tells a lock that
    // was not obtained from an adapter that failed.
    EXPECT_TRUE(Has(ports.out, "0    not asked: its lock cannot be had (error 516: ")) << ports.out;
    EXPECT_TRUE(Has(ports.out, cause)) << ports.out;
    EXPECT_TRUE(Has(ports.err, "the adapter's lock cannot be had")) << ports.err;
    EXPECT_RUN(read, 1);
    EXPECT_TRUE(Has(read.err, cause)) << read.err;
    for (const char* text : misleading) {
      EXPECT_FALSE(Has(ports.out + ports.err, text)) << ports.out << ports.err;
      EXPECT_FALSE(Has(read.err, text)) << read.err;
    }
  }
  EXPECT_RUN(Run({"ports"}), 0);
}

TEST_F(SpitoolDailyTest, EveryFailureInJsonModeIsAJsonDocument) {
  WriteWords(File("five.bin"), {5});
  WriteFile(File("script.txt"), "write 0x10 1\nverify 0x10 --in five.bin\nxap\n");
  // No emulator runs yet, so these fail for want of an adapter: status 1, and still a JSON
  // document on standard output.
  const std::vector<std::string> absent = {"--json xap", "--json read 0 1", "--json ports",
                                           "--json get SPICLOCK"};
  for (const auto& command : absent) {
    SCOPED_TRACE(command);
    const auto result = Shell("\"$SPITOOL\" " + command);
    EXPECT_RUN(result, 1);
    EXPECT_EQ(ParseJsonLines(result.out).out, "ok\n") << result.out;
  }
  EXPECT_TRUE(Has(Run({"--json", "xap"}).out, "{\"processor\":\"failed\",\"error\":{\"code\":514"));

  StartEmu({"id=1000"});
  struct Case {
    std::string command;
    int status;
  };
  // Status 2 marks a command that is wrong in itself, such as a zero length or a missing input
  // file; status 1 marks one that was well formed and failed. In both cases standard output must
  // hold valid JSON.
  const Case cases[] = {
      {"--json read 0 0", 2},
      {"--json frobnicate", 2},
      {"--json --clock abc info", 2},
      {"--json --port 7 read 0 1", 1},
      {"--json verify 0x10 --in five.bin", 1},
      {"--json write 0 --in missing.bin", 2},
      {"--json run --keep-going script.txt", 1},
      {"--json run script.txt", 1},
      {"--json hvcmd send 1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto result = Shell("\"$SPITOOL\" " + c.command);
    EXPECT_RUN(result, c.status);
    EXPECT_EQ(ParseJsonLines(result.out).out, "ok\n") << result.out;
  }
  // One document per line of a script, the verify's differences in its own.
  const auto run = Run({"--json", "run", "--keep-going", File("script.txt")});
  // The script writes 1 to 0x10 (16 in decimal) and verifies it against a file that holds 5, hence
  // "file":5 and "chip":1. With --keep-going the third line still runs and adds its own document.
  EXPECT_EQ(run.out,
            "{\"address\":16,\"words\":1,\"runs\":1,\"verified\":true,\"different\":0,"
            "\"differences\":[]}\n"
            "{\"match\":false,\"words\":1,\"different\":1,\"differences\":[{\"address\":16,"
            "\"file\":5,\"chip\":1}]}\n"
            "{\"processor\":\"running\"}\n");
  // Names are matched without regard to case, and a variable asked for twice appears once, since
  // an object should not repeat a key.
  EXPECT_EQ(Run({"--json", "get", "SPIPORT", "spiport"}).out, "{\"SPIPORT\":0}\n");
  const auto error = Run({"--json", "--port", "7", "read", "0", "1"});
  EXPECT_TRUE(Has(error.out,
                  "{\"error\":{\"code\":514,\"message\":\"Couldn't find device with id "
                  "(7)\",\"step\":\"selecting the adapter (--port 7)\"}}"))
      << error.out;
}

// An image of `runs` one-word runs two words apart, as Intel HEX.
std::string SparseHex(std::size_t runs) {
  std::string text;
  for (std::size_t i = 0; i < runs; ++i) {
    // HEX addresses count bytes, so runs two words apart are four bytes apart. The four address
    // digits are enough for up to 16384 runs; beyond that the address would need extended records.
    const unsigned byte_address = static_cast<unsigned>(4 * i);
    const unsigned word = static_cast<unsigned>(i);
    // Adds the byte count 2, both address bytes and both data bytes; the record type is 0 and adds
    // nothing. For i = 1 the sum is 2 + 4 + 1 = 7, so the checksum is 0x100 - 7 = F9 and the line
    // reads ":020004000100F9".
    unsigned sum = 2 + (byte_address >> 8) + (byte_address & 0xFF) + (word & 0xFF) + (word >> 8);
    char line[64];
    std::snprintf(line, sizeof line, ":02%04X00%02X%02X%02X\n", byte_address, word & 0xFF,
                  word >> 8, (0x100 - (sum & 0xFF)) & 0xFF);
    text += line;
  }
  return text + ":00000001FF\n";
}

// The exchanges one library sequence takes for the same selection and words.
std::uint64_t LibrarySequence(SpitoolDailyTest& test, std::size_t runs, bool read_back,
                              const std::function<std::uint64_t()>& count) {
  (void)test;
  int stream = -1;
  if (spifns_stream_init(&stream) != 0) return 0;
  // Taken after the stream is open, so the exchanges of opening it do not count. A stream that
  // cannot be opened returns 0, which the caller rejects.
  const std::uint64_t before = count();
  std::vector<SpiAction> actions;
  SpiAction port{};
  port.type = SpiAction::SetVar;
  port.name = "SPIPORT";
  port.value = "0";
  SpiAction device = port;
  device.name = "SPIMUL";
  actions.push_back(port);
  actions.push_back(device);
  // The actions keep pointers into these vectors, so both get their full size here and must not
  // grow or go away before the sequence has run.
  std::vector<unsigned short> words(runs), back(runs);
  for (std::size_t i = 0; i < runs; ++i) {
    words[i] = static_cast<unsigned short>(i);
    SpiAction write{};
    write.type = SpiAction::Write;
    write.address = static_cast<unsigned>(2 * i);
    write.length = 1;
    write.data = &words[i];
    actions.push_back(write);
  }
  // All reads follow all writes, so the whole image is written before any of it is read back.
  for (std::size_t i = 0; read_back && i < runs; ++i) {
    SpiAction read{};
    read.type = SpiAction::Read;
    read.address = static_cast<unsigned>(2 * i);
    read.length = 1;
    read.data = &back[i];
    actions.push_back(read);
  }
  spifns_stream_sequence(stream, actions.data(), static_cast<int>(actions.size()));
  // Counted before the stream closes, so that the exchanges of closing do not enter the figure.
  const std::uint64_t used = count() - before;
  spifns_stream_close(stream);
  return used;
}

// A thousand separate one-word writes could each cost a round of set-up. Comparing with a single
// library sequence over the same words shows that spitool batches the runs instead of sending them
// one by one.
TEST_F(SpitoolDailyTest, ASparseImageTakesTheExchangesOfOneSequence) {
  StartEmu({"id=1000"});
  WriteFile(File("sparse.hex"), SparseHex(1000));
  auto count = [this] { return Count(); };
  // Write only, then write and verify.
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "with verify" : "without verify");
    const std::uint64_t library = LibrarySequence(*this, 1000, verify, count);
    ASSERT_GT(library, 0u);
    std::vector<std::string> args{"-q", "write", "--in", File("sparse.hex")};
    // A write reads back by default, so the plain variant has to turn that off to match a sequence
    // without reads.
    if (!verify) args.push_back("--no-verify");
    const std::uint64_t before = Count();
    EXPECT_RUN(Run(args), 0);
    const std::uint64_t spitool = Count() - before;
    // Within 1% of the library's own count; the stream spitool opens asks
    // each adapter for its id once more than the library's already open one.
    const std::uint64_t discovery = 1;
    EXPECT_LE(static_cast<double>(spitool - discovery), 1.01 * static_cast<double>(library))
        << spitool << " exchanges against " << library;
    EXPECT_GE(static_cast<double>(spitool - discovery), 0.99 * static_cast<double>(library))
        << spitool << " exchanges against " << library;
  }
  // Run i holds the value i at word 2 * i: word 1996 holds 998 (03E6), word 1998 holds 999 (03E7),
  // and the gap between them stays untouched.
  EXPECT_EQ(Control("peek tovik00 0 1996 3"), "03E6 0000 03E7");
  // --dry-run says as much and sends nothing.
  const std::uint64_t before = Count();
  const auto dry = Run({"write", "--in", File("sparse.hex"), "--dry-run"});
  EXPECT_RUN(dry, 0);
  EXPECT_EQ(Count(), before);
  EXPECT_TRUE(Has(dry.out, "0x0000: 1 word\n0x0002: 1 word\n")) << dry.out;
  EXPECT_TRUE(Has(dry.out, "1000 words in 1000 runs: ")) << dry.out;
}

TEST_F(SpitoolDailyTest, AReaderThatGoesAwayEndsTheReadAtOnce) {
  StartEmu({"id=1000"});
  // Slowed exchanges leave time to close the pipe while most of the 65536 words are still to come.
  ASSERT_EQ(Control("stall tovik00 2"), "ok");
  auto read = Program::Start(spitool_, {"read", "0", "65536"});
  ASSERT_NE(read, nullptr);
  // The first line comes with the first batch, long before the last.
  EXPECT_EQ(read->ReadLine(30s).value_or("(none)"),
            "0000: 0000 0000 0000 0000 0000 0000 0000 0000");
  const std::uint64_t closed_at = Count();
  read->CloseOutput();
  const auto result = read->Wait(30s);
  // 141 is 128 plus 13, the number of SIGPIPE.
  EXPECT_EQ(result.status, 141) << result.err;
  EXPECT_EQ(result.err, "");
  // A batch under way may finish, but no long row of further ones may follow once the reader has
  // gone.
  EXPECT_LT(Count() - closed_at, 3u);
  ASSERT_EQ(Control("stall tovik00 0"), "ok");
  // Raw words through a pipe whose reader stops early: the status a shell
  // reports for a filter ended by SIGPIPE, and no message.
  const auto raw =
      Shell("(\"$SPITOOL\" read 0 65536 --out -; echo $? > status) | head -c 2 > /dev/null");
  EXPECT_EQ(ReadFile(File("status")), "141\n");
  EXPECT_EQ(raw.err, "");
}

TEST_F(SpitoolDailyTest, CtrlCAgainstASilentAdapterIsReportedAsTheInterruption) {
  const std::string log = File("emu.log");
  StartEmu({"id=1000"}, log);
  ASSERT_EQ(Control("stall tovik00 10"), "ok");
  auto dump = Program::Start(spitool_, {"dump", "--out", File("dump.bin")});
  ASSERT_NE(dump, nullptr);
  ASSERT_TRUE(WaitForLines(log, 10));
  // The pause after the stop lets the dump get stuck waiting for a reply. The interrupt then
  // arrives during that wait, where the time-out that follows could easily be reported in its
  // place.
  emu_->Signal(SIGSTOP);
  std::this_thread::sleep_for(100ms);
  dump->Signal(SIGINT);
  const auto result = dump->Wait(30s);
  emu_->Signal(SIGCONT);
  // 130 is 128 plus 2, the number of SIGINT. An interrupted dump must not leave an output file
  // that could pass for a complete one.
  EXPECT_RUN(result, 130);
  EXPECT_TRUE(Has(result.err, "spitool: dump: interrupted after ")) << result.err;
  EXPECT_FALSE(std::filesystem::exists(File("dump.bin")));
}

TEST_F(SpitoolDailyTest, ImagesAsConvertersWriteThem) {
  StartEmu({"id=1000"});
  // An S-record file that ends with its count record (no start address).
  const std::string srec = "S0030000FC\nS107000001000200F5\nS5030001FB\n";
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> extra;
    int status;
    std::string expect;  // peek at 0 2, or a part of standard error
  };
  const Case cases[] = {
      {"fw.s37", srec, {}, 0, "0001 0002"},
      {"fw.mot", srec, {}, 0, "0001 0002"},
      {"fw.s28", srec, {}, 0, "0001 0002"},
      {"fw.ihx", ":0400000001000200F9\n:00000001FF\n", {}, 0, "0001 0002"},
      // Read as raw only because the name says nothing: refused.
      {"fw.txt", srec, {"0"}, 2, "give --format srec"},
      {"fw.dat", ":0400000001000200F9\n:00000001FF\n", {"0"}, 2, "give --format ihex"},
      {"cut.srec", "S0030000FC\nS107000001000200F5\n", {}, 2, "no count record"},
      {"bad.srec", "S0030000FC\nS107000001000200F5\nS5030002FA\n", {}, 2, "count record says 2"},
      // --offset moves an addressed image; --fill closes its gaps.
      {"off.s37", srec, {"--offset", "0x100"}, 0, "0001 0002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both places are cleared for every case, so words left by an earlier image cannot make a
    // later one pass.
    ASSERT_EQ(Control("poke tovik00 0 0 0 0"), "ok");
    ASSERT_EQ(Control("poke tovik00 0 0x100 0 0"), "ok");
    WriteFile(File(c.name), c.content);
    std::vector<std::string> args{"write"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("--in");
    args.push_back(File(c.name));
    const auto result = Run(args);
    EXPECT_RUN(result, c.status);
    if (c.status != 0) {
      EXPECT_TRUE(Has(result.err, c.expect)) << result.err;
    } else {
      // The offset counts words: the image moved by 0x100 is found at word address 0x100.
      const bool moved = c.name == "off.s37";
      EXPECT_EQ(Control(std::string("peek tovik00 0 ") + (moved ? "0x100" : "0") + " 2"), c.expect);
    }
  }
  // Byte addresses 0 and 6 are words 0 and 3, so words 1 and 2 form the gap. Memory is set to 9
  // first, which shows that the FFFF there was written by the fill and not merely left over.
  WriteFile(File("gaps.hex"), ":020000000100FD\n:020006000300F5\n:00000001FF\n");
  ASSERT_EQ(Control("poke tovik00 0 0 9 9 9 9"), "ok");
  EXPECT_RUN(Run({"write", "--in", File("gaps.hex"), "--fill", "0xFFFF"}), 0);
  EXPECT_EQ(Control("peek tovik00 0 0 4"), "0001 FFFF FFFF 0003");
}

TEST_F(SpitoolDailyTest, SmallThingsSayWhatIsWrong) {
  StartEmu({"id=1000", "id=2000"});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // a part of standard output and error
  };
  // Among these, a repeated --port takes the last value, and set reports the clock that is in
  // effect, 1066.098081, instead of the 1000 asked for.
  const Case cases[] = {
      {{"hvcmd", "init", "1"}, 2, "B is required"},
      {{"hvcmd", "foo"}, 2, "unknown subcommand 'hvcmd foo'; hvcmd takes init or send"},
      {{"hvcmd", "init", "1", "zz"}, 2, "'zz' is not a word"},
      {{"read", "0xFFFF", "2"}, 2, "only 1 word from 0xFFFF, the last of memory"},
      {{"--port", "9", "--port", "1", "get", "SPIPORT"}, 0, "1\n"},
      {{"xap", "--exit-status"}, 0, "running"},
      {{"read", "--help"}, 0, "Global options (before the subcommand):\n  --port ID"},
      {{"set", "SPICLOCK=1000", "SPI_DELAY=5"}, 0, "SPICLOCK=1066.098081\nSPI_DELAY=5\n"},
      {{"write", "0x20", "1", "--no-verify"}, 0, "wrote 1 word at 0x0020\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto result = Run(c.args);
    EXPECT_RUN(result, c.status);
    EXPECT_TRUE(Has(result.out + result.err, c.text)) << result.out << result.err;
  }
  ASSERT_EQ(Control("xap tovik00 0 stopped"), "ok");
  // A stopped processor changes the exit status only when --exit-status asks for it; without the
  // option, a successful query gives 0.
  EXPECT_RUN(Run({"xap", "--exit-status"}), 3);
  EXPECT_RUN(Run({"xap"}), 0);
  // The emulator refuses a poke past the end of memory instead of wrapping.
  EXPECT_TRUE(Has(Control("poke tovik00 0 0xFFFF 1 2"), "pass the end of memory"));
  // Had the poke wrapped, its second word, 2, would now be at address 0.
  EXPECT_EQ(Control("peek tovik00 0 0 1"), "0000");
  // A script line that ends in a backslash.
  WriteFile(File("s.txt"), "write 0 1 \\\n2\n");
  const auto script = Run({"run", File("s.txt")});
  EXPECT_RUN(script, 2);
  EXPECT_TRUE(Has(script.err, ":1: a line ends in a backslash")) << script.err;
}

TEST_F(SpitoolDailyTest, RunChecksFilesOfEveryLineFirst) {
  StartEmu({"id=1000"});
  const std::uint64_t before = Count();
  // The bytes add up to 7, so the right checksum is F9; F8 makes the record invalid.
  WriteFile(File("bad.hex"), ":0400000001000200F8\n:00000001FF\n");
  // Every script opens with a valid write. It must not run, because a script stopped by its second
  // line would leave the chip half changed; the unchanged count at the end confirms it.
  const std::pair<std::string, std::string> cases[] = {
      {"write 0 1\nverify 0 --in missing.bin\n", "missing.bin: No such file or directory"},
      {"write 0 1\nwrite --in bad.hex\n", "bad.hex (ihex): line 1: bad checksum"},
      {"write 0 1\nwrite 0 --in .\n", ".: is a directory"},
  };
  for (const auto& [script, error] : cases) {
    SCOPED_TRACE(script);
    WriteFile(File("script.txt"), script);
    const auto result = Run({"run", File("script.txt")});
    EXPECT_RUN(result, 2);
    EXPECT_TRUE(Has(result.err, error)) << result.err;
    EXPECT_TRUE(Has(result.err, "spitool: run: nothing was run\n")) << result.err;
  }
  // Standard input holds the script: a line that reads it is found first.
  const auto stdin_script = RunWithInput({"run", "-"}, "write 0 1\nwrite 0 --in -\n");
  EXPECT_RUN(stdin_script, 2);
  EXPECT_TRUE(Has(stdin_script.err, "standard input holds the script")) << stdin_script.err;
  EXPECT_EQ(Count(), before);
  // A file that an earlier line makes is read when its line runs.
  WriteFile(File("script.txt"), "dump --out made.bin --count 4\nverify 0 --in made.bin\n");
  EXPECT_RUN(Run({"run", File("script.txt")}), 0);
}

// Faults depend on the seed, and not each seed makes a write fail. The loop looks for one that
// does without retries, then runs the write again under the same faults with retries allowed.
TEST_F(SpitoolDailyTest, RetriesSendAFailedWriteBatchAgain) {
  StartEmu({"id=1000"});
  std::vector<std::uint16_t> words(0x8000);
  // Multiplying by 3, an odd number, and wrapping at 16 bits gives every word its own value, so a
  // batch written to the wrong place or left out shows up in the read-back.
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(i * 3 + 1);
  WriteWords(File("big.bin"), words);
  bool shown = false;
  for (int seed = 1; seed <= 60 && !shown; ++seed) {
    const std::string faults = "faults tovik00 " + std::to_string(seed) + ":0.02";
    ASSERT_EQ(Control(faults), "ok");
    const auto plain = Run({"write", "0", "--in", File("big.bin"), "--no-verify"});
    // Skips seeds that let the write through or make some other step fail; only a failed write
    // batch is of use here.
    if (plain.status == 0 || !Has(plain.err, "spitool: write: write of ")) continue;
    // Setting the same seed again starts the faults anew for the second run, as the first has used
    // some of them up.
    ASSERT_EQ(Control(faults), "ok");
    const auto retried = Run({"--retries", "5", "write", "0", "--in", File("big.bin")});
    SCOPED_TRACE("seed " + std::to_string(seed));
    ASSERT_EQ(Control("faults tovik00 off"), "ok");
    EXPECT_RUN(retried, 0);
    EXPECT_TRUE(Has(retried.err, "; writing it again (1 of 5)\n")) << retried.err;
    EXPECT_TRUE(Has(retried.err, "read back, they match")) << retried.err;
    shown = true;
  }
  // Without this, a loop that never found a suitable seed would pass without having checked a
  // single retry.
  EXPECT_TRUE(shown) << "no seed made the write fail";
}

TEST_F(SpitoolDailyTest, AWritableFileInAReadOnlyDirectoryIsWrittenInPlace) {
  StartEmu({"id=1000"});
  ASSERT_EQ(Control("poke tovik00 0 0 0x6261 0x6463"), "ok");
  const std::string dir = File("locked");
  std::filesystem::create_directory(dir);
  // Longer than the four bytes to come, so a write in place that does not cut the file off would
  // leave a tail behind "abcd".
  WriteFile(dir + "/memory.bin", "an older and longer dump");
  std::filesystem::permissions(
      dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // A user who may create files in any directory (root) cannot show it.
  const int created =
      ::open((dir + "/probe").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (created >= 0) {
    ::close(created);
    // Write permission comes back before the skip, and likewise after the run below, since without
    // it the files inside could not be deleted afterwards.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    GTEST_SKIP() << "this user may create files in a directory without write permission";
  }
  const auto result = Run({"-q", "dump", "--out", dir + "/memory.bin", "--count", "2"});
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  EXPECT_RUN(result, 0);
  EXPECT_EQ(ReadFile(dir + "/memory.bin"), "abcd");
}

TEST_F(SpitoolDailyTest, AnEmulatedSessionKeepsItsLocksToItself) {
  // No emulator is started here: --emulate brings its own adapter, and it must neither change the
  // shared runtime directory nor create the state directory that a real tovik00 would use.
  const auto before = Contents(env_.runtime_dir());
  EXPECT_RUN(Run({"--emulate", "dump", "--out", File("e.bin"), "--count", "16"}), 0);
  EXPECT_TRUE(Contents(env_.runtime_dir()) == before);
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(Namespace(), ec));
}

}  // namespace
}  // namespace lodera::test
