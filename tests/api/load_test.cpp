// The library's load and unload: every load starts from fresh state, every
// unload gives back what the library holds (LeakSanitizer checks the rest
// when this program ends), and the full debug switch is read at load.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <lodera/spifns.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/process.h"
#include "support/test_env.h"

namespace lodera {
namespace {

using GetLastError32 = int (*)(unsigned int*, const char**);
using StreamSequence = int (*)(int, SpiAction*, int);
using StreamInit = int (*)(int*);
using StreamClose = void (*)(int);
using CountStreams = int (*)();

template <class F>
F Export(void* library, const char* name) {
  return reinterpret_cast<F>(dlsym(library, name));
}

// The per-thread storage keeps its process objects in the process itself:
// whether loaded or not, nothing of it is a file in the user's namespace.
bool ThreadSlotFileExists(const test::TestEnvironment& env) {
  char name[32];
  std::snprintf(name, sizeof name, "%08x", static_cast<unsigned>(platform::CurrentProcessId()));
  for (const char* prefix : {"/lodera/TLS Memory ", "/lodera/TLS Mutex "}) {
    if (std::ifstream(env.runtime_dir() + prefix + name).good()) return true;
  }
  return false;
}

TEST(LoadTest, EachLoadStartsAfreshAndEachUnloadGivesEverythingBack) {
  test::TestEnvironment env;
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE(cycle);
    void* library = dlopen(LODERA_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto get_last_error32 = Export<GetLastError32>(library, "spifns_get_last_error32");
    auto stream_sequence = Export<StreamSequence>(library, "spifns_stream_sequence");
    auto stream_init = Export<StreamInit>(library, "spifns_stream_init");
    auto stream_close = Export<StreamClose>(library, "spifns_stream_close");
    auto count_streams = Export<CountStreams>(library, "spifns_count_streams");
    ASSERT_TRUE(get_last_error32 && stream_sequence && stream_init && stream_close &&
                count_streams);

    // Nothing of the previous load is left: no error, no stream.
    unsigned int value = 1;
    const char* message = nullptr;
    EXPECT_EQ(get_last_error32(&value, &message), 0);
    EXPECT_STREQ(message, "");
    EXPECT_EQ(count_streams(), 0);

    // State for the unload to give back: last errors on this thread and on
    // a thread that has ended, and a stream that was opened and closed.
    int stream = -1;
    ASSERT_EQ(stream_init(&stream), 0);
    stream_close(stream);
    EXPECT_EQ(stream_sequence(17, nullptr, 0), 1);
    EXPECT_EQ(get_last_error32(&value, &message), 262);
    int other_code = 0;
    std::thread([&] {
      stream_sequence(18, nullptr, 0);
      other_code = get_last_error32(nullptr, nullptr);
    }).join();
    EXPECT_EQ(other_code, 262);
    EXPECT_FALSE(ThreadSlotFileExists(env));

    ASSERT_EQ(dlclose(library), 0);
    void* still = dlopen(LODERA_SHARED_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(still, nullptr) << "the library stayed loaded after dlclose";
    if (still != nullptr) dlclose(still);
    EXPECT_FALSE(ThreadSlotFileExists(env));
  }
}

struct ProbeRun {
  std::vector<std::string> texts;
  bool finished = false;
};

void SetOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Runs load_probe with SPIDEBUG_FULL set to `value` and OSTRANE_TRACE to
// `trace` (each unset for nothing).
ProbeRun RunProbe(const std::optional<std::string>& value,
                  const std::optional<std::string>& trace = std::nullopt) {
  SetOrUnset("SPIDEBUG_FULL", value);
  SetOrUnset("OSTRANE_TRACE", trace);
  ProbeRun run;
  auto child = test::ChildProcess::Start(LODERA_LOAD_PROBE);
  unsetenv("SPIDEBUG_FULL");
  unsetenv("OSTRANE_TRACE");
  if (!child) return run;
  while (auto line = child->ReadLine(std::chrono::seconds(20))) {
    if (*line == "done") {
      run.finished = true;
      break;
    }
    if (line->rfind("text: ", 0) == 0) run.texts.push_back(line->substr(6));
  }
  auto code = child->CloseAndWait();
  run.finished = run.finished && code && *code == 0;
  return run;
}

TEST(LoadTest, FullDebugSwitchIsReadWhenTheLibraryLoads) {
  test::TestEnvironment env;
  struct Case {
    std::optional<std::string> value;
    bool full;
  };
  const Case cases[] = {{"true", true}, {"ON", true}, {"off", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    ProbeRun run = RunProbe(c.value);
    ASSERT_TRUE(run.finished);
    bool entered = false;
    bool left = false;
    for (const std::string& text : run.texts) {
      entered = entered || text == "[IN ]Tovik_Stream_GetVar";
      left = left || text == "[OUT]Tovik_Stream_GetVar";
    }
    EXPECT_EQ(entered, c.full);
    EXPECT_EQ(left, c.full);
  }
}

TEST(LoadTest, ExportsReportTheirScopesAndResultsToTheTraceLibrary) {
  test::TestEnvironment env;
  const std::string file = env.root() + "/trace.log";
  ProbeRun run = RunProbe(std::nullopt, file);
  ASSERT_TRUE(run.finished);
  std::ifstream in(file);
  std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* expected : {
           "] -> spifns_stream_init (.\\lodera:",
           "] <- spifns_stream_init [returning 0]\n",
           "] <- spifns_stream_getvar [returning \"",
           "] <- spifns_stream_close\n",
           "] <- spifns_stream_sequence [returning 1]\n",
       }) {
    EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\nin:\n" << trace;
  }
}

}  // namespace
}  // namespace lodera
