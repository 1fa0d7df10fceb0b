// Lodera with a trace module other than Ostrane: standin_ostrane.cpp, found
// first through LD_LIBRARY_PATH in a child started afresh. Its switch
// (mDebugActivated) stays false, yet every traced export and stream
// operation still looks its handler up after CTheMsgHnd::Instance() and
// builds and ends its sentry, and the exit lines carry the results; only the
// calls that depend on the switch (the profile spans, the firmware-version
// line) are left out.
#include <dlfcn.h>
#include <lodera/spifns.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "exports/host.h"
#include "ostrane.h"
#include "support/actions.h"
#include "support/test_env.h"

namespace lodera::test {
namespace {

using SeenFunction = void (*)(long*, std::vector<std::string>*, std::vector<std::string>*);

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void CheckStandIn() {
  // RTLD_DEFAULT searches the modules already loaded, so a null result means another trace module
  // was picked up and the checks below would prove nothing.
  const auto seen = reinterpret_cast<SeenFunction>(dlsym(RTLD_DEFAULT, "standin_trace_seen"));
  ASSERT_NE(seen, nullptr) << "the stand-in trace module was not the one loaded";
  ASSERT_FALSE(CTheMsgHnd::mDebugActivated);

  long before[5];
  std::vector<std::string> names;
  std::vector<std::string> lines;
  seen(before, &names, &lines);
  const std::size_t names_before = names.size();
  const std::size_t lines_before = lines.size();

  // Declared before the emulator so that it is destroyed after it.
  TestEnvironment env;
  auto emulator = StartEmulator(env, {"id=1000"});
  int handle = -1;
  ASSERT_EQ(spifns_stream_init(&handle), 0);
  unsigned short words[4] = {};
  // The cast below only satisfies the non-const parameter. The words buffer has to outlive the
  // sequence call, which fills it.
  const SpiAction actions[] = {SetVar("SPIPORT", "0"), Read(0x10, 4, words)};
  EXPECT_EQ(spifns_stream_sequence(handle, const_cast<SpiAction*>(actions), 2), 0);
  EXPECT_STREQ(spifns_stream_getvar(handle, "SPIPORT"), "0");
  EXPECT_EQ(spifns_stream_halvane_xap_stopped(handle), SPIFNS_XAP_RUNNING);
  EXPECT_EQ(spifns_get_last_error(nullptr, nullptr), 0);
  spifns_stream_close(handle);

  long after[5];
  seen(after, &names, &lines);
  // The slots hold, in order, Instance() calls, handler look-ups, scopes built, scopes ended and
  // profile calls.
  const long instances = after[0] - before[0];
  const long look_ups = after[1] - before[1];
  const long built = after[2] - before[2];
  const long ended = after[3] - before[3];
  // Without this floor the equalities below would also hold if nothing had been traced, as 0 == 0.
  EXPECT_GT(built, 10);
  EXPECT_EQ(look_ups, built) << "one handler look-up per scope";
  EXPECT_EQ(instances, look_ups) << "CTheMsgHnd::Instance() before every look-up";
  EXPECT_EQ(ended, built);
  EXPECT_EQ(after[4] - before[4], 0) << "profile calls, which depend on the switch";

  // Drops as many leading entries as the first snapshot held, so an earlier call cannot satisfy
  // the searches below.
  names.erase(names.begin(), names.begin() + static_cast<long>(names_before));
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(lines_before));
  // Some of these, such as spi_sd_sequence and spifns_clear_last_error, are not called directly
  // above; their scopes open inside other calls.
  for (const char* name :
       {"spifns_stream_init", "spifns_stream_sequence", "spi_sd_sequence", "StreamSequence",
        "BuildSetVar", "BuildRead", "spifns_stream_getvar", "spifns_stream_halvane_xap_stopped",
        "spifns_get_last_error", "spifns_stream_close", "spifns_clear_last_error"}) {
    EXPECT_TRUE(Contains(names, name)) << name << " opened no scope";
  }
  for (const char* line :
       {"<- spifns_stream_init [returning 0]", "<- spifns_stream_sequence [returning 0]",
        "<- spifns_stream_getvar [returning \"0\"]",
        "<- spifns_stream_halvane_xap_stopped [returning 0]",
        "<- spifns_get_last_error [returning 0]", "<- spifns_stream_close"}) {
    EXPECT_TRUE(Contains(lines, line))
        << line << " missing from " << ::testing::PrintToString(lines);
  }
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("fw version"), std::string::npos) << "depends on the switch: " << line;
  }
}

// A getvar text stays readable when the stream is closed after the call has
// decided how to return it: here the trace module closes it right after the
// exit line, the latest point inside the call, as a thread of the host might.
// (Under AddressSanitizer the old decision read freed memory.)
int g_close_after_exit = -1;

void CloseAfterGetVarExit(const char* line) {
  const int handle = g_close_after_exit;
  if (handle < 0 || std::string(line).rfind("<- spifns_stream_getvar", 0) != 0) return;
  g_close_after_exit = -1;
  spifns_stream_close(handle);
}

void CheckGetVarTextAfterALateClose() {
  using OnLine = void (*)(void (*)(const char*));
  const auto on_line = reinterpret_cast<OnLine>(dlsym(RTLD_DEFAULT, "standin_on_line"));
  ASSERT_NE(on_line, nullptr) << "the stand-in trace module was not the one loaded";
  TestEnvironment env;
  auto emulator = StartEmulator(env, {"id=1000"});
  int handle = -1;
  ASSERT_EQ(spifns_stream_init(&handle), 0);
  const SpiAction settings[] = {SetVar("SPIPORT", "0"), SetVar("SPIMUL", "7")};
  ASSERT_EQ(spifns_stream_sequence(handle, const_cast<SpiAction*>(settings), 2), 0);
  on_line(&CloseAfterGetVarExit);
  g_close_after_exit = handle;
  const char* text = spifns_stream_getvar(handle, "SPIMUL");
  on_line(nullptr);
  EXPECT_EQ(g_close_after_exit, -1) << "the exit line never came";
  EXPECT_EQ(spifns_count_streams(), 0);
  EXPECT_STREQ(text, "7");
}

void UseTheStandIn() {
  if (std::getenv("LODERA_STANDIN_TRACE_DIR") != nullptr) return;
  const char* earlier = std::getenv("LD_LIBRARY_PATH");
  std::string path = LODERA_STANDIN_DIR;
  if (earlier != nullptr && *earlier != '\0') path += std::string(":") + earlier;
  ::setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  ::setenv("LODERA_STANDIN_TRACE_DIR", LODERA_STANDIN_DIR, 1);
  ::unsetenv("OSTRANE_TRACE");
}

TEST(StandInTraceModule, SeesEveryScopeWhileItsSwitchStaysOff) {
  UseTheStandIn();
  InFreshProcess([] { CheckStandIn(); });
}

TEST(StandInTraceModule, GetVarTextOutlivesACloseAfterTheExitLine) {
  UseTheStandIn();
  InFreshProcess([] { CheckGetVarTextAfterALateClose(); });
}

}  // namespace
}  // namespace lodera::test
