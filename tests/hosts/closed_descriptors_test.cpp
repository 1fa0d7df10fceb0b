// Hosts started with their standard descriptors closed: the library takes
// none of 0-2 for its own files, so a host's write to descriptor 2 never
// lands in a shared cache, a lock file or a device socket.
#include <lodera/spifns.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/actions.h"
#include "support/emu_process.h"
#include "support/test_env.h"

extern char** environ;

namespace lodera::test {
namespace {

// The program with descriptor 2 closed and pipes for 0 and 1.
struct Host {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
  std::string buffered;

  bool Start(const char* program) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_addclose(&actions, 2);
    char* argv[] = {const_cast<char*>(program), nullptr};
    const int error = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to = in[1];
    from = out[0];
    return error == 0;
  }
  // The next line, waiting at most 10 s.
  std::string Line() {
    for (;;) {
      const std::size_t end = buffered.find('\n');
      if (end != std::string::npos) {
        std::string line = buffered.substr(0, end);
        buffered.erase(0, end + 1);
        return line;
      }
      pollfd ready{from, POLLIN, 0};
      if (::poll(&ready, 1, 10000) <= 0) return "<no answer>";
      char chunk[256];
      const ssize_t got = ::read(from, chunk, sizeof chunk);
      if (got <= 0) return "<ended>";
      buffered.append(chunk, static_cast<std::size_t>(got));
    }
  }
  int Finish() {
    if (::write(to, "end\n", 4) != 4) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(to);
    ::close(from);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST(ClosedDescriptors, ALoggingThreadOnDescriptor2NeverWritesIntoTheSharedCache) {
  TestEnvironment env;
  EmulatorProcess emu;
  std::string error;
  ASSERT_TRUE(emu.Start({"--dir", env.device_dir(), "--adapter", "id=1000"}, &error)) << error;

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Host host;
    ASSERT_TRUE(host.Start(LODERA_CLOSED_STDERR_HOST));
    // Occupied (by /dev/null) when the library loaded, before it opened anything.
    EXPECT_EQ(host.Line(), "fd2 null");
    ASSERT_EQ(host.Line(), "ready");
    // Another process reads the delay from the cache the host holds.
    int stream = -1;
    ASSERT_EQ(spifns_stream_init(&stream), 0);
    SpiAction select = SetVar("SPIPORT", "0");
    ASSERT_EQ(spifns_stream_sequence(stream, &select, 1), 0);
    EXPECT_STREQ(spifns_stream_getvar(stream, "SPI_DELAY"), "37");
    spifns_stream_close(stream);
    EXPECT_EQ(host.Finish(), 0);
  }
}

}  // namespace
}  // namespace lodera::test
