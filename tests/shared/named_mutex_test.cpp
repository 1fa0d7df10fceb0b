// NamedMutex: the kernel-name rule, nesting, and holders in other processes
// that wait, time out, die or go while holding.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/named_mutex.h"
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

// A holder that forked a long-lived child and then died: the child kept no
// copy of the lock, so the mutex passes on at once, as a dead holder's does.
TEST_F(NamedMutexTest, HolderKilledAfterForkingPassesTheMutexOn) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    NamedMutex mutex("orphaned");
    if (!mutex.Lock(kInfinite)) ::_exit(1);
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::sleep(20);
      ::_exit(0);
    }
    (void)!::write(ready[1], &grandchild, sizeof grandchild);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(::read(ready[0], &grandchild, sizeof grandchild),
            static_cast<ssize_t>(sizeof grandchild));
  ::close(ready[0]);

  NamedMutex mutex("orphaned");
  EXPECT_FALSE(mutex.Lock(0));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(mutex.Lock(5000)) << "the forked child kept the dead holder's lock";
  ::kill(grandchild, SIGKILL);
}

// One system mutex object, held by a thread of the parent and awaited by
// another, when the process forks. The child's copy belongs to nobody there:
// closing it returns, and the child's own object finds the mutex held by
// the parent, not by the child.
TEST_F(NamedMutexTest, ChildClosesACopyThatParentThreadsHeldAndAwaited) {
  platform::Result<platform::SystemMutex> opened =
      platform::SystemMutex::CreateOrOpen(NamedMutex::KernelName("awaited"));
  ASSERT_TRUE(opened);
  platform::SystemMutex mutex = std::move(opened).value();
  std::atomic<int> held{-1};  // 1 once the holder has it, 0 when it failed
  std::atomic<bool> done{false};
  std::thread holder([&] {
    held = mutex.Wait(platform::kWaitForever) == platform::WaitResult::Obtained ? 1 : 0;
    while (!done) std::this_thread::sleep_for(milliseconds(1));
    if (held == 1) mutex.Release();
  });
  while (held == -1) std::this_thread::sleep_for(milliseconds(1));
  if (held != 1) done = true;
  std::thread waiter([&] {
    if (mutex.Wait(platform::kWaitForever) == platform::WaitResult::Obtained) mutex.Release();
  });
  std::this_thread::sleep_for(milliseconds(100));  // the waiter waits on the holder

  const pid_t pid = ::fork();
  if (pid == 0) {
    mutex = platform::SystemMutex();  // closes the child's copy
    NamedMutex own("awaited");
    ::_exit(own.Lock(0) ? 1 : 0);
  }
  const int status = pid > 0 ? WaitOrKill(pid, milliseconds(5000)) : -2;
  done = true;
  holder.join();
  waiter.join();
  ASSERT_EQ(held, 1);
  EXPECT_EQ(status, 0) << (status == -1 ? "the child hung closing its copy"
                                        : "the child's own object got the parent's mutex");
}

// The lock file of a name stays, one per name, and serves every later holder.
TEST_F(NamedMutexTest, LockFileStaysAndIsShared) {
  for (int round = 0; round < 3; ++round) {
    NamedMutex mutex("kept.file");
    ASSERT_TRUE(mutex.Lock(0));
  }
  EXPECT_EQ(FilesIn(env_.runtime_dir() + "/lodera"),
            std::vector<std::string>{"qel_mutex_kept-file"});
}

TEST_F(NamedMutexTest, RefusedNamespaceLeavesNoHandle) {
  const std::string dir = env_.runtime_dir() + "/lodera";
  // Writable by the group: a directory others may have put files in.
  ASSERT_EQ(::mkdir(dir.c_str(), 0775), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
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
