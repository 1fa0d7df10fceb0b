// spitool.exe run as a Windows user runs it, against the emulated Tovik
// driver: the commands of the POSIX spitool suite that need no in-process
// emulator, with their output and exit statuses, the files it replaces, its
// binary standard streams and its handling of Ctrl-C. Standard output is
// the same bytes as on POSIX; standard error, text for people, ends its lines
// in CR LF as Windows text does, and is compared after turning CR LF into LF.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "emulator.h"
#include "support/test_env.h"

namespace lodera::test {
namespace {

using win32::ChildProcess;

// The build's spitool.exe, as Wine sees the build tree (drive Z: is "/").
std::string SpitoolPath() {
  std::string path = "Z:" + std::string(SPITOOL_EXE);
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// One argument as the C runtime's command-line parser reads it back.
std::string QuoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

std::string WithoutCarriageReturns(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

struct Result {
  int status = -1;  // -1 when not started or killed at the deadline
  std::string out;  // standard output, as written
  std::string err;  // standard error, CR LF as LF
};

// spitool.exe as a child with its three standard streams in pipes, read on
// threads of their own so that neither can fill up and stall it.
class Spitool {
 public:
  // With `first_line_only`, standard output is closed after its first line,
  // as a reader that stops early (`| head -n 1`) does.
  Spitool(const std::vector<std::string>& args, const std::string& input = {}, DWORD flags = 0,
          bool first_line_only = false) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
    if (!CreatePipe(&in_read, &in_write, &inherit, 0)) return;
    CreatePipe(&out_read, &out_write, &inherit, 0);
    CreatePipe(&err_read, &err_write, &inherit, 0);
    for (HANDLE mine : {in_write, out_read, err_read})
      SetHandleInformation(mine, HANDLE_FLAG_INHERIT, 0);
    std::string command = QuoteArgument(SpitoolPath());
    for (const auto& arg : args) command += " " + QuoteArgument(arg);
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION info{};
    const std::string program = SpitoolPath();
    if (CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE, flags, nullptr,
                       nullptr, &startup, &info)) {
      CloseHandle(info.hThread);
      process_ = info.hProcess;
      pid_ = info.dwProcessId;
    }
    CloseHandle(in_read);
    CloseHandle(out_write);
    CloseHandle(err_write);
    readers_.emplace_back(
        [this, out_read, first_line_only] { Drain(out_read, out_, first_line_only); });
    readers_.emplace_back([this, err_read] { Drain(err_read, err_, false); });
    readers_.emplace_back([in_write, input] {
      DWORD written = 0;
      if (!input.empty())
        WriteFile(in_write, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
      CloseHandle(in_write);
    });
  }

  ~Spitool() {
    if (process_ != nullptr) {
      if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 255);
      WaitForSingleObject(process_, 10000);
    }
    for (auto& reader : readers_) reader.join();
    if (process_ != nullptr) CloseHandle(process_);
  }

  Spitool(const Spitool&) = delete;
  Spitool& operator=(const Spitool&) = delete;

  bool started() const { return process_ != nullptr; }
  DWORD pid() const { return pid_; }

  // Whether standard error shows `part` within `timeout_ms`.
  bool WaitForError(const std::string& part, DWORD timeout_ms = 20000) {
    for (DWORD waited = 0; waited < timeout_ms; waited += 20) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (err_.find(part) != std::string::npos) return true;
      }
      Sleep(20);
    }
    return false;
  }

  Result Wait(DWORD timeout_ms = 60000) {
    Result result;
    if (process_ == nullptr) {
      result.err = "cannot start " + SpitoolPath();
      return result;
    }
    DWORD code = 0;
    const bool ended = WaitForSingleObject(process_, timeout_ms) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(process_, 255);
    WaitForSingleObject(process_, 10000);
    GetExitCodeProcess(process_, &code);
    for (auto& reader : readers_) reader.join();
    readers_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    result.status = ended ? static_cast<int>(code) : -1;
    result.out = out_;
    result.err = WithoutCarriageReturns(err_) + (ended ? "" : "\n[killed at the deadline]");
    return result;
  }

 private:
  void Drain(HANDLE pipe, std::string& into, bool first_line_only) {
    char chunk[4096];
    DWORD n = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &n, nullptr) && n > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      into.append(chunk, n);
      if (first_line_only && into.find('\n') != std::string::npos) {
        into.erase(into.find('\n') + 1);
        break;
      }
    }
    CloseHandle(pipe);
  }

  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::vector<std::thread> readers_;
};

#define EXPECT_RUN(result, expected_status)                                    \
  EXPECT_EQ((result).status, (expected_status)) << "stdout:\n"                 \
                                                << (result).out << "stderr:\n" \
                                                << (result).err

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string LittleEndian(const std::vector<std::uint16_t>& words) {
  std::string bytes;
  for (auto word : words) {
    bytes += static_cast<char>(word & 0xFF);
    bytes += static_cast<char>(word >> 8);
  }
  return bytes;
}

// "1234 BEEF", as the emulator's peek prints words.
std::string PeekText(const std::vector<std::uint16_t>& words) {
  std::string text;
  for (auto word : words) {
    char item[8];
    std::snprintf(item, sizeof item, "%s%04X", text.empty() ? "" : " ", word);
    text += item;
  }
  return text;
}

// Delivers a console event to spitool, which runs on a console of its own:
// a child of this program attaches to that console and raises the event
// there. A console's events reach every process on it, so the child ignores
// them itself.
BOOL WINAPI IgnoreConsoleEvent(DWORD) {
  return TRUE;
}

int RaiseConsoleEvent(const std::vector<std::string>& args) {
  const DWORD pid = static_cast<DWORD>(std::stoul(args.at(0)));
  const DWORD event = static_cast<DWORD>(std::stoul(args.at(1)));
  const int times = std::stoi(args.at(2));
  FreeConsole();
  if (!AttachConsole(pid)) return 10;
  SetConsoleCtrlHandler(IgnoreConsoleEvent, TRUE);
  // Events in a row come a moment apart, well within one stalled exchange.
  for (int i = 0; i < times; ++i) {
    if (i > 0) Sleep(20);
    if (!GenerateConsoleCtrlEvent(event, 0)) return 11;
  }
  FreeConsole();
  return 0;
}

// The helper's exit code: 0 when the event was raised.
int SendConsoleEvent(const Spitool& spitool, DWORD event, int times = 1) {
  auto child = ChildProcess::Start("console-event", {std::to_string(spitool.pid()),
                                                     std::to_string(event), std::to_string(times)});
  return child.valid() ? child.Wait() : -1;
}

class SpitoolWin32Test : public ::testing::Test {
 protected:
  void Emulate(const std::vector<std::string>& adapters) {
    emulator_ = StartEmulator(env_, adapters);
  }
  Result Run(const std::vector<std::string>& args, const std::string& input = {}) {
    return Spitool(args, input).Wait();
  }
  std::string Control(const std::string& line) {
    return emulator_ ? emulator_->Control(line) : "(no emulator)";
  }
  std::string File(const std::string& name) const { return env_.work_dir() + "\\" + name; }

  TestEnvironment env_;
  std::unique_ptr<tovik::emu::Emulator> emulator_;
};

TEST_F(SpitoolWin32Test, PortsInfoAndTheProcessor) {
  Emulate({"id=1000", "id=2000,fw=0x0109"});
  auto result = Run({"ports"});
  EXPECT_RUN(result, 0);
  EXPECT_EQ(result.out, "0    USB SPI (1000)\n1    USB SPI (2000)\n");

  result = Run({"info"});
  EXPECT_RUN(result, 0);
  EXPECT_TRUE(Has(result.out, "port:        0 (USB SPI (1000))\n")) << result.out;
  EXPECT_TRUE(Has(result.out, "device id:   tovik1000\n")) << result.out;
  EXPECT_TRUE(Has(result.out, "firmware:    0x0200 (2.0)\n")) << result.out;
  EXPECT_TRUE(Has(result.out, "processor:   running\n")) << result.out;

  ASSERT_EQ(Control("xap tovik01 0 stopped"), "ok");
  result = Run({"--port", "2000", "--clock", "500", "info"});
  EXPECT_RUN(result, 0);
  EXPECT_TRUE(Has(result.out, "device id:   tovik2000\n")) << result.out;
  EXPECT_TRUE(Has(result.out, "firmware:    0x0109 (1.9)\n")) << result.out;
  EXPECT_TRUE(Has(result.out, "delay:       12\n")) << result.out;
  EXPECT_TRUE(Has(result.out, "processor:   stopped\n")) << result.out;
  EXPECT_EQ(Run({"--port", "1", "xap"}).out, "stopped\n");
  EXPECT_EQ(Run({"--json", "--port", "1", "xap"}).out, "{\"processor\":\"stopped\"}\n");
}

TEST_F(SpitoolWin32Test, WithoutAnAdapterItSaysSoAndEmulateIsPosixOnly) {
  Emulate({});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ports"}, {"info"}, {"read", "0", "1"}}) {
    const auto result = Run(args);
    EXPECT_RUN(result, 1);
    EXPECT_TRUE(Has(result.err, "spitool: no adapter is present.\n")) << result.err;
    // No advice to start what Windows does not have.
    EXPECT_FALSE(Has(result.err, "tovik-emu")) << result.err;
  }
  EXPECT_TRUE(Has(Run({"read", "0", "1"}).err, "error 514: Couldn't find device with id (0)"));

  for (const std::vector<std::string>& args : {std::vector<std::string>{"--emulate", "info"},
                                               {"--emulate=fw=0x0105", "ports"},
                                               {"--emulate", "demo"}}) {
    const auto result = Run(args);
    EXPECT_RUN(result, 2);
    EXPECT_TRUE(Has(result.err, "not available on Windows")) << result.err;
    EXPECT_EQ(result.out, "");
  }
  const auto demo = Run({"demo"});
  EXPECT_RUN(demo, 2);
  EXPECT_TRUE(Has(demo.err, "not on Windows")) << demo.err;
}

TEST_F(SpitoolWin32Test, MemoryCommands) {
  Emulate({"id=1000"});
  auto result = Run({"write", "0x100", "0x1234", "0xBEEF", "7"});
  EXPECT_RUN(result, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "spitool: wrote 3 words at 0x0100; read back, they match\n");
  EXPECT_EQ(Control("peek tovik00 0 0x100 4"), "1234 BEEF 0007 0000");

  result = Run({"--device", "3", "--quiet", "write", "0xFFFF", "0xCAFE"});
  EXPECT_RUN(result, 0);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(Control("peek tovik00 3 0xFFFF 1"), "CAFE");
  EXPECT_EQ(Control("peek tovik00 0 0xFFFF 1"), "0000");

  // A long write from a file, in several sequences, and read back.
  std::vector<std::uint16_t> words(9000);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(i * 7 + 1);
  WriteFile(File("in.bin"), LittleEndian(words));
  result = Run({"write", "0x2000", "--in", File("in.bin")});
  EXPECT_RUN(result, 0);
  const std::vector<std::uint16_t> tail(words.end() - 4, words.end());
  EXPECT_EQ(Control("peek tovik00 0 " + std::to_string(0x2000 + 9000 - 4) + " 4"), PeekText(tail));
  result = Run({"dump", "--out", File("dump.bin"), "--from", "0x2000", "--count", "9000"});
  EXPECT_RUN(result, 0);
  EXPECT_TRUE(Has(result.err, "spitool: dump: 9000 words in ")) << result.err;
  EXPECT_EQ(ReadFile(File("dump.bin")), LittleEndian(words));

  ASSERT_EQ(Control("poke tovik00 0 0xFFF6 1 2 3 4 5 6 7 8 9 0xA"), "ok");
  result = Run({"read", "0xFFF6", "10"});
  EXPECT_RUN(result, 0);
  EXPECT_EQ(result.out,
            "FFF6: 0001 0002 0003 0004 0005 0006 0007 0008\n"
            "FFFE: 0009 000A\n");

  result = Run({"verify", "0x2000", "--in", File("in.bin")});
  EXPECT_RUN(result, 0);
  EXPECT_TRUE(Has(result.err, "spitool: verify: 9000 words at 0x2000 match")) << result.err;
  ASSERT_EQ(Control("poke tovik00 0 0x2010 0xFFFF"), "ok");
  result = Run({"verify", "0x2000", "--in", File("in.bin")});
  EXPECT_RUN(result, 1);
  EXPECT_EQ(result.out, "2010: file 0071, chip FFFF\n");
  EXPECT_TRUE(Has(result.err, "\nspitool: verify: 1 of 9000 words differ\n")) << result.err;

  // The image formats to the chip and back; a raw image needs its address,
  // an addressed one brings its own.
  std::vector<std::uint16_t> first(words.begin(), words.begin() + 40);
  first[0x10] = 0xFFFF;  // as the verify above left it
  for (const char* format : {"raw-be", "ihex", "srec"}) {
    SCOPED_TRACE(format);
    EXPECT_RUN(Run({"-q", "dump", "--out", File("image"), "--from", "0x2000", "--count", "40",
                    "--format", format}),
               0);
    ASSERT_EQ(Control("poke tovik00 0 0x2000 0 0 0 0"), "ok");
    std::vector<std::string> write{"-q",       "write",    "--in", File("image"),
                                   "--verify", "--format", format};
    if (std::string(format) == "raw-be") write.insert(write.begin() + 2, "0x2000");
    EXPECT_RUN(Run(write), 0);
    EXPECT_EQ(Control("peek tovik00 0 0x2000 40"), PeekText(first));
  }
}

TEST_F(SpitoolWin32Test, VariablesHvcmdAndTheOtherCommands) {
  Emulate({"id=1000", "id=2000"});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {{"get", "TOVIKVERSION"}, 0, "0200\n", ""},
      {{"get", "spiport", "MUTEXNAME"}, 0, "SPIPORT=0\nMUTEXNAME=lodera_mutex_0\n", ""},
      {{"--port", "1000", "get", "SPIPORT"}, 0, "0\n", ""},
      {{"--port", "0x7D0", "get", "SPIPORT"}, 0, "1\n", ""},
      {{"--port", "5", "get", "SPIPORT"}, 1, "", "error 514: Couldn't find device with id (5)"},
      {{"set", "SPICLOCK=500"}, 0, "SPICLOCK=513.874615\n", ""},
      {{"get", "SPI_DELAY"}, 0, "12\n", ""},  // the adapter keeps the delay between runs
      {{"set", "spi_delay=4", "SPIMUL=2", "TOVIKMODE=jtag"},
       0,
       "SPI_DELAY=4\nSPIMUL=2\nTOVIKMODE=JTAG\n",
       ""},
      {{"set", "SPICMDBITS=0x12"}, 0, "SPICMDBITS=0x12\n", ""},
      {{"set", "SPIMAXCLOCK=2000", "SPICLOCK=1500"},
       0,
       "SPIMAXCLOCK=2000.000000\nSPICLOCK=1457.725948\n",
       ""},
      {{"--json", "get", "MUTEXNAME"}, 0, "{\"MUTEXNAME\":\"lodera_mutex_0\"}\n", ""},
      {{"hvcmd", "send", "1", "2"}, 1, "", "error 517: HVCMD failed on USB-SPI device"},
      {{"hvcmd", "init", "0x1234", "5"},
       0,
       "",
       "spitool: HVCMD channel initialised (0x1234, 0x0005)\n"},
      {{"hvcmd", "send", "1", "2", "3"}, 0, "", ""},  // one answer word per word sent
      {{"--delay", "4", "slower"}, 0, "delay 4 -> 6, clock 1066.098081 -> 840.336134 kHz\n", ""},
      {{"--port", "1", "dfu"},
       0,
       "",
       "spitool: the adapter is switching to firmware-upgrade mode; it leaves the port list\n"},
      {{"ports"}, 0, "0    USB SPI (1000)\n", ""},
      // Usage errors are found before anything is sent.
      {{"set", "SPIMUL=17"}, 2, "", ""},
      {{"set", "SPICLOCK=-5"}, 2, "", "expected a clock in kHz"},
      {{"set", "SPI_DELAY=70000"}, 2, "", ""},
      {{"get", "NOSUCHVAR"}, 2, "", ""},
      {{"reed", "0", "2"}, 2, "", ""},
      {{"read", "0"}, 2, "", ""},
      {{"write", "0x10000", "1"}, 2, "", ""},
      {{"--clock", "abc", "info"}, 2, "", ""},
      {{"--port"}, 2, "", "spitool: --port: 1 required ID missing (see `spitool --help`)\n"},
      {{"read", "0", "4", "--out", "-", "--format", "hex"}, 2, "", ""},
      {{"--version"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto result = Run(c.args);
    EXPECT_RUN(result, c.status);
    if (c.args[0] == "hvcmd" && c.status == 0 && c.out.empty()) {
      EXPECT_EQ(result.out.size(), c.args.size() == 5 ? 15u : 0u) << result.out;
    } else if (c.args[0] != "--version") {
      EXPECT_EQ(result.out, c.out);
    }
    EXPECT_TRUE(Has(result.err, c.err)) << result.err;
  }
  EXPECT_TRUE(Has(Run({"--version"}).out, "spifns_get_version: 260\n"));
  const auto help = Run({"--help"});
  EXPECT_RUN(help, 0);
  EXPECT_TRUE(Has(help.out, "Subcommands:\n")) << help.out;
}

TEST_F(SpitoolWin32Test, RunScriptsFromAFileAndFromStandardInput) {
  Emulate({"id=1000"});
  WriteFile(File("five.bin"), LittleEndian({5}));
  WriteFile(File("script.txt"),
            "write 0x10 1\r\n"
            "verify 0x10 --in five.bin\r\n"  // line 2: the chip holds 1, not 5
            "write 0x11 2\r\n"
            "--port 7 write 0x12 3\r\n"  // line 4: no such adapter
            "write 0x13 4\r\n");
  auto result = Run({"run", File("script.txt")});
  EXPECT_RUN(result, 1);
  EXPECT_TRUE(Has(result.err,
                  ":2: 'verify 0x10 --in five.bin' failed; the rest of the "
                  "script was not run\n"))
      << result.err;
  EXPECT_EQ(Control("peek tovik00 0 0x10 4"), "0001 0000 0000 0000");
  result = Run({"run", "--keep-going", File("script.txt")});
  EXPECT_RUN(result, 1);  // the first failure's status
  EXPECT_TRUE(Has(result.err, "spitool: run: 2 of 5 commands failed (lines 2, 4)\n")) << result.err;
  EXPECT_EQ(Control("peek tovik00 0 0x10 4"), "0001 0002 0000 0004");

  result = Run({"run", "-"}, "write 0x20 0xCAFE\r\nread 0x20 1\r\n");
  EXPECT_RUN(result, 0);
  EXPECT_EQ(result.out, "0020: CAFE\n");
  result = Run({"run", "-"}, "write 0x20 --in -\n");
  EXPECT_RUN(result, 2);
  EXPECT_TRUE(Has(result.err, "--in -: standard input holds the script")) << result.err;
}

TEST_F(SpitoolWin32Test, ScriptsTakeWindowsPathsAndJsonIsUtf8) {
  Emulate({"id=1000"});
  ASSERT_EQ(Control("poke tovik00 0 0 0x6261 0x6463"), "ok");  // "abcd"
  std::string dir = env_.work_dir();
  std::replace(dir.begin(), dir.end(), '/', '\\');
  // Backslashes are a path's separators, quotes as cmd takes them.
  WriteFile(File("script.txt"), "dump --out " + dir +
                                    "\\mem.bin --count 2\r\n"
                                    "verify 0 --in " +
                                    dir +
                                    "\\mem.bin\r\n"
                                    "dump --out \"" +
                                    dir + "\\with space.bin\" --count 1\r\n");
  const auto script = Run({"-q", "run", File("script.txt")});
  EXPECT_RUN(script, 0);
  EXPECT_EQ(ReadFile(File("mem.bin")), "abcd");
  EXPECT_EQ(ReadFile(File("with space.bin")), "ab");

  // A name in the ANSI code page comes out as UTF-8.
  const wchar_t wide[] = L"caf\u00e9.bin";
  char local[32] = {};
  ASSERT_GT(WideCharToMultiByte(CP_ACP, 0, wide, -1, local, sizeof local, nullptr, nullptr), 0);
  const auto json = Run({"--json", "dump", "--count", "1", "--out", dir + "\\" + local});
  EXPECT_RUN(json, 0);
  EXPECT_TRUE(Has(json.out, "caf\xc3\xa9.bin\"}\n")) << json.out;

  // The help lists no command this build cannot run, and the refusal says why.
  const auto help = Run({"--help"});
  EXPECT_FALSE(Has(help.out, "--emulate")) << help.out;
  EXPECT_FALSE(Has(help.out, "demo")) << help.out;
  const auto emulate = Run({"--emulate", "xap"});
  EXPECT_RUN(emulate, 2);
  EXPECT_TRUE(Has(emulate.err, "spitool: --emulate: not available on Windows")) << emulate.err;
}

TEST_F(SpitoolWin32Test, StandardStreamsCarryImagesUnchanged) {
  Emulate({"id=1000"});
  // Bytes that a text-mode stream would change: LF, CR LF and Ctrl-Z.
  const std::string bytes = std::string("\x0a\x00\x1a\x00\x0d\x0a\x0a\x0d", 8);
  auto result = Run({"-q", "write", "0x300", "--in", "-"}, bytes);
  EXPECT_RUN(result, 0);
  EXPECT_EQ(Control("peek tovik00 0 0x300 4"), "000A 001A 0A0D 0D0A");
  result = Run({"read", "0x300", "4", "--out", "-"});
  EXPECT_RUN(result, 0);
  EXPECT_EQ(result.out, bytes);
  result =
      Run({"-q", "dump", "--out", "-", "--from", "0x300", "--count", "4", "--format", "raw-be"});
  EXPECT_RUN(result, 0);
  EXPECT_EQ(result.out, std::string("\x00\x0a\x00\x1a\x0a\x0d\x0d\x0a", 8));

  // Out of memory and back in through a pipe, as Intel HEX.
  const auto hex = Run({"-q", "read", "0x300", "4", "--out", "-", "--format", "ihex"});
  EXPECT_RUN(hex, 0);
  ASSERT_EQ(Control("poke tovik00 0 0x300 0 0 0 0"), "ok");
  EXPECT_RUN(Run({"-q", "write", "--in", "-", "--format", "ihex", "--verify"}, hex.out), 0);
  EXPECT_EQ(Control("peek tovik00 0 0x300 4"), "000A 001A 0A0D 0D0A");

  // A reader that stops early ends the pipe without a hang or a lost adapter,
  // with the status a shell reports for a filter ended by SIGPIPE, and no
  // message: as a hex dump and as raw words (the first byte a line break).
  ASSERT_EQ(Control("poke tovik00 0 0 0x000A"), "ok");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"read", "0", "0x10000"}, {"read", "0", "0x10000", "--out", "-"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Spitool early(args, {}, 0, true);
    const auto ended = early.Wait(30000);
    EXPECT_EQ(ended.status, 141) << ended.err;
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(ended.out,
              args.size() == 3 ? "0000: 000A 0000 0000 0000 0000 0000 0000 0000\n" : "\n");
  }
  EXPECT_RUN(Run({"xap"}), 0);
}

TEST_F(SpitoolWin32Test, OutputFilesAreReplacedWholeOrNotAtAll) {
  Emulate({"id=1000"});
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
  EXPECT_EQ(ReadFile(target), "the previous dump");
  ASSERT_EQ(Control("fail-read tovik00 off"), "ok");

  // Paths that cannot be written are found before anything is read.
  result = Run({"dump", "--out", File("no\\such\\dir\\memory.bin")});
  EXPECT_RUN(result, 2);
  EXPECT_TRUE(Has(result.err, "cannot create a file in")) << result.err;
  result = Run({"read", "0", "4", "--out", env_.work_dir()});
  EXPECT_RUN(result, 2);
  EXPECT_TRUE(Has(result.err, "not a regular file")) << result.err;

  // A complete dump replaces the file and keeps its attributes; a new file
  // is made; no temporary file is left either way.
  const std::wstring wide_target(target.begin(), target.end());
  ASSERT_TRUE(
      SetFileAttributesW(wide_target.c_str(), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN));
  ASSERT_EQ(Control("poke tovik00 0 0 0x4241 0x4443"), "ok");
  EXPECT_RUN(Run({"-q", "dump", "--out", target, "--count", "2"}), 0);
  EXPECT_EQ(ReadFile(target), "ABCD");
  EXPECT_NE(GetFileAttributesW(wide_target.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_RUN(Run({"-q", "dump", "--out", File("new.bin"), "--count", "2"}), 0);
  EXPECT_EQ(ReadFile(File("new.bin")), "ABCD");
  // A relative path, into the current directory. A temporary file that a
  // killed run left is removed; one that a live writer holds open stays.
  WriteFile(File(".rel.bin.spitool-0a1b2c"), "left by a killed run");
  const std::wstring held_path = std::filesystem::path(File(".rel.bin.spitool-3d4e5f")).wstring();
  const HANDLE held = CreateFileW(held_path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  Spitool relative({"-q", "read", "0", "2", "--out", "rel.bin"});
  EXPECT_RUN(relative.Wait(), 0);
  EXPECT_EQ(ReadFile(File("rel.bin")), "ABCD");
  EXPECT_EQ(
      FilesIn(env_.work_dir()),
      (std::vector<std::string>{".rel.bin.spitool-3d4e5f", "memory.bin", "new.bin", "rel.bin"}));
  CloseHandle(held);
  DeleteFileW(held_path.c_str());

  // A device is written in place: nothing is made beside it.
  EXPECT_RUN(Run({"-q", "dump", "--out", "NUL", "--count", "16"}), 0);
  EXPECT_EQ(FilesIn(env_.work_dir()),
            (std::vector<std::string>{"memory.bin", "new.bin", "rel.bin"}));
}

TEST_F(SpitoolWin32Test, EachCauseOfAFailureHasItsOwnHint) {
  Emulate({"id=1000", "id=2000"});
  const std::string silent = "the adapter is present but does not answer";
  const std::string unplugged = "the adapter was unplugged";

  // Another program takes the adapter, outside the library's serialisation,
  // while a dump reads a failing batch again: discovery has seen it, and the
  // next exchanges are refused.
  const std::string busy = "another program has the adapter open";
  ASSERT_EQ(Control("fail-read tovik01 0x8000"), "ok");
  Result result;
  // The device can be taken only between two exchanges, and the retries may
  // all go by before it is: a run in which no retry was refused shows
  // nothing, and is run again.
  for (int run = 0; run < 5 && !Has(result.err, "Sharing violation"); ++run) {
    Spitool dump({"--port", "2000", "--retries", "20", "dump", "--out", File("dump.bin")});
    ASSERT_TRUE(dump.WaitForError("reading it again (1 of 20)")) << dump.Wait(1).err;
    // The library opens the device only for the length of an exchange.
    HANDLE holder = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 2000 && holder == INVALID_HANDLE_VALUE; ++attempt) {
      holder = CreateFileA(emulator_->SocketPath("tovik01").c_str(), GENERIC_READ, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
      if (holder == INVALID_HANDLE_VALUE) Sleep(1);
    }
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    result = dump.Wait(30000);
    CloseHandle(holder);
  }
  EXPECT_RUN(result, 1);
  EXPECT_TRUE(Has(result.err, busy)) << result.err;
  EXPECT_FALSE(Has(result.err, silent)) << result.err;

  // A driver that holds every request: the time-out.
  ASSERT_EQ(Control("stall tovik00 1000"), "ok");
  result = Run({"dump", "--out", File("dump.bin")});
  ASSERT_EQ(Control("stall tovik00 0"), "ok");
  EXPECT_RUN(result, 1);
  EXPECT_TRUE(Has(result.err, silent)) << result.err;
  EXPECT_FALSE(Has(result.err, unplugged)) << result.err;

  // Unplugged in the middle of a dump that keeps reading a failing batch again.
  ASSERT_EQ(Control("fail-read tovik00 0x8000"), "ok");
  {
    Spitool dump({"--retries", "15", "dump", "--out", File("dump.bin")});
    ASSERT_TRUE(dump.WaitForError("reading it again (1 of 15)")) << dump.Wait(1).err;
    ASSERT_EQ(Control("unplug tovik00"), "ok");
    result = dump.Wait(30000);
  }
  EXPECT_RUN(result, 1);
  EXPECT_TRUE(Has(result.err, unplugged)) << result.err;
  EXPECT_FALSE(Has(result.err, silent)) << result.err;

  // An adapter id that is not there.
  result = Run({"--port", "1000", "xap"});
  EXPECT_RUN(result, 1);
  EXPECT_TRUE(Has(result.err, "no adapter answers to that port or id")) << result.err;
  EXPECT_FALSE(std::filesystem::exists(File("dump.bin")));
}

TEST_F(SpitoolWin32Test, CtrlCStopsATransferAndASecondEndsItAtOnce) {
  Emulate({"id=1000"});
  const std::string target = File("memory.bin");
  WriteFile(target, "the previous dump");
  // The read at 0x8000 fails every time; the retries keep the dump going,
  // each after a longer pause, until the event arrives.
  const DWORD own_console = CREATE_NEW_CONSOLE;
  ASSERT_EQ(Control("fail-read tovik00 0x8000"), "ok");
  {
    Spitool dump({"--retries", "60", "dump", "--out", target}, {}, own_console);
    ASSERT_TRUE(dump.started());
    ASSERT_TRUE(dump.WaitForError("reading it again (1 of 60)")) << dump.Wait(1).err;
    ASSERT_EQ(SendConsoleEvent(dump, CTRL_C_EVENT), 0);
    const auto result = dump.Wait(30000);
    EXPECT_RUN(result, 130);
    EXPECT_TRUE(Has(result.err, "spitool: " + target + " was not written")) << result.err;
    EXPECT_EQ(ReadFile(target), "the previous dump");
  }
  {
    // Each exchange now stalls for a second, so that the dump is waiting for
    // the adapter when the Ctrl-Cs come: it ends at once, and its temporary
    // file is gone all the same.
    Spitool dump({"--retries", "60", "dump", "--out", File("other.bin")}, {}, own_console);
    ASSERT_TRUE(dump.started());
    ASSERT_TRUE(dump.WaitForError("reading it again (1 of 60)")) << dump.Wait(1).err;
    ASSERT_EQ(Control("stall tovik00 1000"), "ok");
    ASSERT_EQ(SendConsoleEvent(dump, CTRL_C_EVENT, 2), 0);
    const auto result = dump.Wait(30000);
    EXPECT_RUN(result, 130);
    EXPECT_FALSE(Has(result.err, "was not written")) << result.err;
  }
  ASSERT_EQ(Control("stall tovik00 0"), "ok");
  ASSERT_EQ(Control("fail-read tovik00 off"), "ok");
  EXPECT_EQ(FilesIn(env_.work_dir()), (std::vector<std::string>{"memory.bin"}));
  // The adapter is left in order: the next command works.
  EXPECT_RUN(Run({"xap"}), 0);
}

}  // namespace
}  // namespace lodera::test

int main(int argc, char** argv) {
  int exit_code = 0;
  if (lodera::test::win32::RunChildRole(
          argc, argv, {{"console-event", lodera::test::RaiseConsoleEvent}}, exit_code))
    return exit_code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
