// The library's Windows-only behaviours, through its own layers linked into
// this program (and, for the thread slots, lodera.dll loaded beside them):
// system texts in the transport's errors, abandoned adapter mutexes, the
// created flag of shared blocks, and the "TLS Memory "/"TLS Mutex " objects
// that every module carrying the facility in one process shares.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/last_error.h"
#include "api/library.h"
#include "api/thread_slot.h"
#include "child_process.h"
#include "device/command_packet.h"
#include "device/transport.h"
#include "shared/named_mutex.h"
#include "shared/shared_segment.h"

namespace lodera {
namespace {

using test::win32::ChildProcess;
using test::win32::NamedEvent;
using test::win32::UniqueName;

std::wstring Widen(const std::string& text) {
  std::wstring wide;
  for (char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

std::string SystemText(DWORD code) {
  char text[1024] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0x400,
                 text, sizeof(text), nullptr);
  return text;
}

// Child roles.

// lock-and-end NAME READY: takes the library mutex and ends holding it.
int LockAndEnd(const std::vector<std::string>& args) {
  NamedMutex mutex(args.at(0).c_str());
  if (!mutex.Lock(kInfinite)) return 2;
  NamedEvent(args.at(1)).Set();
  ExitProcess(0);
}

// cache NAME READY QUIT: maps a two-word cache, stores 0x1234 in word 0 and
// keeps the block until QUIT. Exit code 0 when this process created it.
int HoldCache(const std::vector<std::string>& args) {
  CacheSegment cache(args.at(0).c_str(), 2);
  std::uint16_t* words = cache.Words();
  if (words == nullptr || words[0] != kNotCached || words[1] != kNotCached) return 2;
  words[0] = 0x1234;
  NamedEvent quit(args.at(2));
  NamedEvent(args.at(1)).Set();
  if (!quit.WaitFor()) return 3;
  return cache.WasCreated() ? 0 : 4;
}

TEST(Win32Transport, FailedOpenReadsTheSystemTextThenUnableToOpen) {
  CommandPacket packet;
  packet.Clear();
  packet.SetSendLength(3);
  packet.SetReplyLength(6);
  packet.SetOpcode(0x0700);
  EXPECT_FALSE(Tovik_Command(packet, "\\\\.\\LoderaNoSuchAdapter", packet));
  const LastErrorView error = ReadLastError();
  EXPECT_EQ(error.code, 515);
  EXPECT_EQ(error.value, 0u);
  const std::string system = SystemText(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(system.empty());
  EXPECT_EQ(system.substr(system.size() - 2), "\r\n");
  EXPECT_EQ(std::string(error.message), system + ": Unable to open USB driver");
  ClearLastError();
}

// A code the system has no text for reads "system error N (0xN)", so that no
// message starts with ": " (the transport's failures put the text first).
TEST(Win32Transport, ACodeWithoutASystemTextIsNamedByItsNumber) {
  ASSERT_TRUE(SystemText(0x2000ABCDu).empty());
  SetLastError(0x2000ABCDu);
  char text[1024];
  SystemErrorText(text, sizeof text);
  EXPECT_STREQ(text, "system error 536914893 (0x2000ABCD)\r\n");
  EXPECT_EQ(GetLastError(), 0x2000ABCDu);
  char small[8];
  SystemErrorText(small, sizeof small);
  EXPECT_STREQ(small, "system ");
}

TEST(Win32NamedMutex, KernelNameKeepsTheDevicePathsSeparators) {
  const char* path = "\\\\?\\root#tovik#0000#{7ac3548c-4e55-49be-8db1-f473f4246a58}";
  EXPECT_EQ(NamedMutex::KernelName(path),
            "qel_mutex_--?-root#tovik#0000#{7ac3548c-4e55-49be-8db1-f473f4246a58}");
  // The kernel object carries that name, and the replaced characters meet.
  const std::string name = UniqueName("a.b/c\"d*e\\f");
  NamedMutex mutex(name.c_str());
  HANDLE opened =
      OpenMutexW(SYNCHRONIZE, FALSE, Widen(NamedMutex::KernelName(name.c_str())).c_str());
  EXPECT_NE(opened, nullptr);
  if (opened != nullptr) CloseHandle(opened);
  // Windows mutexes belong to a thread: the other holder is another thread.
  auto other_thread_gets = [] {
    bool obtained = false;
    std::thread([&] {
      NamedMutex same(UniqueName("a-b-c-d-e-f").c_str());
      obtained = same.Lock(0);
    }).join();
    return obtained;
  };
  ASSERT_TRUE(mutex.Lock(kInfinite));
  EXPECT_FALSE(other_thread_gets());
  mutex.Unlock();
  EXPECT_TRUE(other_thread_gets());
}

TEST(Win32NamedMutex, MutexAbandonedByAnEndedProcessIsObtained) {
  const std::string name = UniqueName("adapter");
  const std::string ready = UniqueName("adapter-ready");
  NamedMutex mutex(name.c_str());  // keeps the kernel object alive
  NamedEvent ready_event(ready);
  ChildProcess child = ChildProcess::Start("lock-and-end", {name, ready});
  ASSERT_TRUE(ready_event.WaitFor());
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_TRUE(mutex.Lock(5000));
  EXPECT_TRUE(mutex.IsLocked());
  mutex.Unlock();
  EXPECT_FALSE(mutex.IsLocked());
}

TEST(Win32SharedSegment, BlockOfAnotherProcessIsNotCreatedAndKeepsItsWords) {
  const std::string name = UniqueName("tovikdelays1");
  const std::string ready = UniqueName("cache-ready");
  const std::string quit = UniqueName("cache-quit");
  NamedEvent ready_event(ready);
  NamedEvent quit_event(quit);
  ChildProcess child = ChildProcess::Start("cache", {name, ready, quit});
  ASSERT_TRUE(ready_event.WaitFor());
  {
    HANDLE opened = OpenFileMappingW(FILE_MAP_READ, FALSE, Widen("qel_shm_" + name).c_str());
    EXPECT_NE(opened, nullptr);
    if (opened != nullptr) CloseHandle(opened);

    CacheSegment cache(name.c_str(), 2);
    std::uint16_t* words = cache.Words();
    ASSERT_NE(words, nullptr);
    EXPECT_FALSE(cache.WasCreated());
    EXPECT_EQ(words[0], 0x1234);
    EXPECT_EQ(words[1], kNotCached);
    quit_event.Set();
    EXPECT_EQ(child.Wait(), 0);
  }
  // Nobody holds it now: the next one creates it afresh, not cached.
  CacheSegment fresh(name.c_str(), 2);
  ASSERT_NE(fresh.Words(), nullptr);
  EXPECT_TRUE(fresh.WasCreated());
  EXPECT_EQ(fresh.Words()[0], kNotCached);
}

// The shared block as another module sees it: the holder count first.
std::uint32_t SharedHolders() {
  char name[32];
  std::snprintf(name, sizeof(name), "TLS Memory %08lx", GetCurrentProcessId());
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, Widen(name).c_str());
  if (mapping == nullptr) return 0;
  std::uint32_t holders = 0;
  if (void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 12)) {
    holders = *static_cast<const std::uint32_t*>(view);
    UnmapViewOfFile(view);
  }
  CloseHandle(mapping);
  return holders;
}

TEST(Win32ThreadSlot, ModulesOfOneProcessShareTheBlockAndTheMutex) {
  // This program's copy of the facility maps the block when a thread first
  // stores a value in one of its keys.
  ThreadSlot* key = ThreadSlot::Create(nullptr);
  ASSERT_NE(key, nullptr);
  int value = 7;
  ASSERT_TRUE(key->Store(&value));
  EXPECT_EQ(SharedHolders(), 1u);
  EXPECT_EQ(ThreadSlotFacility::Module().SharedHolders(), 1u);

  HMODULE dll = LoadLibraryA("lodera.dll");
  ASSERT_NE(dll, nullptr) << GetLastError();

  char mutex_name[32];
  std::snprintf(mutex_name, sizeof(mutex_name), "TLS Mutex %08lx", GetCurrentProcessId());
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, Widen(mutex_name).c_str());
  EXPECT_NE(mutex, nullptr);
  if (mutex != nullptr) CloseHandle(mutex);

  // Each module keeps its own records: an error raised inside the DLL is the
  // DLL's, not this module's.
  using Sequence = int(__cdecl*)(int, void*, int);
  using ReadError = int(__cdecl*)(unsigned int*, const char**);
  // Through void*, as hosts cast what GetProcAddress gives.
  auto sequence = reinterpret_cast<Sequence>(
      reinterpret_cast<void*>(GetProcAddress(dll, "spifns_stream_sequence")));
  auto read_error = reinterpret_cast<ReadError>(
      reinterpret_cast<void*>(GetProcAddress(dll, "spifns_get_last_error32")));
  ASSERT_NE(sequence, nullptr);
  ASSERT_NE(read_error, nullptr);
  ClearLastError();
  EXPECT_EQ(sequence(31, nullptr, 0), 1);
  const char* message = nullptr;
  EXPECT_EQ(read_error(nullptr, &message), 262);
  EXPECT_EQ(ReadLastError().code, 0);
  // The DLL's copy of the facility now holds the same block.
  EXPECT_EQ(SharedHolders(), 2u);
  EXPECT_EQ(ThreadSlotFacility::Module().SharedHolders(), 2u);
  EXPECT_EQ(key->Fetch(), &value);

  EXPECT_TRUE(FreeLibrary(dll));
  EXPECT_EQ(SharedHolders(), 1u);
  EXPECT_EQ(key->Fetch(), &value);
  ThreadSlot::Destroy(key);
}

}  // namespace
}  // namespace lodera

int main(int argc, char** argv) {
  int code = 0;
  if (lodera::test::win32::RunChildRole(
          argc, argv, {{"lock-and-end", lodera::LockAndEnd}, {"cache", lodera::HoldCache}}, code))
    return code;
  testing::InitGoogleTest(&argc, argv);
  lodera::LibraryLoad();
  const int result = RUN_ALL_TESTS();
  lodera::LibraryUnload();
  return result;
}
