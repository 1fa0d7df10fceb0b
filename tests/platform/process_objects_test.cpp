// The per-thread storage's process objects across real processes of
// liblodera.so: they belong to one process only, even where another process
// has the same pid, and nothing of them outlives a process, however it ends.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "support/test_env.h"

namespace lodera {
namespace {

using test::ChildProcess;

using test::FilesIn;

// "raise N" answers "raised PID 1": the pid, or nothing on a bad answer.
std::optional<int> Raise(ChildProcess& probe, int n) {
  const std::optional<std::string> answer = probe.Ask("raise " + std::to_string(n));
  int pid = 0;
  int failed = 0;
  if (!answer || std::sscanf(answer->c_str(), "raised %d %d", &pid, &failed) != 2 || failed != 1) {
    ADD_FAILURE() << "raise " << n << " answered " << answer.value_or("nothing");
    return std::nullopt;
  }
  return pid;
}

// What the probe's last error must read after "raise N".
std::string RaisedError(int n) {
  return "265 " + std::to_string(0x10000 + n) + " Invalid address";
}

std::unique_ptr<ChildProcess> StartProbe(bool own_pid_namespace = false) {
  if (own_pid_namespace) {
    return ChildProcess::Start("/usr/bin/unshare", {"--pid", "--fork", LODERA_LAST_ERROR_PROBE});
  }
  return ChildProcess::Start(LODERA_LAST_ERROR_PROBE);
}

// Two processes that are both pid 1, each in a pid namespace of its own,
// with one runtime directory between them (as containers that share it):
// each reads back only its own errors, and both end cleanly.
TEST(ProcessObjectsTest, TwoProcessesWithOnePidEachReadTheirOwnLastError) {
  test::TestEnvironment env;
  {
    auto trial = StartProbe(true);
    if (trial == nullptr || !trial->Ask("read", std::chrono::seconds(20))) {
      GTEST_SKIP() << "this machine does not let the test start a process in a pid namespace "
                      "of its own (unshare --pid --fork)";
    }
  }
  auto first = StartProbe(true);
  auto second = StartProbe(true);
  ASSERT_TRUE(first && second);
  const std::optional<int> first_pid = Raise(*first, 1);
  const std::optional<int> second_pid = Raise(*second, 2);
  ASSERT_TRUE(first_pid && second_pid);
  ASSERT_EQ(*first_pid, *second_pid) << "the two probes were meant to share one pid";

  EXPECT_EQ(first->Ask("read"), RaisedError(1));
  EXPECT_EQ(second->Ask("read"), RaisedError(2));
  // Each raises again, in the other order; neither sees the other's.
  ASSERT_TRUE(Raise(*second, 4));
  EXPECT_EQ(first->Ask("read"), RaisedError(1));
  ASSERT_TRUE(Raise(*first, 3));
  EXPECT_EQ(second->Ask("read"), RaisedError(4));
  EXPECT_EQ(first->Ask("read"), RaisedError(3));

  // Each unloads its own records at exit, and only its own.
  EXPECT_EQ(first->CloseAndWait(), 0);
  EXPECT_EQ(second->CloseAndWait(), 0);
  EXPECT_EQ(FilesIn(env.runtime_dir() + "/lodera"), std::vector<std::string>{});
}

struct Ending {
  const char* name;
  int processes;
};

class ProcessEndingTest : public ::testing::TestWithParam<Ending> {};

// Processes that raised an error and then ended without the library's
// unload leave nothing in the user's namespace.
TEST_P(ProcessEndingTest, LeavesNothingInTheNamespace) {
  test::TestEnvironment env;
  const Ending ending = GetParam();
  constexpr int kAtOnce = 10;
  for (int started = 0; started < ending.processes; started += kAtOnce) {
    std::vector<std::unique_ptr<ChildProcess>> probes;
    for (int i = 0; i < kAtOnce && started + i < ending.processes; ++i) {
      probes.push_back(StartProbe());
      ASSERT_NE(probes.back(), nullptr);
    }
    for (std::size_t i = 0; i < probes.size(); ++i) {
      const int n = started + static_cast<int>(i);
      ASSERT_TRUE(Raise(*probes[i], n));
      ASSERT_EQ(probes[i]->Ask("read"), RaisedError(n));
    }
    for (auto& probe : probes) {
      if (std::strcmp(ending.name, "SIGKILL") == 0) {
        probe->Kill();
      } else {
        ASSERT_TRUE(probe->Send(ending.name));
        EXPECT_EQ(probe->CloseAndWait(), 0);
      }
    }
  }
  EXPECT_EQ(FilesIn(env.runtime_dir() + "/lodera"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Endings, ProcessEndingTest,
                         ::testing::Values(Ending{"SIGKILL", 100}, Ending{"exit", 20},
                                           Ending{"exec", 10}),
                         [](const ::testing::TestParamInfo<Ending>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace lodera
