// The platform layer's services on this backend: system error texts, the
// per-user namespace, named mutexes and held shared blocks, and the fault
// seam. contract_test.cpp holds what every backend shares.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fork.h"
#include "platform/named_mutex.h"
#include "platform/posix/state_directory.h"
#include "platform/posix/syscalls.h"
#include "platform/process.h"
#include "platform/process_objects.h"
#include "platform/shared_memory.h"
#include "platform/system_error.h"
#include "platform/thread_local.h"
#include "support/other_user.h"
#include "support/test_env.h"

namespace lodera::platform {
namespace {

using test::FilesIn;

// The files of a namespace that must be gone once their holders are: all but
// the lock files of named mutexes, which stay for good (one per name).
std::vector<std::string> ObjectFilesIn(const std::string& dir) {
  std::vector<std::string> names = FilesIn(dir);
  std::erase_if(names, [](const std::string& name) { return name.rfind("qel_mutex_", 0) == 0; });
  return names;
}

// Each test gets a private namespace and must leave no object file in it.
class PlatformTest : public ::testing::Test {
 protected:
  void TearDown() override {
    testing::ClearInjectedFailures();
    EXPECT_EQ(ObjectFilesIn(Namespace()), std::vector<std::string>{});
  }
  std::string Namespace() const { return env_.runtime_dir() + "/lodera"; }

  test::TestEnvironment env_;
};

TEST(ProcessTest, IdIsTheSystems) {
  EXPECT_EQ(CurrentProcessId(), static_cast<std::uint32_t>(::getpid()));
}

TEST(SystemErrorTest, LastErrorIsTheThreadsErrno) {
  SetLastSystemError(ENOENT);
  EXPECT_EQ(LastSystemError(), static_cast<SystemCode>(ENOENT));
  std::thread other([] {
    SetLastSystemError(EACCES);
    EXPECT_EQ(LastSystemError(), static_cast<SystemCode>(EACCES));
  });
  other.join();
  EXPECT_EQ(LastSystemError(), static_cast<SystemCode>(ENOENT));
}

struct MessageCase {
  SystemCode code;
  std::size_t size;
  std::string expected;
};

class SystemErrorMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(SystemErrorMessageTest, IsTheLibraryTextWithOneLineBreak) {
  const MessageCase& c = GetParam();
  char buffer[512];
  std::memset(buffer, 'x', sizeof buffer);
  const std::size_t stored = SystemErrorMessage(c.code, buffer, c.size);
  EXPECT_EQ(stored, c.expected.size());
  if (c.size > 0) {
    EXPECT_EQ(std::string(buffer), c.expected);
  } else {
    EXPECT_EQ(buffer[0], 'x');  // nothing written at all
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, SystemErrorMessageTest,
    ::testing::Values(MessageCase{ENOENT, 512, std::string(std::strerror(ENOENT)) + "\n"},
                      MessageCase{EACCES, 512, std::string(std::strerror(EACCES)) + "\n"},
                      // Cut to fit, terminator included; the line break goes first.
                      MessageCase{ENOENT, 5, std::string(std::strerror(ENOENT)).substr(0, 4)},
                      MessageCase{ENOENT, 1, ""}, MessageCase{ENOENT, 0, ""},
                      // A code the system does not know has no text.
                      MessageCase{987654, 512, ""}));

struct FileNameCase {
  std::string kernel_name;
  std::string file_name;
};

class StateFileNameTest : public ::testing::TestWithParam<FileNameCase> {};

TEST_P(StateFileNameTest, NeverLeavesTheDirectory) {
  EXPECT_EQ(StateFileName(GetParam().kernel_name), GetParam().file_name);
}

INSTANTIATE_TEST_SUITE_P(
    Names, StateFileNameTest,
    ::testing::Values(FileNameCase{"qel_mutex_--?-usb#{7ac3}", "qel_mutex_--?-usb#{7ac3}"},
                      FileNameCase{"a/b", "a%2Fb"}, FileNameCase{"/../x", "%2F..%2Fx"},
                      FileNameCase{"50%", "50%25"}, FileNameCase{"%2F", "%252F"},
                      FileNameCase{"..", "%2E."}, FileNameCase{".", "%2E"},
                      FileNameCase{"TLS Mutex 42", "TLS Mutex 42"}, FileNameCase{"", ""}));

TEST(StateFileNameLongTest, StaysAFileNameAndKeepsNamesApart) {
  const std::string a = StateFileName(std::string(300, '/') + "a");
  const std::string b = StateFileName(std::string(300, '/') + "b");
  EXPECT_LE(a.size(), 255u);
  EXPECT_EQ(a.find('/'), std::string::npos);
  EXPECT_NE(a, b);
}

TEST_F(PlatformTest, NamespaceIsCreatedPrivateAndFollowsTheEnvironment) {
  {
    Result<SystemMutex> mutex = SystemMutex::CreateOrOpen("qel_mutex_m");
    ASSERT_TRUE(mutex.ok()) << mutex.error();
    EXPECT_EQ(mutex->Wait(0), WaitResult::Obtained);
    EXPECT_EQ(FilesIn(Namespace()), std::vector<std::string>{"qel_mutex_m"});
    EXPECT_TRUE(mutex->Release());
  }
  struct stat info {};
  ASSERT_EQ(::stat(Namespace().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // The override is read at every create, not once per process;
  // XDG_RUNTIME_DIR is never.
  const std::string moved = env_.root() + "/moved";
  ASSERT_EQ(::mkdir(moved.c_str(), 0700), 0);
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", moved.c_str(), 1), 0);
  Result<SharedMemory> stayed = SharedMemory::CreateOrOpen("a", 8);
  ASSERT_EQ(::setenv("LODERA_RUNTIME_DIR", moved.c_str(), 1), 0);
  Result<SharedMemory> block = SharedMemory::CreateOrOpen("b", 8);
  ASSERT_EQ(::setenv("LODERA_RUNTIME_DIR", env_.runtime_dir().c_str(), 1), 0);
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", env_.runtime_dir().c_str(), 1), 0);
  ASSERT_TRUE(stayed.ok());
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(FilesIn(Namespace()), (std::vector<std::string>{"a", "qel_mutex_m"}));
  EXPECT_EQ(FilesIn(moved + "/lodera"), std::vector<std::string>{"b"});
}

std::string SystemText(SystemCode code);

// A directory of the user's own that nobody else could write in is made
// private again, whatever mode a umask or a chmod left it with.
TEST_F(PlatformTest, APrivateNamespaceWithAWrongModeIsRepaired) {
  for (mode_t mode : {0500, 0740, 0701, 0000}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::mkdir(Namespace().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(Namespace().c_str(), mode), 0);
    {
      Result<SharedMemory> block = SharedMemory::CreateOrOpen("qel_shm_mode", 4);
      EXPECT_TRUE(block.ok()) << SystemText(block.error());
    }
    struct stat info {};
    ASSERT_EQ(::stat(Namespace().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::rmdir(Namespace().c_str()), 0);
  }
}

// Ways in which the namespace directory can be unsafe to use.
enum class BadNamespace {
  kSymlink,
  kGroupWritable,
  kOtherWritable,
  kRegularFile,
  kForeignOwner,
  kForeignRuntimeDir,
  kWritableRuntimeDir,
  kMissingRuntimeDir
};

class RefusedNamespaceTest : public PlatformTest,
                             public ::testing::WithParamInterface<BadNamespace> {
 protected:
  // Gives `path` to a uid of the test's own, skipping the case where this
  // test may not.
  void GiveAway(const std::string& path) {
    std::string why;
    const std::optional<test::OtherUser> other = test::OtherUser::Pick(0, why);
    if (!other) GTEST_SKIP() << why;
    if (::chown(path.c_str(), other->uid(), other->gid()) != 0) {
      GTEST_SKIP() << "cannot give " << path << " to another user: " << std::strerror(errno);
    }
    foreign_ = other->uid();
  }
  void SetUp() override {
    const std::string target = env_.root() + "/elsewhere";
    switch (GetParam()) {
      case BadNamespace::kSymlink:
        ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
        ASSERT_EQ(::symlink(target.c_str(), Namespace().c_str()), 0);
        break;
      case BadNamespace::kGroupWritable:
        ASSERT_EQ(::mkdir(Namespace().c_str(), 0700), 0);
        ASSERT_EQ(::chmod(Namespace().c_str(), 0770), 0);
        break;
      case BadNamespace::kOtherWritable:
        ASSERT_EQ(::mkdir(Namespace().c_str(), 0700), 0);
        ASSERT_EQ(::chmod(Namespace().c_str(), 0703), 0);
        break;
      case BadNamespace::kRegularFile:
        std::ofstream(Namespace()) << "x";
        break;
      case BadNamespace::kForeignOwner:
        ASSERT_EQ(::mkdir(Namespace().c_str(), 0700), 0);
        GiveAway(Namespace());
        break;
      case BadNamespace::kForeignRuntimeDir:
        GiveAway(env_.runtime_dir());
        break;
      case BadNamespace::kWritableRuntimeDir:
        ASSERT_EQ(::chmod(env_.runtime_dir().c_str(), 0770), 0);
        break;
      case BadNamespace::kMissingRuntimeDir:
        ASSERT_EQ(::rmdir(env_.runtime_dir().c_str()), 0);
        break;
    }
  }
  void TearDown() override {
    ::unlink(Namespace().c_str());
    ::rmdir(Namespace().c_str());
    ::mkdir(env_.runtime_dir().c_str(), 0700);
  }
  // The directory that each refusal names.
  std::string Refused() const {
    return GetParam() == BadNamespace::kForeignRuntimeDir ||
                   GetParam() == BadNamespace::kWritableRuntimeDir ||
                   GetParam() == BadNamespace::kMissingRuntimeDir
               ? "The runtime directory " + env_.runtime_dir() + " (LODERA_RUNTIME_DIR)"
               : "The directory " + Namespace() + " for the adapters' locks and caches";
  }
  uid_t foreign_ = 0;  // who GiveAway gave the directory to
};

// The reason the system text of each refusal gives, and the way out.
std::string RefusalReason(BadNamespace bad, uid_t foreign_uid) {
  const std::string foreign = "uid " + std::to_string(foreign_uid) + ", not to this user (uid " +
                              std::to_string(::geteuid()) + ")";
  switch (bad) {
    case BadNamespace::kSymlink:
    case BadNamespace::kRegularFile:
      return "is a symbolic link or not a directory; remove it";
    case BadNamespace::kGroupWritable:
      return "is writable by group or others (mode 0770, not 0700); remove it";
    case BadNamespace::kOtherWritable:
      return "is writable by group or others (mode 0703, not 0700); remove it";
    case BadNamespace::kForeignOwner:
      return "belongs to " + foreign +
             "; remove it, or give the adapter's driver a state directory";
    case BadNamespace::kForeignRuntimeDir:
      return "belongs to " + foreign + "; point it to a directory of this user's own, or unset it";
    case BadNamespace::kWritableRuntimeDir:
      return "is writable by group or others (mode 0770); make it 0700, or unset it";
    case BadNamespace::kMissingRuntimeDir:
      return "cannot be opened: " + std::string(std::strerror(ENOENT)) +
             "; make it a directory of this user's own (mode 0700), or unset it";
  }
  return {};
}

std::string SystemText(SystemCode code) {
  char text[1024];
  SystemErrorMessage(code, text, sizeof text);
  return text;
}

TEST_P(RefusedNamespaceTest, EveryObjectIsRefusedWithTheDirectoryAndTheReason) {
  const std::string text = Refused() + " " + RefusalReason(GetParam(), foreign_) + "\n";
  Result<SystemMutex> mutex = SystemMutex::CreateOrOpen("qel_mutex_x");
  EXPECT_FALSE(mutex.ok());
  EXPECT_NE(mutex.error(), 0u);
  EXPECT_EQ(LastSystemError(), mutex.error());
  EXPECT_EQ(SystemText(mutex.error()), text);

  Result<SharedMemory> block = SharedMemory::CreateOrOpen("qel_shm_x", 4);
  EXPECT_FALSE(block.ok());
  EXPECT_NE(block.error(), 0u);
  EXPECT_EQ(SystemText(block.error()), text);
  // The text of an ordinary code stays the system's.
  EXPECT_EQ(SystemText(EPERM), std::string(std::strerror(EPERM)) + "\n");

  // Nothing was created behind the refusal.
  if (GetParam() == BadNamespace::kSymlink) {
    EXPECT_EQ(FilesIn(env_.root() + "/elsewhere"), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Namespaces, RefusedNamespaceTest,
                         ::testing::Values(BadNamespace::kSymlink, BadNamespace::kGroupWritable,
                                           BadNamespace::kOtherWritable, BadNamespace::kRegularFile,
                                           BadNamespace::kForeignOwner,
                                           BadNamespace::kForeignRuntimeDir,
                                           BadNamespace::kWritableRuntimeDir,
                                           BadNamespace::kMissingRuntimeDir));

// A state directory that a process which may open the device cannot enter:
// the refusal names the directory's own owner and mode beside the device's,
// which it must be like.
TEST_F(PlatformTest, AStateDirectoryClosedToTheCallerNamesWhatWasFound) {
  std::string why;
  const std::optional<test::OtherUser> other = test::OtherUser::Pick(0, why);
  if (!other) GTEST_SKIP() << why;
  ASSERT_EQ(::chmod(env_.root().c_str(), 0755), 0);
  const std::string dir = env_.root() + "/drivers";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string device = dir + "/tovik00";
  posix::Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(device.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, device.c_str(), device.size() + 1);
  ASSERT_EQ(::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::chmod(device.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((device + ".state").c_str(), 0700), 0);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(other->gid()) != 0 ||
        ::setuid(other->uid()) != 0) {
      ::_exit(77);
    }
    const bool opened = OpenStateDirectory(device.c_str()).ok();
    const std::string text = opened ? "opened" : StateRefusalText();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become another uid";
  EXPECT_EQ(text, "The state directory " + device + ".state (owner root (uid 0), mode 0700) of " +
                      "the adapter " + device + " cannot be opened by uid " +
                      std::to_string(other->uid()) + ": " + std::strerror(EACCES) +
                      "; its driver must let in everyone who may open the device (owner root " +
                      "(uid 0), mode 0777)");
}

TEST_F(PlatformTest, MutexIsOwnedByAThreadAndNests) {
  Result<SystemMutex> mutex = SystemMutex::CreateOrOpen("qel_mutex_threads");
  ASSERT_TRUE(mutex.ok());
  EXPECT_FALSE(mutex->Release());  // not held
  EXPECT_EQ(LastSystemError(), static_cast<SystemCode>(EPERM));

  ASSERT_EQ(mutex->Wait(0), WaitResult::Obtained);
  ASSERT_EQ(mutex->Wait(kWaitForever), WaitResult::Obtained);  // nests, no wait
  std::thread other([&] {
    EXPECT_EQ(mutex->Wait(0), WaitResult::TimedOut);
    EXPECT_EQ(mutex->Wait(20), WaitResult::TimedOut);
    EXPECT_FALSE(mutex->Release());  // only the owner releases
  });
  other.join();
  EXPECT_TRUE(mutex->Release());
  std::thread still_held([&] { EXPECT_EQ(mutex->Wait(0), WaitResult::TimedOut); });
  still_held.join();
  EXPECT_TRUE(mutex->Release());

  std::thread taker([&] {
    EXPECT_EQ(mutex->Wait(kWaitForever), WaitResult::Obtained);
    EXPECT_TRUE(mutex->Release());
  });
  taker.join();
}

TEST_F(PlatformTest, TwoObjectsOfOneNameAreIndependentHolders) {
  Result<SystemMutex> first = SystemMutex::CreateOrOpen("qel_mutex_same");
  Result<SystemMutex> second = SystemMutex::CreateOrOpen("qel_mutex_same");
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_EQ(first->Wait(0), WaitResult::Obtained);
  EXPECT_EQ(second->Wait(0), WaitResult::TimedOut);
  EXPECT_EQ(second->Wait(10), WaitResult::TimedOut);

  std::atomic<bool> obtained{false};
  std::thread waiter([&] {
    EXPECT_EQ(second->Wait(kWaitForever), WaitResult::Obtained);
    obtained = true;
    EXPECT_TRUE(second->Release());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(obtained);
  EXPECT_TRUE(first->Release());
  waiter.join();
  EXPECT_TRUE(obtained);
}

// Holders come and go while others wait on the file that is being unlinked:
// never are two inside at once (each thread has its own object, so only the
// system mutex keeps them apart).
TEST_F(PlatformTest, ContendedMutexAdmitsOneHolderAtATime) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Result<SystemMutex> mutex = SystemMutex::CreateOrOpen("qel_mutex_contended");
      ASSERT_TRUE(mutex.ok());
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(mutex->Wait(t % 2 == 0 ? kWaitForever : 5000), WaitResult::Obtained);
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        inside.fetch_sub(1);
        ASSERT_TRUE(mutex->Release());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps, 0);
}

TEST_F(PlatformTest, ClosingAHeldMutexGivesItUp) {
  Result<SystemMutex> waiter = SystemMutex::CreateOrOpen("qel_mutex_closed");
  {
    Result<SystemMutex> holder = SystemMutex::CreateOrOpen("qel_mutex_closed");
    ASSERT_EQ(holder->Wait(0), WaitResult::Obtained);
  }
  EXPECT_EQ(waiter->Wait(0), WaitResult::Obtained);
  EXPECT_TRUE(waiter->Release());
}

// A forked child shares its parent's descriptors; whatever it does with its
// copies must not end the parent's holds.
TEST_F(PlatformTest, ForkedChildCannotTakeAwayTheParentsHolds) {
  Result<SystemMutex> mutex = SystemMutex::CreateOrOpen("qel_mutex_forked");
  ASSERT_EQ(mutex->Wait(0), WaitResult::Obtained);
  Result<SharedMemory> block = SharedMemory::CreateOrOpen("qel_shm_forked", 4);
  ASSERT_TRUE(block->created());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool refused = !mutex->Release() && mutex->Wait(0) == WaitResult::Failed;
    mutex = SystemMutex();
    block = SharedMemory();
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  Result<SystemMutex> other = SystemMutex::CreateOrOpen("qel_mutex_forked");
  EXPECT_EQ(other->Wait(0), WaitResult::TimedOut);
  EXPECT_FALSE(SharedMemory::CreateOrOpen("qel_shm_forked", 4)->created());
  EXPECT_TRUE(mutex->Release());
}

TEST_F(PlatformTest, LeftOverLockFileIsReused) {
  // What a holder that died leaves behind: the file, unlocked.
  ASSERT_TRUE(SystemMutex::CreateOrOpen("qel_mutex_left").ok());
  std::ofstream(Namespace() + "/qel_mutex_left");
  Result<SystemMutex> mutex = SystemMutex::CreateOrOpen("qel_mutex_left");
  EXPECT_EQ(mutex->Wait(0), WaitResult::Obtained);
  EXPECT_TRUE(mutex->Release());
}

TEST_F(PlatformTest, BlockLivesWhileHeldAndStartsAfreshAfterwards) {
  Result<SharedMemory> first = SharedMemory::CreateOrOpen("qel_shm_life", 6);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->created());
  MappedView view = first->Map();
  ASSERT_NE(view.address(), nullptr);
  EXPECT_EQ(view.size(), 6u);
  auto* bytes = static_cast<unsigned char*>(view.address());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(bytes[i], 0) << i;
  bytes[0] = 0x5A;

  {
    Result<SharedMemory> second = SharedMemory::CreateOrOpen("qel_shm_life", 6);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->created());
    MappedView other = second->Map();
    ASSERT_NE(other.address(), nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(other.address())[0], 0x5A);
    static_cast<unsigned char*>(other.address())[1] = 0xA5;
    EXPECT_EQ(bytes[1], 0xA5);
    // The first holder goes; the second keeps the block alive.
    view.reset();
    first = SharedMemory();
    Result<SharedMemory> third = SharedMemory::CreateOrOpen("qel_shm_life", 6);
    EXPECT_FALSE(third->created());
  }
  Result<SharedMemory> fresh = SharedMemory::CreateOrOpen("qel_shm_life", 6);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->created());
  MappedView again = fresh->Map();
  EXPECT_EQ(static_cast<unsigned char*>(again.address())[0], 0);
}

TEST_F(PlatformTest, StaleBlockIsNeverHandedOutAsExisting) {
  // A block file whose holders all died: present, with old bytes, unlocked.
  ASSERT_TRUE(SharedMemory::CreateOrOpen("qel_shm_x", 1).ok());
  std::ofstream(Namespace() + "/qel_shm_stale") << "old bytes of a crashed holder";
  Result<SharedMemory> block = SharedMemory::CreateOrOpen("qel_shm_stale", 4);
  ASSERT_TRUE(block.ok());
  EXPECT_TRUE(block->created());
  MappedView view = block->Map();
  ASSERT_NE(view.address(), nullptr);
  EXPECT_EQ(std::memcmp(view.address(), "\0\0\0\0", 4), 0);
}

TEST_F(PlatformTest, BlockSmallerThanAskedIsNotMapped) {
  Result<SharedMemory> small = SharedMemory::CreateOrOpen("qel_shm_size", 2);
  Result<SharedMemory> large = SharedMemory::CreateOrOpen("qel_shm_size", 4096 * 2);
  ASSERT_TRUE(small.ok() && large.ok());
  EXPECT_FALSE(large->created());
  EXPECT_EQ(large->Map().address(), nullptr);  // would fault past the end
  EXPECT_FALSE(SharedMemory::CreateOrOpen("qel_shm_empty", 0).ok());
}

// The fault seam: a failing system call reaches the caller as a failure with
// its errno, and the next call works again.
TEST_F(PlatformTest, InjectedFailuresReachTheCaller) {
  Result<SystemMutex> mutex = SystemMutex::CreateOrOpen("qel_mutex_faults");
  testing::FailNextCall(SysCall::kRecordLock, EIO);
  EXPECT_EQ(mutex->Wait(kWaitForever), WaitResult::Failed);
  EXPECT_EQ(LastSystemError(), static_cast<SystemCode>(EIO));
  EXPECT_EQ(mutex->Wait(0), WaitResult::Obtained);
  EXPECT_TRUE(mutex->Release());

  // The third open of this create is the block file (the first two are the
  // override and the state directory in it, which is there already).
  testing::FailNextCall(SysCall::kOpen, EMFILE, 3);
  Result<SharedMemory> refused = SharedMemory::CreateOrOpen("qel_shm_faults", 4);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), static_cast<SystemCode>(EMFILE));

  Result<SharedMemory> block = SharedMemory::CreateOrOpen("qel_shm_faults", 4);
  ASSERT_TRUE(block.ok());
  testing::FailNextCall(SysCall::kMmap, ENOMEM);
  EXPECT_EQ(block->Map().address(), nullptr);
  EXPECT_EQ(LastSystemError(), static_cast<SystemCode>(ENOMEM));
  EXPECT_NE(block->Map().address(), nullptr);
}

// Without the override the account's place is chosen from who the process
// is: neither HOME nor XDG_RUNTIME_DIR moves it, so a cron job, a service and
// a login session of one uid share it, and root given a user's environment
// (`sudo -E`) does not make files in the user's directories.
TEST_F(PlatformTest, WithoutTheOverrideTheEnvironmentDoesNotMoveTheAccountsPlace) {
  const std::string expected = "/dev/shm/lodera-" + std::to_string(::geteuid());
  const char* home = std::getenv("HOME");
  const std::string saved_home = home != nullptr ? home : "";
  ::unsetenv("LODERA_RUNTIME_DIR");
  std::vector<std::string> chosen;
  for (const char* place : {"/elsewhere", ""}) {
    ::setenv("HOME", place, 1);
    ::setenv("XDG_RUNTIME_DIR", place, 1);
    chosen.push_back(AccountStateDirectoryPath());
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  chosen.push_back(AccountStateDirectoryPath());
  if (home != nullptr) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ::setenv("LODERA_RUNTIME_DIR", env_.runtime_dir().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", env_.runtime_dir().c_str(), 1);
  EXPECT_EQ(chosen, std::vector<std::string>(3, expected));
  EXPECT_EQ(AccountStateDirectoryPath(), env_.runtime_dir() + "/lodera");
}

// The order of the fork steps does not depend on when each was registered:
// an outer lock registered after an inner one is still taken first and given
// back last, and each tier keeps pthread_atfork's order. (A lock held across
// an exchange, taken after the platform's gates, would wait for a thread that
// waits for those gates.)
std::string g_fork_steps;
void Step(char step) {
  g_fork_steps += step;
}

TEST(ForkOrder, StepsFollowTheRanksWhateverTheRegistrationOrder) {
  ASSERT_TRUE(AtFork(
      LockRank::kSharedBlocks, [] { Step('i'); }, [] { Step('I'); }, [] { Step('I'); }));
  ASSERT_TRUE(AtFork(
      LockRank::kStreamTable, [] { Step('a'); }, [] { Step('A'); }, [] { Step('A'); }));
  ASSERT_TRUE(AtFork(
      LockRank::kSharedBlocks, [] { Step('j'); }, [] { Step('J'); }, [] { Step('J'); }));
  ASSERT_TRUE(AtFork(
      LockRank::kStreamTable, [] { Step('b'); }, [] { Step('B'); }, [] { Step('B'); }));
  g_fork_steps.clear();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const bool written = ::write(report[1], g_fork_steps.data(), g_fork_steps.size()) ==
                         static_cast<ssize_t>(g_fork_steps.size());
    ::_exit(written ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  ::close(report[1]);
  char seen[16] = {};
  const ssize_t length = ::read(report[0], seen, sizeof seen);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Other steps of the platform may run too: only these letters count.
  auto ours = [](const std::string& steps) {
    std::string kept;
    for (char c : steps) {
      if (std::strchr("abijABIJ", c) != nullptr) kept += c;
    }
    return kept;
  };
  EXPECT_EQ(ours(g_fork_steps), "bajiIJAB") << "in the parent";
  EXPECT_EQ(ours(std::string(seen, length > 0 ? static_cast<std::size_t>(length) : 0)), "bajiIJAB")
      << "in the child";
}

// A forked child holds the blocks it keeps views of as its own, like any
// process that opened them: when its parent dies, the block lives on with
// the child, shared with the next process that opens it (a daemon keeps its
// caches); once the child ends too, nothing keeps it, and the next open
// starts it afresh. (A copied descriptor would keep the dead parent's lock;
// views without a hold would drift off onto a block nobody else sees.)
TEST_F(PlatformTest, AForkedChildHoldsTheBlocksItSeesAsItsOwn) {
  int ready[2];
  int gate[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    Result<SharedMemory> block = SharedMemory::CreateOrOpen("qel_shm_orphaned", 4);
    MappedView view = block.ok() ? block->Map() : MappedView();
    if (view.address() == nullptr) ::_exit(1);
    auto* bytes = static_cast<volatile unsigned char*>(view.address());
    bytes[0] = 0x5A;
    const pid_t child = ::fork();
    if (child == 0) {
      // The child: past its fork (and what the library does there), it says
      // so and waits for the gate, then tells whether it sees what the test
      // wrote into the block meanwhile.
      ::close(gate[1]);
      const char done = 'r';
      if (::write(ready[1], &done, 1) != 1) ::_exit(1);
      char byte;
      while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      const char seen = bytes[0] == 0xA5 ? 's' : 'n';
      ::_exit(::write(ready[1], &seen, 1) == 1 ? 0 : 1);
    }
    ::_exit(child > 0 ? 0 : 1);  // the parent ends without closing the block
  }
  ::close(ready[1]);
  ::close(gate[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // The child is a grandchild, so it reports on the pipe, which also tells
  // the test when it has ended.
  {
    Result<SharedMemory> again = SharedMemory::CreateOrOpen("qel_shm_orphaned", 4);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->created()) << "the child holds the block its parent left";
    MappedView view = again->Map();
    ASSERT_NE(view.address(), nullptr);
    auto* bytes = static_cast<volatile unsigned char*>(view.address());
    EXPECT_EQ(bytes[0], 0x5A);
    bytes[0] = 0xA5;
  }
  ::close(gate[1]);  // the child ends
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 's') << "the child's view is of the block the others see";
  // The pipe ends with the child; its descriptors may close in any order, so
  // its hold is given up soon after, not necessarily before.
  while (::read(ready[0], &byte, 1) > 0) {
  }
  ::close(ready[0]);
  bool created = false;
  for (int i = 0; i < 500 && !created; ++i) {
    Result<SharedMemory> after = SharedMemory::CreateOrOpen("qel_shm_orphaned", 4);
    ASSERT_TRUE(after.ok());
    created = after->created();
    if (!created) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(created) << "nothing holds the block once parent and child have gone";
}

// Every descriptor a block keeps open (the block's file and the namespace
// directory) is closed on exec.
TEST_F(PlatformTest, BlockDescriptorsAreClosedOnExec) {
  Result<SharedMemory> block = SharedMemory::CreateOrOpen("qel_shm_exec", 4);
  ASSERT_TRUE(block.ok());
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(Namespace().c_str(), resolved), nullptr);
  const std::string dir = resolved;
  int found = 0;
  for (const std::string& name : FilesIn("/proc/self/fd")) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + name;
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    if (std::string(target).rfind(dir, 0) != 0) continue;
    ++found;
    const int flags = ::fcntl(std::atoi(name.c_str()), F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << target;
  }
  EXPECT_GE(found, 2);
}

// The process objects never reach the file system, and a forked child has
// copies of its own: its writes stay its own, and a mutex that a parent
// thread held at the fork is free in the child.
TEST_F(PlatformTest, ProcessObjectsStayInTheProcess) {
  Result<ProcessBlock> block = ProcessBlock::CreateOrOpen("TLS Memory fork", 4);
  Result<ProcessMutex> mutex = ProcessMutex::CreateOrOpen("TLS Mutex fork");
  ASSERT_TRUE(block.ok() && mutex.ok());
  auto* bytes = static_cast<unsigned char*>(block->address());
  bytes[0] = 1;

  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  std::thread holder([&] {
    ASSERT_TRUE(mutex->Lock());
    held = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    mutex->Unlock();
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bytes[0] = 2;
    Result<ProcessBlock> same = ProcessBlock::CreateOrOpen("TLS Memory fork", 4);
    const bool copy =
        same.ok() && !same->created() && static_cast<unsigned char*>(same->address())[0] == 2;
    const bool locked = mutex->Lock();  // would hang if the copy were held
    ::_exit(copy && locked ? 0 : 1);
  }
  int status = 0;
  pid_t ended = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ADD_FAILURE() << "the child hung on its copy of the mutex";
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  done = true;
  holder.join();
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(FilesIn(Namespace()), std::vector<std::string>{});
}

}  // namespace
}  // namespace lodera::platform
