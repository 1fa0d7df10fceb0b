// Returning from main while other threads are inside the library's calls: the
// process ends cleanly every time, with nothing those threads still use torn
// down under them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/emu_process.h"
#include "support/test_env.h"

extern char** environ;

namespace lodera::test {
namespace {

// Starts the program with its standard error in `log`; the child's pid or -1.
pid_t Spawn(const std::string& program, const std::string& log) {
  // The redirection happens in the child alone; the parent's standard error stays as it is.
  // O_TRUNC empties a log left by an earlier run under the same name.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno, and pid is meaningful
  // only when it returns 0.
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// A file that cannot be opened yields an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ExitWithThreadsInside, TwoHundredRunsEndCleanly) {
  TestEnvironment env;
  EmulatorProcess emu;
  std::string error;
  ASSERT_TRUE(emu.Start({"--dir", env.device_dir(), "--adapter", "id=1000"}, &error)) << error;

  constexpr int kRuns = 200;
  constexpr int kAtOnce = 4;
  int crashed = 0;
  std::string first_failure;
  // Runs go in batches of four, 50 batches for 200 runs. kRuns has to stay a multiple of kAtOnce,
  // or the last batch would exceed it.
  for (int run = 0; run < kRuns; run += kAtOnce) {
    std::vector<pid_t> children;
    for (int slot = 0; slot < kAtOnce; ++slot) {
      // The logs err0 to err3 are reused by every batch, so a failure's text has to be read before
      // the next batch starts.
      const pid_t pid = Spawn(LODERA_EXIT_WITH_THREADS, env.root() + "/err" + std::to_string(slot));
      ASSERT_GT(pid, 0);
      children.push_back(pid);
    }
    for (int slot = 0; slot < kAtOnce; ++slot) {
      int status = 0;
      ASSERT_EQ(::waitpid(children[slot], &status, 0), children[slot]);
      // Any nonzero exit counts as a failure too, including the host's code 2 when it gets no
      // stream.
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
      ++crashed;
      if (first_failure.empty()) {
        // A child killed by signal 11 is reported as "signal 11", followed by at most 4000
        // characters of its log.
        first_failure = (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                             : "exit " + std::to_string(WEXITSTATUS(status))) +
                        "\n" + Slurp(env.root() + "/err" + std::to_string(slot)).substr(0, 4000);
      }
    }
  }
  RecordProperty("crashed", crashed);
  EXPECT_EQ(crashed, 0) << "of " << kRuns << " runs; the first:\n" << first_failure;
}

}  // namespace
}  // namespace lodera::test
