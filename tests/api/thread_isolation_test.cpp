// Each thread has its own last error: raising, chaining, reading and
// clearing never reach another thread's record.
#include <gtest/gtest.h>
#include <lodera/spifns.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/error_codes.h"
#include "api/last_error.h"
#include "api/thread_slot.h"

namespace lodera {
namespace {

TEST(ThreadIsolationTest, RecordsOfTwoThreadsStayApart) {
  ClearLastError();
  RaiseError(kErrInvalidStream, 1, "main thread");

  std::string seen_before;
  std::string seen_after_clear;
  std::thread other([&] {
    seen_before = ReadLastError().message;  // the main thread's error is not here
    RaiseError(kErrTooLong, 2, "other thread");
    ChainError("context");
    seen_after_clear = ReadLastError().message;
  });
  other.join();
  EXPECT_EQ(seen_before, "");
  EXPECT_EQ(seen_after_clear, "other thread: context");

  LastErrorView mine = ReadLastError();
  EXPECT_EQ(mine.code, kErrInvalidStream);
  EXPECT_EQ(mine.value, 1u);
  EXPECT_STREQ(mine.message, "main thread");

  // Clearing here leaves a live thread's record alone.
  std::atomic<int> stage{0};
  int other_code = -1;
  std::thread waiting([&] {
    RaiseError(kErrNoDevice, 0, "No Tovik device found");
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    other_code = ReadLastError().code;
  });
  while (stage.load() != 1) std::this_thread::yield();
  spifns_clear_last_error();
  stage = 2;
  waiting.join();
  EXPECT_EQ(other_code, kErrNoDevice);
  EXPECT_EQ(ReadLastError().code, 0);
}

TEST(ThreadIsolationTest, ManyThreadsRaiseAndClearTheirOwnRecordsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int round = 0; round < kRounds; ++round) {
        RaiseError(1000 + t, static_cast<std::uint32_t>(round), "thread %d round %d", t, round);
        if (round % 3 == 0) ChainError("chained");
        LastErrorView current = ReadLastError();
        std::string expected = "thread " + std::to_string(t) + " round " + std::to_string(round);
        if (round % 3 == 0) expected += ": chained";
        if (current.code != 1000 + t || current.value != static_cast<std::uint32_t>(round) ||
            expected != current.message) {
          ++mismatches;
        }
        if (round % 5 == 0) {
          ClearLastError();
          if (ReadLastError().code != 0) ++mismatches;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A forked child works on its own copy of the per-process block: the records
// of its threads never reach the parent's, which the parent frees at unload.
TEST(ThreadIsolationTest, AForkedChildKeepsItsRecordsOutOfTheParentsBlock) {
  ClearLastError();
  RaiseError(kErrInvalidStream, 0, "parent");  // the parent's block is mapped now
  const std::uint32_t holders = ThreadSlotFacility::Module().SharedHolders();
  ASSERT_GE(holders, 1u);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    std::thread fresh([&] {
      RaiseError(kErrTooLong, 5, "child thread");
      LastErrorView current = ReadLastError();
      if (current.code != kErrTooLong || std::string(current.message) != "child thread") {
        ++failures;
      }
    });
    fresh.join();
    if (ThreadSlotFacility::Module().SharedHolders() != holders) ++failures;  // its copy
    if (ReadLastError().code != kErrInvalidStream) ++failures;  // its copy of the parent's
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The parent's block is as it was, and new threads still get records.
  EXPECT_EQ(ThreadSlotFacility::Module().SharedHolders(), holders);
  int other_code = 0;
  std::thread([&] {
    RaiseError(kErrNoDevice, 0, "after the fork");
    other_code = ReadLastError().code;
  }).join();
  EXPECT_EQ(other_code, kErrNoDevice);
  EXPECT_STREQ(ReadLastError().message, "parent");
}

}  // namespace
}  // namespace lodera
