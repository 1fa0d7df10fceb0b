// NamedMutex: the kernel-name rule, nesting, and holders in other processes
// that wait, time out, die or go while holding.
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include "shared/named_mutex.h"
#include "shared_fixture.h"

namespace lodera::test {
namespace {

using std::chrono::milliseconds;

struct NameCase {
  const char* name;
  const char* kernel_name;
};

class KernelNameTest : public SharedTest, public ::testing::WithParamInterface<NameCase> {};

// Each name maps to its kernel name, and the name written with hyphens in
// place of the replaced characters names the very same mutex.
TEST_P(KernelNameTest, ReplacesOnlyTheFiveCharacters) {
  const NameCase& c = GetParam();
  EXPECT_EQ(NamedMutex::KernelName(c.name), c.kernel_name);

  NamedMutex holder(c.name);
  ASSERT_TRUE(holder.Lock(0));
  NamedMutex alias(std::string(c.kernel_name).substr(10).c_str());
  EXPECT_FALSE(alias.Lock(0));
}

INSTANTIATE_TEST_SUITE_P(
    Names, KernelNameTest,
    ::testing::Values(
        NameCase{"a.b", "qel_mutex_a-b"}, NameCase{"a\\b", "qel_mutex_a-b"},
        NameCase{"a/b", "qel_mutex_a-b"}, NameCase{"a\"b", "qel_mutex_a-b"},
        NameCase{"a*b", "qel_mutex_a-b"}, NameCase{"./\\\"*", "qel_mutex_-----"},
        NameCase{"?#&{}:%", "qel_mutex_?#&{}:%"}, NameCase{"a-b", "qel_mutex_a-b"},
        NameCase{"\\\\?\\usb#vid_0a12&pid_0042#5&1f2c&0&1#{7ac3548c-4e55-49be-8db1-f473f4246a58}",
                 "qel_mutex_--?-usb#vid_0a12&pid_0042#5&1f2c&0&1#"
                 "{7ac3548c-4e55-49be-8db1-f473f4246a58}"},
        NameCase{"/run/tovik/adapter.0", "qel_mutex_-run-tovik-adapter-0"}));

using NamedMutexTest = SharedTest;

TEST_F(NamedMutexTest, NestedLevelsReleaseOnTheLastUnlock) {
  NamedMutex mutex("nest");
  NamedMutex other("nest");
  EXPECT_FALSE(mutex.IsLocked());
  ASSERT_TRUE(mutex.Lock(0));
  ASSERT_TRUE(mutex.Lock(0));
  mutex.Unlock();
  EXPECT_TRUE(mutex.IsLocked());
  EXPECT_FALSE(other.Lock(0));  // still held
  EXPECT_FALSE(other.IsLocked());
  mutex.Unlock();
  EXPECT_FALSE(mutex.IsLocked());
  mutex.Unlock();  // a level too many does nothing
  EXPECT_FALSE(mutex.IsLocked());
  EXPECT_TRUE(other.Lock(0));
  EXPECT_FALSE(mutex.Lock(0));  // the extra Unlock did not release other's hold
  other.Unlock();
}

TEST_F(NamedMutexTest, TryFailsWhileAnotherProcessHolds) {
  ChildProcess& holder = Helper();
  ASSERT_EQ(holder.Ask("mutex adapter.1"), "ok");
  ASSERT_EQ(holder.Ask("lock 0"), "locked");

  NamedMutex mutex("adapter.1");
  EXPECT_FALSE(mutex.Lock(0));
  EXPECT_FALSE(mutex.IsLocked());

  ASSERT_EQ(holder.Ask("unlock"), "ok");
  EXPECT_TRUE(mutex.Lock(0));
  EXPECT_EQ(holder.Ask("lock 0"), "failed");
  mutex.Unlock();
}

TEST_F(NamedMutexTest, FiniteTimeOutGivesUpAfterAboutThatTime) {
  ChildProcess& holder = Helper();
  ASSERT_EQ(holder.Ask("mutex timed"), "ok");
  ASSERT_EQ(holder.Ask("lock inf"), "locked");

  NamedMutex mutex("timed");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(mutex.Lock(150));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(140));
  EXPECT_LT(waited, milliseconds(5000));
  EXPECT_FALSE(mutex.IsLocked());
}

TEST_F(NamedMutexTest, KilledHolderReleasesToTheWaiter) {
  ChildProcess& holder = Helper();
  ChildProcess& waiter = Helper();
  ASSERT_EQ(holder.Ask("mutex dies"), "ok");
  ASSERT_EQ(holder.Ask("lock inf"), "locked");
  ASSERT_EQ(waiter.Ask("mutex dies"), "ok");
  ASSERT_TRUE(waiter.Send("lock inf"));
  EXPECT_EQ(waiter.ReadLine(milliseconds(50)), std::nullopt);  // it waits

  holder.Kill();
  EXPECT_EQ(waiter.ReadLine(milliseconds(10000)), "locked");

  // The mutex is the waiter's now; when it ends (without unlocking) the
  // mutex is abandoned, which counts as obtained.
  NamedMutex mutex("dies");
  EXPECT_FALSE(mutex.Lock(0));
  waiter.Kill();
  EXPECT_TRUE(mutex.Lock(10000));
  mutex.Unlock();
}

TEST_F(NamedMutexTest, DestructionReleasesEveryLevelForAWaitingProcess) {
  ChildProcess& waiter = Helper();
  ASSERT_EQ(waiter.Ask("mutex three"), "ok");
  {
    NamedMutex mutex("three");
    ASSERT_TRUE(mutex.Lock(kInfinite));
    ASSERT_TRUE(mutex.Lock(kInfinite));
    ASSERT_TRUE(mutex.Lock(0));
    ASSERT_TRUE(waiter.Send("lock inf"));
    mutex.Unlock();
    EXPECT_EQ(waiter.ReadLine(milliseconds(50)), std::nullopt);  // two levels left
  }
  EXPECT_EQ(waiter.ReadLine(milliseconds(10000)), "locked");
  EXPECT_EQ(waiter.Ask("drop"), "ok");  // destruction of a held mutex in the child too
  NamedMutex mutex("three");
  EXPECT_TRUE(mutex.Lock(0));
}

TEST_F(NamedMutexTest, RefusedNamespaceLeavesNoHandle) {
  const std::string dir = env_.runtime_dir() + "/lodera";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  {
    NamedMutex mutex("refused");
    EXPECT_FALSE(mutex.Lock(0));
    EXPECT_FALSE(mutex.Lock(kInfinite));  // no handle: no wait at all
    EXPECT_FALSE(mutex.IsLocked());
    mutex.Unlock();
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  NamedMutex mutex("refused");
  EXPECT_TRUE(mutex.Lock(0));
}

}  // namespace
}  // namespace lodera::test
