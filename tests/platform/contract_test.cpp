// The parts of the platform interface's contract that read the same on every
// backend: thread-local indexes, global blocks and critical sections. Both
// the native platform suite and the Windows one compile this file, so each
// backend is held to one set of expectations; what only one system can show
// (its error codes, namespaces and processes) stays in its own suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/critical_section.h"
#include "platform/process.h"
#include "platform/process_objects.h"
#include "platform/thread_local.h"

namespace lodera::platform {
namespace {

TEST(ThreadLocalTest, EachThreadSeesItsOwnValue) {
  const TlsIndex first = TlsAllocate();
  const TlsIndex second = TlsAllocate();
  ASSERT_NE(first, kInvalidTlsIndex);
  ASSERT_NE(second, kInvalidTlsIndex);
  ASSERT_NE(first, second);
  int mine = 0, theirs = 0;
  EXPECT_EQ(TlsGet(first), nullptr);
  ASSERT_TRUE(TlsSet(first, &mine));
  std::thread other([&] {
    EXPECT_EQ(TlsGet(first), nullptr);  // a new thread starts empty
    EXPECT_TRUE(TlsSet(first, &theirs));
    EXPECT_EQ(TlsGet(first), &theirs);
    EXPECT_EQ(TlsGet(second), nullptr);
  });
  other.join();
  EXPECT_EQ(TlsGet(first), &mine);
  EXPECT_EQ(TlsGet(second), nullptr);
  EXPECT_EQ(TlsGet(kInvalidTlsIndex), nullptr);
  EXPECT_FALSE(TlsSet(kInvalidTlsIndex, &mine));
  TlsRelease(first);
  TlsRelease(second);
}

TEST(GlobalBlockTest, IsZeroFilledAndWritable) {
  auto* block = static_cast<unsigned char*>(GlobalAllocate(4096));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(block[i], 0) << i;
  block[4095] = 1;
  GlobalRelease(block);
  GlobalRelease(nullptr);
}

TEST(CriticalSectionTest, NestsOnItsThreadAndExcludesOthers) {
  CriticalSection section;
  section.Enter();
  section.Enter();
  section.Leave();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    section.Enter();
    entered = true;
    section.Leave();
  });
  // Still held once: the other thread must not get in, however long it tries.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load());
  section.Leave();
  other.join();
  EXPECT_TRUE(entered.load());

  // Contended from several threads, every increment is kept.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        section.Enter();
        counter = counter + 1;
        section.Leave();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 80000);
}

// Names carry the process id, as the per-thread storage's do, so that on
// Windows they cannot meet another process's objects.
std::string ProcessObjectName(const char* what) {
  return std::string("contract ") + what + " " + std::to_string(CurrentProcessId());
}

TEST(ProcessBlockTest, IsFoundByNameWhileHeldAndStartsAfreshAfterwards) {
  const std::string name = ProcessObjectName("block");
  {
    Result<ProcessBlock> first = ProcessBlock::CreateOrOpen(name, 16);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(first->created());
    auto* bytes = static_cast<unsigned char*>(first->address());
    ASSERT_NE(bytes, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], 0) << i;
    bytes[3] = 0x5A;

    Result<ProcessBlock> second = ProcessBlock::CreateOrOpen(name, 16);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->created());
    EXPECT_EQ(static_cast<unsigned char*>(second->address())[3], 0x5A);
    // The first holder goes; the second keeps the block.
    first = ProcessBlock();
    EXPECT_FALSE(ProcessBlock::CreateOrOpen(name, 16)->created());
    EXPECT_TRUE(ProcessBlock::CreateOrOpen(ProcessObjectName("other block"), 16)->created());
  }
  Result<ProcessBlock> fresh = ProcessBlock::CreateOrOpen(name, 16);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->created());
  EXPECT_EQ(static_cast<unsigned char*>(fresh->address())[3], 0);
}

TEST(ProcessMutexTest, OneNameIsOneMutex) {
  const std::string name = ProcessObjectName("mutex");
  Result<ProcessMutex> first = ProcessMutex::CreateOrOpen(name);
  Result<ProcessMutex> second = ProcessMutex::CreateOrOpen(name);
  ASSERT_TRUE(first.ok() && second.ok());
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ProcessMutex& mutex = t % 2 == 0 ? first.value() : second.value();
      for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(mutex.Lock());
        counter = counter + 1;
        mutex.Unlock();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 20000);
}

}  // namespace
}  // namespace lodera::platform
