// Scenarios across processes through lodera.dll (loaded as hosts load it)
// against the emulated Tovik driver: exchanges of two processes serialised
// by the adapter's named mutex, the delays cache shared between processes,
// the mapping file in the common documents folder, the legacy stream and
// the debug callback with the C calling convention.
#include <gtest/gtest.h>

#include <windows.h>

#include <shlobj.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "emulated_driver.h"
#include "lodera/spifns.h"
#include "support/actions.h"

namespace {

using lodera::test::win32::ChildProcess;
using lodera::test::win32::EmuControl;
using lodera::test::win32::kAdapterIds;
using lodera::test::win32::NamedEvent;
using lodera::test::win32::UniqueName;

// The exports, resolved by name from a freshly loaded lodera.dll.
class Lodera {
 public:
  Lodera() : dll_(LoadLibraryA("lodera.dll")) {}
  ~Lodera() {
    if (dll_ != nullptr) FreeLibrary(dll_);
  }
  Lodera(const Lodera&) = delete;
  Lodera& operator=(const Lodera&) = delete;
  bool loaded() const { return dll_ != nullptr; }

  template <class F>
  F Get(const char* name) const {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll_, name)));
  }

 private:
  HMODULE dll_;

 public:
#define LODERA_EXPORT(name) const decltype(&::name) name = Get<decltype(&::name)>(#name)
  LODERA_EXPORT(spifns_init);
  LODERA_EXPORT(spifns_close);
  LODERA_EXPORT(spifns_sequence);
  LODERA_EXPORT(spifns_getvar);
  LODERA_EXPORT(spifns_stream_init);
  LODERA_EXPORT(spifns_stream_close);
  LODERA_EXPORT(spifns_stream_sequence);
  LODERA_EXPORT(spifns_stream_getvar);
  LODERA_EXPORT(spifns_stream_command);
  LODERA_EXPORT(spifns_stream_set_debug_callback);
  LODERA_EXPORT(spifns_enumerate_ports);
  LODERA_EXPORT(spifns_get_last_error32);
#undef LODERA_EXPORT

  int SetVar(int stream, const char* name, const char* value) const {
    SpiAction action = lodera::test::SetVar(name, value);
    return spifns_stream_sequence(stream, &action, 1);
  }
  int Read(int stream, std::uint32_t address, std::uint32_t length, unsigned short* data) const {
    SpiAction action = lodera::test::Read(address, length, data);
    return spifns_stream_sequence(stream, &action, 1);
  }
  int Write(int stream, std::uint32_t address, std::uint32_t length, unsigned short* data) const {
    SpiAction action = lodera::test::Write(address, length, data);
    return spifns_stream_sequence(stream, &action, 1);
  }
  std::string LastMessage() const {
    const char* message = nullptr;
    const int code = spifns_get_last_error32(nullptr, &message);
    return std::to_string(code) + " " + (message != nullptr ? message : "");
  }
};

TovikEmuStats Stats(std::uint32_t id) {
  TovikEmuStats stats{};
  EmuControl(TOVIK_EMU_STATS, id, 0, 0, 0, &stats);
  return stats;
}

// Child roles.

// hammer START COUNT: waits for START, then sends COUNT one-word reads to
// port 0; exit code the number that failed (2 when it could not start).
int Hammer(const std::vector<std::string>& args) {
  Lodera lodera;
  int stream = -1;
  if (!lodera.loaded() || lodera.spifns_stream_init(&stream) != 0) return 200;
  if (lodera.SetVar(stream, "SPIPORT", "0") != 0) return 201;
  NamedEvent start(args.at(0));
  if (!start.WaitFor()) return 202;
  const int count = std::stoi(args.at(1));
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    unsigned short word = 0;
    if (lodera.Read(stream, static_cast<std::uint32_t>(i & 0xFFFF), 1, &word) != 0) ++failed;
  }
  lodera.spifns_stream_close(stream);
  return failed;
}

// read-delay: selects port 0 and reads SPI_DELAY; exit code the delay plus
// 10000 times the exchanges that the read itself caused.
int ReadDelay(const std::vector<std::string>&) {
  Lodera lodera;
  int stream = -1;
  if (!lodera.loaded() || lodera.spifns_stream_init(&stream) != 0) return 2000;
  if (lodera.SetVar(stream, "SPIPORT", "0") != 0) return 2001;
  const std::uint32_t before = Stats(kAdapterIds[0]).exchanges;
  const std::string delay = lodera.spifns_stream_getvar(stream, "SPI_DELAY");
  const std::uint32_t sent = Stats(kAdapterIds[0]).exchanges - before;
  lodera.spifns_stream_close(stream);
  return static_cast<int>(10000 * sent) + std::stoi(delay);
}

// die-in-exchange READY GO: selects port 0, signals READY, waits for GO and
// then reads one word; the test ends the process while that read waits in
// the driver, holding the adapter's mutex.
int DieInExchange(const std::vector<std::string>& args) {
  Lodera lodera;
  int stream = -1;
  if (!lodera.loaded() || lodera.spifns_stream_init(&stream) != 0) return 200;
  if (lodera.SetVar(stream, "SPIPORT", "0") != 0) return 201;
  NamedEvent(args.at(0)).Set();
  if (!NamedEvent(args.at(1)).WaitFor()) return 202;
  unsigned short word = 0;
  lodera.Read(stream, 0x0010, 1, &word);
  return 203;  // not reached while the test works: the read outlives the process
}

// german-numbers: sets a German locale (decimal comma) as a MinGW host does at
// its start, then sets and reads clock values, a delay and a port on port 0.
// Exit code: 0 when every text is as in the C locale, else a bit per text
// that was not.
int GermanNumbers(const std::vector<std::string>&) {
  if (std::setlocale(LC_ALL, "German_Germany.1252") == nullptr) return 100;
  char shown[16];
  std::snprintf(shown, sizeof shown, "%.1f", 1.5);
  if (std::strcmp(shown, "1,5") != 0) return 101;
  Lodera lodera;
  int stream = -1;
  if (!lodera.loaded() || lodera.spifns_stream_init(&stream) != 0) return 102;
  if (lodera.SetVar(stream, "SPIPORT", "0") != 0 ||
      lodera.SetVar(stream, "SPIMAXCLOCK", "1066.5") != 0 ||
      lodera.SetVar(stream, "SPICLOCK", "1066.3") != 0)
    return 103;
  int wrong = 0;
  if (std::strcmp(lodera.spifns_stream_getvar(stream, "SPIMAXCLOCK"), "1066.500000") != 0)
    wrong |= 1;
  if (std::strcmp(lodera.spifns_stream_getvar(stream, "SPI_DELAY"), "4") != 0) wrong |= 2;
  if (std::strcmp(lodera.spifns_stream_getvar(stream, "SPICLOCK"), "1066.098081") != 0) wrong |= 4;
  // A no-break space (0xA0) is a blank in this code page but not in the C
  // locale, where it starts no number: the delay reads 0, and the port text
  // names no number either, which selects port 0 as any such text does.
  if (lodera.SetVar(stream, "SPI_DELAY",
                    "\xA0"
                    "12") != 0 ||
      std::strcmp(lodera.spifns_stream_getvar(stream, "SPI_DELAY"), "0") != 0)
    wrong |= 8;
  if (lodera.SetVar(stream, "SPIPORT",
                    "\xA0"
                    "5") != 0)
    wrong |= 16;
  lodera.spifns_stream_close(stream);
  return wrong;
}

// bad-trace FILE: with its standard error going to FILE, loads lodera.dll
// (and with it ostrane.dll) with OSTRANE_TRACE naming a file in a folder
// that does not exist. Exit code 0 when the trace module's one line names
// the system's reason, else 1 (2 when it could not start).
int BadTrace(const std::vector<std::string>& args) {
  HANDLE log = CreateFileA(args.at(0).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return 2;
  SetStdHandle(STD_ERROR_HANDLE, log);
  // The trace module reads the C runtime's copy of the environment.
  _putenv_s("OSTRANE_TRACE", "C:\\lodera-no-such-folder\\trace.txt");
  {
    Lodera lodera;
    if (!lodera.loaded()) return 2;
    int stream = -1;
    if (lodera.spifns_stream_init(&stream) == 0) lodera.spifns_stream_close(stream);
  }
  CloseHandle(log);
  FILE* file = std::fopen(args.at(0).c_str(), "r");
  if (file == nullptr) return 2;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  const std::string said = read ? line : "";
  std::printf("%s", said.c_str());
  return said.find("cannot open it: ") != std::string::npos &&
                 said.find("(system error") == std::string::npos
             ? 0
             : 1;
}

class ScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lodera::test::win32::ResetEmulatedAdapters())
        << "the emulated driver is not running";
  }
  void TearDown() override {
    if (!mapping_file_.empty()) DeleteFileA(mapping_file_.c_str());
    lodera::test::win32::ResetEmulatedAdapters();
  }

  void WriteMappingFile(const char* text) {
    char folder[MAX_PATH] = {};
    ASSERT_TRUE(SUCCEEDED(
        SHGetFolderPathA(nullptr, CSIDL_COMMON_DOCUMENTS, nullptr, SHGFP_TYPE_CURRENT, folder)));
    CreateDirectoryA(folder, nullptr);
    mapping_file_ = std::string(folder) + "\\tovikmap.txt";
    FILE* file = std::fopen(mapping_file_.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(text, file);
    std::fclose(file);
  }

  std::string mapping_file_;
};

TEST_F(ScenarioTest, TwoProcessesExchangeWithOneAdapterOneAtATime) {
  constexpr int kCount = 2000;
  const std::string start = UniqueName("hammer-start");
  NamedEvent go(start);
  ChildProcess first = ChildProcess::Start("hammer", {start, std::to_string(kCount)});
  ChildProcess second = ChildProcess::Start("hammer", {start, std::to_string(kCount)});
  Sleep(500);  // both have selected their adapter by now, or wait at the event
  const TovikEmuStats before = Stats(kAdapterIds[0]);
  go.Set();
  EXPECT_EQ(first.Wait(100000), 0);
  EXPECT_EQ(second.Wait(100000), 0);
  const TovikEmuStats after = Stats(kAdapterIds[0]);
  // No open ever met the other process's handle: the named mutex kept them apart.
  EXPECT_EQ(after.refused, 0u);
  EXPECT_GE(after.exchanges - before.exchanges, 2u * kCount);
}

TEST_F(ScenarioTest, ProcessTerminatedInsideAnExchangeLeavesTheAdapterToTheNext) {
  const std::string ready = UniqueName("die-ready");
  const std::string go = UniqueName("die-go");
  NamedEvent ready_event(ready);
  NamedEvent go_event(go);
  const TovikEmuStats before = Stats(kAdapterIds[0]);
  {
    ChildProcess child = ChildProcess::Start("die-in-exchange", {ready, go});
    ASSERT_TRUE(ready_event.WaitFor());
    ASSERT_TRUE(EmuControl(TOVIK_EMU_STALL, kAdapterIds[0], 1));
    const std::uint32_t opens = Stats(kAdapterIds[0]).opens;
    go_event.Set();
    // Once the child has opened the device for its read, its request follows
    // at once and then waits in the driver, well inside its 1000 ms.
    for (int i = 0; i < 500 && Stats(kAdapterIds[0]).opens == opens; ++i) Sleep(10);
    Sleep(200);
    // Leaving the scope ends the child with TerminateProcess.
  }
  ASSERT_TRUE(EmuControl(TOVIK_EMU_STALL, kAdapterIds[0], 0));
  // The system cancelled the request of the process that went away.
  EXPECT_EQ(Stats(kAdapterIds[0]).cancelled, before.cancelled + 1);

  // The next process obtains the adapter's mutex (abandoned counts as
  // obtained) and the device at once, and its exchanges go through.
  Lodera lodera;
  ASSERT_TRUE(lodera.loaded());
  int stream = -1;
  ASSERT_EQ(lodera.spifns_stream_init(&stream), 0);
  const DWORD start = GetTickCount();
  ASSERT_EQ(lodera.SetVar(stream, "SPIPORT", "0"), 0) << lodera.LastMessage();
  unsigned short word = 0;
  EXPECT_EQ(lodera.Read(stream, 0x0010, 1, &word), 0) << lodera.LastMessage();
  EXPECT_LT(GetTickCount() - start, 1000u);
  lodera.spifns_stream_close(stream);
}

TEST_F(ScenarioTest, DelaySetInOneProcessIsReadFromTheSharedCacheInAnother) {
  Lodera lodera;
  ASSERT_TRUE(lodera.loaded());
  int stream = -1;
  ASSERT_EQ(lodera.spifns_stream_init(&stream), 0);
  ASSERT_EQ(lodera.SetVar(stream, "SPIPORT", "0"), 0) << lodera.LastMessage();
  ASSERT_EQ(lodera.SetVar(stream, "SPI_DELAY", "37"), 0) << lodera.LastMessage();
  // The cache block lives while this process holds it: no exchange there.
  EXPECT_EQ(ChildProcess::Start("read-delay").Wait(), 37);
  // Setting the same delay again sends nothing.
  const std::uint32_t before = Stats(kAdapterIds[0]).exchanges;
  ASSERT_EQ(lodera.SetVar(stream, "SPI_DELAY", "37"), 0);
  EXPECT_EQ(Stats(kAdapterIds[0]).exchanges, before);

  // A failed exchange here leaves the shared cache not cached, so the other
  // process asks the adapter, which still has 37.
  ASSERT_TRUE(EmuControl(TOVIK_EMU_STALL, kAdapterIds[0], 1));
  EXPECT_EQ(lodera.SetVar(stream, "SPI_DELAY", "40"), 1);
  ASSERT_TRUE(EmuControl(TOVIK_EMU_STALL, kAdapterIds[0], 0));
  EXPECT_EQ(ChildProcess::Start("read-delay").Wait(), 10000 + 37);
  lodera.spifns_stream_close(stream);
}

// The trace module says why it cannot trace with the system's own text.
TEST_F(ScenarioTest, TraceModuleNamesTheSystemsReason) {
  char folder[MAX_PATH] = {};
  ASSERT_NE(GetTempPathA(MAX_PATH, folder), 0u);
  const std::string log = std::string(folder) + UniqueName("lodera-bad-trace") + ".txt";
  EXPECT_EQ(ChildProcess::Start("bad-trace", {log}).Wait(), 0);
  DeleteFileA(log.c_str());
}

// Numbers in the variables' texts follow no locale of the host.
TEST_F(ScenarioTest, ClockValuesFollowNoLocaleOfTheHost) {
  EXPECT_EQ(ChildProcess::Start("german-numbers").Wait(), 0);
}

TEST_F(ScenarioTest, LongestReadAndWriteTakeTheFewestExchanges) {
  Lodera lodera;
  ASSERT_TRUE(lodera.loaded());
  int stream = -1;
  ASSERT_EQ(lodera.spifns_stream_init(&stream), 0);
  ASSERT_EQ(lodera.SetVar(stream, "SPIPORT", "0"), 0);
  // A first read and write settle the command bits, which would otherwise
  // travel as a piece of their own in front of the first packet.
  std::vector<unsigned short> words(65535);
  ASSERT_EQ(lodera.Read(stream, 0, 1, words.data()), 0);
  ASSERT_EQ(lodera.Write(stream, 0, 1, words.data()), 0);
  // 505 words fill a read's reply budget, 504 a write's send budget.
  std::uint32_t before = Stats(kAdapterIds[0]).exchanges;
  ASSERT_EQ(lodera.Read(stream, 0, 65535, words.data()), 0) << lodera.LastMessage();
  EXPECT_EQ(Stats(kAdapterIds[0]).exchanges - before, 130u);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<unsigned short>(i ^ 0x5555);
  before = Stats(kAdapterIds[0]).exchanges;
  ASSERT_EQ(lodera.Write(stream, 0, 65535, words.data()), 0) << lodera.LastMessage();
  EXPECT_EQ(Stats(kAdapterIds[0]).exchanges - before, 131u);
  TovikEmuStats stats{};
  ASSERT_TRUE(EmuControl(TOVIK_EMU_PEEK, kAdapterIds[0], 0, 0xFFFE, 0, &stats));
  EXPECT_EQ(stats.word, static_cast<unsigned short>(0xFFFE ^ 0x5555));
  lodera.spifns_stream_close(stream);
}

TEST_F(ScenarioTest, MappingFileInTheCommonDocumentsRenumbersThePorts) {
  WriteMappingFile("0=4660\n1=12648430\n");
  Lodera lodera;
  ASSERT_TRUE(lodera.loaded());
  int stream = -1;
  ASSERT_EQ(lodera.spifns_stream_init(&stream), 0) << lodera.LastMessage();
  std::vector<std::string> names;
  lodera.spifns_enumerate_ports(
      [](int port, const char* name, void* user) {
        static_cast<std::vector<std::string>*>(user)->push_back(std::to_string(port) + " " + name);
      },
      &names);
  EXPECT_EQ(names, (std::vector<std::string>{"0 USB SPI (4660)", "1 USB SPI (12648430)",
                                             "2 USB SPI (2)"}));
  ASSERT_EQ(lodera.SetVar(stream, "SPIPORT", "0"), 0);
  EXPECT_STREQ(lodera.spifns_stream_getvar(stream, "TOVIKVERSION"), "0105");
  lodera.spifns_stream_close(stream);
}

TEST_F(ScenarioTest, MappingFileSyntaxErrorFailsStreamCreation) {
  WriteMappingFile("0=4660\nnonsense\n");
  Lodera lodera;
  ASSERT_TRUE(lodera.loaded());
  int stream = -1;
  EXPECT_EQ(lodera.spifns_stream_init(&stream), 1);
  const std::string message = lodera.LastMessage();
  EXPECT_EQ(message.rfind("514 Mapping file ", 0), 0u) << message;
  EXPECT_NE(message.find("tovikmap.txt syntax error on line: 2\n"), std::string::npos) << message;
}

TEST_F(ScenarioTest, LegacyStreamAndDebugCallback) {
  Lodera lodera;
  ASSERT_TRUE(lodera.loaded());
  ASSERT_EQ(lodera.spifns_init(), 0);
  SpiAction select = lodera::test::SetVar("SPIPORT", "4660");
  ASSERT_EQ(lodera.spifns_sequence(&select, 1), 0) << lodera.LastMessage();
  EXPECT_STREQ(lodera.spifns_getvar("TOVIKVERSION"), "0105");
  lodera.spifns_close();

  int stream = -1;
  ASSERT_EQ(lodera.spifns_stream_init(&stream), 0);
  std::vector<std::string> texts;
  lodera.spifns_stream_set_debug_callback(
      stream,
      [](const char* text, void* user) -> int {
        static_cast<std::vector<std::string>*>(user)->push_back(text);
        return 0;
      },
      &texts);
  ASSERT_EQ(lodera.SetVar(stream, "SPIPORT", "0"), 0);
  ASSERT_EQ(lodera.SetVar(stream, "SPI_DELAY", "12"), 0);
  bool saw_delay = false;
  for (const std::string& text : texts)
    saw_delay |= text.find("Tovik Set Delays 12") != std::string::npos;
  EXPECT_TRUE(saw_delay);
  lodera.spifns_stream_close(stream);
}

TEST_F(ScenarioTest, SpimulSelectsTheChipAndDfuMakesTheAdapterLeave) {
  Lodera lodera;
  ASSERT_TRUE(lodera.loaded());
  int stream = -1;
  ASSERT_EQ(lodera.spifns_stream_init(&stream), 0);
  ASSERT_EQ(lodera.SetVar(stream, "SPIPORT", "4660"), 0) << lodera.LastMessage();
  ASSERT_EQ(lodera.SetVar(stream, "SPIMUL", "3"), 0) << lodera.LastMessage();
  unsigned short words[2] = {0xBEEF, 0x1234};
  ASSERT_EQ(lodera.Write(stream, 0x0042, 2, words), 0) << lodera.LastMessage();
  TovikEmuStats stats{};
  ASSERT_TRUE(EmuControl(TOVIK_EMU_PEEK, kAdapterIds[1], 3, 0x0043, 0, &stats));
  EXPECT_EQ(stats.word, 0x1234u);
  ASSERT_TRUE(EmuControl(TOVIK_EMU_PEEK, kAdapterIds[1], 0, 0x0043, 0, &stats));
  EXPECT_EQ(stats.word, 0u);
  EXPECT_EQ(lodera.SetVar(stream, "SPIMUL", "17"), 1);

  EXPECT_EQ(lodera.spifns_stream_command(stream, "DFU"), nullptr);
  ASSERT_TRUE(EmuControl(TOVIK_EMU_STATS, kAdapterIds[1], 0, 0, 0, &stats));
  EXPECT_EQ(stats.in_dfu, 1u);
  // The adapter has left: the next exchange cannot open it.
  EXPECT_EQ(lodera.Read(stream, 0, 1, words), 1);
  const std::string message = lodera.LastMessage();
  EXPECT_EQ(message.rfind("515 ", 0), 0u) << message;
  ASSERT_TRUE(EmuControl(TOVIK_EMU_PLUG, kAdapterIds[1]));
  EXPECT_EQ(lodera.Read(stream, 0x0042, 1, words), 0) << lodera.LastMessage();
  EXPECT_EQ(words[0], 0xBEEF);
  lodera.spifns_stream_close(stream);
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (lodera::test::win32::RunChildRole(argc, argv,
                                        {{"hammer", Hammer},
                                         {"read-delay", ReadDelay},
                                         {"die-in-exchange", DieInExchange},
                                         {"german-numbers", GermanNumbers},
                                         {"bad-trace", BadTrace}},
                                        code))
    return code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
