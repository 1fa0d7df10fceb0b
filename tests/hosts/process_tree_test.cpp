// Hosts that start child processes, fork while other threads are inside the
// library, and daemonize with a stream open: every exchange of the parent
// keeps succeeding, every forked child can use the library at once, and a
// daemon keeps sharing the adapter's caches with the processes after it.
#include <lodera/spifns.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/actions.h"
#include "support/emu_process.h"
#include "support/test_env.h"

extern char** environ;

namespace lodera::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string LastMessage() {
  const char* message = nullptr;
  spifns_get_last_error32(nullptr, &message);
  return message != nullptr ? message : "(null)";
}

bool SetVars(int stream, std::initializer_list<std::pair<const char*, const char*>> vars) {
  std::vector<SpiAction> actions;
  for (const auto& [name, value] : vars) actions.push_back(SetVar(name, value));
  return spifns_stream_sequence(stream, actions.data(), static_cast<int>(actions.size())) == 0;
}

// A stream on port 0, or -1.
int OpenStream() {
  int stream = -1;
  if (spifns_stream_init(&stream) != 0) return -1;
  if (!SetVars(stream, {{"SPIPORT", "0"}})) {
    spifns_stream_close(stream);
    return -1;
  }
  return stream;
}

bool ReadWords(int stream, unsigned count) {
  unsigned short words[64];
  SpiAction read = Read(0x100, count, words);
  return spifns_stream_sequence(stream, &read, 1) == 0;
}

// Waits up to `timeout` for `pid`: its exit code, 128 + N for signal N, or -1
// when it still runs (it is then killed and reaped).
int WaitOrKill(pid_t pid, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -2;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(emu_.Start({"--dir", env_.device_dir(), "--adapter", "id=1000"}, &error)) << error;
  }

  // The value of `field` in the adapter's state line ("read_bits" -> "0x0034").
  std::string State(const std::string& field) {
    const std::string line = emu_.Command("state tovik00");
    const std::size_t at = line.find(field + "=");
    if (at == std::string::npos) return line;
    const std::size_t start = at + field.size() + 1;
    return line.substr(start, line.find(' ', start) - start);
  }

  TestEnvironment env_;
  EmulatorProcess emu_;
};

// ---------------------------------------------------------------------------
// Children started while another thread exchanges: none of them, whether
// it runs the fork handlers or not, keeps the connection of an exchange
// alive at the driver, so the next exchange is never refused as busy.

struct ChildKind {
  const char* name;
  pid_t (*start)();
};

// Forks `count` children one after another, each running `child` and
// exiting with its result, and waits up to 5 s for each; a pause of
// `pause_ms + step_ms * i` after the i-th lets the parent's threads move on
// to other points of their calls. Counts the children that hung (killed at
// the bound) and those that failed (a status other than 0).
struct ForkedChildren {
  int hung = 0;
  int failed = 0;
  int not_forked = 0;
};

template <typename Child>
ForkedChildren ForkChildren(int count, int pause_ms, int step_ms, Child child) {
  ForkedChildren result;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(child());
    if (pid < 0) {
      ++result.not_forked;
      continue;
    }
    const int status = WaitOrKill(pid, milliseconds(5000));
    if (status == -1) {
      ++result.hung;
    } else if (status != 0) {
      ++result.failed;
    }
    std::this_thread::sleep_for(milliseconds(pause_ms + step_ms * i));
  }
  return result;
}

pid_t SpawnTrue() {
  char* argv[] = {const_cast<char*>("true"), nullptr};
  pid_t pid = -1;
  return ::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

pid_t ForkExec() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/true", "true", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

pid_t ForkExit() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  return pid;
}

class ChildrenBesideExchanges : public HostTest, public ::testing::WithParamInterface<ChildKind> {};

TEST_P(ChildrenBesideExchanges, NoExchangeIsRefusedBusy) {
  const int stream = OpenStream();
  ASSERT_GE(stream, 0) << LastMessage();
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  int failed = 0;
  std::string first;
  std::thread reader([&] {
    while (!stop) {
      if (!ReadWords(stream, 64) && ++failed == 1) first = LastMessage();
      ++reads;
    }
  });
  while (reads == 0) std::this_thread::sleep_for(milliseconds(1));
  constexpr int kChildren = 200;
  int started = 0;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = GetParam().start();
    if (pid <= 0) continue;
    ++started;
    ::waitpid(pid, nullptr, 0);
  }
  stop = true;
  reader.join();
  spifns_stream_close(stream);
  RecordProperty("failed_reads", failed);
  RecordProperty("reads", reads.load());
  EXPECT_EQ(started, kChildren);
  EXPECT_EQ(failed, 0) << "of " << reads << " reads; the first: " << first;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChildrenBesideExchanges,
                         ::testing::Values(ChildKind{"posix_spawn", &SpawnTrue},
                                           ChildKind{"fork_exec", &ForkExec},
                                           ChildKind{"fork_exit", &ForkExit}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// Children forked while other threads of the parent are inside the library
// (opening and closing streams against a slow adapter, reading a live
// stream's variables) open a stream of their own at once.

struct Workload {
  const char* name;
  bool live_stream;  // a getvar loop on a stream that stays open, beside the churn
};

class ForkBesideCalls : public HostTest, public ::testing::WithParamInterface<Workload> {};

TEST_P(ForkBesideCalls, EveryChildOpensAStreamWithinFiveSeconds) {
  ASSERT_EQ(emu_.Command("stall tovik00 20"), "ok");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  int live = -1;
  if (GetParam().live_stream) {
    live = OpenStream();
    ASSERT_GE(live, 0) << LastMessage();
    threads.emplace_back([&] {
      while (!stop) {
        spifns_stream_getvar(live, "SPIPORT");
        spifns_clear_last_error();
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      const int stream = OpenStream();
      if (stream >= 0) spifns_stream_close(stream);
    }
  });
  std::this_thread::sleep_for(milliseconds(60));

  constexpr int kChildren = 10;
  const ForkedChildren children = ForkChildren(kChildren, 7, 5, [] {
    const int stream = OpenStream();
    const bool ok = stream >= 0 && ReadWords(stream, 8);
    if (stream >= 0) spifns_stream_close(stream);
    return ok ? 0 : 1;
  });
  ASSERT_EQ(children.not_forked, 0);
  const int hung = children.hung;
  const int failed = children.failed;
  stop = true;
  for (std::thread& thread : threads) thread.join();
  if (live >= 0) spifns_stream_close(live);
  RecordProperty("hung", hung);
  EXPECT_EQ(hung, 0) << "of " << kChildren << " children";
  EXPECT_EQ(failed, 0) << "of " << kChildren << " children";
}

INSTANTIATE_TEST_SUITE_P(Workloads, ForkBesideCalls,
                         ::testing::Values(Workload{"discovery", false},
                                           Workload{"live_stream", true}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// Children forked while the parent's threads keep a live stream's exchanges
// and the adapter's shared caches busy: each child uses the stream it
// inherited once and closes it, then opens one of its own and reads, within
// 5 s.

TEST_F(HostTest, ChildrenForkedBesideExchangesAndCacheUpdatesUseBothStreams) {
  const int live = OpenStream();
  const int setter = OpenStream();
  ASSERT_GE(live, 0) << LastMessage();
  ASSERT_GE(setter, 0) << LastMessage();
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::atomic<int> failed_reads{0};
  std::atomic<int> failed_sets{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop) {
      if (!ReadWords(live, 8)) ++failed_reads;
      ++rounds;
    }
  });
  // Command bits go through the command-bits cache, the clock through the
  // delays cache, and selecting the port again builds both anew.
  threads.emplace_back([&] {
    for (unsigned i = 0; !stop; ++i) {
      const std::string bits = std::to_string(0x10 + i % 32);
      if (!SetVars(setter, {{"SPICMDREADBITS", bits.c_str()},
                            {"SPICMDWRITEBITS", bits.c_str()},
                            {"SPIMAXCLOCK", i % 2 != 0 ? "1000" : "2000"},
                            {"SPIPORT", "0"}})) {
        ++failed_sets;
      }
      ++rounds;
    }
  });
  while (rounds < 4) std::this_thread::sleep_for(milliseconds(1));

  constexpr int kChildren = 20;
  const ForkedChildren children = ForkChildren(kChildren, 3, 2, [live] {
    const bool inherited = ReadWords(live, 8);
    spifns_stream_close(live);  // as a daemon would, ending what its parent held
    if (!inherited) return 1;
    const int stream = OpenStream();
    const bool ok = stream >= 0 && ReadWords(stream, 8);
    if (stream >= 0) spifns_stream_close(stream);
    return ok ? 0 : 2;
  });
  ASSERT_EQ(children.not_forked, 0);
  const int hung = children.hung;
  const int failed = children.failed;
  stop = true;
  for (std::thread& thread : threads) thread.join();
  spifns_stream_close(setter);
  spifns_stream_close(live);
  RecordProperty("hung", hung);
  RecordProperty("rounds", rounds.load());
  EXPECT_EQ(hung, 0) << "of " << kChildren << " children";
  EXPECT_EQ(failed, 0) << "of " << kChildren << " children";
  EXPECT_EQ(failed_reads, 0);
  EXPECT_EQ(failed_sets, 0);
}

// ---------------------------------------------------------------------------
// A daemon: the host opens a stream, sets its read command bits and reads,
// forks, and exits; another program then uses the adapter with other bits.
// The daemon's next read must send its own bits again, round after round.

using DaemonTest = HostTest;

TEST_F(DaemonTest, DaemonizedStreamKeepsSharingTheCommandBitsCache) {
  int to_daemon[2];
  int from_daemon[2];
  ASSERT_EQ(::pipe(to_daemon), 0);
  ASSERT_EQ(::pipe(from_daemon), 0);
  const pid_t host = ::fork();
  if (host == 0) {
    ::close(to_daemon[1]);
    ::close(from_daemon[0]);
    const int stream = OpenStream();
    if (stream < 0 || !SetVars(stream, {{"SPICMDREADBITS", "0x34"}}) || !ReadWords(stream, 8)) {
      ::_exit(3);
    }
    const pid_t daemon = ::fork();
    if (daemon == 0) {
      char command = 0;
      while (::read(to_daemon[0], &command, 1) == 1) {
        const char answer = ReadWords(stream, 8) ? '0' : '1';
        if (::write(from_daemon[1], &answer, 1) != 1) break;
      }
      ::_exit(0);
    }
    ::_exit(daemon > 0 ? 0 : 4);  // the host ends; the daemon goes on with the stream
  }
  ASSERT_GT(host, 0);
  ::close(to_daemon[0]);
  ::close(from_daemon[1]);
  ASSERT_EQ(WaitOrKill(host, milliseconds(10000)), 0);
  EXPECT_EQ(State("read_bits"), "0x0034");

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t other = ::fork();
    if (other == 0) {
      const int stream = OpenStream();
      const bool ok =
          stream >= 0 && SetVars(stream, {{"SPICMDREADBITS", "0x12"}}) && ReadWords(stream, 8);
      if (stream >= 0) spifns_stream_close(stream);
      ::_exit(ok ? 0 : 1);
    }
    ASSERT_EQ(WaitOrKill(other, milliseconds(10000)), 0);
    EXPECT_EQ(State("read_bits"), "0x0012");

    const char command = 'r';
    ASSERT_EQ(::write(to_daemon[1], &command, 1), 1);
    pollfd answered{from_daemon[0], POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, 10000), 1) << "the daemon answers";
    char answer = 0;
    ASSERT_EQ(::read(from_daemon[0], &answer, 1), 1);
    EXPECT_EQ(answer, '0') << "the daemon's read succeeded";
    EXPECT_EQ(State("read_bits"), "0x0034") << "the daemon's read went out with its own bits";
  }
  ::close(to_daemon[1]);
  ::close(from_daemon[0]);
}

}  // namespace
}  // namespace lodera::test
