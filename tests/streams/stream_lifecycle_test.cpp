// The stream table as hosts see it through liblodera.so: handle rotation,
// the 33rd stream, closing by any handle, the legacy stream's life and the
// failures of stream creation. Each case that depends on the table's state at
// load runs in a child that loads the library anew.
#include <lodera/spifns.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exports/host.h"
#include "support/actions.h"
#include "support/test_env.h"

namespace lodera::test {
namespace {

// ---------------------------------------------------------------------------
// Handle rotation, as scripts of steps:
//   oN    open, expecting handle N       oA-B  open, expecting A, A+1, ..., B
//   o!    open, expecting "Too many streams" and no handle
//   cN    close N                        cA-B  close A..B
// After every step the count must equal the number of streams the script holds.

struct RotationCase {
  const char* name;
  const char* script;
};

const RotationCase kRotationCases[] = {
    {"FirstHandleIsOne", "o1"},
    {"ClosedHandleIsNotIssuedNext", "o1 c1 o2"},
    {"RotationContinuesAfterTheTableEmpties", "o1 o2 o3 c1-3 o4 c4 o5"},
    {"OpenHandlesAreSkippedAndOneReturnsAfterThirtyOneAndZero", "o1 o2 c1 o3 o4 o5-31 o0 o1 o!"},
    {"ThirtyTwoStreamsThenTooMany", "o1-31 o0 o! o! c7 o7 o! c0-31 o8"},
};

void PrintTo(const RotationCase& rotation, std::ostream* out) {
  *out << rotation.script;
}

class HandleRotation : public ::testing::TestWithParam<RotationCase> {};

void RunRotationScript(const std::string& script) {
  TestEnvironment env;
  std::set<int> open;
  std::istringstream steps(script);
  std::string step;
  while (steps >> step) {
    SCOPED_TRACE("step " + step);
    const char op = step[0];
    const std::string arg = step.substr(1);
    if (op == 'o' && arg == "!") {
      int handle = 12345;
      EXPECT_EQ(spifns_stream_init(&handle), 1);
      EXPECT_EQ(handle, 2147483647);
      const HostError error = LastHostError();
      EXPECT_EQ(error.code, 261);
      EXPECT_EQ(error.value, 0u);
      EXPECT_EQ(error.message, "Too many streams");
    } else {
      const std::size_t dash = arg.find('-');
      const int first = std::stoi(arg.substr(0, dash));
      const int last = dash == std::string::npos ? first : std::stoi(arg.substr(dash + 1));
      for (int expected = first; expected <= last; ++expected) {
        if (op == 'o') {
          int handle = -7;
          ASSERT_EQ(spifns_stream_init(&handle), 0) << LastHostError().message;
          EXPECT_EQ(handle, expected);
          open.insert(handle);
        } else {
          spifns_stream_close(expected);
          open.erase(expected);
        }
      }
    }
    EXPECT_EQ(spifns_count_streams(), static_cast<int>(open.size()));
  }
  for (int handle : open) spifns_stream_close(handle);
  EXPECT_EQ(spifns_count_streams(), 0);
}

TEST_P(HandleRotation, IssuesHandlesInOrder) {
  const std::string script = GetParam().script;
  InFreshProcess([&] { RunRotationScript(script); });
}

INSTANTIATE_TEST_SUITE_P(Scripts, HandleRotation, ::testing::ValuesIn(kRotationCases),
                         [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// Closing by a handle that names no stream touches nothing but always clears
// the caller's last error.

TEST(StreamClose, HandleWithoutStreamChangesNothingButClearsTheError) {
  InFreshProcess([] {
    TestEnvironment env;
    int a = -1;
    int b = -1;
    ASSERT_EQ(spifns_stream_init(&a), 0);
    ASSERT_EQ(spifns_stream_init(&b), 0);
    spifns_stream_close(b);  // b is now a closed handle

    for (int handle : {b, 5, -1, 32, 2147483647, INT_MIN}) {
      SCOPED_TRACE("close " + std::to_string(handle));
      spifns_stream_getvar(40, "SPIPORT");
      ASSERT_EQ(LastHostError().code, 262);
      spifns_stream_close(handle);
      EXPECT_EQ(LastHostError().code, 0);
      EXPECT_EQ(spifns_count_streams(), 1);
      EXPECT_STREQ(spifns_stream_getvar(a, "SPIPORT"), "-1");  // open, no port selected
      EXPECT_EQ(LastHostError().code, 0);
    }
    spifns_stream_close(a);
    EXPECT_EQ(spifns_count_streams(), 0);
  });
}

// ---------------------------------------------------------------------------
// The legacy stream: created by spifns_init, used by the exports without a
// handle, ended by spifns_close or by closing its handle.

std::vector<std::string>* g_legacy_texts = nullptr;

int SPIFNS_CALL RecordLegacyText(const char* text) {
  if (g_legacy_texts != nullptr) g_legacy_texts->push_back(text);
  return 0;
}

// Every legacy export answers "Invalid stream" with its preset result.
void ExpectNoLegacyStream() {
  unsigned short words[4] = {};
  SpiAction select = SetVar("SPIPORT", "0");
  struct Case {
    const char* name;
    std::string (*call)(unsigned short*, SpiAction*);
    const char* preset;
  };
  const Case cases[] = {
      {"spifns_getvar", [](unsigned short*, SpiAction*) { return Shown(spifns_getvar("SPIPORT")); },
       "\"\""},
      {"spifns_sequence",
       [](unsigned short*, SpiAction* a) { return std::to_string(spifns_sequence(a, 1)); }, "1"},
      {"spifns_hvcmd_init",
       [](unsigned short*, SpiAction*) { return std::to_string(spifns_hvcmd_init(1, 2)); }, "1"},
      {"spifns_hvcmd_cmd",
       [](unsigned short* w, SpiAction*) { return std::to_string(spifns_hvcmd_cmd(w, 4, 1)); },
       "1"},
      {"spifns_halvane_xap_stopped",
       [](unsigned short*, SpiAction*) {
         return std::to_string(static_cast<int>(spifns_halvane_xap_stopped()));
       },
       "-1"},
      {"spifns_command",
       [](unsigned short*, SpiAction*) { return Shown(spifns_command("SPISLOWER")); }, "null"},
      {"spifns_set_debug_callback",
       [](unsigned short*, SpiAction*) {
         static spifns_legacy_debug_callback location = RecordLegacyText;
         spifns_set_debug_callback(&location);
         return std::string("none");
       },
       "none"},
  };
  for (const Case& c : cases) {
    spifns_clear_last_error();
    EXPECT_EQ(c.call(words, &select), c.preset) << c.name;
    EXPECT_TRUE(IsInvalidStream(LastHostError())) << c.name << ": " << LastHostError().message;
  }
}

TEST(LegacyStream, LifeFromInitToClose) {
  InFreshProcess([] {
    TestEnvironment env;
    auto emulator = StartEmulator(env, {"id=1000"});
    std::vector<std::string> texts;
    g_legacy_texts = &texts;
    unsigned short words[509] = {};

    ExpectNoLegacyStream();

    // spifns_init opens handle 1 and makes it the legacy stream.
    ASSERT_EQ(spifns_init(), 0) << LastHostError().message;
    EXPECT_EQ(spifns_count_streams(), 1);
    SpiAction select = SetVar("SPIPORT", "0");
    EXPECT_EQ(spifns_sequence(&select, 1), 0) << LastHostError().message;
    EXPECT_NE(spifns_halvane_xap_stopped(), SPIFNS_XAP_FAILED) << LastHostError().message;
    EXPECT_STREQ(spifns_getvar("SPIPORT"), "0");
    char id[32] = {};
    EXPECT_EQ(spifns_stream_get_device_id(1, id, sizeof id), 0) << LastHostError().message;
    EXPECT_STREQ(id, "tovik1000");

    // Mark the legacy stream: its texts reach `texts`. A word count above
    // 508 always yields the text "Too long\n" without an exchange.
    spifns_legacy_debug_callback location = RecordLegacyText;
    spifns_set_debug_callback(&location);
    EXPECT_EQ(spifns_hvcmd_cmd(words, 509, 0), 1);
    EXPECT_EQ(texts, std::vector<std::string>{"Too long\n"});

    // A second spifns_init fails and leaves no stream of its own behind.
    spifns_clear_last_error();
    EXPECT_EQ(spifns_init(), 1);
    HostError error = LastHostError();
    EXPECT_EQ(error.code, 263);
    EXPECT_EQ(error.value, 0u);
    EXPECT_EQ(error.message, "Legacy stream already assigned");
    EXPECT_EQ(spifns_count_streams(), 1);
    EXPECT_STREQ(spifns_stream_getvar(2, "SPIPORT"), "");  // the handle it had used
    EXPECT_TRUE(IsInvalidStream(LastHostError()));
    texts.clear();
    EXPECT_EQ(spifns_hvcmd_cmd(words, 509, 0), 1);
    EXPECT_EQ(texts.size(), 1u) << "the first legacy stream must stay the legacy stream";

    // Closing its handle ends the legacy stream for every legacy export.
    spifns_stream_close(1);
    EXPECT_EQ(spifns_count_streams(), 0);
    texts.clear();
    ExpectNoLegacyStream();

    // spifns_close without a legacy stream leaves the last error alone.
    spifns_getvar("SPIPORT");
    spifns_close();
    EXPECT_TRUE(IsInvalidStream(LastHostError()));

    // A later spifns_init assigns a new legacy stream (handle 3: 2 was used),
    // which knows nothing of the old one's callback.
    ASSERT_EQ(spifns_init(), 0) << LastHostError().message;
    EXPECT_EQ(spifns_count_streams(), 1);
    EXPECT_EQ(spifns_hvcmd_cmd(words, 509, 0), 1);
    EXPECT_EQ(LastHostError().message, "HVCMD too long");
    EXPECT_TRUE(texts.empty());
    EXPECT_STREQ(spifns_stream_getvar(3, "SPIPORT"), spifns_getvar("SPIPORT"));
    EXPECT_EQ(LastHostError().message, "HVCMD too long");

    // spifns_close ends it and clears the error.
    spifns_close();
    EXPECT_EQ(spifns_count_streams(), 0);
    EXPECT_EQ(LastHostError().code, 0);
    EXPECT_STREQ(spifns_getvar("SPIPORT"), "");
    g_legacy_texts = nullptr;
  });
}

// ---------------------------------------------------------------------------
// Creation failures leave nothing behind.

TEST(StreamInit, MappingFileErrorFailsCreationUntilTheFileIsFixed) {
  InFreshProcess([] {
    TestEnvironment env;
    auto emulator = StartEmulator(env, {"id=1000"});
    env.WriteDocument("tovikmap.txt", "# not an assignment\n");
    int handle = 0;
    EXPECT_EQ(spifns_stream_init(&handle), 1);
    EXPECT_EQ(handle, 2147483647);
    const HostError error = LastHostError();
    EXPECT_EQ(error.code, 514);
    const std::string suffix = ": Failed to initialise with tovik map file";
    ASSERT_GT(error.message.size(), suffix.size()) << error.message;
    EXPECT_EQ(error.message.substr(error.message.size() - suffix.size()), suffix);
    EXPECT_EQ(spifns_count_streams(), 0);

    EXPECT_EQ(spifns_init(), 1);
    EXPECT_EQ(LastHostError().code, 514);
    EXPECT_EQ(spifns_count_streams(), 0);
    EXPECT_STREQ(spifns_getvar("SPIPORT"), "");

    // The next creation reads the file again.
    env.WriteDocument("tovikmap.txt", "0=1000\n");
    ASSERT_EQ(spifns_stream_init(&handle), 0) << LastHostError().message;
    EXPECT_EQ(handle, 1) << "a failed creation issues no handle";
    spifns_stream_close(handle);
  });
}

}  // namespace
}  // namespace lodera::test
