// The trace interface's rule for handler look-ups as Lodera keeps it: it calls
// CTheMsgHnd::Instance() before every CTheMsgHnd::GetAppropriateHandler. This
// program defines both functions itself; an executable comes first in the
// dynamic linker's lookup order, so liblodera.so calls these, which note the
// order of the calls on each thread and forward to the trace library's own
// (the next definition, RTLD_NEXT). The look-ups that only run while tracing
// is on (the transport's profile markers, the firmware-version line) need
// OSTRANE_TRACE at load, so the checks run in a child started with it set.
#include <dlfcn.h>
#include <lodera/spifns.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "exports/host.h"
#include "ostrane.h"
#include "support/actions.h"
#include "support/test_env.h"

namespace {

// Whether this thread called Instance() since its last look-up.
thread_local bool t_instance_called = false;

std::mutex g_lock;
std::map<std::string, int> g_lookups;         // by handler name
std::vector<std::string> g_without_instance;  // names looked up without Instance() first

template <class F>
F Next(const char* symbol) {
  void* found = dlsym(RTLD_NEXT, symbol);
  if (found == nullptr) {
    std::fprintf(stderr, "trace_lookup_test: %s not found after this program\n", symbol);
    std::abort();
  }
  return reinterpret_cast<F>(found);
}

}  // namespace

CTheMsgHnd& CTheMsgHnd::Instance() {
  using Real = CTheMsgHnd& (*)();
  static const Real real = Next<Real>("_ZN10CTheMsgHnd8InstanceEv");
  t_instance_called = true;
  return real();
}

CMessageHandler& CTheMsgHnd::GetAppropriateHandler(CMessageHandler::GroupEnum group,
                                                   const char* name, bool create_private) {
  using Real = CMessageHandler& (*)(CMessageHandler::GroupEnum, const char*, bool);
  static const Real real =
      Next<Real>("_ZN10CTheMsgHnd21GetAppropriateHandlerEN15CMessageHandler9GroupEnumEPKcb");
  {
    std::lock_guard<std::mutex> hold(g_lock);
    const std::string shown = name != nullptr ? name : "(null)";
    ++g_lookups[shown];
    if (!t_instance_called) g_without_instance.push_back(shown);
  }
  t_instance_called = false;
  return real(group, name, create_private);
}

namespace lodera::test {
namespace {

void CheckLookUps() {
  ASSERT_TRUE(CTheMsgHnd::mDebugActivated) << "the trace library did not switch tracing on";
  TestEnvironment env;
  auto emulator = StartEmulator(env, {"id=1000"});
  int handle = -1;
  ASSERT_EQ(spifns_stream_init(&handle), 0);  // discovery: Tovik_Command
  unsigned short words[4] = {};
  const SpiAction actions[] = {SetVar("SPIPORT", "0"),  // the firmware-version line
                               Read(0x10, 4, words)};
  EXPECT_EQ(spifns_stream_sequence(handle, const_cast<SpiAction*>(actions), 2), 0);
  EXPECT_EQ(spifns_stream_halvane_xap_stopped(handle), SPIFNS_XAP_RUNNING);
  spifns_stream_close(handle);

  std::lock_guard<std::mutex> hold(g_lock);
  for (const char* name : {"Tovik_Command", "Tovik_Stream_GetVersion", "spifns_stream_init",
                           "spifns_stream_sequence", "spi_sd_sequence", "BuildRead"}) {
    EXPECT_GT(g_lookups[name], 0) << name << " was never looked up";
  }
  EXPECT_EQ(g_without_instance, std::vector<std::string>{})
      << "handlers looked up without CTheMsgHnd::Instance() first";
}

TEST(TraceLookUps, InstanceComesBeforeEveryHandlerLookUp) {
  const char* inherited = std::getenv("OSTRANE_TRACE");
  const std::string path = inherited != nullptr
                               ? inherited
                               : "/tmp/lodera-trace-lookups-" + std::to_string(::getpid()) + ".txt";
  if (inherited == nullptr) {
    std::remove(path.c_str());
    ::setenv("OSTRANE_TRACE", path.c_str(), 1);
  }
  InFreshProcess([] { CheckLookUps(); });
  if (inherited == nullptr) {
    ::unsetenv("OSTRANE_TRACE");
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace lodera::test
