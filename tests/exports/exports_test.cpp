// The exported interface through liblodera.so: the call frame's answer to a
// handle that names no stream, the last error across calls, the debug
// callback setters, port enumeration and the small exports.
#include <lodera/spifns.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "exports/host.h"
#include "support/test_env.h"

namespace lodera::test {
namespace {

SpiAction SetVar(const char* name, const char* value) {
  SpiAction action{};
  action.type = SpiAction::SetVar;
  action.name = name;
  action.value = value;
  action.data = nullptr;
  return action;
}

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
