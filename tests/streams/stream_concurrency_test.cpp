// A stream in use survives its close: the call that holds it keeps it alive
// until it returns, whether the close comes from the host's own debug
// callback or from another thread. Under AddressSanitizer any use of a freed
// stream fails these tests.
#include <lodera/spifns.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "exports/host.h"
#include "support/test_env.h"

namespace lodera::test {
namespace {

using namespace std::chrono_literals;

// More words than one HVCMD may carry: the chip operation sends its debug text
// "Too long\n" and then fails with 1 "HVCMD too long", without an exchange.
constexpr unsigned short kTooManyWords = 509;

int SPIFNS_CALL CloseOwnStream(const char* /*text*/, void* user) {
  spifns_stream_close(*static_cast<int*>(user));
  return 0;
}

TEST(StreamInUse, DebugCallbackClosingItsOwnStream) {
  TestEnvironment env;
  int handle = -1;
  ASSERT_EQ(spifns_stream_init(&handle), 0);
  const int before = spifns_count_streams();
  spifns_stream_set_debug_callback(handle, CloseOwnStream, &handle);

  std::vector<unsigned short> words(kTooManyWords);
  // The operation goes on after its stream was closed under it and reports
  // its own failure.
  EXPECT_EQ(spifns_stream_hvcmd_cmd(handle, words.data(), kTooManyWords, 0), 1);
  EXPECT_EQ(LastHostError().message, "HVCMD too long");
  EXPECT_EQ(spifns_count_streams(), before - 1);
  EXPECT_STREQ(spifns_stream_getvar(handle, "SPIPORT"), "");
  EXPECT_TRUE(IsInvalidStream(LastHostError()));
}

// The callback runs on the caller's thread, inside the call: it lets the main
// thread close the stream and waits until that is done.
struct Rendezvous {
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool closed = false;
};

int SPIFNS_CALL WaitForClose(const char* /*text*/, void* user) {
  auto* meeting = static_cast<Rendezvous*>(user);
  std::unique_lock lock(meeting->mutex);
  meeting->inside = true;
  meeting->changed.notify_all();
  meeting->changed.wait_for(lock, 20s, [&] { return meeting->closed; });
  return 0;
}

TEST(StreamInUse, CloseFromAnotherThreadWhileACallHoldsTheStream) {
  TestEnvironment env;
  int handle = -1;
  ASSERT_EQ(spifns_stream_init(&handle), 0);
  const int before = spifns_count_streams();
  Rendezvous meeting;
  spifns_stream_set_debug_callback(handle, WaitForClose, &meeting);

  int call_result = -1;
  std::string call_message;
  std::thread caller([&] {
    std::vector<unsigned short> words(kTooManyWords);
    call_result = spifns_stream_hvcmd_cmd(handle, words.data(), kTooManyWords, 0);
    call_message = LastHostError().message;
  });

  {
    std::unique_lock lock(meeting.mutex);
    ASSERT_TRUE(meeting.changed.wait_for(lock, 20s, [&] { return meeting.inside; }));
  }
  spifns_stream_close(handle);
  EXPECT_EQ(spifns_count_streams(), before - 1);
  EXPECT_STREQ(spifns_stream_getvar(handle, "SPIPORT"), "");
  EXPECT_TRUE(IsInvalidStream(LastHostError()));
  {
    std::lock_guard lock(meeting.mutex);
    meeting.closed = true;
  }
  meeting.changed.notify_all();
  caller.join();
  EXPECT_EQ(call_result, 1);
  EXPECT_EQ(call_message, "HVCMD too long");
}

// Threads open, use and close streams while others look up arbitrary
// handles: every open stream keeps answering on its own handle, no handle is
// issued twice at once, and the count comes back to where it started.
TEST(StreamTableRace, OpenUseCloseAndLookUpFromManyThreads) {
  TestEnvironment env;
  const int before = spifns_count_streams();
  constexpr int kOpeners = 4;
  constexpr int kStreamsEach = 6;
  constexpr int kRounds = 25;
  std::atomic<bool> done{false};
  std::atomic<int> in_use[32] = {};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kOpeners; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        int handles[kStreamsEach];
        for (int& h : handles) {
          if (spifns_stream_init(&h) != 0 || h < 0 || h > 31 || in_use[h].fetch_add(1) != 0) {
            ++failures;
            h = -1;
          }
        }
        for (int h : handles) {
          if (h >= 0 && std::string(spifns_stream_getvar(h, "SPIPORT")) != "-1") ++failures;
        }
        for (int h : handles) {
          if (h < 0) continue;
          in_use[h].fetch_sub(1);
          spifns_stream_close(h);
        }
      }
    });
  }
  threads.emplace_back([&] {
    std::minstd_rand random(7);
    while (!done.load()) {
      // Reads a stream without writing to it, so it may overlap the owner's
      // calls: the answer is "no port selected" or "Invalid stream".
      const int h = static_cast<int>(random() % 34) - 1;
      char id[16];
      spifns_stream_get_device_id(h, id, sizeof id);
      spifns_count_streams();
    }
  });
  for (int t = 0; t < kOpeners; ++t) threads[t].join();
  done = true;
  threads.back().join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(spifns_count_streams(), before);
}

}  // namespace
}  // namespace lodera::test
