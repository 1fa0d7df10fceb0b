// SharedSegment and CacheSegment: one block per name across processes, its
// lifetime (holders that close or die), and Map's retry after a failure.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/syscalls.h"
#include "shared/shared_segment.h"
#include "shared_fixture.h"

namespace lodera::test {
namespace {

using platform::SysCall;
using platform::testing::ClearInjectedFailures;
using platform::testing::FailNextCall;
using std::chrono::milliseconds;

class SegmentTest : public SharedTest {
 protected:
  void TearDown() override {
    ClearInjectedFailures();
    SharedTest::TearDown();
  }
};

TEST_F(SegmentTest, TwoProcessesShareOneCache) {
  CacheSegment cache("tovikcmdbits5", 2);
  std::uint16_t* words = cache.Words();
  ASSERT_NE(words, nullptr);
  EXPECT_TRUE(cache.WasCreated());
  EXPECT_EQ(words[0], kNotCached);
  EXPECT_EQ(words[1], kNotCached);
  words[0] = 0x0008;

  ChildProcess& other = Helper();
  EXPECT_EQ(other.Ask("cache 2 tovikcmdbits5"), "created=0 words=0008,ffff");
  EXPECT_EQ(other.Ask("set 1 0010"), "ok");
  EXPECT_EQ(words[1], 0x0010);
  EXPECT_EQ(words[0], 0x0008);

  // Another name is another block.
  EXPECT_EQ(other.Ask("cache 1 tovikdelays5"), "created=1 words=ffff");
}

// How the last holders of a block go before a newcomer opens its name.
enum class Ending { kLastHolderKilled, kLastHolderCloses, kOneClosesOneKilled };

class SegmentLifetimeTest : public SegmentTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(SegmentLifetimeTest, NewcomerStartsFromNothingCached) {
  ChildProcess& first = Helper();
  ASSERT_EQ(first.Ask("cache 2 tovikdelays9"), "created=1 words=ffff,ffff");
  ASSERT_EQ(first.Ask("set 0 0042"), "ok");
  switch (GetParam()) {
    case Ending::kLastHolderKilled:
      first.Kill();
      break;
    case Ending::kLastHolderCloses:
      ASSERT_EQ(first.Ask("close"), "ok");
      EXPECT_EQ(NamespaceFiles(), std::vector<std::string>{});
      break;
    case Ending::kOneClosesOneKilled: {
      ChildProcess& second = Helper();
      ASSERT_EQ(second.Ask("cache 2 tovikdelays9"), "created=0 words=0042,ffff");
      ASSERT_EQ(first.Ask("close"), "ok");
      EXPECT_EQ(second.Ask("get"), "words=0042,ffff");  // still held by second
      second.Kill();
      break;
    }
  }
  CacheSegment cache("tovikdelays9", 2);
  ASSERT_NE(cache.Words(), nullptr);
  EXPECT_TRUE(cache.WasCreated());
  EXPECT_EQ(cache.Words()[0], kNotCached);
  EXPECT_EQ(cache.Words()[1], kNotCached);
}

INSTANTIATE_TEST_SUITE_P(Endings, SegmentLifetimeTest,
                         ::testing::Values(Ending::kLastHolderKilled, Ending::kLastHolderCloses,
                                           Ending::kOneClosesOneKilled));

TEST_F(SegmentTest, TwoSegmentsOfOneNameInOneProcessShareTheBlock) {
  CacheSegment first("tovikdelays3", 1);
  CacheSegment second("tovikdelays3", 1);
  ASSERT_NE(first.Words(), nullptr);
  ASSERT_NE(second.Words(), nullptr);
  EXPECT_TRUE(first.WasCreated());
  EXPECT_FALSE(second.WasCreated());
  EXPECT_NE(first.Words(), second.Words());  // two views of one block
  first.Words()[0] = 0x0123;
  EXPECT_EQ(second.Words()[0], 0x0123);
}

TEST_F(SegmentTest, SecondMapReturnsTheSameAddressWithoutLocking) {
  SharedSegment segment("plain", 4);
  void* address = segment.Map();
  ASSERT_NE(address, nullptr);
  EXPECT_TRUE(segment.WasCreated());
  EXPECT_FALSE(segment.Mutex().IsLocked());
  // With the mutex held elsewhere, a mapped segment still answers at once.
  NamedMutex holder("plain");
  ASSERT_TRUE(holder.Lock(0));
  EXPECT_EQ(segment.Map(), address);
  EXPECT_FALSE(segment.Mutex().IsLocked());
  holder.Unlock();
}

TEST_F(SegmentTest, FailedMapKeepsNothingAndIsRetriedInFull) {
  SharedSegment segment("retry", 2);
  FailNextCall(SysCall::kMmap, ENOMEM);
  EXPECT_EQ(segment.Map(), nullptr);
  EXPECT_FALSE(segment.Mutex().IsLocked());
  // The failed attempt gave its hold up: no block is left behind.
  EXPECT_EQ(NamespaceFiles(), std::vector<std::string>{});

  FailNextCall(SysCall::kFtruncate, ENOSPC);  // the block cannot be sized
  EXPECT_EQ(segment.Map(), nullptr);
  EXPECT_EQ(NamespaceFiles(), std::vector<std::string>{});

  void* address = segment.Map();
  ASSERT_NE(address, nullptr);
  EXPECT_TRUE(segment.WasCreated());
}

TEST_F(SegmentTest, CacheThatFailedToMapIsFilledWhenItMapsLater) {
  FailNextCall(SysCall::kMmap, ENOMEM);
  CacheSegment cache("tovikcmdbits2", 2);
  std::uint16_t* words = cache.Words();
  ASSERT_NE(words, nullptr);
  EXPECT_TRUE(cache.WasCreated());
  // A fresh block reads "nothing cached", not zeros that look like values.
  EXPECT_EQ(words[0], kNotCached);
  EXPECT_EQ(words[1], kNotCached);
  words[0] = 0;
  EXPECT_EQ(cache.Words()[0], 0);  // filled once only
}

TEST_F(SegmentTest, ThreadsMappingOneSegmentGetOneView) {
  CacheSegment* cache = nullptr;
  FailNextCall(SysCall::kMmap, ENOMEM);
  CacheSegment shared("tovikdelays4", 1);  // unmapped: the threads race to map it
  cache = &shared;
  std::uint16_t* seen[4] = {};
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot, cache] { slot = cache->Words(); });
  for (auto& thread : threads) thread.join();
  for (auto* address : seen) EXPECT_EQ(address, seen[0]);
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0][0], kNotCached);
}

// A thread of the parent is inside Map, waiting for the segment's mutex that
// another process holds, when the main thread forks. The child has no copy
// of that thread to leave the segment's lock: the fork waits until the
// thread is out, so the child finds the segment mapped, its lock free and
// its mutex held by nobody of its own.
TEST_F(SegmentTest, ChildForkedWhileAThreadMapsFindsTheSegmentUsable) {
  ChildProcess& holder = Helper();
  ASSERT_EQ(holder.Ask("mutex forkmap"), "ok");
  ASSERT_EQ(holder.Ask("lock inf"), "locked");
  SharedSegment segment("forkmap", 4);
  // Both threads stay until the end, so that the child's copy of the process
  // has no thread that ended unjoined (ThreadSanitizer reports those).
  std::atomic<bool> done{false};
  auto linger = [&] {
    while (!done) std::this_thread::sleep_for(milliseconds(1));
  };
  std::thread mapper([&] {
    segment.Map();
    linger();
  });
  std::this_thread::sleep_for(milliseconds(100));  // the mapper waits inside Map
  // The other process lets go a little later, so that a fork that waits for
  // the mapper ends.
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(300));
    holder.Ask("unlock");
    linger();
  });
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(segment.Map() != nullptr && !segment.Mutex().IsLocked() ? 0 : 1);
  const int status = pid > 0 ? WaitOrKill(pid, milliseconds(5000)) : -2;
  done = true;
  releaser.join();
  mapper.join();
  EXPECT_EQ(status, 0) << (status == -1 ? "the child hung in Map" : "the child failed");
  EXPECT_NE(segment.Map(), nullptr);
}

}  // namespace
}  // namespace lodera::test
