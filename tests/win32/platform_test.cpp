// The Win32 backend of the platform interface against the real Windows API
// (under Wine here): named mutexes and shared blocks across processes,
// thread-local indexes, system texts,
// device opening, the adapter list and the common documents folder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/device_io.h"
#include "platform/device_list.h"
#include "platform/folders.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/system_error.h"
#include "platform/thread_local.h"

namespace lodera::platform {
namespace {

using test::win32::ChildProcess;
using test::win32::NamedEvent;
using test::win32::UniqueName;

// Child roles, run in a second process of the same Wine session.

// try-mutex NAME: 0 when the mutex is obtained at once, 1 when it is held
// elsewhere, 2 on failure.
int TryMutex(const std::vector<std::string>& args) {
  auto mutex = SystemMutex::CreateOrOpen(args.at(0));
  if (!mutex) return 2;
  switch (mutex->Wait(0)) {
    // An abandoned mutex is still owned by the thread whose wait reported it, so both results
    // count as obtained and both need the release that follows.
    case WaitResult::Obtained:
    case WaitResult::Abandoned:
      return mutex->Release() ? 0 : 2;
    case WaitResult::TimedOut:
      return 1;
    default:
      return 2;
  }
}

// abandon-mutex NAME READY: takes the mutex, signals READY and ends without
// releasing it.
int AbandonMutex(const std::vector<std::string>& args) {
  auto mutex = SystemMutex::CreateOrOpen(args.at(0));
  // Only a plain Obtained is accepted. A mutex left abandoned by an earlier holder makes this role
  // end with 2 before READY is signalled.
  if (!mutex || mutex->Wait(kWaitForever) != WaitResult::Obtained) return 2;
  NamedEvent(args.at(1)).Set();
  // ExitProcess does not unwind the stack, so no destructor here touches the mutex and the thread
  // ends while owning it. That is what makes Windows mark it abandoned.
  ExitProcess(0);
}

// hold-mutex NAME READY QUIT: holds the mutex until QUIT is signalled.
int HoldMutex(const std::vector<std::string>& args) {
  auto mutex = SystemMutex::CreateOrOpen(args.at(0));
  if (!mutex || mutex->Wait(kWaitForever) != WaitResult::Obtained) return 2;
  // Opened before READY is set, so this process already has its handle to QUIT when the parent is
  // told to go on.
  NamedEvent quit(args.at(2));
  NamedEvent(args.at(1)).Set();
  const bool told = quit.WaitFor();
  // This parses as (Release() && told) ? 0 : 3. The release comes first, so the mutex is given
  // back even when the wait for QUIT failed.
  return mutex->Release() && told ? 0 : 3;
}

// touch-shm NAME: opens the 8-byte block, checks that it existed and held
// 0x11223344 in word 0, then writes 0x55667788 into word 1.
int TouchShm(const std::vector<std::string>& args) {
  auto memory = SharedMemory::CreateOrOpen(args.at(0), 8);
  if (!memory) return 2;
  // A block created here would mean the parent's block was not found under this name. Each failing
  // step has its own exit code, so the parent's failed comparison with 0 shows which one it was.
  if (memory->created()) return 3;
  MappedView view = memory->Map();
  if (view.address() == nullptr) return 4;
  auto* words = static_cast<std::uint32_t*>(view.address());
  if (words[0] != 0x11223344u) return 5;
  words[1] = 0x55667788u;
  return 0;
}

// pid: the child's own process id, as the exit code.
int ProcessId(const std::vector<std::string>&) {
  return static_cast<int>(CurrentProcessId());
}

// Mutexes

TEST(Win32Mutex, HolderInAnotherProcessKeepsOthersOut) {
  const std::string name = UniqueName("mutex-held");
  auto mutex = SystemMutex::CreateOrOpen(name);
  ASSERT_TRUE(mutex);
  ASSERT_EQ(mutex->Wait(kWaitForever), WaitResult::Obtained);
  // Waiting for the child within the same expression ensures that it has polled and ended before
  // the mutex is released below.
  EXPECT_EQ(ChildProcess::Start("try-mutex", {name}).Wait(), 1);
  ASSERT_TRUE(mutex->Release());
  EXPECT_EQ(ChildProcess::Start("try-mutex", {name}).Wait(), 0);
}

TEST(Win32Mutex, ParentWaitsUntilChildReleases) {
  const std::string name = UniqueName("mutex-wait");
  const std::string ready = UniqueName("mutex-wait-ready");
  const std::string quit = UniqueName("mutex-wait-quit");
  // A named event lives only while a handle to it is open. The child signals READY through a
  // temporary, so this object has to exist before the child starts or the signal could vanish with
  // that temporary.
  NamedEvent ready_event(ready);
  NamedEvent quit_event(quit);
  ChildProcess child = ChildProcess::Start("hold-mutex", {name, ready, quit});
  ASSERT_TRUE(ready_event.WaitFor());

  auto mutex = SystemMutex::CreateOrOpen(name);
  ASSERT_TRUE(mutex);
  // READY is set only after the child owns the mutex, so this poll cannot come too early and find
  // it free.
  EXPECT_EQ(mutex->Wait(0), WaitResult::TimedOut);
  // The Windows wait functions report a timeout through their return value, not through the last
  // error, so this code has to be stored by Wait itself. It is read before another call can
  // replace it.
  EXPECT_EQ(LastSystemError(), static_cast<SystemCode>(WAIT_TIMEOUT));
  quit_event.Set();
  // Obtained, not Abandoned, shows that the child released the mutex before it ended. The time
  // limit turns a stuck child into a failure instead of a hang.
  EXPECT_EQ(mutex->Wait(20000), WaitResult::Obtained);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(mutex->Release());
}

TEST(Win32Mutex, HolderThatEndsWithoutReleaseLeavesItAbandoned) {
  const std::string name = UniqueName("mutex-abandoned");
  const std::string ready = UniqueName("mutex-abandoned-ready");
  // Opened first, so that the mutex outlives the child's handle.
  auto mutex = SystemMutex::CreateOrOpen(name);
  ASSERT_TRUE(mutex);
  NamedEvent ready_event(ready);
  ChildProcess child = ChildProcess::Start("abandon-mutex", {name, ready});
  ASSERT_TRUE(ready_event.WaitFor());
  // READY only says that the mutex is held. Waiting for the child's end ensures that the ownership
  // has really been abandoned before the wait below.
  ASSERT_EQ(child.Wait(), 0);

  EXPECT_EQ(mutex->Wait(5000), WaitResult::Abandoned);
  EXPECT_TRUE(mutex->Release());
  // Once released, the next holder obtains it plainly.
  EXPECT_EQ(mutex->Wait(0), WaitResult::Obtained);
  EXPECT_TRUE(mutex->Release());
}

TEST(Win32Mutex, NestsOnTheHoldingThreadAndRefusesForeignRelease) {
  auto mutex = SystemMutex::CreateOrOpen(UniqueName("mutex-nest"));
  ASSERT_TRUE(mutex);
  // Nobody has taken the mutex yet, so a release by this thread must fail as well.
  EXPECT_FALSE(mutex->Release());
  EXPECT_EQ(LastSystemError(), static_cast<SystemCode>(ERROR_NOT_OWNER));
  ASSERT_EQ(mutex->Wait(0), WaitResult::Obtained);
  // Starts as true so that the false expected below can only come from the call in the other
  // thread. The join makes it safe to read.
  bool released_elsewhere = true;
  std::thread([&] { released_elsewhere = mutex->Release(); }).join();
  EXPECT_FALSE(released_elsewhere);
  // Succeeds only if the refused release in the other thread left this thread's ownership
  // untouched.
  EXPECT_TRUE(mutex->Release());
}

TEST(Win32Mutex, NameIsWidenedByteByByte) {
  // "\xE9" is one byte; its kernel name holds the one character U+00E9.
  const std::string name = UniqueName("caf\xE9");
  auto mutex = SystemMutex::CreateOrOpen(name);
  ASSERT_TRUE(mutex);
  std::wstring wide;
  // The step through unsigned char matters where char is signed: 0xE9 would be -23 and widen to
  // 0xFFE9 instead of 0x00E9.
  for (char c : name) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, wide.c_str());
  EXPECT_NE(opened, nullptr);
  if (opened != nullptr) CloseHandle(opened);
}

TEST(Win32Mutex, NameTakenByAnotherKindOfObjectIsRefused) {
  const std::string name = UniqueName("mutex-taken");
  // Events, mutexes and file mappings share one space of kernel names, so this event, alive until
  // the test ends, blocks the name for a mutex.
  NamedEvent event(name);
  auto mutex = SystemMutex::CreateOrOpen(name);
  EXPECT_FALSE(mutex);
  EXPECT_EQ(mutex.error(), static_cast<SystemCode>(ERROR_INVALID_HANDLE));
}

// Shared memory

TEST(Win32SharedMemory, ExistingBlockIsSharedAndReportedAsNotCreated) {
  const std::string name = UniqueName("shm-shared");
  auto first = SharedMemory::CreateOrOpen(name, 8);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->created());
  MappedView view = first->Map();
  ASSERT_NE(view.address(), nullptr);
  auto* words = static_cast<std::uint32_t*>(view.address());
  // Windows fills a new block backed by the paging file with zeros.
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 0u);
  words[0] = 0x11223344u;

  // A second opening in this process: ERROR_ALREADY_EXISTS means not created.
  auto second = SharedMemory::CreateOrOpen(name, 8);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created());

  // The child ends with 5 unless it reads the word stored above, and waiting for it ensures that
  // its own write is finished before words[1] is read.
  EXPECT_EQ(ChildProcess::Start("touch-shm", {name}).Wait(), 0);
  EXPECT_EQ(words[1], 0x55667788u);
}

TEST(Win32SharedMemory, BlockNobodyHoldsComesBackFresh) {
  const std::string name = UniqueName("shm-fresh");
  {
    // A mapped view keeps the block alive just as an open handle does, so both must go at the end
    // of this scope for the name to become free.
    auto memory = SharedMemory::CreateOrOpen(name, 4);
    ASSERT_TRUE(memory);
    MappedView view = memory->Map();
    ASSERT_NE(view.address(), nullptr);
    *static_cast<std::uint32_t*>(view.address()) = 0xDEADBEEFu;
  }
  auto again = SharedMemory::CreateOrOpen(name, 4);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->created());
  MappedView view = again->Map();
  ASSERT_NE(view.address(), nullptr);
  EXPECT_EQ(*static_cast<std::uint32_t*>(view.address()), 0u);
}

TEST(Win32SharedMemory, ViewMovesWithOwnershipAndUnmapsOnce) {
  const std::string name = UniqueName("shm-view");
  auto memory = SharedMemory::CreateOrOpen(name, 4);
  ASSERT_TRUE(memory);
  // Declared outside the inner scope so that the mapping outlives the view it is moved from.
  MappedView kept;
  {
    MappedView view = memory->Map();
    ASSERT_NE(view.address(), nullptr);
    kept = std::move(view);
    // The moved-from view must be empty, or its destructor at the end of this scope would unmap
    // the memory that kept now owns.
    EXPECT_EQ(view.address(), nullptr);
    EXPECT_EQ(view.size(), 0u);
  }
  ASSERT_NE(kept.address(), nullptr);
  EXPECT_EQ(kept.size(), 4u);
  *static_cast<std::uint32_t*>(kept.address()) = 0xCAFEF00Du;
  // A second view of the same block may lie at another address but shows the same memory, so it
  // reads what was written through kept.
  MappedView other = memory->Map();
  ASSERT_NE(other.address(), nullptr);
  EXPECT_EQ(*static_cast<std::uint32_t*>(other.address()), 0xCAFEF00Du);
  kept.reset();
  EXPECT_EQ(kept.address(), nullptr);
}

TEST(Win32SharedMemory, NameTakenByAMutexIsRefused) {
  const std::string name = UniqueName("shm-taken");
  auto mutex = SystemMutex::CreateOrOpen(name);
  ASSERT_TRUE(mutex);
  auto memory = SharedMemory::CreateOrOpen(name, 4);
  EXPECT_FALSE(memory);
  EXPECT_EQ(memory.error(), static_cast<SystemCode>(ERROR_INVALID_HANDLE));
  // An object that holds no block gives an empty view.
  EXPECT_EQ(SharedMemory().Map().address(), nullptr);
}

// Thread-local indexes (with tests/platform/contract_test.cpp, which holds
// what every backend shares: thread-local values, global blocks, critical
// sections)

TEST(Win32ThreadLocal, ReadingKeepsTheLastSystemError) {
  const TlsIndex index = TlsAllocate();
  ASSERT_NE(index, kInvalidTlsIndex);
  SetLastSystemError(ERROR_FILE_NOT_FOUND);
  // On success TlsGetValue itself resets the last error to ERROR_SUCCESS, so the backend has to
  // preserve the earlier code around the call. The value read is of no interest here.
  TlsGet(index);
  EXPECT_EQ(LastSystemError(), static_cast<SystemCode>(ERROR_FILE_NOT_FOUND));
  TlsRelease(index);
}

// System texts

TEST(Win32SystemError, TextIsTheSystemsOwnWithItsLineBreak) {
  char expected[1024] = {};
  ASSERT_NE(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           ERROR_FILE_NOT_FOUND, 0x400, expected, sizeof(expected), nullptr),
            0u);
  char text[1024];
  const std::size_t length = SystemErrorMessage(ERROR_FILE_NOT_FOUND, text, sizeof(text));
  EXPECT_STREQ(text, expected);
  EXPECT_EQ(length, std::strlen(expected));
  // Guards the pointer arithmetic below, which would step before the buffer for a text shorter
  // than two characters.
  ASSERT_GE(length, 2u);
  EXPECT_EQ(std::string(text + length - 2), "\r\n");
}

TEST(Win32SystemError, ShortBufferCutsAndUnknownCodeGivesEmpty) {
  char text[8];
  // Eight bytes hold seven characters and the terminator. The returned length is that of the cut
  // text, not of the full one.
  EXPECT_EQ(SystemErrorMessage(ERROR_FILE_NOT_FOUND, text, sizeof(text)), 7u);
  EXPECT_EQ(std::strlen(text), 7u);
  // Filled with a visible character so that the empty string below proves that a terminator was
  // written for the unknown code.
  std::memset(text, 'x', sizeof(text));
  EXPECT_EQ(SystemErrorMessage(0x2000ABCDu, text, sizeof(text)), 0u);
  EXPECT_STREQ(text, "");
  // A size of zero leaves no room even for a terminator, and the reported length is 0.
  EXPECT_EQ(SystemErrorMessage(ERROR_FILE_NOT_FOUND, text, 0), 0u);
}

TEST(Win32SystemError, LastErrorRoundTrips) {
  SetLastSystemError(1234);
  EXPECT_EQ(LastSystemError(), 1234u);
  // The wrapper uses the thread's own Win32 error value, so the system's function sees the same
  // code.
  EXPECT_EQ(GetLastError(), 1234u);
}

// Devices, adapters, folders, process

TEST(Win32Device, MissingDeviceFailsWithTheSystemsCode) {
  auto device = Device::Open("\\\\.\\LoderaNoSuchDevice");
  EXPECT_FALSE(device);
  EXPECT_EQ(device.error(), static_cast<SystemCode>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(LastSystemError(), static_cast<SystemCode>(ERROR_FILE_NOT_FOUND));
  // A default-constructed Device has nothing open, and a control request on it must come back as
  // Failed.
  Device closed;
  const IoResult result = closed.Control(0x220000, nullptr, 0, nullptr, 0, 1000);
  EXPECT_EQ(result.status, IoStatus::Failed);
}

TEST(Win32DeviceList, PathsAreDeviceInterfacePathsWithinTheLimit) {
  EXPECT_TRUE(ListAdapterPaths(0).empty());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // Without an adapter the list is empty and the loop checks nothing.
  for (const std::string& path : ListAdapterPaths(32)) EXPECT_EQ(path.rfind("\\\\?\\", 0), 0u);
}

TEST(Win32Folders, CommonDocumentsIsAnAbsoluteWindowsFolder) {
  std::string folder;
  ASSERT_TRUE(CommonDocumentsFolder(folder));
  // The shortest accepted form is a drive root such as C:\, whose characters 1 and 2 are the colon
  // and the backslash.
  ASSERT_GE(folder.size(), 3u);
  EXPECT_EQ(folder.substr(1, 2), ":\\");
  EXPECT_EQ(PathSeparator(), '\\');
}

TEST(Win32Process, IdIsTheSystemsAndDiffersInAChild) {
  EXPECT_EQ(CurrentProcessId(), static_cast<std::uint32_t>(GetCurrentProcessId()));
  // The child hands its id back as its exit code.
  const int child = ChildProcess::Start("pid").Wait();
  EXPECT_GT(child, 0);
  EXPECT_NE(static_cast<std::uint32_t>(child), CurrentProcessId());
}

}  // namespace
}  // namespace lodera::platform

int main(int argc, char** argv) {
  using lodera::platform::AbandonMutex;
  using lodera::platform::HoldMutex;
  using lodera::platform::ProcessId;
  using lodera::platform::TouchShm;
  using lodera::platform::TryMutex;
  int code = 0;
  // Child processes run this same main, so the role is looked for before the test framework
  // starts. When one has run, its result becomes the exit code and no tests are run.
  if (lodera::test::win32::RunChildRole(argc, argv,
                                        {{"try-mutex", TryMutex},
                                         {"abandon-mutex", AbandonMutex},
                                         {"hold-mutex", HoldMutex},
                                         {"touch-shm", TouchShm},
                                         {"pid", ProcessId}},
                                        code))
    return code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
