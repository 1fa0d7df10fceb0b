// ThreadSlot: values per thread and key, clean-up at key destruction, and the
// process-wide block that every instance of the facility shares.
#include "api/thread_slot.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/error_codes.h"
#include "api/last_error.h"

#include "platform/posix/syscalls.h"
#include "platform/process.h"
#include "platform/process_objects.h"
#include "platform/thread_local.h"

namespace lodera {
namespace {

// The values' clean-ups record what they were given.
std::mutex g_cleaned_lock;
std::vector<int> g_cleaned;

void Record(void* value) {
  std::lock_guard<std::mutex> hold(g_cleaned_lock);
  g_cleaned.push_back(*static_cast<int*>(value));
}

std::vector<int> TakeCleaned() {
  std::lock_guard<std::mutex> hold(g_cleaned_lock);
  std::vector<int> cleaned;
  cleaned.swap(g_cleaned);
  std::sort(cleaned.begin(), cleaned.end());
  return cleaned;
}

// The block as every instance of the facility lays it out.
struct SharedBlockView {
  std::uint32_t holders;
  std::uint32_t thread_index;
  void* first_record;
};

std::string BlockName() {
  char name[32];
  std::snprintf(name, sizeof name, "TLS Memory %08x",
                static_cast<unsigned>(platform::CurrentProcessId()));
  return name;
}

TEST(ThreadSlotTest, EachThreadFetchesWhatItStored) {
  TakeCleaned();
  ThreadSlot* key = ThreadSlot::Create(&Record);
  ASSERT_NE(key, nullptr);
  int main_value = 1;
  int other_value = 2;
  EXPECT_EQ(key->Fetch(), nullptr);
  ASSERT_TRUE(key->Store(&main_value));

  void* other_saw_first = &other_value;
  void* other_saw_after = nullptr;
  std::thread other([&] {
    other_saw_first = key->Fetch();
    key->Store(&other_value);
    other_saw_after = key->Fetch();
  });
  other.join();
  EXPECT_EQ(other_saw_first, nullptr);
  EXPECT_EQ(other_saw_after, &other_value);
  EXPECT_EQ(key->Fetch(), &main_value);
  // The other thread has ended, and its value was cleaned up then.
  EXPECT_EQ(TakeCleaned(), std::vector<int>{2});

  // Replacing a value does not clean up the old one; null keeps the entry.
  int replacement = 3;
  key->Store(&replacement);
  EXPECT_EQ(key->Fetch(), &replacement);
  key->Store(nullptr);
  EXPECT_EQ(key->Fetch(), nullptr);
  key->Store(&replacement);
  EXPECT_TRUE(TakeCleaned().empty());

  ThreadSlot::Destroy(key);
  EXPECT_EQ(TakeCleaned(), std::vector<int>{3});
}

TEST(ThreadSlotTest, KeysAreIndependent) {
  TakeCleaned();
  ThreadSlot* first = ThreadSlot::Create(&Record);
  ThreadSlot* second = ThreadSlot::Create(nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  int a = 10;
  int b = 20;
  first->Store(&a);
  second->Store(&b);
  EXPECT_EQ(first->Fetch(), &a);
  EXPECT_EQ(second->Fetch(), &b);
  ThreadSlot::Destroy(second);  // no clean-up function: nothing runs
  EXPECT_TRUE(TakeCleaned().empty());
  EXPECT_EQ(first->Fetch(), &a);
  ThreadSlot::Destroy(first);
  EXPECT_EQ(TakeCleaned(), std::vector<int>{10});
}

void Throwing(void* value) {
  Record(value);
  throw std::runtime_error("clean-up failed");
}

TEST(ThreadSlotTest, AThrowingCleanUpDoesNotStopTheOthers) {
  TakeCleaned();
  ThreadSlot* key = ThreadSlot::Create(&Throwing);
  ASSERT_NE(key, nullptr);
  int values[3] = {1, 2, 3};
  key->Store(&values[0]);
  std::thread([&] { key->Store(&values[1]); }).join();
  std::thread([&] { key->Store(&values[2]); }).join();
  ThreadSlot::Destroy(key);
  EXPECT_EQ(TakeCleaned(), (std::vector<int>{1, 2, 3}));
}

// A clean-up may use the facility itself, because it runs outside the lock.
ThreadSlot* g_side_key = nullptr;
void StoresWhileCleaning(void* value) {
  Record(value);
  g_side_key->Store(value);
}

TEST(ThreadSlotTest, ACleanUpMayUseTheFacility) {
  TakeCleaned();
  g_side_key = ThreadSlot::Create(nullptr);
  ThreadSlot* key = ThreadSlot::Create(&StoresWhileCleaning);
  ASSERT_NE(key, nullptr);
  int value = 7;
  key->Store(&value);
  // A thread of its own, joined before the side key goes: the clean-up gave
  // that thread a value under the side key, which its end cleans up (a
  // future is ready before its thread has ended, and would not wait).
  std::promise<void> done;
  std::future<void> destroyed = done.get_future();
  std::thread destroyer([key, &done] {
    ThreadSlot::Destroy(key);
    done.set_value();
  });
  if (destroyed.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "key destruction deadlocked in a clean-up that uses the facility";
    std::_Exit(1);
  }
  destroyer.join();
  EXPECT_EQ(TakeCleaned(), std::vector<int>{7});
  ThreadSlot::Destroy(g_side_key);
}

TEST(ThreadSlotTest, TwoInstancesOfTheFacilityShareOneBlock) {
  ThreadSlotFacility first_module;
  ThreadSlotFacility second_module;
  const std::uint32_t others = ThreadSlotFacility::Module().SharedHolders();

  ThreadSlot* first = ThreadSlot::Create(nullptr, first_module);
  ThreadSlot* second = ThreadSlot::Create(nullptr, second_module);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  int a = 1;
  int b = 2;
  ASSERT_TRUE(first->Store(&a));
  ASSERT_TRUE(second->Store(&b));
  std::thread([&] { second->Store(&b); }).join();
  EXPECT_EQ(first_module.SharedHolders(), others + 2);
  EXPECT_EQ(second_module.SharedHolders(), others + 2);

  {
    // The block is the process's named one, and it records a thread record
    // for this thread under the shared index.
    auto block = platform::ProcessBlock::CreateOrOpen(BlockName(), sizeof(SharedBlockView));
    ASSERT_TRUE(block.ok());
    EXPECT_FALSE(block->created());
    const auto* shared = static_cast<const SharedBlockView*>(block->address());
    EXPECT_EQ(shared->holders, others + 2);
    EXPECT_NE(shared->first_record, nullptr);
    EXPECT_NE(platform::TlsGet(shared->thread_index), nullptr);
  }

  ThreadSlot::Destroy(first);
  EXPECT_EQ(first_module.SharedHolders(), 0u);  // its holder is gone
  EXPECT_EQ(second_module.SharedHolders(), others + 1);
  EXPECT_EQ(second->Fetch(), &b);
  ThreadSlot::Destroy(second);
  second_module.UnloadMutex();
  first_module.UnloadMutex();

  if (ThreadSlotFacility::Module().SharedHolders() == 0) {
    // The last holder has gone, so the next user starts afresh.
    auto block = platform::ProcessBlock::CreateOrOpen(BlockName(), sizeof(SharedBlockView));
    ASSERT_TRUE(block.ok());
    EXPECT_TRUE(block->created());
  }
}

TEST(ThreadSlotTest, WithoutTheProcessBlockAnInstanceKeepsItsRecordsToItself) {
  TakeCleaned();
  ThreadSlotFacility alone;
  ThreadSlot* key = ThreadSlot::Create(&Record, alone);
  ASSERT_NE(key, nullptr);
  int values[2] = {4, 5};
  platform::testing::FailNextCall(platform::SysCall::kMmap, ENOMEM);
  EXPECT_TRUE(key->Store(&values[0]));
  platform::testing::ClearInjectedFailures();
  EXPECT_EQ(key->Fetch(), &values[0]);
  std::thread([&] { key->Store(&values[1]); }).join();
  EXPECT_EQ(alone.SharedHolders(), 1u);  // its own block, held by nobody else
  ThreadSlot::Destroy(key);
  alone.UnloadMutex();
  EXPECT_EQ(TakeCleaned(), (std::vector<int>{4, 5}));
}

// A thread's values are cleaned up, and its entries and thread record freed,
// when it ends: a host that runs a thread per request does not grow by one
// set of records for every thread that ever stored a value.
std::atomic<int> g_ended_values{0};
void CountEnded(void* value) {
  g_ended_values.fetch_add(1);
  delete static_cast<int*>(value);
}

TEST(ThreadSlotTest, AnEndedThreadsValuesAndRecordsAreFreed) {
  ThreadSlot* key = ThreadSlot::Create(&CountEnded);
  ThreadSlot* cleared = ThreadSlot::Create(nullptr);
  ASSERT_NE(key, nullptr);
  ASSERT_NE(cleared, nullptr);
  int kept = 1;
  ASSERT_TRUE(cleared->Store(&kept));  // this thread's record exists from here on
  const std::uint32_t records = ThreadSlotFacility::Module().ThreadRecords();
  g_ended_values = 0;
  constexpr int kThreads = 2000;
  for (int i = 0; i < kThreads; i += 8) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        key->Store(new int(t));
        cleared->Store(&kept);
        cleared->Store(nullptr);  // a cleared value keeps its entry until the end
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(g_ended_values.load(), kThreads);
  EXPECT_EQ(ThreadSlotFacility::Module().ThreadRecords(), records);
  EXPECT_EQ(key->Fetch(), nullptr);
  EXPECT_EQ(cleared->Fetch(), &kept);
  ThreadSlot::Destroy(key);
  ThreadSlot::Destroy(cleared);
  EXPECT_EQ(g_ended_values.load(), kThreads) << "nothing was left for the key's destruction";
}

// How a child of a fork ended: its exit code, or -1 when it was still
// running after `limit` (it is killed then).
int WaitBounded(pid_t child, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 && errno != EINTR) return -2;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Forks taken while other threads are inside the facility's locks: four
// parent threads keep raising first errors (each on a thread of its own, so
// every one takes the locks to make its record), while a thread that has
// never raised forks, and each child at once raises its own first error on
// that thread. A lock left held by a parent thread would hang the child.
TEST(ThreadSlotForkTest, AChildRaisesItsFirstErrorWhileParentThreadsRaiseTheirs) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Seen with this toolchain under both sanitizers: a child hangs in the
  // sanitizer's own allocator, whose lock another parent thread held at the
  // fork, before it reaches the facility at all (the parent threads here
  // allocate the very record size the child asks for, all the time). The
  // release stage runs the concurrency tests uninstrumented, this one with
  // them.
  GTEST_SKIP() << "the sanitizer's allocator is not safe in the child of a threaded fork; "
                  "the release build runs this test";
#endif
  constexpr int kForks = 100;
  std::atomic<bool> stop{false};
  std::atomic<long> parent_errors{0};
  std::vector<std::thread> raisers;
  for (int t = 0; t < 4; ++t) {
    raisers.emplace_back([&] {
      while (!stop) {
        std::thread([&] {
          RaiseError(kErrInvalidStream, 0, "parent");
          if (ReadLastError().code == kErrInvalidStream) ++parent_errors;
          ClearLastError();
        }).join();
      }
    });
  }

  int hung = 0;
  std::vector<std::string> failures;
  std::thread([&] {
    for (int i = 0; i < kForks; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        RaiseError(kErrTooLong, static_cast<std::uint32_t>(i), "child %d", i);
        const LastErrorView seen = ReadLastError();
        const bool own = seen.code == kErrTooLong && seen.value == static_cast<std::uint32_t>(i) &&
                         std::string(seen.message) == "child " + std::to_string(i);
        ::_exit(own ? 0 : 1);
      }
      if (child < 0) {
        failures.push_back("fork " + std::to_string(i) + " failed");
        continue;
      }
      const int ended = WaitBounded(child, std::chrono::seconds(20));
      if (ended == -1) {
        ++hung;
      } else if (ended != 0) {
        failures.push_back("child " + std::to_string(i) + " ended with " + std::to_string(ended));
      }
    }
  }).join();
  stop = true;
  for (auto& raiser : raisers) raiser.join();

  EXPECT_EQ(hung, 0) << "children that hung in their first error, of " << kForks;
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_GT(parent_errors.load(), 0);
}

}  // namespace
}  // namespace lodera
