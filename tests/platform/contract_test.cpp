// The parts of the platform interface's contract that read the same on every
// backend: thread-local indexes, global blocks and critical sections. Both
// the native platform suite and the Windows one compile this file, so each
// backend is held to one set of expectations; what only one system can show
// (its error codes, namespaces and processes) stays in its own suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/critical_section.h"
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

}  // namespace
}  // namespace lodera::platform
