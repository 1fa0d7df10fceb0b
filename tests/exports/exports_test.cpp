// The exported interface through liblodera.so: the call frame's answer to a
// handle that names no stream, the last error across calls, the debug
// callback setters, port enumeration and the small exports.
#include <lodera/spifns.h>

#include <gtest/gtest.h>

#include <clocale>
#if !defined(_WIN32)
#include <locale.h>
#endif
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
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

// A debug callback that clears the last error, or closes a stream, during a
// call that succeeds does what it does between calls: the earlier failure is
// gone when the call returns. (While a call fails, its failure stands:
// FailedOperation below.)
TEST(LastError, ACallbackDuringASuccessfulCallClearsItAsBetweenCalls) {
  TestEnvironment env;
  auto emulator = StartEmulator(env, {"id=1000"});
  int handle = -1;
  ASSERT_EQ(spifns_stream_init(&handle), 0);
  SpiAction select = SetVar("SPIPORT", "0");
  ASSERT_EQ(spifns_stream_sequence(handle, &select, 1), 0) << LastHostError().message;

  struct Case {
    const char* name;
    int (*callback)(const char*, void*);
  };
  static int other = -1;
  static int delivered = 0;
  const Case cases[] = {
      {"clears the last error",
       [](const char*, void*) {
         ++delivered;
         spifns_clear_last_error();
         return 0;
       }},
      {"closes another stream",
       [](const char*, void*) {
         ++delivered;
         spifns_stream_close(other);
         return 0;
       }},
  };
  // A call that succeeds although it recorded a failure on its way (a
  // selection whose version query failed) counts as successful too.
  struct Operation {
    const char* name;
    std::function<int()> call;
  };
  const Operation operations[] = {
      {"a new clock",
       [&] {
         // Each new clock sends "Tovik Set Delays ..." to the callback.
         static int round = 0;
         SpiAction clock = SetVar("SPICLOCK", ++round % 2 != 0 ? "1000" : "500");
         return spifns_stream_sequence(handle, &clock, 1);
       }},
      {"a selection whose version query fails",
       [&] {
         EXPECT_EQ(emulator->Control("unplug tovik00"), "ok");
         SpiAction again = SetVar("SPIPORT", "0");
         const int result = spifns_stream_sequence(handle, &again, 1);
         EXPECT_EQ(emulator->Control("replug tovik00"), "ok");
         return result;
       }},
  };
  for (const Case& c : cases) {
    for (const Operation& operation : operations) {
      SCOPED_TRACE(std::string(operation.name) + ", the callback " + c.name);
      ASSERT_EQ(spifns_stream_init(&other), 0);
      EXPECT_STREQ(spifns_stream_getvar(32, "SPIPORT"), "");
      ASSERT_TRUE(IsInvalidStream(LastHostError()));
      delivered = 0;
      spifns_stream_set_debug_callback(handle, c.callback, nullptr);
      EXPECT_EQ(operation.call(), 0) << LastHostError().message;
      spifns_stream_set_debug_callback(handle, nullptr, nullptr);
      EXPECT_GT(delivered, 0) << "no text reached the callback";
      const HostError error = LastHostError();
      EXPECT_EQ(error.code, 0) << error.message;
      spifns_stream_close(other);
    }
  }
  spifns_stream_close(handle);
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
// A getvar text outlives the call and the stream it came from: the host's debug callback closes the
// stream during the call, so the call frame's reference is the last one. Under AddressSanitizer a
// text that pointed into the freed stream fails here, in the exit line of the trace (which reads
// the result) and in the host's read after the call. Full debug output and the trace library are
// switched on when the library loads, so this runs in a child started with SPIDEBUG_FULL and
// OSTRANE_TRACE set.

int g_closing_handle = -1;

int SPIFNS_CALL CloseStreamOnEntry(const char* text, void* /*user*/) {
  if (g_closing_handle >= 0 && std::string(text) == "[IN ]Tovik_Stream_GetVar") {
    spifns_stream_close(g_closing_handle);
    g_closing_handle = -1;
  }
  return 0;
}

int SPIFNS_CALL CloseLegacyStreamOnEntry(const char* text) {
  if (std::string(text) == "[IN ]Tovik_Stream_GetVar") spifns_close();
  return 0;
}

void CheckGetVarTexts(const std::string& trace_path) {
  TestEnvironment env;
  TraceReader trace(trace_path);
  trace.NewLines();

  struct Case {
    const char* name;
    const char* text;
  };
  for (const Case& c : {Case{"SPIPORT", "-1"}, Case{"SPIMAXCLOCK", "1070"}}) {
    SCOPED_TRACE(c.name);
    int handle = -1;
    ASSERT_EQ(spifns_stream_init(&handle), 0);
    spifns_stream_set_debug_callback(handle, CloseStreamOnEntry, nullptr);
    g_closing_handle = handle;
    const char* text = spifns_stream_getvar(handle, c.name);
    EXPECT_EQ(g_closing_handle, -1) << "the callback did not run";
    EXPECT_EQ(spifns_count_streams(), 0) << "the stream is freed by now";
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), c.text);
    const std::vector<std::string> lines = trace.NewLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Event(lines.back()),
              std::string("<- spifns_stream_getvar [returning \"") + c.text + "\"]");
  }

  // The legacy form, with the legacy callback closing the legacy stream.
  ASSERT_EQ(spifns_init(), 0);
  static spifns_legacy_debug_callback location = CloseLegacyStreamOnEntry;
  spifns_set_debug_callback(&location);
  trace.NewLines();
  const char* text = spifns_getvar("SPIPORT");
  EXPECT_EQ(spifns_count_streams(), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), "-1");
  const std::vector<std::string> lines = trace.NewLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Event(lines.back()), "<- spifns_getvar [returning \"-1\"]");
}

// The texts of an open stream are its own, one per variable: several can be
// used together, another stream's reads leave them alone, and only reading
// the same variable again on the same stream gives it a new value.
TEST(GetVarText, OneTextPerVariableAndStream) {
  TestEnvironment env;
  auto emulator = StartEmulator(env, {"id=1000", "id=1001,fw=0x0105"});
  int first = -1;
  int second = -1;
  ASSERT_EQ(spifns_stream_init(&first), 0);
  ASSERT_EQ(spifns_stream_init(&second), 0);
  const SpiAction select_first[] = {SetVar("SPIPORT", "0"), SetVar("SPIMUL", "3")};
  const SpiAction select_second[] = {SetVar("SPIPORT", "1"), SetVar("SPIMUL", "5")};
  ASSERT_EQ(spifns_stream_sequence(first, const_cast<SpiAction*>(select_first), 2), 0)
      << LastHostError().message;
  ASSERT_EQ(spifns_stream_sequence(second, const_cast<SpiAction*>(select_second), 2), 0)
      << LastHostError().message;

  const char* port = spifns_stream_getvar(first, "SPIPORT");
  const char* spimul = spifns_stream_getvar(first, "SPIMUL");
  const char* version = spifns_stream_getvar(first, "TOVIKVERSION");
  const char* max_clock = spifns_stream_getvar(first, "SPIMAXCLOCK");
  const char* other_port = spifns_stream_getvar(second, "SPIPORT");
  const char* other_version = spifns_stream_getvar(second, "TOVIKVERSION");
  char shown[128];
  std::snprintf(shown, sizeof shown, "%s %s %s %s | %s %s", port, spimul, version, max_clock,
                other_port, other_version);
  EXPECT_STREQ(shown, "0 3 0200 1070 | 1 0105");

  // A new value of a variable reaches its text only at the next read of it.
  SpiAction device = SetVar("SPIMUL", "4");
  ASSERT_EQ(spifns_stream_sequence(first, &device, 1), 0);
  EXPECT_STREQ(spimul, "3");
  EXPECT_STREQ(spifns_stream_getvar(first, "SPIMUL"), "4");
  EXPECT_STREQ(spimul, "4");
  EXPECT_STREQ(port, "0");
  EXPECT_STREQ(version, "0200");
  EXPECT_STREQ(other_port, "1");
  spifns_stream_close(first);
  spifns_stream_close(second);
}

TEST(GetVarText, OutlivesTheStreamThatACallbackClosesDuringTheCall) {
  const char* inherited = std::getenv("OSTRANE_TRACE");
  const std::string path = inherited != nullptr ? inherited
                                                : "/tmp/lodera-exports-getvar-trace-" +
                                                      std::to_string(::getpid()) + ".txt";
  if (inherited == nullptr) {
    std::remove(path.c_str());
    ::setenv("OSTRANE_TRACE", path.c_str(), 1);
    ::setenv("SPIDEBUG_FULL", "on", 1);
  }
  InFreshProcess([&] { CheckGetVarTexts(path); });
  if (inherited == nullptr) {
    ::unsetenv("OSTRANE_TRACE");
    ::unsetenv("SPIDEBUG_FULL");
    std::remove(path.c_str());
  }
}

// ---------------------------------------------------------------------------
// A failed operation returns 1 whatever the host's debug callback does to the
// last error in the meantime. With the adapter gone every
// exchange fails with 515 and the device layer sends "Tovik Fail - ..." or
// "USB-SPI device fail - ..." to the callback before the operation chains its
// context; the callback then clears the last error, or closes another stream
// (which clears it too). The operation still fails, and its last error is
// the transport's with the operation's context. A callback whose own call
// fails (262 "Invalid stream") does not get the context chained to its error.

struct Interference {
  const char* name;
  void (*act)();
};

int g_other_stream = -1;

int SPIFNS_CALL Interfere(const char* /*text*/, void* user) {
  static_cast<const Interference*>(user)->act();
  return 0;
}

TEST(FailedOperation, FailsWhateverTheCallbackDoesToTheLastError) {
  TestEnvironment env;
  auto emulator = StartEmulator(env, {"id=1000"});
  int handle = -1;
  ASSERT_EQ(spifns_stream_init(&handle), 0);
  SpiAction select = SetVar("SPIPORT", "0");
  ASSERT_EQ(spifns_stream_sequence(handle, &select, 1), 0) << LastHostError().message;
  ASSERT_EQ(emulator->Control("unplug tovik00"), "ok");

  static unsigned short words[4] = {1, 2, 3, 4};
  struct Operation {
    const char* name;
    const char* context;  // what the operation appends to the transport's message
    std::function<int()> call;
  };
  const Operation operations[] = {
      {"read", ": Unable to send sequence",
       [&] {
         SpiAction read = Read(0x100, 4, words);
         return spifns_stream_sequence(handle, &read, 1);
       }},
      {"write", ": Unable to send sequence",
       [&] {
         SpiAction write = Write(0x100, 4, words);
         return spifns_stream_sequence(handle, &write, 1);
       }},
      {"hvcmd_init", ": Unable to initialise HVCMDs",
       [&] { return spifns_stream_hvcmd_init(handle, 1, 2); }},
      {"hvcmd_cmd", ": HVCMD cmd failed",
       [&] { return spifns_stream_hvcmd_cmd(handle, words, 4, 1); }},
      {"set SPI_DELAY", ": Unable to set delays",
       [&] {
         SpiAction set = SetVar("SPI_DELAY", "37");
         return spifns_stream_sequence(handle, &set, 1);
       }},
      {"set SPIMUL", ": Unable to set multipled device",
       [&] {
         SpiAction set = SetVar("SPIMUL", "3");
         return spifns_stream_sequence(handle, &set, 1);
       }},
      {"set TOVIKMODE", "",
       [&] {
         SpiAction set = SetVar("TOVIKMODE", "JTAG");
         return spifns_stream_sequence(handle, &set, 1);
       }},
  };
  const Interference interferences[] = {
      {"clears the last error", [] { spifns_clear_last_error(); }},
      {"closes another stream", [] { spifns_stream_close(g_other_stream); }},
      {"fails a call of its own", [] { spifns_stream_getvar(32, "SPIPORT"); }},
  };
  for (const Interference& interference : interferences) {
    spifns_stream_set_debug_callback(handle, Interfere, const_cast<Interference*>(&interference));
    for (const Operation& operation : operations) {
      SCOPED_TRACE(std::string(operation.name) + ", the callback " + interference.name);
      ASSERT_EQ(spifns_stream_init(&g_other_stream), 0);
      spifns_clear_last_error();
      EXPECT_EQ(operation.call(), 1);
      const HostError error = LastHostError();
      EXPECT_EQ(error.code, 515) << error.message;
      const std::string ending = std::string(": Unable to open USB driver") + operation.context;
      EXPECT_TRUE(
          error.message.size() > ending.size() &&
          error.message.compare(error.message.size() - ending.size(), ending.size(), ending) == 0)
          << error.message;
      spifns_stream_close(g_other_stream);
    }
  }
  EXPECT_EQ(spifns_count_streams(), 1);
  spifns_stream_close(handle);
}

// ---------------------------------------------------------------------------
// Numbers in the variables' texts follow no locale of the host: a host that
// sets a German locale (decimal comma) reads and sets them as in the C
// locale. The locale is generated into the test's own directory when the
// machine lacks it, and set in a child, the way a host sets it at its start.
// (The Windows suite has its own form: the scenario test's german-numbers.)
#if !defined(_WIN32)

void CheckNumbersUnderTheHostsLocale() {
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.1f", 1.5);
  ASSERT_STREQ(shown, "1,5") << "the locale does not use a decimal comma";

  TestEnvironment env;
  auto emulator = StartEmulator(env, {"id=1000"});
  int handle = -1;
  ASSERT_EQ(spifns_stream_init(&handle), 0);
  const SpiAction settings[] = {SetVar("SPIPORT", "0"), SetVar("SPIMAXCLOCK", "1066.5"),
                                SetVar("SPICLOCK", "1066.3")};
  ASSERT_EQ(spifns_stream_sequence(handle, const_cast<SpiAction*>(settings), 3), 0)
      << LastHostError().message;
  EXPECT_STREQ(spifns_stream_getvar(handle, "SPIMAXCLOCK"), "1066.500000");
  EXPECT_STREQ(spifns_stream_getvar(handle, "SPI_DELAY"), "4");
  EXPECT_STREQ(spifns_stream_getvar(handle, "SPICLOCK"), "1066.098081");
  spifns_stream_close(handle);
}

TEST(Numbers, FollowNoLocaleOfTheHost) {
  // The child runs this body again; it inherits where the locale is.
  const bool in_child = std::getenv("LODERA_TEST_LOCALE_CHILD") != nullptr;
  std::optional<TestEnvironment> env;
  if (!in_child) {
    env.emplace();
    if (locale_t present = ::newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr)) {
      ::freelocale(present);
    } else {
      const std::string command =
          "localedef -i de_DE -f UTF-8 " + env->root() + "/de_DE.utf8 >/dev/null 2>&1";
      if (std::system(command.c_str()) != 0) {
        GTEST_SKIP() << "no de_DE.UTF-8 locale, and localedef cannot make one here";
      }
      ::setenv("LOCPATH", env->root().c_str(), 1);
    }
    ::setenv("LODERA_TEST_LOCALE_CHILD", "1", 1);
  }
  InFreshProcess([] { CheckNumbersUnderTheHostsLocale(); });
  if (!in_child) {
    ::unsetenv("LODERA_TEST_LOCALE_CHILD");
    ::unsetenv("LOCPATH");
  }
}
#endif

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
