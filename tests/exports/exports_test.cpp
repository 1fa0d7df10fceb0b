// The exported interface through liblodera.so: the call frame's answer to a
// handle that names no stream, the last error across calls, the debug
// callback setters, port enumeration and the small exports.
#include <lodera/spifns.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "exports/host.h"
#include "support/actions.h"
#include "support/test_env.h"

namespace lodera::test {
namespace {

// More words than one HVCMD may carry: the chip operation sends its debug text
// "Too long\n" and fails with 1 "HVCMD too long", without an exchange.
constexpr unsigned short kTooManyWords = 509;

// ---------------------------------------------------------------------------
// Every export with a stream handle, on a handle that names no stream,
// returns its preset and records 262 "Invalid stream" with value 0.

struct StreamExport {
  const char* name;
  const char* preset;  // the result as Shown() writes it; "-" for no result
  std::function<std::string(int)> call;
};

std::string Int(int value) {
  return std::to_string(value);
}

std::vector<StreamExport> StreamExports() {
  static unsigned short words[8];
  static SpiAction action = SetVar("SPIPORT", "0");
  static char id[8];
  return {
      {"spifns_stream_getvar", "\"\"",
       [](int h) { return Shown(spifns_stream_getvar(h, "SPIPORT")); }},
      {"spifns_stream_sequence", "1",
       [](int h) { return Int(spifns_stream_sequence(h, &action, 1)); }},
      {"spifns_stream_hvcmd_init", "1",
       [](int h) { return Int(spifns_stream_hvcmd_init(h, 1, 2)); }},
      {"spifns_stream_hvcmd_cmd", "1",
       [](int h) { return Int(spifns_stream_hvcmd_cmd(h, words, 8, 1)); }},
      {"spifns_stream_halvane_xap_stopped", "-1",
       [](int h) { return Int(spifns_stream_halvane_xap_stopped(h)); }},
      {"spifns_stream_command", "null",
       [](int h) { return Shown(spifns_stream_command(h, "DFU")); }},
      {"spifns_stream_set_debug_callback", "-",
       [](int h) {
         spifns_stream_set_debug_callback(h, nullptr, nullptr);
         return std::string("-");
       }},
      {"spifns_stream_get_device_id", "1",
       [](int h) {
         std::memset(id, 'x', sizeof id);
         const int result = spifns_stream_get_device_id(h, id, sizeof id);
         return std::string(id, sizeof id) == "xxxxxxxx" ? Int(result) : "buffer written";
       }},
  };
}

TEST(InvalidHandle, EveryStreamExportAnswersWithItsPreset) {
  TestEnvironment env;
  auto emulator = StartEmulator(env, {"id=1000"});
  int open = -1;
  int closed = -1;
  ASSERT_EQ(spifns_stream_init(&open), 0);
  ASSERT_EQ(spifns_stream_init(&closed), 0);
  spifns_stream_close(closed);

  for (int handle : {32, -1, 2147483647, closed}) {
    for (const StreamExport& e : StreamExports()) {
      SCOPED_TRACE(std::string(e.name) + " on handle " + std::to_string(handle));
      spifns_clear_last_error();
      EXPECT_EQ(e.call(handle), e.preset);
      const HostError error = LastHostError();
      EXPECT_TRUE(IsInvalidStream(error)) << error.code << " " << error.message;
    }
  }
  EXPECT_EQ(spifns_count_streams(), 1) << "no export may open or close a stream";
  spifns_stream_close(open);
}

// ---------------------------------------------------------------------------
// Only the close exports and spifns_clear_last_error clear the last error: a
// successful call leaves an earlier failure in place.

TEST(LastError, SuccessfulCallsLeaveAnEarlierFailure) {
  TestEnvironment env;
  auto emulator = StartEmulator(env, {"id=1000"});
  int handle = -1;
  ASSERT_EQ(spifns_stream_init(&handle), 0);
  EXPECT_STREQ(spifns_stream_getvar(32, "SPIPORT"), "");
  ASSERT_TRUE(IsInvalidStream(LastHostError()));

  SpiAction select = SetVar("SPIPORT", "0");
  EXPECT_EQ(spifns_stream_sequence(handle, &select, 1), 0);
  EXPECT_STREQ(spifns_stream_getvar(handle, "SPIPORT"), "0");
  EXPECT_NE(spifns_stream_halvane_xap_stopped(handle), SPIFNS_XAP_FAILED);
  char id[32];
  EXPECT_EQ(spifns_stream_get_device_id(handle, id, sizeof id), 0);
  spifns_stream_set_debug_callback(handle, nullptr, nullptr);
  const SpiVarInfo* table = nullptr;
  int rows = 0;
  spifns_getvarlist(&table, &rows);
  spifns_enumerate_ports([](int, const char*, void*) {}, nullptr);
  spifns_chip_select(1);
  spifns_stream_chip_select(handle, 1);
  EXPECT_EQ(spifns_get_version(), 260);
  EXPECT_TRUE(IsInvalidStream(LastHostError()));

  spifns_stream_close(handle);
  EXPECT_EQ(LastHostError().code, 0);
}

// ---------------------------------------------------------------------------
// Debug callbacks.

struct Received {
  std::vector<std::pair<std::string, void*>> texts;
};

int SPIFNS_CALL RecordWithUser(const char* text, void* user) {
  static_cast<Received*>(user)->texts.emplace_back(text, user);
  return 0;
}

TEST(StreamDebugCallback, DeliversWithTheUserDatumUntilReplacedOrTurnedOff) {
  TestEnvironment env;
  int handle = -1;
  ASSERT_EQ(spifns_stream_init(&handle), 0);
  std::vector<unsigned short> words(kTooManyWords);
  Received first;
  Received second;

  spifns_stream_set_debug_callback(handle, RecordWithUser, &first);
  EXPECT_EQ(spifns_stream_hvcmd_cmd(handle, words.data(), kTooManyWords, 0), 1);
  spifns_stream_set_debug_callback(handle, RecordWithUser, &second);
  EXPECT_EQ(spifns_stream_hvcmd_cmd(handle, words.data(), kTooManyWords, 0), 1);
  spifns_stream_set_debug_callback(handle, nullptr, &second);
  EXPECT_EQ(spifns_stream_hvcmd_cmd(handle, words.data(), kTooManyWords, 0), 1);

  using Texts = std::vector<std::pair<std::string, void*>>;
  EXPECT_EQ(first.texts, (Texts{{"Too long\n", &first}}));
  EXPECT_EQ(second.texts, (Texts{{"Too long\n", &second}}));
  spifns_stream_close(handle);
}

std::vector<std::string>* g_one_texts = nullptr;
std::vector<std::string>* g_two_texts = nullptr;
int SPIFNS_CALL LegacyOne(const char* text) {
  g_one_texts->push_back(text);
  return 0;
}
int SPIFNS_CALL LegacyTwo(const char* text) {
  g_two_texts->push_back(text);
  return 0;
}

TEST(LegacyDebugCallback, ReadsTheLocationAtEveryText) {
  TestEnvironment env;
  std::vector<std::string> one;
  std::vector<std::string> two;
  g_one_texts = &one;
  g_two_texts = &two;
  std::vector<unsigned short> words(kTooManyWords);
  spifns_legacy_debug_callback location = LegacyOne;

  // Before spifns_init there is no legacy stream to set it on.
  spifns_clear_last_error();
  spifns_set_debug_callback(&location);
  EXPECT_TRUE(IsInvalidStream(LastHostError()));

  ASSERT_EQ(spifns_init(), 0) << LastHostError().message;
  spifns_hvcmd_cmd(words.data(), kTooManyWords, 0);
  EXPECT_TRUE(one.empty()) << "the setter before spifns_init must have set nothing";

  spifns_set_debug_callback(&location);
  spifns_hvcmd_cmd(words.data(), kTooManyWords, 0);
  location = LegacyTwo;  // takes effect at the next text
  spifns_hvcmd_cmd(words.data(), kTooManyWords, 0);
  location = nullptr;  // the text is dropped
  spifns_hvcmd_cmd(words.data(), kTooManyWords, 0);
  spifns_set_debug_callback(nullptr);  // likewise
  spifns_hvcmd_cmd(words.data(), kTooManyWords, 0);

  EXPECT_EQ(one, std::vector<std::string>{"Too long\n"});
  EXPECT_EQ(two, std::vector<std::string>{"Too long\n"});
  spifns_close();
  g_one_texts = nullptr;
  g_two_texts = nullptr;
}

// ---------------------------------------------------------------------------
// Port enumeration reports the registry of the open streams and survives a
// callback that closes the last stream, which discards the registry.

struct Enumerated {
  std::vector<std::pair<int, std::string>> ports;
  int close_handle = -1;
};

void SPIFNS_CALL RecordPort(int port, const char* name, void* user) {
  auto* seen = static_cast<Enumerated*>(user);
  seen->ports.emplace_back(port, name);
  if (seen->close_handle >= 0) {
    spifns_stream_close(seen->close_handle);
    seen->close_handle = -1;
  }
}

TEST(EnumeratePorts, ReportsThePortsOfTheRegistryWhileAStreamIsOpen) {
  TestEnvironment env;
  auto emulator = StartEmulator(env, {"id=1000", "id=2000"});
  using Ports = std::vector<std::pair<int, std::string>>;
  Enumerated none;
  spifns_enumerate_ports(RecordPort, &none);
  EXPECT_TRUE(none.ports.empty()) << "no stream, no registry";

  int handle = -1;
  ASSERT_EQ(spifns_stream_init(&handle), 0);
  Enumerated seen;
  seen.close_handle = handle;  // the first callback closes the only stream
  spifns_enumerate_ports(RecordPort, &seen);
  EXPECT_EQ(seen.ports, (Ports{{0, "USB SPI (1000)"}, {1, "USB SPI (2000)"}}));
  EXPECT_EQ(spifns_count_streams(), 0);

  spifns_enumerate_ports(nullptr, nullptr);  // a null callback is not called
}

// ---------------------------------------------------------------------------
// The call frame's trace scope: every traced export opens it under its own
// name with the source file ".\\lodera", and the exit line of the int, state
// and text exports carries the final result. The untraced exports write
// nothing. The trace library reads OSTRANE_TRACE when it is loaded, so this
// runs in a child started with it set.

struct TracedCall {
  const char* name;
  const char* exit;  // the exit line after "<- name"
  std::function<void()> call;
};

// The lines the trace file gained since the last call.
class TraceReader {
 public:
  explicit TraceReader(std::string path) : path_(std::move(path)) {}
  std::vector<std::string> NewLines() {
    std::ifstream file(path_);
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; std::getline(file, line); ++i) {
      if (i >= consumed_) lines.push_back(line);
    }
    consumed_ += lines.size();
    return lines;
  }

 private:
  std::string path_;
  std::size_t consumed_ = 0;
};

// The text after the "[thread id] " that starts every trace line.
std::string Event(const std::string& line) {
  const std::size_t end = line.find("] ");
  return end == std::string::npos ? line : line.substr(end + 2);
}

void CheckTraces(const std::string& trace_path) {
  TestEnvironment env;
  auto emulator = StartEmulator(env, {"id=1000"});
  TraceReader trace(trace_path);
  static int handle = -1;
  static unsigned short words[4];
  static SpiAction select = SetVar("SPIPORT", "0");
  static char id[16];
  const TracedCall calls[] = {
      {"spifns_stream_init", " [returning 0]", [] { spifns_stream_init(&handle); }},
      {"spifns_stream_getvar", " [returning \"-1\"]",
       [] { spifns_stream_getvar(handle, "SPIPORT"); }},
      {"spifns_stream_sequence", " [returning 0]",
       [] { spifns_stream_sequence(handle, &select, 1); }},
      {"spifns_stream_getvar", " [returning \"\"]", [] { spifns_stream_getvar(32, "SPIPORT"); }},
      {"spifns_stream_get_device_id", " [returning 0]",
       [] { spifns_stream_get_device_id(handle, id, sizeof id); }},
      {"spifns_stream_hvcmd_init", " [returning 1]", [] { spifns_stream_hvcmd_init(-1, 1, 2); }},
      {"spifns_stream_hvcmd_cmd", " [returning 1]",
       [] { spifns_stream_hvcmd_cmd(-1, words, 4, 0); }},
      {"spifns_stream_halvane_xap_stopped", " [returning -1]",
       [] { spifns_stream_halvane_xap_stopped(-1); }},
      {"spifns_stream_command", " [returning null]", [] { spifns_stream_command(-1, "DFU"); }},
      {"spifns_enumerate_ports", "", [] { spifns_enumerate_ports(nullptr, nullptr); }},
      {"spifns_getvarlist", "",
       [] {
         const SpiVarInfo* table;
         int rows;
         spifns_getvarlist(&table, &rows);
       }},
      {"spifns_stream_close", "", [] { spifns_stream_close(handle); }},
      {"spifns_init", " [returning 0]", [] { spifns_init(); }},
      {"spifns_getvar", " [returning \"-1\"]", [] { spifns_getvar("SPIPORT"); }},
      {"spifns_sequence", " [returning 0]", [] { spifns_sequence(&select, 1); }},
      {"spifns_close", "", [] { spifns_close(); }},
      {"spifns_hvcmd_init", " [returning 1]", [] { spifns_hvcmd_init(1, 2); }},
      {"spifns_hvcmd_cmd", " [returning 1]", [] { spifns_hvcmd_cmd(words, 4, 0); }},
      {"spifns_halvane_xap_stopped", " [returning -1]", [] { spifns_halvane_xap_stopped(); }},
      {"spifns_command", " [returning null]", [] { spifns_command("DFU"); }},
      {"spifns_getvar", " [returning \"\"]", [] { spifns_getvar("SPIPORT"); }},
  };
  trace.NewLines();
  for (const TracedCall& c : calls) {
    SCOPED_TRACE(c.name);
    c.call();
    const std::vector<std::string> lines = trace.NewLines();
    ASSERT_GE(lines.size(), 2u);
    const std::string entry = "-> " + std::string(c.name) + " (.\\lodera:";
    EXPECT_EQ(Event(lines.front()).substr(0, entry.size()), entry) << lines.front();
    EXPECT_EQ(Event(lines.back()), "<- " + std::string(c.name) + c.exit) << lines.back();
  }

  // Not traced at all.
  int stream = -1;
  ASSERT_EQ(spifns_stream_init(&stream), 0);
  trace.NewLines();
  spifns_count_streams();
  spifns_get_version();
  spifns_stream_set_debug_callback(stream, nullptr, nullptr);
  spifns_set_debug_callback(nullptr);
  spifns_chip_select(0);
  spifns_stream_chip_select(0, 0);
  EXPECT_EQ(trace.NewLines(), std::vector<std::string>{});
  spifns_stream_close(stream);
}

TEST(CallFrameTrace, ScopesNamedAsTheExportWithTheFinalResult) {
  // The child runs this body again from the start; it must use the file that
  // its trace library opened, named in the environment it inherited.
  const char* inherited = std::getenv("OSTRANE_TRACE");
  const std::string path = inherited != nullptr
                               ? inherited
                               : "/tmp/lodera-exports-trace-" + std::to_string(::getpid()) + ".txt";
  if (inherited == nullptr) {
    std::remove(path.c_str());
    ::setenv("OSTRANE_TRACE", path.c_str(), 1);
  }
  InFreshProcess([&] { CheckTraces(path); });
  if (inherited == nullptr) {
    ::unsetenv("OSTRANE_TRACE");
    std::remove(path.c_str());
  }
}

// ---------------------------------------------------------------------------
// The small exports.

TEST(SmallExports, VersionVariableListAndChipSelect) {
  EXPECT_EQ(spifns_get_version(), 260);
  const SpiVarInfo* table = nullptr;
  int rows = 0;
  spifns_getvarlist(&table, &rows);
  ASSERT_EQ(rows, 9);
  ASSERT_NE(table, nullptr);
  EXPECT_STREQ(table[0].varname, "SPIPORT");
  EXPECT_STREQ(table[5].varname, "SPICMDBITS");
  EXPECT_STREQ(table[8].varname, "SPIMAXCLOCK");
  const SpiVarInfo* again = nullptr;
  spifns_getvarlist(&again, &rows);
  EXPECT_EQ(again, table) << "hosts read the table in place";

  // One function under two names (see check_symbols.cmake), ignoring its arguments.
  spifns_clear_last_error();
  spifns_chip_select(-5);
  spifns_stream_chip_select(99, 3);
  EXPECT_EQ(LastHostError().code, 0);
}

}  // namespace
}  // namespace lodera::test
