// Threads cancelled (pthread_cancel) while they are inside the library's
// calls: each call finishes first, so nothing unwinds through the library
// and no lock or hold is left behind; the host's cancellation state is its
// own again between calls.
#include <lodera/spifns.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/actions.h"
#include "support/emu_process.h"
#include "support/test_env.h"

namespace lodera::test {
namespace {

std::atomic<long> g_calls{0};
int g_stream = -1;

void* ReadUntilCancelled(void*) {
  unsigned short words[64];
  for (;;) {
    SpiAction read = Read(0x100, 64, words);
    spifns_stream_sequence(g_stream, &read, 1);
    spifns_stream_getvar(g_stream, "SPI_DELAY");
    g_calls.fetch_add(1);
    // The host's own cancellation point between calls.
    ::pthread_testcancel();
  }
  return nullptr;
}

// Exit code: 0 after every round, 2 when the stream cannot be had, 3 when a
// cancelled thread did not end, 4 when a call after the rounds fails.
int CancelRounds(int rounds) {
  if (spifns_stream_init(&g_stream) != 0) return 2;
  SpiAction select = SetVar("SPIPORT", "0");
  if (spifns_stream_sequence(g_stream, &select, 1) != 0) return 2;
  for (int round = 0; round < rounds; ++round) {
    const long before = g_calls.load();
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, &ReadUntilCancelled, nullptr) != 0) return 2;
    while (g_calls.load() == before) std::this_thread::yield();
    // Somewhere inside a later call.
    std::this_thread::sleep_for(std::chrono::microseconds(37 * (round % 13)));
    ::pthread_cancel(thread);
    void* result = nullptr;
    if (::pthread_join(thread, &result) != 0 || result != PTHREAD_CANCELED) return 3;
  }
  unsigned short word = 0;
  SpiAction read = Read(0x100, 1, &word);
  if (spifns_stream_sequence(g_stream, &read, 1) != 0) return 4;
  spifns_stream_close(g_stream);
  return 0;
}

TEST(CancelledThreads, AHundredCancelsInsideCallsEndEachCallCleanly) {
#if defined(__SANITIZE_THREAD__)
  // It reports the first lock of the thread after a cancelled one as a
  // double lock; the release stage runs this test uninstrumented.
  GTEST_SKIP() << "ThreadSanitizer does not follow the end of a cancelled thread";
#endif
  TestEnvironment env;
  EmulatorProcess emu;
  std::string error;
  ASSERT_TRUE(emu.Start({"--dir", env.device_dir(), "--adapter", "id=1000"}, &error)) << error;

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(CancelRounds(100));
  int status = 0;
  pid_t ended = 0;
  for (int waited = 0; waited < 600 && ended == 0; ++waited) {
    ended = ::waitpid(child, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the cancelling host hung for a minute";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace lodera::test
