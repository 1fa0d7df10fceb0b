// The fixture of the shared-utility tests: a private namespace per test, the
// other processes as lodera-shared-helper children, and the check that no
// object file is left in the namespace once every holder has gone.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "support/test_env.h"

namespace lodera::test {

// Waits up to `timeout` for the forked child `pid`: its exit code, 128 + N
// for signal N, or -1 when it still runs (it is then killed and reaped).
inline int WaitOrKill(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -2;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

class SharedTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Children still running end normally at the end of their input, so
    // they give up what they hold; only a killed child leaves files.
    for (auto& child : children_) {
      if (child != nullptr && !child->killed()) {
        EXPECT_EQ(child->CloseAndWait(), 0);
      }
    }
    children_.clear();
    EXPECT_EQ(NamespaceFiles(), std::vector<std::string>{});
  }

  // A started helper, owned by the fixture.
  ChildProcess& Helper() {
    std::unique_ptr<ChildProcess> child = ChildProcess::Start(LODERA_SHARED_HELPER);
    if (child == nullptr) ADD_FAILURE() << "cannot start " << LODERA_SHARED_HELPER;
    children_.push_back(std::move(child));
    return *children_.back();
  }

  std::vector<std::string> NamespaceFiles() const {
    std::vector<std::string> names;
    if (DIR* listing = ::opendir((env_.runtime_dir() + "/lodera").c_str())) {
      while (const dirent* entry = ::readdir(listing)) {
        // The lock files of named mutexes stay for good, one per name.
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
            std::strncmp(entry->d_name, "qel_mutex_", 10) != 0) {
          names.push_back(entry->d_name);
        }
      }
      ::closedir(listing);
    }
    return names;
  }

  TestEnvironment env_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

}  // namespace lodera::test
